# The package's main job on a small example: fit a 2 x 3 table to its row
# and column totals and print it.
.libPaths(c(normalizePath("build/lib"), .libPaths()))
library(tramvel)
seed <- matrix(1, 2, 3, dimnames = list(origin = c("A", "B"),
                                        destination = c("X", "Y", "Z")))
fit <- IPF_cpp(seed, col_targets = c(30, 50, 20), row_targets = c(40, 60),
               tol = 1e-10)
print(round(fit, 3))
