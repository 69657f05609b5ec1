# Method study: which estimator should tramvel() use, and where does each
# one lose?
#
# Data: simulate_elections() in four worlds (homogeneous, contextual,
# latent, sparse), crossed with the numbers of categories (2 x 2 to
# 10 x 10), of units K (50 to 5,000) and small or large units, each drawn
# twice; and a "real" column, the three 2 x 2 data sets with true cells
# shipped by the eco package (census, reg, forgnlit30).
# Score: the share of people misallocated in the overall table,
#   100 * sum(|estimate - truth|) / (2 * total).
# Candidates: tramvel()'s default (method = "auto"), the baselines
# (independence, regression on unit shares), the pairwise reweighting with
# either cell step, a single reference pair or averages over pairs, started
# from independence or from the regression table, combinations chosen by
# the contextual diagnostic that tramvel() computes from the margins (at
# three thresholds, scored from the fits above them without refitting), and
# a blend of regression and reweighting. Costly candidates
# (every reference pair) run only where I * J * K <= 18,000.
#
# Run from the package root:  make study   (Rscript inst/study/study.R)
# Environment: TRAMVEL_STUDY_REPS (default 2), TRAMVEL_STUDY_WORKERS
# (default 2), TRAMVEL_STUDY_QUICK=1 for a smoke run; TRAMVEL_LIB (default
# build/lib) is the library holding the package. Data sets are spread over
# workers with future.apply; every data set has its own seed, so the scores
# do not depend on the number of workers.
# Writes build/study.csv (one row per data set and candidate),
# build/study.md (the summary tables) and inst/study/results/methods.md,
# the table that ?tramvel_studies and the vignette show (see inst/study/results.R).
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(tramvel)
  library(future.apply)
})
source(file.path("inst", "study", "results.R"))
reps <- as.integer(Sys.getenv("TRAMVEL_STUDY_REPS", "2"))
workers <- as.integer(Sys.getenv("TRAMVEL_STUDY_WORKERS", "2"))
quick <- Sys.getenv("TRAMVEL_STUDY_QUICK") == "1"
# TRAMVEL_STUDY_PART: "all" (default), "methods" or "coverage"
part <- Sys.getenv("TRAMVEL_STUDY_PART", "all")

dims <- list(c(2L, 2L), c(4L, 4L), c(6L, 6L), c(10L, 10L))
grid <- expand.grid(
  world = c("homogeneous", "contextual", "latent", "sparse"),
  dims = if (quick) 1:2 else seq_along(dims),
  K = if (quick) 100L else c(50L, 500L, 5000L),
  size = if (quick) 500L else c(60L, 800L),
  rep = seq_len(if (quick) 1L else reps),
  stringsAsFactors = FALSE
)
# units are always small in the sparse world: one size is enough there
grid <- grid[!(grid$world == "sparse" & grid$size != max(grid$size)), ]
grid$I <- vapply(dims[grid$dims], `[`, integer(1), 1L)
grid$J <- vapply(dims[grid$dims], `[`, integer(1), 2L)
grid$dims <- NULL
grid$seed <- 5000L + seq_len(nrow(grid))
grid$id <- paste0("sim", seq_len(nrow(grid)))

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# Every candidate on one data set: x, y and the true overall table.
score <- function(x, y, truth) {
  .libPaths(c(lib, .libPaths()))
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  big_r <- which.max(colSums(x))
  big_c <- which.max(colSums(y))
  affordable <- I * J * K <= 18000
  runs <- list(
    "default: tramvel(x, y)" = list(),
    independence = list(method = "independence"),
    goodman = list(method = "goodman"),
    "bvn, largest pair" = list(method = "bvn", ref_row = big_r, ref_col = big_c),
    "yule, largest pair" = list(method = "yule", ref_row = big_r, ref_col = big_c),
    "bvn, largest pair, regression start" =
      list(method = "bvn", ref_row = big_r, ref_col = big_c, start = "goodman"),
    "yule, largest pair, regression start" =
      list(method = "yule", ref_row = big_r, ref_col = big_c, start = "goodman"),
    "yule, every row x largest column" =
      list(method = "yule", ref_row = NULL, ref_col = big_c)
  )
  if (affordable) {
    runs <- c(runs, list(
      "bvn, every pair, mean (old default)" = list(method = "bvn"),
      "bvn, every pair, median" = list(method = "bvn", combine = "median"),
      "yule, every pair, mean" = list(method = "yule")
    ))
  }
  out <- list()
  cubes <- list()
  diagnostic <- NA_real_
  for (name in names(runs)) {
    args <- runs[[name]]
    started <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(do.call(tramvel, c(list(x, y), args)))
    seconds <- proc.time()[["elapsed"]] - started
    fits <- if (is.null(fit$iter)) 0L else length(fit$iter)
    diagnostic <- fit$diagnostic
    cubes[[name]] <- fit$counts
    out[[name]] <- data.frame(candidate = name, error = misallocated(fit$table, truth),
                              fits = fits, seconds = seconds)
  }
  # Combinations scored from the fits above (no refitting): the contextual
  # diagnostic picks regression or a reweighting; a blend averages the two
  # tables (an average of tables that meet the margins meets them too).
  combos <- list()
  for (th in c(0.01, 0.03, 0.1)) {
    for (alt in c("bvn, largest pair", "yule, every row x largest column")) {
      pick <- if (isTRUE(diagnostic > th)) alt else "goodman"
      combos[[sprintf("auto: goodman or %s (threshold %.2f)", alt, th)]] <- pick
    }
  }
  for (name in names(combos)) {
    p <- out[[combos[[name]]]]
    out[[name]] <- data.frame(candidate = name, error = p$error,
                              fits = p$fits, seconds = p$seconds + out$goodman$seconds)
  }
  blend <- (cubes$goodman + cubes[["bvn, largest pair"]]) / 2
  out[["blend: mean of goodman and bvn, largest pair"]] <- data.frame(
    candidate = "blend: mean of goodman and bvn, largest pair",
    error = misallocated(rowSums(blend, dims = 2L), truth), fits = 1L,
    seconds = out$goodman$seconds + out[["bvn, largest pair"]]$seconds)
  res <- do.call(rbind, out)
  res$diagnostic <- diagnostic
  rownames(res) <- NULL
  res
}

score_sim <- function(i) {
  s <- grid[i, ]
  sim <- simulate_elections(K = s$K, I = s$I, J = s$J, size = s$size,
                            world = s$world, seed = s$seed)
  res <- score(sim$x, sim$y, rowSums(sim$truth, dims = 2L))
  cbind(s[rep(1L, nrow(res)), c("id", "world", "I", "J", "K", "size", "rep")], res,
        row.names = NULL)
}

# The eco package's 2 x 2 data with the true cells (X: share in row 1,
# Y: share in column 1, W1, W2: the shares of rows 1 and 2 in column 1).
real_sets <- function() {
  e <- new.env()
  utils::data("census", "reg", "forgnlit30", package = "eco", envir = e)
  lapply(list(census = e$census, reg = e$reg, forgnlit30 = e$forgnlit30), function(d) {
    N <- if (is.null(d$N)) rep(1000, nrow(d)) else d$N   # forgnlit30: no sizes
    truth <- array(0, c(2L, 2L, nrow(d)))
    truth[1, 1, ] <- N * d$X * d$W1
    truth[1, 2, ] <- N * d$X * (1 - d$W1)
    truth[2, 1, ] <- N * (1 - d$X) * d$W2
    truth[2, 2, ] <- N * (1 - d$X) * (1 - d$W2)
    x <- cbind(r1 = N * d$X, r2 = N * (1 - d$X))
    y <- cbind(c1 = truth[1, 1, ] + truth[2, 1, ], c2 = truth[1, 2, ] + truth[2, 2, ])
    list(x = x, y = y, truth = rowSums(truth, dims = 2L))
  })
}

plan(multisession, workers = workers)
started <- proc.time()[["elapsed"]]
if (part %in% c("all", "methods")) {
cat(sprintf("Method study: %d simulated data sets on %d worker(s)\n", nrow(grid), workers))
sims <- future_lapply(seq_len(nrow(grid)), score_sim, future.seed = TRUE,
                      future.scheduling = 4)
res <- do.call(rbind, sims)
if (requireNamespace("eco", quietly = TRUE)) {
  real <- real_sets()
  for (nm in names(real)) {
    r <- score(real[[nm]]$x, real[[nm]]$y, real[[nm]]$truth)
    res <- rbind(res, cbind(data.frame(id = nm, world = "real", I = 2L, J = 2L,
                                       K = nrow(real[[nm]]$x), size = NA, rep = 1L),
                            r, row.names = NULL))
  }
} else {
  cat("The eco package is not installed: no real column.\n")
}
plan(sequential)
dir.create("build", showWarnings = FALSE)
utils::write.csv(res, "build/study.csv", row.names = FALSE)

# Summary: mean and worst error per world; the old default and the every-pair
# candidates ran only on the affordable data sets, so "mean, affordable"
# compares every candidate on those alone.
worlds <- c("homogeneous", "contextual", "latent", "sparse", "real")
cands <- unique(res$candidate)
cell <- function(d, f) vapply(worlds, function(w) {
  v <- d$error[d$world == w]
  if (length(v)) f(v) else NA_real_
}, numeric(1))
affordable_ids <- unique(res$id[res$candidate == "bvn, every pair, mean (old default)"])
tab <- t(vapply(cands, function(cn) {
  d <- res[res$candidate == cn, ]
  a <- d[d$id %in% affordable_ids, ]
  c(cell(d, mean), cell(d, max), cell(a, mean),
    fits = mean(d$fits[d$world != "real"]),
    seconds = mean(d$seconds[d$world != "real"]),
    "seconds K=5000 10x10" = mean(d$seconds[d$K == 5000 & d$I == 10]))
}, numeric(3 * length(worlds) + 3)))
colnames(tab) <- c(paste("mean", worlds), paste("worst", worlds),
                   paste("mean affordable", worlds), "fits", "seconds",
                   "seconds K=5000 10x10")
options(width = 250)
print(round(tab, 2))

# Where the contextual diagnostic lands in each world.
cat("\nContextual diagnostic by world (quantiles 0, 25, 50, 75, 100 %):\n")
dg <- unique(res[c("id", "world", "diagnostic")])
print(round(t(sapply(split(dg$diagnostic, dg$world), stats::quantile,
                     na.rm = TRUE)), 3))
# Per world and size: the candidates' mean errors by number of categories.
cat("\nMean error by world and I x J:\n")
res$dims <- paste0(res$I, "x", res$J)
key <- c("default: tramvel(x, y)", "goodman", "bvn, largest pair",
         "yule, every row x largest column", "bvn, every pair, mean (old default)")
by_dims <- with(res[res$candidate %in% key, ],
                tapply(error, list(paste(world, dims), candidate), mean))
print(round(by_dims[, key], 2))

md <- c("| candidate | ", paste(colnames(tab), collapse = " | "), " |")
lines <- c(paste0("| candidate | ", paste(colnames(tab), collapse = " | "), " |"),
           paste0("|", strrep("---|", ncol(tab) + 1L)),
           paste0("| ", rownames(tab), " | ",
                  apply(formatC(tab, format = "f", digits = 2), 1L, paste, collapse = " | "),
                  " |"))
writeLines(lines, "build/study.md")
if (!quick) write_result("methods", methods_table(tab, worlds))
}

# Coverage of the bootstrap intervals: how often the 95% interval of
# confint() (100 replicates over units, on the workers of the plan) holds
# the true row proportion, cell by cell, for the default method, in each
# world; 4 x 4 tables of 300 units of about 500 people, three data sets
# per world.
if (part %in% c("all", "coverage")) {
  plan(multisession, workers = workers)
  cover <- list()
  for (world in c("homogeneous", "contextual", "latent", "sparse")) {
    for (rep in seq_len(if (quick) 1L else 3L)) {
      sim <- simulate_elections(K = 300, I = 4, J = 4, world = world,
                                seed = 9000L + rep)
      truth <- prop.table(rowSums(sim$truth, dims = 2L), 1L)
      fit <- tramvel(sim$x, sim$y)
      set.seed(rep)
      ci <- confint(fit, type = "bootstrap", R = if (quick) 20L else 100L)
      hit <- ci$lower <= as.vector(truth) & as.vector(truth) <= ci$upper
      cover[[length(cover) + 1L]] <- data.frame(
        world = world, rep = rep, branch = fit$steps, coverage = mean(hit),
        width = mean(ci$upper - ci$lower))
    }
  }
  plan(sequential)
  cover <- do.call(rbind, cover)
  utils::write.csv(cover, "build/coverage.csv", row.names = FALSE)
  cat("\nCoverage of 95% bootstrap intervals of the default, by world (share of cells whose true\n",
      "row proportion lies in its interval; mean width in proportion points):\n", sep = "")
  print(round(cbind(coverage = tapply(cover$coverage, cover$world, mean),
                    width = tapply(cover$width, cover$world, mean)), 3))
}
cat(sprintf("\nTotal time %.0f s; scores in build/study.csv, table in build/study.md\n",
            proc.time()[["elapsed"]] - started))
