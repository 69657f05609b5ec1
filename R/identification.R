# Whether the units are enough for the table. Every unit's destination
# counts are its origin counts times the table, up to how the unit departs
# from the common table: K units give K (J - 1) equations for the I (J - 1)
# unknown proportions of a common table, and they identify a row of it only
# if the units' origin shares vary in a way that separates that origin from
# the others. In linear terms: the K x I matrix of origin shares must have
# no direction v with shares %*% v = 0 (its null space) that involves the
# origin. With fewer units of different compositions than origins (one
# unit; three units for a 4 x 5 table), or with origins whose shares move
# in lockstep in every unit, some rows can be changed without changing any
# unit's margins: the data cannot tell those rows' tables apart, and what
# the estimate gives for them comes from the method's assumptions alone.

# The origin categories (names) whose rows of the table the units'
# margins do not identify; empty when the table is identified. Origins
# with no one in them are left aside (their row describes no one).
unidentified_origins <- function(x) {
  present <- colSums(x) > 0
  s <- row_shares(x[rowSums(x) > 0, present, drop = FALSE])
  if (!length(s) || ncol(s) < 2L) return(character())
  e <- eigen(crossprod(s), symmetric = TRUE)
  null <- e$vectors[, e$values <= 1e-10 * e$values[1L], drop = FALSE]
  if (!ncol(null)) return(character())
  free <- apply(abs(null), 1L, max) > 1e-6
  colnames(x)[present][free]
}

# The warning of a fit whose units do not identify the rows `rows` of the
# table, I origins by J destinations, from K units.
unidentified_warning <- function(rows, I, J, K) {
  warning("Too few units for the table: the origin shares of the ", n_units(K),
          " do not separate the ", if (length(rows) == 1L) "origin " else "origins ",
          quote_list(rows), " from the others (",
          if (K < I) {
            paste0("a table with ", I, " origins needs at least ", I,
                   " units of different compositions")
          } else {
            "their shares move in lockstep from unit to unit"
          },
          "), so different tables meet every unit's margins equally well. The estimate of ",
          if (length(rows) == 1L) "that row" else "those rows",
          " rests on the method's assumptions alone (the reweighting's starting ",
          "table, regression's choice among tables that fit equally well), not on ",
          "the data. ",
          "confint() gives ", if (length(rows) == 1L) "its" else "their",
          " cells the bounds the margins imply; add units, or merge categories.",
          call. = FALSE)
}
