# Runs every R code block of README.md, in order and in one R session, from
# the repository root, as a reader would after `make demo`; a block preceded
# by the line `<!-- readme-check: skip -->` (the cluster set-up) is left
# out. Values are printed as at the console; plots go to a throw-away
# device. Stops at the first block that fails,
# naming it; checks that the README's picture shows what the demo draws
# (after `make demo`); ends with "README: N blocks ran, N skipped".
lines <- readLines("README.md", encoding = "UTF-8")
opens <- grep("^```r\\s*$", lines)
closes <- grep("^```\\s*$", lines)
blocks <- list()
for (open in opens) {
  close <- closes[closes > open][1L]
  if (is.na(close)) stop("README.md: the R block at line ", open, " is not closed.")
  before <- lines[seq_len(open - 1L)]
  before <- before[nzchar(trimws(before))]
  skip <- length(before) && grepl("<!-- readme-check: skip -->", before[length(before)], fixed = TRUE)
  blocks[[length(blocks) + 1L]] <- list(line = open, skip = skip,
                                        code = lines[seq.int(open + 1L, close - 1L)])
}
grDevices::pdf(NULL)
env <- globalenv()
ran <- 0L
for (b in blocks) {
  if (b$skip) next
  cat(sprintf("-- README.md, R block at line %d\n", b$line))
  exprs <- parse(text = b$code, keep.source = TRUE)
  res <- tryCatch({
    for (e in exprs) {
      # printed as at the console, so that print methods run too
      out <- withVisible(eval(e, env))
      if (out$visible) print(out$value)
    }
    TRUE
  }, error = function(err) {
    message("README.md: the R block at line ", b$line, " failed: ",
            conditionMessage(err))
    FALSE
  })
  if (!res) quit(status = 1)
  ran <- ran + 1L
}
invisible(grDevices::dev.off())
# The README's picture is the demo's flow diagram: the demo writes what its
# picture says beside it, and the README's copy must say the same.
drawn <- "build/tramvel-flows.txt"
shown <- "man/figures/README-flows.txt"
if (file.exists(drawn)) {
  if (!identical(readLines(drawn, encoding = "UTF-8"), readLines(shown, encoding = "UTF-8"))) {
    message("README.md: its picture (", sub("txt$", "png", shown), ") no longer ",
            "shows what the demo draws; run `make readme-figure` and commit it.")
    quit(status = 1)
  }
  cat("README: its picture says what the demo draws\n")
}
cat(sprintf("README: %d blocks ran, %d skipped\n", ran, sum(vapply(blocks, `[[`, TRUE, "skip"))))
