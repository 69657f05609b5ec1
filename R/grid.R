# Numbers that do not depend on the unit of the counts.
#
# An estimate must not change when every count is multiplied by a
# constant, and the methods divide the counts by a total (a unit's, or the
# mean unit's) so that the numbers they work on are free of that unit. But
# for counts that are not whole numbers (the stayers of a fit with gross
# change, counts divided by 3) the quotients x / n and (c x) / (c n) still
# differ in their last bits, and some solvers turn last bits into visible
# differences: a linear programme with many optimal vertices returns
# another vertex, and a cell of the reweighting that lands exactly on 0 in
# one run and on 1e-17 in another stays at 0 for good in the first. So
# the numbers these solvers see are rounded to a fine grid first (below):
# the same data at any scale then hand them the same numbers, to the bit.
# (A quotient within rounding of a grid point's half-way mark can still
# round two ways: at worst about one number in a hundred thousand.)

# Shares are rounded to multiples of 2^-32 (about 2e-10), a unit's total
# (over the mean unit's) to 30 significant bits (about 1e-9 of it); both
# roundings are by powers of two, so exact. The grid is fine enough to
# leave ordinary fits where they were (they move by about 1e-9 of a count)
# and coarse enough that a quotient lies near a half-way mark, where noise
# can round it two ways, only rarely.
share_grid <- 2^-32
total_bits <- 30L

on_grid <- function(v) round(v / share_grid) * share_grid

# Positive numbers rounded to `total_bits` significant bits (0 stays 0).
# (A number just below a power of two and one just above it round to that
# power alike.)
on_relative_grid <- function(v) {
  out <- v
  pos <- v > 0
  e <- 2^(floor(log2(v[pos])) - total_bits + 1L)
  out[pos] <- round(v[pos] / e) * e
  out
}

# The counts `x` (K x I) and `y` (K x J) in a form free of their unit: every
# unit's shares of its total, rounded to the grid with each row still
# summing to 1 (`shares_x`, `shares_y`), and the counts rebuilt from them
# and the unit's total divided by `scale`, rounded (`x`, `y`: the products
# round again, but the same numbers round alike). The same data at any
# scale give these to the bit.
scale_free_counts <- function(x, y, scale) {
  n <- rowSums(x)
  sx <- grid_shares(x / n, x > 0)
  sy <- grid_shares(y / rowSums(y), y > 0)
  total <- on_relative_grid(n / scale)
  list(x = sx * total, y = sy * total, shares_x = sx, shares_y = sy)
}

# Shares (rows summing to 1) rounded to the grid, every row summing to 1
# again to the bit: a row's rounding remainder goes to its largest share
# (the first of equals). A positive share (`positive`) never rounds to 0,
# so that a category with someone in it stays present.
grid_shares <- function(shares, positive = shares > 0) {
  out <- on_grid(shares)
  out[positive & out == 0] <- share_grid
  fix <- 1 - rowSums(out)
  if (any(fix != 0)) {
    cells <- cbind(seq_len(nrow(out)), max.col(out, ties.method = "first"))
    out[cells] <- out[cells] + fix
  }
  out
}

# A table of row proportions rounded to the grid, its rows divided by their
# sums again (a function of the rounded numbers alone).
grid_table <- function(P) {
  P <- on_grid(P)
  P / rowSums(P)
}
