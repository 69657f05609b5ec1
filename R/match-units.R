#' Match the units of two elections by a key column
#'
#' Two tables of results, one per election, each with one row per unit
#' (polling station, precinct, municipality) and a column that identifies
#' the unit, are matched by that key. Between two elections units are
#' renamed, merged or split, so some keys are found on one side only: those
#' units are left out, and one message says how many units and people were
#' left out on either side, with the first few keys. [tramvel()] calls this
#' when given `by`; call it yourself to inspect the matching.
#'
#' The key column must hold text (character or factor, which count as the
#' same kind) or numbers, the same kind on both sides: a key read as
#' numbers on one side and as text on the other is an error, never a
#' silent mismatch (convert one side, for example with `as.character()`,
#' keeping any leading zeros in mind). Keys are compared exactly, so
#' `"12"` and `"012"` or `"A1"` and `"a1"` are different units. Missing
#' keys (`NA`, or empty text) and keys found in more than one row of the
#' same table are errors that list them. Every other column is a count
#' column, one per category, and must be numeric. Columns of 64-bit
#' integers (class `integer64` of the bit64 package, as
#' `data.table::fread()` reads large whole numbers) are read as numbers,
#' keys and counts alike, when every value is exact as one (below 2^53);
#' larger keys are an error that says to convert them with
#' `as.character()`.
#'
#' @param x,y The results of the first and the second election: data frames
#'   with a key column and one numeric count column per category.
#' @param by The name of the key column, or two names when it is named
#'   differently in `x` and in `y` (`c(x_name, y_name)`).
#' @return A list with
#'   * `x`, `y`: the count matrices of the matched units, in the order of
#'     `x`, with the keys as row names and the categories as column names,
#'   * `only_x`, `only_y`: the keys of the units left out because they are
#'     found only in `x` or only in `y` (as text),
#'   * `by`: the names of the key column in `x` and in `y`,
#'   * `rows`: the rows of `x` and of `y` that the matched units come from
#'     (a list with elements `x` and `y`, in the order of the units).
#' @seealso [tramvel()], which takes `by` too.
#' @examples
#' first <- data.frame(unit = c("a", "b", "c", "d"),
#'                     red = c(50, 20, 35, 10), blue = c(30, 60, 40, 5))
#' second <- data.frame(station = c("c", "a", "b", "e"),
#'                      red = c(40, 55, 25, 8), blue = c(30, 25, 50, 9),
#'                      green = c(5, 10, 5, 1))
#' m <- match_units(first, second, by = c("unit", "station"))
#' m$x
#' m$y
#' m$only_x
#'
#' # the same example from files: the CSVs shipped with the package
#' e1 <- read.csv(system.file("extdata", "election1.csv", package = "tramvel"))
#' e2 <- read.csv(system.file("extdata", "election2.csv", package = "tramvel"))
#' m <- match_units(e1, e2, by = "unit")
#' head(m$x)
#' @export
match_units <- function(x, y, by) {
  if (!is.character(by) || !length(by) %in% 1:2 || anyNA(by) ||
      !all(nzchar(by))) {
    stop("`by` must be the name of the key column, or two names ",
         "(`c(x_name, y_name)`) when it is named differently in `x` and `y`.",
         call. = FALSE)
  }
  by <- rep_len(by, 2L)
  names(by) <- c("x", "y")
  sides <- list(x = x, y = y)
  keys <- list()
  for (side in c("x", "y")) {
    d <- sides[[side]]
    if (!is.data.frame(d)) {
      stop("With `by`, `x` and `y` must be data frames with a key column ",
           "and one count column per category; `", side, "` is ",
           if (is.matrix(d)) "a matrix" else paste0("of class '", class(d)[1L], "'"),
           ".", call. = FALSE)
    }
    d <- as.data.frame(d)
    check_frame_names(d, side, by[[side]])
    if (nrow(d) == 0L) {
      stop("`", side, "` has no rows: it needs one row per unit.", call. = FALSE)
    }
    for (col in which(names(d) != by[[side]])) {
      d[[col]] <- plain_numbers(d[[col]], paste0("Column '", shown_names(names(d)[col]),
                                                 "' of `", side, "`"))
    }
    key <- d[[by[[side]]]]
    keys[[side]] <- check_keys(key, side, by[[side]])
    sides[[side]] <- d
  }
  kinds <- vapply(keys, key_kind, "")
  if (kinds[["x"]] != kinds[["y"]]) {
    stop("The keys hold ", kinds[["x"]], " in `x` (", key_column(by, "x"),
         ") but ", kinds[["y"]], " in `y` (", key_column(by, "y"), "), so ",
         "they cannot be matched. Convert one side so that both hold the ",
         "same kind of key (for example with `as.character()`).",
         call. = FALSE)
  }
  if (kinds[["x"]] == "text") keys <- lapply(keys, as.character)
  in_y <- match(keys$x, keys$y)
  found <- !is.na(in_y)
  only_y <- !keys$y %in% keys$x
  labels <- lapply(keys, key_labels)
  if (!any(found)) {
    stop("`x` and `y` have no unit in common by ", describe_by(by),
         ": `x` has ", list_units(labels$x, 3L), ", `y` has ",
         list_units(labels$y, 3L), ".", call. = FALSE)
  }
  counts <- list()
  for (side in c("x", "y")) {
    d <- sides[[side]]
    rows <- if (side == "x") which(found) else in_y[found]
    part <- d[rows, names(d) != by[[side]], drop = FALSE]
    rownames(part) <- labels$x[found]
    counts[[side]] <- as_counts(part, side, if (side == "x") "o" else "d")
    # every row of the side, in its own order (row numbers show only there)
    check_count_columns(d[names(d) != by[[side]]], side, keyed = TRUE)
  }
  people <- function(side, rows) {
    d <- sides[[side]]
    values <- d[rows, names(d) != by[[side]], drop = FALSE]
    sum(vapply(values, function(v) sum(v, na.rm = TRUE), numeric(1)))
  }
  message(matching_message(by, sum(found),
                           labels$x[!found], people("x", !found),
                           labels$y[only_y], people("y", only_y)))
  list(x = counts$x, y = counts$y,
       only_x = labels$x[!found], only_y = labels$y[only_y], by = by,
       rows = list(x = which(found), y = in_y[found]))
}

# The column names of one side's data frame: the key column `column` is
# there once, and every other column is a category with a name of its own
# (a repeated name would make two categories one, or lose one).
check_frame_names <- function(d, side, column) {
  cols <- names(d)
  is_key <- !is.na(cols) & cols == column
  if (!any(is_key)) {
    stop("`by` names no column of `", side, "`: '", shown_names(column), "'. ",
         "The columns of `", side, "` are ", quote_list(cols), ".",
         call. = FALSE)
  }
  if (sum(is_key) > 1L) {
    stop("`", side, "` has ", sum(is_key), " columns named '",
         shown_names(column), "', the key column; keep one.", call. = FALSE)
  }
  categories <- cols[!is_key]
  if (!length(categories)) {
    stop("`", side, "` has only its key column '", shown_names(column),
         "': it needs one count column per category as well.", call. = FALSE)
  }
  blank <- is.na(categories) | !nzchar(categories)
  if (any(blank)) {
    stop("`", side, "` has ", sum(blank), " count ",
         if (sum(blank) == 1L) "column" else "columns",
         " without a name (empty or NA) at ",
         if (sum(blank) == 1L) "position " else "positions ",
         paste(which(!is_key)[blank], collapse = ", "),
         "; every category needs a name.", call. = FALSE)
  }
  dup <- unique(categories[duplicated(categories)])
  if (length(dup)) {
    stop("`", side, "` has duplicated category names: ", quote_list(dup),
         ". Every category needs a name of its own.", call. = FALSE)
  }
}

# Checks one side's key column: text or numbers, no missing and no
# duplicated keys. Returns the keys (factors as text).
check_keys <- function(key, side, column) {
  if (inherits(key, "integer64")) {
    key <- from_integer64(key, paste0("The key column '", shown_names(column),
                                      "' of `", side, "`"))
  }
  kind <- key_kind(key)
  if (is.na(kind)) {
    stop("The key column '", column, "' of `", side, "` must hold text or ",
         "numbers, not ", describe_class(key), ".", call. = FALSE)
  }
  if (is.factor(key)) key <- as.character(key)
  missing <- is.na(key) | (is.character(key) & !nzchar(key))
  if (any(missing)) {
    stop("`", side, "` has missing keys (NA or empty) in its key column '",
         column, "', in ", sum(missing), if (sum(missing) == 1L) " row" else " rows",
         ": ", list_units(which(missing)), ". Every unit needs a key.",
         call. = FALSE)
  }
  dup <- unique(key[duplicated(key)])
  if (length(dup)) {
    stop("`", side, "` has duplicated keys in its key column '", column,
         "' (each key must name one unit): ", list_units(key_labels(dup)), ".",
         call. = FALSE)
  }
  key
}

# The kind of a key column as said in messages: text (character or factor)
# or numbers; NA for anything else.
key_kind <- function(key) {
  if (is.character(key) || is.factor(key)) {
    "text"
  } else if (is.numeric(key) && !is.object(key)) {
    "numbers"
  } else {
    NA_character_
  }
}

describe_class <- function(v) {
  if (is.logical(v) && !is.object(v)) "logical values" else
    paste0("values of class '", class(v)[1L], "'")
}

# Keys as unit names: whole numbers written out in full (100000, not
# 1e+05), other numbers with as many digits as it takes to read back the
# very same number (0.3, but 0.30000000000000004 for 0.1 + 0.2), so that
# distinct keys keep distinct names.
key_labels <- function(key) {
  if (!is.numeric(key)) return(as.character(key))
  out <- as.character(key)
  whole <- is.finite(key) & key == round(key) & abs(key) < 1e18
  out[whole] <- formatC(key[whole], format = "f", digits = 0)
  for (digits in 15:17) {
    inexact <- !whole & is.finite(key) & suppressWarnings(as.numeric(out)) != key
    if (!any(inexact)) break
    out[inexact] <- formatC(key[inexact], format = "g", digits = digits)
  }
  out
}

key_column <- function(by, side) {
  paste0("column '", by[[side]], "'")
}

describe_by <- function(by) {
  if (by[["x"]] == by[["y"]]) {
    paste0("`", by[["x"]], "`")
  } else {
    paste0("`", by[["x"]], "` in `x` and `", by[["y"]], "` in `y`")
  }
}

# One message for the whole matching: how many units were matched and, on
# either side, how many units (and people) were left out, with their first
# keys.
matching_message <- function(by, n_matched, only_x, people_x, only_y, people_y) {
  left <- function(keys, people, side) {
    if (!length(keys)) return(NULL)
    paste0(n_units(length(keys)), " (", n_people(people), ") found only in `",
           side, "` (", list_units(keys), ")")
  }
  parts <- c(left(only_x, people_x, "x"), left(only_y, people_y, "y"))
  if (!length(parts)) {
    return(paste0("Matched ", if (n_matched > 1L) "all ", n_units(n_matched),
                  " of `x` and `y` by ", describe_by(by), "."))
  }
  paste0("Matched ", n_units(n_matched), " by ", describe_by(by),
         "; left out ", paste(parts, collapse = " and "), ".")
}

n_people <- function(n) {
  paste(format_num(n), if (isTRUE(n == 1)) "person" else "people")
}
