# Builds the package's vignettes in a copy of its sources with the package
# as installed in a library, and puts the results in the copy's inst/doc,
# where a second R CMD INSTALL of that copy installs them for vignette().
# (R CMD INSTALL of a source directory builds no vignettes; R CMD build
# does, at the cost of another full compilation.)
# Usage: Rscript tools/build-vignettes.R <copy of the sources> <library>
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript tools/build-vignettes.R <sources> <library>")
src <- normalizePath(args[1L])
.libPaths(c(normalizePath(args[2L]), .libPaths()))
built <- tools::buildVignettes(dir = src, tangle = TRUE, quiet = TRUE)
doc <- file.path(src, "inst", "doc")
dir.create(doc, recursive = TRUE, showWarnings = FALSE)
if (!length(built$outputs)) stop("no vignette was built")
# the built files (HTML) and their R code, beside the sources in vignettes/
outputs <- file.path(src, "vignettes",
                     unique(basename(c(built$outputs, unlist(built$sources)))))
outputs <- outputs[file.exists(outputs)]
ok <- file.copy(outputs, doc, overwrite = TRUE)
if (!all(ok)) stop("could not copy ", paste(outputs[!ok], collapse = ", "), " to ", doc)
cat("Vignettes built:", paste(basename(built$outputs), collapse = ", "), "\n")
