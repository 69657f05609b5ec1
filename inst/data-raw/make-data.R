# Makes the bundled example data `elections` and `elections_truth`:
# synthetic elections drawn by simulate_elections(), so the true transfer
# table is known. Run from the package root, with the package installed:
#   Rscript inst/data-raw/make-data.R
.libPaths(c(normalizePath("build/lib", mustWork = FALSE), .libPaths()))
library(tramvel)

source(file.path("inst", "data-raw", "transfer.R"))

sim <- simulate_elections(K = 200, size = 800, heterogeneity = 0.3,
                          skew = 0.3, spread = 0.5, transfer = transfer,
                          seed = 20240501)

x <- sim$x
y <- sim$y
colnames(x) <- paste0(colnames(x), "_1")
colnames(y) <- paste0(colnames(y), "_2")
elections <- data.frame(x, y, check.names = FALSE)
storage.mode(sim$truth) <- "integer"
for (v in names(elections)) elections[[v]] <- as.integer(elections[[v]])

elections_truth <- sim$truth
dimnames(elections_truth) <- list(origin = colnames(x),
                                  destination = colnames(y),
                                  unit = rownames(x))

save(elections, elections_truth, file = "data/elections.rda",
     compress = "xz", version = 2)
