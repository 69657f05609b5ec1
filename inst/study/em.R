# EM study: maximum likelihood by EM beside the package's other estimators,
# and the default that adds it, side by side with the EM peer on both real
# development sets.
#
# Data: the 208 New Zealand electorates of 2002, 2005 and 2008 shipped with
# the package (nz_electorate()), and the same elections taken as one
# national problem each (every polling place of the country; the directory
# TRAMVEL_NATIONAL_DATA, see inst/study/national.R). Score: the share of
# voters misallocated, 100 * sum(|estimate - truth|) / (2 * sum(truth)).
#
# Rows:
#   * default: tramvel(x, y) as installed;
#   * previous default: on the electorates the ensemble of regression and
#     both every-pair reweightings with the weights "auto" gives it; on the
#     national problems the local fits without EM (method "local", em = 0);
#   * em: method = "em" with its defaults (the multinomial E-step stopped at
#     tol = 1e-3), and with the raking E-step;
#   * on the national problems, the local groups fitted by EM alone;
#   * peer: the EM peer fastei (../shared/peers; installed in a private
#     library by ../shared/peers/install.sh, never a dependency), with its
#     default settings, where it is installed (TRAMVEL_PEER_LIB, default
#     $HOME/peers/lib).
# Times are the elapsed seconds of each fit, measured in the same run, one
# fit after another on the same tables.
#
# Run from the package root: Rscript inst/study/em.R
# Environment: TRAMVEL_LIB (default build/lib), TRAMVEL_NATIONAL_DATA
# (default ../../shared/data/real-rxc-national), TRAMVEL_PEER_LIB,
# TRAMVEL_EM_PARTS ("electorates,national", the default). Fits are cached in
# build/em-cache/ (delete it after changing the package). Writes
# inst/study/results/em.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
here <- if (file.exists("inst/study/results.R")) "inst/study" else
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "results.R"))
data_dir <- Sys.getenv("TRAMVEL_NATIONAL_DATA", "../../shared/data/real-rxc-national")
peer_lib <- Sys.getenv("TRAMVEL_PEER_LIB", file.path(Sys.getenv("HOME"), "peers", "lib"))
parts <- strsplit(Sys.getenv("TRAMVEL_EM_PARTS", "electorates,national"), ",")[[1L]]
cache_dir <- "build/em-cache"
dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)
years <- c(2002L, 2005L, 2008L)
have_peer <- requireNamespace("fastei", lib.loc = peer_lib, quietly = TRUE)

misallocated <- function(estimate, truth) {
  100 * sum(abs(estimate - truth)) / (2 * sum(truth))
}
quiet <- function(expr) suppressWarnings(suppressMessages(expr))
timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(table = value, seconds = proc.time()[["elapsed"]] - started)
}
cached <- function(key, expr) {
  file <- file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", key), ".rds"))
  if (file.exists(file)) return(readRDS(file))
  value <- force(expr)
  saveRDS(value, file)
  value
}
# (a cache written before the raking row was added gets it now)
with_raking <- function(key, fits, x, y) {
  if (!is.null(fits$em_raking)) return(fits)
  fits$em_multinomial <- NULL
  fits$em_raking <- timed(table_of(x, y, method = "em", estep = "raking"))
  saveRDS(fits, file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", key), ".rds")))
  fits
}
peer_table <- function(x, y) {
  fit <- quiet(fastei::run_em(X = y, W = x))
  table <- apply(fit$expected_outcome, c(1, 2), sum)
  dimnames(table) <- list(colnames(x), colnames(y))
  table
}
table_of <- function(x, y, ...) quiet(tramvel(x, y, ...))$table

# The fits of one problem: every row's table and time.
fit_problem <- function(x, y, national) {
  fits <- list(
    default = timed(table_of(x, y)),
    previous = timed(if (national) {
      table_of(x, y, method = "local", em = 0)
    } else {
      w <- tramvel:::ensemble_weights(x, y)
      w$members <- if (identical(w$members, list("goodman"))) w$members
      do.call(table_of, c(list(x, y, method = "ensemble"), w))
    }),
    em = timed(table_of(x, y, method = "em")),
    em_raking = timed(table_of(x, y, method = "em", estep = "raking")))
  if (national) {
    fits$em_groups <- timed(table_of(x, y, method = "local", em = 1))
  }
  if (have_peer) fits$peer <- timed(peer_table(x, y))
  fits
}

rows <- list()
if ("electorates" %in% parts) {
  for (year in years) for (district in nz_districts(year)) {
    e <- nz_electorate(year, district)
    key <- paste("electorate", year, district)
    fits <- with_raking(key, cached(key, fit_problem(e$x, e$y, FALSE)), e$x, e$y)
    for (m in names(fits)) {
      rows[[length(rows) + 1L]] <- data.frame(
        set = "electorates", year = year, problem = district, method = m,
        error = misallocated(fits[[m]]$table, e$truth), seconds = fits[[m]]$seconds)
    }
  }
}
if ("national" %in% parts && dir.exists(data_dir)) {
  for (year in years) {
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
    t <- stats::xtabs(votes ~ party + candidate_party, truth)
    t <- matrix(as.numeric(t), nrow(t), dimnames = dimnames(t))[colnames(x), colnames(y)]
    fits <- with_raking(paste("national", year), cached(paste("national", year), fit_problem(x, y, TRUE)), x, y)
    for (m in names(fits)) {
      rows[[length(rows) + 1L]] <- data.frame(
        set = "national", year = year, problem = "whole country", method = m,
        error = misallocated(fits[[m]]$table, t), seconds = fits[[m]]$seconds)
    }
  }
}
scores <- do.call(rbind, rows)
utils::write.csv(scores, file.path("build", "em-scores.csv"), row.names = FALSE)

labels <- c(default = "default (tramvel(x, y))",
            previous = "previous default (no EM)",
            em = "em (its default: multinomial E-step, tol 1e-3)",
            em_raking = "em, raking E-step",
            em_groups = "em alone in the local groups",
            peer = "EM peer (fastei, its defaults)")
fmt <- function(v) sprintf("%.2f", v)
table_for <- function(set) {
  d <- scores[scores$set == set, ]
  if (!nrow(d)) return(character())
  methods <- intersect(names(labels), unique(d$method))
  peer_mean <- if ("peer" %in% methods) mean(d$error[d$method == "peer"])
  header <- paste0("| method | ", paste(years, collapse = " | "),
                   " | mean | / peer | seconds per problem (mean) |")
  lines <- vapply(methods, function(m) {
    dm <- d[d$method == m, ]
    per_year <- vapply(years, function(yr) fmt(mean(dm$error[dm$year == yr])), "")
    paste0("| ", labels[[m]], " | ", paste(per_year, collapse = " | "), " | ",
           fmt(mean(dm$error)), " | ",
           if (is.null(peer_mean)) "" else fmt(mean(dm$error) / peer_mean), " | ",
           sprintf("%.3f", mean(dm$seconds)), " |")
  }, "")
  c(header, paste0("|", strrep("---|", length(years) + 4L)), lines)
}
worse_than_peer <- function(set) {
  d <- scores[scores$set == set, ]
  if (!"peer" %in% d$method) return(character())
  both <- merge(d[d$method == "default", c("year", "problem", "error")],
                d[d$method == "peer", c("year", "problem", "error")],
                by = c("year", "problem"), suffixes = c("", "_peer"))
  sprintf("The default is worse than the peer on %d of %d %s problems.",
          sum(both$error > both$error_peer), nrow(both), set)
}
out <- c(
  "Share of voters misallocated (mean per year), and the mean elapsed seconds per problem,",
  "measured in one run on the same tables.", "",
  "Electorates (208 problems):", "", table_for("electorates"), "",
  worse_than_peer("electorates"), "",
  "Whole countries (one problem a year):", "", table_for("national"), "",
  worse_than_peer("national"))
write_result("em", out)
cat(out, sep = "\n")
