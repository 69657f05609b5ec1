# Puts the library holding the built package (TRAMVEL_LIB, default
# build/lib, as `make install` leaves it) first on the library path, so
# that a benchmark and the workers of its future plans use that build, and
# loads tramvel from there. Also reads the benchmark's arguments: `args`,
# and `quick` for --quick (smaller problems). Sourced by every benchmark,
# run from the repository root.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"), mustWork = FALSE)
if (dir.exists(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
