# The Shiny app of run_app(): its page (app_ui()) and its server
# (app_server()), which put together the modules of the steps (app-step-*.R)
# and of the results and their tabs (app-results.R, app-tab-*.R).
# inst/app/app.R builds the app from these two, so that shiny::testServer()
# can drive the server directly.

app_css <- "
body { font-size: 15px; }
.transfer-table td, .transfer-table th { text-align: right; white-space: nowrap; padding: 4px 8px; }
.transfer-table th:first-child { text-align: left; }
.transfer-table thead th { white-space: normal; min-width: 4.5em; max-width: 9em; vertical-align: bottom; }
.transfer-table .ci { font-size: 0.78em; color: #555; }
/* many destinations: smaller type and padding, so that ten columns fit
   beside the settings at 1280 pixels */
.transfer-table.compact { font-size: 0.85em; }
.transfer-table.compact td, .transfer-table.compact th { padding: 3px 4px; }
.transfer-table.compact thead th { min-width: 3.5em; }
.transfer-table tr.total td, .transfer-table td.total { font-weight: 600; }
.table-wrap { overflow-x: auto; max-width: 100%; }
.plot-box { min-width: 560px; }
.app-text { white-space: pre-wrap; margin-top: 0.3em; }
.step-title { margin-top: 0.6em; font-size: 1.1rem; font-weight: 600; }
.matching { font-size: 0.9em; }
.shiny-input-checkboxgroup .shiny-options-group { columns: 2; }
.downloads .btn { margin: 0 6px 6px 0; }
#status .progress { height: 1.2rem; }
.lead-note { color: #444; }
.nowrap { white-space: nowrap; }
.matching div + div { margin-top: 0.4em; }
@media (max-width: 576px) {
  .transfer-table { font-size: 0.85em; }
  .transfer-table td, .transfer-table th { padding: 3px 4px; }
}
"

# Refuses a file larger than the limit before it is sent (Shiny would
# otherwise send it and then fail with a bare error), and tells the server
# which file it was, so that the page can say so in words.
app_js <- function(max_bytes) {
  paste0("
function tramvelTooBig(files, id, ev) {
  for (var i = 0; files && i < files.length; i++) {
    var f = files[i];
    if (f.size > ", format(max_bytes, scientific = FALSE), ") {
      ev.stopImmediatePropagation();
      ev.stopPropagation();
      ev.preventDefault();
      Shiny.setInputValue('oversized', {input: id, name: f.name, size: f.size},
                          {priority: 'event'});
      return true;
    }
  }
  return false;
}
document.addEventListener('change', function (ev) {
  var el = ev.target;
  if (!el || el.type !== 'file' || !el.files) return;
  if (tramvelTooBig(el.files, el.id, ev)) el.value = '';
}, true);
// files dropped on a file box
document.addEventListener('drop', function (ev) {
  var box = ev.target && ev.target.closest && ev.target.closest('.shiny-input-container');
  var input = box && box.querySelector('input[type=file]');
  if (input && ev.dataTransfer) tramvelTooBig(ev.dataTransfer.files, input.id, ev);
}, true);
// Brings the progress, the error or the results into view: on a long page
// (and on a phone, where they come after the settings) they are out of sight.
$(document).on('shiny:connected', function () {
  Shiny.addCustomMessageHandler('tramvel-show', function (id) {
    setTimeout(function () {
      var el = document.getElementById(id);
      if (el) el.scrollIntoView({block: 'start'});
    }, 50);
  });
});
")
}

app_ui <- function() {
  h <- shiny::tags
  max_bytes <- getOption("tramvel.app.max_bytes", 25 * 1024^2)
  theme <- if (has_package("bslib")) bslib::bs_theme(version = 5, primary = "#1f5f8b")
  shiny::fluidPage(
    theme = theme,
    title = "tramvel: vote transfers",
    h$head(h$style(shiny::HTML(app_css)), h$script(shiny::HTML(app_js(max_bytes))),
           h$meta(name = "viewport", content = "width=device-width, initial-scale=1")),
    h$h2("Vote transfers between two elections"),
    h$p(class = "lead-note",
        "Load the results of two elections, one row per polling unit, and",
        "estimate how the voters of each party at the first election split",
        "at the second (the R package tramvel, function tramvel())."),
    shiny::sidebarLayout(
      shiny::sidebarPanel(
        width = 4,
        app_data_ui("data", max_bytes),
        app_columns_ui("columns"),
        h$div(class = "step-title", "3. Fit"),
        app_change_ui("change"),
        app_fit_ui("fit")
      ),
      shiny::mainPanel(
        width = 8,
        app_status_ui("fit"),
        app_results_ui("results")
      )
    )
  )
}

# The steps hand on what they know: the data to the columns, both to the
# change of the rolls, all three to the fit (app_fit_input()), whose result
# the results and their tabs show. `state` holds what several modules set
# or read: a file refused as too large, the running fit and its progress,
# the last result, error and note.
app_server <- function(input, output, session) {
  state <- shiny::reactiveValues(oversized = NULL, running = FALSE, progress = NULL,
                                 result = NULL, error = NULL, note = NULL)
  # (set by the page's script, for any file box)
  shiny::observeEvent(input$oversized, {
    o <- input$oversized
    state$oversized <- app_too_big(o$name, o$size, getOption("tramvel.app.max_bytes", 25 * 1024^2))
  })
  data <- app_data_server("data", state)
  # (the matching box of the columns step depends on step 3 too)
  columns <- app_columns_server("columns", data, fit_input = function() fit_input())
  change <- app_change_server("change", data, columns)
  app_one_role(columns, change)
  fit_input <- shiny::reactive({
    shiny::req(data$ready())
    app_fit_input(data$files(), identical(data$source(), "one"), columns$chosen(),
                  change$chosen())
  })
  app_fit_server("fit", state, fit_input)
  results <- app_results_server("results", state)
  app_table_tab_server("table", results)
  app_plot_tab_server("flows_tab", results, "flows")
  app_plot_tab_server("heatmap_tab", results, "heatmap")
  app_diagnostics_tab_server("diagnostics", results)
  app_downloads_tab_server("downloads", results)
}
