# The methods of tramvel() and the rule of method = "auto", on a help page of
# their own so that ?tramvel stays short.

#' The methods of tramvel() and how the default chooses
#'
#' [tramvel()] estimates a transfer table by one of several methods,
#' chosen with `method =`. This page says what each method assumes and
#' does, how the default `"auto"` chooses among them, how the reference
#' categories of the reweighting work, and how every method ends by
#' fitting each unit's table to its margins.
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
#' * `"em"`: maximum likelihood of the multinomial model by EM. In every
#'   unit each person of origin g moves to destination c with probability
#'   p\[g, c\], independently, with one table p shared by all units; only
#'   the units' margins are seen. Each iteration computes every unit's
#'   expected table given its margins under the current p (E-step) and sets
#'   p to the row shares of the sum of those tables (M-step); each unit's
#'   table is its last expected table, fitted to its margins. The exact
#'   E-step grows exponentially with the unit, so it is approximated
#'   (option `estep`): `"multinomial"` (the default) approximates the law
#'   of the other people of the unit by one multinomial with the unit's
#'   mean probabilities; `"raking"` takes the unit's table of its origin
#'   counts times p raked to its margins (the most probable table given
#'   them, which the expected table approaches as units grow);
#'   `"saddlepoint"` adds to it the second-order (Gaussian) correction of
#'   the difference between the two and comes close to the exact maximum
#'   (in a test of 60 units of 30 people, within 0.006 of it);
#'   `"aggregate"` fits every unit's destination counts as one multinomial
#'   draw with the unit's mean probabilities (a quasi-likelihood);
#'   `"leave_one_out"` is `"multinomial"` with the person left out of the
#'   mean; `"exact"` enumerates every table with the unit's margins (whole
#'   counts and units of a few people only: at most 100,000 tables a unit).
#'   `"multinomial"`, `"raking"` and `"aggregate"` give the same estimate
#'   whatever common multiple of the counts is given; the others depend on
#'   the number of people, as the likelihood does. EM starts from `start`
#'   (`"independence"`: every row the destinations' shares of all people;
#'   `"uniform"`; `"goodman"`: the regression table, its zeros raised to
#'   0.001) and stops when no cell of p moves by more than `tol` in one
#'   iteration, or after `max_iter` iterations (default 10,000; `summary()`
#'   says when a fit stopped there). The default `tol = 1e-3` stops EM
#'   early, some tens to a hundred or two iterations from the start, well
#'   before the likelihood is at its maximum: on the real elections of the
#'   study (`inst/study/em-variants.R`) that was more accurate than EM run
#'   to its end, which moves away from independence too far
#'   (`"multinomial"` with `tol = 1e-6`: 9.4 % of the voters misallocated
#'   on the 208 electorates, 8.2 % on whole countries). With the default,
#'   10.2 / 8.2 / 7.3 % of the voters of the electorates of 2002 / 2005 /
#'   2008 were misallocated (the EM peer fastei: 11.0 / 8.1 / 7.8), 8.6 /
#'   7.0 / 5.5 % of each whole country fitted as one problem (the peer: 8.2
#'   / 6.1 / 5.6), and 6.0 / 3.9 / 4.6 % of each country fitted by groups
#'   of units with the same categories absent (`groups =`). On the
#'   electorates `estep = "raking"` (run to `tol = 1e-5`) did best, 9.7 /
#'   6.8 / 6.2 %, but it misallocated 11.5 / 8.6 / 8.1 % of whole
#'   countries. The fit draws no random numbers and gives the same result
#'   on every plan.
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
#'   from the counts alone (no region needs to be known). Option `em`
#'   (default 0) is the weight of the group's own fit by `"em"` (with the
#'   multinomial E-step) in every group's mean, the other two sharing the
#'   rest as above; `"auto"` takes 0.6. A group gives EM that weight times
#'   `min(1, e / 0.3)`, where `e` is how far its regression table, not
#'   held between 0 and 1, falls below 0 (summed negative proportions per
#'   origin row): EM's multinomial model holds one table for all units,
#'   and where units scatter around one table, or move by their own
#'   composition as in simulated contextual worlds, regression's table
#'   stays within a few hundredths of its bounds and EM is biased, while in
#'   the groups of whole countries it falls below 0 by 0.05 to 2.5 and EM
#'   helps most. Option `whole` (default 0) mixes in
#'   the ensemble of all units with that weight: the `"ensemble"` method's
#'   default members with `em = 0`, those of `"auto"` (below) otherwise,
#'   weighted as `"auto"` weighs them; `link` and `tol` go to the
#'   reweighting (and `tol` to `"em"`).
#' * `"auto"` (the default) chooses from the size of the problem and the
#'   margins alone:
#'   - a 2 x 2 table: `"yule"` with every row and the largest column as
#'     references;
#'   - otherwise, while the cost `(I * J)^2 * K` is at most 500,000 (the
#'     every-pair reweighting runs I x J fits over I x J x K cells; for
#'     example up to 50 units in a 10 x 10 table, 800 in a 5 x 5 one):
#'     `"ensemble"` of three members, `"goodman"`, `"yule"` with every
#'     reference pair, and `"em"` (raking E-step), weighted by evidence from
#'     the data: where the table of unconstrained regression (no bounds)
#'     falls below 0 by `e` per origin row (summed negative proportions), the
#'     other two members share `2/3 * min(1, e / 0.01)` of the weight and
#'     regression has the rest. Where units move by one table, regression's
#'     table stays within its bounds and the ensemble is regression alone;
#'     a table pushed out of its bounds is the classic sign of aggregation
#'     bias, and from an excess of 0.01 on (95% of the New Zealand
#'     electorates) the members weigh the same. (Before EM was added, the
#'     members were `"goodman"`, `"bvn"` and `"yule"`: on the electorates
#'     the mean with EM in place of the bivariate-normal reweighting is both
#'     more accurate and several times faster; see [tramvel_studies].)
#'   - from a cost of 1,000,000 on (100 units in a 10 x 10 table, 1,600 in
#'     a 5 x 5 one): `"local"` with `em = 0.6`, every group's fit the
#'     weighted mean of the earlier local fit and the group's EM fit with
#'     the multinomial E-step (on the whole countries of the study this
#'     E-step's mean with the other fits beat the raking one's by far: the
#'     units of a whole country have many categories and few people in each
#'     cell; EM's weight 0.6 beat 0.5 in each of the three years), EM
#'     weighing less in a group whose regression table stays near its
#'     bounds, as above;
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
#' `weights`, `link` and `tol` to `"ensemble"`, `min_units`, `whole`, `em`,
#' `link` and `tol` to `"local"`, `variant` and `passes` to
#' `"lp"`, `estep`, `start`, `tol` and `max_iter` to `"em"`, none to
#' `"goodman"` and `"independence"`. Giving a method an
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
#' @seealso [tramvel()]; [tramvel_studies] for the studies behind the
#'   default; [tramvel_groups] for fits by group of units;
#'   [tramvel_electorate_change] for rolls that changed.
#' @name tramvel_methods
#' @aliases tramvel-methods-choice
NULL
