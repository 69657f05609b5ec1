# The app's Flow diagram and Heat map tabs (one module, used twice), and
# the drawing of each picture, which the downloads share.

# Drawn at least 560 pixels wide: narrower, the labels and the caption run
# off the picture; on a phone the diagram scrolls.
app_plot_tab_ui <- function(id, what = c("flows", "heatmap")) {
  what <- match.arg(what)
  h <- shiny::tags
  h$div(class = "table-wrap", h$div(class = "plot-box",
    shiny::plotOutput(shiny::NS(id, what), height = if (what == "flows") "520px" else "480px")))
}

# `results` is app_results_server()'s result; `what` the picture.
app_plot_tab_server <- function(id, results, what = c("flows", "heatmap")) {
  what <- match.arg(what)
  shiny::moduleServer(id, function(input, output, session) {
    output[[what]] <- shiny::renderPlot({
      shiny::req(results$result())
      app_draw(what, results$result(), results$group())
    }, res = 96)
  })
}

# Draws the flow diagram or the heat map of the fit `r` (a result of the
# app, with the fit and its intervals) for the group `group` (NULL: all
# units) on the current device.
app_draw <- function(what, r, group = NULL) {
  if (what == "flows") {
    print(if (is.null(group)) plot_flows(r$fit) else plot_flows(r$fit, group = group))
  } else if (is.null(group)) {
    plot(r$fit, intervals = r$ci)
  } else {
    plot(r$fit, group = group)
  }
}
