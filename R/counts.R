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
# and `rows`, the rows of the input `x` and `y` that every unit kept comes
# from (list(x = , y = )), for data that travel with the units (groups).
prepare_counts <- function(x, y, by = NULL,
                           balance = c("error", "rescale", "entry_exit"),
                           rescale = FALSE, drop_empty = FALSE) {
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
  balanced <- balance_totals(x, y, balance,
                             asked = if (rescale) "`rescale = TRUE`" else "`balance = \"rescale\"`")
  kept <- drop_empty_units(balanced$x, balanced$y, drop_empty)
  kept_rows <- lapply(rows, function(r) r[!kept$empty])
  list(x = kept$x, y = kept$y, rows = kept_rows,
       record = list(balance = balance,
                     rescaled = setdiff(balanced$rescaled, kept$dropped),
                     gained = balanced$gained, lost = balanced$lost,
                     dropped = kept$dropped, by = by, left_out = left_out))
}

# Checks one count table and returns it as a double matrix with category
# names (`prefix` and the position when it has none).
# With `suggest_by`, a data frame whose only non-numeric column looks like
# a unit key gets a hint to name it with `by`.
as_counts <- function(m, arg, prefix, suggest_by = FALSE) {
  if (is.data.frame(m)) {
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
    m <- as.matrix(m)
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

# The origin and destination counts checked, with `y`'s units matched to
# `x`'s, as prepare_counts() and bounds() take them.
count_pair <- function(x, y, suggest_by = FALSE) {
  x <- as_counts(x, "x", "o", suggest_by = suggest_by)
  y <- as_counts(y, "y", "d", suggest_by = suggest_by)
  y_names <- rownames(y)
  y <- align_units(x, y)
  if (nrow(x) != nrow(y)) {
    stop("`x` has ", nrow(x), " units (rows) but `y` has ", nrow(y), ".",
         call. = FALSE)
  }
  y_rows <- if (identical(rownames(y), y_names)) seq_len(nrow(y)) else match(rownames(y), y_names)
  list(x = x, y = y, rows = list(x = seq_len(nrow(x)), y = y_rows))
}

# When both `x` and `y` name their units, the names are the key: the same
# names in another order are matched (with a message), different names are
# an error. Without names on both sides, position is the key.
align_units <- function(x, y) {
  rx <- rownames(x)
  ry <- rownames(y)
  if (is.null(rx) || is.null(ry) || identical(rx, ry)) return(y)
  for (side in list(list(rx, "x"), list(ry, "y"))) {
    dup <- unique(side[[1]][duplicated(side[[1]])])
    if (length(dup)) {
      stop("`", side[[2]], "` has duplicated unit names (row names): ",
           list_units(dup), ".", call. = FALSE)
    }
  }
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
