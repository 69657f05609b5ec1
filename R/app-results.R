# The app's results: the line that says how the table was made, the choice
# of a group, and the tabs (each a module of its own: app-tab-*.R).

app_results_ui <- function(id) {
  shiny::uiOutput(shiny::NS(id, "results"))
}

# `state$result` is the last fit (app_fit_server()). Returns the reactives
# the tabs share: `result`, `group` (the group shown, NULL for all units),
# `intervals` (the group's confint()) and `cells` (app_cells()).
app_results_server <- function(id, state) {
  shiny::moduleServer(id, function(input, output, session) {
    h <- shiny::tags
    group <- shiny::reactive({
      g <- input$group
      r <- state$result
      if (is.null(r) || is.null(g) || !nzchar(g) || !g %in% names(r$fit$groups)) NULL else g
    })
    # a new fit shows all its units first
    shiny::observeEvent(state$result, {
      shiny::updateSelectInput(session, "group", selected = "")
    })
    intervals <- shiny::reactive({
      r <- state$result
      shiny::req(r)
      g <- group()
      if (is.null(g)) return(r$ci)
      shiny::withProgress(message = "Intervals for the group...", app_confint(r$fit, g))
    })
    cells <- shiny::reactive({
      r <- state$result
      shiny::req(r)
      app_cells(r$fit, group(), tryCatch(intervals(), error = function(e) NULL))
    })

    output$results <- shiny::renderUI({
      r <- state$result
      if (is.null(r)) {
        return(h$div(class = "text-muted", style = "margin-top: 1em",
                     "The estimated table, the diagrams and the downloads appear here."))
      }
      groups <- names(r$fit$groups)
      shiny::tagList(
        h$p(id = "fit-done", class = "small text-muted",
            paste0("Estimated from ", n_units(dim(r$fit$counts)[3L]), " in ",
                   formatC(r$seconds, format = "f", digits = 1), " s, by the method ",
                   r$fit$steps, if (identical(r$fit$method, "auto")) " (chosen by \"auto\")",
                   ". More under Diagnostics.")),
        if (length(r$warnings)) {
          h$div(id = "fit-said", class = "alert alert-warning py-2 small",
                paste0("The fit gave ", if (length(r$warnings) == 1L) "a message" else
                         paste(length(r$warnings), "messages"), ": see Diagnostics."))
        },
        if (length(groups)) {
          shiny::selectInput(session$ns("group"), "Table for",
                             c("All units" = "", stats::setNames(groups, groups)))
        },
        # The tabs' modules are the app's own (app_server()), with ids of
        # their own: not inside this module's namespace.
        shiny::tabsetPanel(
          id = session$ns("tabs"),
          shiny::tabPanel("Table", value = "table", app_table_tab_ui("table")),
          shiny::tabPanel("Flow diagram", value = "flows", app_plot_tab_ui("flows_tab", "flows")),
          shiny::tabPanel("Heat map", value = "heatmap", app_plot_tab_ui("heatmap_tab", "heatmap")),
          shiny::tabPanel("Diagnostics", value = "diagnostics", app_diagnostics_tab_ui("diagnostics")),
          shiny::tabPanel("Downloads", value = "downloads", app_downloads_tab_ui("downloads"))))
    })
    list(result = shiny::reactive(state$result), group = group, intervals = intervals,
         cells = cells)
  })
}
