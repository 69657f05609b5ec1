# Real-election study: which estimator should tramvel() use by default,
# judged on real elections with a known answer?
#
# Data: the New Zealand general elections of 2002, 2005 and 2008 (208
# electorates; the README of the data directory gives the format, source and
# licence). Per electorate: units = polling places, origin = party vote,
# destination = candidate vote, truth = the published cross-table.
# Score: the share of voters misallocated in the electorate's overall table,
#   100 * sum(|estimate - truth|) / (2 * sum(truth)).
#
# Base fits (cached per electorate in build/real-cache/, so a second run only
# recombines): tramvel()'s default, goodman, independence, bvn and yule with
# every reference pair, and the linear-programming peers (prototypes in
# inst/study/real-lib.R): LP under homogeneity, the two-step unit LP and the
# iterated unit LP. Candidate defaults are then built from the cached
# per-unit tables (averages of cubes, LP refinement of an ensemble's table).
# Every cube is fitted to both margins of every unit before scoring.
#
# The package's default (tramvel(x, y) as installed) is cached apart from
# the base fits (build/real-cache/<electorate>-default.rds), so that a
# change of the default recomputes only that: it is the ensemble on every
# electorate here, the mean of the cached goodman, bvn and yule fits, and
# one electorate in TRAMVEL_REAL_REFIT_EVERY (default 10) is fitted through
# tramvel() to check that the two agree; the previous default
# (regression, or the Yule reweighting with every row and the largest column
# when the contextual diagnostic exceeds 0.03) is rebuilt from the cached
# fits by its rule.
#
# Run from the package root:  make study-real  (Rscript inst/study/real.R)
# Environment: TRAMVEL_REAL_DATA (default: the copy shipped in
# inst/extdata/nz), TRAMVEL_LIB (default build/lib). Sequential: one
# electorate at a time.
# Writes build/real.csv (one row per electorate and candidate),
# build/real.md (every candidate: mean, median and worst per year, all 208,
# seconds) and inst/study/results/real.md (the table the docs show).
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
here <- if (file.exists("inst/study/real-lib.R")) "inst/study" else
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "real-lib.R"))
data_dir <- Sys.getenv("TRAMVEL_REAL_DATA", "inst/extdata/nz")
source(file.path(here, "results.R"))
cache_dir <- "build/real-cache"
dir.create(cache_dir, recursive = TRUE, showWarnings = FALSE)

elections <- do.call(c, lapply(c(2002L, 2005L, 2008L), read_real_year, dir = data_dir))
cat(sprintf("%d electorates\n", length(elections)))

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- suppressWarnings(expr)
  list(cube = value, seconds = proc.time()[["elapsed"]] - t0)
}

# The base fits of one electorate: cubes and seconds.
base_fits <- function(e) {
  x <- e$x; y <- e$y
  fits <- list()
  fits$goodman <- timed(tramvel(x, y, method = "goodman")$counts)
  fits$independence <- timed(tramvel(x, y, method = "independence")$counts)
  fits$bvn_every <- timed(tramvel(x, y, method = "bvn")$counts)
  fits$yule_every <- timed(tramvel(x, y, method = "yule")$counts)
  fits$yule_every_gstart <- timed(tramvel(x, y, method = "yule", start = "goodman")$counts)
  t0 <- proc.time()[["elapsed"]]
  P <- lp_homogeneous(x, y)
  fits$lp_hom <- list(cube = fit_margins(unit_tables(P, x), x, y),
                      seconds = proc.time()[["elapsed"]] - t0, P = P)
  # the unit step repeated; the two-step is its first pass and the iterated
  # LP is recorded after 5, 10 and 20 passes (it does not settle: see the
  # report), the peers' published convention being unknown to us
  M <- unit_lp_matrix(ncol(x), ncol(y))
  t1 <- proc.time()[["elapsed"]]
  Pi <- P
  for (it in 1:10) {
    cube <- unit_lp(Pi, x, y, "lpsolve", M)
    if (it %in% c(1L, 5L, 10L)) {
      nm <- if (it == 1L) "lp_two_step" else paste0("lp_iter", it)
      fits[[nm]] <- list(cube = cube,
                         seconds = fits$lp_hom$seconds + proc.time()[["elapsed"]] - t1)
    }
    Pi <- row_props(overall(cube))
  }
  fits
}

for (nm in names(elections)) {
  file <- file.path(cache_dir, paste0(gsub("[^A-Za-z0-9]+", "_", nm), ".rds"))
  if (file.exists(file)) next
  t0 <- proc.time()[["elapsed"]]
  saveRDS(base_fits(elections[[nm]]), file)
  cat(sprintf("%-40s K = %3d  %5.1f s\n", nm, nrow(elections[[nm]]$x),
              proc.time()[["elapsed"]] - t0))
}

# ---- extra fits, cached too: cheap reference choices and LP refinements ----
extra_fits <- function(e, base) {
  x <- e$x; y <- e$y
  big_r <- which.max(colSums(x)); big_c <- which.max(colSums(y))
  fits <- list()
  fits$bvn_bigpair <- timed(tramvel(x, y, method = "bvn", ref_row = big_r,
                                    ref_col = big_c)$counts)
  fits$yule_bigpair <- timed(tramvel(x, y, method = "yule", ref_row = big_r,
                                     ref_col = big_c)$counts)
  fits$yule_rows_bigcol <- timed(tramvel(x, y, method = "yule", ref_col = big_c)$counts)
  fits$bvn_bigrow_cols <- timed(tramvel(x, y, method = "bvn", ref_row = big_r)$counts)
  # LP refinement: the two-step unit LP started from an ensemble's table
  M <- unit_lp_matrix(ncol(x), ncol(y))
  ens <- (base$bvn_every$cube + base$yule_every$cube) / 2
  fits$lp_from_ens <- timed(unit_lp(row_props(overall(ens)), x, y, "lpsolve", M))
  fits$lp_from_ens$seconds <- fits$lp_from_ens$seconds + base$bvn_every$seconds +
    base$yule_every$seconds
  fits$lp_from_goodman <- timed(unit_lp(row_props(overall(base$goodman$cube)), x, y,
                                        "lpsolve", M))
  fits$lp_from_goodman$seconds <- fits$lp_from_goodman$seconds + base$goodman$seconds
  fits
}

docs_rows <- c("default", "previous_default", "goodman", "bvn_every", "yule_every",
               "yule_rows_bigcol", "independence", "lp_hom", "lp_two_step", "lp_iter10")
refit_every <- as.integer(Sys.getenv("TRAMVEL_REAL_REFIT_EVERY", "10"))
results <- list()
for (nm in names(elections)) {
  e <- elections[[nm]]
  key <- gsub("[^A-Za-z0-9]+", "_", nm)
  base <- readRDS(file.path(cache_dir, paste0(key, ".rds")))
  file <- file.path(cache_dir, paste0(key, "-extra.rds"))
  if (!file.exists(file)) saveRDS(extra_fits(e, base), file)
  fits <- c(base, readRDS(file))
  fits$lp_iter20 <- NULL   # recorded by an earlier version of this script
  fits$default <- NULL     # the default as it was when the base was cached
  file <- file.path(cache_dir, paste0(key, "-default.rds"))
  version <- as.character(utils::packageVersion("tramvel"))
  shipped <- if (file.exists(file)) readRDS(file)
  if (is.null(shipped) || !identical(shipped$version, version)) {
    # The default runs the ensemble on every electorate here, whose members
    # are the cached goodman, bvn and yule fits: its table is their mean.
    # Every `refit_every`-th electorate is fitted through tramvel() itself
    # (and timed), and the two must agree.
    members <- (fits$goodman$cube + fits$bvn_every$cube + fits$yule_every$cube) / 3
    g <- suppressWarnings(tramvel(e$x, e$y, method = "goodman"))
    refit <- which(names(elections) == nm) %% refit_every == 1L
    if (refit) {
      t0 <- proc.time()[["elapsed"]]
      f <- suppressWarnings(tramvel(e$x, e$y))
      seconds <- proc.time()[["elapsed"]] - t0
      stopifnot(f$chosen == "ensemble",
                isTRUE(all.equal(unname(f$counts), unname(members), tolerance = 1e-8)))
      cube <- f$counts
    } else {
      stopifnot(tramvel:::ensemble_affordable(e$x, e$y), ncol(e$x) > 2L || ncol(e$y) > 2L)
      cube <- members
      seconds <- fits$goodman$seconds + fits$bvn_every$seconds + fits$yule_every$seconds
    }
    shipped <- list(version = version, cube = cube, diagnostic = g$diagnostic,
                    refit = refit, seconds = seconds)
    saveRDS(shipped, file)
  }
  fits$default <- shipped[c("cube", "seconds")]
  fits$previous_default <- if (isTRUE(shipped$diagnostic > 0.03)) {
    fits$yule_rows_bigcol
  } else {
    fits$goodman
  }
  cube <- lapply(fits, `[[`, "cube")
  sec <- vapply(fits, `[[`, numeric(1), "seconds")
  # candidates: name -> list(cube, seconds)
  mix <- function(parts, w = rep(1, length(parts))) {
    list(cube = Reduce(`+`, Map(function(p, wi) wi * cube[[p]], parts, w)) / sum(w),
         seconds = sum(sec[unique(parts)]))
  }
  cands <- lapply(names(fits), function(p) list(cube = cube[[p]], seconds = sec[[p]]))
  names(cands) <- names(fits)
  cands <- c(cands, list(
    "mean bvn+yule every" = mix(c("bvn_every", "yule_every")),
    "mean bvn+yule every+goodman" = mix(c("bvn_every", "yule_every", "goodman")),
    "mean bvn+yule every+lp_two_step" = mix(c("bvn_every", "yule_every", "lp_two_step")),
    "mean bvn+yule every+lp_iter10" = mix(c("bvn_every", "yule_every", "lp_iter10")),
    "mean bvn+yule every+lp_from_ens" = mix(c("bvn_every", "yule_every", "lp_from_ens")),
    "mean bvn+yule every+lp_from_goodman" = mix(c("bvn_every", "yule_every", "lp_from_goodman")),
    "mean bvn+yule(goodman start) every" = mix(c("bvn_every", "yule_every_gstart")),
    "mean bvn+yule+yule(gstart) every" = mix(c("bvn_every", "yule_every", "yule_every_gstart")),
    "mean bvn 2 : yule 1 every" = mix(c("bvn_every", "yule_every"), c(2, 1)),
    "mean bvn 1 : yule 2 every" = mix(c("bvn_every", "yule_every"), c(1, 2)),
    "mean bvn+yule every, goodman 1/4" =
      mix(c("bvn_every", "yule_every", "goodman"), c(1.5, 1.5, 1)),
    "mean lp_from_ens+lp_from_goodman" = mix(c("lp_from_ens", "lp_from_goodman")),
    "mean bvn+yule every+goodman+yule rows x bigcol+bvn bigpair" =
      mix(c("bvn_every", "yule_every", "goodman", "yule_rows_bigcol", "bvn_bigpair")),
    "mean bvn+yule every+yule rows x bigcol+bvn bigpair" =
      mix(c("bvn_every", "yule_every", "yule_rows_bigcol", "bvn_bigpair")),
    "cheap: mean bvn bigpair+yule bigpair" = mix(c("bvn_bigpair", "yule_bigpair")),
    "cheap: mean bvn bigpair+yule bigpair+goodman" =
      mix(c("bvn_bigpair", "yule_bigpair", "goodman")),
    "cheap: mean yule rows x bigcol+goodman" = mix(c("yule_rows_bigcol", "goodman")),
    "cheap: mean yule rows x bigcol+bvn bigpair" = mix(c("yule_rows_bigcol", "bvn_bigpair")),
    "cheap: mean yule rows x bigcol+bvn bigpair+goodman" =
      mix(c("yule_rows_bigcol", "bvn_bigpair", "goodman")),
    "cheap: mean yule rows x bigcol+bvn bigrow x cols" =
      mix(c("yule_rows_bigcol", "bvn_bigrow_cols")),
    "cheap: mean yule rows x bigcol+lp_from_goodman" =
      mix(c("yule_rows_bigcol", "lp_from_goodman")),
    "cheap: mean yule rows x bigcol+bvn bigpair+lp_from_goodman" =
      mix(c("yule_rows_bigcol", "bvn_bigpair", "lp_from_goodman"))
  ))
  # the candidates the docs show, unless TRAMVEL_REAL_ALL=1 asks for every one
  if (Sys.getenv("TRAMVEL_REAL_ALL") != "1") cands <- cands[intersect(names(cands), docs_rows)]
  results[[nm]] <- do.call(rbind, lapply(names(cands), function(cn) {
    cb <- fit_margins(cands[[cn]]$cube, e$x, e$y)
    data.frame(year = e$year, district = e$district, K = nrow(e$x), I = ncol(e$x),
               J = ncol(e$y), candidate = cn,
               error = misallocated(overall(cb), e$truth),
               seconds = cands[[cn]]$seconds)
  }))
}
res <- do.call(rbind, results)
rownames(res) <- NULL
utils::write.csv(res, "build/real.csv", row.names = FALSE)

summ <- do.call(rbind, lapply(split(res, res$candidate), function(d) {
  yr <- function(y, f) f(d$error[d$year == y])
  data.frame(candidate = d$candidate[1],
             m2002 = yr(2002, mean), m2005 = yr(2005, mean), m2008 = yr(2008, mean),
             all = mean(d$error), median = stats::median(d$error),
             w2002 = yr(2002, max), w2005 = yr(2005, max), w2008 = yr(2008, max),
             worst = max(d$error), seconds = mean(d$seconds))
}))
summ <- summ[order(summ$all), ]
rownames(summ) <- NULL
options(width = 200)
print(format(summ, digits = 3))
num <- summ[-1]
md <- c("| candidate | mean 2002 | mean 2005 | mean 2008 | mean all | median all | worst 2002 | worst 2005 | worst 2008 | worst all | s per electorate |",
        paste0("|", strrep("---|", 11)),
        paste0("| ", summ$candidate, " | ",
               apply(formatC(as.matrix(num), format = "f", digits = 2), 1, paste,
                     collapse = " | "), " |"))
writeLines(md, "build/real.md")

# The docs' table: the default, its members and the baselines a user can
# pick, and the peers; then where the default loses to the best peer.
shown <- c(
  'default (`"auto"`: here the ensemble)' = "default",
  'previous default (regression or Yule by the diagnostic)' = "previous_default",
  '`"goodman"`' = "goodman",
  '`"bvn"`, every pair' = "bvn_every",
  '`"yule"`, every pair' = "yule_every",
  '`"yule"`, every row x largest column' = "yule_rows_bigcol",
  '`"independence"`' = "independence",
  "peer: LP under homogeneity" = "lp_hom",
  "peer: two-step unit LP" = "lp_two_step",
  "peer: iterated unit LP (10 passes)" = "lp_iter10")
row <- function(label, cand) {
  d <- res[res$candidate == cand, ]
  v <- c(vapply(c(2002, 2005, 2008), function(y) mean(d$error[d$year == y]), 1),
         mean(d$error), stats::median(d$error), max(d$error))
  paste0("| ", label, " | ", paste(formatC(v, format = "f", digits = 1), collapse = " | "),
         " | ", formatC(mean(d$seconds), format = "f", digits = 2), " |")
}
def <- res[res$candidate == "default", ]
peer <- res[res$candidate == "lp_iter10", ]
peer <- peer[match(paste(def$year, def$district), paste(peer$year, peer$district)), ]
lose <- def$error > peer$error
loss <- def$error[lose] - peer$error[lose]
gain <- peer$error[!lose] - def$error[!lose]
note <- sprintf(paste0(
  "The default loses to the best peer (the iterated unit LP) in %d of the %d ",
  "electorates (%.0f%%), by %.1f points on average there and %.1f at most; ",
  "where it wins, it wins by %.1f points on average. Seconds are per ",
  "electorate on one core of a shared machine."),
  sum(lose), nrow(def), 100 * mean(lose), mean(loss), max(loss), mean(gain))
write_result("real", c(
  "| method | 2002 | 2005 | 2008 | all 208 | median | worst | s |",
  "|---|---|---|---|---|---|---|---|",
  unlist(Map(row, names(shown), shown)), "", strwrap(note, width = 74)))
cat("Wrote build/real.csv, build/real.md and inst/study/results/real.md\n")
