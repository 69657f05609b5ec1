# Representative calls of the registered routines for tools/valgrind.sh: every
# routine on valid inputs (both links, both ways of evaluating the normal
# functions), the error paths (conversion failures, length and dimension
# checks, R errors and warnings raised in callbacks, warnings turned into
# errors), odd values that flow through the numerics, and user interrupts
# of a fit and of a reweighting (memcheck's leak report at exit shows
# whether an interrupted call left memory behind).
#
#   R -d valgrind --vanilla -f tools/valgrind-cases.R --args LIB
argv <- commandArgs(trailingOnly = TRUE)
lib <- if (length(argv)) argv[1] else "build/lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(tramvel))

# Runs `expr`, muffling its warnings unless options(warn) makes them
# errors, and prints how it ended.
attempt <- function(label, expr) {
  muffled <- function(e) {
    if (getOption("warn") >= 2) return(e)
    withCallingHandlers(e, warning = function(w) invokeRestart("muffleWarning"))
  }
  res <- tryCatch(muffled({ force(expr); "returned" }),
    error = function(e) paste("error:", conditionMessage(e)),
    interrupt = function(i) "interrupted")
  cat(sprintf("%-40s %s\n", label, substr(res, 1, 90)))
  invisible(res)
}

# A small cube near independence: I x J tables for K units.
make_input <- function(I, J, K, seed = 1) {
  set.seed(seed)
  rows <- matrix(sample(5:60, K * I, TRUE) + 0, K, I)
  cols <- matrix(runif(K * J, 1, 10), K, J)
  cols <- cols * rowSums(rows) / rowSums(cols)
  cube <- numeric(0)
  for (k in seq_len(K)) {
    t <- outer(rows[k, ], cols[k, ]) * matrix(runif(I * J, 0.7, 1.3), I, J)
    t[sample.int(I * J, 1)] <- 0
    cube <- c(cube, t / sum(t))
  }
  list(vjk = cube, dims = c(I, J, K), rows = rows, cols = cols)
}
x <- make_input(3, 4, 6)
# Calls a reweighting routine on `x`, with the arguments in `...` replaced.
rw <- function(fun, link, ...) {
  args <- list(vjk = x$vjk, dims = x$dims, ref_row = 1L, ref_col = 1L,
               link = link, row_margins = x$rows, col_margins = x$cols,
               tol = 1e-6)
  args[names(list(...))] <- list(...)
  do.call(fun, args)
}

cat("== valid inputs\n")
for (native in c(TRUE, FALSE)) {
  options(tramvel.native = native)
  for (fun in c("reweighting_pjk_cpp", "reweighting_pjk_Yule_cpp"))
    for (link in c("probit", "logit"))
      attempt(paste(fun, link, if (native) "native" else "R"), rw(get(fun), link))
}
options(tramvel.native = NULL)
attempt("reweighting ref 3,4 tol -1",
        rw(reweighting_pjk_cpp, "probit", ref_row = 3L, ref_col = 4L, tol = -1))
attempt("Yule K = 0", rw(reweighting_pjk_Yule_cpp, "logit", vjk = numeric(0),
                         dims = c(3L, 4L, 0L), row_margins = matrix(0, 0, 3),
                         col_margins = matrix(0, 0, 4)))
attempt("Yule I = 1", reweighting_pjk_Yule_cpp(x$vjk[1:24], c(1L, 4L, 6L), 1L, 1L, "logit",
                                                 x$rows[, 1, drop = FALSE], x$cols, 1e-6))
seed <- matrix(c(1, 2, 0, 4, 5, 6), 2)
attempt("IPF_cpp", IPF_cpp(seed, c(3, 7, 2), c(4, 8), 1e-10))
attempt("IPF_cpp cycling, tol 0", IPF_cpp(matrix(runif(12), 3), c(1, 2, 3, 4), c(5, 6, 7), 0))
attempt("IPF2_cpp", IPF2_cpp(seed, c(3, 7, 2), c(4, 8), 1e-10))
attempt("IPF_cpp integer seed with names",
        IPF_cpp(matrix(1:6, 2, dimnames = list(c("a", "b"), NULL)), c(1, 2, 3), c(3, 3), 1e-8))
attempt("IPF_cpp 0 x 3", IPF_cpp(matrix(0, 0, 3), numeric(0), numeric(0), 1e-8))
attempt("IPF2_cpp 3 x 0", IPF2_cpp(matrix(0, 3, 0), numeric(0), c(1, 2, 3), 1e-8))

cat("== odd values\n")
odd <- seed
odd[1] <- NA; odd[2] <- Inf; odd[3] <- -1
attempt("IPF_cpp NA/Inf/-1 cells", IPF_cpp(odd, c(3, 7, 2), c(4, 8), 1e-10))
attempt("IPF2_cpp NaN targets", IPF2_cpp(seed, c(NaN, 7, 2), c(4, Inf), 1e-10))
bad <- x
bad$vjk[c(2, 9, 30)] <- c(NaN, Inf, -0.5)
bad$rows[1, ] <- 0
bad$cols[2, 3] <- NA
for (fun in c("reweighting_pjk_cpp", "reweighting_pjk_Yule_cpp"))
  for (link in c("probit", "logit"))
    attempt(paste(fun, link, "odd cells"),
            do.call(fun, list(bad$vjk, bad$dims, 2L, 3L, link, bad$rows, bad$cols, 1e-6)))

cat("== errors\n")
attempt("seed not a matrix", IPF_cpp(1:6, c(1, 2), c(1, 2, 3), 0))
attempt("seed data frame", IPF2_cpp(data.frame(a = 1), 1, 1, 0))
attempt("short targets", IPF_cpp(seed, 1, c(4, 8), 0))
attempt("tol of length 2", IPF_cpp(seed, c(3, 7, 2), c(4, 8), c(0, 1)))
attempt("tol character", IPF2_cpp(seed, c(3, 7, 2), c(4, 8), "a"))
attempt("dims NA", rw(reweighting_pjk_cpp, "probit", dims = c(3L, NA, 6L)))
attempt("dims overflow", rw(reweighting_pjk_cpp, "probit", dims = rep(.Machine$integer.max, 3)))
attempt("vjk short", rw(reweighting_pjk_Yule_cpp, "logit", vjk = x$vjk[-1]))
attempt("ref_row 0", rw(reweighting_pjk_Yule_cpp, "logit", ref_row = 0L))
attempt("ref_col beyond J", rw(reweighting_pjk_cpp, "logit", ref_col = 5L))
attempt("link of length 2", rw(reweighting_pjk_cpp, c("logit", "probit")))
attempt("row_margins short", rw(reweighting_pjk_cpp, "probit", row_margins = x$rows[-1, ]))
attempt("col_margins vector", rw(reweighting_pjk_cpp, "probit", col_margins = as.vector(x$cols)))

cat("== callbacks\n")
qnorm <- function(p, ...) stop("failing qnorm")
attempt("qnorm fails", rw(reweighting_pjk_cpp, "probit"))
qnorm <- function(p, ...) { warning("warning qnorm"); stats::qnorm(p) }
attempt("qnorm warns", rw(reweighting_pjk_Yule_cpp, "probit"))
old <- options(warn = 2)
attempt("qnorm warns, warn = 2", rw(reweighting_pjk_Yule_cpp, "probit"))
options(old)
qnorm <- function(p, ...) numeric(0)
attempt("qnorm empty", rw(reweighting_pjk_cpp, "probit"))
qnorm <- function(p, ...) complex(real = stats::qnorm(p), imaginary = 1)
attempt("qnorm complex", rw(reweighting_pjk_cpp, "probit"))
qnorm <- function(p, ...) "0.5"
attempt("qnorm character", rw(reweighting_pjk_Yule_cpp, "probit"))
rm(qnorm)
original <- get("pnorm2d_mvtnorm", asNamespace("tramvel"))
set_pnorm2d <- function(f) {
  ns <- asNamespace("tramvel")
  unlockBinding("pnorm2d_mvtnorm", ns)
  assign("pnorm2d_mvtnorm", f, envir = ns)
  lockBinding("pnorm2d_mvtnorm", ns)
}
set_pnorm2d(function(x, y, rho = 0) stop("failing pnorm2d"))
attempt("pnorm2d fails", rw(reweighting_pjk_cpp, "probit"))
set_pnorm2d(function(x, y, rho = 0) list(0.25))
attempt("pnorm2d list", rw(reweighting_pjk_cpp, "probit"))
set_pnorm2d(42)
attempt("pnorm2d not a function", rw(reweighting_pjk_cpp, "probit"))
set_pnorm2d(original)

cat("== em\n")
# method "em"'s routine: every E-step on counts with zeros in units and
# categories, odd starts, and its error paths
em_fit <- function(x, y, start, estep, tol = 1e-8, max_iter = 50L, passes = 1L) {
  .Call(tramvel:::`_tramvel_em_fit`, x, y, start, estep, tol, max_iter, passes)
}
set.seed(4)
ex <- matrix(sample(0:6, 30, TRUE) + 0, 10, 3)
ex[3, ] <- 0
ey <- t(vapply(seq_len(10), function(k) tabulate(sample.int(4, sum(ex[k, ]), TRUE), 4),
               numeric(4)))
ey[, 4] <- 0
estart <- matrix(1 / 4, 3, 4)
for (step in c("raking", "saddlepoint", "aggregate", "mean", "others", "exact")) {
  attempt(paste("em", step), em_fit(ex, ey, estart, step))
  attempt(paste("em", step, "zero start"), em_fit(ex, ey, estart * 0, step))
}
attempt("em fractional", em_fit(ex * 0.3, ey * 0.3, estart, "saddlepoint", passes = 5L))
attempt("em no units", em_fit(ex[0, ], ey[0, ], estart, "raking"))
attempt("em bad estep", em_fit(ex, ey, estart, "nope"))
attempt("em NA count", em_fit(replace(ex, 1, NA), ey, estart, "raking"))
attempt("em exact too large", em_fit(ex * 1000, ey * 1000, estart, "exact"))
esim <- simulate_elections(K = 10, I = 3, J = 4, size = 30, seed = 1)
attempt("em via tramvel", tramvel(esim$x, esim$y, method = "em"))

cat("== interrupts\n")
# Repeats `call` until an interrupt ends it: a background shell sends
# SIGINT to this process every second, from `after` seconds on, until the
# interrupt has been caught. The call takes nearly all of the time, so the
# interrupt lands inside it.
interrupted <- function(label, call, after = 5) {
  caught <- tempfile("caught")
  system(sprintf("sleep %d; while [ ! -e %s ]; do kill -INT %d; sleep 1; done",
                 after, caught, Sys.getpid()), wait = FALSE)
  res <- tryCatch(repeat call(),
                  interrupt = function(i) suspendInterrupts({
                    file.create(caught)
                    "interrupted"
                  }))
  Sys.sleep(1.5)  # the shell sees the file and stops
  unlink(caught)
  cat(sprintf("%-40s %s\n", label, res))
}
set.seed(2)
big <- matrix(runif(250000), 500)
rt <- runif(500)
ct <- 2 * runif(500)
interrupted("IPF_cpp interrupted", function() IPF_cpp(big, ct, rt, 0))
interrupted("IPF2_cpp interrupted", function() IPF2_cpp(big, ct, rt, 0))
y <- make_input(4, 4, 5000, seed = 3)
interrupted("Yule interrupted", function()
  reweighting_pjk_Yule_cpp(y$vjk, y$dims, 1L, 1L, "logit", y$rows, y$cols, -1))
qnorm <- function(p, ...) { Sys.sleep(0.05); stats::qnorm(p) }
interrupted("reweighting interrupted in qnorm", function()
  reweighting_pjk_cpp(y$vjk, y$dims, 1L, 1L, "probit", y$rows, y$cols, -1))
rm(qnorm)
ebig <- simulate_elections(K = 20000, I = 6, J = 6, size = 200, seed = 5)
interrupted("em interrupted", function()
  em_fit(ebig$x + 0, ebig$y + 0, matrix(1 / 6, 6, 6), "saddlepoint", 0, 1000000L, 5L))
attempt("IPF_cpp after the interrupts", IPF_cpp(seed, c(3, 7, 2), c(4, 8), 1e-10))
invisible(gc())
cat("== done\n")
