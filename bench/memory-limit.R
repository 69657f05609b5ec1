# The default fit under a cap on the address space of its R process
# (`ulimit -v`), in the contextual world, 10 x 10, sequentially: whether it
# completes, and if not, how soon it stops and what its error says. Each
# run is a fresh R process started by a shell with the cap set.
# Run from the repository root (Linux):
#   Rscript bench/memory-limit.R [K] [cap in MB ...]
#   (default K = 200,000; caps 2048 and 800 MB)
#
# Measured at K = 200,000 on a 2-core machine:
#   2048 MB: completes, in 135 s on a quiet machine (182 s with other
#            work beside it). The code before the reference-pair fits were
#            combined as they arrived was reported to fail at its 10th fit,
#            after 158 s.
#    800 MB: stops at the first reference-pair fit, after 2 s: "The fit
#            with reference row 'o1' and reference column 'd2' failed:
#            cannot allocate vector of size 152.6 Mb. No partial result is
#            returned."
args <- commandArgs(trailingOnly = TRUE)

if (length(args) >= 2L && args[[1L]] == "--one") {
  source("bench/setup.R")
  K <- as.integer(args[[2L]])
  sim <- simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 7)
  x <- sim$x
  y <- sim$y
  rm(sim)
  invisible(gc())
  outcome <- NULL
  seconds <- system.time(outcome <- tryCatch({
    fit <- tramvel(x, y)
    paste("completes:", fit$description)
  }, error = function(e) paste("error:", conditionMessage(e))))[["elapsed"]]
  cat(sprintf("%.1f s: %s\n", seconds, outcome))
  quit(save = "no")
}

K <- if (length(args)) as.integer(args[[1L]]) else 200000L
caps <- if (length(args) > 1L) as.integer(args[-1L]) else c(2048L, 800L)
for (cap in caps) {
  cat(sprintf("K = %d, cap %d MB: ", K, cap))
  cmd <- sprintf("ulimit -v %d && exec '%s' bench/memory-limit.R --one %d",
                 cap * 1024L, file.path(R.home("bin"), "Rscript"), K)
  out <- system2("sh", c("-c", shQuote(cmd)), stdout = TRUE, stderr = TRUE)
  cat(utils::tail(out, 1L), "\n")
}
