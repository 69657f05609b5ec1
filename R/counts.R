# From raw input to checked counts: every input form of tramvel() (two
# count matrices or data frames, two data frames matched by a key column,
# a formula) ends in prepare_counts(), which checks the counts, matches the
# units, balances unequal totals and drops empty units, each once, and
# records what it did.

# The origin counts `x` and destination counts `y` (K x I and K x J double
# matrices with category and unit names) that the estimate uses, and a
# record of what was done to get them:
#   * `balance`: "error", "entry_exit" or "rescale";
#   * `gained`, `lost`: units given `new_voters` and `exits` (entry_exit);
#   * `rescaled`: units whose `y` was scaled to the total of their `x`;
#   * `dropped`: units dropped because their total was 0;
#   * `by`, `left_out`: with a key column, its names and the keys found
#     only in `x` and only in `y` (NULL otherwise);
#   * `gross`: with gross change (`gross`, the list of the arguments
#     `entries`, `exits`, `exit_weights` and `exit_rate`; see
#     R/gross-change.R), the kinds of entry and exit added to `x` and `y`
#     and how the exits are spread; NULL otherwise.
#   * `rows` (beside `record`): the rows of the input `x` and `y` that
#     every unit kept comes from (list(x = , y = )), for data that travel
#     with the units (groups).
prepare_counts <- function(x, y, by = NULL,
                           balance = c("error", "rescale", "entry_exit"),
                           rescale = FALSE, drop_empty = FALSE, gross = NULL) {
  # given when it is not the full list of choices (the default)
  balance_given <- length(balance) == 1L
  balance <- check_choice(balance, c("error", "rescale", "entry_exit"), "balance")
  for (flag in c("rescale", "drop_empty")) {
    value <- get(flag)
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      stop("`", flag, "` must be TRUE or FALSE.", call. = FALSE)
    }
  }
  # `rescale = TRUE` is the older spelling of `balance = "rescale"`
  if (rescale) {
    if (balance_given && balance != "rescale") {
      stop("`rescale = TRUE` is the older name of `balance = \"rescale\"` and ",
           "cannot be combined with `balance = \"", balance, "\"`; give ",
           "`balance` alone.", call. = FALSE)
    }
    balance <- "rescale"
  }
  left_out <- NULL
  if (is.null(by)) {
    counts <- count_pair(x, y, suggest_by = TRUE)
  } else {
    # match_units() checks the counts of the matched units itself
    counts <- match_units(x, y, by)
    by <- counts$by
    left_out <- list(x = counts$only_x, y = counts$only_y)
  }
  rows <- counts$rows
  x <- counts$x
  y <- counts$y
  units <- unit_names(x, y)
  rownames(x) <- rownames(y) <- units
  asked <- if (rescale) "`rescale = TRUE`" else "`balance = \"rescale\"`"
  if (gross_requested(gross)) {
    taken <- take_change_columns(gross, x, y)
    balanced <- gross_totals(taken$x, taken$y, taken$gross, balance, asked)
  } else {
    balanced <- balance_totals(x, y, balance, asked = asked)
  }
  kept <- drop_empty_units(balanced$x, balanced$y, drop_empty)
  kept_rows <- lapply(rows, function(r) r[!kept$empty])
  list(x = kept$x, y = kept$y, rows = kept_rows,
       record = list(balance = balance,
                     rescaled = setdiff(balanced$rescaled, kept$dropped),
                     gained = balanced$gained, lost = balanced$lost,
                     dropped = kept$dropped, by = by, left_out = left_out,
                     gross = balanced$gross))
}

# Checks one count table and returns it as a double matrix with category
# names (`prefix` and the position when it has none).
# With `suggest_by`, a data frame whose only non-numeric column looks like
# a unit key gets a hint to name it with `by`.
as_counts <- function(m, arg, prefix, suggest_by = FALSE) {
  if (is.data.frame(m)) {
    for (col in seq_along(m)) {
      m[[col]] <- plain_numbers(m[[col]], paste0("Column '", shown_names(names(m)[col]),
                                                 "' of `", arg, "`"))
    }
    bad <- !vapply(m, function(v) is.numeric(v) && !is.object(v), logical(1))
    if (any(bad)) {
      key_like <- suggest_by && sum(bad) == 1L &&
        (is.character(m[[which(bad)]]) || is.factor(m[[which(bad)]]))
      stop("`", arg, "` must hold numeric counts; ",
           if (sum(bad) == 1L) "column " else "columns ",
           paste0("'", names(m)[bad], "'", collapse = ", "), " ",
           if (sum(bad) == 1L) "is" else "are", " not numeric.",
           if (key_like) paste0(" If it identifies the units, match them by it ",
                                "with `by = \"", names(m)[bad], "\"`."),
           call. = FALSE)
    }
    # Row names are unit keys only when someone gave them: R's own
    # numbering of the rows (automatic, or integers left over from
    # subsetting or sorting the frame) is not a name of the unit.
    numbering <- if (!is.character(.row_names_info(m, 0L))) attr(m, "row.names")
    m <- as.matrix(m)
    if (!is.null(numbering)) {
      rownames(m) <- NULL
      # kept, when it is not plain 1..K, to say that it was not used
      if (!identical(as.integer(numbering), seq_len(nrow(m)))) {
        attr(m, "numbering") <- numbering
      }
    }
  }
  if (!is.matrix(m)) {
    stop("`", arg, "` must be a matrix or data frame with one row per unit ",
         "and one column per category.", call. = FALSE)
  }
  if (!is.numeric(m)) {
    stop("`", arg, "` must hold numeric counts, not ", typeof(m), " values.",
         call. = FALSE)
  }
  if (nrow(m) == 0L || ncol(m) == 0L) {
    stop("`", arg, "` needs at least one unit (row) and one category (column). ",
         "It has ", nrow(m), if (nrow(m) == 1L) " row" else " rows",
         " and ", ncol(m), if (ncol(m) == 1L) " column." else " columns.",
         call. = FALSE)
  }
  storage.mode(m) <- "double"
  check_unit_names(rownames(m), arg)
  units <- unit_names(m)
  for (problem in c("missing", "infinite", "negative")) {
    bad <- switch(problem,
                  missing = rowSums(is.na(m)) > 0,
                  infinite = rowSums(is.infinite(m)) > 0,
                  negative = rowSums(m < 0, na.rm = TRUE) > 0)
    if (any(bad)) {
      stop("`", arg, "` has ", problem, " counts in ", n_units(sum(bad)), ": ",
           list_units(units[bad]), ".", call. = FALSE)
    }
  }
  check_totals(m, arg, units)
  if (is.null(colnames(m))) colnames(m) <- paste0(prefix, seq_len(ncol(m)))
  blank <- is.na(colnames(m)) | !nzchar(colnames(m))
  if (any(blank)) {
    stop("`", arg, "` has ", sum(blank), " ",
         if (sum(blank) == 1L) "column" else "columns",
         " without a name (empty or NA) at ",
         if (sum(blank) == 1L) "position " else "positions ",
         paste(which(blank), collapse = ", "), "; name every category, or ",
         "none (then they are numbered).", call. = FALSE)
  }
  if (anyDuplicated(colnames(m))) {
    stop("`", arg, "` has duplicated category names: ",
         quote_list(unique(colnames(m)[duplicated(colnames(m))])),
         ". Every category needs a name of its own.", call. = FALSE)
  }
  m
}

# A column that is plain numbers underneath a class (AsIs from I(), a
# classed numeric of another package) as plain doubles, and 64-bit integers
# (class "integer64" of bit64, as data.table::fread() reads large whole
# numbers) as doubles when every value is exact as one. Anything else is
# returned as it is, for the caller's checks. `what` names the column in
# messages.
plain_numbers <- function(v, what) {
  if (inherits(v, "integer64")) return(from_integer64(v, what))
  if (is.numeric(v) && is.object(v) && !is.factor(v) && is.null(dim(v))) {
    return(as.double(unclass(v)))
  }
  v
}

# A bit64 vector as doubles: read with bit64 itself (the doubles underneath
# are the integers' bits, not their values), and refused when a value is
# too large to be exact as a double.
from_integer64 <- function(v, what) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop(what, " holds 64-bit integers (class 'integer64'), which only the ",
         "bit64 package can read. Install bit64, or convert the column with ",
         "`as.numeric()` (counts) or `as.character()` (keys) where bit64 is ",
         "loaded.", call. = FALSE)
  }
  # (bit64 warns of the precision lost on a value too large; such a value
  # is refused below, with a message that says what to do)
  out <- suppressWarnings(as.double(v))
  exact <- is.na(v) | (!is.na(out) & abs(out) < 2^53)
  if (!all(exact)) {
    stop(what, " holds 64-bit integers too large to be exact as numbers (",
         "2^53 or more), such as ", as.character(v[!exact][1L]), ". Convert ",
         "it with `as.character()` if it is a key, on both sides.",
         call. = FALSE)
  }
  out
}

# Unit names (row names) must name every unit: NA and "" are no names.
check_unit_names <- function(units, arg) {
  if (is.null(units)) return(invisible())
  blank <- is.na(units) | !nzchar(units)
  if (any(blank)) {
    stop("`", arg, "` has ", sum(blank), if (sum(blank) == 1L) " unit" else " units",
         " without a name (row name NA or empty) in ",
         if (sum(blank) == 1L) "row " else "rows ", list_units(which(blank)),
         "; name every unit, or none (then units are paired by position).",
         call. = FALSE)
  }
}

# The largest total of people that the arithmetic handles safely: squares
# and products of totals with the numbers of categories and units stay far
# below the largest double (.Machine$double.xmax, about 1.8e308), whose
# square root is about 1.3e154.
max_total <- 1e150

# Every unit's total, and the sum of all of them, must be at most
# `max_total`: beyond it sums and products overflow to Inf and units are
# lost from the estimate. Refused here, naming the units.
check_totals <- function(m, arg, units) {
  totals <- rowSums(m)
  big <- !(totals <= max_total)
  if (any(big)) {
    stop("`", arg, "` has ", n_units(sum(big)), " whose total is above ",
         format(max_total), " people, beyond which the arithmetic overflows: ",
         list_units(units[big]), ". Rescale every count (for example to ",
         "thousands of people); the estimate scales with the counts.",
         call. = FALSE)
  }
  if (!(sum(totals) <= max_total)) {
    largest <- order(-totals)[seq_len(min(5L, length(totals)))]
    stop("The units of `", arg, "` hold more than ", format(max_total),
         " people in all, beyond which the arithmetic overflows; the largest ",
         "are ", list_units(units[largest]), ". Rescale every count (for ",
         "example to thousands of people); the estimate scales with the counts.",
         call. = FALSE)
  }
}

# The origin and destination counts checked, with `y`'s units matched to
# `x`'s, as prepare_counts() and bounds() take them.
count_pair <- function(x, y, suggest_by = FALSE) {
  x <- as_counts(x, "x", "o", suggest_by = suggest_by)
  y <- as_counts(y, "y", "d", suggest_by = suggest_by)
  check_count_columns(x, "x")
  check_count_columns(y, "y")
  numbered <- c(x = !is.null(attr(x, "numbering")), y = !is.null(attr(y, "numbering")))
  attr(x, "numbering") <- attr(y, "numbering") <- NULL
  y_names <- rownames(y)
  y <- align_units(x, y)
  if (any(numbered) && (is.null(rownames(x)) || is.null(rownames(y)))) {
    sides <- names(numbered)[numbered]
    message("Paired the units of `x` and `y` by position: the row numbers of ",
            paste0("`", sides, "`", collapse = " and "),
            " were left by R from subsetting or sorting, and are not names of ",
            "the units. To pair units by name, give both data frames the units' ",
            "names as row names, or a key column with `by`.")
  }
  if (nrow(x) != nrow(y)) {
    stop("`x` has ", nrow(x), " units (rows) but `y` has ", nrow(y), ".",
         call. = FALSE)
  }
  y_rows <- if (identical(rownames(y), y_names)) seq_len(nrow(y)) else match(rownames(y), y_names)
  list(x = x, y = y, rows = list(x = seq_len(nrow(x)), y = y_rows))
}

# Columns of a results file that are not categories: each is an error
# that names it and says how to leave it out, since taken as a category it
# would change the table without a word. `m` is one side's count matrix
# (or a data frame of numeric count columns), its rows in the order given;
# `arg` names the side, `keyed` says that it is a data frame matched by a
# key column (there is no formula to drop it from). Rows with missing counts (units that matching left
# out) are skipped. Three kinds, each chosen to be clear beyond doubt:
#   * row numbers: a column holding 1, 2, ..., K in order, in at least 10
#     units (a written-out row name, or an index);
#   * shares or percentages: while every other column holds whole counts,
#     a column with values all within [0, 1] and some not whole (shares),
#     or, in at least 10 units, all within [0, 100] and three in four not
#     whole (percentages; small counts that are fractional, as in a table
#     made by hand, can look like that in a few units);
#     counts that are fractional throughout (weighted or rescaled) are
#     left alone, and so is an odd fractional count among whole ones;
#   * a total: with at least three columns, a column that equals the sum
#     of all the others in every unit (and is not 0 everywhere), when the
#     units have at least three different compositions.
check_count_columns <- function(m, arg, keyed = FALSE) {
  m <- as.matrix(m)
  m <- m[stats::complete.cases(m), , drop = FALSE]
  names <- colnames(m)
  K <- nrow(m)
  I <- ncol(m)
  if (K == 0L || I < 2L) return(invisible())
  leave_out <- function(bad) {
    pick <- if (length(bad) == 1L) {
      paste0("colnames(", arg, ") != \"", bad, "\"")
    } else {
      paste0("!colnames(", arg, ") %in% c(", paste0("\"", bad, "\"", collapse = ", "), ")")
    }
    paste0("Leave ", if (length(bad) == 1L) "it" else "them", " out (for example `",
           arg, "[, ", pick, "]`",
           if (!keyed) paste0(", or drop ", if (length(bad) == 1L) "it" else "them",
                              " from the formula"), ").")
  }
  one <- function(bad, one, several) if (sum(bad) == 1L) one else several
  # row numbers
  rows <- K >= 10L & apply(m, 2L, function(v) identical(as.numeric(v), as.numeric(seq_len(K))))
  if (any(rows)) {
    stop("`", arg, "` has ", one(rows, "a column", "columns"),
         " holding the row numbers 1, 2, ..., ", K, ", not the counts of a category: ",
         quote_list(names[rows]), ". ", leave_out(names[rows]), call. = FALSE)
  }
  # shares (from 0 to 1, some between) or percentages (from 0 to 100, in
  # at least 10 units and three in four not whole) beside whole counts
  whole <- m == round(m)
  shares <- colSums(!whole) > 0 &
    (apply(m, 2L, function(v) all(v >= 0 & v <= 1)) |
       (K >= 10L & apply(m, 2L, function(v) all(v >= 0 & v <= 100)) &
          colMeans(!whole) >= 0.75))
  if (any(shares) && any(!shares) && all(whole[, !shares])) {
    stop("`", arg, "` has ", one(shares, "a column", "columns"),
         " of shares or percentages, not counts like the other columns: ",
         quote_list(names[shares]), ". ", leave_out(names[shares]), " If ",
         one(shares, "it is a category, give its", "they are categories, give their"),
         " counts instead.", call. = FALSE)
  }
  # a total of the other columns, in units of at least three different
  # compositions (in units that are all alike one unit's coincidence
  # would repeat in every unit)
  if (I >= 3L) {
    sums <- rowSums(m)
    total <- vapply(seq_len(I), function(j) {
      v <- m[, j]
      any(v > 0) && all(abs(2 * v - sums) <= 1e-9 * pmax(sums, 1))
    }, logical(1))
    if (any(total)) {
      used <- sums > 0
      total <- total & nrow(unique(signif(m[used, , drop = FALSE] / sums[used], 10))) >= 3L
    }
    if (any(total)) {
      stop("`", arg, "` has a column that is the sum of all the others in every ",
           "unit, a total and not a category: ", quote_list(names[total]),
           ". Taken as a category it would count every person twice. ",
           leave_out(names[total]), call. = FALSE)
    }
  }
  invisible()
}

# When both `x` and `y` name their units, the names are the key: the same
# names in another order are matched (with a message), different names are
# an error. Without names on both sides, position is the key.
align_units <- function(x, y) {
  rx <- rownames(x)
  ry <- rownames(y)
  # the names become the units' names: each must name one unit
  for (side in list(list(rx, "x"), list(ry, "y"))) {
    dup <- unique(side[[1]][duplicated(side[[1]])])
    if (length(dup)) {
      stop("`", side[[2]], "` has duplicated unit names (row names): ",
           list_units(dup), ". Give every unit a name of its own, or drop ",
           "the row names (`rownames(", side[[2]], ") <- NULL`) to pair units by ",
           "position.", call. = FALSE)
    }
  }
  if (is.null(rx) || is.null(ry) || identical(rx, ry)) return(y)
  only_x <- setdiff(rx, ry)
  only_y <- setdiff(ry, rx)
  if (length(only_x) || length(only_y)) {
    stop("The units (row names) of `x` and `y` differ:",
         if (length(only_x)) paste0("\n  only in `x`: ", list_units(only_x)),
         if (length(only_y)) paste0("\n  only in `y`: ", list_units(only_y)),
         "\nGive both the same units, or drop the row names to pair units by position.",
         call. = FALSE)
  }
  message("Matched the units of `y` to those of `x` by their row names ",
          "(`y` lists them in another order).")
  y[rx, , drop = FALSE]
}

# Units whose origin and destination totals differ beyond rounding.
totals_differ <- function(tx, ty) {
  abs(tx - ty) > 1e-8 * pmax(tx, ty)
}

# Units whose totals differ, treated as `balance` says: an error, new
# categories for the people who entered or left (entry_exit), or `y`
# scaled to the totals of `x` (rescale). `asked` names the argument that
# asked for rescaling, for its error.
balance_totals <- function(x, y, balance, asked) {
  if (balance == "entry_exit") check_entry_exit_names(x, y)
  units <- rownames(x)
  tx <- rowSums(x)
  ty <- rowSums(y)
  differ <- totals_differ(tx, ty)
  out <- list(x = x, y = y, rescaled = character(), gained = character(),
              lost = character())
  if (balance == "entry_exit") {
    # The net change of each unit's electorate: people found only at the
    # second election enter as the origin `new_voters`, people found only
    # at the first leave to the destination `exits`.
    out$x <- cbind(x, new_voters = ifelse(differ & ty > tx, ty - tx, 0))
    out$y <- cbind(y, exits = ifelse(differ & tx > ty, tx - ty, 0))
    out$gained <- units[differ & ty > tx]
    out$lost <- units[differ & tx > ty]
  } else if (any(differ)) {
    if (balance == "error") {
      worst <- order(-abs(tx - ty))[seq_len(min(5L, sum(differ)))]
      stop("Origin and destination totals differ in ", n_units(sum(differ)),
           "; the largest differences:\n",
           paste0("  unit ", units[worst], ": `x` total ", format_num(tx[worst]),
                  ", `y` total ", format_num(ty[worst]), collapse = "\n"),
           "\nSet `balance = \"entry_exit\"` to count the differences as ",
           "people who entered (new_voters) or left (exits) the electorate, ",
           "or `balance = \"rescale\"` to scale `y` to the totals of `x`.",
           call. = FALSE)
    }
    cannot <- differ & ty == 0
    if (any(cannot)) {
      stop(asked, " cannot scale `y` in ", n_units(sum(cannot)),
           " whose `y` total is 0: ", list_units(units[cannot]),
           ". `balance = \"entry_exit\"` counts their people as exits.",
           call. = FALSE)
    }
    out$y[differ, ] <- y[differ, , drop = FALSE] * (tx[differ] / ty[differ])
    out$rescaled <- units[differ]
  }
  out
}

# The categories that `balance = "entry_exit"` adds must not be taken.
check_entry_exit_names <- function(x, y) {
  for (side in list(list(x, "x"), list(y, "y"))) {
    taken <- intersect(c("new_voters", "exits"), colnames(side[[1]]))
    if (length(taken)) {
      stop("`balance = \"entry_exit\"` adds the origin category 'new_voters' ",
           "and the destination category 'exits', but `", side[[2]],
           "` already has ", if (length(taken) == 1L) "a category" else "categories",
           " named ", quote_list(taken), ". Rename ",
           if (length(taken) == 1L) "it" else "them", ".", call. = FALSE)
    }
  }
}

# Units whose total is 0 carry no information: an error, or (with
# `drop_empty`) dropped with a message.
drop_empty_units <- function(x, y, drop_empty) {
  empty <- rowSums(x) == 0
  dropped <- rownames(x)[empty]
  if (any(empty)) {
    if (all(empty)) {
      stop("Every unit has total 0; there is nothing to estimate.",
           call. = FALSE)
    }
    if (!drop_empty) {
      stop(n_units(sum(empty)), " ",
           if (sum(empty) == 1L) "has" else "have", " total 0: ",
           list_units(dropped),
           ". Set `drop_empty = TRUE` to drop them.", call. = FALSE)
    }
    message("Dropped ", n_units(sum(empty)), " with total 0: ",
            list_units(dropped), ".")
    x <- x[!empty, , drop = FALSE]
    y <- y[!empty, , drop = FALSE]
  }
  list(x = x, y = y, dropped = dropped, empty = empty)
}
