# Fuzz harness for the registered routines of tramvel.
#
#   Rscript tools/fuzz.R [--cases N] [--seed S] [--batch B] [--jobs J]
#                        [--timeout SECONDS] [--lib DIR] [--out DIR]
#                        [--valgrind "VALGRIND OPTIONS"] [--only ID[,ID...]]
#
# Builds N hostile argument sets (tools/fuzz-cases.R; the first ones sweep
# every R type through every argument position, the rest are random
# mutations of valid inputs, all deterministic from the seed) and runs them
# in batches, each batch in a child R process (tools/fuzz-child.R), J
# children at a time. The child logs each case before and after its call,
# so a crash is pinned on its case; a case running longer than the time
# limit is a hang: the child is killed and the batch goes on in a new child
# from the next case. After every returned call the child checks that no
# argument changed and that the result has the promised shape.
#
# Prints a table of outcomes (returned, R error, crash, hang; modified
# input, malformed result) and the case count, saves every failing case
# under OUT/failures/ (replay one with
# `Rscript tools/fuzz-child.R --replay FILE`), and exits with status 1 on
# any crash, hang, modified input, malformed result or stray interrupt.
#
# With --valgrind, each child runs under `R -d valgrind` with those options
# (tools/valgrind.sh uses this and reads the logs).
opts <- list(cases = "3000", seed = "1", batch = "250", jobs = "2",
             timeout = "30", lib = "build/lib", out = "build/fuzz",
             valgrind = "", only = "")
argv <- commandArgs(trailingOnly = TRUE)
while (length(argv)) {
  key <- sub("^--", "", argv[1])
  if (!startsWith(argv[1], "--") || !(key %in% names(opts)) || length(argv) < 2L)
    stop("usage: Rscript tools/fuzz.R [--cases N] [--seed S] [--batch B] ",
         "[--jobs J] [--timeout SECONDS] [--lib DIR] [--out DIR] ",
         "[--valgrind OPTIONS] [--only IDS]", call. = FALSE)
  opts[[key]] <- argv[2]
  argv <- argv[-(1:2)]
}
n_cases <- as.integer(opts$cases)
seed <- as.integer(opts$seed)
batch_size <- as.integer(opts$batch)
jobs <- as.integer(opts$jobs)
time_limit <- as.numeric(opts$timeout)
lib <- normalizePath(opts$lib, mustWork = FALSE)
out_dir <- opts$out
stopifnot(!is.na(n_cases), n_cases >= 0L, !is.na(seed), batch_size >= 1L,
          jobs >= 1L, time_limit > 0)
if (!dir.exists(file.path(lib, "tramvel")))
  stop("no tramvel installed in ", lib, " (run `make install`)", call. = FALSE)

tools_dir <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(normalizePath(f)) else "tools"
})
source(file.path(tools_dir, "fuzz-cases.R"))
child_script <- file.path(tools_dir, "fuzz-child.R")

unlink(out_dir, recursive = TRUE)
dir.create(file.path(out_dir, "failures"), recursive = TRUE)
out_dir <- normalizePath(out_dir)

ids <- if (nzchar(opts$only)) as.integer(strsplit(opts$only, ",")[[1]]) else seq_len(n_cases)
started <- Sys.time()
cat(sprintf("fuzz: %d cases, seed %d, %d per batch, %d at a time, %g s per case\n",
            length(ids), seed, batch_size, jobs, time_limit))
cases <- fuzz_cases(ids, seed)
names(cases) <- as.character(ids)
cat(sprintf("fuzz: cases built in %.1f s\n",
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
flush(stdout())

# One row per case, filled in as the children report.
status <- data.frame(id = ids, routine = vapply(cases, `[[`, "", "routine"),
                     outcome = NA_character_, warnings = NA_integer_,
                     modified = FALSE, malformed = FALSE, class = "",
                     message = "", stringsAsFactors = FALSE)
row_of <- setNames(seq_along(ids), ids)

# ---------------------------------------------------------------------------
# Children
# ---------------------------------------------------------------------------

run_counter <- 0L

launch <- function(batch_ids) {
  run_counter <<- run_counter + 1L
  stem <- file.path(out_dir, sprintf("run-%05d", run_counter))
  saveRDS(cases[as.character(batch_ids)], paste0(stem, ".rds"))
  child <- if (nzchar(opts$valgrind)) {
    sprintf("R -d %s --vanilla --slave -f %s --args %s %s %s",
            shQuote(sprintf("valgrind --log-file=%s.%%p.vg %s", stem, opts$valgrind)),
            shQuote(child_script), shQuote(paste0(stem, ".rds")),
            shQuote(paste0(stem, ".res")), shQuote(lib))
  } else {
    sprintf("Rscript --vanilla %s %s %s %s", shQuote(child_script),
            shQuote(paste0(stem, ".rds")), shQuote(paste0(stem, ".res")),
            shQuote(lib))
  }
  file.create(paste0(stem, ".res"))
  # The exit status lands in .status once the child has gone, however it
  # went.
  inner <- sprintf("%s >%s 2>&1; echo $? >%s", child, shQuote(paste0(stem, ".log")),
                   shQuote(paste0(stem, ".status")))
  system(paste("sh -c", shQuote(inner)), wait = FALSE)
  list(ids = batch_ids, stem = stem, pid = NA_integer_, current = NA_integer_,
       since = Sys.time(), done = integer(0), killed = FALSE)
}

read_records <- function(file) {
  size <- file.size(file)
  if (is.na(size) || size == 0) return(list())
  txt <- readChar(file, size, useBytes = TRUE)
  lines <- strsplit(txt, "\n", fixed = TRUE)[[1]]
  if (!endsWith(txt, "\n")) lines <- lines[-length(lines)]  # still being written
  strsplit(lines, "\t", fixed = TRUE)
}

# Reads what a child has logged; returns the child with its state updated.
poll <- function(ch) {
  for (r in read_records(paste0(ch$stem, ".res"))) {
    if (r[1] == "P") ch$pid <- as.integer(r[2])
    if (r[1] == "S") {
      id <- as.integer(r[2])
      if (!identical(ch$current, id) && !(id %in% ch$done)) {
        ch$current <- id
        ch$since <- Sys.time()
      }
    }
    if (r[1] == "E") {
      id <- as.integer(r[2])
      if (!(id %in% ch$done)) {
        k <- row_of[[as.character(id)]]
        status$outcome[k] <<- r[3]
        status$warnings[k] <<- as.integer(r[4])
        status$modified[k] <<- r[5] == "1"
        status$malformed[k] <<- r[6] == "1"
        status$class[k] <<- if (length(r) >= 7L) r[7] else ""
        status$message[k] <<- if (length(r) >= 8L) r[8] else ""
        ch$done <- c(ch$done, id)
        if (identical(ch$current, id)) ch$current <- NA_integer_
      }
    }
  }
  ch
}

log_tail <- function(ch, n = 25L) {
  f <- paste0(ch$stem, ".log")
  if (!file.exists(f)) return(character(0))
  x <- readLines(f, warn = FALSE)
  tail(x, n)
}

# A child whose .status exists has exited: a started case without its end
# record crashed it (or was the hang it was killed for); cases it never
# started go back into the queue.
finish <- function(ch) {
  ch <- poll(ch)
  code <- suppressWarnings(as.integer(readLines(paste0(ch$stem, ".status"), warn = FALSE)[1]))
  if (!is.na(ch$current)) {
    k <- row_of[[as.character(ch$current)]]
    if (ch$killed) {
      status$outcome[k] <<- "hang"
      status$message[k] <<- sprintf("still running after %g s", time_limit)
    } else {
      status$outcome[k] <<- "crash"
      status$message[k] <<- paste(c(sprintf("child exited with status %s;", code),
                                    log_tail(ch, 6L)), collapse = " | ")
      writeLines(log_tail(ch, 200L), file.path(out_dir, "failures",
                                               sprintf("case-%d.log", ch$current)))
    }
    ch$done <- c(ch$done, ch$current)
  } else if (ch$killed) {
    # Killed for a hang just as that case ended: nothing to record.
  } else if (is.na(code) || code != 0L) {
    # Exited outside any case: the child itself failed.
    cat(sprintf("fuzz: child %s exited with status %s outside a case:\n", ch$stem, code))
    cat(log_tail(ch), sep = "\n")
    if (!length(ch$done)) stop("the fuzz child cannot run; see ", ch$stem, ".log", call. = FALSE)
  }
  setdiff(ch$ids, ch$done)
}

queue <- split(ids, ceiling(seq_along(ids) / batch_size))
running <- list()
last_report <- Sys.time()
while (length(queue) || length(running)) {
  while (length(running) < jobs && length(queue)) {
    running[[length(running) + 1L]] <- launch(queue[[1]])
    queue <- queue[-1]
  }
  Sys.sleep(0.1)
  keep <- list()
  for (ch in running) {
    if (file.exists(paste0(ch$stem, ".status"))) {
      rest <- finish(ch)
      if (length(rest)) queue <- c(list(rest), queue)
      next
    }
    ch <- poll(ch)
    waited <- as.numeric(difftime(Sys.time(), ch$since, units = "secs"))
    if (!ch$killed && !is.na(ch$current) && !is.na(ch$pid) && waited > time_limit) {
      tools::pskill(ch$pid, tools::SIGKILL)
      ch$killed <- TRUE
    }
    if (!ch$killed && is.na(ch$current) && !length(ch$done) &&
        waited > 10 * time_limit + 120) {
      stop("a fuzz child did not start; see ", ch$stem, ".log", call. = FALSE)
    }
    keep[[length(keep) + 1L]] <- ch
  }
  running <- keep
  if (difftime(Sys.time(), last_report, units = "secs") > 30) {
    cat(sprintf("fuzz: %d of %d cases done\n", sum(!is.na(status$outcome)), length(ids)))
    flush(stdout())
    last_report <- Sys.time()
  }
}

# ---------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------

elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
status$outcome[is.na(status$outcome)] <- "not run"
columns <- c("returned", "error", "crash", "hang", "interrupt", "not run")
tab <- t(vapply(c(fuzz_routines, "total"), function(r) {
  s <- if (r == "total") status else status[status$routine == r, ]
  c(cases = nrow(s),
    vapply(columns, function(o) sum(s$outcome == o), 0L),
    modified = sum(s$modified), malformed = sum(s$malformed),
    warned = sum(s$outcome == "returned" & s$warnings > 0L, na.rm = TRUE))
}, numeric(length(columns) + 4L)))
tab <- tab[, colSums(tab) > 0 | colnames(tab) %in% c("returned", "error", "crash",
                                                     "hang", "modified"), drop = FALSE]
cat("\nOutcomes by routine:\n")
print(tab)

errs <- status[status$outcome == "error", ]
if (nrow(errs)) {
  cat("\nMost frequent R errors:\n")
  key <- paste0("[", errs$class, "] ", sub("[0-9]+", "#", substr(errs$message, 1, 70)))
  top <- head(sort(table(key), decreasing = TRUE), 12)
  for (k in names(top)) cat(sprintf("%6d  %s\n", top[[k]], k))
}

bad <- status[status$outcome %in% c("crash", "hang", "interrupt", "not run") |
                status$modified | status$malformed, ]
for (k in seq_len(nrow(bad))) {
  b <- bad[k, ]
  file <- file.path(out_dir, "failures", sprintf("case-%d.rds", b$id))
  saveRDS(cases[[as.character(b$id)]], file)
  what <- c(b$outcome, if (b$modified) "modified input", if (b$malformed) "malformed result")
  cat(sprintf("\nFAIL case %d (%s, %s): %s\n  %s\n  replay: Rscript tools/fuzz-child.R --replay %s %s\n",
              b$id, b$routine, cases[[as.character(b$id)]]$what,
              paste(what, collapse = ", "), b$message, file, lib))
}

cat(sprintf("\nfuzz: %d cases (seed %d) in %.0f s: %d crashes, %d hangs, %d modified inputs, %d malformed results\n",
            nrow(status), seed, elapsed, sum(status$outcome == "crash"),
            sum(status$outcome == "hang"), sum(status$modified), sum(status$malformed)))
quit(status = if (nrow(bad)) 1L else 0L)
