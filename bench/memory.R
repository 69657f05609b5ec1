# Peak memory of the calling session during a fit (the default: here the
# local fits) in the contextual world, 10 x 10, sequentially and on 2 local
# workers, measured as a user meets it: a fresh R process that reads its
# data from a file and fits.
#
# For every K, one process simulates the data and saves it (uncompressed)
# to a file; then, for 1 and for 2 workers, a fresh process loads tramvel,
# reads that file, starts the workers (on 2), collects the garbage, notes
# its resident size, fits, and notes its peak (VmHWM in /proc/self/status,
# which only ever grows: hence a process per run). Simulating in the
# measuring process would flatter the fit: memory the simulation freed stays
# with the process, and the fit reuses it without raising the peak.
#
# Run from the repository root:
#   Rscript bench/memory.R [K ...]          (default K = 50,000 and 200,000)
#   Rscript bench/memory.R --quick          (K = 20,000)
#   Rscript bench/memory.R --method=yule [K ...]
#                                           (a method other than the default;
#                                           "yule" is the Yule reweighting
#                                           with every row and the largest
#                                           column)
# TRAMVEL_LIB names the library holding the build to measure (see
# bench/setup.R). The figure that matters is the growth of the peak over the
# resident size just before the fit, as a multiple of the size of the
# returned counts (fit$counts, I x J x K doubles with their names); the aim
# is at most 3.5 at K = 50,000 and at most 3 at K = 200,000. `check` is a
# digest of the fit (the method that ran, the iterations of its
# reference-pair fits and the sum of the squared counts), the same on every
# plan and for every build that gives the same estimate.
#
# Measured on a 2-core machine shared with other work (so the seconds say
# little; the memory figures do not depend on the load), growth / counts
# (counts 41 MB at K = 50,000 and 165 MB at K = 200,000):
#   The Yule reweighting, start cube built inside the native call, freed
#   memory handed back to the system (before the changes below):
#       K =  50,000: 2.76 sequential, 2.48 on 2 workers
#       K = 200,000: 2.55 sequential, 2.47 on 2 workers
#   The default (the local fits: an ensemble of regression and the Yule
#   reweighting nested in the final fitting), check "local 1106107363.98..."
#   at K = 50,000 and "local 4436130270.207..." at K = 200,000:
#     members' cubes added in place, regression's cube built in blocks:
#       K =  50,000: 6.04 sequential, 6.26 on 2 workers
#     each fitted cube written over the method's cube in place, the cubes
#     handed over with no second reference, the reweighting run first and
#     the ensemble's sum made at its first member, spread tables and sums
#     by native code with no temporaries, garbage collected between steps:
#       K =  50,000: 2.85 sequential, 2.74 on 2 workers
#       K = 200,000: 2.89 sequential, 2.91 on 2 workers
#   The Yule reweighting after those changes (--method=yule), check
#   "yule 1010... 815655493.647..." at K = 50,000:
#       K =  50,000: 2.83 sequential, 2.71 on 2 workers
#       K = 200,000: 2.64 sequential, 2.70 on 2 workers
#   The default with EM in the local groups, check "local 1010...
#   4470212443.753..." at K = 200,000:
#     EM's result list held in R's unwind-protect token (a second reference
#     to its cube, which the final fitting then copied):
#       K = 200,000: 3.49 sequential, 3.83 on 2 workers
#     without it: 2.86 sequential, 3.62 on 2 workers (--method=local, no
#     EM: 2.89 and 3.62; --method=goodman and --method=em: 2.48 and 2.64;
#     --method=yule: 2.62 and 3.50, against 2.64 and 2.70 above). On 2
#     workers the peak was within the Yule member's streamed pair fits:
#     the session made the routines' margins once and sent them with every
#     fit (the session's resident size sampled through a default fit: 2.75
#     cubes above its start while they streamed, 3.7 as a cube arrived).
#     Made by each fit from the counts on large problems again:
#       K = 200,000: 2.91 sequential, 2.91 on 2 workers (--method=yule on
#       2 workers: 2.69)
# Sequentially the peak is a reweighting fit's native call (the running
# sum of the fits before it, the cube the call returns and its working
# values, beside the counts and their canonical copy), or the final fitting
# of a member (the ensemble's sum and the cube being fitted in place). On
# 2 workers the calling session holds the running sums and one arriving
# cube; the fits' own memory is in the workers.
args <- commandArgs(trailingOnly = TRUE)

status_mb <- function(field) {
  line <- grep(paste0("^", field), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

method_arg <- grep("^--method=", args, value = TRUE)
method <- if (length(method_arg)) sub("^--method=", "", method_arg[[1L]]) else "auto"

# The fit measured: the default, or `method` (the Yule reweighting with every
# row and the largest column for "yule").
fit_measured <- function(x, y, method) {
  if (method == "yule") {
    tramvel(x, y, method = "yule", ref_col = names(which.max(colSums(y))))
  } else {
    tramvel(x, y, method = method)
  }
}

if (length(args) >= 3L && args[[1L]] == "--make") {
  source("bench/setup.R")
  sim <- simulate_elections(K = as.integer(args[[2L]]), I = 10, J = 10,
                            world = "contextual", seed = 7)
  saveRDS(list(x = sim$x, y = sim$y), args[[3L]], compress = FALSE)
  quit(save = "no")
}

if (length(args) >= 3L && args[[1L]] == "--one") {
  source("bench/setup.R")
  file <- args[[2L]]
  workers <- as.integer(args[[3L]])
  d <- readRDS(file)
  if (workers > 1L) {
    future::plan("multisession", workers = workers)
    invisible(future::value(future::future(NULL)))
  }
  gc()
  before <- status_mb("VmRSS")
  seconds <- system.time(fit <- fit_measured(d$x, d$y, method))[["elapsed"]]
  peak <- status_mb("VmHWM")
  counts_mb <- as.numeric(utils::object.size(fit$counts)) / 2^20
  cat(sprintf("%d\t%d\t%.1f\t%.0f\t%.0f\t%.0f\t%.2f\t%s\n", nrow(d$x), workers,
              seconds, counts_mb, before, peak, (peak - before) / counts_mb,
              paste(fit$steps, paste(fit$iter, collapse = ""),
                    format(sum(fit$counts^2), digits = 17))))
  future::plan("sequential")
  quit(save = "no")
}

source("bench/setup.R")
Ks <- suppressWarnings(as.integer(args[!startsWith(args, "--")]))
Ks <- Ks[!is.na(Ks)]
if (!length(Ks)) Ks <- if (quick) 20000L else c(50000L, 200000L)
rscript <- file.path(R.home("bin"), "Rscript")
cat("K\tworkers\tseconds\tcounts_MB\tbefore_MB\tpeak_MB\tgrowth/counts\tcheck\n")
for (K in Ks) {
  file <- tempfile(sprintf("tramvel-memory-%d-", K), fileext = ".rds")
  system2(rscript, c("bench/memory.R", "--make", K, file))
  for (workers in c(1L, 2L)) {
    system2(rscript, c("bench/memory.R", "--one", file, workers, paste0("--method=", method)))
  }
  unlink(file)
}
