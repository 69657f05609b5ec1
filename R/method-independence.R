# Method "independence": every unit's table is the product of its margins,
# as if the second choice did not depend on the first. A floor to compare
# with, not an estimate to use.

# Every unit's rows spread evenly over the destinations; the final fitting
# turns that into the unit's independence table (its origin counts times
# its destination shares).
fit_independence <- function(x, y) {
  list(cube = spread_table(matrix(1, ncol(x), ncol(y)), x))
}

register_method(
  "independence", fit = function(x, y, options) fit_independence(x, y),
  describe = function(options, x, y) "independence within every unit",
  # constants of confint()'s calibrated intervals (inst/study/intervals.R)
  interval = c(full = 4.93, cheap = 4.55)
)
