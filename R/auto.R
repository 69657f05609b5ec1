# method = "auto": the rule that chooses a method from the margins alone,
# and the contextual diagnostic it reads.

# What `method = "auto"` does, as chosen by the method study on real
# elections with a known answer and on simulated worlds (inst/study; see
# ?tramvel):
#   * a 2 x 2 table: the Yule reweighting with every row and the largest
#     column as references (best on the real 2 x 2 data sets);
#   * otherwise, while (I * J)^2 * K is at most `ensemble_cost` (the every-
#     pair reweighting runs I * J fits over I * J * K cells): the ensemble,
#     the mean of the fitted unit tables of regression and of the every-pair
#     reweighting with both cell steps (best on the real elections);
#   * larger problems: regression on the unit shares, unless the contextual
#     diagnostic exceeds `threshold`, and then the Yule reweighting with
#     every row and the largest column (affordable at national scale).
# A branch's options are the method's own; "every" and "largest" name
# categories by their totals.
auto_rule <- local({
  reweighting <- list(method = "yule",
                      options = list(ref_row = "every", ref_col = "largest",
                                     start = "independence", combine = "mean"))
  list(threshold = 0.03,
       ensemble_cost = 1e6,
       homogeneous = list(method = "goodman", options = list()),
       contextual = reweighting,
       two_by_two = reweighting,
       ensemble = list(method = "ensemble",
                       options = list(members = NULL, weights = NULL)))
})

auto_branches <- c("homogeneous", "contextual", "two_by_two", "ensemble")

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
  chosen <- if (ncol(x) == 2L && ncol(y) == 2L) {
    "two_by_two"
  } else if (ensemble_affordable(x, y)) {
    "ensemble"
  } else if (isTRUE(diagnostic > auto_rule$threshold)) {
    "contextual"
  } else {
    "homogeneous"
  }
  runs <- lapply(auto_rule[auto_branches], function(branch) {
    entry <- method_entry(branch$method)
    set <- branch_options(branch, x, y)
    given <- options[intersect(names(options), names(entry$options))]
    list(method = entry$name, options = method_options(entry, c(set, given), x, y))
  })
  c(runs[[chosen]], list(chosen = chosen,
                         describe = describe_choice(chosen, diagnostic, x, y)))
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

# Whether the ensemble's every-pair fits are within the rule's budget.
ensemble_affordable <- function(x, y) {
  (as.numeric(ncol(x)) * ncol(y))^2 * nrow(x) <= auto_rule$ensemble_cost
}

# How print() says why "auto" took the branch it did.
describe_choice <- function(chosen, diagnostic, x, y) {
  why <- if (identical(chosen, "two_by_two")) {
    "2 x 2 table"
  } else if (identical(chosen, "ensemble")) {
    paste0("small enough for the ensemble: ", ncol(x), " x ", ncol(y), " table, ",
           n_units(nrow(x)))
  } else if (is.na(diagnostic)) {
    # too few units, or shares too uniform, to compute it
    "no contextual diagnostic: too few units or categories to compute it"
  } else {
    paste0("contextual diagnostic ", formatC(diagnostic, format = "f", digits = 3),
           if (identical(chosen, "contextual")) " > " else " <= ",
           auto_rule$threshold)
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
