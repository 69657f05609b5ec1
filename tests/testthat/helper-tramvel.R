# Shared tools of the test files: temporary callbacks, warning capture,
# snapshots of arguments, a child R process for cases that might abort R,
# and small input generators for the reweighting routines.

# Callbacks ------------------------------------------------------------------

# Evaluates `code` with `qnorm` bound to `fun` in the global environment and
# restores the previous state (binding or no binding) afterwards.
with_global_qnorm <- function(fun, code) {
  env <- globalenv()
  had <- exists("qnorm", envir = env, inherits = FALSE)
  if (had) old <- get("qnorm", envir = env, inherits = FALSE)
  on.exit(
    if (had) assign("qnorm", old, envir = env) else rm("qnorm", envir = env),
    add = TRUE
  )
  assign("qnorm", fun, envir = env)
  force(code)
}

# Evaluates `code` with the namespace binding `pnorm2d_mvtnorm` of tramvel
# replaced by `value` (any R object), then puts the original back.
with_pnorm2d_binding <- function(value, code) {
  ns <- asNamespace("tramvel")
  old <- get("pnorm2d_mvtnorm", envir = ns, inherits = FALSE)
  set_binding <- function(v) {
    locked <- bindingIsLocked("pnorm2d_mvtnorm", ns)
    if (locked) unlockBinding("pnorm2d_mvtnorm", ns)
    assign("pnorm2d_mvtnorm", v, envir = ns)
    if (locked) lockBinding("pnorm2d_mvtnorm", ns)
  }
  on.exit(set_binding(old), add = TRUE)
  set_binding(value)
  force(code)
}

# A recorder of callback calls: `qnorm` and `pnorm2d` delegate to the stock
# functions (or to `qnorm_fun`) and log every call; `calls` returns the log.
callback_recorder <- function(qnorm_fun = stats::qnorm) {
  log_q <- list()
  log_p <- list()
  force(qnorm_fun)
  stock_pnorm2d <- get("pnorm2d_mvtnorm", envir = asNamespace("tramvel"))
  list(
    qnorm = function(...) {
      args <- list(...)
      log_q[[length(log_q) + 1L]] <<- list(
        args = args, global = identical(parent.frame(), globalenv())
      )
      qnorm_fun(...)
    },
    pnorm2d = function(...) {
      args <- list(...)
      log_p[[length(log_p) + 1L]] <<- list(
        args = args, global = identical(parent.frame(), globalenv())
      )
      stock_pnorm2d(...)
    },
    q_args = function() vapply(log_q, function(e) e$args[[1L]], 0),
    p_args = function() {
      vapply(log_p, function(e) c(e$args[[1L]], e$args[[2L]], e$args[[3L]]),
             numeric(3))
    },
    log = function() list(qnorm = log_q, pnorm2d = log_p)
  )
}

# Runs `call_fun()` with the recorder's qnorm in the global environment and
# its pnorm2d in the namespace; returns the result (warnings muffled) with
# the logs.
with_recorder <- function(rec, call_fun) {
  with_global_qnorm(rec$qnorm, with_pnorm2d_binding(rec$pnorm2d, {
    out <- collect_warnings(call_fun())
    c(out, rec$log())
  }))
}

# Warnings -------------------------------------------------------------------

# Evaluates `expr`, muffling warnings; returns the value and the messages
# (the package's own collector, with the messages as `warnings`).
collect_warnings <- function(expr) {
  got <- tramvel:::collect_warnings(expr)
  list(value = got$value, warnings = got$warned)
}

# Arguments ------------------------------------------------------------------

# A deep copy, so that a later write into the original cannot reach it.
deep_copy <- function(x) unserialize(serialize(x, NULL))

# Child R process --------------------------------------------------------------

# Runs R code in a fresh R process with the same library paths and returns
# its exit status and output. Used for cases in which a fault could abort
# the R process itself, so that the rest of the suite still runs.
run_in_child <- function(code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
    "suppressPackageStartupMessages(library(tramvel))",
    code
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = out)
}

# Reweighting inputs -------------------------------------------------------------

# Calls one of the two registered reweighting routines by name with the
# parts of an input list.
call_reweighting <- function(routine, inp, ref_row, ref_col, link, tol) {
  fun <- switch(routine,
    bvn = tramvel::reweighting_pjk_cpp,
    yule = tramvel::reweighting_pjk_Yule_cpp
  )
  fun(inp$vjk, inp$dims, ref_row, ref_col, link, inp$row_margins,
      inp$col_margins, tol)
}

# The same through the plain-R reference, with the stock callbacks unless
# others are given.
call_reference <- function(routine, inp, ref_row, ref_col, link, tol,
                           qnorm_fun = stats::qnorm,
                           pnorm2d_fun = tramvel::pnorm2d_mvtnorm) {
  ref_reweighting(inp$vjk, inp$dims, ref_row, ref_col, link,
                  inp$row_margins, inp$col_margins, tol,
                  yule = identical(routine, "yule"), qnorm_fun = qnorm_fun,
                  pnorm2d_fun = pnorm2d_fun, ipf_max_passes = 1e5)
}

# Random inputs with one deliberate irregularity chosen by `kind`: zero,
# negative, NaN, infinite or negative-zero cells, a unit with zero row or
# column margins, a unit concentrated in one cell, an all-zero cube.
hostile_reweighting_input <- function(I, J, K, seed, kind) {
  inp <- random_reweighting_input(I, J, K, seed)
  n <- I * J * K
  pos <- 1L + (seed * 7L) %% n
  k <- 1L + seed %% K
  switch(kind,
    none = NULL,
    zero_cells = inp$vjk[seq(1L, n, by = 3L)] <- 0,
    negative = inp$vjk[pos] <- -0.5,
    nan = inp$vjk[pos] <- NaN,
    na = inp$vjk[pos] <- NA_real_,
    inf = inp$vjk[pos] <- Inf,
    negative_zero = inp$vjk[pos] <- -0,
    zero_row_margins = inp$row_margins[k, ] <- 0,
    zero_col_margins = inp$col_margins[k, ] <- 0,
    one_cell_unit = {
      cube <- array(inp$vjk, c(I, J, K))
      cube[, , k] <- 0
      cube[1L, 1L, k] <- 1
      inp$vjk <- as.vector(cube)
    },
    all_zero = inp$vjk[] <- 0,
    stop("unknown kind ", kind)
  )
  inp
}

# Sets plan(multisession, workers = 2) and returns the previous plan, for
# the test to put back; skips the test when workers cannot start here.
two_workers <- function(env = parent.frame()) {
  skip_on_cran()
  local_closed_workers(env)
  old <- future::plan()
  started <- tryCatch({
    future::plan("multisession", workers = 2)
    future::value(future::future(TRUE))
  }, error = function(e) FALSE)
  if (!isTRUE(started)) {
    future::plan(old)
    skip("multisession workers cannot start here")
  }
  old
}

# When the calling test ends: shuts down the plan's workers with
# plan("sequential"), and closes the socket connections opened since this
# call that are still open (those of workers a test killed, which no plan
# closes: R would close them at some later garbage collection, with a
# warning each).
local_closed_workers <- function(env = parent.frame()) {
  before <- getAllConnections()
  withr::defer({
    future::plan("sequential")
    for (id in setdiff(getAllConnections(), before)) {
      con <- tryCatch(getConnection(id), error = function(e) NULL)
      if (!is.null(con) && identical(summary(con)$class, "sockconn")) {
        try(close(con), silent = TRUE)
      }
    }
  }, envir = env)
}
