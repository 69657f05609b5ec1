# The app's Downloads tab: the table as CSV, the pictures as PNG and PDF,
# and the R script that reproduces the fit.

app_downloads_tab_ui <- function(id) {
  ns <- shiny::NS(id)
  h <- shiny::tags
  h$div(class = "downloads",
    h$h5("The table"),
    shiny::downloadButton(ns("dl_long"), "CSV, one row per cell"),
    shiny::downloadButton(ns("dl_wide"), "CSV, one row per origin"),
    h$h5("Diagrams"),
    shiny::downloadButton(ns("dl_flows_png"), "Flow diagram (PNG)"),
    shiny::downloadButton(ns("dl_flows_pdf"), "Flow diagram (PDF)"),
    shiny::downloadButton(ns("dl_heat_png"), "Heat map (PNG)"),
    shiny::downloadButton(ns("dl_heat_pdf"), "Heat map (PDF)"),
    h$h5("R script"),
    h$p(class = "small text-muted",
        "Reproduces this fit with tramvel() on your file(s); run it next to them."),
    shiny::downloadButton(ns("dl_script"), "R script"))
}

# `results` is app_results_server()'s result.
app_downloads_tab_server <- function(id, results) {
  shiny::moduleServer(id, function(input, output, session) {
    file_stub <- function() {
      g <- results$group()
      paste0("tramvel-transfers", if (!is.null(g)) paste0("-", gsub("[^A-Za-z0-9_-]+", "_", g)))
    }
    output$dl_long <- shiny::downloadHandler(
      filename = function() paste0(file_stub(), ".csv"),
      content = function(file) utils::write.csv(results$cells(), file, row.names = FALSE))
    output$dl_wide <- shiny::downloadHandler(
      filename = function() paste0(file_stub(), "-wide.csv"),
      content = function(file) utils::write.csv(app_wide(results$cells()), file, row.names = FALSE))
    picture <- function(what, type, width, height) {
      shiny::downloadHandler(
        filename = function() paste0(file_stub(), "-", what, ".", type),
        content = function(file) {
          if (type == "png") {
            grDevices::png(file, width = width * 96, height = height * 96, res = 96)
          } else {
            grDevices::pdf(file, width = width, height = height)
          }
          on.exit(grDevices::dev.off())
          app_draw(what, results$result(), results$group())
        })
    }
    output$dl_flows_png <- picture("flows", "png", 10, 7)
    output$dl_flows_pdf <- picture("flows", "pdf", 10, 7)
    output$dl_heat_png <- picture("heatmap", "png", 9, 6)
    output$dl_heat_pdf <- picture("heatmap", "pdf", 9, 6)
    output$dl_script <- shiny::downloadHandler(
      filename = function() "tramvel-fit.R",
      content = function(file) {
        r <- results$result()
        s <- r$fit_input
        writeLines(app_script(s$script, s$by, r$settings$balance, r$settings$method,
                              groups = s$groups, group = results$group(),
                              gross = r$settings$gross), file)
      })
  })
}
