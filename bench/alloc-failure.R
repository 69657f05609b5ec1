# Memory after a failed allocation in the reweighting routines. Each case
# runs in a child Rscript under an address-space limit (`ulimit -v`): the
# child builds a K-unit 10 x 10 input, calls reweighting_pjk_Yule_cpp a few
# times, and reports its VmSize after each call and after dropping the
# inputs. A call that fails must leave nothing behind: at the end the child
# must be back near where it started, as after calls that succeed.
#
#   Rscript bench/alloc-failure.R [--lib DIR] [--K 200000] [--calls 3]
#
# Two limits, set above the size the child reaches with its inputs built:
#   tight: + 0.5 cube: the result cube itself cannot be allocated;
#   loose: + 1.8 cube: the result and the working arrays fit, but not a
#          second cube (the copy the routine used to make of its result).
# and two kinds of margins: double, and integer (which the routine has to
# coerce to double, allocating a copy). Outcomes: ok; R error (R's "cannot
# allocate vector of size ..."); bad_alloc (std::bad_alloc from the C++ core).
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  i <- match(name, args)
  if (is.na(i)) default else args[i + 1L]
}
lib <- normalizePath(opt("--lib", "build/lib"))
K <- as.integer(opt("--K", "200000"))
calls <- as.integer(opt("--calls", "3"))
I <- 10L
J <- 10L

vm <- function() {
  invisible(gc())
  s <- readLines("/proc/self/status")
  as.numeric(sub("\\D*(\\d+).*", "\\1", grep("^VmSize:", s, value = TRUE))) / 1024
}

if ("--child" %in% args) {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(tramvel))
  start <- vm()
  set.seed(1)
  rows <- matrix(sample(20:200, K * I, TRUE), K, I)
  cols <- rows %*% matrix(runif(I * J), I, J)
  cols <- cols * rowSums(rows) / rowSums(cols)
  if (opt("--margins", "double") == "double") rows <- rows + 0
  vjk <- rep(1 / (I * J), I * J * K)
  cat(sprintf("built %.1f\n", vm()))
  if ("--probe" %in% args) quit(save = "no")
  for (t in seq_len(calls)) {
    res <- tryCatch({
      reweighting_pjk_Yule_cpp(vjk, c(I, J, K), 1L, 1L, "logit", rows, cols, 1e-6)
      "ok"
    }, error = function(e) conditionMessage(e))
    cat(sprintf("call %d %.1f %s\n", t, vm(), res))
  }
  rm(vjk, rows, cols, res)
  cat(sprintf("dropped %.1f %.1f\n", vm(), start))
  quit(save = "no")
}

child <- function(limit_mb, margins, probe = FALSE) {
  cmd <- sprintf("%sexec Rscript bench/alloc-failure.R --child --lib '%s' --K %d --calls %d --margins %s%s",
                 if (is.null(limit_mb)) "" else sprintf("ulimit -v %d; ", as.integer(limit_mb * 1024)),
                 lib, K, calls, margins, if (probe) " --probe" else "")
  system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE)
}
field <- function(out, key) strsplit(grep(paste0("^", key), out, value = TRUE), " ")

cube_mb <- I * J * K * 8 / 2^20
built <- as.numeric(field(child(NULL, "double", probe = TRUE), "built")[[1]][2])
cat(sprintf("reweighting_pjk_Yule_cpp, K = %d, %d x %d: cube %.1f MB, child with inputs %.1f MB (VmSize)\n",
            K, I, J, cube_mb, built))
cat(sprintf("library: %s\n\n", lib))
cat(sprintf("%-6s %-8s %6s  %-60s %7s %6s\n", "limit", "margins", "MB",
            "calls: outcome (VmSize after, MB)", "growth", "left"))
for (margins in c("double", "integer")) {
  for (level in c("tight", "loose")) {
    limit <- built + c(tight = 0.5, loose = 1.8)[[level]] * cube_mb
    out <- child(limit, margins)
    cl <- field(out, "call")
    outcome <- vapply(cl, function(x) {
      msg <- paste(x[-(1:3)], collapse = " ")
      msg <- if (msg == "ok") "ok" else if (grepl("bad_alloc", msg)) "bad_alloc" else
        if (grepl("cannot allocate", msg)) "R error" else substr(msg, 1, 20)
      sprintf("%s (%.0f)", msg, as.numeric(x[3]))
    }, "")
    after <- vapply(cl, function(x) as.numeric(x[3]), 0)
    d <- as.numeric(field(out, "dropped")[[1]][2:3])
    cat(sprintf("%-6s %-8s %6.0f  %-60s %7.1f %6.1f\n", level, margins, limit,
                paste(outcome, collapse = ", "), after[length(after)] - after[1], d[1] - d[2]))
  }
}
cat("\ngrowth: VmSize after the last call minus VmSize after the first.",
    "\nleft: VmSize after the inputs are dropped minus VmSize before they were built;",
    "\n  about one margin matrix (K * 10 doubles) stays with the C allocator after",
    "\n  calls that succeed too, for reuse, and does not grow with the calls.\n")
