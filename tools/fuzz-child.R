# Runs one batch of fuzz cases (see tools/fuzz.R) in this R process.
#
#   Rscript tools/fuzz-child.R BATCH.rds RESULTS LIB
#     runs the cases of BATCH.rds in order and appends to RESULTS, one
#     tab-separated line each:
#       P  <pid>                           once, before the first case
#       S  <id>                            before each call
#       E  <id> <outcome> <warnings> <modified> <malformed> <class> <message>
#     Every line is written (and the file closed) before the next step, so
#     the last S without its E names the case a crash or hang happened in.
#   Rscript tools/fuzz-child.R --replay CASE.rds [LIB]
#     runs one saved case and prints its arguments and what happened.
argv <- commandArgs(trailingOnly = TRUE)
replay <- length(argv) >= 1L && argv[1] == "--replay"
if (replay) {
  batch_file <- argv[2]
  results <- NULL
  lib <- if (length(argv) >= 3L) argv[3] else "build/lib"
} else {
  stopifnot(length(argv) == 3L)
  batch_file <- argv[1]
  results <- argv[2]
  lib <- argv[3]
}
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tramvel))

fuzz <- new.env()
local(envir = fuzz, {
  ns <- asNamespace("tramvel")
  original_pnorm2d <- get("pnorm2d_mvtnorm", envir = ns)

  record <- function(...) {
    if (is.null(results)) return(invisible())
    cat(paste(..., sep = "\t"), "\n", file = results, append = TRUE, sep = "")
  }

  # Replacement callbacks, by the names used in tools/fuzz-cases.R.
  qnorm_variants <- list(
    error = function(p, ...) stop("qnorm replaced by one that fails"),
    character = function(p, ...) "0.5",
    empty = function(p, ...) numeric(0),
    na = function(p, ...) NA,
    long = function(p, ...) stats::qnorm(c(p, p, p)),
    gc = function(p, ...) {
      junk <- lapply(1:20, function(i) numeric(2000))
      stats::qnorm(p)
    },
    inf = function(p, ...) Inf,
    list = function(p, ...) list(1),
    null = function(p, ...) NULL,
    warn = function(p, ...) {
      warning("qnorm replaced by one that warns")
      stats::qnorm(p)
    },
    complex = function(p, ...) complex(real = stats::qnorm(p), imaginary = 1),
    raw = function(p, ...) as.raw(1),
    integer = function(p, ...) 1L,
    named = function(p, ...) structure(stats::qnorm(p), names = "q", class = "foo")
  )
  pnorm2d_variants <- list(
    error = function(x, y, rho = 0) stop("pnorm2d replaced by one that fails"),
    character = function(x, y, rho = 0) "0.25",
    empty = function(x, y, rho = 0) numeric(0),
    nonfunction = 42,
    gc = function(x, y, rho = 0) {
      junk <- lapply(1:20, function(i) numeric(2000))
      original_pnorm2d(x, y, rho)
    },
    negative = function(x, y, rho = 0) -1,
    nan = function(x, y, rho = 0) NaN,
    above_one = function(x, y, rho = 0) 2,
    long = function(x, y, rho = 0) c(0.25, 0.5),
    null = function(x, y, rho = 0) NULL
  )

  set_pnorm2d <- function(value) {
    unlockBinding("pnorm2d_mvtnorm", ns)
    assign("pnorm2d_mvtnorm", value, envir = ns)
    lockBinding("pnorm2d_mvtnorm", ns)
  }

  # A deep copy of an argument that identical() can compare with a later
  # one: data are copied through serialization (so a write into the
  # original shows as a difference); functions, environments and pointers
  # are described by what they hold.
  snapshot <- function(x, depth = 0L) {
    if (is.environment(x)) {
      if (depth > 2L || isNamespace(x) || identical(x, globalenv()) ||
          identical(x, baseenv()) || identical(x, emptyenv()))
        return(list("env", format(x)))
      contents <- as.list(x, all.names = TRUE, sorted = TRUE)
      return(list("env", format(x), lapply(contents, snapshot, depth + 1L)))
    }
    if (is.function(x))
      return(list("fun", deparse(x), typeof(x),
                  if (typeof(x) == "closure") format(environment(x))))
    if (typeof(x) == "externalptr") return(list("ptr", format(x)))
    unserialize(serialize(x, NULL))
  }
  same <- function(a, b) {
    identical(a, b, num.eq = FALSE, single.NA = FALSE, attrib.as.set = FALSE,
              ignore.bytecode = FALSE, ignore.environment = FALSE,
              ignore.srcref = FALSE)
  }

  # Whether a returned value has the shape its routine promises.
  well_formed <- function(routine, args, res) {
    if (routine == "em_fit") {
      I <- ncol(args[[1]])
      J <- ncol(args[[2]])
      K <- nrow(args[[1]])
      return(is.list(res) &&
               identical(names(res), c("table", "cube", "iter", "change", "loglik")) &&
               is.double(res$table) && identical(dim(res$table), c(I, J)) &&
               is.double(res$cube) && identical(dim(res$cube), c(I, J, K)) &&
               is.integer(res$iter) && length(res$iter) == 1L && res$iter >= 1L &&
               res$iter <= args[[6]])
    }
    if (startsWith(routine, "IPF")) {
      return(is.double(res) && is.matrix(res) &&
               identical(dim(res), dim(args[[1]])))
    }
    d <- suppressWarnings(as.integer(args[[2]]))
    is.list(res) && identical(names(res), c("vjk.array", "iter")) &&
      is.double(res$vjk.array) && is.null(dim(res$vjk.array)) &&
      length(res$vjk.array) == prod(as.double(d[1:3])) &&
      is.integer(res$iter) && length(res$iter) == 1L &&
      !is.na(res$iter) && res$iter >= 0L && res$iter <= 10L
  }

  one_line <- function(x, n = 160L) {
    x <- gsub("[\t\r\n]+", " ", paste(x, collapse = " "))
    if (nchar(x, type = "chars", allowNA = TRUE) > n) x <- paste0(substr(x, 1L, n), "...")
    x
  }

  run_case <- function(case) {
    routine_sym <- get(paste0("_tramvel_", case$routine), envir = ns)
    args <- case$args
    before <- lapply(args, snapshot)
    env <- case$env
    old <- options(warn = env$warn)
    on.exit(options(old), add = TRUE)
    if (!is.null(env$qnorm)) {
      assign("qnorm", qnorm_variants[[env$qnorm]], envir = globalenv())
      on.exit(rm("qnorm", envir = globalenv()), add = TRUE)
    }
    if (!is.null(env$pnorm2d)) {
      set_pnorm2d(pnorm2d_variants[[env$pnorm2d]])
      on.exit(set_pnorm2d(original_pnorm2d), add = TRUE)
    }
    nwarn <- 0L
    call_it <- function() do.call(.Call, c(list(routine_sym), args), quote = TRUE)
    outcome <- tryCatch({
      res <- if (env$warn >= 2L) call_it() else withCallingHandlers(
        call_it(),
        warning = function(w) {
          nwarn <<- nwarn + 1L
          invokeRestart("muffleWarning")
        })
      list(outcome = "returned", class = "", message = "",
           malformed = !well_formed(case$routine, args, res), value = res)
    }, error = function(e) {
      list(outcome = "error", class = class(e)[1], message = conditionMessage(e),
           malformed = FALSE, value = NULL)
    }, interrupt = function(i) {
      list(outcome = "interrupt", class = "interrupt", message = "",
           malformed = FALSE, value = NULL)
    })
    after <- lapply(args, snapshot)
    outcome$modified <- !same(before, after)
    outcome$warnings <- nwarn
    outcome
  }
})

cases <- readRDS(batch_file)
if (replay) {
  case <- if (!is.null(cases$routine)) cases else cases[[1]]
  cat(sprintf("case %d: %s (%s)\n", case$id, case$routine, case$what))
  str(case$args)
  str(case$env)
  out <- fuzz$run_case(case)
  str(out)
  quit(status = if (out$modified || out$malformed || out$outcome == "interrupt") 1 else 0)
}

fuzz$record("P", Sys.getpid())
for (case in cases) {
  fuzz$record("S", case$id)
  out <- fuzz$run_case(case)
  fuzz$record("E", case$id, out$outcome, out$warnings, as.integer(out$modified),
              as.integer(out$malformed), fuzz$one_line(out$class, 40L),
              fuzz$one_line(out$message))
}
fuzz$record("D")
