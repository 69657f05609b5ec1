# The estimator below the front door: the registry of methods, the fitter
# tramvel_fit() that runs one registered method on checked counts, and the
# pieces every method shares (a common table spread over the units, each
# unit's independence table, and the final fitting of every unit's table to
# its margins).

# Methods ----------------------------------------------------------------------

# The registry: one entry per method, made by register_method() at the end
# of the method's own file (R/method-*.R). An entry holds
#   * `name`: the name users give as `method`;
#   * `options`: a named list of the options the method takes, with their
#     defaults (NULL is a default too). tramvel() passes every other named
#     argument to the method as an option; an option the method does not
#     take is an error naming the ones it does.
#   * `check(options, x, y)`: returns the options checked and in a stored
#     form (for example categories as names), with every default filled in;
#     it must accept its own output again unchanged (the bootstrap refits
#     with the options a fit stored);
#   * `fit(x, y, options)`: the estimate. `x` (K x I) and `y` (K x J) are
#     checked double count matrices with category and unit names and every
#     unit's two totals equal and positive; `options` is the output of
#     `check`. It returns a list with
#       - `cube`: an I x J x K array, for every unit its table of estimated
#         counts in the units of `x` (cell (i, j, k): people of unit k
#         moving from origin i to destination j), finite and non-negative.
#         It need not meet the unit's margins yet: tramvel_fit() then fits
#         every unit's table to both margins (fit_margins()), so only each
#         unit's shape matters;
#     and, optionally,
#       - `iter`: the iterations run by the method's fits (a number, or an
#         array with one element per fit), shown by summary();
#       - `iter_cap`: the most iterations a fit may run, if there is a cap;
#       - `describe`: the line print() shows for this fit, replacing the
#         registered `describe`;
#       - any other named element, kept in the result's `details`.
#   * `describe(options, x, y)`: the line print() and summary() show for
#     the method ("Method: <line>").
#   * `interval`: the constants of confint()'s calibrated intervals for
#     this method (see interval_constant() in R/uncertainty.R), tuned on
#     real elections by inst/study/intervals.R: c(full = , cheap = ), or a
#     function(options, x, y) returning them (for constants that depend on
#     the options), or NULL where none was tuned (the fallback applies).
# To add a method, write R/method-<name>.R with its fit function and a call
# of register_method(), and its tests; nothing else changes. A method may
# build on others: run_method() runs any registered method's check and fit
# (its raw cube), tramvel_fit() runs it with the final fitting.
method_registry <- new.env(parent = emptyenv())

register_method <- function(name, fit, options = list(), describe,
                            check = function(options, x, y) options,
                            interval = NULL) {
  stopifnot(is.character(name), length(name) == 1L, nzchar(name),
            name != "auto", is.function(fit), is.function(check),
            is.function(describe), is.list(options),
            length(options) == 0L || !is.null(names(options)),
            is.null(interval) || is.function(interval) ||
              (is.numeric(interval) && all(c("full", "cheap") %in% names(interval))))
  old <- method_registry[[name]]
  assign(name, structure(list(name = name, fit = fit, options = options,
                              check = check, describe = describe,
                              interval = interval),
                         class = "tramvel_method"),
         envir = method_registry)
  invisible(old)
}

unregister_method <- function(name) {
  if (exists(name, envir = method_registry, inherits = FALSE)) {
    rm(list = name, envir = method_registry)
  }
  invisible()
}

# The registered method names, sorted.
method_names <- function() {
  sort(ls(method_registry))
}

# A method's registry entry (given its name, or the entry itself).
method_entry <- function(method) {
  if (inherits(method, "tramvel_method")) return(method)
  # a name the registry cannot be asked for ("" and names beyond R's
  # 10,000-byte limit) is no method either
  entry <- if (is.character(method) && length(method) == 1L && !is.na(method) &&
               nzchar(method) && nchar(method, "bytes") <= 10000L) {
    method_registry[[method]]
  }
  if (is.null(entry)) {
    stop("No method '", shown_names(method), "'; the methods are ",
         quote_list(c("auto", method_names())), ".", call. = FALSE)
  }
  entry
}

# The options given for `entry`, checked: names it does not take are an
# error that lists the ones it does; defaults fill in the rest.
method_options <- function(entry, options, x, y) {
  given <- names(options)
  if (length(options) && (is.null(given) || any(!nzchar(given)))) {
    stop("Every option of a method must be named.", call. = FALSE)
  }
  unknown <- setdiff(given, names(entry$options))
  if (length(unknown)) {
    stop(if (length(unknown) == 1L) "Unused argument " else "Unused arguments ",
         paste0("`", unknown, "`", collapse = ", "), ": method \"", entry$name,
         "\" takes ", options_phrase(names(entry$options)), ".", call. = FALSE)
  }
  full <- entry$options
  full[given] <- list(NULL)
  for (name in given) full[name] <- list(options[[name]])
  entry$check(full, x, y)
}

options_phrase <- function(names) {
  if (!length(names)) return("no options")
  paste0(if (length(names) == 1L) "the option " else "the options ",
         paste0("`", names, "`", collapse = ", "))
}

# A registered method's own estimate: its options checked, its fit run,
# the cube not yet fitted to the margins. Returns the fit function's list
# with the checked `options` added.
run_method <- function(method, x, y, options = list()) {
  entry <- method_entry(method)
  options <- method_options(entry, options, x, y)
  out <- entry$fit(x, y, options)
  dims <- c(ncol(x), ncol(y), nrow(x))
  if (!is.array(out$cube) && is.numeric(out$cube) && length(out$cube) == prod(dims)) {
    dim(out$cube) <- dims
  }
  if (!is.numeric(out$cube) || !identical(as.integer(dim(out$cube)), as.integer(dims))) {
    stop("Method \"", entry$name, "\" returned no I x J x K cube of counts.",
         call. = FALSE)
  }
  out$options <- options
  out
}

# The fitter --------------------------------------------------------------------

# Runs `method` (a registered name or entry) with `options` on checked
# counts `x` and `y` (as prepare_counts() returns them) and fits every
# unit's table to its margins: what tramvel() estimates, without its input
# handling, method choice or result object (as lm.fit() is to lm()).
# Returns a list with
#   * `counts`: the I x J x K array of fitted counts, with dimnames
#     origin, destination, unit;
#   * `converged`, `gap`: per unit, whether its table meets both margins
#     within `margin_tol` and its margin gap (in shares of its total);
#   * `method`, `options` (checked), `description`, `iter`, `iter_cap` and
#     `details` (the method's other outputs).
tramvel_fit <- function(x, y, method, options = list()) {
  # A fit draws no random numbers of the caller's: whatever the parallel
  # machinery seeds or switches, the caller's kind and state are restored.
  with_random_state_kept(fit_with_method(x, y, method, options))
}

fit_with_method <- function(x, y, method, options) {
  entry <- method_entry(method)
  present <- present_categories(x, y)
  if (!all(present$x) || !all(present$y)) {
    return(fit_without_empty(x, y, entry, options, present))
  }
  collect_before_fit(x, y)
  # The options are checked in the caller's order (a reference category
  # given by position is the caller's), then the method runs on the
  # categories and units in canonical order (R/canonical.R), so that the
  # same data in another order give the same table; the fitted tables are
  # put back in the caller's order as they are placed.
  options <- method_options(entry, options, x, y)
  canon <- canonical_order(x, y)
  xc <- if (canon$identity) x else x[canon$units, canon$rows, drop = FALSE]
  yc <- if (canon$identity) y else y[canon$units, canon$cols, drop = FALSE]
  # (sorting the units leaves garbage of a cube or more at national scale)
  collect_before_fit(x, y)
  if (ncol(x) == 1L || ncol(y) == 1L) {
    # One origin or one destination category: each unit's table is its
    # margins (the one row is the destinations, the one column the
    # origins), so no method is needed.
    raw <- list(cube = spread_table(matrix(1, ncol(x), ncol(y)), xc),
                describe = paste0("none needed: with one ",
                                  if (ncol(x) == 1L) "origin" else "destination",
                                  " category the margins fix every unit's table"))
  } else {
    raw <- run_method(entry, xc, yc, canonical_options(options, xc, yc))
  }
  # The method's cube goes to a holder that is its only owner, so that the
  # final fitting can overwrite it unit by unit where the units are already
  # in the caller's order (see fit_margins()).
  store <- cube_store()
  store$adopt(raw$cube)
  raw$cube <- NULL
  final <- fit_margins(store, xc, yc, back = if (!canon$identity) canon,
                       dimnames = list(origin = colnames(x), destination = colnames(y),
                                       unit = unit_names(x, y)))
  store <- NULL
  collect_before_fit(x, y)
  own <- c("iter", "iter_cap", "describe", "options")
  list(counts = final$cube, converged = final$converged, gap = final$gap,
       method = entry$name, options = options,
       description = raw$describe %||% entry$describe(options, x, y),
       iter = restore_order(raw$iter, x, y, options), iter_cap = raw$iter_cap,
       details = restore_order(raw[setdiff(names(raw), own)], x, y))
}

# Categories with no one in them ----------------------------------------------

# Which categories have someone in them in some unit: list(x = , y = ) of
# logical vectors over the columns of `x` and `y` (counts are non-negative,
# so a column sums to 0 only when it is 0 in every unit).
present_categories <- function(x, y) {
  list(x = colSums(x) > 0, y = colSums(y) > 0)
}

# A category that is 0 in every unit says nothing about how the others
# moved, yet the methods would read it: the reweighting fits its pairs, the
# regression its column, the rule of method = "auto" counts it. So it is
# left out of the fit and comes back as a row or column of zeros, and every
# other cell is what the fit without it gives. The options are checked on
# all the categories first (a reference given by position counts every
# column the user gave), then the references that name an empty category
# are dropped (an error if none is left), and the fit runs on the other
# categories; the options it stores are those it used.
fit_without_empty <- function(x, y, entry, options, present) {
  options <- method_options(entry, options, x, y)
  options <- options_without(options, colnames(x)[!present$x], colnames(y)[!present$y])
  inner <- fit_with_method(x[, present$x, drop = FALSE], y[, present$y, drop = FALSE],
                           entry, options)
  counts <- array(0, c(ncol(x), ncol(y), nrow(x)),
                  dimnames = list(origin = colnames(x), destination = colnames(y),
                                  unit = unit_names(x, y)))
  counts[present$x, present$y, ] <- inner$counts
  inner$counts <- counts
  empty <- c(colnames(x)[!present$x], colnames(y)[!present$y])
  inner$description <- paste0(inner$description, "; left out of the fit, with no one ",
                              "in any unit (0 in the table): ", quote_list(empty))
  inner
}

# The checked `options` of a method without the categories `origins` and
# `destinations`: reference categories naming them are dropped, in the
# method's own options and in those of an ensemble's members.
options_without <- function(options, origins, destinations) {
  drop_refs <- function(refs, empty, arg, side) {
    if (!is.character(refs) || !any(refs %in% empty)) return(refs)
    kept <- setdiff(refs, empty)
    if (!length(kept)) {
      stop("`", arg, "` names only ", side, " categories with no one in them in ",
           "any unit (", quote_list(refs), "); such categories are left out of ",
           "the fit, so they cannot serve as references. Choose another ",
           side, " category.", call. = FALSE)
    }
    kept
  }
  if (!is.null(options$ref_row)) {
    options["ref_row"] <- list(drop_refs(options$ref_row, origins, "ref_row", "origin"))
  }
  if (!is.null(options$ref_col)) {
    options["ref_col"] <- list(drop_refs(options$ref_col, destinations, "ref_col",
                                         "destination"))
  }
  if (is.list(options$members)) {
    options$members <- lapply(options$members, function(m) {
      if (is.list(m) && is.list(m$options)) {
        m$options <- options_without(m$options, origins, destinations)
      }
      m
    })
  }
  options
}

# Shared pieces ---------------------------------------------------------------------

# Per-unit tables of a common table P of row proportions: cell (i, j) of
# unit k is x[k, i] * P[i, j], so every unit's rows already sum to its
# origin counts; fit_margins() then fits the columns. The cube is written
# by native code straight into the array it returns, so that building it
# holds that one cube and no temporaries.
spread_table <- function(P, x) {
  P <- matrix(as.double(P), nrow(P), ncol(P))
  if (!is.double(x)) storage.mode(x) <- "double"
  .Call(`_tramvel_spread_table`, P, x)
}

# Every unit's independence table as shares of its total, given the K x I
# and K x J matrices of the units' row shares px and py: cell (i, j) of unit
# k is px[k, i] * py[k, j], in a plain vector in the layout of an I x J x K
# array. It is built a block of units at a time (the block's rows of the
# K x (I J) matrix of products, transposed, are those units' cells in cube
# order), so that no more than one cube is held.
shares_product <- function(px, py) {
  I <- ncol(px)
  J <- ncol(py)
  IJ <- I * J
  out <- numeric(IJ * nrow(px))
  rows <- rep(seq_len(I), J)
  cols <- rep(seq_len(J), each = I)
  by_blocks(nrow(px), block_cells / max(1, IJ), function(units) {
    cells <- px[units, rows, drop = FALSE] * py[units, cols, drop = FALSE]
    out[(units[1L] - 1) * IJ + seq_len(length(units) * IJ)] <<- t(cells)
  })
  out
}

# Final fitting ------------------------------------------------------------------

# How closely the final fitting makes every unit's table meet its margins:
# the summed absolute differences between its row sums and column sums and
# its origin and destination counts, as a share of the unit's total.
margin_tol <- 1e-12

# Fits every unit's table of the cube held by `store` (a cube_store() of an
# I x J x K array, or the array itself) to its origin counts x[k, ] and
# destination counts y[k, ] with the package's proportional fitting
# (the passes of IPF2_cpp, run for many units at a time by native code:
# fit_block()), unit by unit.
# The work is done on shares of each unit's total, so the result scales
# exactly with the counts; a unit counts as fitted when its row and column
# sums are within `tol` of its shares.
#
# A unit whose table has zeros that its margins contradict (a destination
# with people in it that, by the table, no origin present in the unit moves
# to) has no exact fit. Such a unit's table is blended with a small share of
# its independence table (positive wherever both margins are), a
# ten-thousandth first and more only if that is not enough, and fitted
# again: the blended share goes where independence puts it. Units that still
# miss their margins are reported in `converged`.
#
# With `back` (the canonical_order() of the caller's counts, when the cube,
# `x` and `y` are in canonical order), every fitted table is put back in
# the caller's order of the categories and units as it is placed in a new
# cube; `dimnames` are then the caller's. Without it, the units are already
# where the caller wants them, and every fitted table overwrites the unit's
# own table in the held cube once that unit is done with: the fitting then
# holds one cube, not two. The store is spent either way.
fit_margins <- function(store, x, y, tol = margin_tol, blends = c(1e-4, 1e-2, 1e-1),
                        dimnames = NULL, back = NULL) {
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  if (is.numeric(store)) {
    # a cube given as such: the caller keeps its own, R copies it on the
    # first write
    cube <- store
    store <- cube_store()
    store$adopt(cube)
    cube <- NULL
  }
  if (!identical(store$dim(), c(I, J, K))) store$set_dim(c(I, J, K))
  in_place <- is.null(back)
  # where each fitted unit goes: its position in the caller's order
  slot <- if (in_place) seq_len(K) else back$units
  rows_back <- if (!in_place) order(back$rows)
  cols_back <- if (!in_place) order(back$cols)
  # Every unit is fitted on its own, so splitting the units over the
  # workers of the user's plan cannot change a result. On one worker (the
  # sequential plan) all units form one block, fitted here from the held
  # cube; on several, a few blocks per worker, each made as it is sent and
  # carrying only its own units' data, and placed in the result as it
  # returns (in place, a block's units are overwritten only after that block
  # was made), so that the calling session holds the cube, the result (unless
  # in place) and a few blocks.
  # (the working memory of the method's fits is freed first, so that the
  # result does not come on top of it)
  collect_before_fit(x, y)
  chunks <- unit_chunks(K, per_worker = 4L)
  common <- list(tol = tol, blends = blends, rows_back = rows_back,
                 cols_back = cols_back)
  if (length(chunks) == 1L) {
    part <- with_unit_progress(K, function(step) {
      fit_block(c(list(store = store, x = x, y = y, slot = slot,
                       in_place = in_place, dimnames = if (!in_place) dimnames),
                  common), step)
    })
    out <- part$cube
    gap <- part$gap
    part <- NULL
  } else {
    out <- if (!in_place) array(0, c(I, J, K), dimnames = dimnames)
    gap <- numeric(K)
    place <- function(part, i) {
      if (in_place) {
        store$set_units(chunks[[i]], part$cube)
      } else {
        out[, , slot[chunks[[i]]]] <<- part$cube
      }
      gap[slot[chunks[[i]]]] <<- part$gap
    }
    block <- function(units) {
      c(list(cube = store$units(units), x = x[units, , drop = FALSE],
             y = y[units, , drop = FALSE]), common)
    }
    run_fits(chunks, fit_block,
             function(units) paste0("fitting of units ", units[1L], " to ",
                                    units[length(units)], " to their margins"),
             "fitting of units to their margins", combine = place, make_item = block)
  }
  if (in_place) {
    out <- store$take()
    if (!is.null(dimnames)) dimnames(out) <- dimnames
  }
  list(cube = out, converged = gap <= tol, gap = gap)
}

# The final fitting of many units in this session shows its progress, as
# the parallel fits do (it takes some seconds per 50,000 units): `run(step)`
# with a progressr step for every 1,000 units, in interactive sessions, and
# not within the fits of run_fits() (a bootstrap replicate), which show
# their own.
with_unit_progress <- function(K, run) {
  within_fits <- isTRUE(getOption("tramvel.within_fit"))
  if (!interactive() || K < 10000L || within_fits) return(run(NULL))
  progressr::with_progress({
    step <- progressr::progressor(steps = K %/% 1000L)
    run(step)
  })
}

# Fits the units of one block (fit_margins()); `step`, if given, is called
# after every 1,000 units. A block holds its units' tables as `cube` (a
# block sent to a worker), or the whole problem's `store`, whose fitted
# tables go in place (`in_place`) or into a new cube.
#
# Each unit's table is fitted by native code (fit_units.cpp), a chunk of at
# most 1,000 units at a time, and placed as its chunk returns: with
# IPF2_cpp's passes at half of `tol` on the table as shares of the unit's
# total, in rounds of at most 1,000 passes while its margin gap (the summed
# absolute differences of its row and column sums from the unit's shares)
# is above `tol` and still halves (a unit that stalls, with zeros its
# margins contradict, stops early), then blended with its independence table as fit_margins() says,
# then multiplied by the unit's total and its categories put in the order
# `rows_back` and `cols_back`.
fit_block <- function(block, step = NULL) {
  x <- block$x
  y <- block$y
  store <- block$store
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.double(y)) storage.mode(y) <- "double"
  in_place <- isTRUE(block$in_place)
  out <- if (!in_place) array(0, c(I, J, K), dimnames = block$dimnames)
  gap <- numeric(K)
  # where each unit's table goes in `out`, and its categories' order there
  slot <- block$slot %||% seq_len(K)
  rows_back <- as.integer(block$rows_back %||% seq_len(I))
  cols_back <- as.integer(block$cols_back %||% seq_len(J))
  tol <- as.double(block$tol)
  blends <- as.double(block$blends)
  # The chunks' copies of the tables and their fitted tables are garbage
  # once placed; on a large problem they are collected as they go, so that
  # they do not pile up on top of the cube (a collection of the youngest
  # objects only: milliseconds, which only a large fit can spare).
  large <- large_problem(x, y)
  chunk <- 1000L
  for (first in if (K > 0L) seq(1L, K, by = chunk)) {
    units <- first:min(K, first + chunk - 1L)
    whole <- length(units) == K
    tables <- if (!is.null(store)) {
      store$units(units)
    } else if (whole) {
      block$cube
    } else {
      block$cube[, , units, drop = FALSE]
    }
    if (!is.double(tables)) storage.mode(tables) <- "double"
    part <- .Call(`_tramvel_fit_units`, tables,
                  if (whole) x else x[units, , drop = FALSE],
                  if (whole) y else y[units, , drop = FALSE],
                  tol, blends, rows_back, cols_back, first)
    tables <- NULL
    if (in_place) {
      store$set_units(units, part$cube)
    } else {
      out[, , slot[units]] <- part$cube
    }
    gap[slot[units]] <- part$gap
    part <- NULL
    if (large) gc(verbose = FALSE, full = FALSE)
    if (!is.null(step) && length(units) == chunk) step()
  }
  list(cube = out, gap = gap)
}
