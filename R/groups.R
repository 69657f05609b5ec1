# Fits by group: tramvel(..., groups = ) fits the units of every group (a
# region, an electorate) on its own, each group as its own future on the
# user's plan, and adds the groups' tables into the overall one. Also the
# helpers the accessors share to show one group, or all of them stacked.

# The input ------------------------------------------------------------------------

# Takes the group out of the input of tramvel.default(): `groups` names a
# column of `x` and/or `y` (data frames or matrices; a column is not a
# category), or is a vector with one value per row of `x`. Returns `x` and
# `y` without the group column, the group of every input row of `x`
# (`of_x`) and of `y` (`of_y`, when the column is in `y`), and the column's
# name (`column`, NULL for a vector).
group_input <- function(x, y, groups, by) {
  column <- attr(groups, "column")
  has_column <- function(m, name) {
    (is.data.frame(m) && name %in% names(m)) || (is.matrix(m) && name %in% colnames(m))
  }
  without <- function(m, name) {
    if (is.data.frame(m)) m[names(m) != name] else m[, colnames(m) != name, drop = FALSE]
  }
  named <- is.character(groups) && length(groups) == 1L && !is.na(groups) &&
    is.null(column)
  if (named && (has_column(x, groups) || has_column(y, groups))) {
    if (groups %in% by) {
      stop("`groups` names the key column '", shown_names(groups), "' of `by`; ",
           "the groups must be a column of their own.", call. = FALSE)
    }
    out <- list(x = x, y = y, column = groups)
    if (has_column(x, groups)) {
      out$of_x <- group_values(if (is.data.frame(x)) x[[groups]] else x[, groups])
      out$x <- without(x, groups)
    }
    if (has_column(y, groups)) {
      out$of_y <- group_values(if (is.data.frame(y)) y[[groups]] else y[, groups])
      out$y <- without(y, groups)
    }
    return(out)
  }
  rows <- NROW(x)
  if (named && rows != 1L) {
    stop("`groups` names no column of `x` or `y`: '", shown_names(groups), "'. ",
         "Give the name of the column that holds every unit's group, or a ",
         "vector with one group per unit (row of `x`).", call. = FALSE)
  }
  values <- group_values(groups)
  if (length(values) != rows) {
    stop("`groups` must name a column or give one group per unit (row of `x`): ",
         "it has ", length(values), if (length(values) == 1L) " value" else " values",
         ", `x` has ", rows, if (rows == 1L) " row." else " rows.", call. = FALSE)
  }
  list(x = x, y = y, of_x = values, column = column)
}

# The groups as a plain vector (character, number, logical or factor),
# or an error saying what they must be. Dates and times become their
# printed form (ISO text, which sorts as they do), not the numbers of days
# or seconds they hold. Names, if any, are kept: they say which unit each
# group is for.
group_values <- function(values) {
  ok <- (is.atomic(values) || is.factor(values)) && !is.null(values) &&
    (is.null(dim(values)) || length(dim(values)) == 1L)
  if (!ok) {
    stop("`groups` must be the name of a column or a vector with one group per ",
         "unit, not ", describe_value(values), ".", call. = FALSE)
  }
  keys <- names(values)
  if (inherits(values, c("Date", "POSIXt"))) {
    values <- as.character(values)
  } else if (!is.factor(values)) {
    values <- as.vector(values)
  }
  names(values) <- keys
  values
}

# The groups of the units `units` (the prepared units, which come from the
# input rows `rows`), from `values` given one per input row. Named values
# are matched to the units by name, as the units of `x` and `y` are:
# every unit must be named once; names of units left out before the fit
# (by `by` or `drop_empty`) may be among them.
groups_of_units <- function(values, rows, units) {
  keys <- names(values)
  if (is.null(keys)) return(unname(values[rows]))
  bad <- is.na(keys) | !nzchar(keys)
  dup <- unique(keys[!bad & duplicated(keys)])
  missing <- setdiff(units, keys)
  extra <- setdiff(keys[!bad], units)
  if (any(bad) || length(dup) || length(missing) ||
      length(extra) > length(values) - length(units)) {
    stop("`groups` has names, so they must name the units, as the units' names ",
         "in `x` and `y` do (each once): ",
         and_list(c(
           if (any(bad)) paste0(sum(bad), if (sum(bad) == 1L) " name is" else " names are",
                                " missing or empty"),
           if (length(dup)) paste0("named twice: ", list_units(dup)),
           if (length(missing)) paste0("no group for ", list_units(missing)),
           if (length(extra) > length(values) - length(units))
             paste0("not units of the fit: ", list_units(extra)))),
         ". Name every unit's group by the unit's name, or drop the names ",
         "(`unname(groups)`) to give the groups in the order of the rows of `x`.",
         call. = FALSE)
  }
  unname(values[match(units, keys)])
}

# The group of every unit kept by prepare_counts() (`rows`: the input rows
# they come from), as text, checked: no unit without a group, and a column
# in both `x` and `y` that agrees for every unit. Returns the labels and
# the groups' names in order (a factor's levels, numbers by value, text in
# the C locale's order, so that the order does not depend on the locale).
unit_groups <- function(split, rows, units) {
  of_x <- if (!is.null(split$of_x)) groups_of_units(split$of_x, rows$x, units)
  of_y <- if (!is.null(split$of_y)) groups_of_units(split$of_y, rows$y, units)
  values <- if (is.null(of_x)) of_y else of_x
  labels <- group_labels(values)
  missing <- is.na(labels) | !nzchar(labels)
  if (any(missing)) {
    stop("`groups` is missing (NA or empty) for ", n_units(sum(missing)), ": ",
         list_units(units[missing]), ". Give every unit a group.", call. = FALSE)
  }
  if (!is.null(of_x) && !is.null(of_y)) {
    other <- group_labels(of_y)
    differ <- is.na(other) | other != labels
    if (any(differ)) {
      stop("The group column '", shown_names(split$column), "' of `x` and `y` ",
           "differs in ", n_units(sum(differ)), ": ", list_units(units[differ]),
           ". Give every unit one group (or drop the column from one side).",
           call. = FALSE)
    }
  }
  kept <- unique(values)
  shown <- group_labels(kept)
  if (anyDuplicated(shown)) {
    alike <- unique(shown[duplicated(shown)])
    stop("`groups` has different numbers that print alike to 15 significant ",
         "digits, so their groups could not be told apart by name: ",
         quote_list(utils::head(alike, 5L)), ". Round them (for example ",
         "`round(groups, 10)`), or give the groups as text.", call. = FALSE)
  }
  order <- if (is.factor(kept)) {
    order(as.integer(kept))
  } else if (is.character(kept)) {
    order(kept, method = "radix")
  } else {
    order(kept)
  }
  list(labels = labels, names = group_labels(kept)[order])
}

# Group values as text: numbers without scientific notation.
group_labels <- function(values) {
  if (is.numeric(values) && !is.factor(values)) {
    out <- vapply(values, format, "", scientific = FALSE, digits = 15, trim = TRUE)
    out[is.na(values)] <- NA_character_
    return(out)
  }
  as.character(values)
}

# The fit ----------------------------------------------------------------------------

# Fits the prepared counts (prepare_counts()) group by group: every group's
# units, with every category (those with no one in the group are left out
# of its fit by the fitter and come back as zeros), each group a future of
# its own on the user's plan, with the method rule applied to the group.
# Groups too small to tell how their voters moved are fitted all the same,
# with one warning that names them.
fit_by_groups <- function(counts, split, method, options, call) {
  x <- counts$x
  y <- counts$y
  record <- counts$record
  units <- rownames(x)
  groups <- unit_groups(split, counts$rows, units)
  members <- split(seq_len(nrow(x)), factor(groups$labels, levels = groups$names))
  if (!is.null(record$gross)) {
    roll <- second_roll(y, record$gross)
    gone <- names(members)[!vapply(members, function(idx) any(roll[idx] > 0), logical(1))]
    if (length(gone)) {
      stop(if (length(gone) == 1L) "Group " else paste(length(gone), "groups: "),
           quote_list(utils::head(gone, 5L)),
           if (length(gone) > 5L) paste0(" and ", length(gone) - 5L, " more"),
           if (length(gone) == 1L) " has" else " have",
           " no one at the second election: every person of the first roll left ",
           "and no one joined, so there is no table to estimate. Merge such ",
           "groups with a neighbour, or leave their units out.", call. = FALSE)
    }
  }
  warn_small_groups(members, x, y)
  if (identical(method, "auto")) announce_group_ensembles(members, x, y)
  make_item <- function(name) {
    idx <- members[[name]]
    kept <- units[idx]
    own <- list(balance = record$balance,
                rescaled = intersect(record$rescaled, kept),
                gained = intersect(record$gained, kept),
                lost = intersect(record$lost, kept),
                dropped = character(), by = record$by, left_out = NULL)
    # with gross change the group's counts already hold its entries and
    # exits; the record is the whole's with the group's clipped units, so
    # that estimated exit rates are estimated on the group's units alone
    if (!is.null(record$gross)) {
      own$gross <- record$gross
      own$gross$clipped <- intersect(record$gross$clipped, kept)
    }
    list(name = name, x = x[idx, , drop = FALSE], y = y[idx, , drop = FALSE],
         method = method, options = options, call = call, record = own)
  }
  I <- ncol(x)
  J <- ncol(y)
  total <- array(0, c(I, J, nrow(x)),
                 dimnames = list(origin = colnames(x), destination = colnames(y),
                                 unit = units))
  fits <- vector("list", length(members))
  names(fits) <- groups$names
  warned <- list()
  place <- function(result, i) {
    total[, , members[[i]]] <<- result$fit$counts
    fits[[i]] <<- result$fit
    if (length(result$warned)) warned[[groups$names[i]]] <<- result$warned
  }
  in_session_if_own_qnorm(
    run_fits(groups$names, fit_group,
             function(name) paste0("fit of group '", shown_names(name), "'"),
             "fits by group", combine = place, make_item = make_item),
    "fits by group")
  if (length(warned)) {
    shown <- utils::head(names(warned), 3L)
    warning("The fits of ", length(warned), " of ", length(fits), " groups warned: ",
            paste0("group '", shown_names(shown), "': ",
                   vapply(warned[shown], function(w) paste(unique(w), collapse = "; "), ""),
                   collapse = "; "),
            if (length(warned) > 3L) paste0(" (and ", length(warned) - 3L, " more groups)"),
            call. = FALSE)
  }
  ran <- vapply(fits, `[[`, "", "steps")
  fit <- list(counts = total,
              converged = !units %in% unlist(lapply(fits, `[[`, "unmet")),
              method = paste(sort(unique(ran)), collapse = ", "),
              options = list(),
              description = describe_groups(fits, split$column, method, record$gross))
  out <- new_tramvel(fit, x, y, record = record, method = method, call = call)
  out$groups <- fits
  out$group <- stats::setNames(groups$labels, units)
  out$groups_by <- split$column
  out
}

# One group's fit, in a worker or in the session: what tramvel() would
# give on the group's units alone (with their entries and exits, if any),
# with the warnings collected.
fit_group <- function(item) {
  fitter <- if (is.null(item$record$gross)) fit_counts else fit_gross_counts
  run <- collect_warnings(fitter(item$x, item$y, item$method, item$options,
                                 item$record, item$call))
  list(fit = run$value, warned = run$warned)
}

# One warning for the groups with fewer units than origin categories with
# people in them: too few for even one common table (regression's I
# unknowns per destination) to be determined by the data. Tables whose
# margins fix them (one origin or one destination) need no units.
warn_small_groups <- function(members, x, y) {
  small <- vapply(members, function(idx) {
    rows <- sum(colSums(x[idx, , drop = FALSE]) > 0)
    cols <- sum(colSums(y[idx, , drop = FALSE]) > 0)
    rows > 1L && cols > 1L && length(idx) < rows
  }, logical(1))
  if (!any(small)) return(invisible())
  about <- vapply(names(members)[small], function(name) {
    idx <- members[[name]]
    paste0("'", shown_names(name), "' (", n_units(length(idx)), ", ",
           sum(colSums(x[idx, , drop = FALSE]) > 0), " origins)")
  }, "")
  warning(if (sum(small) == 1L) "Group " else paste(sum(small), "groups: "),
          paste(utils::head(about, 5L), collapse = ", "),
          if (sum(small) > 5L) paste0(" and ", sum(small) - 5L, " more"),
          if (sum(small) == 1L) " has" else " have",
          " fewer units than origin categories with people in them: too few to ",
          "estimate how their voters moved, so their tables rest on the method's ",
          "assumptions, not on the data. They are fitted all the same and counted ",
          "in the overall table; merge such groups with a neighbour, or fit ",
          "without `groups`.", call. = FALSE)
}

# Under "auto" every group small enough for the ensemble runs it on its
# own units, and the ensemble's every-pair reweighting costs about
# (I J)^2 K: a group of 20 units at 10 x 10 takes about as long as the
# local fits of 20,000 units without groups. When the groups' ensembles
# add up to more than a minute or so, a message says so before they start
# (about 1e-5 seconds per unit of that cost was measured on a 2-core
# machine), and what costs less.
group_ensemble_seconds <- 1e-5
group_announce_seconds <- 60

announce_group_ensembles <- function(members, x, y) {
  cost <- vapply(members, function(idx) {
    I <- sum(colSums(x[idx, , drop = FALSE]) > 0)
    J <- sum(colSums(y[idx, , drop = FALSE]) > 0)
    c <- (as.numeric(I) * J)^2 * length(idx)
    if (I * J > 4 && c <= auto_rule$ensemble_cost) c else 0
  }, numeric(1))
  seconds <- group_ensemble_seconds * sum(cost)
  if (seconds < group_announce_seconds) return(invisible())
  time <- if (seconds < 7200) {
    paste(format_num(signif(seconds / 60, 2)), "minutes")
  } else {
    paste(format_num(signif(seconds / 3600, 2)), "hours")
  }
  message(format_num(sum(cost > 0)), " of the ", format_num(length(members)),
          " groups are small enough for the ensemble of method \"auto\", which ",
          "each runs on its own units (the reweighting for every pair of ",
          "categories): expect roughly ", time, " in all on one core. Fewer, ",
          "larger groups, or `method = \"local\"`, cost far less.")
  invisible()
}

# The method line of a fit by groups: how many groups, and which methods ran
# (and, with gross change whose exit rates are estimated, that every group's
# are its own).
describe_groups <- function(fits, column, method, gross = NULL) {
  ran <- table(vapply(fits, `[[`, "", "steps"))
  ran <- ran[order(-ran, names(ran))]
  n <- length(fits)
  paste0("fitted by groups", if (!is.null(column)) paste0(" (column '", shown_names(column), "')"),
         ": ", n, if (n == 1L) " group" else " groups", ", each fitted on its own with method \"",
         method, "\"; ", if (length(ran) == 1L && n > 1L) "every group ran " else "ran ",
         if (length(ran) == 1L) names(ran) else
           and_list(paste0(names(ran), " in ", ran, ifelse(ran == 1L, " group", " groups"))),
         ". The table is the sum of the groups' tables.",
         if (identical(gross$weights, "estimated")) {
           " Each group's exit rates per origin are estimated on its own units."
         })
}

# The accessors ------------------------------------------------------------------------

# The fit that an accessor's `group` asks for: the whole fit for NULL, a
# group's fit for its name. `allow_all` accessors also take TRUE (every
# group), which is returned as is for the caller to handle.
group_fit <- function(fit, group, allow_all = FALSE) {
  if (is.null(group)) return(fit)
  if (is.null(fit$groups)) {
    stop("`group` is for fits by groups (`tramvel(..., groups = )`); this fit ",
         "has none.", call. = FALSE)
  }
  if (isTRUE(group) && allow_all) return(TRUE)
  label <- if (length(group) == 1L && !is.logical(group)) group_labels(group)
  if (is.null(label) || is.na(label) || !label %in% names(fit$groups)) {
    all <- names(fit$groups)
    stop("`group` must be ", if (allow_all) "TRUE (every group) or ",
         "the name of one of the fit's groups (", quote_list(utils::head(all, 10L)),
         if (length(all) > 10L) paste0(" and ", length(all) - 10L, " more"),
         "), not ", describe_value(group), ".", call. = FALSE)
  }
  fit$groups[[label]]
}

# Data frames of every group's fit, stacked with a first column `group` (a
# factor in the groups' order). `make(fit, name)` gives one group's frame.
stack_groups <- function(fit, make) {
  parts <- lapply(names(fit$groups), function(name) {
    part <- make(fit$groups[[name]], name)
    cbind(group = factor(rep(name, nrow(part)), levels = names(fit$groups)), part)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}

# One group's rows of intervals stacked by confint(fit, group = TRUE), as
# confint() gave them for the group (for check_intervals()); an error
# unless `intervals` are such a stack for this fit.
group_intervals <- function(intervals, fit, name) {
  if (is.null(intervals)) return(NULL)
  if (!is.data.frame(intervals) || !"group" %in% names(intervals) ||
      !identical(levels(intervals$group), names(fit$groups))) {
    stop("With `group = TRUE`, `intervals` must be the result of ",
         "confint(fit, group = TRUE) on this fit.", call. = FALSE)
  }
  part <- intervals[intervals$group == name, setdiff(names(intervals), "group"), drop = FALSE]
  rownames(part) <- NULL
  keep <- setdiff(names(attributes(intervals)), c("names", "row.names", "class"))
  attributes(part)[keep] <- attributes(intervals)[keep]
  part
}

# confint() of a fit by groups. For one group, the group's intervals; for
# TRUE, every group's stacked. For the whole (group = NULL): the calibrated
# type adds the groups' intervals in counts, cell by cell (each group's
# lower limits summed, and its upper limits), and divides by the origins'
# totals; so where every group's interval holds its cell, the whole's holds
# the whole's. The bootstrap resamples the units within every group and
# refits every group on each replicate (R times the number of groups fits).
confint_groups <- function(object, group, parm, level, type, R, counts) {
  if (!is.null(group)) {
    chosen <- group_fit(object, group, allow_all = TRUE)
    # `R` only where the type uses it: the calibrated type refuses it
    one <- function(fit) {
      if (type == "bootstrap") {
        confint(fit, parm = parm, level = level, type = type, R = R, counts = counts)
      } else {
        confint(fit, parm = parm, level = level, type = type, counts = counts)
      }
    }
    if (!isTRUE(chosen)) return(one(chosen))
    parts <- if (type == "bootstrap") {
      # each group's replicates draw from the session's random state in turn
      lapply(object$groups, one)
    } else {
      group_confints(object, level, counts)
    }
    out <- stack_groups(object, function(fit, name) parts[[name]])
    attributes(out)[c("level", "R", "type", "scale")] <-
      attributes(parts[[1L]])[c("level", "R", "type", "scale")]
    attr(out, "method") <- object$steps
    return(subset_origins(out, parm, object))
  }
  table <- object$table
  I <- nrow(table)
  J <- ncol(table)
  if (type == "calibrated") {
    parts <- group_confints(object, level, counts = TRUE)
    lower <- upper <- matrix(0, I, J)
    for (part in parts) {
      cells <- cbind(as.integer(part$origin), as.integer(part$destination))
      # an origin with no one in a group adds nothing to the whole
      lower[cells] <- lower[cells] + ifelse(is.na(part$lower), 0, part$lower)
      upper[cells] <- upper[cells] + ifelse(is.na(part$upper), 0, part$upper)
    }
    if (!counts) {
      lower <- share_or_na(lower, rowSums(table))
      upper <- share_or_na(upper, rowSums(table))
    }
    limits <- list(lower = lower, upper = upper)
    R <- NA_integer_
  } else {
    limits <- bootstrap_limits(object, NULL, NULL, level, R, counts,
                               replicate_fit = grouped_replicate(object, counts))
    # groups whose units do not identify some rows add the reach of those
    # rows' bounds (see groups_unidentified_reach())
    reach <- groups_unidentified_reach(object)
    if (length(reach$groups)) {
      totals <- rowSums(table)
      per <- function(m) {
        if (counts) return(m)
        m <- m / totals
        m[!is.finite(m)] <- 0
        m
      }
      limits$lower <- pmax(matrix(limits$lower, I, J) + per(reach$below), 0)
      limits$upper <- matrix(limits$upper, I, J) + per(reach$above)
      if (!counts) limits$upper <- pmin(limits$upper, 1)
    }
  }
  estimate <- if (counts) table else object$proportions
  out <- expand.grid(origin = factor(rownames(table), levels = rownames(table)),
                     destination = factor(colnames(table), levels = colnames(table)),
                     KEEP.OUT.ATTRS = FALSE)
  out$estimate <- as.vector(estimate)
  out$lower <- as.vector(limits$lower)
  out$upper <- as.vector(limits$upper)
  out <- structure(out, level = level, R = as.integer(R), method = object$steps,
                   scale = if (counts) "count" else "proportion", type = type,
                   derived = "groups")
  subset_origins(out, parm, object)
}

# The rows of intervals `ci` for the origins `parm` (all for NULL).
subset_origins <- function(ci, parm, object) {
  if (is.null(parm)) return(ci)
  rows <- resolve_refs(parm, rownames(object$table), "parm", "origin")
  keep <- attributes(ci)[setdiff(names(attributes(ci)), c("names", "row.names"))]
  out <- ci[as.integer(ci$origin) %in% rows, , drop = FALSE]
  rownames(out) <- NULL
  attributes(out)[names(keep)] <- keep
  out
}

# The calibrated intervals of every group (a named list of confint()
# results), each group's a future of its own on the user's plan; the
# reference fits' warnings are gathered into one.
group_confints <- function(object, level, counts) {
  items <- lapply(object$groups, function(fit) {
    fit$counts <- NULL   # confint() reads the margins and the table only
    fit
  })
  one <- function(fit) {
    collect_warnings(confint(fit, level = level, counts = counts))
  }
  parts <- in_session_if_own_qnorm(
    run_fits(items, one, function(fit) "intervals of a group",
             "intervals of the groups"),
    "intervals of the groups")
  names(parts) <- names(object$groups)
  warned <- lapply(parts, `[[`, "warned")
  gathered_warning("The intervals of the groups", sum(lengths(warned) > 0L),
                   length(parts), unlist(warned), noun = "group")
  lapply(parts, `[[`, "value")
}

# One bootstrap replicate of a fit by groups: every group's units resampled
# within the group and refitted with the method and options the group's fit
# used (with gross change, by the group's own fitter: its exit rates
# estimated again on the resampled units); the tables added.
grouped_replicate <- function(object, counts) {
  parts <- lapply(object$groups, function(fit) {
    x <- unname(fit$x)
    y <- unname(fit$y)
    colnames(x) <- colnames(fit$x)
    colnames(y) <- colnames(fit$y)
    replicate_fitter(x, y, method_entry(fit$steps), fit$options, counts = TRUE,
                     fitter = fitter_of(fit))
  })
  force(counts)
  function(r) {
    table <- 0
    warned <- character()
    for (one in parts) {
      out <- one(r)
      table <- table + out$value
      warned <- c(warned, out$warned)
    }
    list(value = if (counts) table else row_proportions(table), warned = warned)
  }
}

# summary() of a fit by groups: one row per group.
group_summary <- function(fit) {
  data.frame(
    group = names(fit$groups),
    units = vapply(fit$groups, nobs, integer(1)),
    people = vapply(fit$groups, function(g) sum(g$table), numeric(1)),
    method = vapply(fit$groups, `[[`, "", "steps"),
    row.names = NULL
  )
}
