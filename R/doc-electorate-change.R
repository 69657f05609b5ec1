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
#' exit: every origin of a unit loses people at the unit's own level of
#' leaving, and the rates say only how much more often one origin's people
#' leave than another's. No origin loses more people than it has, and the
#' kinds of exit are spread together (none comes first). Taking the exits
#' out of the origin counts leaves the people who stayed; their table with
#' the entries (origin rows) by the second election is then estimated by
#' `method` (for `"auto"`, chosen on that table) like any other, and the
#' exit columns are added. So the exit columns rest on the rates, not on
#' how the stayers voted: [confint()][confint.tramvel] and [bounds()] show
#' how the methods, and the margins, bound the rest. The split is made, and
#' the rates estimated, with
#' the units and categories in the canonical order of the counts, so that
#' the order in which they are given changes nothing.
#'
#' The rates:
#' * Case 1, `exit_weights = NULL` (the default) or `"estimated"`: each
#'   kind's rates are estimated from how the exits vary between units
#'   (its exits regressed on the units' origin shares, as `"goodman"`
#'   does), each drawn toward the kind's common rate by as much as it is
#'   uncertain (empirical Bayes shrinkage). Such rates credit to a party
#'   whatever makes the units where it is strong lose more people: where
#'   leaving depends on the place (older areas lose more people of every
#'   party to deaths, mobile ones more to moves) and those places vote
#'   differently, the rates come out far apart though no party's voters
#'   leave more often than their neighbours (the ecological fallacy), and
#'   spreading the exits by them is worse than spreading them in
#'   proportion. The exits cannot tell the two apart; the second election
#'   can, since the people who left are missing from the destinations
#'   their origins would have gone to. So the rates are then checked
#'   against it: the rates drawn toward the common rate by a factor from 0
#'   (every origin of a unit loses the same share) to 1 (the rates whole)
#'   each give stayers, and the factor whose stayers explain the second
#'   election's shares best (by regression, weighted by the roll) replaces
#'   the rates whole only if it fits better by more than chance (a
#'   likelihood-ratio test at 5%). `print()` says how much of the rates'
#'   spread was kept (`fit$exit_rates` holds the rates used and the share
#'   kept). With too few units (no more than the origin rows) the exits are
#'   spread in proportion.
#' * `exit_weights` given: the rates are set, one weight per origin, the
#'   same for every kind. `c(left = 1, right = 2)` says the right's voters
#'   leave twice as often, as through deaths in an older electorate; `1`
#'   (or one weight for every origin) spreads the exits in proportion to the
#'   origins' people.
#' * Case 2: the exits are spread in proportion, or by `exit_weights`;
#'   with one rate per origin in `exit_rate`, the rates are the weights.
#'
#' @section How wrong each case can be when its assumption fails:
#' * Case 1 is exact about how many people entered and left; beyond the
#'   error that any estimate of the stayers' table has, it errs in who
#'   left. The spread in proportion is right where leaving depends on the
#'   place alone, however strongly, and wrong by the gap in exit rates
#'   (a few points of the row at usual mortality) where one party's voters
#'   leave more often than their neighbours. The default recovers such gaps
#'   where the units differ enough in composition and the second election
#'   shows them; where the place and the party both matter (an older area
#'   loses more people, and in it the older party's voters more still), the
#'   check mostly falls back to the proportional spread and misses the
#'   party's part. Both parts show in the second election only through the
#'   regression of its shares, which assumes units move alike: where units
#'   vote very differently the check has little power, and the rates are
#'   kept. The table of the people who stayed carries most of the error.
#' * Case 2 adds the rate's error: a unit whose real exits differ from the
#'   rate times its roll gets wrong entries and exits by the same number,
#'   people it counts as having left and re-entered or as having stayed.
#'   With a correct national rate this averages out across units, and where
#'   leaving depends on the place it spreads each unit's exits in
#'   proportion as it should; a rate too high or too low shifts every exit
#'   share by the difference, and clipped units (the message) are those
#'   where it was too low.
#' * Case 3 sees only the net change, so wherever people both came and
#'   went it counts them as having voted at both elections (see "Only the rolls" below): the
#'   entry row and exit column are the net flows, too small by the people
#'   who came and went, and the error grows with gross change.
#'
#' @section What the study measured:
#' The study (`system.file("study", "gross.R", package = "tramvel")`)
#' measured the three cases on simulated elections of this kind (400 units,
#' 5 parties and abstention, contextual behaviour, newcomers with their own
#' profile) at gross change (entries plus exits) of 5, 12 and 25% of the
#' roll, beside the linear programmes of the vote-transfer literature given
#' the same information, in worlds where who leaves depends on the party
#' (deaths more common among some parties' voters), on the place (units'
#' age and mobility, which also shape their vote: see "Context" in
#' [simulate_elections()]), or both; share of people misallocated, mean
#' over the data sets:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/gross.md)
#' cat(study_result("gross"), sep = "\n")
#' ```
#'
#' What it showed, losses included. Where who leaves follows the place,
#' the regression's rates kept whole (the earlier default) were worse than
#' the proportional spread by up to 4.5 points at 25% change (10.0 against
#' 5.6 with entries by place too); the check dropped their spread, and the
#' default came within 0.3 points of the proportional spread there (above
#' it in three cells, by 0.02, 0.09 and 0.30 points), below the rate alone
#' at every level of every world (at the rate's detail), and at about half
#' the best peer's error. In the party world the second election bore the
#' rates out whole, and the default gave the same figures as the earlier
#' default, below the proportional spread by up to 1.0 point; there it
#' beat the best peer by less as the change grew (the ratios above). With
#' both at work the check kept part of the rates' spread (a sixth to a
#' third) and beat the proportional spread, except in the weakly mixed
#' world at 25% change, where the rates kept whole did a little better
#' still (8.3 against 8.4). Estimating the whole table at once (entries as
#' rows, exits as columns, the entry-to-exit cells then set to 0) was no
#' remedy: it is as much an ecological regression of the exits on the
#' composition, and was worse than the default in 17 of the 18 cells (12.4
#' against 9.1 in the party world at 25%). Most of the default's error
#' lies in the table of the people who stayed, which every estimator takes
#' from the same margins: with the leavers' origins known, which no one
#' observes (the reference row of the party world), the error is still 7.7
#' to 8.5 points. On these stayers' problems (400 units, 8 x 6) the default
#' gives EM little weight: at its full weight EM raised the default's error
#' at every level of every world but the party world at 25% change, from
#' 6.4 to 8.8% in the mean over one data set per level (see
#' [tramvel_methods], `"local"`). `method = "lp"` with `entries` and `exits`
#' runs the linear programme on the stayers' table. With the rolls only
#' the net estimate's error grew with the change, from 10 to 19%, and its
#' intervals held fewer of the true proportions (the net entries and exits
#' are not the real flows). The intervals of cases 1 and 2 held nearly
#' every true proportion: they are wide, not sharp. The worlds other than
#' the party world had one data set per level, so differences of a few
#' tenths there are within noise; they are the package's own simulator,
#' and other worlds can rank the estimators differently.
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
