# Which reference row and column should tramvel() use by default?
#
# Simulates elections with a known transfer table (simulate_elections()),
# estimates the overall table with every reference strategy and scores each
# by the share of people misallocated,
#   100 * sum(|estimate - truth|) / (2 * total),
# on the overall I x J table. Settings vary the numbers of categories (I, J)
# and of units (K), the heterogeneity of the units' transfer probabilities
# and the skew of the party sizes; every setting is drawn `reps` times.
#
# Every single reference pair is fitted once per data set; since averaging
# the per-unit tables of several fits and then adding over units is the same
# as averaging their overall tables, every strategy that averages a set of
# pairs is scored from those fits without fitting again.
#
# Run from the package root:  make refstudy   (or Rscript bench/refstudy.R)
# Environment: TRAMVEL_REFSTUDY_REPS (default 4), TRAMVEL_REFSTUDY_CORES
# (default 2), TRAMVEL_REFSTUDY_METHODS (default "bvn,yule"),
# TRAMVEL_REFSTUDY_QUICK=1 for a small grid (a smoke run).
# TRAMVEL_LIB (default build/lib) is the library holding the package.
# Writes the per-data-set scores to build/refstudy.csv.
.libPaths(c(normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib")), .libPaths()))
suppressPackageStartupMessages(library(tramvel))

env_int <- function(name, default) as.integer(Sys.getenv(name, default))
reps <- env_int("TRAMVEL_REFSTUDY_REPS", 4L)
cores <- env_int("TRAMVEL_REFSTUDY_CORES", 2L)
methods <- strsplit(Sys.getenv("TRAMVEL_REFSTUDY_METHODS", "bvn,yule"), ",")[[1]]
quick <- Sys.getenv("TRAMVEL_REFSTUDY_QUICK") == "1"

dims <- list(c(3L, 3L), c(4L, 5L), c(6L, 6L))
grid <- expand.grid(
  dims = if (quick) 1:2 else seq_along(dims),
  K = if (quick) 60L else c(50L, 300L),
  heterogeneity = c(0.1, 0.5),
  skew = c(0, 0.7),
  rep = seq_len(if (quick) 1L else reps)
)
grid$I <- vapply(dims[grid$dims], `[`, integer(1), 1L)
grid$J <- vapply(dims[grid$dims], `[`, integer(1), 2L)
grid$dims <- NULL
grid$seed <- seq_len(nrow(grid)) + 1000L

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# Reference positions of each strategy, given the origin and destination
# totals; every strategy averages the fits of all its (row, column) pairs.
strategies <- function(rows, cols) {
  by_size_r <- order(-rows)
  by_size_c <- order(-cols)
  list(
    "first categories" = list(1L, 1L),
    "smallest categories" = list(by_size_r[length(rows)], by_size_c[length(cols)]),
    "largest categories" = list(by_size_r[1L], by_size_c[1L]),
    "two largest, 4 pairs averaged" = list(by_size_r[1:2], by_size_c[1:2]),
    "largest row, every column averaged" = list(by_size_r[1L], seq_along(cols)),
    "every row, largest column averaged" = list(seq_along(rows), by_size_c[1L]),
    "every pair averaged (I x J fits)" = list(seq_along(rows), seq_along(cols))
  )
}

# Scores of every strategy on one simulated data set.
score_setting <- function(s) {
  sim <- simulate_elections(K = s$K, I = s$I, J = s$J,
                            heterogeneity = s$heterogeneity, skew = s$skew,
                            seed = s$seed)
  truth <- apply(sim$truth, c(1, 2), sum)
  rows <- colSums(sim$x)
  cols <- colSums(sim$y)
  independence <- Reduce(`+`, lapply(seq_len(s$K), function(k) {
    outer(sim$x[k, ], sim$y[k, ]) / sum(sim$x[k, ])
  }))
  out <- list()
  for (method in methods) {
    started <- proc.time()[["elapsed"]]
    # tables[[r]][[c]]: the overall table estimated with references (r, c)
    tables <- lapply(seq_len(s$I), function(r) lapply(seq_len(s$J), function(c) {
      tramvel(sim$x, sim$y, method = method, ref_row = r, ref_col = c)$table
    }))
    seconds <- proc.time()[["elapsed"]] - started
    pair_error <- outer(seq_len(s$I), seq_len(s$J), Vectorize(function(r, c) {
      misallocated(tables[[r]][[c]], truth)
    }))
    scores <- vapply(strategies(rows, cols), function(st) {
      pairs <- expand.grid(r = st[[1]], c = st[[2]])
      average <- Reduce(`+`, Map(function(r, c) tables[[r]][[c]], pairs$r, pairs$c)) /
        nrow(pairs)
      misallocated(average, truth)
    }, numeric(1))
    scores <- c(scores,
                "one pair at random (expected)" = mean(pair_error),
                "best single pair (oracle)" = min(pair_error),
                "independence (starting table)" = misallocated(independence, truth))
    out[[method]] <- data.frame(s, method = method, strategy = names(scores),
                                error = unname(scores), seconds = seconds,
                                row.names = NULL)
  }
  do.call(rbind, out)
}

show_progress <- interactive() && requireNamespace("cli", quietly = TRUE)
cat(sprintf("Reference study: %d data sets, methods %s, %d core(s)\n",
            nrow(grid), paste(methods, collapse = ", "), cores))
started <- proc.time()[["elapsed"]]
# Work in batches of `cores` data sets so that progress can be shown.
batches <- split(seq_len(nrow(grid)), ceiling(seq_len(nrow(grid)) / max(1L, cores)))
if (show_progress) {
  cli::cli_progress_bar("Simulated data sets", total = nrow(grid))
}
results <- list()
for (b in batches) {
  runs <- parallel::mclapply(b, function(i) score_setting(grid[i, ]),
                             mc.cores = max(1L, cores), mc.preschedule = FALSE)
  failed <- vapply(runs, inherits, logical(1), "try-error")
  if (any(failed)) stop("a run failed: ", runs[[which(failed)[1]]])
  results <- c(results, runs)
  if (show_progress) {
    cli::cli_progress_update(inc = length(b))
  } else if (length(results) %% 12L < length(b) || length(results) == nrow(grid)) {
    cat(sprintf("  %d of %d data sets, %.0f s\n", length(results), nrow(grid),
                proc.time()[["elapsed"]] - started))
  }
}
if (show_progress) cli::cli_progress_done()
res <- do.call(rbind, results)
dir.create("build", showWarnings = FALSE)
utils::write.csv(res, "build/refstudy.csv", row.names = FALSE)

# Summary: mean share misallocated (%) per strategy, over every setting and
# by the level of each factor; "vs every pair" is the mean paired difference
# to averaging every pair (tramvel()'s default), with its standard error
# "se" over the data sets; "wins" is the share of data sets (with ties at
# 0.01 points) where the strategy did best among the attainable ones (the
# oracle excluded); "worst excess" the largest amount by which it trailed
# the best attainable strategy in any one setting, averaged over its
# replicates.
res$size <- paste0(res$I, "x", res$J)
attainable <- res$strategy != "best single pair (oracle)"
key <- paste(res$method, res$seed)
best <- tapply(res$error[attainable], key[attainable], min)
res$excess <- res$error - best[key]
res$setting <- paste(res$size, res$K, res$heterogeneity, res$skew)

summarise <- function(d) {
  strategies <- unique(d$strategy)
  by_level <- function(var) {
    vapply(split(d, d[[var]]), function(g) tapply(g$error, g$strategy, mean)[strategies],
           numeric(length(strategies)))
  }
  size <- by_level("size")
  K <- by_level("K")
  het <- by_level("heterogeneity")
  skew <- by_level("skew")
  colnames(size) <- paste("IxJ", colnames(size))
  colnames(K) <- paste("K", colnames(K))
  colnames(het) <- paste("het", colnames(het))
  colnames(skew) <- paste("skew", colnames(skew))
  all <- tapply(d$error, d$strategy, mean)[strategies]
  wins <- tapply(d$excess <= 0.01 & d$strategy != "best single pair (oracle)",
                 d$strategy, mean)[strategies]
  worst <- vapply(strategies, function(st) {
    g <- d[d$strategy == st, ]
    max(tapply(g$excess, g$setting, mean))
  }, numeric(1))
  default <- d$error[d$strategy == "every pair averaged (I x J fits)"]
  names(default) <- d$seed[d$strategy == "every pair averaged (I x J fits)"]
  paired <- vapply(strategies, function(st) {
    g <- d[d$strategy == st, ]
    diff <- g$error - default[as.character(g$seed)]
    c(mean(diff), stats::sd(diff) / sqrt(length(diff)))
  }, numeric(2))
  tab <- cbind(all = all, size, K, het, skew, "vs every pair" = paired[1, ],
               se = paired[2, ], "wins %" = 100 * wins, "worst excess" = worst)
  tab[order(tab[, "all"]), , drop = FALSE]
}

options(width = 200)
for (method in unique(res$method)) {
  d <- res[res$method == method, ]
  cat(sprintf("\nMethod %s: mean %% misallocated over %d data sets (%.0f s of fitting)\n",
              method, length(unique(d$seed)), sum(tapply(d$seconds, d$seed, `[`, 1))))
  print(round(summarise(d), 2))
}
cat(sprintf("\nTotal time %.0f s; scores in build/refstudy.csv\n",
            proc.time()[["elapsed"]] - started))
