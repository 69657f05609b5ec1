# Gross electorate change: how well tramvel() recovers the transfer table
# when people both join and leave the roll between two elections, by what
# is known about them, against the linear-programming peers given the same
# information.
#
# The world: simulate_elections() with 400 units, 5 parties and abstention
# at both elections, contextual behaviour (loyalty grows with a party's
# local strength), and gross change of 5, 12 and 25% of the first roll
# (entries and exits each half of it). Exits come in two kinds: deaths,
# whose rate depends on the origin (older parties' voters die more often),
# and moves out, at one rate for every origin; entries in two kinds: people
# coming of age, who lean to the new party and to abstention, and people
# moving in, who vote much like everyone else. Every unit has its own rate
# of every kind.
#
# What is known, and who uses it:
#   counts: every unit's entries and exits by kind.
#     tramvel(x, y, entries = , exits = ) (exits spread by exit rates per
#     origin estimated from the units, the default), and the same with
#     exit_weights = 1 for every origin (exits spread in proportion);
#     the LP peers on the margins with the entries as origin rows and the
#     exits as destination columns (no one from an entry to an exit): plain
#     LP (one table under homogeneity, spread over the units) and the
#     iterated unit LP (10 passes). For reference, not an estimator: the
#     default with the leavers' origins known, which no one observes (only
#     the stayers' table estimated), to show what the split of the exits
#     costs.
#   rate: the rolls and the overall exit rate (say, national mortality plus
#     moves). tramvel(x, y, exit_rate = ); the peers given the same
#     per-unit exits (rate times the first roll) and entries (what makes up
#     the second roll, clipped at 0).
#   rolls: only the rolls. balance = "entry_exit" (net change); the peers
#     on the same net figures.
# Every estimate is scored against the truth at its own detail (the kinds
# pooled where the estimate has one entry row and one exit column), as the
# share of people misallocated, 100 * sum |estimate - truth| / (2 * total).
# Coverage: the share of true row proportions inside the 95% calibrated
# intervals of confint() on the default fits.
#
# Run from the package root: Rscript inst/study/gross.R
# (TRAMVEL_GROSS_REPS data sets per level, default 2; TRAMVEL_LIB the
# library with tramvel, default build/lib). Needs lpSolve.
# Writes build/gross.csv and inst/study/results/gross.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
source("inst/study/results.R")

reps <- as.integer(Sys.getenv("TRAMVEL_GROSS_REPS", "2"))
levels <- as.numeric(strsplit(Sys.getenv("TRAMVEL_GROSS_LEVELS", "0.05,0.12,0.25"), ",")[[1]])

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# The world of the study at gross change `level`.
gross_world <- function(level, seed) {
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
  simulate_elections(K = 400, size = 500, transfer = transfer, world = "contextual",
                     strength = 1, skew = 0.2, spread = 0.5, heterogeneity = 0.3,
                     entry = level / 2, exit = level / 2,
                     entry_kinds = c(young = 0.5, moved_in = 0.5),
                     exit_kinds = c(died = 0.5, moved_out = 0.5),
                     exit_by_origin = by_origin, newcomers = newcomers, seed = seed)
}

# The truth with its kinds of entry and exit pooled into one row `entries`
# and one column `exits`.
pooled_truth <- function(truth, I, J) {
  t <- rowSums(truth, dims = 2L)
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

one_set <- function(level, seed) {
  sim <- gross_world(level, seed)
  x <- sim$x
  y <- sim$y
  I <- ncol(x)
  J <- ncol(y)
  full <- rowSums(sim$truth, dims = 2L)
  pooled <- pooled_truth(sim$truth, I, J)
  roll1 <- rowSums(x)
  rate <- sum(sim$exits) / sum(x)
  out <- list()
  add <- function(info, estimator, table, truth, seconds = NA, cover = c(NA, NA)) {
    out[[length(out) + 1L]] <<- data.frame(
      level = level, seed = seed, info = info, estimator = estimator,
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
  add("counts", "tramvel", f$value$table, full, f$seconds, coverage(f$value, full))
  f <- timed(tramvel(x, y, entries = sim$entries, exits = sim$exits,
                     exit_weights = rep(1, I)))
  add("counts", "tramvel proportional", f$value$table, full, f$seconds)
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
  allowed <- matrix(TRUE, I + ncol(sim$entries), J + ncol(sim$exits))
  allowed[I + seq_len(ncol(sim$entries)), J + seq_len(ncol(sim$exits))] <- FALSE
  p <- timed(lp_peers(cbind(x, sim$entries), cbind(y, sim$exits), allowed))
  add("counts", "LP plain", p$value$plain, full, p$seconds)
  add("counts", "LP iterated unit", p$value$iterated, full, p$seconds)
  # rate
  f <- timed(tramvel(x, y, exit_rate = rate))
  add("rate", "tramvel", f$value$table, pooled, f$seconds, coverage(f$value, pooled))
  out_k <- rate * roll1
  in_k <- rowSums(y) - roll1 + out_k
  out_k[in_k < 0] <- (roll1 - rowSums(y))[in_k < 0]
  in_k <- pmax(in_k, 0)
  allowed1 <- matrix(TRUE, I + 1L, J + 1L)
  allowed1[I + 1L, J + 1L] <- FALSE
  p <- timed(lp_peers(cbind(x, in_k), cbind(y, out_k), allowed1))
  add("rate", "LP plain", p$value$plain, pooled, p$seconds)
  add("rate", "LP iterated unit", p$value$iterated, pooled, p$seconds)
  # rolls only
  f <- timed(tramvel(x, y, balance = "entry_exit"))
  add("rolls", "tramvel", f$value$table, pooled, f$seconds, coverage(f$value, pooled))
  net <- rowSums(y) - roll1
  p <- timed(lp_peers(cbind(x, pmax(net, 0)), cbind(y, pmax(-net, 0)), allowed1))
  add("rolls", "LP plain", p$value$plain, pooled, p$seconds)
  add("rolls", "LP iterated unit", p$value$iterated, pooled, p$seconds)
  do.call(rbind, out)
}

# ---- run -----------------------------------------------------------------------

# TRAMVEL_GROSS_TABLE_ONLY=1 rewrites the table from build/gross.csv
if (nzchar(Sys.getenv("TRAMVEL_GROSS_TABLE_ONLY"))) {
  res <- utils::read.csv("build/gross.csv")
  levels <- sort(unique(res$level))
  reps <- length(unique(res$seed)) / length(levels)
} else {
  grid <- expand.grid(rep = seq_len(reps), level = levels)
  results <- list()
  for (g in seq_len(nrow(grid))) {
    results[[g]] <- one_set(grid$level[g], 9100L + g)
    cat(sprintf("level %.2f rep %d done\n", grid$level[g], grid$rep[g]))
  }
  res <- do.call(rbind, results)
  dir.create("build", showWarnings = FALSE)
  utils::write.csv(res, "build/gross.csv", row.names = FALSE)
}

# ---- table ---------------------------------------------------------------------

mean_of <- function(info, estimator, level) {
  mean(res$error[res$info == info & res$estimator == estimator & res$level == level])
}
rows <- list(
  c("counts", "tramvel", "per-unit counts: `tramvel(x, y, entries = , exits = )`"),
  c("counts", "tramvel proportional", "per-unit counts: the same, exits in proportion (`exit_weights` 1 for every origin)"),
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
  s <- mean(res$seconds[res$info == r[1] & res$estimator == r[2]])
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
  r <- res[res$info == i & res$estimator == "tramvel", ]
  100 * sum(r$inside) / sum(r$cells)
}, 1)
lines <- c(
  paste0("| information and estimator | ", paste0(100 * levels, "%", collapse = " | "),
         " | s per fit |"),
  paste0("|---|", strrep("---|", length(levels) + 1L)),
  body,
  "",
  paste0("Ratio of tramvel's error to the best peer's with the same information ",
         "(gross change ", paste0(100 * levels, "%", collapse = ", "), "): ",
         "per-unit counts ", paste(formatC(ratios[, "counts"], format = "f", digits = 2), collapse = ", "),
         "; rolls and rate ", paste(formatC(ratios[, "rate"], format = "f", digits = 2), collapse = ", "),
         "; rolls only ", paste(formatC(ratios[, "rolls"], format = "f", digits = 2), collapse = ", "),
         ". Coverage of the 95% calibrated intervals of the default fits (all levels): ",
         "per-unit counts ", one_decimal(cov[["counts"]]), "%, rolls and rate ",
         one_decimal(cov[["rate"]]), "%, rolls only ", one_decimal(cov[["rolls"]]),
         "% of the true row proportions. Mean of ", reps, " data sets per level; ",
         "seconds per fit on one core of a shared machine, the LP rows for both ",
         "programmes together.")
)
write_result("gross", c(lines[1:(length(lines) - 1L)], strwrap(lines[length(lines)], 74)))
print(res)
cat(lines, sep = "\n")
