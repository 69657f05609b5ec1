#' Flow diagram of a transfer table
#'
#' Draws the estimated table of a [tramvel()] fit as an alluvial diagram:
#' the origin categories stacked on the left, the destination categories on
#' the right, and one ribbon per cell whose width is the estimated number
#' of people who moved from the origin to the destination. Every category
#' is labelled with its name and its total; the largest flows are labelled
#' with the share of their origin (and its interval, given `intervals`).
#' `autoplot()` and `plot(fit, type = "flows")` draw the same picture.
#'
#' Small flows are *hidden*: a flow under `hide_below` of all people is not
#' drawn, and its place in both of its categories is left blank, so every
#' category keeps its full height and total and the other ribbons stay
#' where they are. The caption says how many flows, and how many people,
#' were hidden.
#'
#' With `balance = "entry_exit"` the origin `new_voters` and the
#' destination `exits` are drawn like any category, in grey, labelled
#' "New voters" and "Left the roll", at the bottom of their side unless
#' `order` places them; so are the rows of `entries` and the columns of
#' `exits` of a fit with gross change (see [tramvel()]).
#'
#' Every text is plain ASCII apart from the category names themselves (an
#' interval reads "60% (38-78)"), so the picture prints alike on every
#' device, [grDevices::pdf()] included.
#'
#' The picture is a `ggplot` object (made with the packages ggplot2 and
#' ggalluvial, which must be installed), so it can be restyled with the
#' usual `+ theme(...)` and saved with [ggplot2::ggsave()]. Its category
#' labels sit in the plot's margins: keep them when you change the theme.
#'
#' @param fit,object A `"tramvel"` fit.
#' @param order How to stack the categories, top to bottom: `"table"` (as
#'   in the fit's table), `"size"` (largest first, with `new_voters` and
#'   `exits` last), or a list with elements `origin` and/or `destination`,
#'   character vectors of category names that come first, in that order
#'   (the others follow as in the table).
#' @param colours Colours of the categories: a vector with one colour per
#'   origin in the table's order, or named by category. Named, it may give
#'   as few or as many categories as you like: origins it leaves out take
#'   the default palette's colour, and names that are no category of the
#'   fit are ignored (so one palette of parties serves several fits). A
#'   colour names an origin (its ribbons and its box) and the destination of
#'   the same name, so a party can keep its colour on both sides; other
#'   destinations are light grey. The default palette is qualitative for
#'   the parties and grey for the categories that are not parties:
#'   abstention (names that begin with "abst", "non-vot" or "did not vote",
#'   in any case), `new_voters` and `exits`.
#' @param hide_below Flows smaller than this share of all people (a number
#'   from 0 to 1) are hidden (see Details); 0 draws every flow.
#' @param intervals The result of [confint()][confint.tramvel] on the fit
#'   (for the proportions): the labels of the largest flows then show their
#'   intervals.
#' @param flow_labels At most this many of the largest flows are labelled
#'   with their share of the origin (only flows of at least 4% of all
#'   people, so that the label fits in the ribbon); 0 for none.
#' @param main Title of the picture.
#' @param axis_titles Titles above the two sides.
#' @param ... Not used (an error, to catch misspelt options).
#' @param group For a fit by groups (`tramvel(..., groups = )`), a group's
#'   name to draw that group's table (its name is added to the default
#'   title; `intervals` must then be that group's); `NULL` (default) draws
#'   the whole.
#' @return A `ggplot` object.
#' @seealso [plot()][plot.tramvel] for the heat map of the proportions.
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE) && requireNamespace("ggalluvial", quietly = TRUE)
#' fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
#'                  cbind(left_1, centre_1, right_1, abstain_1),
#'                data = elections)
#' plot_flows(fit)
#' plot_flows(fit, order = "size", hide_below = 0.01,
#'            colours = c(left_1 = "firebrick", centre_1 = "goldenrod",
#'                        right_1 = "steelblue", abstain_1 = "grey50"))
#' plot_flows(fit, intervals = confint(fit))
#' \donttest{
#' # bootstrap intervals over units instead
#' set.seed(1)
#' plot_flows(fit, intervals = confint(fit, type = "bootstrap", R = 50))
#' }
#' @export
plot_flows <- function(fit, order = "table", colours = NULL,
                       hide_below = 0.005, intervals = NULL, flow_labels = 8,
                       main = "Estimated transfers",
                       axis_titles = c("Origin", "Destination"), ...,
                       group = NULL) {
  require_packages(c("ggplot2", "ggalluvial"), "plot_flows()")
  if (...length()) {
    unused <- names(list(...))
    if (is.null(unused)) unused <- character(...length())
    unused[!nzchar(unused)] <- "(unnamed)"
    stop("Unused argument", if (...length() > 1L) "s", " in plot_flows(): ",
         paste0("`", unused, "`", collapse = ", "), ".", call. = FALSE)
  }
  if (!inherits(fit, "tramvel")) {
    stop("`fit` must be the result of tramvel().", call. = FALSE)
  }
  if (!is.null(group)) {
    fit <- group_fit(fit, group)
    if (missing(main)) main <- paste0(main, ", group '", group_labels(group), "'")
  }
  main <- check_text(main, "main")
  if (!is.numeric(hide_below) || length(hide_below) != 1L || is.na(hide_below) ||
      hide_below < 0 || hide_below >= 1) {
    stop("`hide_below` must be a share of all people, from 0 to below 1.",
         call. = FALSE)
  }
  if (!is.numeric(flow_labels) || length(flow_labels) != 1L ||
      is.na(flow_labels) || flow_labels < 0) {
    stop("`flow_labels` must be a number of flows, 0 or more.", call. = FALSE)
  }
  if (!is.character(axis_titles) || length(axis_titles) != 2L) {
    stop("`axis_titles` must be two strings.", call. = FALSE)
  }
  ci <- check_intervals(intervals, fit)
  table <- fit$table
  people <- sum(table)
  if (!(people > 0)) stop("The fit's table is empty.", call. = FALSE)
  # the rows and columns of electorate change go last when stacked by size
  origins <- flow_order(order, "origin", rownames(table), rowSums(table),
                        c("new_voters", fit$gross$entries))
  destinations <- flow_order(order, "destination", colnames(table),
                             colSums(table), c("exits", fit$gross$exits))
  fills <- flow_colours(colours, rownames(table), origins, destinations)
  shown_as <- function(cats) flow_names(cats, fit)

  # One row per flow, origin by origin in the stacking order; the strata
  # are keyed by side so that a name used on both sides stays two boxes.
  okey <- paste0("o:", origins)
  dkey <- paste0("d:", destinations)
  flows <- data.frame(
    id = seq_len(length(origins) * length(destinations)),
    origin = rep(origins, each = length(destinations)),
    destination = rep(destinations, times = length(origins))
  )
  flows$count <- table[cbind(flows$origin, flows$destination)]
  flows$share <- fit$proportions[cbind(flows$origin, flows$destination)]
  flows$shown <- flows$count >= hide_below * people & flows$count > 0
  hidden <- flows$count > 0 & !flows$shown
  lodes <- flows[flows$count > 0, c("id", "origin", "destination", "count", "shown")]
  lodes <- rbind(
    data.frame(x = 1, stratum = paste0("o:", lodes$origin), lodes),
    data.frame(x = 2, stratum = paste0("d:", lodes$destination), lodes)
  )
  lodes$stratum <- factor(lodes$stratum, levels = c(okey, dkey))
  lodes$ribbon <- paste0("o:", lodes$origin)

  width <- 1 / 4
  labels <- rbind(
    side_labels(okey, shown_as(origins), rowSums(table)[origins], people,
                1 - width / 2, 1),
    side_labels(dkey, shown_as(destinations), colSums(table)[destinations], people,
                2 + width / 2, 0)
  )
  marks <- flow_marks(flows, origins, destinations, ci, flow_labels)

  # The category labels sit outside the boxes, in the plot's margins: room
  # for the longest label on each side as the device draws it (a width
  # measured when the picture is drawn, so wide capitals and any font fit),
  # plus the labels' gap from the boxes, which is in data units: 0.035 of
  # the panel's 1.25, under 3% of the picture's width.
  label_size <- 3
  room <- function(text) {
    # one grob per label: the width of a grob of several labels is not
    # that of the longest
    widths <- lapply(text, function(t) {
      grid::grobWidth(grid::textGrob(t, gp = grid::gpar(fontsize = label_size * ggplot2::.pt)))
    })
    max(do.call(grid::unit.c, widths)) + grid::unit(0.03, "npc") + grid::unit(6, "pt")
  }
  margins <- grid::unit.c(grid::unit(8, "pt"), room(labels$text[labels$hjust == 0]),
                          grid::unit(6, "pt"), room(labels$text[labels$hjust == 1]))
  class(margins) <- c("margin", class(margins))

  p <- ggplot2::ggplot(lodes, ggplot2::aes(x = x, stratum = stratum,
                                           alluvium = id, y = count)) +
    ggalluvial::geom_alluvium(ggplot2::aes(fill = ribbon, alpha = shown),
                              width = width, colour = NA, knot.pos = 0.35) +
    ggalluvial::geom_stratum(ggplot2::aes(fill = stratum), width = width,
                             colour = "grey20", linewidth = 0.3) +
    ggplot2::geom_segment(
      data = labels[labels$moved, , drop = FALSE],
      ggplot2::aes(x = x, xend = x + ifelse(hjust == 1, -0.03, 0.03),
                   y = centre, yend = y),
      inherit.aes = FALSE, colour = "grey40", linewidth = 0.3) +
    ggplot2::geom_text(
      data = labels,
      ggplot2::aes(x = x + ifelse(hjust == 1, -0.035, 0.035), y = y,
                   label = text, hjust = hjust),
      inherit.aes = FALSE, size = label_size) +
    ggplot2::scale_fill_manual(values = fills, guide = "none") +
    ggplot2::scale_alpha_manual(values = c(`TRUE` = 0.7, `FALSE` = 0),
                                guide = "none") +
    ggplot2::scale_x_continuous(breaks = c(1, 2), labels = axis_titles,
                                position = "top") +
    ggplot2::scale_y_continuous(breaks = NULL) +
    ggplot2::coord_cartesian(xlim = c(1 - width / 2, 2 + width / 2),
                             ylim = c(0, people), expand = FALSE, clip = "off") +
    ggplot2::labs(title = main, x = NULL, y = NULL,
                  caption = flow_caption(flows, hidden, people, hide_below, ci,
                                         nrow(marks) > 0)) +
    ggplot2::theme_minimal(base_size = 11) +
    ggplot2::theme(
      panel.grid = ggplot2::element_blank(),
      axis.text.x.top = ggplot2::element_text(face = "bold", size = 10,
                                              margin = ggplot2::margin(b = 4)),
      plot.title = ggplot2::element_text(face = "bold",
                                         margin = ggplot2::margin(b = 6)),
      plot.title.position = "plot",
      plot.caption = ggplot2::element_text(hjust = 0, colour = "grey30", size = 8),
      plot.caption.position = "plot",
      plot.margin = margins
    )
  if (nrow(marks)) {
    p <- p + ggplot2::geom_label(
      data = marks,
      ggplot2::aes(x = 1 + width / 2 + 0.015, y = y, label = text),
      inherit.aes = FALSE,
      hjust = 0, size = 2.6, fill = grDevices::adjustcolor("white", 0.75),
      label.size = 0, label.padding = ggplot2::unit(0.1, "lines"))
  }
  p
}

#' @rdname plot_flows
#' @exportS3Method ggplot2::autoplot
autoplot.tramvel <- function(object, ...) {
  plot_flows(object, ...)
}

# Whether a package can be loaded; a function of its own so that tests can
# pretend a package is missing.
has_package <- function(pkg) {
  requireNamespace(pkg, quietly = TRUE)
}

require_packages <- function(pkgs, what) {
  missing <- pkgs[!vapply(pkgs, has_package, logical(1))]
  if (length(missing)) {
    stop(what, " needs the package", if (length(missing) > 1L) "s", " ",
         paste0("'", missing, "'", collapse = " and "), ": install ",
         if (length(missing) > 1L) "them" else "it",
         " (Debian: apt-get install ",
         paste0("r-cran-", tolower(missing), collapse = " "),
         "; or install.packages(", deparse(missing), ")).", call. = FALSE)
  }
  invisible(TRUE)
}

# The categories of one side in their stacking order, top to bottom.
flow_order <- function(order, side, cats, totals, extra) {
  if (is.list(order)) {
    given <- names(order) %||% rep("", length(order))
    if (!length(order) || any(is.na(given) | !nzchar(given))) {
      stop("`order` as a list names its elements `origin` and/or `destination`, ",
           "each the category names that come first, as in ",
           "`list(origin = c(\"a\", \"b\"))`; it has ",
           if (!length(order)) "none." else "an element without a name.", call. = FALSE)
    }
    unknown <- setdiff(given, c("origin", "destination"))
    if (length(unknown)) {
      stop("`order` as a list has elements `origin` and `destination`, not `",
           unknown[1L], "`.", call. = FALSE)
    }
    first <- order[[side]]
    if (is.null(first)) return(cats)
    if (!is.character(first) || anyDuplicated(first) || anyNA(first)) {
      stop("`order$", side, "` must be distinct category names.", call. = FALSE)
    }
    bad <- setdiff(first, cats)
    if (length(bad)) {
      stop("`order$", side, "` names ", paste0("'", bad, "'", collapse = ", "),
           ", not ", if (side == "origin") "an origin" else "a destination",
           " category of the fit (", paste0("'", cats, "'", collapse = ", "),
           ").", call. = FALSE)
    }
    return(c(first, setdiff(cats, first)))
  }
  if (!is.character(order) || length(order) != 1L || !order %in% c("table", "size")) {
    stop("`order` must be \"table\", \"size\" or a list of category names ",
         "(`origin`, `destination`).", call. = FALSE)
  }
  if (order == "table") return(cats)
  ranked <- cats[base::order(-totals)]
  c(setdiff(ranked, extra), intersect(ranked, extra))
}

# Fill colours keyed as the strata and ribbons: "o:<origin>", "d:<destination>".
# The default palette fills in whatever `colours` leaves out.
flow_colours <- function(colours, table_origins, origins, destinations) {
  n <- length(table_origins)
  given <- character()
  if (!is.null(colours)) {
    if (!is.character(colours) || !length(colours) || anyNA(colours)) {
      stop("`colours` must be colours (names or \"#RRGGBB\" codes).", call. = FALSE)
    }
    if (is.null(names(colours))) {
      if (length(colours) != n) {
        stop("`colours` without names needs one colour per origin (", n,
             "), in the table's order; got ", length(colours),
             ". Or name the categories to colour, as in c(left = \"red\").",
             call. = FALSE)
      }
      names(colours) <- table_origins
    }
    if (any(!nzchar(names(colours)) | is.na(names(colours)))) {
      stop("`colours` has colours without a name: name every one by its ",
           "category, or give one colour per origin without names.", call. = FALSE)
    }
    ok <- vapply(colours, function(v) {
      !inherits(try(grDevices::col2rgb(v), silent = TRUE), "try-error")
    }, logical(1))
    if (!all(ok)) {
      stop("`colours` has invalid colours: ",
           paste0("'", colours[!ok], "'", collapse = ", "), ".", call. = FALSE)
    }
    given <- colours[!duplicated(names(colours))]
  }
  palette <- default_colours(table_origins)
  palette[intersect(names(given), table_origins)] <-
    given[intersect(names(given), table_origins)]
  # a destination takes the colour of its name: given, else its origin's
  # default, else grey (darker for the categories that are not parties)
  named <- c(given, palette[setdiff(names(palette), names(given))])
  dest <- ifelse(destinations %in% names(named), named[destinations],
                 ifelse(not_a_party(destinations), "grey60", "grey85"))
  dest[destinations == "exits" & !destinations %in% names(given)] <- "grey40"
  c(stats::setNames(unname(palette[origins]), paste0("o:", origins)),
    stats::setNames(unname(dest), paste0("d:", destinations)))
}

# The default colours of the origins: a qualitative palette for the parties,
# greys for abstention (lighter) and new_voters (darker).
default_colours <- function(cats) {
  out <- stats::setNames(character(length(cats)), cats)
  grey <- not_a_party(cats)
  parties <- cats[!grey]
  out[parties] <- grDevices::hcl.colors(max(length(parties), 2L),
                                        "Dark 3")[seq_along(parties)]
  out[grey] <- "grey60"
  out[cats == "new_voters"] <- "grey40"
  out
}

# Categories that are not parties: abstention, by its usual names in any
# case ("abstain", "Abstention", "Abstencion", "non-voters", "did not vote"),
# and the newcomers and leavers of balance = "entry_exit" or of gross change.
not_a_party <- function(cats) {
  cats %in% c("new_voters", "exits", "entries") |
    grepl("^(abst|non[^[:alpha:]]?vot|did[^[:alpha:]]?n[o']?t[^[:alpha:]]?vote)",
          tolower(cats))
}

# Category names as the pictures show them: the categories that
# balance = "entry_exit" or gross change adds get readable labels.
flow_names <- function(cats, fit) {
  if (identical(fit$balance, "entry_exit")) {
    cats[cats == "new_voters"] <- "New voters"
    cats[cats == "exits"] <- "Left the roll"
  } else if (!is.null(fit$gross)) {
    cats[cats == "entries"] <- "Joined the roll"
    cats[cats == "exits"] <- "Left the roll"
  }
  cats
}

# The labels of one side: name and total, beside the box's centre, moved
# apart where boxes are too thin for a line of text each. The boxes stack
# top to bottom in `names` order over the range 0 to `people`.
side_labels <- function(keys, names, totals, people, x, hjust) {
  totals <- unname(totals)
  top <- people - c(0, cumsum(totals)[-length(totals)])
  centre <- top - totals / 2
  # A long name goes on lines of at most 30 characters (broken at spaces):
  # on one line it would take the picture's width from the diagram.
  names <- vapply(names, function(n) {
    if (nchar(n) <= 30L) n else paste(strwrap(n, width = 30L), collapse = "\n")
  }, "", USE.NAMES = FALSE)
  lines <- max(lengths(strsplit(names, "\n", fixed = TRUE)))
  # a line of text takes about 4.5% of the height at the usual sizes (a
  # 5-inch high picture); with many categories the lines move closer
  gap <- min(0.045 * people * lines, people / length(names))
  y <- spread_labels(centre, gap, 0, people)
  data.frame(
    key = keys, x = x, hjust = hjust, centre = centre, y = y,
    moved = abs(y - centre) > 0.1 * gap,
    text = paste0(names, "  ", formatC(round(totals), format = "d", big.mark = ","))
  )
}

# Positions as close as possible (least squares) to `y` such that
# neighbours are at least `gap` apart and all lie within [lo + gap/2,
# hi - gap/2]: with the positions sorted, y[i] - i * gap must not decrease,
# an isotonic regression.
spread_labels <- function(y, gap, lo, hi) {
  n <- length(y)
  if (n < 2L) return(pmin(pmax(y, lo + gap / 2), hi - gap / 2))
  o <- base::order(y)
  steps <- (seq_len(n) - 1) * gap
  z <- stats::isoreg(y[o] - steps)$yf + steps
  z <- pmax(z, lo + gap / 2 + steps)
  z <- pmin(z, hi - gap / 2 - rev(steps))
  out <- numeric(n)
  out[o] <- z
  out
}

# Labels of the largest flows, placed at the flow's left end (inside its
# origin's box the flows stack in the order of the destinations).
flow_marks <- function(flows, origins, destinations, ci, n) {
  people <- sum(flows$count)
  f <- flows
  f$dest_rank <- match(f$destination, destinations)
  f$orig_rank <- match(f$origin, origins)
  f <- f[base::order(f$orig_rank, f$dest_rank), ]
  top <- people - c(0, cumsum(f$count)[-nrow(f)])
  f$y <- top - f$count / 2
  candidates <- f[f$shown & f$count >= 0.04 * people, , drop = FALSE]
  candidates <- candidates[base::order(-candidates$count), , drop = FALSE]
  candidates <- utils::head(candidates, floor(n))
  pct <- function(v) formatC(100 * v, format = "f", digits = 0)
  text <- sprintf("%s%%", pct(candidates$share))
  if (!is.null(ci) && nrow(candidates)) {
    at <- match_cells(candidates$origin, candidates$destination,
                      ci$origin, ci$destination)
    has <- !is.na(at)
    # an ASCII hyphen: the pdf() device cannot encode an en dash in its
    # default encoding, and prints it as dots with a warning
    text[has] <- paste0(text[has], " (", pct(ci$lower[at[has]]), "-",
                        pct(ci$upper[at[has]]), ")")
  }
  data.frame(y = candidates$y, text = text, origin = candidates$origin,
             destination = candidates$destination)
}

flow_caption <- function(flows, hidden, people, hide_below, ci, marked) {
  lines <- "Ribbon widths: people."
  if (marked) {
    lines <- paste(lines, "Ribbon labels: share of the origin's people.")
    if (!is.null(ci)) {
      lines <- c(lines, paste0("In parentheses: ", interval_phrase(ci, plural = FALSE), "."))
    }
  }
  if (any(hidden)) {
    share <- function(v) paste0(trimws(formatC(100 * v, format = "fg", digits = 2)), "%")
    lines <- c(lines, paste0(
      "Left blank: ", sum(hidden), " flow", if (sum(hidden) > 1L) "s", " under ",
      share(hide_below), " of all people each (", share(sum(flows$count[hidden]) / people),
      " of people)."))
  }
  paste(lines, collapse = "\n")
}

# Columns named in aes() calls above.
utils::globalVariables(c("x", "stratum", "id", "count", "ribbon", "shown",
                         "hjust", "centre", "y", "text"))
