# Multiplying every count by a constant multiplies the estimate by it. A
# power of two scales exactly in floating point, so these cases use 10 and
# 3, which move the last bits of every share, and data where those bits
# used to reach the estimate: regression with cells held at 0 by their
# bound (contextual units), the linear programmes and the reweighting on
# the fractional counts of the stayers' problem of a fit with gross change.

contextual <- simulate_elections(K = 80, I = 4, J = 4, world = "contextual", seed = 2)
gross <- simulate_elections(K = 100, I = 3, J = 3, entry = 0.1, exit = 0.1,
                            world = "contextual", entry_kinds = c(young = 1, moved_in = 1),
                            exit_kinds = c(died = 1, moved_out = 1), seed = 5)
gross_cap <- simulate_elections(K = 150, I = 4, J = 4, entry = 0.1, exit = 0.1,
                                world = "latent", entry_kinds = c(young = 1, moved_in = 1),
                                exit_kinds = c(died = 1, moved_out = 1), seed = 3)

scaled_fit <- function(data, args, c) {
  counts <- list(x = data$x * c, y = data$y * c)
  if (!is.null(data$entries) && !is.null(args$entries)) {
    counts$entries <- data$entries * c
    counts$exits <- data$exits * c
  }
  args$entries <- NULL
  suppressWarnings(do.call(tramvel, c(counts, args)))
}

test_that("estimates scale with the counts by 10 and 3, not only by powers of two", {
  cases <- list(
    list(contextual, list(method = "goodman")),
    list(contextual, list(method = "local")),
    list(contextual, list()),
    list(gross, list(method = "goodman", entries = TRUE)),
    list(gross, list(method = "lp", entries = TRUE)),
    list(gross, list(entries = TRUE)),
    list(gross_cap, list(method = "bvn", entries = TRUE))
  )
  for (case in cases) {
    base <- scaled_fit(case[[1]], case[[2]], 1)
    for (c in c(10, 3, 1 / 3)) {
      label <- paste(deparse(case[[2]]), "times", format(c, digits = 3))
      scaled <- scaled_fit(case[[1]], case[[2]], c)
      expect_equal(scaled$proportions, base$proportions, tolerance = 1e-9, label = label)
      expect_equal(as.vector(scaled$counts) / c, as.vector(base$counts), tolerance = 1e-9,
                   label = label)
    }
  }
})
