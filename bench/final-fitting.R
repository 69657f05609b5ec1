# The default fit's time on small problems: tramvel(e$x, e$y) on every
# shipped New Zealand electorate (2002, 2005 and 2008: 208 tables of 30 to
# 700 polling places), sequentially. Each electorate is fitted `--reps`
# times (default 3) after one warm-up fit of the first one; its time is the
# median of its reps, and the figure reported is the mean over the
# electorates (with the total and the quartiles). On a machine shared with
# other work the seconds move by some per cent from run to run: compare
# builds in runs made one right after the other.
#
# Run from the repository root:
#   Rscript bench/final-fitting.R [--reps=3] [--save=FILE] [--profile=FILE]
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

invisible(tramvel(data[[1L]]$x, data[[1L]]$y))  # warm-up
seconds <- numeric(length(data))
fits <- vector("list", length(data))
for (i in seq_along(data)) {
  e <- data[[i]]
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    times[r] <- system.time(fit <- tramvel(e$x, e$y))[["elapsed"]]
  }
  seconds[i] <- stats::median(times)
  if (nzchar(save_to)) fits[[i]] <- fit$counts
}
q <- stats::quantile(seconds, c(0.25, 0.5, 0.75))
cat(sprintf("mean %.4f s per electorate table (quartiles %.4f, %.4f, %.4f; total %.1f s)\n",
            mean(seconds), q[[1]], q[[2]], q[[3]], sum(seconds)))
if (nzchar(save_to)) {
  names(fits) <- paste(cases$year, cases$district)
  saveRDS(fits, save_to)
  cat("counts saved to", save_to, "\n")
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
