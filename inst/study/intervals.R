# Interval study: the constants of confint()'s calibrated intervals, and
# how often the intervals hold the truth on real elections and in the
# simulated worlds where units share one table.
#
# confint(type = "calibrated") widens a fit's row proportion p of every
# cell by the disagreement of reference methods (their standard deviation
# s), with a floor, times one constant per method and spread:
#   h = c * qnorm((1 + level) / 2) / qnorm(0.975) *
#       sqrt(s^2 + (0.1 * sqrt(p (1 - p)))^2),
#   interval = [max(p - h, L), min(p + h, U)]   ([L, U]: the cell's bounds)
# (the package's calibrated_halfwidth() computes h, so this study tunes what
# confint() computes). Two spreads:
#   full:  s over goodman, bvn (every pair), yule (every pair): the default
#          ensemble's members, free with the default fit;
#   cheap: s over goodman and yule with every row x the largest column: the
#          two branches method = "auto" takes where the every-pair fits are
#          beyond the ensemble's budget ((I J)^2 K > 1e6).
# For every method a user can pick (and the two large-problem branches) c is
# the smallest value for which 95% of the true row proportions of the 208
# New Zealand electorates (2002, 2005, 2008; nz_electorate()) lie inside
# their 95% intervals. Out of sample: leave-one-year-out (c tuned on two
# years, coverage on the third). Checked, not tuned, on the simulated
# homogeneous and sparse worlds of simulate_elections().
#
# An earlier round of this study (branch `intervals`) compared other rules
# on the same data: a grouped jackknife, the spread over reference pairs,
# widths from the bounds or from sqrt(p (1 - p)) alone, and a
# semi-parametric bootstrap around the fitted unit tables; the disagreement
# between methods with the floor above gave the narrowest intervals at the
# same coverage, and the unit bootstrap covered about half of the true
# row proportions.
#
# Per-data-set fits are cached in build/intervals-cache/ (one .rds per
# electorate or simulated data set: the fitted cubes of goodman, bvn and
# yule with every pair, then the row proportions of yule with every row x
# the largest column and of independence), so reruns take seconds.
#
# Run from the package root:  Rscript inst/study/intervals.R
# Environment: TRAMVEL_LIB (default build/lib).
# Writes build/intervals-cells.csv (one row per cell and method) and
# inst/study/results/intervals.md, the table ?confint.tramvel shows (see
# inst/study/results.R); prints the constants.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
source(file.path("inst", "study", "results.R"))
halfwidth <- tramvel:::calibrated_halfwidth
cache_dir <- file.path("build", "intervals-cache")
dir.create(cache_dir, showWarnings = FALSE, recursive = TRUE)
years <- c(2002L, 2005L, 2008L)
worlds <- c("homogeneous", "sparse")
sim_reps <- 3L
target <- 0.95

quiet <- function(expr) suppressWarnings(suppressMessages(expr))
row_props <- function(table) table / pmax(rowSums(table), 1e-300)
overall <- function(cube) rowSums(cube, dims = 2L)

# Data sets ----------------------------------------------------------------------

real_sets <- function() {
  unlist(lapply(years, function(year) {
    lapply(nz_districts(year), function(district) {
      e <- nz_electorate(year, district)
      list(id = paste(year, district), group = as.character(year), x = e$x,
           y = e$y, truth = e$truth)
    })
  }), recursive = FALSE)
}

# The homogeneous and sparse worlds in sizes like the real set's.
sim_sets <- function() {
  cfg <- expand.grid(world = worlds, shape = c("5x4, K=60", "6x5, K=120"),
                     rep = seq_len(sim_reps), stringsAsFactors = FALSE)
  lapply(seq_len(nrow(cfg)), function(r) {
    s <- cfg[r, ]
    dims <- if (s$shape == "5x4, K=60") c(5L, 4L, 60L) else c(6L, 5L, 120L)
    sim <- simulate_elections(K = dims[3], I = dims[1], J = dims[2],
                              world = s$world, seed = 9000L + r)
    keep <- rowSums(sim$x) > 0
    list(id = sprintf("sim %s %s #%d", s$world, s$shape, s$rep), group = s$world,
         x = sim$x[keep, , drop = FALSE], y = sim$y[keep, , drop = FALSE],
         truth = rowSums(sim$truth, dims = 2L))
  })
}

# Fits of one data set (cached): overall tables of every method.
fit_set <- function(d) {
  file <- file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", d$id), ".rds"))
  res <- if (file.exists(file)) readRDS(file) else list()
  x <- d$x
  y <- d$y
  truth <- d$truth / rowSums(d$truth)
  stale <- is.null(res$truth) || !isTRUE(all.equal(unname(res$truth), unname(truth)))
  changed <- FALSE
  if (stale || is.null(res$cubes)) {
    started <- proc.time()[["elapsed"]]
    res <- list(cubes = lapply(c(goodman = "goodman", bvn = "bvn", yule = "yule"),
                               function(m) quiet(tramvel(x, y, method = m))$counts))
    res$fit_seconds <- proc.time()[["elapsed"]] - started
    res$truth <- truth
    changed <- TRUE
  }
  if (is.null(res$yule_erl)) {
    started <- proc.time()[["elapsed"]]
    fit <- quiet(tramvel(x, y, method = "yule", ref_row = seq_len(ncol(x)),
                         ref_col = which.max(colSums(y))))
    res$yule_erl <- fit$table
    res$erl_seconds <- proc.time()[["elapsed"]] - started
    res$independence <- quiet(tramvel(x, y, method = "independence"))$table
    changed <- TRUE
  }
  if (is.null(res$default) || is.null(res$em)) {
    # the default as installed (an ensemble with EM) and EM on its own
    res$default <- quiet(tramvel(x, y))$table
    res$em <- quiet(tramvel(x, y, method = "em"))$table
    changed <- TRUE
  }
  if (changed) saveRDS(res, file)
  b <- bounds(x, y)
  I <- ncol(x)
  J <- ncol(y)
  tables <- c(lapply(res$cubes, overall),
              list(yule_erl = res$yule_erl, independence = res$independence,
                   default = res$default, em = res$em))
  tables$ensemble <- (tables$goodman + tables$bvn + tables$yule) / 3
  props <- lapply(tables, function(t) unname(row_props(t)))
  list(id = d$id, group = d$group, K = nrow(x), I = I, J = J, props = props,
       truth = unname(truth), n_row = rowSums(d$truth),
       lower = matrix(b$lower, I, J), upper = matrix(b$upper, I, J),
       seconds = c(every_pair = res$fit_seconds, erl = res$erl_seconds))
}

# Cells ---------------------------------------------------------------------------

# The estimators a user can get, and the spreads.
estimators <- c(default = "the default (method = \"auto\")",
                ensemble = "ensemble (goodman, bvn, yule)", em = "em", goodman = "goodman",
                bvn = "bvn, every pair", yule = "yule, every pair",
                yule_erl = "yule, every row x largest column",
                independence = "independence")
spreads <- list(full = c("goodman", "bvn", "yule"), cheap = c("goodman", "yule_erl"))

# One row per cell, estimator and spread: the truth, the estimate, the
# bounds and the unit half-width (c = 1).
cell_rows <- function(f) {
  keep <- rep(f$n_row > 0, f$J)
  do.call(rbind, lapply(names(estimators), function(e) {
    do.call(rbind, lapply(names(spreads), function(sp) {
      p <- f$props[[e]]
      h1 <- halfwidth(p, f$props[spreads[[sp]]], 1)
      data.frame(id = f$id, group = f$group, estimator = e, spread = sp,
                 truth = as.vector(f$truth), p = as.vector(p), h1 = as.vector(h1),
                 lower = as.vector(f$lower), upper = as.vector(f$upper))[keep, ]
    }))
  }))
}

# Coverage and median width of the intervals with constant c.
score <- function(d, c) {
  lo <- pmax(d$p - c * d$h1, d$lower)
  hi <- pmin(d$p + c * d$h1, d$upper)
  c(coverage = mean(d$truth >= lo - 1e-9 & d$truth <= hi + 1e-9),
    width = stats::median(hi - lo))
}

# The smallest c (to 1e-3) that gives coverage `target` on d.
calibrate <- function(d, target) {
  lo <- 0
  hi <- 20
  if (score(d, hi)[["coverage"]] < target) return(hi)
  while (hi - lo > 1e-4) {
    mid <- (lo + hi) / 2
    if (score(d, mid)[["coverage"]] >= target) hi <- mid else lo <- mid
  }
  ceiling(hi * 100) / 100
}

fmt <- function(v) sprintf("%.2f / %.2f", v[["coverage"]], v[["width"]])

if (sys.nframe() == 0L) {
  started <- proc.time()[["elapsed"]]
  fits <- lapply(c(real_sets(), sim_sets()), fit_set)
  message(sprintf("fits: %.0f s", proc.time()[["elapsed"]] - started))
  cells <- do.call(rbind, lapply(fits, cell_rows))
  utils::write.csv(cells, file.path("build", "intervals-cells.csv"), row.names = FALSE)
  groups <- as.character(years)
  real <- cells[cells$group %in% groups, ]
  n_real <- length(unique(real$id))

  # Constants, coverage and width per estimator and spread
  cases <- expand.grid(estimator = names(estimators), spread = names(spreads),
                       stringsAsFactors = FALSE)
  tuned <- lapply(seq_len(nrow(cases)), function(r) {
    e <- cases$estimator[r]
    sp <- cases$spread[r]
    d <- real[real$estimator == e & real$spread == sp, ]
    c_all <- calibrate(d, target)
    loyo <- lapply(groups, function(g) {
      cc <- calibrate(d[d$group != g, ], target)
      c(c = cc, score(d[d$group == g, ], cc))
    })
    sim <- cells[cells$estimator == e & cells$spread == sp, ]
    list(estimator = e, spread = sp, c = c_all, all = score(d, c_all),
         years = lapply(groups, function(g) score(d[d$group == g, ], c_all)),
         loyo = loyo,
         worlds = lapply(worlds, function(w) score(sim[sim$group == w, ], c_all)))
  })
  pick <- function(e, sp) tuned[[which(cases$estimator == e & cases$spread == sp)]]

  # Table 1: per method and spread
  t1 <- vapply(tuned, function(t) {
    loyo_cov <- vapply(t$loyo, function(v) v[["coverage"]], 0)
    paste0("| ", estimators[[t$estimator]], " | ", t$spread, " | ",
           sprintf("%.2f", t$c), " | ", fmt(t$all), " | ",
           sprintf("%.2f-%.2f", min(loyo_cov), max(loyo_cov)), " | ",
           paste(vapply(t$worlds, fmt, ""), collapse = " | "), " |")
  }, "")
  # Table 2: per year, for the default and the large-problem branches
  year_rows <- function(t, label) {
    vapply(seq_along(groups), function(k) {
      l <- t$loyo[[k]]
      paste0("| ", label, " | ", groups[k], " | ", fmt(t$years[[k]]), " | ",
             fmt(l[c("coverage", "width")]), sprintf(" (c = %.2f)", l[["c"]]), " |")
    }, "")
  }
  t2 <- c(year_rows(pick("default", "full"), "the default, full spread"),
          year_rows(pick("goodman", "cheap"), "goodman, cheap spread (large, homogeneous)"),
          year_rows(pick("yule_erl", "cheap"), "yule, every row x largest, cheap spread (large, contextual)"))
  # The trade-off between coverage and width, for the default
  d_def <- real[real$estimator == "default" & real$spread == "full", ]
  trade <- vapply(c(0.90, 0.92, 0.93, 0.94, 0.95), function(tg) {
    cc <- calibrate(d_def, tg)
    loyo <- vapply(groups, function(g) {
      score(d_def[d_def$group == g, ], calibrate(d_def[d_def$group != g, ], tg))[["coverage"]]
    }, 0)
    paste0("| ", sprintf("%.2f", tg), " | ", sprintf("%.2f", cc), " | ",
           fmt(score(d_def, cc)), " | ", sprintf("%.2f", min(loyo)), " (",
           groups[which.min(loyo)], ") |")
  }, "")
  secs <- vapply(fits[seq_len(n_real)], function(f) f$seconds, c(every_pair = 0, erl = 0))
  out <- c(
    sprintf(paste("Coverage / median width of the 95%% intervals of the true row proportions:",
                  "%d real electorates (%d cells), and %d simulated data sets per world",
                  "(5 x 4 with 60 units and 6 x 5 with 120 units)."),
            n_real, sum(real$estimator == "default" & real$spread == "full"), 2L * sim_reps),
    "`c` is tuned on all real electorates; LOYO is the range over the three years of the",
    "coverage of a `c` tuned on the other two years.", "",
    paste0("| method | spread | c | real | LOYO coverage | ",
           paste(worlds, collapse = " | "), " |"),
    paste0("|", strrep("---|", 5L + length(worlds))),
    t1, "",
    "Per year (with `c` above; and leave-one-year-out, `c` tuned on the other two years):", "",
    "| fit | year | real | leave-one-year-out |", "|---|---|---|---|", t2, "",
    sprintf(paste("The default on all real electorates: coverage %.3f, median width %.3f",
                  "(targets: at least 0.90 and at most 0.30)."),
            pick("default", "full")$all[["coverage"]], pick("default", "full")$all[["width"]]),
    paste("Every constant is tuned to the stated level (95%) on the pooled real set;",
          "where that conflicts with the width target (the cheap spread), coverage wins."), "",
    "The default's trade-off between coverage and width (full spread): tuned to a lower",
    "coverage, the intervals are narrower but the worst year held out falls lower.", "",
    "| tuned to | c | real | worst LOYO coverage |", "|---|---|---|---|", trade)
  write_result("intervals", out)
  cat(out, sep = "\n")
  cat("\nConstants (c(full = , cheap = )):\n")
  for (e in names(estimators)) {
    cat(sprintf("  %-13s full = %.2f, cheap = %.2f\n", e, pick(e, "full")$c, pick(e, "cheap")$c))
  }
  cat(sprintf("\nMedian seconds per electorate: every-pair fits of bvn + yule + goodman %.2f; yule every row x largest %.2f\n",
              stats::median(secs["every_pair", ], na.rm = TRUE), stats::median(secs["erl", ], na.rm = TRUE)))
}
