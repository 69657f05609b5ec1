# Gross electorate change: people who joined and people who left a unit's
# roll between the two elections, both known per unit (`entries`, `exits`)
# or the leavers given as a share of the first roll (`exit_rate`).
#
# The counts: `x` holds the first election including the people who later
# left, `y` the second including the people who joined, so that a unit's
# totals are its two rolls and roll 1 + entries - exits = roll 2. The fit
# adds one origin row per kind of entry and one destination column per kind
# of exit; no one goes from an entry row to an exit column.
#
# How it is estimated: who left is not known by origin, so the exits are
# spread over each unit's origins in proportion to the origins' people
# times one rate per origin and kind (`exit_weights`). With exits given per
# unit the rates are estimated by default from how the exits vary between
# units, shrunk toward the common rate as far as they are uncertain
# (estimate_exit_weights()), and kept unless the second election shows that
# less of their spread fits it better (choose_exit_weights()); the kinds
# are spread together, in the canonical order of the counts (split_exits(),
# gross_parts()); with an exit rate, or weights given, they are
# the given ones (1 for every origin: every origin loses the same share of
# its people in the unit). That fixes the exit columns of every unit's
# table. Taking them from the origin counts leaves the people of each
# origin who stayed; the table of the stayers and the entries (origin rows)
# by the second election (columns) is an ordinary problem, whose two
# margins hold the same people, and is estimated by the chosen method
# exactly as tramvel() estimates any table. The unit tables are then the
# stayers' tables with the exit columns added: they meet every margin, the
# entries and exits included, by construction.

# The arguments of gross change, as tramvel() takes them.
gross_arguments <- c("entries", "exits", "exit_weights", "exit_rate")

# Whether any of them was given (`gross` is the list of the four).
gross_requested <- function(gross) {
  !is.null(gross) && any(!vapply(gross, is.null, logical(1)))
}

# Columns named by `entries` (of `y`) and `exits` (of `x`) taken out of the
# count matrices, as the values of those arguments: one name gives a vector
# (the kind `entries` or `exits`), several a matrix with their names.
take_change_columns <- function(gross, x, y) {
  for (arg in c("entries", "exits")) {
    value <- gross[[arg]]
    if (!is.character(value)) next
    side <- if (arg == "entries") "y" else "x"
    m <- if (side == "y") y else x
    if (!length(value) || anyNA(value) || anyDuplicated(value)) {
      stop("`", arg, "` as column names must be distinct names of columns of `",
           side, "`.", call. = FALSE)
    }
    missing <- setdiff(value, colnames(m))
    if (length(missing)) {
      stop("`", arg, "` names no column of `", side, "`: ", quote_list(missing),
           ". The columns of `", side, "` are ", quote_list(colnames(m)), ".",
           call. = FALSE)
    }
    if (length(value) == ncol(m)) {
      stop("`", arg, "` names every count column of `", side, "`; `", side,
           "` needs its categories as well.", call. = FALSE)
    }
    taken <- m[, value, drop = FALSE]
    gross[[arg]] <- if (length(value) == 1L) taken[, 1L] else taken
    m <- m[, setdiff(colnames(m), value), drop = FALSE]
    if (side == "y") y <- m else x <- m
  }
  list(gross = gross, x = x, y = y)
}

# `value` (a vector with one count per unit, or a matrix with one row per
# unit and one column per kind) as a K x kinds double matrix with kind
# names: `arg` for a vector, the column names of a matrix (or `arg` and the
# position where it has none). Rows are matched to `units` by name when the
# value has names, by position otherwise.
as_change_counts <- function(value, arg, units) {
  if (is.data.frame(value)) {
    # as for `x` and `y`: R's own numbering of a data frame's rows
    # (automatic, or left over from subsetting or sorting it) does not name
    # the units, so such rows are matched by position
    numbered <- !is.character(.row_names_info(value, 0L))
    value <- as.matrix(value)
    if (numbered) rownames(value) <- NULL
  }
  if (!is.numeric(value) || is.object(value) && !is.matrix(value) ||
      !(is.null(dim(value)) || is.matrix(value))) {
    stop("`", arg, "` must be a numeric vector with one count per unit, a ",
         "matrix with one row per unit and one column per kind, or column ",
         "names; not ", describe_value(value), ".", call. = FALSE)
  }
  K <- length(units)
  if (is.matrix(value)) {
    keys <- rownames(value)
    if (is.null(colnames(value))) {
      colnames(value) <- if (ncol(value) == 1L) arg else paste0(arg, seq_len(ncol(value)))
    }
    if (ncol(value) == 0L || anyNA(colnames(value)) || any(!nzchar(colnames(value))) ||
        anyDuplicated(colnames(value))) {
      stop("`", arg, "` as a matrix needs at least one column, and every ",
           "column a name of its own (or none).", call. = FALSE)
    }
  } else {
    keys <- names(value)
    value <- matrix(value, ncol = 1L, dimnames = list(keys, arg))
  }
  if (nrow(value) != K) {
    stop("`", arg, "` has ", nrow(value), if (nrow(value) == 1L) " value" else " values",
         " per kind but there are ", n_units(K), "; give one per unit.",
         call. = FALSE)
  }
  if (!is.null(keys) && !identical(keys, units)) {
    if (!setequal(keys, units) || anyDuplicated(keys)) {
      stop("The names of `", arg, "` are not the units' names: ",
           list_units(setdiff(union(keys, units), intersect(keys, units))),
           " ", if (length(setdiff(union(keys, units), intersect(keys, units))) == 1L)
             "is" else "are", " found on one side only. Name the units as in `x` ",
           "and `y`, or drop the names to match by position.", call. = FALSE)
    }
    value <- value[units, , drop = FALSE]
  }
  rownames(value) <- units
  storage.mode(value) <- "double"
  bad <- rowSums(is.na(value) | is.infinite(value)) > 0
  if (any(bad)) {
    stop("`", arg, "` is missing or infinite (NA, NaN, Inf) in ", n_units(sum(bad)),
         ": ", list_units(units[bad]), ".", call. = FALSE)
  }
  neg <- rowSums(value < 0) > 0
  if (any(neg)) {
    stop("`", arg, "` is negative in ", n_units(sum(neg)), ": ",
         unit_values(units[neg], apply(value[neg, , drop = FALSE], 1L, min)),
         ".", call. = FALSE)
  }
  value
}

# "u1 (-5), u2 (-1)" for the first few units.
unit_values <- function(units, values, max = 5L) {
  shown <- seq_len(min(max, length(units)))
  out <- paste0(shown_names(units[shown]), " (", format_num(values[shown]), ")",
                collapse = ", ")
  if (length(units) > max) out <- paste0(out, " and ", length(units) - max, " more")
  out
}

# The exit weights: `weights` (NULL: 1 for every origin) as a named vector
# with one finite non-negative weight per origin of `origins`, not all 0.
# A single positive number is the same weight for every origin (the exits
# in proportion to the origins' people), whatever the number of origins.
check_exit_weights <- function(weights, origins, arg = "exit_weights") {
  I <- length(origins)
  if (is.null(weights)) return(stats::setNames(rep(1, I), origins))
  if (identical(weights, "estimated")) return(weights)
  if (is.numeric(weights) && !is.object(weights) && is.null(dim(weights)) &&
      length(weights) == 1L && is.null(names(weights)) && is.finite(weights) &&
      weights > 0) {
    return(stats::setNames(rep(1, I), origins))
  }
  ok <- is.numeric(weights) && !is.object(weights) && is.null(dim(weights)) &&
    length(weights) == I && all(is.finite(weights)) && all(weights >= 0) &&
    any(weights > 0)
  if (ok && !is.null(names(weights))) {
    ok <- setequal(names(weights), origins) && !anyDuplicated(names(weights))
    if (ok) weights <- weights[origins]
  }
  if (!ok) {
    stop("`", arg, "` must be \"estimated\", one positive number (the same ",
         "weight for every origin), or one finite non-negative number per ",
         "origin category (", I, ": ", quote_list(origins), "), in that order or ",
         "named by them, not all 0; not ", describe_value(weights), ".", call. = FALSE)
  }
  stats::setNames(as.double(weights), origins)
}

# The exit rate: one share in [0, 1) of the first roll, or one per origin.
check_exit_rate <- function(rate, origins) {
  I <- length(origins)
  ok <- is.numeric(rate) && !is.object(rate) && is.null(dim(rate)) &&
    length(rate) %in% unique(c(1L, I)) && all(is.finite(rate)) &&
    all(rate >= 0 & rate < 1)
  if (ok && length(rate) == I && I > 1L && !is.null(names(rate))) {
    ok <- setequal(names(rate), origins) && !anyDuplicated(names(rate))
    if (ok) rate <- rate[origins]
  }
  if (!ok) {
    bad <- if (is.numeric(rate)) rate[!is.finite(rate) | rate < 0 | rate >= 1] else NULL
    stop("`exit_rate` must be a share of the first roll from 0 to below 1, ",
         "one number or one per origin category (", I, "), not ",
         if (length(bad)) paste(format(bad), collapse = ", ") else describe_value(rate),
         ".", call. = FALSE)
  }
  stats::setNames(as.double(rate), if (length(rate) == I) origins)
}

# Units whose rolls do not add up: roll 1 + entries - exits != roll 2
# (beyond rounding), listed with their numbers.
roll_gap_message <- function(units, first, entries, exits, second, bad) {
  worst <- which(bad)[order(-abs((first + entries - exits - second)[bad]))]
  worst <- worst[seq_len(min(5L, length(worst)))]
  paste0(
    "First roll + entries - exits differs from the second roll in ",
    n_units(sum(bad)), "; the largest differences:\n",
    paste0("  unit ", shown_names(units[worst]), ": ", format_num(first[worst]),
           " + ", format_num(entries[worst]), " - ", format_num(exits[worst]),
           " = ", format_num((first + entries - exits)[worst]),
           ", second roll (total of `y`) ", format_num(second[worst]),
           collapse = "\n"),
    "\nCheck the counts; where the gaps are small (say, late corrections), ",
    "`balance = \"rescale\"` scales each such unit's `y` to first roll + ",
    "entries - exits.")
}

# The counts of a fit with gross change: `x` with one column per kind of
# entry added, `y` with one column per kind of exit, after every check, and
# the record of what was given and assumed (see gross_record()).
gross_totals <- function(x, y, gross, balance, asked) {
  if (balance == "entry_exit") {
    stop("`balance = \"entry_exit\"` estimates the net change from the rolls ",
         "alone; with `entries`, `exits` or `exit_rate` the change is given. ",
         "Give one of them, not both.", call. = FALSE)
  }
  units <- rownames(x)
  origins <- colnames(x)
  first <- rowSums(x)
  second <- rowSums(y)
  rate <- gross$exit_rate
  clipped <- character()
  if (!is.null(rate)) {
    if (!is.null(gross$exits) || !is.null(gross$entries)) {
      stop("`exit_rate` derives each unit's exits from its first roll and its ",
           "entries from the second; give either `exit_rate` or `entries` and ",
           "`exits`, not both.", call. = FALSE)
    }
    rate <- check_exit_rate(rate, origins)
    if (length(rate) == length(origins) && length(origins) > 1L ||
        !is.null(names(rate))) {
      if (!is.null(gross$exit_weights)) {
        stop("`exit_rate` with one rate per origin says how the exits spread ",
             "over the origins; `exit_weights` cannot be given with it.",
             call. = FALSE)
      }
      weights <- rate
      out_k <- drop(x %*% rate)
    } else {
      if (identical(gross$exit_weights, "estimated")) {
        stop("`exit_weights = \"estimated\"` estimates each origin's exit rate ",
             "from how exits vary between units; exits from one `exit_rate` do not ",
             "vary that way. Give the exits per unit, or weights.", call. = FALSE)
      }
      weights <- check_exit_weights(gross$exit_weights, origins)
      out_k <- rate * first
    }
    in_k <- second - first + out_k
    # Where the second roll is below what the rate leaves of the first, the
    # unit cannot have had negative entries: it had none, and lost more
    # than the rate says.
    short <- in_k < 0 & totals_differ(first - out_k, second)
    clipped <- units[short]
    if (any(short)) {
      message("`exit_rate` implies negative entries in ", n_units(sum(short)),
              " (the second roll is below what the rate leaves of the first); ",
              "their entries were set to 0 and their exits to the drop in the roll: ",
              unit_values(units[short], (first - second)[short]), ".")
    }
    in_k <- pmax(in_k, 0)
    out_k[short] <- (first - second)[short]
    entries <- matrix(in_k, ncol = 1L, dimnames = list(units, "entries"))
    exits <- matrix(out_k, ncol = 1L, dimnames = list(units, "exits"))
    how <- "rate"
    derived <- c("entries", "exits")
  } else {
    # exits known per unit: by default each kind's exit rates per origin
    # are estimated from how the exits vary between units (shrunk toward
    # the proportional split as far as the data leave them uncertain)
    weights <- if (is.null(gross$exit_weights)) "estimated" else
      check_exit_weights(gross$exit_weights, origins)
    entries <- if (!is.null(gross$entries)) as_change_counts(gross$entries, "entries", units)
    exits <- if (!is.null(gross$exits)) as_change_counts(gross$exits, "exits", units)
    derived <- character()
    # what is given is checked against the rolls first, so that an error
    # names the argument given, not the one derived from it
    check_within_rolls(entries, exits, first, second, units)
    # One side given: the other is what the rolls imply.
    if (is.null(entries) || is.null(exits)) {
      if (is.null(entries) && is.null(exits)) {
        stop("`exit_weights` says how exits spread over the origins; give the ",
             "exits as well (`exits`, `entries` or `exit_rate`).", call. = FALSE)
      }
      implied <- if (is.null(entries)) second - first + rowSums(exits) else
        first + rowSums(entries) - second
      arg <- if (is.null(entries)) "entries" else "exits"
      tiny <- !totals_differ(implied, 0 * implied) | abs(implied) < 1e-8 * pmax(first, second)
      implied[tiny] <- 0
      neg <- implied < 0
      if (any(neg)) {
        stop("The rolls and the given `", if (arg == "entries") "exits" else "entries",
             "` imply negative ", arg, " in ", n_units(sum(neg)), ": ",
             unit_values(units[neg], implied[neg]), ". Give `", arg,
             "` as well, or check the counts.", call. = FALSE)
      }
      m <- matrix(implied, ncol = 1L, dimnames = list(units, arg))
      if (is.null(entries)) entries <- m else exits <- m
      derived <- arg
    }
    how <- "counts"
  }
  check_within_rolls(entries, exits, first, second, units)
  check_change_names(colnames(entries), colnames(x), colnames(exits), colnames(y))
  target <- first + rowSums(entries) - rowSums(exits)
  differ <- totals_differ(target, second)
  rescaled <- character()
  if (any(differ)) {
    if (balance == "error") {
      stop(roll_gap_message(units, first, rowSums(entries), rowSums(exits), second,
                            differ), call. = FALSE)
    }
    cannot <- differ & second == 0
    if (any(cannot)) {
      stop(asked, " cannot scale `y` in ", n_units(sum(cannot)),
           " whose `y` total is 0: ", list_units(units[cannot]), ".", call. = FALSE)
    }
    y[differ, ] <- y[differ, , drop = FALSE] * (target[differ] / second[differ])
    rescaled <- units[differ]
  }
  list(x = cbind(x, entries), y = cbind(y, exits), rescaled = rescaled,
       gross = list(entries = colnames(entries), exits = colnames(exits),
                    weights = weights, how = how, rate = rate, derived = derived,
                    clipped = clipped, weighted = !is.null(gross$exit_weights) ||
                      (how == "rate" && length(rate) > 1L)))
}

# Entries above the second roll, exits above the first, are errors (either
# may be NULL: not given).
check_within_rolls <- function(entries, exits, first, second, units) {
  for (arg in c("entries", "exits")) {
    m <- if (arg == "entries") entries else exits
    if (is.null(m)) next
    roll <- if (arg == "entries") second else first
    over <- rowSums(m) > roll & totals_differ(rowSums(m), roll)
    if (any(over)) {
      stop("`", arg, "` exceed", if (arg == "exits") " the first roll (total of `x`)"
           else " the second roll (total of `y`)", " in ", n_units(sum(over)), ": ",
           paste0(shown_names(units[over][seq_len(min(5L, sum(over)))]), " (",
                  format_num(rowSums(m)[over][seq_len(min(5L, sum(over)))]), " > ",
                  format_num(roll[over][seq_len(min(5L, sum(over)))]), ")",
                  collapse = ", "),
           if (sum(over) > 5L) paste0(" and ", sum(over) - 5L, " more"), ".",
           call. = FALSE)
    }
  }
}

# The kinds of entry and exit become categories: distinct from each other
# and from the categories they join.
check_change_names <- function(entry_names, origins, exit_names, destinations) {
  for (side in list(list(entry_names, origins, "entries", "x", "origin"),
                    list(exit_names, destinations, "exits", "y", "destination"))) {
    taken <- intersect(side[[1]], side[[2]])
    if (length(taken)) {
      stop("`", side[[3]], "` adds the ", side[[5]], " ",
           if (length(taken) == 1L) "category " else "categories ",
           quote_list(taken), ", but `", side[[4]], "` already has ",
           if (length(taken) == 1L) "a category" else "categories",
           " of that name. Rename ", if (length(taken) == 1L) "it" else "them",
           " (as a matrix, the kinds take its column names).", call. = FALSE)
    }
  }
}

# Splits every unit's exits over its origins: kind m's share of origin i is
# w_im x_ki / sum_i' w_i'm x_ki' (`weights`: one weight per origin for
# every kind, or an I x L matrix with one column per kind), except that no
# origin loses more people than it has. The kinds are spread together, so
# that none comes first: an origin whose share of all the kinds exceeds its
# people loses all of them, split over the kinds in proportion to what
# each would have taken, and the rest of every kind is spread again over
# the other origins in the same proportions. Origins with weight 0 for a
# kind lose no one by it unless the others cannot hold that kind's exits;
# then they take the rest in proportion to their people. Returns a K x I x
# L array: the people of each origin leaving by each kind of exit.
split_exits <- function(x, exits, weights) {
  K <- nrow(x)
  I <- ncol(x)
  L <- ncol(exits)
  W <- matrix(as.double(weights), I, L)
  alloc <- array(0, c(K, I, L))
  left <- exits
  # an I x L matrix, and a K x L one, as K x I x L arrays
  by_kind <- function(m) array(rep(m, each = K), c(K, I, L))
  by_unit <- function(m) array(m[, rep(seq_len(L), each = I)], c(K, I, L))
  # a K x I x L array summed over the origins: K x L
  over_origins <- function(a) matrix(rowSums(aperm(a, c(1L, 3L, 2L)), dims = 2L), K, L)
  for (stage in 1:2) {
    w <- if (stage == 1L) W else W == 0
    open <- array(x > 0, c(K, I, L)) & by_kind(w > 0)
    for (pass in seq_len(I)) {
      open <- open & by_unit(left > 0)
      if (!any(open)) break
      a <- array(x, c(K, I, L)) * by_kind(w) * open
      sa <- over_origins(a)
      give <- a * by_unit(ifelse(sa > 0, left / sa, 0))
      want <- rowSums(give, dims = 2L)
      room <- x - rowSums(alloc, dims = 2L)
      full <- want > 0 & want >= room
      # units with no origin at its limit take their shares and are done
      # (each kind that has an origin open to it); in the others, the
      # origins at their limit lose all their people (split over the kinds
      # as they asked), and the rest of every kind is spread again over the
      # others
      done <- rowSums(full) == 0
      take <- give * array(ifelse(full, room / want, 0), c(K, I, L))
      take[done, , ] <- give[done, , ]
      alloc <- alloc + take
      left <- pmax(left - over_origins(take), 0)
      left[done & sa > 0] <- 0
      open <- open & !array(full, c(K, I, L))
    }
  }
  pmin(alloc, array(x, c(K, I, L)))
}

# Each kind's exit rate per origin, estimated from every unit's exits: an
# I x L matrix of weights for split_exits().
#
# A kind's exits as a share of the unit's first roll are regressed on the
# unit's origin shares (weighted by the roll, no intercept: the shares add
# up to 1, so each coefficient is an origin's exit rate). Units differ in
# their own rates as well, and that variation dwarfs what the composition
# explains unless the units differ much in composition: the raw rates are
# noisy, and spreading the exits by them can be worse than spreading them
# in proportion. So each origin's rate is shrunk toward the kind's common
# rate (every origin losing the same share, the proportional split) by how
# uncertain it is (empirical Bayes): the spread of the true rates around
# the common one is estimated as the spread of the raw rates less their
# mean sampling variance, and a rate keeps the share tau2 / (tau2 + se2) of
# its distance from the common rate, with se2 its variance from the
# residuals (corrected for leverage, so that a fit through nearly every
# unit is not taken for a precise one). Rates that the data do not tell
# apart thus fall back to the proportional split; rates measured well are
# kept. Rates are at least 0; a kind with no exits, or too few units to
# estimate the rates (no more units than origins in people), is spread in
# proportion.
estimate_exit_weights <- function(first, exits) {
  n <- rowSums(first)
  live <- n > 0
  present <- colSums(first[live, , drop = FALSE]) > 0
  S <- first[live, present, drop = FALSE] / n[live]
  n <- n[live]
  w <- matrix(1, ncol(first), ncol(exits),
              dimnames = list(colnames(first), colnames(exits)))
  if (nrow(S) <= ncol(S)) return(w)
  root <- sqrt(n)
  qr_s <- qr(S * root)
  if (qr_s$rank < ncol(S)) return(w)
  R_inv <- backsolve(qr.R(qr_s), diag(ncol(S)))
  # leverage of every unit in the weighted fit
  Q <- qr.Q(qr_s)
  h <- rowSums(Q^2)
  for (m in seq_len(ncol(exits))) {
    e <- exits[live, m]
    if (sum(e) <= 0) next
    common <- sum(e) / sum(n)
    z <- (e / n) * root
    b <- drop(qr.coef(qr_s, z))
    res <- z - drop(Q %*% crossprod(Q, z))
    # sandwich variance, residuals scaled by 1 / (1 - leverage)
    scaled <- ifelse(h < 1 - 1e-8, res / (1 - h), Inf)
    if (any(!is.finite(scaled))) next
    bread <- tcrossprod(R_inv)
    meat <- crossprod(S * root * scaled)
    se2 <- diag(bread %*% meat %*% bread)
    tau2 <- max(0, mean((b - common)^2) - mean(se2))
    rate <- pmax(common + (b - common) * tau2 / (tau2 + se2), 0)
    if (!any(rate > 0)) next
    w[present, m] <- rate
    w[!present, m] <- common
  }
  w
}

# The stayers' problem of a fit with gross change: origin counts `x` (first
# roll and entries, as the fit stores them) less the exits, with the
# entries, against the second election. `gross` is the fit's record.
#
# The exit rates are estimated, and the exits split, with the units, the
# origins and the kinds of exit in the canonical order of the counts (see
# R/canonical.R), as every fit is: sums over units, origins and kinds then
# run in an order that depends on the counts alone, so that the same data
# in another order give the same stayers' problem to the last bit. The
# split and the weights come back in the caller's order.
gross_parts <- function(x, y, gross) {
  E <- length(gross$entries)
  L <- length(gross$exits)
  I <- ncol(x) - E
  J <- ncol(y) - L
  canon <- canonical_order(x, y)
  units <- canon$units
  origins <- canon$rows[canon$rows <= I]
  kinds <- canon$cols[canon$cols > J] - J
  first <- x[units, origins, drop = FALSE]
  exits <- y[units, J + kinds, drop = FALSE]
  weights <- if (identical(gross$weights, "estimated")) {
    choose_exit_weights(first, x[units, I + seq_len(E), drop = FALSE],
                        y[units, seq_len(J), drop = FALSE], exits)
  } else {
    w <- gross$weights
    if (is.matrix(w)) w[origins, kinds, drop = FALSE] else matrix(w[origins], I, L)
  }
  split <- array(0, c(nrow(x), I, L))
  split[units, origins, kinds] <- split_exits(first, exits, weights)
  kept <- attr(weights, "kept")
  in_order <- matrix(0, I, L, dimnames = list(colnames(x)[seq_len(I)],
                                              colnames(y)[J + seq_len(L)]))
  in_order[origins, kinds] <- weights
  stay <- x[, seq_len(I), drop = FALSE] - rowSums(split, dims = 2L)
  stay[stay < 0] <- 0
  list(x = cbind(stay, x[, I + seq_len(E), drop = FALSE]),
       y = y[, seq_len(J), drop = FALSE], split = split, weights = in_order,
       kept = kept, I = I, J = J, E = E, L = L)
}

# The exit rates per origin and kind (an I x L matrix of weights for
# split_exits()) when every unit's exits are known: the rates estimated
# from how the exits vary between units (estimate_exit_weights()), kept
# unless the second election shows that they should not be.
#
# Why: the regression behind the estimated rates credits to a party
# whatever makes units where it is strong lose more people. Where leaving
# depends on the unit (older areas lose more people of every party to
# deaths, mobile areas more to moves) and those units also vote
# differently, the rates come out far apart though every party of a unit
# loses the same share, and spreading the exits by them is worse than
# spreading them in proportion. The exits alone cannot tell the two
# apart; the second election can: the people who left are missing from
# the destinations their origins would have gone to.
#
# How: the rates are drawn toward the common rate (every origin of a unit
# losing the same share) by a factor `kept` from 0 to 1. Each factor gives
# a split, and so stayers (first roll less the exits, with the entries);
# its misfit is the residual sum of squares of the regression of the
# second election's shares on the stayers' shares, weighted by the second
# roll (the homogeneity that "goodman" assumes; a single factor asks no
# more of it). The rates are kept whole (`kept` 1) unless a smaller factor
# fits the second election better by more than chance: by more than the
# 95% point of a chi-squared variable with one degree of freedom times the
# residual variance (a likelihood-ratio test); then the best factor is
# taken. With little gross change the second election can hardly tell the
# splits apart, and the rates, which the shrinkage has already drawn in as
# far as they are uncertain, stay; where the context drives who leaves,
# the rates' split misfits the second election by far and the exits are
# spread (nearly) in proportion. Where the second election cannot judge
# (no more units than origin rows, or one destination), the exits are
# spread in proportion. The factor is the attribute `kept`.
choose_exit_weights <- function(first, entries, second, exits) {
  rates <- estimate_exit_weights(first, exits)
  n <- rowSums(first)
  common <- colSums(exits) / sum(n)
  proportional <- matrix(1, nrow(rates), ncol(rates), dimnames = dimnames(rates))
  # kinds spread in proportion already (no exits, or rates not estimable)
  moved <- colSums(rates != 1) > 0 & common > 0
  roll <- rowSums(second)
  live <- roll > 0
  p <- ncol(first) + ncol(entries)
  df <- (sum(live) - p) * (ncol(second) - 1)
  if (!any(moved) || df <= 0) return(structure(proportional, kept = 0))
  between <- function(kept) {
    if (kept == 1) return(rates)
    w <- proportional
    w[, moved] <- pmax(rep(common[moved], each = nrow(w)) +
                         kept * (rates[, moved] - rep(common[moved], each = nrow(w))), 0)
    w
  }
  shares <- second[live, , drop = FALSE] / roll[live]
  weight <- roll[live]
  misfit <- function(kept) {
    split <- split_exits(first, exits, between(kept))
    stay <- pmax(first - rowSums(split, dims = 2L), 0)
    origin <- cbind(stay, entries)[live, , drop = FALSE] / roll[live]
    fit <- stats::lm.wfit(origin, shares, weight)
    sum(weight * fit$residuals^2)
  }
  # a grid, then the best point refined between its neighbours
  grid <- seq(0, 1, by = 0.1)
  scores <- vapply(grid, misfit, numeric(1))
  if (!all(is.finite(scores))) return(structure(proportional, kept = 0))
  best <- which.min(scores)
  kept <- grid[best]
  lowest <- scores[best]
  if (best < length(grid)) {
    around <- grid[c(max(1L, best - 1L), best + 1L)]
    refined <- stats::optimize(misfit, around, tol = 1e-4)
    if (refined$objective < lowest) {
      kept <- refined$minimum
      lowest <- refined$objective
    }
  }
  gain <- scores[length(grid)] - lowest
  variance <- lowest / df
  if (!(gain > stats::qchisq(0.95, 1) * variance)) kept <- 1
  structure(between(kept), kept = kept)
}

# The fitter for counts with gross change (as tramvel_fit() for ordinary
# counts): the stayers' table by `method`, the exit columns by the split.
# Returns what tramvel_fit() returns, on the full categories.
gross_fit <- function(x, y, gross, method, options = list(),
                      parts = gross_parts(x, y, gross)) {
  I <- parts$I
  J <- parts$J
  E <- parts$E
  L <- parts$L
  K <- nrow(x)
  # a unit whose people all left and none joined has no stayers' table
  live <- rowSums(parts$x) > 0
  fit <- tramvel_fit(parts$x[live, , drop = FALSE], parts$y[live, , drop = FALSE],
                     method, options)
  counts <- array(0, c(I + E, J + L, K),
                  list(origin = colnames(x), destination = colnames(y),
                       unit = unit_names(x, y)))
  counts[, seq_len(J), live] <- fit$counts
  for (m in seq_len(L)) counts[seq_len(I), J + m, ] <- t(parts$split[, , m])
  converged <- rep(TRUE, K)
  converged[live] <- fit$converged
  gap <- numeric(K)
  gap[live] <- fit$gap
  exit_table <- rbind(matrix(apply(parts$split, c(2L, 3L), sum), I, L),
                      matrix(0, E, L))
  details <- fit$details
  if (length(details$members)) {
    # a member's table covers the stayers' categories that have people in
    # them (the fit leaves the others out); it is set in the full stayers'
    # table, with zeros for the others, before the exit columns are added
    seen <- present_categories(parts$x[live, , drop = FALSE], parts$y[live, , drop = FALSE])
    details$members <- lapply(details$members, function(t) {
      if (!all(seen$x) || !all(seen$y)) {
        full <- matrix(0, I + E, J, dimnames = list(colnames(parts$x), colnames(parts$y)))
        full[seen$x, seen$y] <- t
        t <- full
      }
      cbind(t, exit_table)
    })
  }
  fit$counts <- counts
  fit$converged <- converged
  fit$gap <- gap
  fit$details <- details
  fit
}

# The fitter that refits a fit's counts (the reference fits and bootstrap
# replicates of confint()): with gross change, gross_fit() with the fit's
# record; tramvel_fit() otherwise.
fitter_of <- function(object) {
  gross <- object$gross
  if (is.null(gross)) return(tramvel_fit)
  force(gross)
  function(x, y, method, options = list()) gross_fit(x, y, gross, method, options)
}

# The origin rows and destination columns that gross change adds, and the
# cells between them (structural zeros: no one enters and leaves).
gross_zero_cells <- function(origin, destination, gross) {
  outer(origin %in% gross$entries, destination %in% gross$exits)
}

# What print() and summary() say about a fit with gross change.
gross_note <- function(x) {
  g <- x$gross
  if (is.null(g)) return(NULL)
  entered <- sum(x$x[, g$entries])
  left <- sum(x$y[, g$exits])
  kinds <- function(v) if (length(v) > 1L) paste0(" (", paste(v, collapse = ", "), ")")
  given <- switch(g$how,
    counts = if (length(g$derived)) {
      paste0("given per unit, ", g$derived, " from the rolls")
    } else "given per unit",
    rate = paste0("exits from `exit_rate`, entries from the rolls",
                  if (length(g$clipped)) paste0("; in ", n_units(length(g$clipped)),
                                                " the entries were clipped at 0")))
  estimated <- identical(g$weights, "estimated")
  spread <- if (estimated) {
    kept <- x$exit_rates$kept
    paste0("by each kind's exit rates per origin, estimated by regression on the units' ",
           "origin shares and drawn toward one common rate as far as they are uncertain",
           if (!is.null(kept)) {
             paste0("; the second election bore out ",
                    if (kept <= 0) {
                      "none of their spread, so every origin of a unit loses the same share"
                    } else if (kept >= 1) {
                      "the rates whole"
                    } else {
                      paste0(round(100 * kept), "% of their spread around the common rate")
                    })
           })
  } else if (isTRUE(g$weighted)) {
    paste0("in proportion to their people times the weights ",
           paste0(names(g$weights), " ", format_num(signif(g$weights, 3)),
                  collapse = ", "))
  } else {
    "in proportion to their people (every origin loses the same share)"
  }
  # two notes, each one text wrapped for the console with line breaks (as
  # the other notes), so that a page can join its lines again
  wrapped <- function(text) paste(strwrap(text, width = 80), collapse = "\n")
  c(wrapped(paste0("Electorate change: ", format_num(round(entered)), " entries",
                   kinds(g$entries), " and ", format_num(round(left)), " exits",
                   kinds(g$exits), ", ", given, ".")),
    wrapped(paste0(if (estimated) "Who left is not observed: " else
                     "Who left is assumed, not estimated: ",
                   "each unit's exits are spread ",
                   "over its origins ", spread, ". See ?tramvel_electorate_change.")))
}

# tramvel() with gross change: the contextual diagnostic and the choice of
# "auto" read the stayers' problem, which is the one estimated; the fit is
# gross_fit()'s. Returns the fit, the run chosen and the diagnostic.
tramvel_gross <- function(x, y, gross, method, options) {
  parts <- gross_parts(x, y, gross)
  live <- rowSums(parts$x) > 0
  # units with no one who stayed say nothing about how the stayers moved
  informative <- live & rowSums(parts$x[, seq_len(parts$I), drop = FALSE]) > 0
  diagnostic <- contextual_diagnostic(parts$x[informative, , drop = FALSE],
                                      parts$y[informative, , drop = FALSE])
  run <- if (method == "auto") {
    choose_method(parts$x[live, , drop = FALSE], parts$y[live, , drop = FALSE],
                  options, diagnostic)
  } else {
    list(method = method, options = options)
  }
  fit <- gross_fit(x, y, gross, run$method, run$options, parts = parts)
  list(fit = fit, run = run, diagnostic = diagnostic, weights = parts$weights,
       kept = parts$kept)
}

# Columns `names` of the data frame of a formula, as the value of `arg`
# (`entries` or `exits`): one name gives a vector, several a matrix.
data_columns <- function(names, data, arg) {
  if (!is.list(data) || !length(names) || anyNA(names) ||
      !all(names %in% names(data))) {
    stop("`", arg, "` names no column of `data`: ",
         quote_list(if (is.list(data)) setdiff(names, names(data)) else names),
         ".", call. = FALSE)
  }
  if (length(names) == 1L) return(data[[names]])
  m <- do.call(cbind, lapply(names, function(n) data[[n]]))
  colnames(m) <- names
  m
}

# The stayers' problem of counts `x`, `y` with gross change, on the units
# that have one: the counts whose shape the methods see.
stayers_problem <- function(x, y, gross) {
  parts <- gross_parts(x, y, gross)
  live <- rowSums(parts$x) > 0
  list(x = parts$x[live, , drop = FALSE], y = parts$y[live, , drop = FALSE])
}
