# Writing study results that the package's documentation shows. Every study
# script (study.R, and any other in inst/study) writes its tables with
# write_result() to inst/study/results/<name>.md; ?tramvel_studies and the vignette
# read them from there, so the numbers shown are the numbers the scripts
# computed. Sourced by the study scripts, run from the package root.

# Writes `lines` (markdown) to inst/study/results/<name>.md.
write_result <- function(name, lines) {
  dir <- file.path("inst", "study", "results")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  path <- file.path(dir, paste0(name, ".md"))
  writeLines(lines, path, useBytes = TRUE)
  invisible(path)
}

# "a, b and c"
and_list <- function(v) {
  if (length(v) < 2L) return(paste(v))
  paste0(paste(utils::head(v, -1L), collapse = ", "), " and ", utils::tail(v, 1L))
}

one_decimal <- function(v) {
  ifelse(is.na(v), "-", formatC(v, format = "f", digits = 1))
}

# The method study's table as the docs show it: for the main candidates,
# mean (worst) share misallocated per world, the mean number of
# reweighting fits and the seconds per call at K = 5,000, 10 x 10; and a
# note on the candidates that ran only on the smaller problems. `tab` is
# the study's summary matrix (one row per candidate; columns "mean <world>",
# "worst <world>", "mean affordable <world>", "fits" and
# "seconds K=5000 10x10").
methods_table <- function(tab, worlds = c("homogeneous", "contextual", "latent",
                                          "sparse", "real")) {
  rows <- c(
    'default (`"auto"`)' = "default: tramvel(x, y)",
    '`"goodman"`' = "goodman",
    '`"independence"`' = "independence",
    '`"bvn"`, largest pair' = "bvn, largest pair",
    '`"yule"`, largest pair' = "yule, largest pair",
    '`"yule"`, every row x largest column' = "yule, every row x largest column",
    '`"bvn"`, largest pair, `start = "goodman"`' = "bvn, largest pair, regression start",
    '`"bvn"`, every pair (old default) *' = "bvn, every pair, mean (old default)",
    '`"bvn"`, every pair, `combine = "median"` *' = "bvn, every pair, median",
    '`"yule"`, every pair *' = "yule, every pair, mean",
    'mean of `"goodman"` and `"bvn"`, largest pair' =
      "blend: mean of goodman and bvn, largest pair"
  )
  body <- vapply(names(rows), function(label) {
    r <- tab[rows[[label]], ]
    cells <- paste0(one_decimal(r[paste("mean", worlds)]), " (",
                    one_decimal(r[paste("worst", worlds)]), ")")
    paste0("| ", label, " | ", paste(cells, collapse = " | "), " | ",
           one_decimal(r[["fits"]]), " | ", one_decimal(r[["seconds K=5000 10x10"]]), " |")
  }, "", USE.NAMES = FALSE)
  affordable <- function(candidate) {
    and_list(one_decimal(tab[candidate, paste("mean affordable", worlds)]))
  }
  note <- paste0(
    "* Run only where I x J x K <= 18,000 (the smaller problems, on which every ",
    "method does better); on those data sets the default scored ",
    affordable("default: tramvel(x, y)"), ", and `\"goodman\"` ", affordable("goodman"),
    ". \"fits\" is the mean number of reweighting fits per data set; seconds are ",
    "per call on one core, while the study ran two data sets at a time.")
  c(paste0("| method | ", paste(worlds, collapse = " | "),
           " | fits | s at K = 5,000, 10 x 10 |"),
    paste0("|", strrep("---|", length(worlds) + 3L)),
    body, "", strwrap(note, width = 74))
}
