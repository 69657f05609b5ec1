# Gross electorate change: how well tramvel() recovers the transfer table
# when people both join and leave the roll between two elections, by what
# is known about them, against the linear-programming peers given the same
# information, in several worlds of who leaves and who joins.
#
# The worlds: simulate_elections() with 400 units, 5 parties and abstention
# at both elections, contextual behaviour (loyalty grows with a party's
# local strength), and gross change of 5, 12 and 25% of the first roll
# (entries and exits each half of it). Exits come in two kinds, deaths and
# moves out, and entries in two, people coming of age (who lean to the new
# party and to abstention) and people moving in (who vote much like
# everyone else). Every unit has its own rate of every kind. The worlds
# differ in what those rates depend on:
#   party: deaths depend on the origin (older parties' voters die more
#     often), moves out are the same for every origin, and nothing depends
#     on where the unit is. The study's first world, with every estimator.
#   context: every unit has two covariates, its age and its mobility,
#     which shape its vote (the old parties are stronger in older units,
#     the green and new parties and abstention in mobile ones); deaths
#     follow age and moves out follow mobility, the same for every party
#     of a unit. So the units that lose more people are the units where
#     some parties are strong, though no party's voters leave more often
#     than their neighbours.
#   context entries: the same, and entries follow the context too (the
#     young in younger units, movers-in in mobile ones).
#   mixed: deaths depend on the origin as in `party` and on the unit's age
#     as in `context`, moves on mobility, entries on the context.
#   strong context: `context entries` with every effect of the covariates
#     1.6 times as strong.
#   weak mixed: `mixed` with every effect of the covariates half as strong.
#
# What is known, and who uses it:
#   counts: every unit's entries and exits by kind.
#     tramvel(x, y, entries = , exits = ) (the default: exit rates per
#     origin estimated from the units and kept as far as the second
#     election bears them out), the same with exit_weights = 1 (exits
#     spread in proportion to the origins' people); the LP peers on the
#     margins with the entries as origin rows and the exits as destination
#     columns (no one from an entry to an exit): plain LP (one table under
#     homogeneity, spread over the units) and the iterated unit LP (10
#     passes). In the party world also: method = "goodman", and for
#     reference, not an estimator, the default with the leavers' origins
#     known, which no one observes (only the stayers' table estimated), to
#     show what the split of the exits costs.
#   rate: the rolls and the overall exit rate (say, national mortality plus
#     moves). tramvel(x, y, exit_rate = ); the peers given the same
#     per-unit exits (rate times the first roll) and entries (what makes up
#     the second roll, clipped at 0).
#   rolls: only the rolls (party world only). balance = "entry_exit" (net
#     change); the peers on the same net figures.
# Every estimate is scored against the truth at its own detail (the kinds
# pooled where the estimate has one entry row and one exit column), as the
# share of people misallocated, 100 * sum |estimate - truth| / (2 * total);
# the per-unit counts are also scored with the kinds pooled, to compare
# with the rate at the same detail. Coverage (party world): the share of
# true row proportions inside the 95% calibrated intervals of confint() on
# the default fits.
#
# Candidates for the split of the exits (TRAMVEL_GROSS_CANDIDATES=1, every
# world): the estimated rates kept whole (the earlier default), and the
# whole table estimated at once by the default, entries as origin rows and
# exits as destination columns, the entry-to-exit cells then set to 0 and
# every unit's table fitted to its margins again.
#
# Run from the package root: Rscript inst/study/gross.R
# Environment: TRAMVEL_GROSS_REPS data sets per level in the party world
# (default 2), TRAMVEL_GROSS_WORLD_REPS in each other world (default 1),
# TRAMVEL_GROSS_LEVELS (default 0.05,0.12,0.25), TRAMVEL_GROSS_WORLDS (a
# comma-separated subset of the worlds), TRAMVEL_LIB the library with
# tramvel (default build/lib). The peers' results do not depend on tramvel
# and are cached in build/gross-cache (TRAMVEL_GROSS_CACHE; delete it to
# recompute them). TRAMVEL_GROSS_OUT names the results file (default
# build/gross.csv, written after every data set); TRAMVEL_GROSS_TABLE_ONLY=1
# writes the tables from it, or from the files TRAMVEL_GROSS_CSV names.
# Needs lpSolve. Writes inst/study/results/gross.md. Cost: about 80 fits
# of tramvel (5 to 10 s each on an idle core; the candidates add 2 per data
# set) and, uncached, 48 pairs of LP programmes (10 to 30 s each): some 10
# minutes with the peers cached, 20 without. On a shared machine the run
# with the candidates took 45 minutes in two processes (the party world in
# one: TRAMVEL_GROSS_WORLDS=party TRAMVEL_GROSS_OUT=build/gross-party.csv;
# the other worlds in the other), then TRAMVEL_GROSS_TABLE_ONLY=1
# TRAMVEL_GROSS_CSV=build/gross-party.csv,build/gross-worlds.csv.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
source("inst/study/results.R")

reps <- as.integer(Sys.getenv("TRAMVEL_GROSS_REPS", "2"))
world_reps <- as.integer(Sys.getenv("TRAMVEL_GROSS_WORLD_REPS", "1"))
levels <- as.numeric(strsplit(Sys.getenv("TRAMVEL_GROSS_LEVELS", "0.05,0.12,0.25"), ",")[[1]])
all_worlds <- c("party", "context", "context entries", "mixed", "strong context",
                "weak mixed")
worlds <- Sys.getenv("TRAMVEL_GROSS_WORLDS", paste(all_worlds, collapse = ","))
worlds <- intersect(all_worlds, trimws(strsplit(worlds, ",")[[1]]))
candidates <- nzchar(Sys.getenv("TRAMVEL_GROSS_CANDIDATES"))
cache <- Sys.getenv("TRAMVEL_GROSS_CACHE", "build/gross-cache")
dir.create(cache, showWarnings = FALSE, recursive = TRUE)

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# The world `world` of the study at gross change `level`.
gross_world <- function(level, seed, world = "party") {
  parties <- c("old_a", "old_b", "mid", "green", "new")
  cats <- c(parties, "abstain")
  transfer <- rbind(
    old_a   = c(0.62, 0.08, 0.06, 0.03, 0.06, 0.15),
    old_b   = c(0.07, 0.64, 0.07, 0.02, 0.07, 0.13),
    mid     = c(0.06, 0.06, 0.55, 0.08, 0.12, 0.13),
    green   = c(0.03, 0.02, 0.08, 0.62, 0.12, 0.13),
    new     = c(0.03, 0.05, 0.08, 0.08, 0.62, 0.14),
    abstain = c(0.05, 0.05, 0.05, 0.04, 0.08, 0.73)
  )
  dimnames(transfer) <- list(cats, cats)
  newcomers <- rbind(young = c(0.04, 0.04, 0.10, 0.16, 0.22, 0.44),
                     moved_in = c(0.14, 0.14, 0.14, 0.10, 0.10, 0.38))
  # deaths: older parties lose more; moves out: the same for every origin
  by_origin <- cbind(died = c(2.0, 1.6, 1.0, 0.5, 0.4, 0.9), moved_out = 1)
  args <- list(K = 400, size = 500, transfer = transfer, world = "contextual",
               strength = 1, skew = 0.2, spread = 0.5, heterogeneity = 0.3,
               entry = level / 2, exit = level / 2,
               entry_kinds = c(young = 0.5, moved_in = 0.5),
               exit_kinds = c(died = 0.5, moved_out = 0.5),
               newcomers = newcomers, seed = seed)
  if (world == "party") {
    return(do.call(simulate_elections, c(args, list(exit_by_origin = by_origin))))
  }
  # two covariates per unit, age and mobility: the old parties are
  # stronger in older units, the green and new parties and abstention in
  # mobile ones; deaths follow age, moves out mobility
  strength <- switch(world, "strong context" = 1.6, "weak mixed" = 0.5, 1)
  votes <- cbind(age = c(0.5, 0.4, 0, -0.4, -0.5, 0),
                 mobility = c(-0.2, -0.2, 0, 0.3, 0.3, 0.3))
  context <- list(context = 2, context_votes = strength * votes,
                  context_exits = strength * cbind(died = c(0.6, 0), moved_out = c(0, 0.6)))
  entries <- list(context_entries = strength * cbind(young = c(-0.6, 0),
                                                     moved_in = c(0, 0.6)))
  extra <- switch(world,
    "context" = context,
    "context entries" = c(context, entries),
    "strong context" = c(context, entries),
    "mixed" = c(context, entries, list(exit_by_origin = by_origin)),
    "weak mixed" = c(context, entries, list(exit_by_origin = by_origin)))
  do.call(simulate_elections, c(args, extra))
}

# The truth with its kinds of entry and exit pooled into one row `entries`
# and one column `exits`.
pooled_truth <- function(truth, I, J) {
  t <- if (length(dim(truth)) == 3L) rowSums(truth, dims = 2L) else truth
  t <- rbind(t[seq_len(I), , drop = FALSE],
             entries = colSums(t[-seq_len(I), , drop = FALSE]))
  cbind(t[, seq_len(J), drop = FALSE], exits = rowSums(t[, -seq_len(J), drop = FALSE]))
}

# ---- the LP peers (study only) ------------------------------------------------
# Linear programmes on origin counts x (K x I) and destination counts y
# (K x J) whose unit totals agree, with `allowed` (I x J, logical) the cells
# that may hold people (entries never go to exits).

lp_table <- function(x, y, allowed) {
  I <- ncol(x); J <- ncol(y); K <- nrow(x)
  scale <- mean(rowSums(x))
  x <- x / scale
  y <- y / scale
  cells <- which(allowed)
  ci <- (cells - 1L) %% I + 1L
  cj <- (cells - 1L) %/% I + 1L
  nP <- length(cells)
  nE <- K * J
  # fit rows (j - 1) * K + k: sum_i x_ki p_ij + e+ - e- = y_kj
  rows <- unlist(lapply(seq_len(nP), function(c) (cj[c] - 1L) * K + seq_len(K)))
  colsv <- rep(seq_len(nP), each = K)
  vals <- as.vector(x[, ci, drop = FALSE])
  e <- seq_len(nE)
  const <- cbind(c(rows, e, e, nE + ci),
                 c(colsv, nP + e, nP + nE + e, seq_len(nP)),
                 c(vals, rep(1, nE), rep(-1, nE), rep(1, nP)))
  keep <- const[, 3] != 0
  sol <- lpSolve::lp("min", c(rep(0, nP), rep(1, 2 * nE)), , rep("=", nE + I),
                     c(as.vector(y), rep(1, I)), dense.const = const[keep, ])
  P <- matrix(0, I, J)
  P[cells] <- pmax(sol$solution[seq_len(nP)], 0)
  P / pmax(rowSums(P), 1e-300)
}

lp_units <- function(P, x, y, allowed) {
  I <- ncol(x); J <- ncol(y); K <- nrow(x)
  cells <- which(allowed)
  ci <- (cells - 1L) %% I + 1L
  cj <- (cells - 1L) %/% I + 1L
  nA <- length(cells)
  a <- seq_len(nA)
  const <- cbind(c(a, a, a, nA + ci, nA + I + cj),
                 c(a, nA + a, 2L * nA + a, a, a),
                 c(rep(1, nA), rep(-1, nA), rep(1, nA), rep(1, 2L * nA)))
  obj <- c(rep(0, nA), rep(1, 2L * nA))
  out <- array(0, c(I, J, K))
  for (k in seq_len(K)) {
    n <- sum(x[k, ])
    target <- (x[k, ] / n) * P
    sol <- lpSolve::lp("min", obj, , rep("=", nA + I + J),
                       c(target[cells], x[k, ] / n, y[k, ] / n), dense.const = const)
    cell <- matrix(0, I, J)
    cell[cells] <- pmax(sol$solution[a], 0)
    out[, , k] <- cell * n
  }
  out
}

# Plain LP: the homogeneity table spread over the units (overall table);
# iterated unit LP: 10 unit steps, each from the row proportions of the sum
# of the previous unit tables.
lp_peers <- function(x, y, allowed) {
  P <- lp_table(x, y, allowed)
  plain <- P * colSums(x)
  cube <- lp_units(P, x, y, allowed)
  for (pass in 2:10) {
    tab <- rowSums(cube, dims = 2L)
    P <- tab / pmax(rowSums(tab), 1e-300)
    cube <- lp_units(P, x, y, allowed)
  }
  list(plain = plain, iterated = rowSums(cube, dims = 2L))
}

# ---- one data set ------------------------------------------------------------

coverage <- function(fit, truth) {
  ci <- confint(fit)
  p <- prop.table(truth, 1)[cbind(as.integer(ci$origin), as.integer(ci$destination))]
  c(inside = sum(p >= ci$lower - 1e-12 & p <= ci$upper + 1e-12), cells = nrow(ci))
}

# The peers' two estimates on the given margins, cached by data set: they
# do not depend on tramvel.
cached_peers <- function(key, x, y, allowed) {
  path <- file.path(cache, paste0(gsub("[^A-Za-z0-9_.-]", "_", key), ".rds"))
  if (file.exists(path)) return(readRDS(path))
  t0 <- proc.time()[["elapsed"]]
  value <- lp_peers(x, y, allowed)
  value$seconds <- proc.time()[["elapsed"]] - t0
  saveRDS(value, path)
  value
}

# The whole table estimated at once (a candidate): entries as origin rows,
# exits as destination columns, by the default; the entry-to-exit cells are
# then set to 0 and every unit's table fitted to its margins again.
joint_table <- function(x, y, entries, exits) {
  X <- cbind(x, entries)
  Y <- cbind(y, exits)
  cube <- suppressMessages(suppressWarnings(tramvel(X, Y)))$counts
  rows <- ncol(x) + seq_len(ncol(entries))
  cols <- ncol(y) + seq_len(ncol(exits))
  for (k in seq_len(dim(cube)[3])) {
    t <- cube[, , k]
    t[rows, cols] <- 0
    cube[, , k] <- tramvel::IPF_cpp(t, Y[k, ], X[k, ], 1e-10)
  }
  rowSums(cube, dims = 2L)
}

one_set <- function(level, seed, world = "party") {
  sim <- gross_world(level, seed, world)
  x <- sim$x
  y <- sim$y
  I <- ncol(x)
  J <- ncol(y)
  full <- rowSums(sim$truth, dims = 2L)
  pooled <- pooled_truth(sim$truth, I, J)
  pool <- function(table) pooled_truth(table, I, J)
  roll1 <- rowSums(x)
  rate <- sum(sim$exits) / sum(x)
  key <- paste(world, level, seed, sep = "-")
  everything <- world == "party"
  out <- list()
  add <- function(info, estimator, table, truth, seconds = NA, cover = c(NA, NA)) {
    out[[length(out) + 1L]] <<- data.frame(
      world = world, level = level, seed = seed, info = info, estimator = estimator,
      error = misallocated(table, truth), seconds = seconds,
      inside = cover[1], cells = cover[2])
  }
  timed <- function(expr) {
    t0 <- proc.time()[["elapsed"]]
    value <- suppressMessages(suppressWarnings(expr))
    list(value = value, seconds = proc.time()[["elapsed"]] - t0)
  }
  # counts
  f <- timed(tramvel(x, y, entries = sim$entries, exits = sim$exits))
  add("counts", "tramvel", f$value$table, full, f$seconds,
      if (everything) coverage(f$value, full) else c(NA, NA))
  add("counts pooled", "tramvel", pool(f$value$table), pooled, f$seconds)
  # how much of the estimated rates' spread the default kept, in percent
  # (in the column of the errors)
  out[[length(out) + 1L]] <- data.frame(
    world = world, level = level, seed = seed, info = "counts", estimator = "kept",
    error = 100 * f$value$exit_rates$kept, seconds = NA, inside = NA, cells = NA)
  f <- timed(tramvel(x, y, entries = sim$entries, exits = sim$exits, exit_weights = 1))
  add("counts", "tramvel proportional", f$value$table, full, f$seconds)
  add("counts pooled", "tramvel proportional", pool(f$value$table), pooled, f$seconds)
  if (candidates) {
    # the estimated rates kept whole: the stayers' fit with the rates of
    # the regression alone
    gross <- list(entries = colnames(sim$entries), exits = colnames(sim$exits),
                  weights = tramvel:::estimate_exit_weights(x, sim$exits))
    f <- timed(tramvel:::tramvel_gross(cbind(x, sim$entries), cbind(y, sim$exits), gross,
                                       "auto", list())$fit)
    add("counts", "rates kept whole", rowSums(f$value$counts, dims = 2L), full, f$seconds)
    f <- timed(joint_table(x, y, sim$entries, sim$exits))
    add("counts", "whole table at once", f$value, full, f$seconds)
  }
  if (everything) {
    f <- timed(tramvel(x, y, entries = sim$entries, exits = sim$exits, method = "goodman"))
    add("counts", "tramvel goodman", f$value$table, full, f$seconds)
    # reference: the leavers' origins known (never observed), so that only
    # the stayers' table is estimated; how much of the error the split of
    # the exits over the origins is responsible for
    L <- ncol(sim$exits)
    left <- aperm(sim$truth[seq_len(I), J + seq_len(L), , drop = FALSE], c(3L, 1L, 2L))
    f <- timed(tramvel(cbind(x - rowSums(left, dims = 2L), sim$entries), y))
    known <- cbind(f$value$table, rbind(colSums(left), matrix(0, ncol(sim$entries), L)))
    add("counts", "reference exits by origin", known, full, f$seconds)
  }
  allowed <- matrix(TRUE, I + ncol(sim$entries), J + ncol(sim$exits))
  allowed[I + seq_len(ncol(sim$entries)), J + seq_len(ncol(sim$exits))] <- FALSE
  p <- cached_peers(paste0(key, "-counts"), cbind(x, sim$entries), cbind(y, sim$exits),
                    allowed)
  add("counts", "LP plain", p$plain, full, p$seconds)
  add("counts", "LP iterated unit", p$iterated, full, p$seconds)
  # rate
  f <- timed(tramvel(x, y, exit_rate = rate))
  add("rate", "tramvel", f$value$table, pooled, f$seconds,
      if (everything) coverage(f$value, pooled) else c(NA, NA))
  out_k <- rate * roll1
  in_k <- rowSums(y) - roll1 + out_k
  out_k[in_k < 0] <- (roll1 - rowSums(y))[in_k < 0]
  in_k <- pmax(in_k, 0)
  allowed1 <- matrix(TRUE, I + 1L, J + 1L)
  allowed1[I + 1L, J + 1L] <- FALSE
  p <- cached_peers(paste0(key, "-rate"), cbind(x, in_k), cbind(y, out_k), allowed1)
  add("rate", "LP plain", p$plain, pooled, p$seconds)
  add("rate", "LP iterated unit", p$iterated, pooled, p$seconds)
  if (everything) {
    # rolls only
    f <- timed(tramvel(x, y, balance = "entry_exit"))
    add("rolls", "tramvel", f$value$table, pooled, f$seconds, coverage(f$value, pooled))
    net <- rowSums(y) - roll1
    p <- cached_peers(paste0(key, "-rolls"), cbind(x, pmax(net, 0)), cbind(y, pmax(-net, 0)),
                      allowed1)
    add("rolls", "LP plain", p$plain, pooled, p$seconds)
    add("rolls", "LP iterated unit", p$iterated, pooled, p$seconds)
  }
  do.call(rbind, out)
}

# ---- run -----------------------------------------------------------------------

# TRAMVEL_GROSS_TABLE_ONLY=1 rewrites the table from build/gross.csv, or
# from the files TRAMVEL_GROSS_CSV names (comma-separated: say, the
# results of two runs on different worlds, each with its TRAMVEL_GROSS_OUT)
out_csv <- Sys.getenv("TRAMVEL_GROSS_OUT", "build/gross.csv")
if (nzchar(Sys.getenv("TRAMVEL_GROSS_TABLE_ONLY"))) {
  files <- strsplit(Sys.getenv("TRAMVEL_GROSS_CSV", "build/gross.csv"), ",")[[1]]
  res <- do.call(rbind, lapply(files, utils::read.csv))
  levels <- sort(unique(res$level))
  worlds <- intersect(all_worlds, unique(res$world))
  candidates <- any(res$estimator == "whole table at once")
} else {
  # the party world's data sets are those of the study's first version
  # (seeds 9101, ...); every other world has seeds of its own
  grid <- do.call(rbind, lapply(worlds, function(w) {
    g <- expand.grid(rep = seq_len(if (w == "party") reps else world_reps), level = levels)
    g$world <- w
    g$seed <- (if (w == "party") 9100L else 9000L + 200L * match(w, all_worlds)) + seq_len(nrow(g))
    g
  }))
  results <- list()
  dir.create(dirname(out_csv), showWarnings = FALSE, recursive = TRUE)
  for (g in seq_len(nrow(grid))) {
    t0 <- proc.time()[["elapsed"]]
    results[[g]] <- one_set(grid$level[g], grid$seed[g], grid$world[g])
    cat(sprintf("%s, level %.2f, rep %d: %.0f s\n", grid$world[g], grid$level[g],
                grid$rep[g], proc.time()[["elapsed"]] - t0))
    # written as it goes, so that a long run stopped early keeps what it did
    utils::write.csv(do.call(rbind, results), out_csv, row.names = FALSE)
  }
  res <- do.call(rbind, results)
}

# ---- tables --------------------------------------------------------------------

mean_of <- function(info, estimator, level, world = "party") {
  mean(res$error[res$world == world & res$info == info & res$estimator == estimator &
                   res$level == level])
}
sets_of <- function(world) length(unique(res$seed[res$world == world])) / length(levels)
lines <- character()
if ("party" %in% worlds) {
  rows <- list(
    c("counts", "tramvel", "per-unit counts: `tramvel(x, y, entries = , exits = )`"),
    c("counts", "tramvel proportional", "per-unit counts: the same, exits in proportion (`exit_weights = 1`)"),
    c("counts", "tramvel goodman", "per-unit counts: the same, `method = \"goodman\"`"),
    c("counts", "reference exits by origin", "per-unit counts, for reference: the leavers' origins known (never observed), only the stayers' table estimated"),
    c("counts", "LP plain", "per-unit counts: plain LP"),
    c("counts", "LP iterated unit", "per-unit counts: iterated unit LP"),
    c("rate", "tramvel", "rolls and rate: `tramvel(x, y, exit_rate = )`"),
    c("rate", "LP plain", "rolls and rate: plain LP"),
    c("rate", "LP iterated unit", "rolls and rate: iterated unit LP"),
    c("rolls", "tramvel", "rolls only: `balance = \"entry_exit\"`"),
    c("rolls", "LP plain", "rolls only: plain LP"),
    c("rolls", "LP iterated unit", "rolls only: iterated unit LP")
  )
  body <- vapply(rows, function(r) {
    v <- vapply(levels, function(l) mean_of(r[1], r[2], l), 1)
    sel <- res$world == "party" & res$info == r[1] & res$estimator == r[2]
    s <- mean(res$seconds[sel])
    paste0("| ", r[3], " | ", paste(one_decimal(v), collapse = " | "), " | ",
           one_decimal(s), " |")
  }, "")
  ratio <- function(info, level) {
    ours <- mean_of(info, "tramvel", level)
    best <- min(mean_of(info, "LP plain", level), mean_of(info, "LP iterated unit", level))
    ours / best
  }
  ratios <- matrix(vapply(c("counts", "rate", "rolls"), function(i) {
    vapply(levels, function(l) ratio(i, l), 1)
  }, numeric(length(levels))), length(levels), dimnames = list(NULL, c("counts", "rate", "rolls")))
  cov <- vapply(c("counts", "rate", "rolls"), function(i) {
    r <- res[res$world == "party" & res$info == i & res$estimator == "tramvel", ]
    100 * sum(r$inside) / sum(r$cells)
  }, 1)
  note <- paste0(
    "Ratio of tramvel's error to the best peer's with the same information ",
    "(gross change ", paste0(100 * levels, "%", collapse = ", "), "): ",
    "per-unit counts ", paste(formatC(ratios[, "counts"], format = "f", digits = 2), collapse = ", "),
    "; rolls and rate ", paste(formatC(ratios[, "rate"], format = "f", digits = 2), collapse = ", "),
    "; rolls only ", paste(formatC(ratios[, "rolls"], format = "f", digits = 2), collapse = ", "),
    ". Coverage of the 95% calibrated intervals of the default fits (all levels): ",
    "per-unit counts ", one_decimal(cov[["counts"]]), "%, rolls and rate ",
    one_decimal(cov[["rate"]]), "%, rolls only ", one_decimal(cov[["rolls"]]),
    "% of the true row proportions. Mean of ", sets_of("party"), " data sets per level; ",
    "seconds per fit on one core of a shared machine, the LP rows for both ",
    "programmes together.")
  lines <- c(
    "The party world (deaths more common among older parties' voters, nothing tied to the unit):",
    "",
    paste0("| information and estimator | ", paste0(100 * levels, "%", collapse = " | "),
           " | s per fit |"),
    paste0("|---|", strrep("---|", length(levels) + 1L)),
    body, "", strwrap(note, 74), "")
}
# every world: the four ways of knowing
best_peer <- function(world, info, level) {
  min(mean_of(info, "LP plain", level, world), mean_of(info, "LP iterated unit", level, world))
}
world_rows <- list(
  list("counts", "tramvel", "per-unit counts, default"),
  list("counts pooled", "tramvel", "the same, kinds pooled"),
  list("counts", "tramvel proportional", "per-unit counts, `exit_weights = 1`"),
  list("rate", "tramvel", "rolls and rate (kinds pooled)"),
  list("counts", "peer", "per-unit counts, best LP peer")
)
if (candidates) {
  world_rows <- c(world_rows, list(
    list("counts", "rates kept whole", "candidate: estimated rates kept whole (earlier default)"),
    list("counts", "whole table at once", "candidate: the whole table at once")))
}
world_lines <- unlist(lapply(worlds, function(w) {
  vapply(world_rows, function(r) {
    v <- vapply(levels, function(l) {
      if (r[[2]] == "peer") best_peer(w, r[[1]], l) else mean_of(r[[1]], r[[2]], l, w)
    }, 1)
    paste0("| ", w, " | ", r[[3]], " | ", paste(one_decimal(v), collapse = " | "), " |")
  }, "")
}))
kept <- vapply(worlds, function(w) {
  paste0(w, " ", paste(vapply(levels, function(l) {
    formatC(mean_of("counts", "kept", l, w), format = "f", digits = 0)
  }, ""), collapse = "/"))
}, "")
world_note <- paste0(
  "Share misallocated, mean of ", and_list(unique(vapply(worlds, sets_of, 1))),
  " data set(s) per level and world. The default keeps the estimated exit rates' ",
  "spread as far as the second election bears it out; the share kept, in percent ",
  "at each level: ", paste(kept, collapse = "; "), ". The rows with kinds pooled ",
  "score the counts at the rate's detail (one entry row, one exit column).")
lines <- c(lines,
  "Every world, by what is known:",
  "",
  paste0("| world | information and estimator | ", paste0(100 * levels, "%", collapse = " | "),
         " |"),
  paste0("|---|---|", strrep("---|", length(levels))),
  world_lines, "", strwrap(world_note, 74))
write_result("gross", lines)
print(res)
cat(lines, sep = "\n")
