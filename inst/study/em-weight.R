# EM's weight in the local fits (the default on large problems): how much
# each group's EM fit should count, by what the margins show.
#
# Parts:
#   * worlds: simulate_elections()'s four worlds at 5,000 units of 4 x 4 and
#     1,000 of 8 x 8 (3 data sets each, seeds 9100 + rep + 10 I): the
#     regression, the local fits without EM (em = 0), the default with EM
#     at its full weight in every group (0.6 whatever the evidence, the
#     rule before), and the default;
#   * national: the three whole countries (TRAMVEL_NATIONAL_DATA): the
#     default, and the local fits with EM's weight from 0 to 1 (the table
#     is linear in the weight: mixed from the local fits with em = 0 and
#     em = 1, each group's EM weight scaled by its evidence, which is full
#     in most groups of these countries);
#   * gross: the worlds of inst/study/gross.R (one data set per level), the
#     per-unit counts fitted by the local fits without EM, by the default
#     with EM at its full weight, and by the default.
# Score: share of people misallocated. Run from the package root:
#   Rscript inst/study/em-weight.R
# Environment: TRAMVEL_LIB (default build/lib), TRAMVEL_NATIONAL_DATA
# (default ../shared/data/real-rxc-national). Writes
# inst/study/results/em-weight.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
data_dir <- Sys.getenv("TRAMVEL_NATIONAL_DATA", "../shared/data/real-rxc-national")
mis <- function(e, t) 100 * sum(abs(e - t)) / (2 * sum(t))
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
f2 <- function(v) sprintf("%.2f", v)
# `expr` with EM at its full weight in every local group, whatever
# regression's excess (the rule before em_evidence()).
em_full <- function(expr) {
  evidence <- tramvel:::em_evidence
  on.exit(utils::assignInNamespace("em_evidence", evidence, "tramvel"), add = TRUE)
  utils::assignInNamespace("em_evidence", function(x, y) 1, "tramvel")
  quiet(expr)
}
out <- c("Simulated worlds (mean of 3 data sets; ratio: to regression):", "",
         "| world | I = J | units | regression | local, no EM | EM at full weight | default | default / regression |",
         "|---|---|---|---|---|---|---|---|")
for (world in c("homogeneous", "contextual", "latent", "sparse")) for (I in c(4L, 8L)) {
  K <- if (I == 4L) 5000L else 1000L
  r <- t(vapply(1:3, function(rep) {
    s <- simulate_elections(K = K, I = I, J = I, world = world, seed = 9100 + rep + 10 * I)
    tt <- rowSums(s$truth, dims = 2L)
    c(mis(quiet(tramvel(s$x, s$y, method = "goodman"))$table, tt),
      mis(quiet(tramvel(s$x, s$y, method = "local"))$table, tt),
      mis(em_full(tramvel(s$x, s$y))$table, tt),
      mis(quiet(tramvel(s$x, s$y))$table, tt))
  }, numeric(4)))
  m <- colMeans(r)
  out <- c(out, paste0("| ", world, " | ", I, " | ", format(K, big.mark = ","), " | ",
                       paste(f2(m), collapse = " | "), " | ", f2(m[4] / m[1]), " |"))
  cat(world, I, f2(m), "\n")
}
if (dir.exists(data_dir)) {
  out <- c(out, "", "Whole countries, the local fits by EM's weight (the default: 0.6):", "",
           "| year | default | 0 | 0.3 | 0.4 | 0.5 | 0.6 | 0.7 | 0.8 | 1 |",
           "|---|---|---|---|---|---|---|---|---|---|")
  for (year in c(2002L, 2005L, 2008L)) {
    units <- utils::read.csv(file.path(data_dir, sprintf("nz%d-national-units.csv.gz", year)))
    truth <- utils::read.csv(file.path(data_dir, sprintf("nz%d-national-truth.csv.gz", year)))
    units$key <- paste(units$district, units$unit)
    wide <- function(election) {
      m <- stats::xtabs(votes ~ key + option, units[units$election == election, ])
      matrix(as.numeric(m), nrow(m), dimnames = dimnames(m))
    }
    x <- wide("party")
    y <- wide("candidate_party")
    keys <- intersect(rownames(x), rownames(y))
    x <- x[keys, , drop = FALSE]
    y <- y[keys, , drop = FALSE]
    keep <- rowSums(x) > 0
    x <- x[keep, , drop = FALSE]
    y <- y[keep, , drop = FALSE]
    tt <- stats::xtabs(votes ~ party + candidate_party, truth)
    tt <- matrix(as.numeric(tt), nrow(tt), dimnames = dimnames(tt))[colnames(x), colnames(y)]
    T0 <- quiet(tramvel(x, y, method = "local", em = 0))$table
    T1 <- quiet(tramvel(x, y, method = "local", em = 1))$table
    ws <- c(0, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1)
    e <- vapply(ws, function(w) mis((1 - w) * T0 + w * T1, tt), 1)
    out <- c(out, paste0("| ", year, " | ", f2(mis(quiet(tramvel(x, y))$table, tt)), " | ",
                         paste(f2(e), collapse = " | "), " |"))
    cat(year, f2(e), "\n")
  }
}
# the gross-change worlds, from the study's own generator
src <- parse("inst/study/gross.R")
for (e in src) {
  if (is.call(e) && identical(e[[1L]], as.name("<-")) &&
      as.character(e[[2L]]) %in% c("gross_world")) eval(e)
}
gross_worlds <- c("party", "context", "context entries", "mixed", "strong context", "weak mixed")
out <- c(out, "", "Gross change, per-unit counts (one data set per level, the seeds of inst/study/gross.R):", "",
         "| world | level | local, no EM | EM at full weight | default |", "|---|---|---|---|---|")
for (w in gross_worlds) for (level in c(0.05, 0.12, 0.25)) {
  seed <- (if (w == "party") 9100L else 9000L + 200L * match(w, gross_worlds)) +
    match(level, c(0.05, 0.12, 0.25))
  sim <- gross_world(level, seed, w)
  full <- rowSums(sim$truth, dims = 2L)
  g <- function(...) quiet(tramvel(sim$x, sim$y, entries = sim$entries, exits = sim$exits, ...))$table
  r <- c(mis(g(method = "local"), full), mis(em_full(g()), full),
         mis(g(), full))
  out <- c(out, paste0("| ", w, " | ", level, " | ", paste(f2(r), collapse = " | "), " |"))
  cat(w, level, f2(r), "\n")
}
writeLines(out, "inst/study/results/em-weight.md")
