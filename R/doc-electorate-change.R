# Electorate change between the two elections (entries, exits, exit rates
# and the net change), on a help page of its own so that ?tramvel stays
# short.

#' People who joined or left the roll between the elections
#'
#' [tramvel()] needs every unit to hold the same people at both elections.
#' This page says what to do when they do not: the three cases of what is
#' known about the people who joined and left, what each assumes and how
#' wrong it can be, and the older `balance` choices.
#'
#' @section Three cases:
#' The method needs every unit to hold the same people at both elections.
#' Between two real elections people come of age, move in, move out or
#' die, so a unit's totals differ. Which case to use depends on what you
#' know beyond the two elections' counts (`x` then holds the first
#' election including the people who later left, `y` the second including
#' the people who joined, each with abstention as a category, so that a
#' unit's totals are its two rolls):
#'
#' 1. **Every unit's entries and exits are known** (new registrations and
#'    removals, by kind if you have them): give them as `entries` and
#'    `exits`. Each is a vector with one count per unit, a matrix with one
#'    column per kind (say `cbind(young, moved_in)`), or the name(s) of
#'    columns of `y` (for entries) and `x` (for exits) (of `data` with a
#'    formula), which are then not categories. The table gets one origin
#'    row per kind of entry and one destination column per kind of exit
#'    (named `entries` and `exits` for a single vector or column, after the
#'    matrix's columns or the columns otherwise); no one goes from an entry
#'    to an exit, and every unit's table meets all its margins, entries and
#'    exits included. Give only one of the two and the other is what the
#'    rolls imply (entries = second roll - first roll + exits).
#' 2. **Only the rolls and an overall exit rate are known** (say, national
#'    mortality and moves): give `exit_rate`, the share of the first roll
#'    that left, one number or one per origin category. Each unit's exits
#'    are that share of its first roll (with one rate per origin, the sum of
#'    the rates times the origin counts), and its entries whatever makes up
#'    its second roll. Where that would be negative (the roll fell by more
#'    than the rate), the unit's entries are set to 0 and its exits to the
#'    fall, with a message naming the units (`fit$gross$clipped`).
#' 3. **Only the rolls are known**: `balance = "entry_exit"` ("Only the rolls" below), which
#'    sees each unit's net change only.
#'
#' @section How cases 1 and 2 are estimated, and what they assume:
#' Who left is not known by party, so each unit's exits are spread over its origins in
#' proportion to the origins' people times one rate per origin and kind of
#' exit. In case 1 (`exit_weights = NULL`, the default, or `"estimated"`)
#' those rates are estimated from how the exits vary between units: each
#' kind's exits are regressed on the units' origin shares (as `"goodman"`
#' does), and since units differ in their own rates as well, which makes
#' such rates noisy, each origin's rate is drawn toward the kind's common
#' rate by as much as it is uncertain (an empirical Bayes shrinkage: rates
#' the data do not tell apart become the common rate, so that every origin
#' of a unit loses the same share; rates measured well are kept). With too
#' few units (no more than origins) the exits are spread in proportion.
#' Give `exit_weights` to set the rates instead (one weight per origin:
#' `c(left = 1, right = 2)` says the right's voters leave twice as often,
#' as through deaths in an older electorate; `1` for every origin spreads
#' the exits in proportion to the origins' people). In case 2 the exits do
#' not vary in a way that tells the origins apart, so they are spread in
#' proportion, or by `exit_weights`; with one rate per origin in
#' `exit_rate`, the rates are the weights. No origin loses more people
#' than it has. Taking the exits out of the origin counts leaves the
#' people who stayed; their table with the entries (origin rows) by the
#' second election is then estimated by `method` (for `"auto"`, chosen on
#' that table) like any other, and the exit columns are added. So the exit
#' columns rest on the rates, not on how the stayers voted:
#' [confint()][confint.tramvel] and [bounds()] show how the methods, and
#' the margins, bound the rest.
#'
#' @section How wrong each case can be when its assumption fails:
#' * Case 1 is exact about how many people entered and left; beyond the
#'   error that any estimate of the stayers' table has, it errs in who
#'   left: where one party's voters leave at twice the rate of another's
#'   and the rates are not told apart (few units, or units much alike in
#'   composition), that party's exit share comes out too low and its
#'   stayers too many, by at most the gap in exit rates (a few points of
#'   the row at usual mortality). The table of the people who stayed
#'   carries most of the error.
#' * Case 2 adds the rate's error: a unit whose real exits differ from the
#'   rate times its roll gets wrong entries and exits by the same number,
#'   people it counts as having left and re-entered or as having stayed.
#'   With a correct national rate this averages out across units; a rate
#'   too high or too low shifts every exit share by the difference, and
#'   clipped units (the message) are those where it was too low.
#' * Case 3 sees only the net change, so wherever people both came and
#'   went it counts them as having voted at both elections (see "Only the rolls" below): the
#'   entry row and exit column are the net flows, too small by the people
#'   who came and went, and the error grows with gross change.
#'
#' @section What the study measured:
#' The study (`system.file("study", "gross.R", package = "tramvel")`)
#' measured the three cases on simulated elections of this kind (400 units,
#' 5 parties and abstention, contextual behaviour, deaths more common among
#' some parties' voters, newcomers with their own profile) at gross change
#' (entries plus exits) of 5, 12 and 25% of the roll, beside the linear
#' programmes of the vote-transfer literature given the same information;
#' share of people misallocated, mean over the data sets:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/gross.md)
#' cat(study_result("gross"), sep = "\n")
#' ```
#'
#' Where it loses, plainly: with per-unit counts the default beat the best
#' peer, the iterated unit LP, at every level, but by less as the change
#' grows (the ratios above); with rolls and a rate by about a tenth. Most
#' of the default's error lies in the table of the people who stayed, which
#' every estimator takes from the same margins: with the leavers' origins
#' known, which no one observes (the reference row), the error is still
#' 7.2 to 8.4 points. Estimating who left, rather than spreading the exits
#' in proportion (the table's second row), removed part of the rest (at 25%
#' change, 9.9 points became 9.4, against 8.4 with the origins known).
#' `method = "lp"` with `entries` and `exits` runs the linear programme on
#' the stayers' table. With the rolls only the net estimate's error grew
#' with the change, from 10 to 20%, and its intervals held fewer of the
#' true proportions (the net entries and exits are not the real flows).
#' The intervals of cases 1 and 2 held nearly every true proportion: they
#' are wide, not sharp. The study's world is the package's own simulator;
#' other worlds can rank the estimators differently.
#'
#' The example data [rolls] hold such a case with its truth.
#'
#' @section By group:
#' With `groups` (see [tramvel_groups]) every group is fitted as above on
#' its own units, with their entries and exits: estimated exit rates are
#' estimated within each group, so that a region whose older electorate
#' loses more of one party's voters keeps its own rates. With `exit_rate`
#' each unit's entries and exits are derived from its own rolls, as
#' without groups. The whole's `gross` record, its entry rows and exit
#' columns, and their cells at 0 go with the summed table, and every
#' group's fit has its own. A group in which no one is left at the second
#' election (all its people left, no one joined) is an error.
#'
#' @section Only the rolls: the net change, or rescaling:
#' `balance` says what to do with units whose totals differ when none of
#' `entries`, `exits` and `exit_rate` is given (with them, `"rescale"`
#' scales a unit's `y` to first roll + entries - exits, for small gaps such
#' as late corrections, and `"entry_exit"` is an error):
#' * `"error"` (default): stop, listing the units with the largest
#'   differences.
#' * `"entry_exit"`: model the change. For every unit, people who appear
#'   at the second election but not at the first become the origin category
#'   `new_voters`, and people who disappear the destination category
#'   `exits`: where a unit's `y` total exceeds its `x` total, the difference
#'   is its `new_voters` count (and its `exits` count is 0); where it falls
#'   short, the difference is its `exits` count. Both categories are added
#'   for every unit (0 where they do not apply), so that both margins hold
#'   the same people, and both appear in the estimated table: the
#'   `new_voters` row says how the newcomers voted, the `exits` column how
#'   those who left had voted.
#' * `"rescale"`: scale each unit's `y` to the total of its `x`
#'   (`rescale = TRUE` is an older name for it).
#'
#' What `"entry_exit"` assumes: the totals show only each unit's net change,
#' so it assumes that no unit has both entries and exits beyond that net
#' change. Where in fact 50 people moved in and 30 died, it sees 20
#' newcomers, and it takes the other 30 newcomers and the 30 who died for
#' 30 people who voted at both elections (with the first choices of the
#' ones and the second choices of the others). Apart from that, newcomers
#' and leavers are estimated like any other category, by the same method
#' and under its assumptions. So `new_voters` and `exits` are net figures
#' that understate the real flows in and out, and the estimate, its
#' intervals ([confint()][confint.tramvel]) and its [bounds()] hold only
#' given that assumption: where 5% of every party's voters leave and
#' others arrive, the `exits` column can come out at half that, with
#' intervals and bounds that exclude the truth. `print()`, `summary()` and
#' `bounds()` say so for such fits. No unit's table
#' moves anyone from `new_voters` to `exits`: a unit that gained voters has
#' no exits, a unit that lost voters no newcomers.
#'
#' How it differs from rescaling: `"rescale"` pretends that the same people
#' voted twice. It stretches or shrinks every destination count of a unit by
#' the same factor, so the newcomers' votes are spread over the voters of
#' every origin category, and the leavers' votes are given to those who
#' stayed; the newcomers, whose choices often differ from the rest, vanish
#' into every cell. `"entry_exit"` keeps the counts as they are and gives
#' the difference a row or a column of its own.
#'
#' @seealso [tramvel()]; [rolls] for example data with a known truth;
#'   [simulate_elections()] to simulate entries and exits; [tramvel_groups]
#'   for fits by group.
#' @name tramvel_electorate_change
NULL
