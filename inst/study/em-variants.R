# Variants of method "em" on the real dev sets, with the EM peer beside them.
#
# What is varied: the E-step (raking, multinomial, aggregate,
# leave_one_out, saddlepoint; the exact E-step cannot run on units of
# hundreds of people), the stopping rule (tolerance on the largest change
# of a cell of the table, with an iteration cap) and the start
# (independence, uniform rows, the regression table with its zeros raised).
# Every variant runs through tramvel(x, y, method = "em", ...), so its
# tables meet every unit's margins. Scored on
#   * the electorate dev set: the 208 New Zealand electorates shipped with
#     the package (nz_electorate(): polling places, party vote to candidate
#     vote);
#   * the national dev set: each of 2002, 2005 and 2008 as one problem of
#     every polling place (the data in TRAMVEL_NATIONAL_DATA, default
#     ../shared/data/real-rxc-national; see its README).
# Score: the share of voters misallocated, 100 * sum|est - truth| /
# (2 * sum truth), mean per year; seconds per table (the whole tramvel()
# call, final fitting included). The peer (fastei's run_em(), its default
# settings and, on the electorates, with its stopping threshold at 1e-6)
# runs if it is installed in TRAMVEL_PEER_LIB (default ~/peers/lib; see
# ../shared/peers/README.md), and its column is left out otherwise.
#
# Run from the package root: Rscript inst/study/em-variants.R
# (a few minutes on 2 cores). TRAMVEL_LIB (default build/lib) is the
# library holding tramvel. Fits are cached in build/em-variants-cache/
# (delete it after changing the package). Writes
# inst/study/results/em-variants.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
here <- if (file.exists("inst/study/results.R")) "inst/study" else
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results.R"))
data_dir <- Sys.getenv("TRAMVEL_NATIONAL_DATA", "../shared/data/real-rxc-national")
peer_lib <- Sys.getenv("TRAMVEL_PEER_LIB", file.path(Sys.getenv("HOME"), "peers", "lib"))
have_peer <- requireNamespace("fastei", lib.loc = peer_lib, quietly = TRUE)
if (have_peer) suppressPackageStartupMessages(library(fastei, lib.loc = peer_lib))
cache_dir <- "build/em-variants-cache"
dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
years <- c(2002L, 2005L, 2008L)

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}

# The variants: name = options of method "em".
variants <- list(
  "raking, tol 1e-5" = list(estep = "raking", tol = 1e-5),
  "raking, tol 1e-6" = list(estep = "raking", tol = 1e-6, max_iter = 1e5),
  "raking, tol 1e-4" = list(estep = "raking", tol = 1e-4, max_iter = 1e5),
  "raking, tol 1e-3" = list(estep = "raking", tol = 1e-3),
  "raking, goodman start, tol 1e-6" = list(estep = "raking", start = "goodman", tol = 1e-6,
                                           max_iter = 1e5),
  "saddlepoint, tol 1e-6" = list(estep = "saddlepoint", tol = 1e-6, max_iter = 1e5),
  "saddlepoint, tol 1e-4" = list(estep = "saddlepoint", tol = 1e-4, max_iter = 1e5),
  "multinomial, tol 1e-6" = list(estep = "multinomial", tol = 1e-6, max_iter = 1e5),
  "multinomial, tol 1e-3 (the default)" = list(),
  "multinomial, tol 3e-3" = list(estep = "multinomial", tol = 3e-3),
  "multinomial, uniform start, tol 1e-3" = list(estep = "multinomial", start = "uniform",
                                                tol = 1e-3),
  "multinomial, goodman start, tol 1e-3" = list(estep = "multinomial", start = "goodman",
                                                tol = 1e-3),
  "aggregate, tol 1e-4" = list(estep = "aggregate", tol = 1e-4, max_iter = 1e5),
  "leave_one_out, tol 1e-6" = list(estep = "leave_one_out", tol = 1e-6, max_iter = 1e5),
  "leave_one_out, tol 1e-3" = list(estep = "leave_one_out", tol = 1e-3),
  "leave_one_out, uniform start, tol 1e-3" = list(estep = "leave_one_out", start = "uniform",
                                                  tol = 1e-3)
)
# TRAMVEL_EM_VARIANTS: a regular expression on the variants' names, to run
# a few (the table is written only when all are there)
only <- Sys.getenv("TRAMVEL_EM_VARIANTS", "")
run_names <- if (nzchar(only)) grep(only, names(variants), value = TRUE) else names(variants)

# The value of `expr`, computed once and then read from the cache.
cached <- function(name, expr) {
  file <- file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", name), ".rds"))
  if (file.exists(file)) return(readRDS(file))
  value <- expr
  saveRDS(value, file)
  value
}

# One fit's score and time.
score <- function(fit_table, truth, seconds, iter = NA) {
  c(error = misallocated(fit_table, truth), seconds = seconds, iter = iter)
}

run_em_variant <- function(x, y, truth, options) {
  t0 <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(do.call(tramvel, c(list(x, y, method = "em"), options)))
  score(fit$table, truth, proc.time()[["elapsed"]] - t0, fit$iter)
}

run_peer <- function(x, y, truth, threshold = NULL) {
  t0 <- proc.time()[["elapsed"]]
  args <- list(X = y, W = x)
  if (!is.null(threshold)) args <- c(args, list(param_threshold = threshold, maxiter = 1e5))
  fit <- suppressWarnings(do.call(fastei::run_em, args))
  table <- apply(fit$expected_outcome, c(1, 2), sum)
  score(table, truth, proc.time()[["elapsed"]] - t0, fit$iterations)
}

# Electorates -------------------------------------------------------------------

electorates <- list()
for (year in years) {
  for (d in nz_districts(year)) electorates[[paste(year, d)]] <- nz_electorate(year, d)
}
electorate_year <- vapply(electorates, `[[`, 0, "year")

electorate_scores <- function(name, fun) {
  cached(paste("electorates", name), {
    t0 <- proc.time()[["elapsed"]]
    out <- t(vapply(electorates, function(e) fun(e$x, e$y, e$truth), numeric(3)))
    cat(sprintf("  electorates %-45s %6.1f s\n", name, proc.time()[["elapsed"]] - t0))
    out
  })
}

# National ------------------------------------------------------------------------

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
  table <- tapply(truth$votes, list(truth$party, truth$candidate_party), sum)
  table[is.na(table)] <- 0
  list(x = x[keep, ], y = y[keep, ], truth = table[colnames(x), colnames(y)])
}
have_national <- all(file.exists(file.path(data_dir, sprintf("nz%d-national-units.csv.gz",
                                                             years))))
national <- if (have_national) lapply(stats::setNames(years, years), read_national)

national_scores <- function(name, fun) {
  if (!have_national) return(NULL)
  cached(paste("national", name), {
    out <- t(vapply(national, function(d) fun(d$x, d$y, d$truth), numeric(3)))
    cat(sprintf("  national    %-45s %s\n", name,
                paste(sprintf("%.1f s", out[, "seconds"]), collapse = ", ")))
    out
  })
}

# The national problems fitted by groups of units with the same categories
# absent (the groups of method "local", at least 20 units a pattern): every
# group is fitted on its own by "em" and the tables are added.
grouped_variants <- c("multinomial, tol 1e-3 (the default)", "raking, tol 1e-5")
national_grouped <- function(name, options) {
  if (!have_national) return(NULL)
  cached(paste("national by absence groups", name), {
    out <- t(vapply(national, function(d) {
      t0 <- proc.time()[["elapsed"]]
      groups <- tramvel:::absence_groups(d$x, d$y, 20L)
      fit <- suppressWarnings(do.call(tramvel, c(list(d$x, d$y, method = "em",
                                                      groups = groups), options)))
      c(score(fit$table, d$truth, proc.time()[["elapsed"]] - t0), groups = max(groups))
    }, numeric(4)))
    cat(sprintf("  by groups   %-45s %s\n", name,
                paste(sprintf("%.1f s", out[, "seconds"]), collapse = ", ")))
    out
  })
}

# Runs ------------------------------------------------------------------------------

rows <- list()
for (name in run_names) {
  options <- variants[[name]]
  fun <- function(x, y, truth) run_em_variant(x, y, truth, options)
  rows[[name]] <- list(electorates = electorate_scores(name, fun),
                       national = national_scores(name, fun))
}
if (have_peer && !nzchar(only)) {
  rows[["peer (fastei, its defaults)"]] <- list(
    electorates = electorate_scores("peer", run_peer),
    national = national_scores("peer", run_peer))
  rows[["peer, threshold 1e-6"]] <- list(
    electorates = electorate_scores("peer 1e-6",
                                    function(x, y, truth) run_peer(x, y, truth, 1e-6)),
    national = NULL)
}
grouped <- lapply(stats::setNames(grouped_variants, grouped_variants),
                  function(name) national_grouped(name, variants[[name]]))
if (nzchar(only)) quit(save = "no")

# Times side by side: on every electorate, in turn, the default "em" through
# tramvel(), its EM alone (the method's own fit, before the final fitting
# and the result), and the peer, so that the load of the machine weighs
# on all three alike.
timing <- if (have_peer) cached("timing side by side", {
  t(vapply(electorates, function(e) {
    t0 <- proc.time()[["elapsed"]]
    tramvel(e$x, e$y, method = "em")
    t1 <- proc.time()[["elapsed"]]
    prepared <- tramvel:::prepare_counts(e$x, e$y)
    t2 <- proc.time()[["elapsed"]]
    tramvel:::run_method("em", prepared$x, prepared$y)
    t3 <- proc.time()[["elapsed"]]
    suppressWarnings(fastei::run_em(X = e$y, W = e$x))
    t4 <- proc.time()[["elapsed"]]
    c(em = t1 - t0, em_alone = t3 - t2, peer = t4 - t3)
  }, numeric(3)))
})

# Table ---------------------------------------------------------------------------

two <- function(v) ifelse(is.na(v), "-", formatC(v, format = "f", digits = 2))
line <- function(name, r) {
  e <- r$electorates
  by_year <- vapply(years, function(y) mean(e[electorate_year == y, "error"]), 0)
  n <- r$national
  paste0("| ", name, " | ", paste(one_decimal(by_year), collapse = " / "), " | ",
         one_decimal(mean(e[, "error"])), " | ", formatC(mean(e[, "seconds"]), format = "f",
                                                        digits = 3),
         " | ", formatC(stats::median(e[, "iter"]), format = "d"), " | ",
         if (is.null(n)) "- | - | -" else paste0(
           paste(one_decimal(n[, "error"]), collapse = " / "), " | ",
           one_decimal(mean(n[, "error"])), " | ",
           paste(one_decimal(n[, "seconds"]), collapse = " / ")),
         " |")
}
out <- c(
  "Method \"em\" on the real dev sets: share of voters misallocated (%), mean per year",
  "2002 / 2005 / 2008 and over all, seconds per table (the whole `tramvel()` call) and",
  "the median number of EM iterations on the 208 electorates; on the national problems",
  "(one problem per year, every polling place), the error and seconds per year.",
  "`tol` is the largest change of a cell of the table at which EM stops.",
  "",
  "| variant | electorates 2002 / 2005 / 2008 | mean | s / table | median iter | national 2002 / 2005 / 2008 | mean | seconds |",
  "|---|---|---|---|---|---|---|---|",
  vapply(names(rows), function(n) line(n, rows[[n]]), ""),
  "",
  if (have_national) c(
    paste0("The national problems fitted by groups of the units that have the same ",
           "categories absent (the groups of method \"local\"; ",
           paste(grouped[[1]][, "groups"], collapse = " / "), " groups), every group by ",
           "\"em\" on its own:"),
    "",
    "| variant | national 2002 / 2005 / 2008 | mean | seconds |",
    "|---|---|---|---|",
    vapply(names(grouped), function(name) {
      n <- grouped[[name]]
      paste0("| ", name, " | ", paste(one_decimal(n[, "error"]), collapse = " / "), " | ",
             one_decimal(mean(n[, "error"])), " | ",
             paste(one_decimal(n[, "seconds"]), collapse = " / "), " |")
    }, ""),
    ""),
  if (!is.null(timing)) c(
    paste0("Times side by side on the 208 electorates (each table in turn, so that the ",
           "machine's load weighs on all alike): `tramvel(x, y, method = \"em\")` ",
           formatC(mean(timing[, "em"]), format = "f", digits = 3), " s per table, of which ",
           "the EM itself (the method's fit before the final fitting and the result) ",
           formatC(mean(timing[, "em_alone"]), format = "f", digits = 3), " s; the peer ",
           formatC(mean(timing[, "peer"]), format = "f", digits = 3), " s. The other times ",
           "in the table were taken variant by variant on a shared 2-core machine and ",
           "vary by a factor of 2 to 3 between runs."),
    ""),
  if (!have_peer) "The peer was not installed: its rows are missing.",
  if (!have_national) "The national data were not found: their columns are empty."
)
write_result("em-variants", out)
cat(out, sep = "\n")
