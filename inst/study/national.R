# National study: the default on whole countries, and what its passage
# from the ensemble to local fits costs where it happens.
#
# Data: the New Zealand general elections of 2002, 2005 and 2008, each taken
# as ONE problem (every polling place of every electorate; origin = party
# vote, destination = the party of the candidate voted for; options under 1%
# merged; truth = the sum of the electorates' published tables), from the
# directory TRAMVEL_NATIONAL_DATA (files nzYYYY-national-units.csv.gz and
# nzYYYY-national-truth.csv.gz; not shipped with the package, see the
# README of that data set). Score: the share of voters misallocated,
# 100 * sum(|estimate - truth|) / (2 * sum(truth)).
#
# Rows per year: the default (tramvel(x, y) as installed), regression on the
# whole country, the previous default (beyond the ensemble's budget:
# regression, or the Yule reweighting with every row and the largest column
# when the contextual diagnostic exceeds 0.03), candidates tried on the way
# (one group, no grouping; grouping with regression alone per group; groups
# by k-means on the destination shares), and as a reference that needs the
# electorate of every unit, each electorate fitted on its own (regression,
# or the default) with the tables added. The district is used only for that
# reference: no other row reads it.
#
# Then the electorate study's 208 electorates (shipped: nz_electorate()),
# default before and after; the simulated homogeneous and contextual worlds
# (300 units, 3 x 3 and 5 x 5), default against regression; and the step of
# the estimate when one unit is added at the ends of the passage (5 x 5).
#
# Run from the package root: Rscript inst/study/national.R
# Environment: TRAMVEL_NATIONAL_DATA (default ../../shared/data/real-rxc-national,
# relative to the package root), TRAMVEL_LIB (default build/lib).
# Fits are cached in build/national-cache/ (delete it after changing the
# package). Writes inst/study/results/national.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
here <- if (file.exists("inst/study/results.R")) "inst/study" else
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results.R"))
data_dir <- Sys.getenv("TRAMVEL_NATIONAL_DATA", "../../shared/data/real-rxc-national")
cache_dir <- "build/national-cache"
dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
years <- c(2002L, 2005L, 2008L)
# TRAMVEL_NATIONAL_YEARS: the national problems to fit (default all three;
# the electorates always cover all three years)
national_years <- as.integer(strsplit(Sys.getenv("TRAMVEL_NATIONAL_YEARS", "2002,2005,2008"),
                                      ",")[[1L]])
# TRAMVEL_NATIONAL_PARTS: the parts to compute ("national", "electorates",
# "worlds", "steps"; default all of them); the table is written only when
# all are there (cached by earlier runs, for example run side by side).
# "default" alone prints the default's error on each national problem.
parts <- strsplit(Sys.getenv("TRAMVEL_NATIONAL_PARTS", "national,electorates,worlds,steps"),
                  ",")[[1L]]
all_parts <- all(c("national", "electorates", "worlds", "steps") %in% parts)
# TRAMVEL_NATIONAL_BY_ELECTORATE=0 leaves out the reference that fits every
# electorate on its own with the default (70 default fits a year).
by_electorate <- Sys.getenv("TRAMVEL_NATIONAL_BY_ELECTORATE", "1") == "1"

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# The value of `expr`, computed once and then read from the cache.
cached <- function(name, expr) {
  file <- file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", name), ".rds"))
  if (file.exists(file)) return(readRDS(file))
  t0 <- proc.time()[["elapsed"]]
  value <- suppressWarnings(expr)
  value <- list(value = value, seconds = proc.time()[["elapsed"]] - t0)
  saveRDS(value, file)
  cat(sprintf("  %-50s %7.1f s\n", name, value$seconds))
  value
}

# One year as one problem: x (units x parties), y (units x candidates'
# parties), the true table, and the electorate of every unit.
read_national <- function(year) {
  units <- utils::read.csv(file.path(data_dir, sprintf("nz%d-national-units.csv.gz", year)),
                           stringsAsFactors = FALSE)
  truth <- utils::read.csv(file.path(data_dir, sprintf("nz%d-national-truth.csv.gz", year)),
                           stringsAsFactors = FALSE)
  units$key <- paste(units$district, units$unit, sep = " / ")
  wide <- function(vote) {
    v <- units[units$election == vote, ]
    m <- tapply(v$votes, list(v$key, v$option), sum)
    m[is.na(m)] <- 0
    m
  }
  x <- wide("party")
  y <- wide("candidate_party")
  keys <- intersect(rownames(x), rownames(y))
  x <- x[keys, ]
  y <- y[keys, ]
  keep <- rowSums(x) > 0
  x <- x[keep, ]
  y <- y[keep, ]
  stopifnot(isTRUE(all.equal(rowSums(x), rowSums(y))))
  table <- tapply(truth$votes, list(truth$party, truth$candidate_party), sum)
  table[is.na(table)] <- 0
  list(x = x, y = y, truth = table[colnames(x), colnames(y)],
       district = units$district[match(rownames(x), units$key)])
}

# The overall table of `fit_one(x, y)` run on every group of units given by
# `group`, each on its categories present in it, the tables added.
by_group <- function(x, y, group, fit_one) {
  total <- matrix(0, ncol(x), ncol(y))
  for (g in unique(group)) {
    units <- group == g
    xs <- x[units, , drop = FALSE]
    ys <- y[units, , drop = FALSE]
    rows <- colSums(xs) > 0
    cols <- colSums(ys) > 0
    total[rows, cols] <- total[rows, cols] + if (sum(rows) < 2L || sum(cols) < 2L) {
      outer(colSums(xs)[rows], colSums(ys)[cols]) / sum(xs)
    } else {
      fit_one(xs[, rows, drop = FALSE], ys[, cols, drop = FALSE])
    }
  }
  total
}

# Deterministic k-means: the starting centres are the units at evenly
# spaced ranks of the first principal component.
clusters <- function(f, k) {
  pc <- stats::prcomp(f)$x[, 1L]
  o <- order(pc)
  start <- f[o[round(seq(1, length(o), length.out = k))], , drop = FALSE]
  stats::kmeans(f, start, iter.max = 100L, algorithm = "Lloyd")$cluster
}

table_of <- function(...) suppressWarnings(tramvel(...))$table
`%||%` <- function(a, b) if (is.null(a)) b else a

# ---- the default alone -------------------------------------------------------
# TRAMVEL_NATIONAL_PARTS=default: only the default on each national problem,
# uncached, its error printed (a check of the default's row after a change
# of the package that should not move it); no table is written.
if (identical(parts, "default")) {
  for (year in national_years) {
    d <- read_national(year)
    t0 <- proc.time()[["elapsed"]]
    f <- suppressWarnings(tramvel(d$x, d$y))
    cat(sprintf("%d  default (%s): %.2f%% misallocated, %.0f s\n", year, f$chosen,
                misallocated(f$table, d$truth), proc.time()[["elapsed"]] - t0))
  }
  quit(save = "no")
}

# ---- national ---------------------------------------------------------------
national <- list()
for (year in if ("national" %in% parts) national_years) {
  cat(year, "\n")
  d <- read_national(year)
  x <- d$x
  y <- d$y
  fits <- list()
  fits$default <- cached(paste(year, "default"), {
    f <- tramvel(x, y)
    list(table = f$table, chosen = f$chosen, description = f$description,
         diagnostic = f$diagnostic)
  })
  fits$goodman <- cached(paste(year, "goodman"), table_of(x, y, method = "goodman"))
  big_col <- which.max(colSums(y))
  fits$yule_rows <- cached(paste(year, "yule rows"),
                           table_of(x, y, method = "yule", ref_col = big_col))
  previous <- if (isTRUE(fits$default$value$diagnostic > 0.03)) "yule_rows" else "goodman"
  fits$previous <- fits[[previous]]
  fits$one_group <- cached(paste(year, "local one group"),
                           table_of(x, y, method = "local", min_units = nrow(x)))
  groups <- tramvel:::absence_groups(x, y, 20L)
  fits$groups_goodman <- cached(paste(year, "groups goodman"),
    by_group(x, y, groups, function(a, b) table_of(a, b, method = "goodman")))
  sy <- y / rowSums(y)
  fits$kmeans <- cached(paste(year, "kmeans 30 goodman"),
    by_group(x, y, clusters(sy, 30L), function(a, b) table_of(a, b, method = "goodman")))
  fits$district_goodman <- cached(paste(year, "by electorate goodman"),
    by_group(x, y, d$district, function(a, b) table_of(a, b, method = "goodman")))
  if (by_electorate) {
    fits$district_default <- cached(paste(year, "by electorate default"),
      by_group(x, y, d$district, function(a, b) table_of(a, b)))
  }
  national[[as.character(year)]] <- list(
    K = nrow(x), I = ncol(x), J = ncol(y), groups = max(groups),
    chosen = fits$default$value$chosen,
    error = vapply(fits, function(f) {
      tab <- if (is.list(f$value)) f$value$table else f$value
      misallocated(tab, d$truth)
    }, 1),
    seconds = vapply(fits, `[[`, 1, "seconds"))
}

# ---- electorates --------------------------------------------------------------
# Before: the ensemble on every electorate (the previous rule's choice on all
# of them), the mean of the fitted unit tables of its members, whose tables
# are cached per electorate. After: tramvel()'s default (the ensemble of
# regression, the every-pair Yule reweighting and EM, weighted by
# regression's excess, wherever the cost (I J)^2 K is at most 500,000, and
# a share of the local fits where it is not), as installed.
cat("electorates\n")
electorates <- do.call(rbind, lapply(if ("electorates" %in% parts) years, function(year) {
  do.call(rbind, lapply(nz_districts(year), function(district) {
    e <- nz_electorate(year, district)
    members <- cached(paste(year, district, "members"), {
      lapply(c(goodman = "goodman", bvn = "bvn", yule = "yule"),
             function(m) table_of(e$x, e$y, method = m))
    })$value
    before <- (members$goodman + members$bvn + members$yule) / 3
    weight <- tramvel:::ensemble_weight(e$x, e$y)
    after <- cached(paste(year, district, "default"), table_of(e$x, e$y))$value
    data.frame(year = year, district = district, K = nrow(e$x), weight = weight,
               before = misallocated(before, e$truth), after = misallocated(after, e$truth),
               goodman = misallocated(members$goodman, e$truth))
  }))
}))

# ---- simulated worlds -----------------------------------------------------------
cat("worlds\n")
worlds <- list()
if ("worlds" %in% parts) for (world in c("homogeneous", "contextual")) for (het in c(0.3, 0.1)) for (I in c(3L, 5L)) {
  if (world == "contextual" && het != 0.3) next
  for (seed in 1:4) {
    sim <- simulate_elections(K = 300, I = I, J = I, world = world, heterogeneity = het,
                              seed = 500 + seed)
    truth <- rowSums(sim$truth, dims = 2L)
    fits <- cached(paste("world", world, het, I, seed), {
      list(default = table_of(sim$x, sim$y), goodman = table_of(sim$x, sim$y, method = "goodman"))
    })$value
    previous <- cached(paste("world", world, het, I, seed, "ensemble"),
                       table_of(sim$x, sim$y, method = "ensemble"))$value
    worlds[[length(worlds) + 1L]] <- data.frame(
      world = world, heterogeneity = het, I = I, seed = seed,
      default = misallocated(fits$default, truth), goodman = misallocated(fits$goodman, truth),
      previous = misallocated(previous, truth))
  }
}
worlds <- do.call(rbind, worlds)

# ---- the step at the ends of the passage ------------------------------------------
# Row proportions of the default at K and K + 1 units (the first K units of
# one simulated 5 x 5 set, the package's default world), before (the
# previous rule) and after, at the two ends of the passage: K = 800 (where
# the mix begins) and K = 1,600 (where the previous rule jumped). The
# defaults are built from their pieces, each fitted once: the ensemble (as
# the previous rule ran it, and with its members weighted as "auto" now
# weighs them), the local fits alone, regression and the Yule reweighting with every row and
# the largest column (the default's table is the mix of the pieces' tables,
# since every piece meets the units' margins).
cat("steps\n")
props <- function(tab) tab / rowSums(tab)
sim <- simulate_elections(K = 1601, I = 5, J = 5, seed = 31)
piece <- function(K, what) {
  cached(paste("step", K, what), {
    x <- sim$x[seq_len(K), ]
    y <- sim$y[seq_len(K), ]
    switch(what,
           ensemble = table_of(x, y, method = "ensemble"),
           weighted = do.call(tramvel, c(list(x, y, method = "ensemble"),
                                         tramvel:::ensemble_weights(x, y)))$table,
           local = table_of(x, y, method = "local"),
           goodman = {
             f <- suppressWarnings(tramvel(x, y, method = "goodman"))
             list(table = f$table, diagnostic = f$diagnostic)
           },
           yule_rows = table_of(x, y, method = "yule", ref_col = which.max(colSums(y))))
  })
}
previous_rule <- function(K) {
  x <- sim$x[seq_len(K), ]
  y <- sim$y[seq_len(K), ]
  if (tramvel:::ensemble_affordable(x, y)) return(piece(K, "ensemble")$value)
  g <- piece(K, "goodman")$value
  if (isTRUE(g$diagnostic > 0.03)) piece(K, "yule_rows")$value else g$table
}
new_rule <- function(K) {
  w <- tramvel:::ensemble_weight(sim$x[seq_len(K), ], sim$y[seq_len(K), ])
  if (w == 1) return(piece(K, "weighted")$value)
  if (w == 0) return(piece(K, "local")$value)
  w * piece(K, "weighted")$value + (1 - w) * piece(K, "local")$value
}
steps <- do.call(rbind, lapply(if ("steps" %in% parts) c(800L, 1600L), function(K) {
  old <- list(previous_rule(K), previous_rule(K + 1L))
  new <- list(new_rule(K), new_rule(K + 1L))
  truth <- rowSums(sim$truth[, , seq_len(K + 1L)], dims = 2L)
  data.frame(K = K, old_step = 100 * max(abs(props(old[[2]]) - props(old[[1]]))),
             new_step = 100 * max(abs(props(new[[2]]) - props(new[[1]]))),
             old_error = misallocated(old[[2]], truth), new_error = misallocated(new[[2]], truth))
}))
if (!all_parts || !setequal(national_years, years)) quit(save = "no")
seconds_of <- function(K, what) sum(vapply(what, function(p) piece(K, p)$seconds, 1))
step_cost <- c(ensemble_1600 = seconds_of(1600L, "ensemble"),
               local_1601 = seconds_of(1601L, "local"),
               previous_1601 = seconds_of(1601L, c("goodman", "yule_rows")))

# ---- the table ------------------------------------------------------------------------
f1 <- function(v) formatC(v, format = "f", digits = 1)
f2 <- function(v) formatC(v, format = "f", digits = 2)
labels <- c(
  default = 'default (`"auto"`: here local fits by groups of absent categories)',
  goodman = '`"goodman"`, whole country',
  previous = "previous default (here the Yule reweighting, every row x largest column)",
  one_group = "candidate: local fits without grouping (one group)",
  groups_goodman = "candidate: the same groups, regression alone in each",
  kmeans = "candidate: 30 k-means clusters of destination shares, regression in each",
  district_goodman = "reference: each electorate on its own, `\"goodman\"`, tables added",
  district_default = "reference: each electorate on its own, default, tables added")
nat_row <- function(name) {
  if (!all(vapply(national, function(n) name %in% names(n$error), TRUE))) return(NA_character_)
  err <- vapply(national, function(n) n$error[[name]], 1)
  sec <- vapply(national, function(n) n$seconds[[name]], 1)
  paste0("| ", labels[[name]], " | ", paste(f1(err), collapse = " | "), " | ",
         f1(mean(err)), " | ", f2(mean(err / vapply(national, function(n) n$error[["goodman"]], 1))),
         " | ", f1(mean(sec)), " |")
}
ratio <- vapply(national, function(n) n$error[["default"]] / n$error[["goodman"]], 1)
el <- function(col, f = mean) vapply(years, function(y) f(electorates[[col]][electorates$year == y]), 1)
wtab <- aggregate(cbind(default, goodman, previous) ~ world + heterogeneity + I, worlds, mean)
wtab$ratio <- wtab$default / wtab$goodman
wtab$previous_ratio <- wtab$previous / wtab$goodman
lines <- c(
  "| method | 2002 | 2005 | 2008 | mean | x regression | s |",
  "|---|---|---|---|---|---|---|",
  stats::na.omit(vapply(names(labels), nat_row, "")),
  "",
  strwrap(paste0(
    "Share of voters misallocated (%) with each New Zealand election as one national ",
    "problem (", paste(vapply(names(national), function(y) sprintf(
      "%s: %s units, %d x %d, %d groups", y, format(national[[y]]$K, big.mark = ","),
      national[[y]]$I, national[[y]]$J, national[[y]]$groups), ""), collapse = "; "),
    "). \"x regression\" is the mean ratio to the whole-country regression; ",
    "the default is ", paste(f2(ratio), collapse = ", "), " x regression's error. ",
    "Seconds are for one sequential fit on a shared, loaded machine (the references ",
    "add up 70 fits)."), width = 74),
  "",
  "| electorates | 2002 | 2005 | 2008 | all 208 | worst |",
  "|---|---|---|---|---|---|",
  paste0("| the plain ensemble of regression and both reweightings, on all | ", paste(f1(el("before")), collapse = " | "),
         " | ", f1(mean(electorates$before)), " | ", f1(max(electorates$before)), " |"),
  paste0("| default | ", paste(f1(el("after")), collapse = " | "),
         " | ", f1(mean(electorates$after)), " | ", f1(max(electorates$after)), " |"),
  paste0("| `\"goodman\"` | ", paste(f1(el("goodman")), collapse = " | "),
         " | ", f1(mean(electorates$goodman)), " | ", f1(max(electorates$goodman)), " |"),
  "",
  strwrap(paste0(
    sum(electorates$weight < 1), " of the 208 electorates cost more than 500,000 ",
    "((I J)^2 K) and get a share of the local fits; in them the plain ensemble ",
    "misallocated ", paste(f1(electorates$before[electorates$weight < 1]), collapse = ", "),
    " and the default ", paste(f1(electorates$after[electorates$weight < 1]), collapse = ", "),
    "."), width = 74),
  "",
  "| simulated world (300 units) | I = J | default | `\"goodman\"` | ratio | previous default | its ratio |",
  "|---|---|---|---|---|---|---|",
  paste0("| ", wtab$world, ", heterogeneity ", wtab$heterogeneity, " | ", wtab$I, " | ",
         f2(wtab$default), " | ", f2(wtab$goodman), " | ", f2(wtab$ratio), " | ",
         f2(wtab$previous), " | ", f2(wtab$previous_ratio), " |"),
  "",
  strwrap(paste0(
    "Mean of 4 data sets each. The default runs the ensemble on all of them, its ",
    "members weighted by how far regression's unconstrained table falls below 0; ",
    "the previous default is the plain ensemble."), width = 74),
  "",
  "| 5 x 5, one unit added | step before | step after | error before | error after |",
  "|---|---|---|---|---|",
  paste0("| ", format(steps$K, big.mark = ","), " -> ", format(steps$K + 1L, big.mark = ","),
         " units | ", f2(steps$old_step), " | ", f2(steps$new_step), " | ",
         f1(steps$old_error), " | ", f1(steps$new_error), " |"),
  "",
  strwrap(paste0(
    "Step: the largest change of a row proportion (points) when one unit is added to ",
    "one simulated 5 x 5 set (the homogeneous world of simulate_elections()). Error: ",
    "share misallocated at K + 1 units. What the passage costs: between 800 and 1,600 ",
    "units (5 x 5) the default fits both the ensemble and the local fits; at 1,600 ",
    "units the ensemble took ", f1(step_cost[["ensemble_1600"]]), " s and the local fits ",
    f1(step_cost[["local_1601"]]), " s (the previous rule's regression and Yule fits ",
    f1(step_cost[["previous_1601"]]), " s), sequential, on a loaded machine."),
    width = 74))
write_result("national", lines)
cat(lines, sep = "\n")
