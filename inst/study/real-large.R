# The national-scale branch of the real-election study: what a default can
# afford at K = 20,000 units, 10 x 10, sequential, against one single-pair
# bvn fit (the budget is 1.5 times that fit), how the affordable
# candidates score in the four simulated worlds at K = 5,000, and the cost
# at K = 50,000 on 2 workers.
# Run from the package root: Rscript inst/study/real-large.R [timing|score|workers]
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({ library(tramvel); library(future) })
source("inst/study/real-lib.R")
part <- commandArgs(TRUE)[1]
if (is.na(part)) part <- "timing"

pieces <- function(x, y) {
  big_r <- which.max(colSums(x)); big_c <- which.max(colSums(y))
  list(
    bvn_bigpair = function() tramvel(x, y, method = "bvn", ref_row = big_r, ref_col = big_c)$counts,
    yule_bigpair = function() tramvel(x, y, method = "yule", ref_row = big_r, ref_col = big_c)$counts,
    yule_rows_bigcol = function() tramvel(x, y, method = "yule", ref_col = big_c)$counts,
    goodman = function() tramvel(x, y, method = "goodman")$counts,
    default = function() tramvel(x, y)$counts)
}
combos <- list(
  "goodman" = "goodman",
  "default" = "default",
  "bvn bigpair" = "bvn_bigpair",
  "mean yule rows x bigcol+goodman" = c("yule_rows_bigcol", "goodman"),
  "mean yule rows x bigcol+bvn bigpair+goodman" = c("yule_rows_bigcol", "bvn_bigpair", "goodman"),
  "mean yule bigpair+bvn bigpair+goodman" = c("yule_bigpair", "bvn_bigpair", "goodman"),
  "mean yule bigpair+goodman" = c("yule_bigpair", "goodman"))

run <- function(x, y, truth = NULL) {
  p <- pieces(x, y)
  cubes <- list(); sec <- c()
  for (nm in names(p)) {
    t0 <- proc.time()[["elapsed"]]
    cubes[[nm]] <- suppressWarnings(p[[nm]]())
    sec[nm] <- proc.time()[["elapsed"]] - t0
  }
  do.call(rbind, lapply(names(combos), function(cn) {
    parts <- combos[[cn]]
    cb <- Reduce(`+`, cubes[parts]) / length(parts)
    data.frame(candidate = cn, seconds = sum(sec[parts]),
               ratio = sum(sec[parts]) / sec[["bvn_bigpair"]],
               error = if (is.null(truth)) NA else misallocated(overall(cb), truth))
  }))
}

options(width = 200)
if (part == "timing") {
  sim <- simulate_elections(K = 20000, I = 10, J = 10, world = "contextual", seed = 11)
  r <- run(sim$x, sim$y, rowSums(sim$truth, dims = 2L))
  print(r, digits = 3)
  utils::write.csv(r, "build/real-large-timing.csv", row.names = FALSE)
} else if (part == "score") {
  out <- list()
  for (w in c("homogeneous", "contextual", "latent", "sparse")) for (I in 10L) {
    sim <- simulate_elections(K = 5000, I = I, J = I, world = w, seed = 12)
    out[[paste(w, I)]] <- cbind(world = w, I = I, run(sim$x, sim$y, rowSums(sim$truth, dims = 2L)))
    cat(w, I, "")
  }
  r <- do.call(rbind, out)
  utils::write.csv(r, "build/real-large-score.csv", row.names = FALSE)
  print(round(with(r, tapply(error, list(candidate, paste(world, I)), mean)), 2))
} else if (part == "workers") {
  plan(multisession, workers = 2)
  sim <- simulate_elections(K = 50000, I = 10, J = 10, world = "contextual", seed = 13)
  t0 <- proc.time()[["elapsed"]]
  p <- pieces(sim$x, sim$y)
  a <- p$yule_rows_bigcol(); t1 <- proc.time()[["elapsed"]]
  b <- p$goodman(); t2 <- proc.time()[["elapsed"]]
  cat(sprintf("K = 50,000, 2 workers: yule rows x bigcol %.1f s, goodman %.1f s, total %.1f s\n",
              t1 - t0, t2 - t1, t2 - t0))
  plan(sequential)
}
