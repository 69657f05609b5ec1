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
#'   table fitted to the unit's margins.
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
#'   unit tables, for `passes` unit steps (default 10), stopping earlier
#'   when no proportion moves by more than 1e-9. The repetition does not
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
#'   per member), and `link` and `tol`, passed to the members that take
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
#' @section Choosing a method, and what the study found:
#' No method wins on every kind of data. The default was chosen first by
#' real elections with a known answer: the 208 electorates of New Zealand's
#' elections of 2002, 2005 and 2008, where every voter casts a party vote
#' and a candidate vote and both the per-polling-place counts and the true
#' party x candidate table are published (shipped with the package: see
#' [nz_electorate()]; 4 to 8 parties by 3 to 6 candidates, 29 to 698 polling
#' places). The script ships as `system.file("study", "real.R", package =
#' "tramvel")`. The score is the share of voters misallocated in the
#' electorate's table, `100 * sum(|estimate - truth|) / (2 * total)`; mean per
#' year and over all 208, median and worst, and seconds per electorate. The
#' peers are the linear programmes of the vote-transfer literature (one
#' table under homogeneity; each unit's table nearest in L1 to that table,
#' meeting its margins; and that unit step iterated, here for 10 passes):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/real.md)
#' cat(study_result("real"), sep = "\n")
#' ```
#'
#' The default must not lose elsewhere. Mean share misallocated on
#' simulated worlds of [simulate_elections()] and on the eco package's
#' three real 2 x 2 data sets (`system.file("study", "real-checks.R",
#' package = "tramvel")`):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/checks.md)
#' cat(study_result("checks"), sep = "\n")
#' ```
#'
#' Whole countries: each New Zealand election of 2002, 2005 and 2008 as one
#' problem of 5,600 to 5,900 polling places (every electorate's), 12 x 11,
#' 10 x 10 and 8 x 10 (party vote by the party of the candidate voted for;
#' the data are not shipped). Where a party stands no candidate, its
#' destination is empty in all of an electorate's places, and one
#' regression over the country mixes units whose choices differ in kind.
#' The default here runs the local fits; the electorates of the study above
#' (all but a few below its cost of 500,000) and the simulated worlds are
#' shown with it, and the step of the estimate when one unit is added where
#' the rule passes from the ensemble to the local fits
#' (`system.file("study", "national.R", package = "tramvel")`):
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/national.md)
#' cat(study_result("national"), sep = "\n")
#' ```
#'
#' Where it loses, plainly:
#' * Where units share one table and are small with structural zeros (the
#'   sparse world), regression alone is clearly better than the ensemble,
#'   and where units share one table exactly (homogeneous), regression is
#'   somewhat better: averaging pays for its robustness there.
#' * In the simulated contextual world the previous rule (there, the Yule
#'   reweighting with every row and the largest column, chosen by the
#'   diagnostic) beats the ensemble, although the ensemble still beats
#'   regression clearly; on the real elections the previous rule was far
#'   worse.
#' * On the real 2 x 2 data sets the ensemble is worse than the Yule
#'   reweighting with every row and the largest column, so 2 x 2 tables keep
#'   that rule.
#' * Where regression's table stays within its bounds but units do not
#'   share one table, the default leans on regression and loses: of the 208
#'   electorates, one (Ikaroa Rawhiti, 2005) had no excess at all, and
#'   there the ensemble misallocated 1.9% of voters and regression 8.6%;
#'   weighting by the excess raised that year's mean by about 0.1 point. In
#'   the simulated homogeneous world it took the default from several times
#'   regression's error to regression's.
#' * Beyond the ensemble's budget the default is the local fits, chosen on
#'   whole countries with a known answer (the national study above); they
#'   are not the ensemble, and where a large problem's units lack no
#'   category they are one group, regression and the Yule reweighting with
#'   every row and the largest column. If your problem is large but not
#'   huge, `method = "ensemble"` is worth its cost (I x J reweighting fits
#'   of each cell step).
#' * Even the best method misallocates several percent of voters, and in
#'   some electorates near a fifth: see the intervals of
#'   [confint()][confint.tramvel] for how far to trust a cell.
#'
#' The earlier simulation study (`make study`; `system.file("study",
#' "study.R", package = "tramvel")`), which chose the rule for large
#' problems: 168 simulated pairs of elections in four worlds (homogeneous:
#' one table plus noise; contextual: loyalty grows with a party's local
#' strength; latent: the association the reweighting assumes; sparse:
#' structural zeros and units of 30 to 100 people), with 2 x 2, 4 x 4, 6 x 6
#' and 10 x 10 categories, 50, 500 and 5,000 units, and units of about 60 or
#' 800 people; and, as a "real" column, eco's three 2 x 2 data sets. Mean
#' (worst) per world; "default" is the rule the default used for large
#' problems before the local fits:
#'
#' ```{r, echo = FALSE, results = "asis"}
#' # written by the study script (inst/study/results/methods.md)
#' cat(study_result("methods"), sep = "\n")
#' ```
#'
#' In those worlds regression wins where units share one table; where
#' behaviour depends on composition (contextual) regression is biased and
#' the reweighting does better, but no method is good; on the real 2 x 2
#' data the reweighting beats regression clearly, yet the diagnostic does
#' not flag them, hence the 2 x 2 rule.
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
#' @section Large problems, parallel fits and memory:
#' The independent fits of a call (the reweighting's reference pairs, the
#' final fitting of blocks of units, the replicates of [confint()]) run on
#' the [future::plan()] you set: one after another by default,
#' `future::plan("multisession", workers = 4)` for local workers. The
#' estimate is the same to the last bit on every plan. A cube of estimated
#' counts (origins x destinations x units doubles: 160 MB for a 10 x 10
#' table and 200,000 units) is the unit of memory: the reference-pair
#' fits are added to their mean as each one comes in, so a default fit
#' holds at most about three cubes at once in your session, whatever the
#' number of fits or workers (each worker holds about two more).
#' `combine = "median"` keeps every fit's cube until the end. On an
#' interrupt or a worker that dies, tramvel stops the workers that ran the
#' call's fits and starts your plan's workers afresh, so the next call
#' works; with a cluster you made yourself it says what to do instead.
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
#' them, and by position otherwise.
#'
#' @section Electorate change:
#' The method needs every unit to hold the same people at both elections.
#' Between two real elections people come of age, move in, move out or
#' die, so a unit's totals differ. `balance` says what to do:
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
#' @section Checks on the input:
#' Counts must be finite, non-negative numbers without missing values, `x`
#' and `y` must have the same number of units, and every unit's origin
#' total must equal its destination total unless `balance` says otherwise
#' (see "Electorate change"). Units whose total is 0 carry no information:
#' they are an error unless `drop_empty = TRUE`, which drops them with a
#' message. (With `balance = "entry_exit"` a unit empty at the first
#' election but not at the second is not empty: its voters are all
#' newcomers.) When both `x` and `y` have row names, they are the units'
#' keys: the same names in another order are matched (with a message),
#' different names are an error listing them.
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
#' @param ... For the formula method, arguments passed on to the default
#'   method (except `by`: the rows of `data` are the units). For the default
#'   method, further options of the method, by name; an option the method
#'   does not take is an error.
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
#'     `call`.
#'
#'   Use [print()][print.tramvel], [summary()][summary.tramvel],
#'   [coef()][coef.tramvel], [as.data.frame()][as.data.frame.tramvel] and
#'   [plot()][plot.tramvel] on it.
#' @seealso [elections] for example data, [simulate_elections()] to make
#'   data with a known truth.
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
#' # Matrix form; the reweighting with the largest categories as references
#' x <- as.matrix(elections[1:4])
#' y <- as.matrix(elections[5:9])
#' fit2 <- tramvel(x, y, method = "yule", ref_row = "left_1",
#'                 ref_col = "left_2")
#' summary(fit2)
#'
#' # Where units' behaviour depends on their composition
#' ctx <- simulate_elections(K = 200, I = 3, J = 3, world = "contextual",
#'                           seed = 2)
#' tramvel(ctx$x, ctx$y)
#'
#' # Compare with the true table, known for these synthetic data
#' truth <- apply(elections_truth, c(1, 2), sum)
#' 100 * sum(abs(fit$table - truth)) / (2 * sum(truth))  # % misallocated
#'
#' # Two files of results with a key column `unit`, whose stations changed
#' # and whose electorate changed between the elections
#' first <- read.csv(system.file("extdata", "election1.csv", package = "tramvel"))
#' second <- read.csv(system.file("extdata", "election2.csv", package = "tramvel"))
#' moves <- tramvel(first, second, by = "unit", balance = "entry_exit")
#' moves
#' moves$left_out
#' head(as.data.frame(moves))
#' @export
tramvel <- function(x, ...) {
  UseMethod("tramvel")
}

#' @rdname tramvel
#' @export
tramvel.formula <- function(formula, data = NULL, ...) {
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
  x <- formula_counts(formula[[3L]], data, env)
  y <- formula_counts(formula[[2L]], data, env)
  fit <- tramvel.default(x = x, y = y, ...)
  fit$call <- generic_call(match.call())
  fit
}

#' @rdname tramvel
#' @export
tramvel.default <- function(x, y, method = "auto", link = NULL, ref_row = NULL,
                            ref_col = NULL, start = NULL, combine = NULL,
                            tol = NULL, by = NULL,
                            balance = c("error", "rescale", "entry_exit"),
                            rescale = FALSE, drop_empty = FALSE, ...) {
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
  counts <- prepare_counts(x, y, by = by, balance = balance, rescale = rescale,
                           drop_empty = drop_empty)
  x <- counts$x
  y <- counts$y
  # Units with no one at the first election (all their people are
  # new_voters) sit at one corner of the share space, where the squared
  # shares single them out; they say nothing about how the other categories
  # moved, so the diagnostic leaves them out.
  informative <- if (counts$record$balance == "entry_exit") {
    rowSums(x[, colnames(x) != "new_voters", drop = FALSE]) > 0
  } else {
    rep(TRUE, nrow(x))
  }
  diagnostic <- contextual_diagnostic(x[informative, , drop = FALSE],
                                      y[informative, , drop = FALSE])
  if (method == "auto") {
    run <- choose_method(x, y, options, diagnostic)
  } else {
    run <- list(method = method, options = options)
  }
  fit <- tramvel_fit(x, y, run$method, run$options)
  new_tramvel(fit, x, y, record = counts$record, method = method,
              chosen = run$chosen, how_chosen = run$describe,
              diagnostic = diagnostic,
              call = generic_call(match.call()))
}

# The counts of one side of a formula (`cbind(a, b)`, `a + b` or a mix) as
# a matrix with one column per category, named by the names given inside
# cbind() or by the expressions themselves (`I(a + b)`), with the row names
# of `data`. Each side is read on its own, so that both may use the same
# columns. Every variable must hold numbers: cbind() would read a factor as
# its level codes.
formula_counts <- function(side, data, env) {
  for (v in all.vars(side)) {
    value <- if (is.list(data) && v %in% names(data)) data[[v]] else get0(v, envir = env)
    if (!is.null(value) && !is.function(value) &&
        (!is.numeric(value) || is.object(value))) {
      stop("The formula's variable `", shown_names(v), "` must hold numeric counts, not ",
           if (is.factor(value)) "a factor (cbind() would read its level codes as counts); convert it, for example with `as.numeric(as.character(...))`" else describe_class(value),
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

term_label <- function(expr) {
  paste(deparse(expr, width.cutoff = 500L), collapse = " ")
}

# The generic's name in the stored call.
generic_call <- function(call) {
  call[[1L]] <- as.name("tramvel")
  call
}
