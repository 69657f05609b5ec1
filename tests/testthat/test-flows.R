# The flow diagram: plot_flows(), autoplot() and plot(type = "flows").

flows_fit <- function(I, J, entry = 0, exit = 0, K = 60, seed = 7) {
  s <- simulate_elections(K = K, I = I, J = J, entry = entry, exit = exit,
                          seed = seed)
  balance <- if (entry > 0 || exit > 0) "entry_exit" else "error"
  tramvel(s$x, s$y, method = "goodman", balance = balance)
}
# 4 x 5 plus new_voters and exits: a 5 x 6 table
fit56 <- flows_fit(4, 5, entry = 0.1, exit = 0.05)

# Evaluates `code` with the function `name` replaced by `value` where
# plot_flows() looks it up, then puts the original back.
with_binding <- function(name, value, code) {
  env <- environment(plot_flows)
  old <- get(name, envir = env, inherits = FALSE)
  set <- function(v) {
    locked <- bindingIsLocked(name, env)
    if (locked) unlockBinding(name, env)
    assign(name, v, envir = env)
    if (locked) lockBinding(name, env)
  }
  on.exit(set(old), add = TRUE)
  set(value)
  force(code)
}

# The built layer drawn by the geom of class `geom` (e.g. "GeomText").
built_layer <- function(built, geom) {
  at <- which(vapply(built$plot$layers, function(l) class(l$geom)[1], "") == geom)
  built$data[[at]]
}

test_that("without ggplot2 or ggalluvial the flow diagram says what to install", {
  with_binding("has_package", function(pkg) pkg != "ggalluvial", {
    expect_error(plot_flows(fit56),
                 "plot_flows\\(\\) needs the package 'ggalluvial'.*r-cran-ggalluvial")
    expect_error(plot(fit56, type = "flows"), "needs the package 'ggalluvial'")
    # the rest of the package works
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off(), add = TRUE)
    expect_identical(plot(fit56), fit56)
    expect_identical(nrow(tidy(fit56)), length(fit56$table))
  })
  with_binding("has_package", function(pkg) FALSE, {
    expect_error(plot_flows(fit56),
                 "packages 'ggplot2' and 'ggalluvial'.*r-cran-ggplot2 r-cran-ggalluvial")
  })
})

test_that("the diagram builds, with every category labelled at its box", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  table <- fit56$table
  people <- sum(table)
  p <- plot_flows(fit56, order = "size", hide_below = 0.01, flow_labels = 50)
  expect_s3_class(p, "ggplot")
  b <- ggplot2::ggplot_build(p)

  # boxes: every category at full height, hidden flows included
  boxes <- built_layer(b, "GeomStratum")
  totals <- c(stats::setNames(rowSums(table), paste0("o:", rownames(table))),
              stats::setNames(colSums(table), paste0("d:", colnames(table))))
  expect_setequal(as.character(boxes$stratum), names(totals))
  expect_equal(boxes$ymax - boxes$ymin, unname(totals[as.character(boxes$stratum)]))
  expect_true(all(c("o:new_voters", "d:exits") %in% boxes$stratum))
  # "size": largest first, then new_voters at the bottom
  left <- boxes[boxes$x == 1, ]
  stacked <- sub("^o:", "", as.character(left$stratum[order(-left$ymax)]))
  expect_identical(stacked, c(setdiff(names(sort(-rowSums(table))), "new_voters"),
                              "new_voters"))

  # labels: name and total, beside the box unless moved apart; the
  # categories of balance = "entry_exit" read as words
  text <- built_layer(b, "GeomText")
  readable <- c(new_voters = "New voters", exits = "Left the roll")
  shown <- function(v) ifelse(v %in% names(readable), readable[v], v)
  expect_setequal(text$label, paste0(
    shown(c(rownames(table), colnames(table))), "  ",
    formatC(round(c(rowSums(table), colSums(table))), format = "d", big.mark = ",")))
  key <- ifelse(text$x < 1.5, "o:", "d:")
  names <- sub("  [0-9,]+$", "", text$label)
  names <- ifelse(names %in% readable, names(readable)[match(names, readable)], names)
  box <- boxes[match(paste0(key, names), boxes$stratum), ]
  moved <- abs(text$y - (box$ymin + box$ymax) / 2) > 1e-6 * people
  segments <- built_layer(b, "GeomSegment")
  expect_identical(nrow(segments), sum(moved))
  # labels never overlap: at least 3% of the height apart on each side
  for (side in split(text$y, key)) {
    expect_gt(min(diff(sort(side))), 0.03 * people)
  }

  # hidden flows: transparent but in place, and counted in the caption
  ribbons <- built_layer(b, "GeomAlluvium")
  flows <- unique(p$data[, c("id", "origin", "destination", "count")])
  small <- flows$id[flows$count < 0.01 * people]
  expect_gt(length(small), 0)
  expect_true(all(ribbons$alpha[ribbons$alluvium %in% small] == 0))
  expect_true(all(ribbons$alpha[!ribbons$alluvium %in% small] > 0))
  expect_match(b$plot$labels$caption,
               paste0("Left blank: ", length(small), " flows under 1% of all people each"))

  # flow labels sit at the middle of their flow where it leaves its origin
  marks <- b$plot$layers[[which(vapply(b$plot$layers, function(l) {
    class(l$geom)[1]
  }, "") == "GeomLabel")]]$data
  expect_gt(nrow(marks), 3)
  lodes <- ribbons[ribbons$x == 1, ]
  lodes <- merge(lodes, flows, by.x = "alluvium", by.y = "id")
  at <- match(paste(marks$origin, marks$destination),
              paste(lodes$origin, lodes$destination))
  expect_equal(marks$y, (lodes$ymin[at] + lodes$ymax[at]) / 2)
  expect_identical(marks$text, paste0(
    formatC(100 * coef(fit56)[cbind(marks$origin, marks$destination)],
            format = "f", digits = 0), "%"))
})

test_that("order, colours and intervals change the picture as asked", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  palette <- c(o1 = "#E41A1C", o2 = "#377EB8", o3 = "#4DAF4A", o4 = "#984EA3",
               new_voters = "#999999", d2 = "#377EB8")
  p <- plot_flows(fit56, colours = palette,
                  order = list(origin = c("new_voters", "o3"), destination = "exits"))
  b <- ggplot2::ggplot_build(p)
  boxes <- built_layer(b, "GeomStratum")
  top_down <- function(side) {
    s <- boxes[boxes$x == side, ]
    sub("^[od]:", "", as.character(s$stratum[order(-s$ymax)]))
  }
  expect_identical(top_down(1), c("new_voters", "o3", "o1", "o2", "o4"))
  expect_identical(top_down(2), c("exits", paste0("d", 1:5)))
  # ribbons and origin boxes take their origin's colour; a destination
  # named in the palette takes its colour, the others are grey
  ribbons <- built_layer(b, "GeomAlluvium")
  flows <- unique(p$data[, c("id", "origin")])
  expect_identical(ribbons$fill,
                   unname(palette[flows$origin[match(ribbons$alluvium, flows$id)]]))
  fill <- stats::setNames(boxes$fill, boxes$stratum)
  expect_identical(unname(fill[c("o:o1", "d:d2", "d:d1")]),
                   c("#E41A1C", "#377EB8", "grey85"))

  # intervals appear in the labels of the largest flows
  set.seed(3)
  ci <- confint(fit56, type = "bootstrap", R = 10)
  p <- plot_flows(fit56, intervals = ci, flow_labels = 3)
  marks <- p$layers[[which(vapply(p$layers, function(l) class(l$geom)[1], "") ==
                             "GeomLabel")]]$data
  expect_identical(nrow(marks), 3L)
  cell <- match(paste(marks$origin, marks$destination), paste(ci$origin, ci$destination))
  pct <- function(v) formatC(100 * v, format = "f", digits = 0)
  expect_identical(marks$text, paste0(pct(ci$estimate[cell]), "% (", pct(ci$lower[cell]),
                                      "-", pct(ci$upper[cell]), ")"))
  expect_match(p$labels$caption, "95% bootstrap interval over units \\(10 replicates\\)")
  p <- plot_flows(fit56, intervals = confint(fit56), flow_labels = 3)
  expect_match(p$labels$caption, "95% calibrated interval (method disagreement", fixed = TRUE)
  # no flow labels at all
  p <- plot_flows(fit56, flow_labels = 0)
  expect_false("GeomLabel" %in% vapply(p$layers, function(l) class(l$geom)[1], ""))
})

test_that("bad options are errors that say what is expected", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  cases <- list(
    list(list(order = "alphabetical"), "`order` must be"),
    list(list(order = list(origin = "o9")), "names 'o9', not an origin category"),
    list(list(order = list(destination = c("d1", "d1"))), "distinct category names"),
    list(list(order = list(side = "o1")), "not `side`"),
    list(list(order = list(1)), "`order` as a list names its elements `origin` and/or `destination`, each the category names that come first, .*; it has an element without a name\\."),
    list(list(order = list()), "; it has none\\."),
    list(list(colours = c("red", "blue")), "one colour per origin \\(5\\)"),
    list(list(colours = c(o1 = "red", "blue")), "colours without a name"),
    list(list(colours = c(o1 = "red", o2 = "red", o3 = "red", o4 = "red",
                          new_voters = "nocolour")), "invalid colours: 'nocolour'"),
    list(list(hide_below = 1), "`hide_below` must be a share"),
    list(list(flow_labels = -1), "`flow_labels` must be"),
    list(list(axis_titles = "From"), "`axis_titles` must be two strings"),
    list(list(hide_bellow = 0.1), "Unused argument in plot_flows\\(\\): `hide_bellow`"),
    list(list(intervals = data.frame(a = 1)), "`intervals` must be the result of confint")
  )
  for (case in cases) {
    expect_error(do.call(plot_flows, c(list(fit56), case[[1]])), case[[2]])
  }
  expect_error(plot_flows(fit56$table), "must be the result of tramvel")
})

test_that("autoplot() and plot(type = \"flows\") draw the same diagram", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  expected <- ggplot2::ggplot_build(plot_flows(fit56, hide_below = 0.02))$data
  expect_equal(ggplot2::ggplot_build(ggplot2::autoplot(fit56, hide_below = 0.02))$data,
               expected)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  drawn <- withVisible(plot(fit56, type = "flows", hide_below = 0.02))
  expect_false(drawn$visible)
  expect_equal(ggplot2::ggplot_build(drawn$value)$data, expected)
  expect_identical(plot(fit56, type = "flows", main = "Moves")$labels$title, "Moves")
  expect_error(plot(fit56, type = "sankey"), "`type` must be one of \"heatmap\", \"flows\", not \"sankey\".",
               fixed = TRUE)
})

test_that("labels print on every standard device without a warning", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  ci <- confint(fit56)
  p <- plot_flows(fit56, intervals = ci)
  # what the package writes (flow labels, caption) is plain ASCII
  marks <- p$layers[[which(vapply(p$layers, function(l) class(l$geom)[1], "") ==
                             "GeomLabel")]]$data
  expect_match(marks$text, "^[0-9]+% \\([0-9]+-[0-9]+\\)$")
  expect_false(any(grepl("[^ -~\n]", c(marks$text, p$labels$caption))))
  devices <- list(pdf = grDevices::pdf, png = grDevices::png)
  if (capabilities("cairo")) {
    devices <- c(devices, list(svg = grDevices::svg, cairo_pdf = grDevices::cairo_pdf))
  }
  for (name in names(devices)) {
    path <- tempfile(fileext = paste0(".", sub("cairo_", "", name)))
    devices[[name]](path)
    warned <- character()
    withCallingHandlers({
      print(p)
      plot(fit56, intervals = ci)
    }, warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    grDevices::dev.off()
    expect_identical(unique(warned), character(), info = name)
    expect_gt(file.size(path), 1000)
    unlink(path)
  }
})

test_that("PNG files are written for small, changing and large tables", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  cases <- list(
    "2 x 2" = flows_fit(2, 2),
    "5 x 6, new_voters and exits" = fit56,
    "12 x 12" = flows_fit(12, 12, K = 150)
  )
  for (name in names(cases)) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = 800, height = 560, res = 110)
    print(plot_flows(cases[[name]]))
    grDevices::dev.off()
    magic <- readBin(path, "raw", 8L)
    expect_identical(magic, as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)),
                     label = name)
    expect_gt(file.size(path), 10000)
    unlink(path)
  }
})

test_that("long category names fit in the picture, beside a diagram that keeps its width", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  s <- simulate_elections(K = 40, I = 3, J = 3, seed = 3)
  colnames(s$x) <- c("ACT", "Green", "Labour")
  colnames(s$y) <- c("ANGUS BURNEY, Jills Helen", "OTHER CANDIDATES AND INDEPENDENTS, ALL TOGETHER",
                     "POWER, Simon James")
  fit <- tramvel(s$x, s$y, method = "goodman")
  p <- plot_flows(fit)
  labels <- built_layer(ggplot2::ggplot_build(p), "GeomText")$label
  # the long name goes on two lines
  expect_true(any(startsWith(labels, "OTHER CANDIDATES AND\nINDEPENDENTS, ALL TOGETHER  ")))
  # drawn 560 pixels wide (the app's narrowest), the right margin holds the
  # widest line of the right-hand labels as the device measures it, and
  # the diagram keeps a fifth of the width
  path <- tempfile(fileext = ".png")
  grDevices::png(path, width = 560, height = 520, res = 96)
  on.exit({ grDevices::dev.off(); unlink(path) }, add = TRUE)
  g <- ggplot2::ggplotGrob(p)
  grid::grid.newpage()
  grid::grid.draw(g)
  pt <- function(u) grid::convertWidth(u, "pt", valueOnly = TRUE)
  right <- unlist(strsplit(labels[!grepl("^(ACT|Green|Labour)  ", labels)], "\n", fixed = TRUE))
  widest <- max(vapply(right, function(t) {
    pt(grid::grobWidth(grid::textGrob(t, gp = grid::gpar(fontsize = 3 * ggplot2::.pt))))
  }, 1))
  widths <- pt(g$widths)
  expect_gt(widths[length(widths)], widest)
  panel <- g$layout[g$layout$name == "panel", ]
  # (the panel's width is what the fixed widths leave of the picture's)
  expect_gt(560 * 72 / 96 - sum(widths[-(panel$l:panel$r)]), 0.2 * 560 * 72 / 96)
})

test_that("colours may name only some categories; the rest take the default palette", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("ggalluvial")
  # parties, abstention and the categories of balance = "entry_exit"
  s <- simulate_elections(K = 60, I = 3, J = 3, entry = 0.1, exit = 0.05, seed = 7)
  colnames(s$x) <- c("left", "right", "Abstention")
  colnames(s$y) <- c("left", "right", "abstain")
  fit <- tramvel(s$x, s$y, method = "goodman", balance = "entry_exit")
  fill_of <- function(p) {
    boxes <- built_layer(ggplot2::ggplot_build(p), "GeomStratum")
    stats::setNames(boxes$fill, boxes$stratum)
  }
  grey <- function(v) {
    rgb <- grDevices::col2rgb(v)
    rgb[1, ] == rgb[2, ] & rgb[2, ] == rgb[3, ]
  }
  default <- fill_of(plot_flows(fit))
  # greys for what is not a party, on both sides; colours for the parties
  expect_true(all(grey(default[c("o:Abstention", "o:new_voters", "d:abstain", "d:exits")])))
  expect_false(any(grey(default[c("o:left", "o:right")])))
  expect_identical(default[["d:left"]], default[["o:left"]])

  # a partial set: the named categories change, the others keep the default;
  # a name that is no category of the fit is ignored
  partial <- fill_of(plot_flows(fit, colours = c(left = "red", abstain = "black",
                                                 green = "darkgreen")))
  expect_identical(unname(partial[c("o:left", "d:left", "d:abstain")]),
                   c("red", "red", "black"))
  same <- setdiff(names(default), c("o:left", "d:left", "d:abstain"))
  expect_identical(partial[same], default[same])
})
