# Runs the test suite against the package installed in build/lib and ends
# with one line "N passed, N failed" counting test blocks (test_that()
# calls; a block fails when any of its expectations fails or it raises an
# error), after a line with testthat's counts of single expectations.
lib <- Sys.getenv("TRAMVEL_LIB", "build/lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(testthat))
# A development run, not a CRAN one: snapshot tests run too.
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("TRAMVEL_TEST_FILTER", "")
# In a terminal, testthat's progress display; elsewhere (CI, a log file) a
# plain one, a line of dots per test file, without the spinner's frames.
reporter <- if (cli::is_dynamic_tty()) {
  testthat::ProgressReporter$new(show_praise = FALSE)
} else {
  testthat::SummaryReporter$new(show_praise = FALSE)
}
res <- testthat::test_dir(
  "tests/testthat",
  package = "tramvel",
  load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL,
  reporter = reporter,
  stop_on_failure = FALSE
)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
skipped <- !bad & df$skipped
# Name the failing blocks last, with their first failure, where a log's
# tail still shows them.
for (i in which(bad)) {
  failures <- Filter(function(e) inherits(e, c("expectation_failure", "expectation_error")),
                     res[[i]]$results)
  first <- if (length(failures)) conditionMessage(failures[[1L]]) else ""
  cat(sprintf("FAILED %s: %s\n  %s\n", df$file[i], df$test[i],
              substr(gsub("\n", "\n  ", first), 1L, 600L)))
}
# Two counts: testthat's own, of single expectations (its PASS and FAIL),
# and ours, of test blocks (test_that() calls), on the last line.
cat(sprintf("\nExpectations (single checks): %d passed, %d failed, %d warnings.\n",
            sum(df$passed), sum(df$failed), sum(df$warning)))
cat(sprintf(paste0("Test blocks (test_that() calls, %d skipped; a block fails on any failed ",
                   "check or error):\n"), sum(skipped)))
cat(sprintf("%d passed, %d failed\n", sum(!bad & !skipped), sum(bad)))
quit(status = if (any(bad)) 1 else 0)
