# Robustness of the native routines inside the user's R session: protection
# from the garbage collector and user interrupts. The randomised side of
# this (every R type in every argument position, misbehaving callbacks) is
# tools/fuzz.R; memory checking is tools/valgrind.sh and tools/sanitize.sh.

# Tiny reweighting input: K = 2 units of 2 x 2 tables, near independence.
tiny_reweighting <- function() {
  rows <- rbind(c(6, 4), c(3, 7))
  cols <- rbind(c(2, 8), c(4, 6))
  cube <- numeric(0)
  for (k in 1:2) {
    t <- outer(rows[k, ], cols[k, ]) * c(1.2, 0.8, 1, 1.1)
    cube <- c(cube, t / sum(t))
  }
  list(vjk = cube, dims = c(2L, 2L, 2L), rows = rows, cols = cols)
}

# Garbage collector ----

test_that("the routines give the same results under gctorture", {
  skip_on_cran()
  x <- tiny_reweighting()
  seed <- matrix(c(1, 2, 3, 4), 2)
  calls <- list(
    bvn_probit = function() reweighting_pjk_cpp(x$vjk, x$dims, 1L, 1L, "probit",
                                                x$rows, x$cols, 0.1),
    bvn_logit = function() reweighting_pjk_cpp(x$vjk, x$dims, 2L, 2L, "logit",
                                               x$rows, x$cols, 0.1),
    yule_probit = function() reweighting_pjk_Yule_cpp(x$vjk, x$dims, 1L, 1L, "probit",
                                                      x$rows, x$cols, 0.1),
    yule_logit = function() reweighting_pjk_Yule_cpp(x$vjk, x$dims, 1L, 2L, "logit",
                                                     x$rows, x$cols, 0.1),
    ipf = function() IPF_cpp(seed, c(3, 7), c(4, 6), 1e-8),
    ipf_integer_seed = function() IPF_cpp(matrix(1:4, 2), c(3, 7), c(4, 6), 1e-8),
    ipf2 = function() IPF2_cpp(seed, c(3, 7), c(4, 6), 1e-8),
    # Error paths: the condition object is built while R allocates.
    not_a_matrix = function() tryCatch(IPF_cpp(1:4, c(3, 7), c(4, 6), 1e-8),
                                       error = conditionMessage),
    short_targets = function() tryCatch(IPF2_cpp(seed, 3, c(4, 6), 1e-8),
                                        error = conditionMessage),
    bad_dims = function() tryCatch(reweighting_pjk_Yule_cpp(x$vjk, c(2L, 2L, 9L), 1L, 1L,
                                                            "logit", x$rows, x$cols, 0.1),
                                   error = conditionMessage)
  )
  # Compiling the closures under gctorture would take minutes; nothing of
  # the package is compiled by the JIT anyway.
  old_jit <- compiler::enableJIT(0)
  on.exit(compiler::enableJIT(old_jit), add = TRUE)
  saved_native <- options("tramvel.native")
  on.exit(options(saved_native), add = TRUE)
  on.exit(gctorture(FALSE), add = TRUE)
  # Both ways of evaluating the normal functions: native where possible,
  # and through R.
  for (native in c(TRUE, FALSE)) {
    options(tramvel.native = native)
    expected <- lapply(calls, function(f) f())
    gctorture(TRUE)
    got <- lapply(calls, function(f) f())
    gctorture(FALSE)
    expect_identical(got, expected, label = sprintf("results (native = %s)", native))
  }
  expect_type(expected$bvn_probit$vjk.array, "double")
  expect_match(expected$not_a_matrix, "Not a matrix")
})

# Interrupts ----

# Starts `call` (one line of R) in a child R process, sends it SIGINT once
# the call has run for a moment, and returns what the child wrote after
# catching the interrupt, with the time it took to get there.
interrupt_child <- function(setup, call, patience = 30) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  f <- function(name) file.path(dir, name)
  lib <- dirname(find.package("tramvel"))
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(tramvel))",
    setup,
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(f("pid"))),
    # The call is repeated, so it is running whenever the signal comes.
    "result <- tryCatch({",
    sprintf("  file.create(%s)", deparse(f("started"))),
    paste0("  repeat ", call),
    "}, interrupt = function(i) 'interrupted')",
    # R must be usable again: run the package once more.
    "check <- sum(IPF_cpp(matrix(1, 2, 2), c(1, 1), c(1, 1), 0))",
    sprintf("writeLines(c(result, format(check)), %s)", deparse(f("marker.tmp"))),
    sprintf("file.rename(%s, %s)", deparse(f("marker.tmp")), deparse(f("marker")))
  ), f("child.R"))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(f("child.R"))),
          stdout = f("log"), stderr = f("log"), wait = FALSE)
  wait_for <- function(file, seconds) {
    limit <- Sys.time() + seconds
    while (!file.exists(file) && Sys.time() < limit) Sys.sleep(0.05)
    file.exists(file)
  }
  if (!wait_for(f("started"), 60)) {
    stop("the child never started its call:\n",
         paste(readLines(f("log"), warn = FALSE), collapse = "\n"))
  }
  pid <- as.integer(readLines(f("pid")))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1)  # well inside the call
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  got <- wait_for(f("marker"), patience)
  list(marker = if (got) readLines(f("marker")) else character(0),
       seconds = as.numeric(difftime(Sys.time(), sent, units = "secs")),
       log = readLines(f("log"), warn = FALSE))
}

test_that("a long computation returns control to R on SIGINT", {
  skip_on_cran()
  skip_on_os("windows")
  # Calls that each run for half a minute or more, so that only an
  # interrupt checked inside the call meets the bound below: inconsistent
  # totals with tol = 0 keep the fits going, a large cube keeps the
  # reweighting in its core, and a slow qnorm keeps it in R code called back
  # from the core.
  cases <- list(
    IPF_cpp = list(
      "set.seed(1); seed <- matrix(runif(1e6), 1000); rt <- runif(1000); ct <- 2 * runif(1000)",
      "IPF_cpp(seed, ct, rt, 0)"),
    IPF2_cpp = list(
      "set.seed(1); seed <- matrix(runif(9e6), 3000); rt <- runif(3000); ct <- 2 * runif(3000)",
      "IPF2_cpp(seed, ct, rt, 0)"),
    reweighting_in_core = list(
      c("set.seed(1); I <- 4; J <- 4; K <- 200000",
        "rows <- matrix(runif(K * I, 1, 10), K); cols <- matrix(runif(K * J, 1, 10), K)",
        "cols <- cols * rowSums(rows) / rowSums(cols)",
        "vjk <- runif(I * J * K) / (I * J)"),
      "reweighting_pjk_Yule_cpp(vjk, c(I, J, K), 1L, 1L, 'logit', rows, cols, -1)"),
    reweighting_in_callback = list(
      c("set.seed(1); I <- 3; J <- 3; K <- 50",
        "rows <- matrix(runif(K * I, 1, 10), K); cols <- matrix(runif(K * J, 1, 10), K)",
        "cols <- cols * rowSums(rows) / rowSums(cols)",
        "vjk <- runif(I * J * K) / (I * J)",
        "qnorm <- function(p, ...) { Sys.sleep(0.01); stats::qnorm(p) }"),
      "reweighting_pjk_cpp(vjk, c(I, J, K), 1L, 1L, 'probit', rows, cols, -1)")
  )
  for (name in names(cases)) {
    res <- interrupt_child(cases[[name]][[1]], cases[[name]][[2]])
    expect_identical(res$marker, c("interrupted", "2"),
                     label = paste(c(name, res$log), collapse = "\n"))
    # A liveness bound, not a speed test: a responsive call needs well under
    # a second.
    expect_lt(res$seconds, 10, label = paste(name, "seconds to respond"))
  }
})
