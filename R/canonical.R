# The canonical order of the data: the fitter (tramvel_fit()) runs every
# method on the categories and units in one order that depends on the
# counts alone, and puts the result back in the caller's order. The native
# routines are order-dependent by nature (the reweighting sweeps the
# categories and units in turn, the linear programmes return one of
# several optimal vertices, sums run in the order of the units), so without
# it the same data given in another order could give another table.
#
# The order:
#   * origins and destinations by decreasing total; categories with equal
#     totals by their counts sorted from largest to smallest (which does not
#     depend on the order of the units), then by their counts in the
#     canonical order of the units, and only where the counts are the same
#     in every unit by name (such categories are interchangeable: the data
#     cannot tell them apart);
#   * units by their counts, origins then destinations, each in that order
#     of the categories, smallest first; units with the same counts
#     everywhere by name.
# Ties are broken by the counts, never by position, so that two orders of
# the same data sort to the same thing. (Data with a symmetry, categories
# and units that can be swapped together without changing a count, can
# still sort to two orders; the counts cannot distinguish the two.)

# The canonical positions for counts `x` (K x I) and `y` (K x J) with
# category and unit names: `rows`, `cols` and `units` such that
# x[units, rows] and y[units, cols] are in canonical order, and `identity`,
# TRUE when they already are.
canonical_order <- function(x, y) {
  # A fit sorts the same counts several times (the fitter, each member of
  # an ensemble, the rule of "auto"): on small problems, where the sorting
  # is a good part of a fit's time, the last few results are kept and
  # found again by comparing the counts themselves, names included.
  small <- length(x) + length(y) <= canonical_memo$max_size
  if (small) {
    for (seen in canonical_memo$entries) {
      if (identical(seen$x, x) && identical(seen$y, y)) return(seen$order)
    }
  }
  order <- sort_canonically(x, y)
  if (small) {
    canonical_memo$entries <- c(list(list(x = x, y = y, order = order)),
                                utils::head(canonical_memo$entries, canonical_memo$keep - 1L))
  }
  order
}

# The last results of canonical_order() on small problems (at most `keep`
# of them, each for counts of at most `max_size` cells in all).
canonical_memo <- new.env(parent = emptyenv())
canonical_memo$entries <- list()
canonical_memo$keep <- 4L
canonical_memo$max_size <- 1e5

sort_canonically <- function(x, y) {
  # The copies of the columns made here are garbage as soon as they are
  # used; at national scale they add up to a cube's worth or more, which
  # would sit on top of the cubes a fit holds (the ensemble's sum while its
  # members' orders are found) until R next collects it. So on large
  # problems they are collected as they go (collections of the youngest
  # objects only: milliseconds, which a small fit cannot spare).
  large <- large_problem(x, y)
  units_of <- function(rows, cols) {
    keys <- c(lapply(rows, function(i) x[, i]), lapply(cols, function(j) y[, j]),
              list(rownames(x) %||% seq_len(nrow(x))))
    units <- do.call(order, c(keys, list(method = "radix")))
    keys <- NULL
    if (large) gc(verbose = FALSE, full = FALSE)
    units
  }
  # (the totals once: sorting every column again on every pass would add to
  # that garbage)
  x_totals <- category_totals(x)
  y_totals <- category_totals(y)
  rows <- category_order(x, totals = x_totals)
  cols <- category_order(y, totals = y_totals)
  units <- units_of(rows, cols)
  # categories tied on their totals and sorted counts: compare their
  # counts unit by unit, in the order of the units, until nothing moves
  for (pass in 1:5) {
    new_rows <- category_order(x, units, x_totals)
    new_cols <- category_order(y, units, y_totals)
    if (identical(new_rows, rows) && identical(new_cols, cols)) break
    rows <- new_rows
    cols <- new_cols
    units <- units_of(rows, cols)
  }
  list(rows = rows, cols = cols, units = units,
       identity = identical(rows, seq_len(ncol(x))) &&
         identical(cols, seq_len(ncol(y))) && identical(units, seq_len(nrow(x))))
}

# The categories (columns) of `m` in canonical order: by decreasing total,
# then by their counts sorted from largest to smallest, then (given the
# units' order `units`) by their counts in that order, then by name.
category_order <- function(m, units = NULL, totals = category_totals(m)) {
  names <- colnames(m) %||% as.character(seq_len(ncol(m)))
  # the names' ranks in the C locale, the same on every machine
  by_name <- order(order(names, method = "radix"))
  first <- order(-totals, by_name, method = "radix")
  tied <- duplicated(totals) | duplicated(totals, fromLast = TRUE)
  if (!any(tied)) return(first)
  sorted <- lapply(seq_len(ncol(m)), function(i) {
    if (tied[i]) sort(m[, i], decreasing = TRUE)
  })
  # the first difference between two vectors of counts: the larger first
  first_difference <- function(a, b) {
    d <- a - b
    d <- d[d != 0]
    if (length(d)) d[1L] > 0 else NA
  }
  before <- function(a, b) {
    if (totals[a] != totals[b]) return(totals[a] > totals[b])
    verdict <- first_difference(sorted[[a]], sorted[[b]])
    if (is.na(verdict) && !is.null(units)) {
      verdict <- first_difference(m[units, a], m[units, b])
    }
    if (is.na(verdict)) by_name[a] < by_name[b] else verdict
  }
  insertion_order(first, before)
}

# The totals of the columns of `m`, each summed over its sorted counts, so
# that it does not depend on the order of the units to the last bit.
category_totals <- function(m) {
  totals <- vapply(seq_len(ncol(m)), function(i) sum(sort(m[, i])), numeric(1))
  if (length(m) >= 1e5) gc(verbose = FALSE, full = FALSE)
  totals
}

# The elements of `v` sorted by the comparison `before(a, b)` (TRUE when a
# goes before b), by insertion: for the few categories of a table.
insertion_order <- function(v, before) {
  out <- v[0L]
  for (a in v) {
    at <- length(out)
    while (at > 0L && before(a, out[at])) at <- at - 1L
    out <- append(out, a, after = at)
  }
  out
}

# Options of a method as the canonical fit takes them: reference
# categories (given as names) listed in the canonical order of the
# categories, so that their fits run, and their results add up, in an
# order that does not depend on the caller's.
canonical_options <- function(options, x, y) {
  if (is.character(options$ref_row)) {
    options$ref_row <- options$ref_row[order(match(options$ref_row, colnames(x)))]
  }
  if (is.character(options$ref_col)) {
    options$ref_col <- options$ref_col[order(match(options$ref_col, colnames(y)))]
  }
  options
}

# A method's other outputs back in the caller's order of the categories:
# tables (matrices named by the origins and destinations), alone or in a
# list, and matrices named by the reference categories (the iterations of
# the reweighting's fits, by the order of `options`).
restore_order <- function(value, x, y, options = NULL) {
  if (is.matrix(value) && !is.null(dimnames(value))) {
    dn <- dimnames(value)
    same <- function(names, wanted) {
      is.character(wanted) && length(names) == length(wanted) && setequal(names, wanted)
    }
    if (!is.null(options) && same(dn[[1L]], options$ref_row) &&
        same(dn[[2L]], options$ref_col)) {
      return(value[options$ref_row, options$ref_col, drop = FALSE])
    }
    if (same(dn[[1L]], colnames(x)) && same(dn[[2L]], colnames(y))) {
      return(value[colnames(x), colnames(y), drop = FALSE])
    }
    return(value)
  }
  if (is.list(value) && !is.object(value)) {
    value[] <- lapply(value, restore_order, x = x, y = y)
  }
  value
}

# The counts `x` and `y` with their categories and units in canonical
# order (for what is computed outside the fitter, such as the contextual
# diagnostic of method = "auto").
in_canonical_order <- function(x, y) {
  canon <- canonical_order(x, y)
  if (canon$identity) return(list(x = x, y = y))
  list(x = x[canon$units, canon$rows, drop = FALSE],
       y = y[canon$units, canon$cols, drop = FALSE])
}

# The position of the largest category of `m` (by total), ties broken as
# in the canonical order.
largest_category <- function(m) {
  category_order(m)[1L]
}
