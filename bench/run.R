# Benchmarks of tramvel's routines. Run from the repository root with
# `make bench` (or Rscript bench/run.R [--quick]).
#
# 1. Reweighting routines: native path against forced R callbacks
#    (options(tramvel.native = FALSE)), whether both give identical results,
#    and the floor: the bare normal-quantile and bivariate-normal
#    evaluations the run has to make, timed in a plain C++ loop.
# 2. IPF_cpp per pass against stats::loglin per iteration.
source("bench/setup.R")
library(mvtnorm)
# floor.cpp shares the bivariate normal call of the package's sources.
Sys.setenv(PKG_CPPFLAGS = paste0("-I", normalizePath("src")))
Rcpp::sourceCpp("bench/floor.cpp")

time_it <- function(expr, reps = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  best <- Inf
  for (r in seq_len(reps)) {
    t <- system.time(value <- eval(expr, env))[["elapsed"]]
    best <- min(best, t)
  }
  list(time = best, value = value)
}

# A random cube of unit tables with consistent integer margins.
bench_input <- function(I, J, K, seed) {
  set.seed(seed)
  tot <- sample(300:1500, K, replace = TRUE)
  rows <- t(sapply(tot, function(n) tabulate(sample(I, n, TRUE, prob = (1:I)^0.5), I)))
  cols <- t(sapply(tot, function(n) tabulate(sample(J, n, TRUE, prob = (J:1)^0.5), J)))
  cube <- array(0, c(I, J, K))
  for (k in seq_len(K)) {
    cube[, , k] <- outer(rows[k, ] / tot[k], cols[k, ] / tot[k]) *
      matrix(runif(I * J, 0.8, 1.2), I, J)
  }
  list(vjk = as.vector(cube), dims = c(I, J, K), rows = rows, cols = cols)
}

run_routine <- function(fun, inp, link, native) {
  old <- options(tramvel.native = native)
  on.exit(options(old))
  fun(inp$vjk, inp$dims, 1L, 1L, link, inp$rows, inp$cols, 1e-6)
}

# Runs once with recording callbacks (a global `qnorm` and a replaced
# `pnorm2d_mvtnorm`, both returning the same values) to collect every
# argument the run evaluates.
record_evaluations <- function(fun, inp, link) {
  assign("qnorm", function(p, ...) bench_record_qnorm(p), envir = globalenv())
  ns <- asNamespace("tramvel")
  stock <- get("pnorm2d_mvtnorm", envir = ns)
  unlockBinding("pnorm2d_mvtnorm", ns)
  assign("pnorm2d_mvtnorm", function(x, y, rho = 0) bench_record_bvn(x, y, rho),
         envir = ns)
  on.exit({
    rm("qnorm", envir = globalenv())
    assign("pnorm2d_mvtnorm", stock, envir = ns)
    lockBinding("pnorm2d_mvtnorm", ns)
  })
  invisible(bench_take_record())
  fun(inp$vjk, inp$dims, 1L, 1L, link, inp$rows, inp$cols, 1e-6)
  bench_take_record()
}

sizes <- if (quick) list(c(5, 5, 200)) else list(c(5, 5, 200), c(8, 8, 5000))
routines <- list(bvn = reweighting_pjk_cpp, yule = reweighting_pjk_Yule_cpp)
limit <- 60  # seconds: longer forced-callback runs are extrapolated
per_eval <- list()  # forced-callback seconds per recorded evaluation
rows <- list()
for (sz in sizes) {
  inp <- bench_input(sz[1], sz[2], sz[3], seed = 1)
  for (rname in names(routines)) for (link in c("probit", "logit")) {
    fun <- routines[[rname]]
    nat <- time_it(run_routine(fun, inp, link, TRUE), reps = 3L)
    ev <- record_evaluations(fun, inp, link)
    flo <- time_it(bench_floor(ev$q, ev$x, ev$y, ev$r), reps = 3L)
    key <- paste(rname, link)
    n_q <- length(ev$q); n_b <- length(ev$x)
    predicted <- if (!is.null(per_eval[[key]])) {
      per_eval[[key]][1] * n_q + per_eval[[key]][2] * n_b
    } else 0
    if (predicted > limit) {
      forced <- predicted; same <- NA; note <- "extrapolated"
    } else {
      fc <- time_it(run_routine(fun, inp, link, FALSE))
      forced <- fc$time; same <- identical(fc$value, nat$value); note <- "measured"
      # Cost per callback, split by kind with the stock R costs as weights.
      if (is.null(per_eval[[key]])) {
        tq <- system.time(for (i in 1:20000) stats::qnorm(0.3))[["elapsed"]] / 20000
        per_eval[[key]] <- if (n_b > 0) c(tq, max(forced - tq * n_q, 0) / n_b) else
          c(forced / max(n_q, 1), 0)
      }
    }
    rows[[length(rows) + 1]] <- data.frame(
      size = sprintf("K=%d I=J=%d", sz[3], sz[1]), routine = rname, link = link,
      qnorm_evals = n_q, bvn_evals = n_b,
      native_s = round(nat$time, 4), forced_s = round(forced, 3), forced = note,
      ratio = round(forced / nat$time, 1), identical = same,
      floor_s = round(flo$time, 4), native_over_floor = round(nat$time / flo$time, 2)
    )
    cat(".")
  }
}
cat("\n\nReweighting: native path vs forced R callbacks (tol = 1e-6, references 1, 1)\n")
print(do.call(rbind, rows), row.names = FALSE)

# IPF_cpp against stats::loglin ----
n <- if (quick) 300 else 1000
set.seed(2)
seed <- matrix(runif(n * n, 0.5, 1.5), n, n)
rt <- rowSums(seed) * runif(n, 0.9, 1.1)
ct <- colSums(seed) * runif(n, 0.9, 1.1)
ct <- ct * sum(rt) / sum(ct)
passes <- 10
# tol = NA runs exactly one pass plus the closing rescale.
ipf1 <- time_it(IPF_cpp(seed, ct, rt, NA), reps = 3L)
# IPF2_cpp with an unreachable gap (negative tol would need 1000 passes);
# loglin with eps = 0 runs exactly `passes` iterations (rows then columns).
ll <- time_it(suppressWarnings(stats::loglin(seed, list(1, 2), start = seed,
  fit = TRUE, eps = 0, iter = passes, print = FALSE)), reps = 2L)
ll1 <- time_it(suppressWarnings(stats::loglin(seed, list(1, 2), start = seed,
  fit = TRUE, eps = 0, iter = 1, print = FALSE)), reps = 3L)
cat(sprintf("\nIPF on a %d x %d table (seconds)\n", n, n))
print(data.frame(
  what = c("IPF_cpp, 1 pass + closing rescale (tol = NA)",
           "stats::loglin, 1 iteration", sprintf("stats::loglin, %d iterations, per iteration", passes)),
  seconds = round(c(ipf1$time, ll1$time, ll$time / passes), 4)
), row.names = FALSE)
cat(sprintf("IPF_cpp per pass (upper bound: the timed call also copies the seed and rescales once more) vs loglin per iteration: %.2f\n",
            ipf1$time / (ll$time / passes)))

# tramvel()'s methods at national scale ----
# The default must cost at most 1.5 times one single-pair bivariate-normal
# fit on the same data, run sequentially. Every call below includes the
# input checks and the final fitting of every unit to its margins.
K <- if (quick) 2000L else 50000L
sim <- simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 7)
calls <- list(
  "default (method = \"auto\")" = quote(tramvel(sim$x, sim$y)),
  "goodman" = quote(tramvel(sim$x, sim$y, method = "goodman")),
  "independence" = quote(tramvel(sim$x, sim$y, method = "independence")),
  "bvn, one reference pair" = quote(tramvel(sim$x, sim$y, method = "bvn",
                                            ref_row = 1, ref_col = 1)),
  "yule, one reference pair" = quote(tramvel(sim$x, sim$y, method = "yule",
                                             ref_row = 1, ref_col = 1))
)
scale_rows <- lapply(names(calls), function(nm) {
  t <- system.time(fit <- eval(calls[[nm]]))[["elapsed"]]
  data.frame(call = nm, branch = fit$steps, seconds = round(t, 2))
})
scale_tab <- do.call(rbind, scale_rows)
one_bvn <- scale_tab$seconds[scale_tab$call == "bvn, one reference pair"]
scale_tab$vs_one_bvn_fit <- round(scale_tab$seconds / one_bvn, 2)
cat(sprintf("\ntramvel() at K = %d, I = J = 10 (contextual world), sequential\n", K))
print(scale_tab, row.names = FALSE)
