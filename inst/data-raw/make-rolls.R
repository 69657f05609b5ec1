# Makes the bundled example data `rolls` and `rolls_truth`: two synthetic
# elections in 200 polling units whose rolls changed in between, with
# every unit's entries (young people who came of age, people who moved in)
# and exits (deaths, moves out) known, drawn by simulate_elections(), so
# the true transfer table, with its entry rows and exit columns, is known.
# Run from the package root, with the package installed:
#   Rscript inst/data-raw/make-rolls.R
.libPaths(c(normalizePath("build/lib", mustWork = FALSE), .libPaths()))
library(tramvel)

source(file.path("inst", "data-raw", "transfer.R"))

# Deaths are more common among the voters of the older parties (the right,
# then the centre); moves out are the same for everyone. The young lean to
# the new party and to abstention; people who moved in vote much like the
# rest.
sim <- simulate_elections(K = 200, size = 800, heterogeneity = 0.3, skew = 0.3,
                          spread = 0.5, transfer = transfer,
                          entry = 0.08, exit = 0.08,
                          entry_kinds = c(young = 0.5, moved_in = 0.5),
                          exit_kinds = c(died = 0.5, moved_out = 0.5),
                          exit_by_origin = cbind(died = c(0.8, 1.3, 1.6, 0.8),
                                                 moved_out = 1),
                          newcomers = rbind(young = c(0.10, 0.08, 0.07, 0.30, 0.45),
                                            moved_in = c(0.20, 0.15, 0.18, 0.12, 0.35)),
                          seed = 20240701)

x <- sim$x
y <- sim$y
colnames(x) <- paste0(colnames(x), "_1")
colnames(y) <- paste0(colnames(y), "_2")
rolls <- data.frame(x, y, sim$entries, sim$exits, check.names = FALSE)
for (v in names(rolls)) rolls[[v]] <- as.integer(rolls[[v]])
rownames(rolls) <- rownames(x)

rolls_truth <- sim$truth
storage.mode(rolls_truth) <- "integer"
dimnames(rolls_truth) <- list(
  origin = c(colnames(x), colnames(sim$entries)),
  destination = c(colnames(y), colnames(sim$exits)),
  unit = rownames(x))

save(rolls, rolls_truth, file = "data/rolls.rda", compress = "xz", version = 2)
