# Method "local": fits by groups of units that lack the same categories,
# the form `method = "auto"` takes on problems too large for the ensemble.
#
# In a whole country, a party that stands no candidate in a region has no
# one at all in that region's units, and its voters move differently there
# from elsewhere: one table for every unit, as regression assumes, mixes
# units whose choices differ in kind. Units that lack the same categories
# (no one in them at either election) are therefore fitted together, apart
# from the others: a group of units for every pattern of absent categories
# that at least `min_units` units share, each unit of a rarer pattern
# joining the group whose pattern is nearest its own. Without any absent category this is one group, the whole
# problem. The groups are found from the counts alone, so no region or
# other information about the units is needed, and since they depend only
# on which counts are zero, they do not change when every count is
# multiplied by a constant.
#
# Each group is fitted on its categories present in it (the others come
# back as zeros) by the mean of the fitted unit tables of regression and of
# the Yule reweighting with every row and the group's largest column as
# references; the reweighting's weight is half where the group's contextual
# diagnostic is at least `auto_rule$threshold`, falls linearly to 0 as the
# diagnostic falls to 0 (units that move by one table: regression alone),
# and is half where the diagnostic cannot be computed. The weight moves with
# the data, so a small change of the data moves the estimate a little.
#
# `em` (between 0 and 1) is the largest weight of the group's own fit by
# maximum likelihood (method "em", with `auto_rule$local_em`'s options) in
# every group's mean, the other fits sharing the rest as above; the group
# gives EM that weight where regression's unconstrained table falls far
# outside its bounds (em_evidence()), less the closer it stays within
# them. 0 leaves EM out.
#
# `whole` (between 0 and 1) mixes in the ensemble fitted on all units at
# once, its members weighted as "auto" weighs them (ensemble_weights()),
# with that weight: `method = "auto"` uses it to pass from
# the ensemble to the local fits gradually as problems grow (see R/auto.R).
# With `em` at 0 that ensemble is the "ensemble" method's default members
# (regression and both every-pair reweightings), as before EM was added.

local_options <- list(min_units = 20L, whole = 0, em = 0, link = NULL, tol = NULL)

check_local <- function(options, x, y) {
  options$min_units <- as.integer(check_number(options$min_units, "min_units", min = 1,
                                               whole = TRUE))
  options$whole <- check_number(options$whole, "whole", min = 0, max = 1)
  options$em <- check_number(options$em, "em", min = 0, max = 1)
  if (!is.null(options$link)) {
    options$link <- check_choice(options$link, c("probit", "logit"), "link")
  }
  if (!is.null(options$tol)) options$tol <- check_number(options$tol, "tol", min = 0, what = tol_what)
  options
}

# The groups of units by the categories absent from them: an integer per
# unit. Every pattern of absent categories shared by at least `min_units`
# units is a group; a unit of a rarer pattern (a small party that happens
# to have no one in a small unit) joins the group whose pattern differs
# from its own in the fewest categories (of those, the largest, then the
# first). Groups are numbered in the order of their patterns (as text), so
# that nothing depends on the order of the units; with no pattern that
# common, all units are one group.
absence_groups <- function(x, y, min_units) {
  absent <- cbind(x == 0, y == 0)
  # each unit's pattern as text, "0" present and "1" absent, category by
  # category (pasted column by column: no function call per unit)
  key <- do.call(paste0, lapply(seq_len(ncol(absent)), function(j) as.integer(absent[, j])))
  sizes <- table(key)
  own <- sort(names(sizes)[sizes >= min_units])
  if (length(own) < 2L) return(rep(1L, nrow(x)))
  group <- match(key, own)
  rare <- which(is.na(group))
  if (length(rare)) {
    patterns <- absent[match(own, key), , drop = FALSE]
    size <- as.vector(sizes[own])
    for (k in rare) {
      differ <- colSums(t(patterns) != absent[k, ])
      best <- which(differ == min(differ))
      group[k] <- best[which.max(size[best])]
    }
  }
  group
}

# The members and weights of a group's fit (see above), given the group's
# counts with its absent categories left out.
local_members <- function(x, y, options) {
  diagnostic <- contextual_diagnostic(x, y)
  share <- if (is.na(diagnostic)) 0.5 else
    0.5 * min(1, max(0, diagnostic / auto_rule$threshold))
  shared <- options[intersect(c("link", "tol"), names(options))]
  shared <- shared[!vapply(shared, is.null, logical(1))]
  yule <- c(list(method = "yule", ref_col = colnames(y)[which.max(colSums(y))]), shared)
  # (the reweighting runs first: its fits hold the most memory, and the
  # ensemble's sum is not yet made while they run; with two members the
  # order changes no bit of the mean)
  out <- if (share > 0) {
    list(members = list(yule, "goodman"), weights = c(share, 1 - share))
  } else {
    list(members = list("goodman"), weights = 1)
  }
  # (the evidence sorts the group's counts: not read when EM is left out)
  em <- if (options$em > 0) options$em * em_evidence(x, y) else 0
  if (em > 0) {
    out$members <- c(out$members, list(auto_rule$local_em))
    out$weights <- c(out$weights * (1 - em), em)
  }
  out
}

# How much of its weight `em` the group's EM fit takes: in proportion to
# regression_excess() up to `auto_rule$em_excess_full` (0.3), all of it
# there and beyond, or where the excess cannot be computed. EM's
# multinomial model holds one table for every unit. Where the units scatter
# around one table, or their behaviour follows their composition as in the
# simulated contextual worlds, regression's table leaves its bounds by a
# few hundredths at most, and EM is biased: it misallocated six times what
# regression did in a world of one table at 5,000 units (4 x 4), and in
# the gross-change study's worlds (400 units, 8 x 6) the local fits with
# EM at its full weight misallocated 8.8% against 6.4% without it. In the
# groups of the whole countries regression's table falls below 0 by 0.05
# to 2.5 per row (by more than 0.3 in most of them, so that the threshold
# moved the national errors by at most 0.01 points), and there EM cut the
# error of the other fits' mean by a third to a half
# (inst/study/em-weight.R).
em_evidence <- function(x, y) {
  excess <- regression_excess(x, y)
  if (is.na(excess)) 1 else min(1, excess / auto_rule$em_excess_full)
}

# The local fits: every group's fitted unit tables, placed in one cube, and
# the whole-problem ensemble mixed in with weight `whole`.
fit_local <- function(x, y, options) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  group <- absence_groups(x, y, options$min_units)
  shared <- options[intersect(c("link", "tol"), names(options))]
  shared <- shared[!vapply(shared, is.null, logical(1))]
  cube <- NULL
  warned <- character()
  n_warned <- 0L
  n_fits <- 0L
  iter <- integer()
  for (g in sort(unique(group))) {
    units <- which(group == g)
    # (a group of every unit with every category is the counts themselves:
    # no copies of them)
    xs <- if (length(units) == K) x else x[units, , drop = FALSE]
    ys <- if (length(units) == K) y else y[units, , drop = FALSE]
    rows <- which(colSums(xs) > 0)
    cols <- which(colSums(ys) > 0)
    if (length(rows) < I) xs <- xs[, rows, drop = FALSE]
    if (length(cols) < J) ys <- ys[, cols, drop = FALSE]
    if (length(rows) < 2L || length(cols) < 2L) {
      # one category on a side: the margins fix every unit's table
      part <- spread_table(matrix(1, length(rows), length(cols)), xs)
    } else {
      run <- collect_warnings(run_method("ensemble", xs, ys, local_members(xs, ys, options)))
      warned <- c(warned, run$warned)
      n_warned <- n_warned + (length(run$warned) > 0L)
      n_fits <- n_fits + 1L
      iter <- c(iter, reweighting_iterations(run$value, "ensemble"))
      part <- run$value$cube
      run$value$cube <- NULL   # (no second reference to the cube)
      run <- NULL
    }
    # (a cube from a method has these dimensions already; setting them again
    # would copy it while the method's result still holds it)
    dims <- c(length(rows), length(cols), length(units))
    if (!identical(as.integer(dim(part)), as.integer(dims))) dim(part) <- dims
    if (length(units) == K && length(rows) == I && length(cols) == J) {
      cube <- part   # one group with every category: its cube is the whole
    } else {
      if (is.null(cube)) {
        # (the group's fits leave a cube's worth of garbage: let go before
        # the whole cube is made beside the group's)
        collect_before_fit(x, y)
        cube <- array(0, c(I, J, K))
      }
      cube[rows, cols, units] <- part
    }
    part <- NULL
  }
  if (options$whole > 0) {
    whole_fit <- ensemble_weights(x, y)
    if (options$em == 0 && !identical(whole_fit$members, list("goodman"))) {
      whole_fit$members <- NULL   # the ensemble method's default members
    }
    run <- collect_warnings(run_method("ensemble", x, y, c(whole_fit, shared)))
    warned <- c(warned, run$warned)
    n_warned <- n_warned + (length(run$warned) > 0L)
    n_fits <- n_fits + 1L
    iter <- c(iter, reweighting_iterations(run$value, "ensemble"))
    # (1 - whole) * cube + whole * ensemble, cell by cell, in place
    blend <- running_sum(length(cube))
    blend$add(cube, 1 - options$whole)
    cube <- NULL
    blend$add(run$value$cube, options$whole)
    run <- NULL
    cube <- blend$value()
    dim(cube) <- c(I, J, K)
  }
  gathered_warning("The local fits", n_warned, n_fits, warned, noun = "fit")
  out <- list(cube = handed_over("cube"), groups = max(group),
              describe = local_description(options, max(group)))
  if (length(iter)) {
    out$iter <- iter
    out$iter_cap <- reweighting_cap
  }
  out
}

describe_local <- function(options, x, y) {
  local_description(options, max(absence_groups(x, y, options$min_units)))
}

local_description <- function(options, groups) {
  paste0("local fits: units that lack the same categories fitted together, in ", groups,
         if (groups == 1L) " group" else " groups",
         " (units whose pattern fewer than ", options$min_units, " units share join the",
         " nearest group); each group's table is the mean of regression and the Yule",
         " reweighting (every row, largest column), the reweighting weighing more the more",
         " the group's units vote by their own make-up (the contextual diagnostic)",
         if (options$em > 0) paste0(", averaged with the group's EM fit (weight ",
                                    formatC(options$em, format = "f", digits = 2), ")"),
         if (options$whole > 0) paste0("; mixed with the ensemble of all units (weight ",
                                       formatC(options$whole, format = "f", digits = 3), ")"))
}

# confint()'s constants were not tuned for the local fits (the national
# problems are too few to calibrate on): they take those of regression, the
# larger of the two fits they weight.
register_method("local", fit = fit_local, options = local_options,
                check = check_local, describe = describe_local,
                interval = c(full = 3.01, cheap = 3.57))
