# The cost of tramvel()'s default at national scale, against the targets
# it was chosen under: at K = 20,000 units, 10 x 10, sequential, at most
# 1.5 times one single-pair bivariate-normal fit; at K = 50,000, 10 x 10,
# on 2 local workers, at most 60 seconds. Both in the contextual world,
# where the default runs its costlier branch (10 Yule fits), and in the
# homogeneous world (regression). Also the ensemble's cost at the edge of
# its budget ((I J)^2 K = 1e6: 10 x 10 with 100 units, 5 x 5 with 1,600).
# Run from the repository root: Rscript bench/default.R [--quick]
source("bench/setup.R")
suppressPackageStartupMessages(library(future))
seconds <- function(expr) system.time(expr)[["elapsed"]]
scale <- if (quick) 0.1 else 1
rows <- list()
add <- function(what, s, ref = NA_real_) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, seconds = round(s, 1),
                                           ratio = round(s / ref, 2))
  cat(sprintf("%-62s %7.1f s%s\n", what, s,
              if (is.na(ref)) "" else sprintf("  (%.2f x)", s / ref)))
}

K1 <- as.integer(20000 * scale)
for (world in c("contextual", "homogeneous")) {
  sim <- simulate_elections(K = K1, I = 10, J = 10, world = world, seed = 11)
  r <- which.max(colSums(sim$x))
  c <- which.max(colSums(sim$y))
  bvn <- seconds(tramvel(sim$x, sim$y, method = "bvn", ref_row = r, ref_col = c))
  add(sprintf("%s, K = %d: one single-pair bvn fit", world, K1), bvn)
  fit <- NULL
  def <- seconds(fit <- tramvel(sim$x, sim$y))
  add(sprintf("%s, K = %d: default (%s), sequential", world, K1, fit$chosen), def, bvn)
}

K2 <- as.integer(50000 * scale)
plan(multisession, workers = 2)
for (world in c("contextual", "homogeneous")) {
  sim <- simulate_elections(K = K2, I = 10, J = 10, world = world, seed = 12)
  fit <- NULL
  s <- seconds(fit <- tramvel(sim$x, sim$y))
  add(sprintf("%s, K = %d: default (%s), 2 workers", world, K2, fit$chosen), s)
}
plan(sequential)

for (shape in list(c(10L, 100L), c(5L, 1600L))) {
  sim <- simulate_elections(K = shape[2], I = shape[1], J = shape[1],
                            world = "contextual", seed = 13)
  fit <- NULL
  s <- seconds(fit <- tramvel(sim$x, sim$y))
  add(sprintf("%d x %d, K = %d: default (%s), sequential", shape[1], shape[1],
              shape[2], fit$chosen), s)
}
dir.create("build", showWarnings = FALSE)
utils::write.csv(do.call(rbind, rows), "build/bench-default.csv", row.names = FALSE)
