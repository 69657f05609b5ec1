# Method "ensemble": the cell-by-cell mean of the per-unit tables of several
# registered methods, each fitted to the unit's margins first. An average of
# tables that meet a unit's margins meets them too, and since the share of
# people misallocated is linear in the table, the average's error is never
# above the mean of its members' errors: averaging methods whose errors
# differ in kind (regression, and the reweighting with either cell step)
# hedges against the one whose assumption fails worst on the data at hand.
# On the real elections of the method study this average beat every member
# and every peer (see ?tramvel).

# The members by default: regression on the unit shares, and the pairwise
# reweighting with every reference pair, bivariate-normal and Yule cell
# steps.
ensemble_members <- c("goodman", "bvn", "yule")

ensemble_options <- list(members = ensemble_members, weights = NULL,
                         link = NULL, tol = NULL)

# Members as a list of list(method = <name>, options = <list>). `members`
# is given as method names (each run with its own defaults), or as a list
# whose elements are a method name or a list with an element `method` and
# that method's options, e.g. list("goodman", list(method = "yule",
# ref_col = 1)); NULL means the default members. `link` and `tol` go to
# every member that takes them.
check_ensemble <- function(options, x, y) {
  members <- options$members %||% ensemble_members
  if (is.character(members)) members <- as.list(members)
  if (!is.list(members) || !length(members)) {
    stop("`members` must name the methods to average, as a character vector ",
         "or a list.", call. = FALSE)
  }
  members <- lapply(members, function(m) {
    if (is.character(m) && length(m) == 1L) m <- list(method = m)
    if (!is.list(m) || !is.character(m$method) || length(m$method) != 1L) {
      stop("Every element of `members` must be a method name or a list with ",
           "an element `method`.", call. = FALSE)
    }
    if (m$method %in% c("auto", "ensemble")) {
      stop("`members` cannot hold \"", m$method, "\".", call. = FALSE)
    }
    if (is.na(m$method) || !m$method %in% method_names()) {
      stop("`members` must name methods; '", shown_names(m$method), "' is none. ",
           "The methods are ", quote_list(setdiff(method_names(), "ensemble")), ".",
           call. = FALSE)
    }
    entry <- method_entry(m$method)
    given <- if (is.null(m$options)) m[setdiff(names(m), "method")] else m$options
    for (shared in c("link", "tol")) {
      if (!is.null(options[[shared]]) && shared %in% names(entry$options) &&
          is.null(given[[shared]])) {
        given[[shared]] <- options[[shared]]
      }
    }
    list(method = entry$name, options = method_options(entry, given, x, y))
  })
  weights <- options$weights %||% rep(1, length(members))
  if (!is.numeric(weights) || is.object(weights) || length(weights) != length(members) ||
      !all(is.finite(weights)) || any(weights < 0) || !any(weights > 0)) {
    stop("`weights` must be finite non-negative numbers, one per member (",
         length(members), "), not all 0.", call. = FALSE)
  }
  options$members <- members
  # relative weights, as shares of their sum; where the sum overflows
  # (c(1e308, 1e308, 1)) they are first divided by the largest
  if (!is.finite(sum(weights))) weights <- weights / max(weights)
  options$weights <- weights / sum(weights)
  options
}

# Runs every member with the final fitting, and averages the fitted unit
# tables with the weights. The members' warnings are gathered into one.
# Keeps each member's overall table in `members` (the intervals of
# confint() read how far the members disagree).
fit_ensemble <- function(x, y, options) {
  members <- options$members
  # the members' fitted cubes are added into one running sum in place, a
  # block at a time, so that the session holds the sum and one member's
  # cube, not the temporaries of a whole-cube expression
  dims <- c(ncol(x), ncol(y), nrow(x))
  sum <- running_sum(prod(dims))
  tables <- vector("list", length(members))
  warned <- character()
  n_warned <- 0L
  iter <- integer()
  for (m in seq_along(members)) {
    run <- collect_warnings(tramvel_fit(x, y, members[[m]]$method,
                                        members[[m]]$options))
    warned <- c(warned, run$warned)
    n_warned <- n_warned + (length(run$warned) > 0L)
    iter <- c(iter, reweighting_iterations(run$value, members[[m]]$method))
    counts <- run$value$counts
    run <- NULL
    tables[[m]] <- rowSums(counts, dims = 2L)
    sum$add(counts, options$weights[m])
    counts <- NULL
  }
  names(tables) <- member_labels(members)
  gathered_warning("The ensemble's members", n_warned, length(members), warned,
                   noun = "member")
  cube <- sum$value()
  dim(cube) <- dims
  out <- list(cube = cube, members = tables)
  if (length(iter)) {
    out$iter <- iter
    out$iter_cap <- reweighting_cap
  }
  out
}

# The iterations of the reweighting's fits in a fit (or a method's raw
# result) `run` of `method`, as a plain vector: those of its own reference
# pairs, or of the reweighting in an ensemble or in local fits; none for
# other methods (the iterated linear programme counts passes).
reweighting_iterations <- function(run, method) {
  if (!method %in% reweighting_methods || is.null(run$iter)) return(integer())
  as.integer(run$iter)
}

reweighting_methods <- c("bvn", "yule", "ensemble", "local")

member_labels <- function(members) {
  labels <- vapply(members, `[[`, "", "method")
  if (anyDuplicated(labels)) labels <- make.unique(labels, sep = " #")
  labels
}

# The members in words: "regression (goodman)", "the Yule reweighting
# (yule, 12 reference pairs)", with their weights where they differ; one
# member is that method alone.
describe_ensemble <- function(options, x, y) {
  weights <- options$weights
  equal <- all(abs(weights - weights[1L]) < 1e-12)
  what <- c(goodman = "regression", bvn = "the bivariate-normal reweighting",
            yule = "the Yule reweighting", lp = "linear programming",
            independence = "independence", local = "the local fits",
            em = "maximum likelihood by EM")
  parts <- vapply(seq_along(options$members), function(k) {
    m <- options$members[[k]]
    refs <- length(m$options$ref_row) * length(m$options$ref_col)
    inside <- c(m$method,
                if (refs > 0L) paste0(refs, " reference pair", if (refs > 1L) "s"),
                if (!equal) paste0("weight ", formatC(weights[k], format = "g", digits = 3)))
    paste0(if (m$method %in% names(what)) what[[m$method]] else m$method,
           " (", paste(inside, collapse = ", "), ")")
  }, "")
  if (length(parts) == 1L) return(paste0(parts, ", fitted to every unit's margins"))
  paste0("ensemble: the ", if (equal) "mean" else "weighted mean",
         " of the unit tables of ", and_list(parts))
}

# Constants of confint()'s calibrated intervals, tuned for the default
# members and for those of method = "auto" (inst/study/intervals.R); an
# ensemble of other members gets the fallback.
interval_ensemble <- function(options, x, y) {
  default <- lapply(ensemble_members, function(m) {
    list(method = m, options = method_options(method_entry(m), list(), x, y))
  })
  equal <- all(abs(options$weights - options$weights[1L]) < 1e-12)
  if (equal && identical(options$members, default)) return(c(full = 2.35, cheap = 2.76))
  # the members of "auto" (regression, Yule with every pair, EM) with equal
  # weights, as "auto" runs them on 95% of the electorates it was tuned on;
  # where "auto" weighs regression up, no constant was tuned
  auto <- lapply(auto_rule$members, function(m) {
    if (is.character(m)) m <- list(method = m)
    entry <- method_entry(m$method)
    list(method = entry$name,
         options = method_options(entry, m[setdiff(names(m), "method")], x, y))
  })
  # (compared as values: an empty option list may carry empty names)
  if (equal && isTRUE(all.equal(options$members, auto, tolerance = 0))) {
    c(full = 2.20, cheap = 2.55)
  }
}

register_method("ensemble", fit = fit_ensemble, options = ensemble_options,
                check = check_ensemble, describe = describe_ensemble,
                interval = interval_ensemble)
