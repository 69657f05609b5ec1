# The default fit's time on small problems: tramvel(e$x, e$y) on every
# shipped New Zealand electorate (2002, 2005 and 2008: 208 tables of 30 to
# 700 polling places), sequentially. Each electorate is fitted `--reps`
# times (default 3) after one warm-up fit of the first one; its time is the
# median of its reps, and the figure reported is the mean over the
# electorates (with the total and the quartiles), in elapsed seconds and in
# the processor seconds of the R process. On a machine shared with other
# work the elapsed seconds can be several times the processor seconds and
# move from run to run: compare builds in runs made one right after the
# other, and by their processor seconds.
#
# Run from the repository root:
#   Rscript bench/final-fitting.R [--reps=3] [--save=FILE] [--profile=FILE]
#     --reps=0        only the final fitting alone (below), no default fits
#     --save=FILE     saves every fit's counts, to compare two builds with
#                     identical() (e.g. before and after a change)
#     --profile=FILE  also profiles one fit of every electorate with Rprof
#                     (into FILE) and prints where the time goes: the
#                     functions with the largest total and self times
# TRAMVEL_LIB names the library holding the build to measure (see
# bench/setup.R).
#
# Measured on a 2-core machine shared with other work (mean seconds per
# electorate table; the peer this is judged against takes 0.017 s):
#   the final fitting's per-unit loop in R, calling IPF2_cpp per unit, with
#   a collection of the youngest garbage every 100 units and after sorting
#   the units into their canonical order:              see the notes below
source("bench/setup.R")

option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1L]]) else default
}
reps <- as.integer(option("reps", "3"))
save_to <- option("save", "")
profile_to <- option("profile", "")

cases <- do.call(rbind, lapply(c(2002L, 2005L, 2008L), function(year) {
  data.frame(year = year, district = nz_districts(year))
}))
data <- lapply(seq_len(nrow(cases)), function(i) {
  nz_electorate(cases$year[i], cases$district[i])
})
units <- vapply(data, function(e) nrow(e$x), numeric(1))
cat(sprintf("%d electorates, %d to %d units (median %d), %d reps each\n",
            length(data), min(units), max(units), as.integer(stats::median(units)),
            reps))

# The final fitting alone, on every electorate: the native loop
# (fit_block()) against the same loop in R (fit_block_in_r(), kept with the
# tests as the reference), on a start cube of every unit's independence
# table with noise and about 5% of its cells 0 (so that some units need the
# blends), in processor seconds summed over the electorates, and whether the
# two give identical results.
fitting_block <- function(e, seed) {
  set.seed(seed)
  x <- e$x
  y <- e$y
  K <- nrow(x)
  I <- ncol(x)
  J <- ncol(y)
  cube <- array(0, c(I, J, K))
  for (k in seq_len(K)) cube[, , k] <- outer(x[k, ], y[k, ]) / sum(x[k, ])
  cube <- cube * stats::rlnorm(length(cube), 0, 0.5) * (stats::runif(length(cube)) > 0.05)
  list(cube = cube, x = x, y = y, tol = tramvel:::margin_tol,
       blends = c(1e-4, 1e-2, 1e-1))
}
reference <- "tests/testthat/helper-fit-units.R"
if (file.exists(reference)) {
  in_r <- new.env(parent = asNamespace("tramvel"))
  sys.source(reference, in_r)
  blocks <- lapply(seq_along(data), function(i) fitting_block(data[[i]], i))
  cpu_of <- function(fun) {
    out <- NULL
    t <- system.time(out <- lapply(blocks, fun))
    list(seconds = t[["user.self"]] + t[["sys.self"]], out = out)
  }
  native <- cpu_of(tramvel:::fit_block)
  loop <- cpu_of(in_r$fit_block_in_r)
  cat(sprintf(paste0("final fitting alone, processor seconds over the %d electorates: ",
                     "R loop %.2f s, native %.2f s (%.1f times faster); identical: %s\n"),
              length(blocks), loop$seconds, native$seconds,
              loop$seconds / native$seconds, identical(native$out, loop$out)))
}

if (reps > 0L) {
  invisible(tramvel(data[[1L]]$x, data[[1L]]$y))  # warm-up
  # per electorate, the median over its reps of the elapsed seconds and of
  # the processor seconds (user and system) of this process: on a machine
  # shared with other work the processor time says more about the code
  elapsed <- cpu <- numeric(length(data))
  fits <- vector("list", length(data))
  for (i in seq_along(data)) {
    e <- data[[i]]
    times <- matrix(0, reps, 2)
    for (r in seq_len(reps)) {
      t <- system.time(fit <- tramvel(e$x, e$y))
      times[r, ] <- c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]])
    }
    elapsed[i] <- stats::median(times[, 1])
    cpu[i] <- stats::median(times[, 2])
    if (nzchar(save_to)) fits[[i]] <- fit$counts
  }
  for (what in c("elapsed", "processor")) {
    seconds <- if (what == "elapsed") elapsed else cpu
    q <- stats::quantile(seconds, c(0.25, 0.5, 0.75))
    cat(sprintf("%-9s mean %.4f s per electorate table (quartiles %.4f, %.4f, %.4f; total %.1f s)\n",
                what, mean(seconds), q[[1]], q[[2]], q[[3]], sum(seconds)))
  }
  if (nzchar(save_to)) {
    names(fits) <- paste(cases$year, cases$district)
    saveRDS(fits, save_to)
    cat("counts saved to", save_to, "\n")
  }
}

if (nzchar(profile_to)) {
  Rprof(profile_to, interval = 0.002)
  for (e in data) invisible(tramvel(e$x, e$y))
  Rprof(NULL)
  p <- summaryRprof(profile_to)
  cat(sprintf("\nProfile of one fit per electorate (%.1f s sampled)\n",
              p$sampling.time))
  cat("by total time (the function and what it calls):\n")
  print(utils::head(p$by.total[, c("total.time", "total.pct")], 30))
  cat("by self time:\n")
  print(utils::head(p$by.self[, c("self.time", "self.pct")], 20))
}
