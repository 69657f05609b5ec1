#' Synthetic elections with a known transfer table
#'
#' Two elections in 200 polling units, drawn by [simulate_elections()]
#' (the script ships as `system.file("data-raw", "make-data.R",
#' package = "tramvel")`). The data are
#' synthetic, not real results: because they were simulated, the true
#' transfer table of every unit is known and comes with them, so that an
#' estimate can be checked against the truth.
#'
#' Four categories at the first election (left, centre, right and
#' abstention) and five at the second, where a new party stood. The
#' electorate is the same at both elections, so every unit's totals agree.
#' The units' transfer probabilities vary around one overall table
#' (heterogeneity 0.3 on the log scale), and the parties' sizes vary
#' between units.
#'
#' @format `elections` is a data frame with 200 rows, one per unit (the row
#'   names are unit ids `"u001"` to `"u200"`), and integer counts in the
#'   columns
#'   * `left_1`, `centre_1`, `right_1`, `abstain_1`: votes per party and
#'     abstentions at the first election;
#'   * `left_2`, `centre_2`, `right_2`, `new_2`, `abstain_2`: the same at
#'     the second election.
#'
#'   `elections_truth` is an integer array of dimension 4 x 5 x 200
#'   (origin, destination, unit): the true number of people of each unit
#'   who went from each first-election category to each second-election
#'   category. Its margins are the counts in `elections`.
#' @source Simulated; see `system.file("data-raw", "make-data.R",
#'   package = "tramvel")`.
#' @examples
#' head(elections)
#' # the true overall transfer table, in row percentages
#' truth <- apply(elections_truth, c(1, 2), sum)
#' round(100 * prop.table(truth, 1), 1)
#' # the margins of the truth are the data
#' all(apply(elections_truth, c(3, 1), sum) == as.matrix(elections[1:4]))
"elections"

#' @rdname elections
"elections_truth"

#' Synthetic elections whose rolls changed, with known entries and exits
#'
#' Two elections in 200 polling units between which people joined and left
#' the roll, drawn by [simulate_elections()] (the script ships as
#' `system.file("data-raw", "make-rolls.R", package = "tramvel")`). The
#' data are synthetic, not real results: the true transfer table of every
#' unit is known and comes with them, including how the people who joined
#' voted and how the people who left had voted.
#'
#' The parties are those of [elections]. Between the elections about 8% of
#' each unit's first roll left (half by death, more often among the voters
#' of the right and the centre; half by moving out, the same for everyone)
#' and about 8% joined (half coming of age, leaning to the new party and
#' to abstention; half moving in, voting much like the rest), each unit at
#' its own rates. The first-election counts include the people who later
#' left, the second-election counts the people who joined, so that
#' `first roll + entries - exits = second roll` in every unit.
#'
#' @format `rolls` is a data frame with 200 rows, one per unit (row names
#'   `"u001"` to `"u200"`), and integer counts in the columns
#'   * `left_1`, `centre_1`, `right_1`, `abstain_1`: the first election;
#'   * `left_2`, `centre_2`, `right_2`, `new_2`, `abstain_2`: the second;
#'   * `young`, `moved_in`: the people who joined the roll, by kind;
#'   * `died`, `moved_out`: the people who left it, by kind.
#'
#'   `rolls_truth` is an integer array of dimension 6 x 7 x 200 (origin,
#'   destination, unit): the origins are the first-election categories and
#'   the two kinds of entry, the destinations the second-election categories
#'   and the two kinds of exit. No one goes from an entry to an exit.
#' @source Simulated; see `system.file("data-raw", "make-rolls.R",
#'   package = "tramvel")`.
#' @seealso [tramvel_electorate_change] for the three ways to
#'   estimate these data.
#' @examples
#' head(rolls)
#' # the true overall table, in row percentages
#' truth <- apply(rolls_truth, c(1, 2), sum)
#' round(100 * prop.table(truth, 1), 1)
#' # every unit's rolls add up
#' with(rolls, all(left_1 + centre_1 + right_1 + abstain_1 + young + moved_in -
#'                   died - moved_out ==
#'                   left_2 + centre_2 + right_2 + new_2 + abstain_2))
"rolls"

#' @rdname rolls
"rolls_truth"
