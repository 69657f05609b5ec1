# method = "auto": the rule that chooses a method from the margins alone,
# and the contextual diagnostic it reads.

# What `method = "auto"` does, as chosen by the method study on real
# elections with a known answer, on whole countries of them, and on
# simulated worlds (inst/study; see ?tramvel):
#   * a 2 x 2 table: the Yule reweighting with every row and the largest
#     column as references (best on the real 2 x 2 data sets);
#   * otherwise, while the cost (I * J)^2 * K is at most `local_from` (the
#     every-pair reweighting runs I * J fits over I * J * K cells): the
#     ensemble, the mean of the fitted unit tables of regression, of the
#     every-pair Yule reweighting and of maximum likelihood by EM with the
#     raking E-step (`members`; best on the electorates, and about five
#     times faster than the earlier mean of regression and both every-pair
#     reweightings, whose bivariate-normal fits cost the most);
#   * from `ensemble_cost` on: the local fits of method "local" (units
#     grouped by the categories absent from them, each group fitted by
#     regression and the Yule reweighting with every row and the largest
#     column, averaged with the group's EM fit with the multinomial E-step
#     (`local_em`), which takes up to 0.6 of the weight, less where the
#     group's regression table stays within its bounds; see
#     R/method-local.R), affordable at national scale and
#     on whole countries far better than one regression;
#   * in between, the local fits mixed with the ensemble of all units, the
#     ensemble's weight falling from 1 to 0 linearly in the logarithm of the
#     cost: the estimate passes from one to the other gradually, so that one
#     more unit moves it by a small fraction of their difference instead of
#     the whole of it.
# The ensemble's members are weighted by evidence from the data: where
# regression's unconstrained table stays within [0, 1] (see
# regression_excess()), units may well move by one table, and regression
# gets the weight the reweighting loses; at an excess of `excess_full` or
# more the members weigh the same, as the plain ensemble. `threshold` is
# where the contextual diagnostic gives the reweighting its full weight in a
# local group. `homogeneous` and `contextual` are the two
# fits of the local groups, and the reference fits of confint()'s "cheap"
# spread. A branch's options are the method's own; "every" and "largest"
# name categories by their totals.
auto_rule <- local({
  reweighting <- list(method = "yule",
                      options = list(ref_row = "every", ref_col = "largest",
                                     start = "independence", combine = "mean"))
  list(threshold = 0.03,
       excess_full = 0.01,
       # where a local group's EM fit takes all of its weight (em_evidence())
       em_excess_full = 0.3,
       local_from = 5e5,
       ensemble_cost = 1e6,
       homogeneous = list(method = "goodman", options = list()),
       contextual = reweighting,
       two_by_two = reweighting,
       ensemble = list(method = "ensemble",
                       options = list(members = NULL, weights = NULL)),
       local = list(method = "local", options = list(min_units = 20L, whole = 0,
                                                     em = 0.6)),
       # the members of the ensemble under "auto": regression, the Yule
       # reweighting with every reference pair, and maximum likelihood by EM
       # with the raking E-step, run until no cell moves by more than 1e-4
       # (as accurate as 1e-6 in the mean, in a fifth of the iterations)
       members = list("goodman", "yule", list(method = "em", estep = "raking", tol = 1e-4)),
       # the EM fit of every local group: the multinomial E-step, which on
       # whole countries (many categories, few people per cell of a unit)
       # beat the raking one by far, run close to its maximum (EM alone
       # does best stopped early, at 1e-3, but in the mean with the other
       # fits the maximum did better on every national problem)
       local_em = list(method = "em", estep = "multinomial", tol = 1e-5))
})

auto_branches <- c("two_by_two", "ensemble", "local")

# The options `method = "auto"` takes: those of its branches' methods that
# the rule leaves to the user (for the reweighting, `link` and `tol`), each
# used where the chosen branch takes it.
auto_options <- function() {
  free <- lapply(auto_rule[auto_branches], function(branch) {
    setdiff(names(method_entry(branch$method)$options), names(branch$options))
  })
  unique(unlist(free))
}

# The branch of the rule for counts `x`, `y` with contextual diagnostic
# `diagnostic`, and the method and checked options it runs. Options given
# to "auto" are checked against every branch that takes them, so that a bad
# value is an error whichever branch the data choose.
choose_method <- function(x, y, options, diagnostic) {
  unknown <- setdiff(names(options), auto_options())
  if (length(unknown)) {
    stop(if (length(unknown) == 1L) "Unused argument " else "Unused arguments ",
         paste0("`", unknown, "`", collapse = ", "), ": method \"auto\" takes ",
         options_phrase(auto_options()), "; give a method by name to set ",
         if (length(unknown) == 1L) "it" else "them", ".", call. = FALSE)
  }
  whole <- ensemble_weight(x, y)
  # (computed once: it sorts the data into canonical order)
  excess <- regression_excess(x, y)
  chosen <- if (ncol(x) == 2L && ncol(y) == 2L) {
    "two_by_two"
  } else if (whole == 1) {
    "ensemble"
  } else {
    "local"
  }
  runs <- lapply(auto_rule[auto_branches], function(branch) {
    entry <- method_entry(branch$method)
    set <- branch_options(branch, x, y)
    if (identical(branch$method, "local")) set$whole <- whole
    if (identical(branch$method, "ensemble")) set <- ensemble_weights(x, y, excess)
    given <- options[intersect(names(options), names(entry$options))]
    list(method = entry$name, options = method_options(entry, c(set, given), x, y))
  })
  c(runs[[chosen]], list(chosen = chosen,
                         describe = describe_choice(chosen, diagnostic, x, y, excess)))
}

# A branch's options with "every" and "largest" turned into the positions
# of the categories they name in `x` (origins) and `y` (destinations).
branch_options <- function(branch, x, y) {
  set <- branch$options
  for (name in intersect(names(set), c("ref_row", "ref_col"))) {
    totals <- if (name == "ref_row") colSums(x) else colSums(y)
    set[[name]] <- switch(set[[name]],
                          largest = largest_category(if (name == "ref_row") x else y),
                          every = seq_along(totals))
  }
  set
}

# The cost of the every-pair reweighting on counts `x`, `y`: (I J)^2 K.
ensemble_cost <- function(x, y) {
  (as.numeric(ncol(x)) * ncol(y))^2 * nrow(x)
}

# Whether the ensemble's every-pair fits are within the rule's budget.
ensemble_affordable <- function(x, y) {
  ensemble_cost(x, y) <= auto_rule$ensemble_cost
}

# The weight of the ensemble of all units in the rule: 1 up to a cost of
# `local_from`, 0 from `ensemble_cost` on, linear in the logarithm of the
# cost in between.
ensemble_weight <- function(x, y) {
  cost <- ensemble_cost(x, y)
  from <- auto_rule$local_from
  to <- auto_rule$ensemble_cost
  min(1, max(0, log(to / cost) / log(to / from)))
}

# How far the table of unconstrained regression (destination shares on
# origin shares, unit-size weighted, no bounds) falls below 0: the summed
# negative proportions per origin row. Where every unit moves by one table,
# that table is estimated within its bounds up to noise, and the excess is
# near 0; composition effects, and units that differ in ways tied to their
# composition, push the regression outside (the classic sign of aggregation
# bias). On the New Zealand electorates it was 0.02 or more in 95% of them;
# in simulated worlds of one table it stayed under 0.001. NA when the
# origin shares are collinear. Depends on shares only, so not on the scale
# of the counts.
regression_excess <- function(x, y) {
  # in the canonical order, as every fit, so that the weights it sets do
  # not depend on the order of the units or categories to the last bit
  canonical <- in_canonical_order(x, y)
  x <- canonical$x
  y <- canonical$y
  n <- rowSums(x)
  w <- sqrt(n)
  q <- qr(x / n * w)
  if (q$rank < ncol(x)) return(NA_real_)
  P <- qr.coef(q, y / n * w)
  sum(pmax(-P, 0)) / ncol(x)
}

# The ensemble's members and weights under "auto": the reweighting members
# share 2/3 of the weight in proportion to regression_excess() up to
# `excess_full` (all of it there and beyond, or where the excess cannot be
# computed), regression the rest; with no excess, regression alone.
ensemble_weights <- function(x, y, excess = regression_excess(x, y)) {
  q <- if (is.na(excess)) 1 else min(1, excess / auto_rule$excess_full)
  members <- auto_rule$members
  if (q == 1) return(list(members = members, weights = NULL))
  if (q == 0) return(list(members = list("goodman"), weights = NULL))
  list(members = members, weights = c(1 - 2 * q / 3, q / 3, q / 3))
}

# How print() says why "auto" took the branch it did, in words a reader
# without the rule at hand follows: the size of the problem, and for the
# ensemble how much regression weighs and why.
describe_choice <- function(chosen, diagnostic, x, y, excess = regression_excess(x, y)) {
  why <- if (identical(chosen, "two_by_two")) {
    "a 2 x 2 table"
  } else {
    size <- paste0("a ", ncol(x), " x ", ncol(y), " table from ", n_units(nrow(x)))
    if (identical(chosen, "ensemble")) {
      paste0(size, ", small enough for the ensemble of methods", if (isTRUE(excess == 0)) {
        paste0("; regression alone, as its table stays between 0 and 100% without ",
               "being held there (a sign that the units move alike)")
      } else if (isTRUE(excess < auto_rule$excess_full)) {
        paste0("; regression weighs more than the reweighting, as its table, not held ",
               "between 0 and 100%, falls below 0 by only ",
               formatC(100 * excess, format = "f", digits = 2), " points per row (from ",
               100 * auto_rule$excess_full, if (auto_rule$excess_full == 0.01) " point" else " points",
               " on, all three methods weigh the same)")
      })
    } else if (ensemble_affordable(x, y)) {
      paste0(size, ", between the sizes for the ensemble and for the local fits: ",
             "a blend of both")
    } else {
      paste0(size, ", too large for the ensemble of methods")
    }
  }
  paste0("auto (", why, ")")
}

# How much of what the linear model of regression (destination shares on
# origin shares, unit-size weighted) leaves unexplained is explained by
# adding each origin share's square, beyond what that many extra terms
# explain by chance. Near 0 when every unit moves by one table; large when a
# unit's behaviour depends on its own composition (contextual effects).
# NA when there are too few units to tell.
contextual_diagnostic <- function(x, y) {
  n <- rowSums(x)
  s <- x / n
  t <- y / n
  w <- sqrt(n)
  lin <- qr(s * w)
  full <- qr(cbind(s, s^2) * w)
  K <- nrow(x)
  extra <- full$rank - lin$rank
  if (extra == 0L || K - full$rank < 2L) return(NA_real_)
  rss_lin <- sum(qr.resid(lin, t * w)^2)
  rss_full <- sum(qr.resid(full, t * w)^2)
  if (!(rss_lin > 0)) return(0)
  (rss_lin - rss_full) / rss_lin - extra / (K - lin$rank)
}
