# Peak memory of the calling session during the default fit (10 Yule
# reference-pair fits, combined by their mean) in the contextual world,
# 10 x 10, sequentially and on 2 local workers. Each run is a fresh R
# process, since the peak (VmHWM in /proc/self/status) only ever grows.
# Run from the repository root:
#   Rscript bench/memory.R [K]          (default K = 200,000)
# The figure that matters is the growth of the peak over the session's
# resident size just before the fit, as a multiple of the size of the
# returned counts (fit$counts, I x J x K doubles).
#
# Measured on a 2-core machine (growth / counts; the bound aimed at is 3):
#   K =  20,000, all ten result cubes held at once:       17.9 sequential, 18.7 on 2 workers
#   K =  20,000, one batch of fits per worker at a time:   6.7 sequential,  8.1 on 2 workers
#   K =  20,000, fits streamed into a running sum:         2.65 sequential, 2.60 on 2 workers
#   K =  50,000, the same:                                 2.81 sequential, 2.04 on 2 workers
#   K = 200,000, the same:                                 2.78 sequential, 1.90 on 2 workers
#     (157 s sequential, 119 s on 2 workers; counts 165 MB, peak growth
#     459 MB and 313 MB)
# At small K fixed costs dominate, and the multiple is large: 11.75
# sequential and 6.71 on 2 workers at K = 5,000, where the counts are 4 MB
# and the peak grows by 49 MB and 28 MB.
# Sequentially the peak is a reference-pair fit's call of the Yule routine:
# the running sum of the fits before it, the start it reads and the cube it
# returns, plus its per-unit working values (a tenth of a cube). On 2
# workers the calling session holds the running sum and one arriving
# cube; the fits' own memory is in the workers.
args <- commandArgs(trailingOnly = TRUE)

if (length(args) >= 2L && args[[1L]] == "--one") {
  source("bench/setup.R")
  K <- as.integer(args[[2L]])
  workers <- as.integer(args[[3L]])
  status_mb <- function(field) {
    line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  sim <- simulate_elections(K = K, I = 10, J = 10, world = "contextual", seed = 7)
  if (workers > 1L) {
    future::plan("multisession", workers = workers)
    invisible(future::value(future::future(NULL)))
  }
  gc()
  before <- status_mb("VmRSS")
  seconds <- system.time(fit <- tramvel(sim$x, sim$y))[["elapsed"]]
  peak <- status_mb("VmHWM")
  counts_mb <- as.numeric(utils::object.size(fit$counts)) / 2^20
  cat(sprintf("%d\t%d\t%.1f\t%.0f\t%.0f\t%.0f\t%.2f\t%s\n", K, workers, seconds,
              counts_mb, before, peak, (peak - before) / counts_mb,
              digest <- paste(fit$steps, sum(fit$counts))))
  quit(save = "no")
}

K <- if (length(args)) as.integer(args[[1L]]) else 200000L
cat("K\tworkers\tseconds\tcounts_MB\tbefore_MB\tpeak_MB\tgrowth/counts\tcheck\n")
for (workers in c(1L, 2L)) {
  system2(file.path(R.home("bin"), "Rscript"),
          c("bench/memory.R", "--one", K, workers))
}
