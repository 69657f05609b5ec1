# The default's time per electorate table against the EM peer's, measured
# in one run on the same tables: the 208 New Zealand electorates shipped
# with the package (nz_electorate()), each fitted by tramvel(x, y), by
# method = "em", and by the peer fastei's run_em() with its defaults where
# the peer is installed (../shared/peers/install.sh puts it in
# $HOME/peers/lib, or TRAMVEL_PEER_LIB; never a dependency of the package).
# The fits alternate table by table, so that a load on the machine weighs
# on both alike. Reports the mean and median seconds per table and the
# ratio of the means; the target is a default at most 5 times the peer's.
# Run from the repository root: Rscript bench/peer.R [--quick]
source("bench/setup.R")
peer_lib <- Sys.getenv("TRAMVEL_PEER_LIB", file.path(Sys.getenv("HOME"), "peers", "lib"))
have_peer <- requireNamespace("fastei", lib.loc = peer_lib, quietly = TRUE)
if (!have_peer) cat("The peer fastei is not installed: timing tramvel alone.\n")
problems <- unlist(lapply(c(2002L, 2005L, 2008L), function(year) {
  lapply(nz_districts(year), function(d) nz_electorate(year, d))
}), recursive = FALSE)
if (quick) problems <- problems[seq(1, length(problems), by = 8)]
seconds <- function(expr) {
  started <- proc.time()[["elapsed"]]
  suppressWarnings(suppressMessages(force(expr)))
  proc.time()[["elapsed"]] - started
}
times <- t(vapply(problems, function(e) {
  c(default = seconds(tramvel(e$x, e$y)),
    em = seconds(tramvel(e$x, e$y, method = "em")),
    peer = if (have_peer) seconds(fastei::run_em(X = e$y, W = e$x)) else NA_real_)
}, numeric(3)))
cat(sprintf("%d electorate tables (%d to %d units)\n", length(problems),
            min(vapply(problems, function(e) nrow(e$x), 0L)),
            max(vapply(problems, function(e) nrow(e$x), 0L))))
for (m in colnames(times)) {
  if (all(is.na(times[, m]))) next
  cat(sprintf("%-8s mean %.4f s, median %.4f s per table%s\n", m, mean(times[, m]),
              stats::median(times[, m]),
              if (have_peer && m != "peer") sprintf("  (%.1f x the peer's mean)",
                                                    mean(times[, m]) / mean(times[, "peer"])) else ""))
}
