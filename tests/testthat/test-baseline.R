# Every pinned fit gives the counts it gave before the R layer was
# reorganised (fixtures/make-baseline.R), to 1e-9 relative.
source(test_path("fixtures", "baseline-cases.R"), local = TRUE)

test_that("explicit-method fits give the pinned counts", {
  baseline <- readRDS(test_path("fixtures", "baseline.rds"))
  cases <- baseline_cases()
  expect_setequal(names(cases), names(baseline))
  for (name in names(cases)) {
    fit <- suppressMessages(suppressWarnings(do.call(tramvel, cases[[name]])))
    pinned <- baseline[[name]]
    expect_equal(unclass(fit$table), pinned$table, tolerance = 1e-9, label = name)
    expect_equal(fit$counts[, , 1:3], pinned$units, tolerance = 1e-9, label = name)
    expect_identical(fit$iter, pinned$iter, label = name)
  }
})
