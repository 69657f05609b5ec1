# Fits by group of units (regions, electorates), on a help page of its own so
# that ?tramvel stays short.

#' Fits by group of units
#'
#' With `groups =`, [tramvel()] fits every group of units (region,
#' electorate, province) on its own and adds the tables. This page says
#' when that helps and when it does not, and how the groups are fitted.
#'
#' @section What each is for:
#' Without `groups`, the default already looks for units that move alike:
#' on large problems (from 100 units of a 10 x 10 table, or 1,600 of a
#' 5 x 5 one), `method = "auto"` runs the local fits,
#' which group units by the categories absent from them (a party that
#' stands no candidate in a region is absent from all its units), with no
#' region given (see [tramvel_methods]). `groups` fits every region you
#' name on its own instead, and adds the tables.
#'
#' On New Zealand's national elections (the polling places of every
#' electorate as one problem: some 5,700 units and 8 to 12 parties), the
#' share of voters misallocated and the seconds of one sequential fit
#' were (the section "Whole countries" of [tramvel_studies] has the
#' study; the times are from a shared, loaded machine):
#'
#' | | 2002 | 2005 | 2008 | mean | seconds |
#' |---|---|---|---|---|---|
#' | default, without groups | 5.3 | 3.6 | 4.1 | 4.3 | 5.2 |
#' | every electorate on its own (default), tables added | 4.7 | 7.4 | 6.6 | 6.2 | 14.6 |
#' | every electorate on its own (`"goodman"`), tables added | 9.9 | 7.9 | 8.2 | 8.7 | 0.9 |
#' | one regression (`"goodman"`) over the whole country | 18.5 | 13.7 | 13.5 | 15.2 | 4.1 |
#'
#' The default without groups was better in 2 of the 3 years (2005 and
#' 2008, by 3.8 and 2.5 points) and took about a third of the time;
#' fitting every electorate on its own was better in 2002, by 0.6 points.
#' Both misallocate well under half what one regression over the whole
#' country does.
#'
#' So, for the table of the whole, the default without groups is the quick
#' choice, and in the mean of the three years the better one. Give `groups` when you want every region's own
#' table (`coef(fit, group = )`), when the regions are separate problems
#' whose voters you know moved differently though the same parties stand
#' everywhere (which the absent categories cannot show), or when entries
#' and exits should have their own rates in every region (see
#' [tramvel_electorate_change]). Each region then needs enough units of its
#' own (below).
#'
#' @section How the groups are fitted:
#' For `groups`, give the name of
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
#' that group's fit and is 0 in its table (see [tramvel_input], "Categories with no one in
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
#' @seealso [tramvel()]; [tramvel_methods] for the methods each group is
#'   fitted with; [tramvel_electorate_change] for entries and exits by
#'   group.
#' @name tramvel_groups
NULL
