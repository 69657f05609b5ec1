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
