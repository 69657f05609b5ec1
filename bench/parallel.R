# Fits on future's plans at national scale. Run from the repository root
# with `make bench` (or Rscript bench/parallel.R [--quick]).
#
# 1. K = 50,000 units, I = J = 10 (contextual world, where the default runs
#    10 Yule fits): the default and 4 independent Yule reference-pair fits,
#    and 4 bivariate-normal fits on the first 20,000 of those units, each
#    sequentially and on 2 local workers (plan(multisession)), with a check
#    that both plans give identical results.
# 2. A bootstrap of 100 replicates at K = 5,000, I = J = 8 on 2 workers.
# Peak memory (VmHWM) of this session and of each worker is read from
# /proc at the end.
source("bench/setup.R")
suppressPackageStartupMessages(library(future))

peak_mb <- function() {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(seconds = t, value = value)
}

K <- if (quick) 5000L else 50000L
sim <- simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 7)
rows <- list()
runs <- list(
  "default (auto: 10 Yule fits)" = function() tramvel(sim$x, sim$y),
  "4 Yule fits (ref_row = 1:4)" = function() tramvel(sim$x, sim$y, method = "yule",
                                                      ref_row = 1:4, ref_col = 1),
  "4 bivariate-normal fits (ref_row = 1:4)" = function() {
    tramvel(sim$x[seq_len(K_bvn), ], sim$y[seq_len(K_bvn), ], method = "bvn",
            ref_row = 1:4, ref_col = 1)
  }
)
K_bvn <- if (quick) 1000L else 20000L
for (name in names(runs)) {
  plan(sequential)
  seq_run <- timed(runs[[name]]())
  plan(multisession, workers = 2)
  invisible(value(future(NULL)))          # workers started before timing
  par_run <- timed(runs[[name]]())
  rows[[name]] <- data.frame(
    run = sprintf("%s, K = %d, 10 x 10", name, if (grepl("bivariate", name)) K_bvn else K),
    sequential_s = round(seq_run$seconds, 1), workers2_s = round(par_run$seconds, 1),
    speedup = round(seq_run$seconds / par_run$seconds, 2),
    identical = identical(seq_run$value$counts, par_run$value$counts))
}

Kb <- if (quick) 1000L else 5000L
Rb <- if (quick) 20L else 100L
boot_sim <- simulate_elections(K = Kb, I = 8, J = 8, seed = 8)
boot_fit <- tramvel(boot_sim$x, boot_sim$y)
plan(sequential)
set.seed(1)
boot_seq <- timed(confint(boot_fit, type = "bootstrap", R = Rb))
plan(multisession, workers = 2)
invisible(value(future(NULL)))
set.seed(1)
boot <- timed(confint(boot_fit, type = "bootstrap", R = Rb))
rows[["boot"]] <- data.frame(
  run = sprintf("bootstrap, %d replicates of %s, K = %d, 8 x 8", Rb, boot_fit$steps, Kb),
  sequential_s = round(boot_seq$seconds, 1), workers2_s = round(boot$seconds, 1),
  speedup = round(boot_seq$seconds / boot$seconds, 2),
  identical = identical(boot_seq$value, boot$value))

workers_peak <- future.apply::future_sapply(1:2, function(i) {
  line <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}, future.seed = 1L)
plan(sequential)
cat("\nFits on future's plans (seconds)\n")
print(do.call(rbind, rows), row.names = FALSE)
cat(sprintf("\nPeak memory: this session %.0f MB; workers %s MB\n", peak_mb(),
            paste(round(workers_peak), collapse = " and ")))
