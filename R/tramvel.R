#' Estimate a transfer table from origin and destination counts
#'
#' For each of K units (polling stations, districts, ...) you know how many
#' people were in each origin category (for example the votes per party at
#' one election) and how many are in each destination category (the votes
#' per party at the next), but not how they moved. `tramvel()` estimates
#' the I x J table of transfers, overall and for every unit, from these
#' totals alone.
#'
#' @section Methods:
#' * `"goodman"`: regression on the unit shares. The destination shares
#'   of the units are regressed on their origin shares, weighted by unit
#'   size, with every proportion kept in \[0, 1\] and every row summing to 1
#'   (a small quadratic programme, solved exactly). It assumes that every
#'   unit moves by one common table, up to noise; each unit's table is that
#'   table fitted to the unit's margins. The programme's time grows with
#'   the cube of its I x J cells and it cannot be interrupted: above 1,000
#'   cells a message gives the expected time before it starts (600 x 2
#'   categories: some 10 to 20 seconds), and above 4,000 cells it is
#'   refused.
#' * `"bvn"` and `"yule"`: the pairwise reweighting. Every unit starts from
#'   the table its own margins imply under independence (or, with
#'   `start = "goodman"`, from the regression table fitted to its margins).
#'   The routine of the cell step ([reweighting_pjk_cpp()] for `"bvn"`,
#'   [reweighting_pjk_Yule_cpp()] for `"yule"`) then gives every pair of a
#'   non-reference row and a non-reference column one association,
#'   estimated across all units, and writes it into every unit's table. It
#'   lets units differ, but assumes the association within a unit equals
#'   the association across units.
#' * `"lp"`: linear programming, in three variants (option `variant`). The
#'   homogeneity programme finds one table of row proportions minimising the
#'   summed absolute differences between the units' destination counts and
#'   what the table predicts from their origin counts.
#'   `variant = "homogeneous"` spreads that table over every unit.
#'   `"two_step"` then gives every unit the table that meets its margins and
#'   is nearest in absolute differences to its origin counts times that
#'   table (a small programme per unit). `"iterated"` (the default) repeats
#'   that unit step, each time from the row proportions of the sum of the
#'   unit tables, for `passes` unit steps (default 10, at most 1,000),
#'   stopping earlier when no proportion moves by more than 1e-9. The repetition does not
#'   settle in general: in a prototype study on real elections the error fell
#'   over the first 5 to 15 passes and then drifted, so the number of passes
#'   is a fixed rule, not a convergence criterion. Programmes often have
#'   several optimal solutions; the categories and units are put in a
#'   canonical order (categories by decreasing total, units by their counts)
#'   before solving, so the estimate does not depend on their order. The
#'   method is slow with many units: the homogeneity programme has a row per
#'   unit and destination (for 5,000 units of 10 x 10 tables it ran for
#'   over ten minutes), and every unit step solves one small programme per
#'   unit (about 20 seconds per pass for those 5,000 units; the unit steps
#'   run on the user's [future::plan()]). It suits up to some hundreds of
#'   units.
#' * `"independence"`: every unit's table is the product of its margins, as
#'   if the second choice did not depend on the first. A floor to compare
#'   with, not an estimate to use.
#' * `"ensemble"`: the cell-by-cell mean of the fitted unit tables of
#'   several methods, by default `"goodman"`, `"bvn"` and `"yule"` (both with
#'   every reference pair). Its options are `members` (method names, or
#'   lists such as `list(method = "yule", ref_col = 1)`), `weights` (one
#'   per member, finite and non-negative; relative, so they are divided
#'   by their sum, or first by the largest where that sum would
#'   overflow), and `link` and `tol`, passed to the members that take
#'   them. The methods err in different ways, and the mean of tables that
#'   meet a unit's margins meets them too; on the real elections of the
#'   study the mean beat each of its members and every peer.
#' * `"local"`: local fits. Units are grouped by which categories are
#'   absent from them (no one in them, at either election): every pattern
#'   of absent categories that at least `min_units` units share (default
#'   20) is a group, and a unit of a rarer pattern joins the group whose
#'   pattern is nearest its own. In a whole country, a party that stands no
#'   candidate in a region is absent from all its units, and its voters
#'   move differently there. Each group is fitted on the categories present
#'   in it (the others come back as zeros) by the weighted mean of the
#'   fitted unit tables of `"goodman"` and of `"yule"` with every row and
#'   the group's largest column as references; the reweighting's weight is
#'   half where the group's contextual diagnostic (below) is at least 0.03
#'   and falls linearly to 0 as the diagnostic falls to 0. The groups come
#'   from the counts alone (no region needs to be known). Option `whole`
#'   (default 0) mixes in the default ensemble of all units with that
#'   weight; `link` and `tol` go to the reweighting.
#' * `"auto"` (the default) chooses from the size of the problem and the
#'   margins alone:
#'   - a 2 x 2 table: `"yule"` with every row and the largest column as
#'     references;
#'   - otherwise, while the cost `(I * J)^2 * K` is at most 500,000 (the
#'     every-pair reweighting runs I x J fits over I x J x K cells; for
#'     example up to 50 units in a 10 x 10 table, 800 in a 5 x 5 one):
#'     `"ensemble"` with its default members, weighted by evidence from the
#'     data: where the table of unconstrained regression (no bounds) falls
#'     below 0 by `e` per origin row (summed negative proportions), the two
#'     reweighting members share `2/3 * min(1, e / 0.01)` of the weight and
#'     regression has the rest. Where units move by one table, regression's
#'     table stays within its bounds and the ensemble is regression alone;
#'     a table pushed out of its bounds is the classic sign of aggregation
#'     bias, and from an excess of 0.01 on (95% of the New Zealand
#'     electorates) the members weigh the same;
#'   - from a cost of 1,000,000 on (100 units in a 10 x 10 table, 1,600 in
#'     a 5 x 5 one): `"local"`;
#'   - in between, `"local"` with `whole` falling from 1 to 0 linearly in
#'     the logarithm of the cost: the estimate passes from the ensemble to
#'     the local fits gradually, so that one more unit moves it by a small
#'     fraction of their difference (under a thousandth of it in a 5 x 5
#'     table), not by the whole of it.
#'
#'   The *contextual diagnostic* is the share of what the regression leaves
#'   unexplained that the squares of the origin shares explain, less what
#'   that many extra terms explain by chance: near 0 when units share one
#'   table, clearly positive when a unit's behaviour depends on its own
#'   composition (contextual effects, which bias regression). Units with no
#'   one at the first election (under `balance = "entry_exit"`) are left out
#'   of it.
#'
#'   The diagnostic is stored in the fit as `diagnostic`, and `print()` shows
#'   the branch taken and why. Of the methods' options, `"auto"` takes
#'   `link` and `tol` (used by the branch that takes them); the others are
#'   the rule's, and giving them is an error.
#'
#' Options belong to a method: `link`, `ref_row`, `ref_col`, `start`,
#' `combine` and `tol` to the reweighting (`"bvn"`, `"yule"`), `members`,
#' `weights`, `link` and `tol` to `"ensemble"`, `min_units`, `whole`,
#' `link` and `tol` to `"local"`, `variant` and `passes` to
#' `"lp"`, none to `"goodman"` and `"independence"`. Giving a method an
#' option it does not take is an error that names the options it takes.
#'
#' @section Choosing a method:
#' No method wins on every kind of data. The default was chosen on real
#' elections with a known answer, the 208 electorates of New Zealand's
#' elections of 2002, 2005 and 2008 (shipped with the package: see
#' [nz_electorate()]), and checked on simulated worlds and on real 2 x 2
#' data; [tramvel_studies] has the studies' tables, and says plainly where
#' the default loses.
#'
#' How you can tell on your own data: compare `method = "goodman"` with
#' `"yule"` and `"bvn"` (large differences mean the answer rests on the
#' model's assumption, not on the data: the intervals of `confint()` widen
#' with them); look at the diagnostic (`fit$diagnostic`); and simulate data
#' shaped like yours with [simulate_elections()] in the world you believe
#' in.
#'
#' @section Reference categories:
#' The reweighting measures each association against a reference row and a
#' reference column, and the estimate depends on that choice, sometimes
#' strongly. Give `ref_row` and `ref_col` as category names or positions.
#' When you give several, a fit is run for every combination and the
#' per-unit tables are combined (`combine = "mean"` averages them; an
#' average of tables that meet a unit's margins meets them too). With
#' `method = "bvn"` or `"yule"` and no references, every row and every
#' column serves in turn (I x J fits, slow for large tables).
#'
#' @section Margins and scale:
#' Every method ends by fitting every unit's table to both of its margins
#' with the package's proportional fitting ([IPF2_cpp()]), on the unit's
#' shares, until the summed absolute differences between its row and
#' column sums and its margins are at most `r format(margin_tol)` of the
#' unit's total (a fixed tolerance, not `tol`). Where a method leaves cells at 0
#' that a unit's margins need (say, the estimate has no one moving to a
#' destination that the unit has people in), that unit's table is first
#' blended with a small share of its independence table (a ten-thousandth,
#' more only if needed); `summary()` names any unit that still misses its
#' margins. The reweighting routines see the counts divided by the mean unit
#' total, so multiplying every count by a constant multiplies the estimate
#' by that constant. Warnings of the fits are gathered into one warning per
#' call.
#'
#' The order of the units and of the categories does not matter: every
#' method runs on them in one canonical order that depends on the counts
#' alone (categories by decreasing total, ties broken by their counts;
#' units by their counts), and the result is put back in the order given,
#' so the same data in another order give the same estimate to the last
#' bit. Reference categories given by name follow their categories; given
#' by position, they are the categories at those positions in the order
#' given. (Categories, or units, with the same counts everywhere are
#' interchangeable and are ordered by name; data that stay the same when
#' some categories and units are swapped together can still sort two ways.)
#'
#' @section Large problems, parallel fits and memory:
#' The independent fits of a call (the reweighting's reference pairs, the
#' final fitting of blocks of units, the replicates of [confint()]) run on
#' the [future::plan()] you set: one after another by default,
#' `future::plan("multisession", workers = 4)` for local workers. The
#' estimate is the same to the last bit on every plan. A cube of estimated
#' counts (origins x destinations x units doubles: 160 MB for a 10 x 10
#' table and 200,000 units) is the unit of memory: fits are added to their
#' mean as each one comes in, each fitted table is written over the
#' method's own, the reweighting's fits build their units' starting tables
#' inside the native routine, and memory freed between steps is handed back
#' to the system, so the default and the reweighting hold about three
#' cubes at most in your session, whatever the number of fits or workers
#' (each worker holds about two more). Measured in a fresh session that reads its data from a file
#' (`bench/memory.R`, 10 x 10), the peak of the default at that size (the
#' local fits) grows by 2.89 times the returned counts at 200,000 units and
#' 2.86 times at 50,000 (sequentially; 2.91 and 2.72 on 2 workers), and
#' that of the Yule reweighting with every row and the largest column by
#' 2.64 and 2.83 times.
#' `combine = "median"` keeps every fit's cube until the end. On an
#' interrupt or a worker that dies, tramvel stops the workers that ran the
#' call's fits and starts your plan's workers afresh, so the next call
#' works; a worker that died between calls is found before the next call
#' sends any work, and your plan's workers are started afresh without a
#' word. With a cluster you made yourself tramvel says what to do instead.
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
#' @section Electorate change:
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
#' 3. **Only the rolls are known**: `balance = "entry_exit"` (below), which
#'    sees each unit's net change only.
#'
#' How cases 1 and 2 are estimated, and what they assume. Who left is not
#' known by party, so each unit's exits are spread over its origins in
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
#' What each case assumes, and where it fails:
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
#'   went it counts them as having voted at both elections (see below): the
#'   entry row and exit column are the net flows, too small by the people
#'   who came and went, and the error grows with gross change.
#'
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
#' the proportional spread by up to 4.5 points at 25% change (10.3 against
#' 5.8 with entries by place too); the check dropped their spread, and the
#' default came within 0.2 points of the proportional spread there (above
#' it in three cells, by 0.01, 0.08 and 0.22 points), below the rate alone
#' at every level of every world, and at about half the best peer's error.
#' In the party world the second election bore the rates out whole, and
#' the default gave the same figures as the earlier default on the same
#' data sets (within 0.03 points), below the proportional spread by up to
#' 0.9 points; there it beat the best peer by less as the change grew (the
#' ratios above). With both at work the check kept part of the rates'
#' spread (a sixth to a third) and beat the proportional spread, except
#' in the weakly mixed world at 25% change, where the rates kept whole did
#' better still (8.5 against 8.7). Estimating the whole table at once
#' (entries as rows, exits as columns, the entry-to-exit cells then set to
#' 0) was no remedy: it is as much an ecological regression of the exits
#' on the composition, and was worse than the default in 15 of the 18
#' cells (12.5 against 9.5 in the party world at 25%). Most of the
#' default's error lies in the table of the people who stayed, which every
#' estimator takes from the same margins: with the leavers' origins known,
#' which no one observes (the reference row of the party world), the error
#' is still 7.7 to 8.8 points. `method = "lp"` with `entries` and `exits`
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
#' With `groups` (see "Fits by group") every group is fitted as above on
#' its own units, with their entries and exits: estimated exit rates are
#' estimated within each group, so that a region whose older electorate
#' loses more of one party's voters keeps its own rates. With `exit_rate`
#' each unit's entries and exits are derived from its own rolls, as
#' without groups. The whole's `gross` record, its entry rows and exit
#' columns, and their cells at 0 go with the summed table, and every
#' group's fit has its own. A group in which no one is left at the second
#' election (all its people left, no one joined) is an error.
#'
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
#' @section Fits by group:
#' Where units fall into regions (electorates, provinces, districts) whose
#' voters moved differently, one fit over every unit mixes those
#' behaviours, and fitting each region on its own is often far better: on
#' New Zealand's national elections (the polling places of every
#' electorate as one problem), fitting every electorate on its own and
#' adding the tables misallocated far fewer voters than one regression
#' over the whole country (in 2008, 7.7% against 13.5%; `bench/groups.R` in
#' the sources measures it).
#' `groups` does this. Give the name of
#' a column of `x` (or of `y`, or of both, which must then agree for every
#' unit; with `by`, the units are matched first), of `data` for the
#' formula, or a vector with one group per unit (row of `x`, or of
#' `data`). The group column is not a category, and a group may not be
#' missing (`NA`).
#'
#' Every group is then fitted on its own, as [tramvel()] would fit its
#' units alone: with `method = "auto"` the rule chooses per group, from
#' the group's size and margins. The groups are independent fits and run
#' on your [future::plan()], each group a future of its own, with the same
#' result on every plan. A category with no one in a group is left out of
#' that group's fit and is 0 in its table (see "Categories with no one in
#' them"), so every group's table has every category. The overall table,
#' the per-unit counts and the proportions are the sum of the groups'; the
#' fit keeps every group's own fit in `groups`, and `coef()`,
#' `as.data.frame()`, [tidy()][tidy.tramvel], `summary()`,
#' [confint()][confint.tramvel], [plot_flows()] and `plot()` take `group =`
#' to show one group (or, for `as.data.frame()`, `tidy()`, `confint()` and `coef()`,
#' `group = TRUE` for all of them, stacked with a column `group`).
#'
#' A group with fewer units than origin categories (with people in them)
#' has too few units to estimate how its voters moved: even one common
#' table is then not determined by the data. Such groups get a warning
#' naming them, and are fitted all the same (their tables meet their
#' margins, but otherwise rest on the method's assumptions) and counted in
#' the overall table; merge them with a neighbour if you can.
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
#' (see "Electorate change"). Units whose total is 0 carry no information:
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
#' @param x Origin counts: a numeric matrix or data frame with one row per
#'   unit and one column per origin category. Its column names name the
#'   categories and its row names the units. With `by`, a data frame with
#'   a key column as well.
#' @param formula A formula `cbind(d1, d2, ...) ~ cbind(o1, o2, ...)` with
#'   the destination counts on the left and the origin counts on the right
#'   (`o1 + o2 + ...` works on the right as well). Name the columns inside
#'   `cbind()` to rename the categories; the row names of `data` name the
#'   units.
#' @param y Destination counts: a numeric matrix or data frame with one row
#'   per unit (in the same order as `x`) and one column per destination
#'   category. With `by`, a data frame with a key column as well, in any
#'   order.
#' @param data A data frame holding the variables of the formula.
#' @param method How the table is estimated: `"auto"` (default), `"ensemble"`,
#'   `"bvn"`, `"yule"`, `"goodman"`, `"lp"` or `"independence"`; see "Methods".
#' @param link Scale on which the reweighting compares unit proportions:
#'   `"probit"` (the default) or `"logit"`.
#' @param ref_row,ref_col Reference origin (row) and destination (column)
#'   categories of the reweighting (`"bvn"`, `"yule"`), by name or position;
#'   several combine over their combinations. `NULL` (default) uses every
#'   category; see "Reference categories".
#' @param start The reweighting's starting tables: `"independence"` (the
#'   default; each unit's table is the product of its margins) or
#'   `"goodman"` (the regression table fitted to each unit's margins).
#' @param combine How the fits of several reference pairs are combined:
#'   `"mean"` (the default) of the per-unit tables, or their cell-wise
#'   `"median"`, fitted to the margins afterwards (keeps every fit in
#'   memory).
#' @param tol Tolerance of the reweighting's stopping rule (default 1e-6):
#'   its iterations stop when the total of the unit tables changes by at
#'   most `tol`. The final fitting to the margins has a fixed tolerance
#'   (see "Margins and scale").
#' @param by The unit key column of data frames `x` and `y`: its name, or
#'   `c(x_name, y_name)` when it is named differently in the two. Units are
#'   matched by it (see "Two elections as data frames" and
#'   [match_units()]). `NULL` (default): `x` and `y` hold counts only.
#' @param balance What to do with units whose totals differ between `x`
#'   and `y`: `"error"` (default), `"entry_exit"` (count the difference as
#'   newcomers, origin `new_voters`, or leavers, destination `exits`) or
#'   `"rescale"` (scale `y` to the totals of `x`); see "Electorate change".
#' @param rescale `TRUE` is the older spelling of `balance = "rescale"`
#'   and is kept for existing code; it cannot be combined with another
#'   `balance`.
#' @param drop_empty If `TRUE`, drop the units whose total is 0 (with a
#'   message) instead of stopping with an error.
#' @param groups Fit every group of units on its own and add the tables
#'   (see "Fits by group"): the name of a column of `x` or `y` (of `data`
#'   for the formula) holding every unit's group, or a vector with one
#'   group per unit (row of `x` or of `data`). `NULL` (default): one fit
#'   over all units. Goes with `entries`, `exits`, `exit_weights` and
#'   `exit_rate`: every group is then fitted with its units' entries and
#'   exits (see "Electorate change").
#' @param ... For the formula method, arguments passed on to the default
#'   method (except `by`: the rows of `data` are the units). For the default
#'   method, further options of the method, by name; an option the method
#'   does not take is an error.
#' @param entries The people who joined each unit's roll between the
#'   elections: a vector with one count per unit, a matrix with one column
#'   per kind of entry, or names of columns of `y` (of `data` with a
#'   formula) holding them. `NULL` (default): none given. See "Electorate
#'   change".
#' @param exits The people who left each unit's roll: as `entries`, with
#'   column names of `x`.
#' @param exit_weights How the exits spread over a unit's origins: `NULL`
#'   (default) or `"estimated"`, with exits given per unit, by exit rates
#'   per origin and kind estimated from the units' exits, drawn toward the
#'   common rate as far as they are uncertain, and kept only as far as the
#'   second election bears them out (with `exit_rate`, `NULL` spreads them
#'   in proportion to the origins' people); one positive number, in
#'   proportion to the origins' people; or one non-negative weight per
#'   origin category (in order or named by them), in proportion to their
#'   people times the weights. See "Electorate change".
#' @param exit_rate The share of the first roll that left, from 0 to below
#'   1: one number, or one per origin category. Each unit's exits are then
#'   derived from its first roll and its entries from its second; not with
#'   `entries` or `exits`.
#' @return An object of class `"tramvel"`, a list with
#'   * `counts`: I x J x K array of the estimated counts per unit (origin,
#'     destination, unit),
#'   * `table`: the I x J overall table of estimated counts,
#'   * `proportions`: the overall table as proportions of each origin row,
#'   * `x`, `y`: the origin and destination counts used (after matching,
#'     dropping empty units and balancing; with `balance = "entry_exit"`
#'     `x` has the column `new_voters` and `y` the column `exits`),
#'   * `margin_gaps`: K x 2 matrix, per unit, of the summed absolute
#'     differences between the estimated table's row sums and `x`, and
#'     between its column sums and `y`,
#'   * `unmet`: names of the units whose table misses its margins (see
#'     "Margins and scale"; normally none),
#'   * `unidentified`: names of the origins whose rows the units do not
#'     identify (see "Checks on the input"; normally none),
#'   * `iter`: for the reweighting, the matrix of the iterations run by
#'     each fit (rows: reference rows, columns: reference columns), and
#'     `iter_cap` the most a fit may run (10); `NULL` otherwise,
#'   * `method` (as asked), `steps` (the method that ran: for `"auto"`,
#'     the branch taken), `chosen` (for `"auto"`: `"two_by_two"`,
#'     `"ensemble"` or `"local"`), `diagnostic` (the contextual
#'     diagnostic; `NA` when there are too few units to compute it),
#'   * `options`: the options of the method that ran, as it used them
#'     (defaults filled in, reference categories as names), each also a
#'     field of its own: for the reweighting `link`, `start`, `combine`,
#'     `ref_row`, `ref_col` and `tol` (`NULL` for methods that take no such
#'     option); `description`, the method as `print()` names it, and
#'     `details`, anything else the method reported,
#'   * `balance`: how unequal totals were treated (`"error"`,
#'     `"entry_exit"` or `"rescale"`), with `gained` and `lost` (names of
#'     the units given `new_voters` and `exits`), `rescaled` (names of the
#'     units whose `y` was rescaled) and `dropped` (names of the units
#'     dropped),
#'   * `by` and `left_out` (with `by`: the key columns, and a list of the
#'     keys found only in `x` and only in `y`; otherwise `NULL`), and
#'     `call`;
#'   * with `entries`, `exits` or `exit_rate` only, `gross`: a list with
#'     `entries` and `exits` (the names of the rows and columns added),
#'     `weights` (the exit weights used), `how` (`"counts"` or `"rate"`),
#'     `rate`, `derived` (what was derived from the rolls) and `clipped`
#'     (units whose entries the rate made negative); with `groups` as
#'     well, every group's fit has its own, with its own `clipped` units;
#'     and `exit_rates` (not with `groups`, where every group's fit has its
#'     own): `weights`, the rates per origin (rows) and kind of exit
#'     (columns) that the exits were spread by, and `kept`, where they were
#'     estimated, the share of their spread around the common rate that
#'     the second election kept (0: the exits in proportion; `NULL`
#'     otherwise);
#'   * with `groups`: `groups`, a list of every group's own `"tramvel"`
#'     fit, named by the groups (as text) in their order (a factor's
#'     levels, numbers by value, text alphabetically); `group`, every unit's
#'     group (text, named by unit); and `groups_by`, the group column's name
#'     (`NULL` for a vector). `steps` then lists the methods that ran, and
#'     `iter`, `options`, `chosen` and `diagnostic` are the groups' own
#'     (`NULL` or `NA` for the whole).
#'
#'   Use [print()][print.tramvel], [summary()][summary.tramvel],
#'   [coef()][coef.tramvel], [as.data.frame()][as.data.frame.tramvel] and
#'   [plot()][plot.tramvel] on it.
#' @seealso [elections] for example data, [simulate_elections()] to make
#'   data with a known truth, [tramvel_studies] for the studies behind the
#'   default.
#' @examples
#' # Four origin categories (election 1), five destinations (election 2)
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' fit                     # row percentages, and the method "auto" chose
#' fit$diagnostic          # the contextual diagnostic
#' coef(fit)               # the same as proportions
#' head(as.data.frame(fit))
#'
#' # Matrix form, and a method chosen for the data: every unit of these
#' # synthetic elections moves by one table (up to noise), the case the
#' # regression assumes
#' x <- as.matrix(elections[1:4])
#' y <- as.matrix(elections[5:9])
#' fit2 <- tramvel(x, y, method = "goodman")
#' summary(fit2)
#'
#' # Where units' behaviour depends on their composition
#' ctx <- simulate_elections(K = 200, I = 3, J = 3, world = "contextual",
#'                           seed = 2)
#' tramvel(ctx$x, ctx$y)
#'
#' # Compare with the true table, known for these synthetic data
#' truth <- apply(elections_truth, c(1, 2), sum)
#' misallocated <- function(f) 100 * sum(abs(f$table - truth)) / (2 * sum(truth))
#' misallocated(fit)    # the default, in %
#' misallocated(fit2)   # the regression, right for these data
#'
#' # Two files of results with a key column `unit`, whose stations changed
#' # and whose electorate changed between the elections
#' first <- read.csv(system.file("extdata", "election1.csv", package = "tramvel"))
#' second <- read.csv(system.file("extdata", "election2.csv", package = "tramvel"))
#' moves <- tramvel(first, second, by = "unit", balance = "entry_exit")
#' moves
#' moves$left_out
#' head(as.data.frame(moves))
#'
#' # Rolls that changed (see "Electorate change"); the truth is known
#' truth <- apply(rolls_truth, c(1, 2), sum)
#' first <- rolls[c("left_1", "centre_1", "right_1", "abstain_1")]
#' second <- rolls[c("left_2", "centre_2", "right_2", "new_2", "abstain_2")]
#' # 1. every unit's entries and exits known, by kind
#' known <- tramvel(first, second, entries = cbind(young = rolls$young,
#'                                                 moved_in = rolls$moved_in),
#'                  exits = cbind(died = rolls$died, moved_out = rolls$moved_out),
#'                  method = "goodman")
#' known
#' 100 * sum(abs(known$table - truth)) / (2 * sum(truth))  # % misallocated
#' # 2. only the rolls and the overall exit rate (here 8%)
#' rate <- tramvel(first, second, exit_rate = 0.08, method = "goodman")
#' rate$table
#' # 3. only the rolls: the net change
#' net <- tramvel(first, second, balance = "entry_exit", method = "goodman")
#' net$table
#'
#' # Three regions whose voters moved differently, each fitted on its own
#' regions <- lapply(1:3, function(r) {
#'   s <- simulate_elections(K = 40, I = 3, J = 3, loyalty = r, seed = r)
#'   data.frame(region = paste("region", r), s$x, s$y)
#' })
#' votes <- do.call(rbind, regions)
#' by_region <- tramvel(cbind(d1, d2, d3) ~ cbind(o1, o2, o3), data = votes,
#'                      groups = "region")
#' by_region                          # the whole: the sum of the regions
#' coef(by_region, group = "region 2")
#' head(tidy(by_region, group = TRUE))
#' summary(by_region)
#' @export
tramvel <- function(x, ...) {
  UseMethod("tramvel")
}

#' @rdname tramvel
#' @export
tramvel.formula <- function(formula, data = NULL, ..., groups = NULL) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop("`formula` must have destination counts on the left and origin ",
         "counts on the right, as in `cbind(d1, d2) ~ cbind(o1, o2)`.",
         call. = FALSE)
  }
  if (!is.null(list(...)$by)) {
    stop("`by` matches the units of two data frames, one per election; with ",
         "a formula every count comes from the rows of `data`, which are the ",
         "units already. Match two data frames with `tramvel(x, y, by = ...)`.",
         call. = FALSE)
  }
  env <- environment(formula) %||% parent.frame()
  if (!is.null(groups)) groups <- formula_groups(groups, formula, data)
  x <- formula_counts(formula[[3L]], data, env)
  y <- formula_counts(formula[[2L]], data, env)
  # entries and exits given as column names are columns of `data`
  named <- intersect(c("entries", "exits"), names(match.call(expand.dots = FALSE)$...))
  if (length(named)) {
    dots <- list(...)
    for (arg in named) {
      if (!is.character(dots[[arg]])) next
      counted <- intersect(dots[[arg]], all.vars(formula))
      if (length(counted)) {
        stop("The ", arg, " column", if (length(counted) > 1L) "s", " ",
             quote_list(counted), if (length(counted) > 1L) " are" else " is",
             " also counts in the formula; ", arg, " are ",
             if (arg == "entries") "an origin row" else "a destination column",
             " of their own, not a category. Leave ",
             if (length(counted) > 1L) "them" else "it", " out of the formula.",
             call. = FALSE)
      }
      dots[[arg]] <- data_columns(dots[[arg]], data, arg)
    }
    fit <- do.call(tramvel.default, c(list(x = x, y = y), dots, list(groups = groups)))
  } else {
    fit <- tramvel.default(x = x, y = y, ..., groups = groups)
  }
  fit$call <- generic_call(match.call())
  fit
}

#' @rdname tramvel
#' @export
tramvel.default <- function(x, y, method = "auto", link = NULL, ref_row = NULL,
                            ref_col = NULL, start = NULL, combine = NULL,
                            tol = NULL, by = NULL,
                            balance = c("error", "rescale", "entry_exit"),
                            rescale = FALSE, drop_empty = FALSE, groups = NULL, ...,
                            entries = NULL, exits = NULL, exit_weights = NULL,
                            exit_rate = NULL) {
  method <- check_choice(method, c("auto", method_names()), "method")
  # The method's options: the reweighting's named here, any method's in
  # `...`; the method checks them (see method_options()).
  extra <- list(...)
  if (length(extra) && (is.null(names(extra)) || any(!nzchar(names(extra))))) {
    stop("Unused unnamed argument", if (length(extra) > 1L) "s", ".", call. = FALSE)
  }
  options <- c(list(link = link, ref_row = ref_row, ref_col = ref_col,
                    start = start, combine = combine, tol = tol), extra)
  options <- options[!vapply(options, is.null, logical(1))]
  call <- generic_call(match.call())
  if (!is.null(groups)) {
    split <- group_input(x, y, groups, by)
    x <- split$x
    y <- split$y
  }
  counts <- prepare_counts(x, y, by = by, balance = balance, rescale = rescale,
                           drop_empty = drop_empty,
                           gross = list(entries = entries, exits = exits,
                                        exit_weights = exit_weights,
                                        exit_rate = exit_rate))
  if (!is.null(groups)) {
    return(fit_by_groups(counts, split, method, options, call))
  }
  if (!is.null(counts$record$gross)) {
    return(fit_gross_counts(counts$x, counts$y, method, options, counts$record, call))
  }
  fit_counts(counts$x, counts$y, method, options, counts$record, call)
}

# The estimate on prepared counts with gross change (the record's `gross`):
# the method is chosen, and the diagnostic read, on the stayers' problem
# that it estimates (see R/gross-change.R).
fit_gross_counts <- function(x, y, method, options, record, call) {
  if (!any(second_roll(y, record$gross) > 0)) {
    stop("No unit has anyone at the second election: every person of the ",
         "first roll left and no one joined, so there is no table of the ",
         "people who stayed or came to estimate.", call. = FALSE)
  }
  fit <- tramvel_gross(x, y, record$gross, method, options)
  out <- new_tramvel(fit$fit, x, y, record = record, method = method,
                     chosen = fit$run$chosen, how_chosen = fit$run$describe,
                     diagnostic = fit$diagnostic, call = call)
  # the exit rates the exits were spread by (one column per kind), and,
  # where they were estimated, how much of their spread the second
  # election kept (for print() and summary())
  out$exit_rates <- list(weights = fit$weights, kept = fit$kept)
  out
}

# Every unit's second roll under gross change: its `y` without the exit
# columns (the people who stayed and those who joined).
second_roll <- function(y, gross) {
  rowSums(y[, !colnames(y) %in% gross$exits, drop = FALSE])
}

# The estimate on prepared counts (prepare_counts()): the contextual
# diagnostic, the choice of method for "auto", the fit and the result
# object. Categories with no one in any unit are left out of the
# diagnostic, of the choice and of the check of identification, as the
# fitter leaves them out of the fit (fit_without_empty()), so that they
# change nothing.
fit_counts <- function(x, y, method, options, record, call) {
  present <- present_categories(x, y)
  seen_x <- if (all(present$x)) x else x[, present$x, drop = FALSE]
  seen_y <- if (all(present$y)) y else y[, present$y, drop = FALSE]
  # Units with no one at the first election (all their people are
  # new_voters) sit at one corner of the share space, where the squared
  # shares single them out; they say nothing about how the other categories
  # moved, so the diagnostic leaves them out.
  # It is computed on the canonical order of the data (R/canonical.R), as
  # every fit is, so that it does not depend on the order of the units to
  # the last bit.
  canonical <- in_canonical_order(seen_x, seen_y)
  informative <- if (record$balance == "entry_exit") {
    rowSums(canonical$x[, colnames(canonical$x) != "new_voters", drop = FALSE]) > 0
  } else {
    rep(TRUE, nrow(seen_x))
  }
  diagnostic <- contextual_diagnostic(canonical$x[informative, , drop = FALSE],
                                      canonical$y[informative, , drop = FALSE])
  canonical <- NULL
  if (method == "auto") {
    run <- choose_method(seen_x, seen_y, options, diagnostic)
  } else {
    run <- list(method = method, options = options)
  }
  fit <- tramvel_fit(x, y, run$method, run$options)
  unidentified <- unidentified_origins(seen_x)
  if (length(unidentified)) {
    unidentified_warning(unidentified, ncol(seen_x), ncol(seen_y), nrow(x))
  }
  new_tramvel(fit, x, y, record = record, method = method,
              unidentified = unidentified,
              chosen = run$chosen, how_chosen = run$describe,
              diagnostic = diagnostic, call = call)
}

# The counts of one side of a formula (`cbind(a, b)`, `a + b` or a mix) as
# a matrix with one column per category, named by the names given inside
# cbind() or by the expressions themselves (`I(a + b)`), with the row names
# of `data`. Each side is read on its own, so that both may use the same
# columns. Every variable must hold numbers: cbind() would read a factor as
# its level codes.
formula_counts <- function(side, data, env) {
  for (v in all.vars(side)) {
    if (is.list(data) && v %in% names(data)) {
      data[[v]] <- plain_numbers(data[[v]], paste0("The formula's variable `", shown_names(v), "`"))
    }
    value <- if (is.list(data) && v %in% names(data)) data[[v]] else get0(v, envir = env)
    # classed numbers (AsIs from I(), a classed numeric) are plain numbers
    # underneath; 64-bit integers are not (their doubles are the bits)
    if (!is.null(value) && !is.function(value) &&
        (!is.numeric(value) || is.factor(value) || inherits(value, "integer64"))) {
      stop("The formula's variable `", shown_names(v), "` must hold numeric counts, not ",
           if (is.factor(value)) "a factor (cbind() would read its level codes as counts); convert it, for example with `as.numeric(as.character(...))`"
           else if (inherits(value, "integer64")) "64-bit integers (class 'integer64', as data.table::fread() reads large numbers); convert it with `as.numeric()`"
           else describe_class(value),
           ".", call. = FALSE)
    }
  }
  mf <- stats::model.frame(call("~", side), data = data, na.action = stats::na.pass)
  parts <- lapply(seq_along(mf), function(i) {
    v <- mf[[i]]
    if (!is.matrix(v)) {
      return(matrix(v, ncol = 1L, dimnames = list(NULL, names(mf)[i])))
    }
    term <- str2lang(names(mf)[i])
    if (is.call(term) && identical(term[[1L]], as.name("cbind"))) {
      args <- as.list(term)[-1L]
      labels <- names(args) %||% rep("", length(args))
      blank <- !nzchar(labels)
      labels[blank] <- vapply(args[blank], term_label, "")
      if (ncol(v) == length(args)) {
        cn <- colnames(v) %||% rep("", ncol(v))
        cn[!nzchar(cn)] <- labels[!nzchar(cn)]
        colnames(v) <- cn
      }
    }
    v
  })
  out <- do.call(cbind, parts)
  rownames(out) <- row.names(mf)
  out
}

# The groups of a formula's units: a column of `data` named by `groups`
# (which must not be counts of the formula as well), or a vector as given.
formula_groups <- function(groups, formula, data) {
  if (!(is.character(groups) && length(groups) == 1L && !is.na(groups))) return(groups)
  if (groups %in% all.vars(formula)) {
    stop("The group column '", shown_names(groups), "' is also counts in the ",
         "formula; a group is not a category. Leave it out of the formula.",
         call. = FALSE)
  }
  if (!is.list(data) || !groups %in% names(data)) {
    if (NROW(data) == 1L) return(groups)
    stop("`groups` names no column of `data`: '", shown_names(groups), "'. Give ",
         "the name of the column that holds every unit's group, or a vector ",
         "with one group per unit (row of `data`).", call. = FALSE)
  }
  structure(data[[groups]], column = groups)
}

term_label <- function(expr) {
  paste(deparse(expr, width.cutoff = 500L), collapse = " ")
}

# The generic's name in the stored call.
generic_call <- function(call) {
  call[[1L]] <- as.name("tramvel")
  call
}
