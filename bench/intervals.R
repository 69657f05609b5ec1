# Cost of confint()'s intervals against the default's own fit. Run from the
# repository root: Rscript bench/intervals.R [--quick] [--K=<units>]
#
# I = J = 10 with K units (default 50,000; --quick 5,000), in the
# homogeneous world (where method = "auto" runs regression and the
# calibrated intervals add one Yule reweighting with every row and the
# largest column) and the contextual world (auto runs that reweighting, the
# intervals add regression); and a 6 x 5 problem of 500 units, where auto
# runs the ensemble and the intervals reuse its members. For each: the
# seconds of tramvel(x, y) and of confint(fit) (calibrated), and their
# ratio (target: at most 10), on 2 local workers (plan(multisession)); the
# bootstrap type with R = 20 for comparison. Both types are checked to give
# the same intervals as on the sequential plan.
source("bench/setup.R")
suppressPackageStartupMessages(library(future))
K_arg <- grep("^--K=", args, value = TRUE)
K <- if (length(K_arg)) as.integer(sub("^--K=", "", K_arg)) else if (quick) 5000L else 50000L
R_boot <- 20L

seconds <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(seconds = t, value = value)
}

cases <- list(
  list(label = sprintf("10 x 10, K = %s, homogeneous", format(K, big.mark = ",")),
       sim = simulate_elections(K = K, I = 10, J = 10, world = "homogeneous", seed = 3)),
  list(label = sprintf("10 x 10, K = %s, contextual", format(K, big.mark = ",")),
       sim = simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 7)),
  list(label = "6 x 5, K = 500, homogeneous (ensemble)",
       sim = simulate_elections(K = 500, I = 6, J = 5, world = "homogeneous", seed = 5))
)

old <- plan("multisession", workers = 2)
on.exit(plan(old), add = TRUE)
rows <- lapply(cases, function(case) {
  plan("multisession", workers = 2)
  fit <- seconds(tramvel(case$sim$x, case$sim$y))
  cal <- seconds(confint(fit$value))
  set.seed(1)
  boot <- seconds(confint(fit$value, type = "bootstrap", R = R_boot))
  plan("sequential")
  same <- identical(confint(fit$value), cal$value)
  set.seed(1)
  same_boot <- identical(confint(fit$value, type = "bootstrap", R = R_boot), boot$value)
  truth <- as.vector(prop.table(rowSums(case$sim$truth, dims = 2L), 1))
  inside <- function(ci) mean(truth >= ci$lower - 1e-9 & truth <= ci$upper + 1e-9, na.rm = TRUE)
  data.frame(problem = case$label, fit = fit$value$steps,
             fit_s = round(fit$seconds, 1), calibrated_s = round(cal$seconds, 1),
             ratio = round(cal$seconds / fit$seconds, 2),
             bootstrap_s = round(boot$seconds, 1),
             coverage_cal = round(inside(cal$value), 2),
             coverage_boot = round(inside(boot$value), 2),
             same_on_plans = same && same_boot)
})
out <- do.call(rbind, rows)
cat(sprintf("Intervals on 2 workers (plan(multisession)); bootstrap R = %d\n", R_boot))
print(out, row.names = FALSE)
