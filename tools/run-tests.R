# Runs the test suite against the package installed in build/lib and ends
# with one line "N passed, N failed" counting test blocks (a block fails
# when any of its expectations fails or it raises an error).
lib <- Sys.getenv("TRAMVEL_LIB", "build/lib")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(testthat))
# A development run, not a CRAN one: snapshot tests run too.
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("TRAMVEL_TEST_FILTER", "")
res <- testthat::test_dir(
  "tests/testthat",
  package = "tramvel",
  load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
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
cat(sprintf("%d skipped\n", sum(skipped)))
cat(sprintf("%d passed, %d failed\n", sum(!bad & !skipped), sum(bad)))
quit(status = if (any(bad)) 1 else 0)
