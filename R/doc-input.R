# What tramvel() accepts as input and how it checks it, on a help page of its
# own so that ?tramvel stays short.

#' Input of tramvel(): data frames, keys and checks
#'
#' What [tramvel()] takes as counts, how it pairs the units of two files,
#' what it refuses and why, and what it does with categories that hold no
#' one.
#'
#' @section Two elections as data frames:
#' Results usually come as two tables, one per election, each with a column
#' that identifies the unit (read, for example, with [utils::read.csv()]). Give
#' them as `x` and `y` with `by` naming that key column (two names when it
#' is named differently in the two): every other column is a category and
#' must hold numeric counts. Units are matched by key with
#' [match_units()], which explains the rules: units found on one side only
#' are left out, and one message says how many units and people were left
#' out on either side; duplicated or missing keys, and keys of different
#' kinds on the two sides (numbers in one, text in the other), are errors.
#' Without `by`, units are matched by row names when both `x` and `y` have
#' names given to them, and by position otherwise (see "Checks on the
#' input").
#'
#' @section Categories with no one in them:
#' A category that is 0 in every unit (a party that stood nowhere in a
#' region, or the `exits` of an electorate that only grew) says nothing
#' about how the others moved. It is left out of the fit and of the choice
#' of `method = "auto"`, and comes back as a row or column of zeros (an
#' origin with no one has `NA` proportions), so every other cell is what
#' the fit without that category gives. Reference categories (`ref_row`,
#' `ref_col`) that name such a category are skipped; naming only such
#' categories is an error. `print()` names the categories left out.
#'
#' @section Checks on the input:
#' Counts must be finite, non-negative numbers without missing values, `x`
#' and `y` must have the same number of units, and every unit's origin
#' total must equal its destination total unless `balance` says otherwise
#' (see [tramvel_electorate_change]). Units whose total is 0 carry no information:
#' they are an error unless `drop_empty = TRUE`, which drops them with a
#' message. (With `balance = "entry_exit"` a unit empty at the first
#' election but not at the second is not empty: its voters are all
#' newcomers.)
#'
#' Results files often carry columns that are not categories; taken as
#' categories they would change the table without a word, so each of these
#' is an error that names the column and says how to leave it out:
#' * a total: with three or more columns, a column equal to the sum of all
#'   the others in every unit, among units of at least three different
#'   compositions (where every unit has the same shares, a party may equal
#'   the sum of the others by coincidence);
#' * shares or percentages beside counts: while the other columns hold
#'   whole counts, a column of values from 0 to 1, some not whole, or
#'   (with at least 10 units) from 0 to 100, three in four not whole (counts
#'   that are fractional throughout, such as weighted counts, are
#'   accepted);
#' * row numbers: a column holding 1, 2, ..., K in order (K at least 10).
#'
#' Too few units: a table of I origins needs the units' origin shares to
#' vary in at least I independent ways (at least I units of different
#' compositions, whose shares are not combinations of one another's).
#' Otherwise some rows of the table can change without changing any unit's
#' margins: the data cannot tell those tables apart (one unit, or three
#' units for a 4 x 5 table; or two origins whose shares move in lockstep
#' from unit to unit). `tramvel()` then warns, naming those origins, and
#' says that their estimate rests on the method's assumptions alone; the
#' fit records them in `unidentified`, `print()` notes them, and the
#' calibrated intervals of [confint()][confint.tramvel] give their cells
#' the bounds that the margins imply.
#'
#' When both `x` and `y` have row names, they are the units'
#' keys: the same names in another order are matched (with a message),
#' different names are an error listing them, and a name given to two units
#' is an error naming it. Only names someone gave are keys: the row names of
#' a matrix, and text row names of a data frame. The numbers R gives the
#' rows of a data frame (automatic row names, or the numbers left over after
#' subsetting or sorting it) are not: such units are paired by position,
#' with a message saying so when the numbers are not simply 1, 2, 3, ...
#' A row name that is `NA` or empty names no unit and is an error.
#'
#' Count columns may carry a class over plain numbers (`I()`, a classed
#' numeric of another package): they are read as the numbers underneath.
#' Columns of 64-bit integers (class `integer64` of the bit64 package, as
#' `data.table::fread()` reads large whole numbers) are read with bit64 as
#' long as every value is below 2^53; otherwise convert them, with
#' `as.numeric()` or, for keys, `as.character()`. Every unit's total, and
#' the total of all units, must be at most 1e150 people: beyond that the
#' arithmetic (squares of totals, products with the numbers of categories
#' and units) overflows the largest double, about 1.8e308, and such units
#' are refused, by name. Rescaling all counts does not change the
#' estimate's proportions.
#'
#' The reweighting calls the `qnorm` that R finds from the global
#' environment. If that is not R's own (you have defined a `qnorm` of your
#' own), `tramvel()` warns, since the estimate then differs.
#'
#' @seealso [tramvel()], [match_units()].
#' @name tramvel_input
NULL
