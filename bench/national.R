# The default at national scale: 10 x 10 tables and 10,000 units, on 2
# local workers (future's multisession plan), against a target of 60
# seconds. Two simulated countries: one where every unit has every
# category (the local fits are one group), and one of ten regions, each
# with one destination absent from all its units (a party that stands no
# candidate there), so that the local fits run ten groups. Also the same
# fits sequential.
# Run from the repository root: Rscript bench/national.R [--quick]
# (--quick: 2,000 units). The machine's load matters: say so with figures.
source("bench/setup.R")
suppressPackageStartupMessages(library(future))
K <- if (quick) 2000L else 10000L
seconds <- function(expr) system.time(expr)[["elapsed"]]

country <- simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 41)
regions <- country
region <- rep(1:10, length.out = K)
for (r in 1:10) {
  units <- region == r
  # the absent destination's votes go to the next one
  to <- r %% 10L + 1L
  regions$y[units, to] <- regions$y[units, to] + regions$y[units, r]
  regions$y[units, r] <- 0
}

`%||%` <- function(a, b) if (is.null(a)) b else a
run <- function(label, data) {
  fit <- NULL
  s <- seconds(fit <- suppressWarnings(tramvel(data$x, data$y)))
  cat(sprintf("%-58s %6.1f s  (%s, %d group%s)\n", label, s, fit$chosen,
              fit$details$groups %||% 1L, if (identical(fit$details$groups, 1L)) "" else "s"))
  s
}
cat(sprintf("10 x 10, K = %s, default method; load average at start: %s\n",
            format(K, big.mark = ","), paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
old <- plan(multisession, workers = 2)
on.exit(plan(old), add = TRUE)
invisible(run("warm-up (workers start)", simulate_elections(K = 200, I = 10, J = 10, seed = 1)))
a <- run("one country, 2 workers", country)
b <- run("ten regions with one absent destination each, 2 workers", regions)
plan(sequential)
c <- run("one country, sequential", country)
d <- run("ten regions, sequential", regions)
cat(sprintf("target: at most 60 s on 2 workers: %s\n",
            if (max(a, b) <= 60) "met" else "NOT met"))
