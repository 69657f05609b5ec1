# The result of tramvel(): its constructor, and print(), summary(), coef(),
# as.data.frame(), nobs() and plot().

# Builds the "tramvel" object from a tramvel_fit() result `fit` on the
# counts `x`, `y` that prepare_counts() returned with its `record`.
# `method` is the method asked for; for "auto", `chosen` is the branch
# taken and `how_chosen` says why (describe_choice()). Every option of the
# method that ran is also a field of its own (for the reweighting: `link`,
# `ref_row`, `ref_col`, `start`, `combine`, `tol`).
new_tramvel <- function(fit, x, y, record, method = fit$method, chosen = NULL,
                        how_chosen = NULL, diagnostic = NA_real_, call = NULL,
                        unidentified = character()) {
  counts <- fit$counts
  units <- dimnames(counts)$unit
  table <- rowSums(counts, dims = 2L)
  # each unit's origin sums, a block of units at a time (a whole transposed
  # cube would be one more cube in memory)
  I <- dim(counts)[1L]
  J <- dim(counts)[2L]
  origin_sums <- matrix(0, dim(counts)[3L], I)
  by_blocks(dim(counts)[3L], block_cells / max(1, I * J), function(units) {
    block <- counts[, , units, drop = FALSE]
    origin_sums[units, ] <<- t(colSums(aperm(block, c(2L, 1L, 3L))))
  })
  gaps <- cbind(
    row = rowSums(abs(x - origin_sums)),
    col = rowSums(abs(y - t(colSums(counts))))
  )
  rownames(gaps) <- units
  out <- list(
    counts = counts,
    table = table,
    proportions = row_proportions(table),
    x = x, y = y,
    margin_gaps = gaps,
    unmet = units[!fit$converged],
    unidentified = unidentified,
    iter = fit$iter, iter_cap = fit$iter_cap,
    method = method, steps = fit$method, diagnostic = diagnostic, chosen = chosen,
    options = fit$options,
    description = paste0("Method: ", if (!is.null(how_chosen)) paste0(how_chosen, ": "),
                         fit$description),
    details = fit$details,
    balance = record$balance, rescaled = record$rescaled,
    gained = record$gained, lost = record$lost, dropped = record$dropped,
    by = record$by, left_out = record$left_out,
    call = call
  )
  if (!is.null(record$gross)) out$gross <- record$gross
  for (name in setdiff(names(fit$options), names(out))) {
    out[name] <- list(fit$options[[name]])
  }
  structure(out, class = "tramvel")
}

#' Print, summarise and extract a transfer table
#'
#' Methods for the result of [tramvel()].
#'
#' * `print()` shows the overall transfer table as row percentages: how
#'   the people of each origin category (rows) split over the destination
#'   categories (columns), with the origin totals.
#' * `summary()` adds the estimated counts with their totals, the
#'   iterations of the fits and how closely every unit's estimated table
#'   meets its margins (the summed absolute differences between its row
#'   sums and the unit's origin counts, and between its column sums and the
#'   destination counts), how narrow the bounds that the margins alone imply
#'   are ([bounds()]), and, given `intervals`, the intervals of
#'   [confint()][confint.tramvel].
#' * `coef()` returns the transfer proportions, an I x J matrix whose rows
#'   sum to 1 (rows of origin categories with no one in them are `NA`: there
#'   is no one whose moves they could describe).
#' * `as.data.frame()` returns the table in long form, one row per cell,
#'   with columns `origin`, `destination`, `count` and `proportion` (the
#'   share of the origin category going to the destination); with
#'   `per_unit = TRUE` one row per cell of every unit, with a first column
#'   `unit` and the proportions within the unit (`NA` where the unit has no
#'   one in the origin category, as in `coef()`).
#' * `nobs()` returns the number of units the estimate used (after dropping
#'   empty ones).
#'
#' For a fit by groups (`tramvel(..., groups = )`) they show the whole, the
#' sum of the groups, unless `group` names one group; `print()` and
#' `summary()` say that the fit was made by groups and which methods ran,
#' and `summary()` lists the groups with their units, people and method.
#'
#' @param x,object A `"tramvel"` object.
#' @param digits Decimals of the percentages printed.
#' @param row.names,optional Not used; for compatibility with the generic.
#' @param per_unit If `TRUE`, one row per unit and cell.
#' @param intervals The result of [confint()][confint.tramvel] on the fit
#'   (for the proportions): `summary()` then shows each row percentage with
#'   its interval and `as.data.frame()` adds the columns `lower` and
#'   `upper`.
#' @param group For a fit by groups: `NULL` (default) for the whole, or
#'   a group's name for that group's fit. `coef()` and `as.data.frame()`
#'   also take `TRUE`, every group: `coef()` then returns an I x J x groups
#'   array, `as.data.frame()` the groups' data frames stacked, with a first
#'   column `group` (and, given `intervals`, those of
#'   `confint(fit, group = TRUE)`).
#' @param ... Not used.
#' @return `print()` returns `x` invisibly; `summary()` an object of class
#'   `"summary.tramvel"`; `coef()` a matrix; `as.data.frame()` a data frame.
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections, method = "yule")
#' print(fit, digits = 0)
#' summary(fit)
#' rowSums(coef(fit))
#' as.data.frame(fit)[1:6, ]
#' units <- as.data.frame(fit, per_unit = TRUE)
#' units[units$unit == "u001", ]
#' @name tramvel-methods
NULL

#' @rdname tramvel-methods
#' @export
print.tramvel <- function(x, digits = 1, ...) {
  digits <- check_number(digits, "digits", min = 0, max = 10, whole = TRUE)
  cat(describe_fit(x), sep = "\n")
  cat("\nRow percentages (origin rows split over destination columns):\n")
  print(percent_table(x, digits), right = TRUE)
  notes <- c(cap_note(x), input_notes(x))
  if (length(notes)) cat("", notes, sep = "\n")
  invisible(x)
}

# The iterations of the fit's reweighting fits (its own, its ensemble
# members', its local groups', or, for a fit by groups, every group's) and
# their cap: list(iter, cap), `iter` empty where no reweighting ran. Other
# iterative methods (the iterated linear programme) keep their own.
fit_iterations <- function(x) {
  if (is.null(x$groups)) {
    return(list(iter = x$iter, cap = x$iter_cap,
                reweighting = x$steps %in% reweighting_methods))
  }
  iter <- unlist(lapply(x$groups, function(g) reweighting_iterations(g, g$steps)),
                 use.names = FALSE)
  list(iter = iter, cap = if (length(iter)) reweighting_cap, reweighting = TRUE)
}

# print()'s note when reweighting fits ran all the sweeps they may run.
cap_note <- function(x) {
  its <- fit_iterations(x)
  if (!its$reweighting || !length(its$iter)) return(NULL)
  at_cap <- sum(its$iter >= its$cap)
  if (at_cap == 0L) return(NULL)
  text <- paste0("The reweighting ran all ", its$cap, " of its sweeps in ",
                 if (at_cap == length(its$iter)) {
                   if (at_cap == 1L) "its fit" else paste("all", at_cap, "of its fits")
                 } else {
                   paste(at_cap, "of its", length(its$iter), "fits")
                 },
                 ": its stop (a change of at most `tol` in the total of the unit ",
                 "tables, a total that grows with the number of units) was not ",
                 "reached. The tables still meet every unit's margins; see summary().")
  paste(strwrap(text, width = 78), collapse = "\n")
}

#' @rdname tramvel-methods
#' @export
summary.tramvel <- function(object, intervals = NULL, ..., group = NULL) {
  object <- group_fit(object, group)
  counts <- object$table
  counts <- rbind(cbind(counts, total = rowSums(counts)),
                  total = c(colSums(counts), sum(counts)))
  names(dimnames(counts)) <- names(dimnames(object$table))
  totals <- rowSums(object$x)
  relative <- object$margin_gaps / totals
  b <- bounds(object)
  structure(list(
    call = object$call,
    description = describe_fit(object),
    counts = counts,
    percentages = 100 * object$proportions,
    iter = fit_iterations(object)$iter,
    iter_cap = fit_iterations(object)$cap,
    steps = object$steps,
    margin_gaps = apply(relative, 2L, max),
    unmet = object$unmet,
    bounds = b,
    bound_widths = bound_widths(b, object$table),
    intervals = check_intervals(intervals, object),
    notes = input_notes(object),
    groups = if (!is.null(object$groups)) group_summary(object)
  ), class = "summary.tramvel")
}

#' @export
print.summary.tramvel <- function(x, digits = 1, ...) {
  digits <- check_number(digits, "digits", min = 0, max = 10, whole = TRUE)
  cat("Call:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(x$description, sep = "\n")
  if (length(x$iter)) {
    iter <- range(x$iter)
    at_cap <- if (length(x$iter_cap)) sum(x$iter >= x$iter_cap) else 0L
    em <- identical(x$steps, "em")
    cat("Iterations: ",
        if (iter[1] == iter[2]) iter[1] else paste(iter, collapse = " to "),
        if (length(x$iter) > 1L) paste0(" (", length(x$iter), " fits)"),
        if (at_cap > 0L && em) paste0("; the cap of ", x$iter_cap, " (`max_iter`)"),
        if (at_cap > 0L && !em) paste0("; ", at_cap, " of ", length(x$iter),
                                       " ran all ", x$iter_cap, " iterations the reweighting allows"),
        "\n", sep = "")
    if (at_cap > 0L && em) {
      cat("  EM stopped at its cap of ", x$iter_cap, " iterations (`max_iter`), not because\n",
          "  its table settled to `tol`. Its tables still meet every unit's margins\n",
          "  (see below), but the estimate may move with more iterations: raise\n",
          "  `max_iter` to let it settle.\n", sep = "")
    } else if (at_cap > 0L) {
      # The reweighting's sweeps stop after a fixed number of iterations by
      # design; what is left is then fitted to the margins exactly.
      cat("  The reweighting runs at most ", x$iter_cap, " sweeps by design; a fit that uses\n",
          "  them all stops before its association estimates settle to `tol` (a\n",
          "  change in the total of the unit tables, which grows with the number\n",
          "  of units). Its tables still meet every unit's margins (see below),\n",
          "  but the estimate may move a little with more sweeps or other\n",
          "  reference categories.\n",
          sep = "")
    }
  }
  cat("\nEstimated counts:\n")
  print(round(x$counts))
  cat("\nRow percentages:\n")
  print(round(x$percentages, digits))
  cat("\nMargins: largest gap, as a share of the unit's total, between a unit's",
      " row sums and its origin counts ", format(x$margin_gaps[["row"]], digits = 3),
      ",\n  between its column sums and its destination counts ",
      format(x$margin_gaps[["col"]], digits = 3), ".\n", sep = "")
  if (length(x$unmet)) {
    cat("  ", n_units(length(x$unmet)),
        if (length(x$unmet) == 1L) " misses its" else " miss their",
        " margins: ", list_units(x$unmet), ".\n",
        "  The method left cells at 0 that these margins need (for example a\n",
        "  destination that, by the estimate, no origin present in the unit\n",
        "  moves to), so no table with the estimate's zeros meets both margins.\n",
        sep = "")
  } else {
    cat("  Every unit meets both margins to ", format(margin_tol),
        " of its total.\n", sep = "")
  }
  b <- x$bounds
  width <- 100 * x$bound_widths
  if (any(!is.na(width))) {
    narrow <- which.min(width)
    cat("\nBounds that the margins alone imply (row percentages): mean width ",
        formatC(mean(width, na.rm = TRUE), format = "f", digits = digits),
        " points; narrowest '", as.character(b$origin[narrow]), "' -> '",
        as.character(b$destination[narrow]), "', ",
        formatC(100 * b$lower[narrow], format = "f", digits = digits), " to ",
        formatC(100 * b$upper[narrow], format = "f", digits = digits),
        ". See bounds().\n", sep = "")
    if (!is.null(attr(b, "net_change"))) cat(attr(b, "net_change"), sep = "\n")
  }
  ci <- x$intervals
  if (!is.null(ci)) {
    cat("\nRow percentages with ", interval_phrase(ci), ":\n", sep = "")
    f <- function(v) formatC(100 * v, format = "f", digits = digits)
    # only the origins the intervals were computed for (confint's `parm`),
    # each cell in its own place
    rows <- levels(ci$origin)[levels(ci$origin) %in% as.character(ci$origin)]
    shown <- matrix("", length(rows), nlevels(ci$destination),
                    dimnames = list(rows, levels(ci$destination)))
    shown[cbind(match(as.character(ci$origin), rows), as.integer(ci$destination))] <-
      paste0(f(ci$estimate), " [", f(ci$lower), ", ", f(ci$upper), "]")
    print(noquote(shown), right = TRUE)
  }
  if (!is.null(x$groups)) {
    g <- x$groups
    shown <- utils::head(g, 20L)
    shown$people <- format_num(round(shown$people))
    cat("\nGroups, each fitted on its own (summary(fit, group = ) shows one):\n")
    print(shown, row.names = FALSE, right = FALSE)
    if (nrow(g) > 20L) cat("... and ", nrow(g) - 20L, " more groups (see fit$groups).\n", sep = "")
  }
  if (length(x$notes)) cat("", x$notes, sep = "\n")
  invisible(x)
}

# The width of every cell's bounds (bounds()), as a proportion, with NA
# for the cells whose bounds say nothing about the data: a cell that is 0
# by construction ('new_voters' -> 'exits' of a net change, and every entry
# -> exit under gross change) and a destination no one reached (0 to 0).
# summary() and the app both report their mean.
bound_widths <- function(b, table) {
  width <- b$upper - b$lower
  if (!is.null(attr(b, "net_change"))) {
    width[b$origin == "new_voters" & b$destination == "exits"] <- NA
  }
  if (!is.null(attr(b, "gross"))) {
    width[b$origin %in% attr(b, "gross")$entries &
            b$destination %in% attr(b, "gross")$exits] <- NA
  }
  width[b$destination %in% colnames(table)[colSums(table) == 0]] <- NA
  width
}

# A confint() result for the proportions of `fit`, or NULL. The intervals
# must have the fit's categories, and their estimates must be the fit's
# proportions: intervals of another fit on the same categories are refused
# too. Intervals for some origins only (confint's `parm`) are fine.
check_intervals <- function(intervals, fit) {
  if (is.null(intervals)) return(NULL)
  ok <- is.data.frame(intervals) &&
    all(c("origin", "destination", "estimate", "lower", "upper") %in% names(intervals)) &&
    identical(attr(intervals, "scale"), "proportion") &&
    identical(levels(intervals$origin), rownames(fit$table)) &&
    identical(levels(intervals$destination), colnames(fit$table)) &&
    !anyDuplicated(intervals[c("origin", "destination")]) &&
    isTRUE(all.equal(intervals$estimate,
                     fit$proportions[cbind(as.integer(intervals$origin),
                                           as.integer(intervals$destination))],
                     check.attributes = FALSE))
  if (!ok) {
    stop("`intervals` must be the result of confint() on this fit, for the ",
         "proportions (`counts = FALSE`).", call. = FALSE)
  }
  intervals
}

#' @rdname tramvel-methods
#' @export
coef.tramvel <- function(object, ..., group = NULL) {
  chosen <- group_fit(object, group, allow_all = TRUE)
  if (isTRUE(chosen)) {
    p <- simplify2array(lapply(object$groups, `[[`, "proportions"))
    names(dimnames(p)) <- c(names(dimnames(object$proportions)) %||% c("", ""), "group")
    return(p)
  }
  chosen$proportions
}

#' @rdname tramvel-methods
#' @export
as.data.frame.tramvel <- function(x, row.names = NULL, optional = FALSE, ...,
                                  per_unit = FALSE, intervals = NULL, group = NULL) {
  chosen <- group_fit(x, group, allow_all = TRUE)
  if (isTRUE(chosen)) {
    return(stack_groups(x, function(fit, name) {
      as.data.frame(fit, per_unit = per_unit,
                    intervals = group_intervals(intervals, x, name))
    }))
  }
  x <- chosen
  origin <- rownames(x$table)
  destination <- colnames(x$table)
  from <- factor(origin, levels = origin)
  to <- factor(destination, levels = destination)
  per_unit <- check_flag(per_unit, "per_unit")
  if (!per_unit) {
    cells <- expand.grid(origin = from, destination = to, KEEP.OUT.ATTRS = FALSE)
    cells$count <- as.vector(x$table)
    cells$proportion <- as.vector(x$proportions)
    ci <- check_intervals(intervals, x)
    if (!is.null(ci)) {
      at <- match_cells(cells$origin, cells$destination, ci$origin, ci$destination)
      cells$lower <- ci$lower[at]
      cells$upper <- ci$upper[at]
    }
    return(cells)
  }
  if (!is.null(intervals)) {
    stop("`intervals` are for the overall table, not with `per_unit = TRUE`.",
         call. = FALSE)
  }
  units <- dimnames(x$counts)[[3L]]
  cells <- expand.grid(origin = from, destination = to,
                       unit = factor(units, levels = units),
                       KEEP.OUT.ATTRS = FALSE)
  cells$count <- as.vector(x$counts)
  origin_totals <- as.vector(t(x$x))[as.integer(cells$origin) +
                                       length(origin) * (as.integer(cells$unit) - 1L)]
  cells$proportion <- share_or_na(cells$count, origin_totals)
  cells[c("unit", "origin", "destination", "count", "proportion")]
}

#' @rdname tramvel-methods
#' @importFrom stats nobs
#' @export
nobs.tramvel <- function(object, ...) {
  dim(object$counts)[3L]
}

#' Heat map of a transfer table
#'
#' Draws the transfer proportions of a [tramvel()] fit as a grid of
#' shaded cells, origin categories as rows and destination categories as
#' columns, with the percentage written in every cell. Uses base graphics
#' only.
#'
#' Every category name is drawn, at the largest size up to the device's own
#' at which the names of a side fit beside their cells: long names wrap at
#' spaces, column names run down the page when they are too long to stand
#' under their cells, and only a name that cannot fit even at 60% of the
#' device's size is shortened, ending in ".". The categories that
#' `balance = "entry_exit"` adds read "New voters" and "Left the roll".
#'
#' @param x A `"tramvel"` object.
#' @param digits Decimals of the percentages written in the cells.
#' @param col Colours, from low to high proportions.
#' @param main,xlab,ylab Title and axis labels. A title too wide for the
#'   picture is drawn smaller.
#' @param intervals The result of [confint()][confint.tramvel] on the fit:
#'   each cell then also shows its interval.
#' @param ... Further graphical parameters passed to [graphics::image()].
#' @param type `"heatmap"`, or `"flows"` for the flow diagram of
#'   [plot_flows()] (drawn, and returned invisibly; `...` goes to it).
#' @param group For a fit by groups, a group's name to draw that group's
#'   table (its name is added to the default title); `NULL` (default) draws
#'   the whole.
#' @return `x`, invisibly.
#' @importFrom grDevices hcl.colors
#' @examples
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections, method = "yule")
#' plot(fit)
#' @export
plot.tramvel <- function(x, digits = 0,
                         col = hcl.colors(50, "Blues 3", rev = TRUE),
                         main = "Transfer table (row %)",
                         xlab = "Destination", ylab = "Origin",
                         intervals = NULL, ..., type = c("heatmap", "flows"),
                         group = NULL) {
  type <- check_choice(type, c("heatmap", "flows"), "type")
  main <- check_text(main, "main")
  xlab <- check_text(xlab, "xlab")
  ylab <- check_text(ylab, "ylab")
  if (type == "flows") {
    p <- if (missing(main)) plot_flows(x, intervals = intervals, ..., group = group)
         else plot_flows(x, intervals = intervals, main = main, ..., group = group)
    print(p)
    return(invisible(p))
  }
  if (!is.null(group)) {
    if (missing(main)) main <- paste0(main, ", group '", group_labels(group), "'")
    x <- group_fit(x, group)
  }
  prop <- x$proportions
  I <- nrow(prop)
  J <- ncol(prop)
  ci <- check_intervals(intervals, x)
  digits <- check_number(digits, "digits", min = 0, max = 10, whole = TRUE)
  check_colours(col, "col")
  # The category names are laid out before the margins are set: each side
  # at one size, the largest up to the device's own at which every name
  # fits, wrapped at spaces and, only where even the smallest size cannot
  # hold it, shortened with a "."; every name is drawn (axis() would drop
  # labels that overlap). Row names take at most 30% of the width; column
  # names run down the page when they are too long to stand under their
  # cells at a good size.
  csi <- graphics::par("csi")
  fin <- graphics::par("fin")
  row_names <- flow_names(shown_names(rownames(prop), 60L), x)
  col_names <- flow_names(shown_names(colnames(prop), 60L), x)
  bottom <- 6
  for (pass in 1:2) {
    row_labels <- heat_labels(row_names, width = 0.3 * fin[1],
                              height = 0.9 * (fin[2] - (bottom + 4) * csi) / I)
    label_lines <- max(row_labels$widths) / csi + 0.5
    cell_room <- (fin[1] - (label_lines + 3) * csi) / J
    col_labels <- heat_labels(col_names, width = 0.92 * cell_room, height = 3.2 * csi)
    col_labels$vertical <- FALSE
    if (col_labels$cex < 0.8 || col_labels$shortened) {
      down <- heat_labels(col_names, width = 0.25 * fin[2], height = 0.9 * cell_room)
      if (down$cex > col_labels$cex || (col_labels$shortened && !down$shortened)) {
        col_labels <- down
        col_labels$vertical <- TRUE
      }
    }
    col_lines <- if (col_labels$vertical) max(col_labels$widths) / csi
                 else max(col_labels$lines) * col_labels$cex
    bottom <- col_lines + 3
  }
  old <- graphics::par(mar = c(bottom, label_lines + 3, 4, 1))
  on.exit(graphics::par(old))
  # The title is centred over the cells; shrink it until it fits between the
  # figure's edges (it ran off both sides at small sizes).
  room <- graphics::par("pin")[1] + 2 * graphics::par("mai")[4]
  cex_main <- graphics::par("cex.main")
  wide <- graphics::strwidth(main, units = "inches", cex = cex_main,
                             font = graphics::par("font.main"))
  if (wide > 0.98 * room) cex_main <- cex_main * 0.98 * room / wide
  # Text in the cells shrinks with the cells, so that a 30 x 30 table stays
  # legible; intervals need a second, smaller line, and are left out (with
  # a note under the title) when that line would be too small to read.
  cell_w <- graphics::par("pin")[1] / J
  cell_h <- graphics::par("pin")[2] / I
  widest <- graphics::strwidth(formatC(100, format = "f", digits = digits), units = "inches")
  lines <- if (is.null(ci)) 1.3 else 2.6
  cex_cells <- min(1, 0.9 * cell_w / widest, cell_h / (lines * graphics::par("csi")))
  show_ci <- !is.null(ci) &&
    0.7 * cex_cells * graphics::strwidth(paste0(formatC(100, format = "f", digits = digits), "-",
                                                formatC(100, format = "f", digits = digits)),
                                         units = "inches") <= 0.95 * cell_w &&
    0.7 * cex_cells >= 0.4
  z <- t(prop)[, rev(seq_len(I)), drop = FALSE]
  graphics::image(seq_len(J), seq_len(I), z, zlim = c(0, 1), col = col,
                  axes = FALSE, main = "", xlab = "", ylab = "", ...)
  graphics::title(main = main, cex.main = cex_main)
  if (!is.null(ci) && !show_ci) {
    graphics::mtext("(too many cells to show the intervals: see summary(fit, intervals = ...))",
                    side = 3, line = 0.3, cex = 0.7)
  }
  # the names, half a line off the cells: columns centred under their
  # cells and hanging down, rows right-aligned beside theirs
  usr <- graphics::par("usr")
  gap_x <- graphics::grconvertX(0.5 * csi, "inches", "user") -
    graphics::grconvertX(0, "inches", "user")
  gap_y <- graphics::grconvertY(0.5 * csi, "inches", "user") -
    graphics::grconvertY(0, "inches", "user")
  if (col_labels$vertical) {
    graphics::text(seq_len(J), usr[3] - gap_y, col_labels$text, adj = c(1, 0.5),
                   srt = 90, cex = col_labels$cex, xpd = NA)
  } else {
    graphics::text(seq_len(J), usr[3] - gap_y, col_labels$text, adj = c(0.5, 1),
                   cex = col_labels$cex, xpd = NA)
  }
  graphics::text(usr[1] - gap_x, rev(seq_len(I)), row_labels$text, adj = c(1, 0.5),
                 cex = row_labels$cex, xpd = NA)
  graphics::mtext(xlab, side = 1, line = col_lines + 1.5)
  graphics::mtext(ylab, side = 2, line = label_lines + 1.5)
  graphics::box()
  dark <- z > 0.6
  at_x <- rep(seq_len(J), I)
  at_y <- rep(seq_len(I), each = J)
  shift <- if (show_ci) 0.12 else 0
  graphics::text(at_x, at_y + shift, formatC(100 * z, format = "f", digits = digits),
                 col = ifelse(dark, "white", "black"), cex = cex_cells)
  if (show_ci) {
    # the interval of each cell, in the same layout as z
    limits <- function(v) {
      m <- matrix(NA_real_, I, J)
      m[cbind(as.integer(ci$origin), as.integer(ci$destination))] <- v
      t(m)[, rev(seq_len(I)), drop = FALSE]
    }
    lo <- limits(ci$lower)
    hi <- limits(ci$upper)
    # cells of origins without intervals (confint's `parm`) show none
    graphics::text(at_x, at_y - 0.2,
                   ifelse(is.na(lo) | is.na(hi), "",
                          paste0(formatC(100 * lo, format = "f", digits = digits), "-",
                                 formatC(100 * hi, format = "f", digits = digits))),
                   cex = 0.7 * cex_cells, col = ifelse(dark, "white", "black"))
  }
  invisible(x)
}

# How the heat map draws the names of one side: the text of each label and
# one size (cex) for all, the largest from 1 down to `min_cex` at which every
# name fits `width` inches across and `height` inches down, wrapped at
# spaces over as many lines as the height holds. Where even `min_cex` is too
# large, the words that do not fit are shortened with a "."; no name is
# left out. Also the widths (inches) and line counts of the labels drawn.
heat_labels <- function(names, width, height, min_cex = 0.6) {
  csi <- graphics::par("csi")
  measure <- function(v, cex) graphics::strwidth(v, units = "inches", cex = cex)
  layout <- function(v, cex, shorten) {
    lines <- max(1L, floor(height / (cex * csi)))
    vapply(v, wrap_label, "", fits = function(t) measure(t, cex) <= width,
           max_lines = lines, shorten = shorten, USE.NAMES = FALSE)
  }
  sizes <- seq(1, min_cex, by = -0.05)
  # the names that do not fit even at the smallest size are shortened, and
  # the others set the size
  hopeless <- is.na(layout(names, min_cex, shorten = FALSE))
  for (cex in sizes) {
    if (!anyNA(layout(names[!hopeless], cex, shorten = FALSE))) break
  }
  text <- layout(names, cex, shorten = any(hopeless))
  shortened <- any(hopeless)
  list(text = text, cex = cex, shortened = shortened, widths = measure(text, cex),
       lines = lengths(strsplit(text, "\n", fixed = TRUE)))
}

# One name over at most `max_lines` lines that each satisfy `fits`, broken at
# spaces; NA when it cannot be done, unless `shorten`: then words too long
# for a line, and the end of a name too long for its lines, are cut and end
# in ".".
wrap_label <- function(name, fits, max_lines, shorten) {
  if (fits(name)) return(name)
  cut <- function(word) {
    n <- nchar(word)
    while (n > 1L && !fits(paste0(substr(word, 1L, n - 1L), "."))) n <- n - 1L
    paste0(substr(word, 1L, max(n - 1L, 1L)), ".")
  }
  words <- strsplit(name, " ", fixed = TRUE)[[1L]]
  words <- words[nzchar(words)]
  lines <- character()
  for (w in words) {
    last <- length(lines)
    if (last && fits(paste(lines[last], w))) {
      lines[last] <- paste(lines[last], w)
    } else if (fits(w)) {
      lines <- c(lines, w)
    } else if (shorten) {
      lines <- c(lines, cut(w))
    } else {
      return(NA_character_)
    }
  }
  if (length(lines) > max_lines) {
    if (!shorten) return(NA_character_)
    kept <- lines[seq_len(max_lines)]
    kept[max_lines] <- cut(paste(lines[max_lines:length(lines)], collapse = " "))
    lines <- kept
  }
  paste(lines, collapse = "\n")
}

# Header lines shared by print() and summary(): the data, and the method
# as the fit described it.
describe_fit <- function(x) {
  c(paste0("Transfer table estimated from ", n_units(dim(x$counts)[3L]),
           " (", format_num(round(sum(x$table))), " people)"),
    x$description)
}

percent_table <- function(x, digits) {
  out <- formatC(100 * x$proportions, format = "f", digits = digits)
  dim(out) <- dim(x$proportions)
  out <- cbind(out, format_num(round(rowSums(x$table))))
  dimnames(out) <- list(rownames(x$table), c(colnames(x$table), "total"))
  noquote(out)
}

input_notes <- function(x) {
  c(if (length(x$unidentified)) {
      one <- length(x$unidentified) == 1L
      paste0("Too few units: their margins do not identify the ",
             if (one) "row of " else "rows of ", quote_list(x$unidentified),
             ";\nthe estimate of ", if (one) "that row" else "those rows",
             " rests on the method's assumptions alone, and confint() gives\n",
             if (one) "its" else "their", " cells the bounds the margins imply.")
    },
    if (length(x$left_out)) matching_note(x$by, x$left_out),
    electorate_note(x),
    gross_note(x),
    if (length(x$rescaled)) {
      paste0("Destination counts were rescaled to the origin totals in ",
             n_units(length(x$rescaled)), " (balance = \"rescale\").")
    },
    if (length(x$dropped)) {
      paste0(n_units(length(x$dropped)), " with total 0 ",
             if (length(x$dropped) == 1L) "was" else "were", " dropped: ",
             list_units(x$dropped), ".")
    })
}

# What `balance = "entry_exit"` did, in one line; nothing for the other
# modes (rescaling has its own note).
electorate_note <- function(x) {
  if (!identical(x$balance, "entry_exit")) return(NULL)
  if (!length(x$gained) && !length(x$lost)) {
    return("Electorate change: none (every unit has the same total at both elections).")
  }
  entered <- sum(x$x[, "new_voters"])
  left <- sum(x$y[, "exits"])
  c(paste0("Electorate change: ",
           n_units(length(x$gained)), " gained voters (",
           format_num(round(entered)), " new_voters), ",
           n_units(length(x$lost)), " lost voters (",
           format_num(round(left)), " exits)."),
    net_change_note)
}

# What `balance = "entry_exit"` cannot see, said wherever its figures are
# shown (print(), summary(), bounds()).
net_change_note <- paste0(
  "new_voters and exits are net figures: the totals show only each unit's ",
  "net change, so people who\ncame and went in the same unit count as having ",
  "voted at both elections, and the real numbers\nof newcomers and leavers ",
  "are larger. Estimates, intervals and bounds hold given that assumption.")

# The units that matching by key left out.
matching_note <- function(by, left_out) {
  side <- function(keys, name) {
    if (length(keys)) paste0(n_units(length(keys)), " found only in `", name, "`")
  }
  parts <- c(side(left_out$x, "x"), side(left_out$y, "y"))
  if (!length(parts)) return(NULL)
  paste0("Units matched by ", describe_by(by), "; left out ",
         paste(parts, collapse = " and "), ".")
}
