# Makes the worked example shipped in inst/extdata: the results of two
# synthetic elections as two CSV files, one row per polling station with a
# key column `unit`, as they come from an electoral office:
#   election1.csv  unit, left, centre, right, abstain
#   election2.csv  unit, left, centre, right, new, abstain
# and the true transfer table of the stations found in both files,
#   truth.csv      origin, destination, count (long form)
# Between the elections the electorate changes (newcomers and leavers, drawn
# by simulate_elections()), some stations are merged, some renamed, a few
# closed and a few opened, and the second file lists the stations in
# another order. Run from the package root, with the package installed:
#   Rscript inst/data-raw/make-csv.R
.libPaths(c(normalizePath("build/lib", mustWork = FALSE), .libPaths()))
library(tramvel)

source(file.path("inst", "data-raw", "transfer.R"))

# 244 stations: 240 that exist at the first election and 4 opened for the
# second. Newcomers lean to the new party and to abstention.
K <- 244
sim <- simulate_elections(K = K, size = 600, heterogeneity = 0.3, skew = 0.3,
                          spread = 0.5, transfer = transfer, entry = 0.08,
                          exit = 0.04,
                          newcomers = c(0.15, 0.10, 0.10, 0.25, 0.40),
                          seed = 20240611)
districts <- rep(c("A", "B", "C", "D"), each = 61)
key <- paste0(districts, "-", sprintf("%03d", rep(1:61, 4)))
truth <- sim$truth
dimnames(truth)$unit <- key
x <- sim$x
y <- sim$y
rownames(x) <- rownames(y) <- key

opened <- key[c(61, 122, 183, 244)]   # only at the second election
closed <- key[c(20, 140, 201)]        # only at the first election
merged <- list(c("A-010", "A-011"), c("B-030", "B-031"), c("C-045", "C-046"))
renamed <- c("A-033" = "A-133", "B-005" = "B-105", "C-012" = "C-112",
             "D-050" = "D-150")

first <- x[setdiff(key, opened), , drop = FALSE]
second <- y[setdiff(key, closed), , drop = FALSE]
# merged stations: one row under a new key at the second election
merged_keys <- paste0(c("A", "B", "C"), "-9", sprintf("%02d", seq_along(merged)))
for (m in seq_along(merged)) {
  total <- colSums(second[merged[[m]], , drop = FALSE])
  second <- rbind(second[!rownames(second) %in% merged[[m]], , drop = FALSE],
                  matrix(total, 1, dimnames = list(merged_keys[m], colnames(second))))
}
rownames(second)[match(names(renamed), rownames(second))] <- renamed
set.seed(7)
second <- second[sample(nrow(second)), , drop = FALSE]

as_table <- function(m) {
  storage.mode(m) <- "integer"
  data.frame(unit = rownames(m), m, row.names = NULL, check.names = FALSE)
}
dir.create("inst/extdata", recursive = TRUE, showWarnings = FALSE)
write.csv(as_table(first), "inst/extdata/election1.csv", row.names = FALSE)
write.csv(as_table(second), "inst/extdata/election2.csv", row.names = FALSE)

# The true table of the stations found under the same key in both files.
both <- intersect(rownames(first), rownames(second))
pooled <- apply(truth[, , both, drop = FALSE], c(1, 2), sum)
long <- expand.grid(origin = rownames(pooled), destination = colnames(pooled),
                    stringsAsFactors = FALSE, KEEP.OUT.ATTRS = FALSE)
long$count <- as.integer(as.vector(pooled))
write.csv(long, "inst/extdata/truth.csv", row.names = FALSE)

cat("Wrote inst/extdata/election1.csv (", nrow(first), " stations), ",
    "election2.csv (", nrow(second), "), truth.csv (", length(both),
    " stations in both)\n", sep = "")
