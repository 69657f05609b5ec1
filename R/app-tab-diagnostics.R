# The app's Diagnostics tab: the summary's checks in plain words
# (app_diagnostics()).

app_diagnostics_tab_ui <- function(id) {
  shiny::uiOutput(shiny::NS(id, "diagnostics"))
}

# `results` is app_results_server()'s result.
app_diagnostics_tab_server <- function(id, results) {
  shiny::moduleServer(id, function(input, output, session) {
    output$diagnostics <- shiny::renderUI({
      r <- results$result()
      shiny::req(r)
      lines <- app_diagnostics(r$fit, r$ci, r$warnings)
      shiny::tags$ul(id = "diagnostics-list", lapply(lines, shiny::tags$li))
    })
  })
}
