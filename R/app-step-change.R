# Step 3 of the app, first part: what the user knows about the people who
# joined or left the roll between the elections (only the totals, counts
# per unit in columns of the files, or a share of the first roll), and how
# unequal totals are treated.

app_change_ui <- function(id) {
  ns <- shiny::NS(id)
  h <- shiny::tags
  shiny::tagList(
    shiny::radioButtons(ns("change"), "People who joined or left the roll between the elections: what do you know?", c(
      "Only each election's totals" = "totals",
      "How many joined and left in each unit (columns of the files)" = "counts",
      "The share of the first roll that left (one rate for all units)" = "rate")),
    shiny::conditionalPanel(
      "input.change == 'totals'", ns = ns,
      # The shipped example's totals differ: it starts with them counted
      # as new voters and exits, so that its first fit succeeds; other data
      # start with "error" (see app_change_server()).
      shiny::radioButtons(ns("balance"), "Unequal totals", c(
        "Stop with an error (error)" = "error",
        "Count them as new voters and exits (entry_exit)" = "entry_exit",
        "Rescale the second election to the first (rescale)" = "rescale"),
        selected = "entry_exit")),
    shiny::conditionalPanel(
      "input.change == 'counts'", ns = ns,
      shiny::uiOutput(ns("change_columns")),
      shiny::radioButtons(ns("balance_rolls"), "Where first roll + joined \u2212 left is not the second roll", c(
        "Stop with an error" = "error",
        "Rescale the second election to fit (small gaps)" = "rescale")),
      h$p(class = "small text-muted", id = "counts-assumption",
          "Who left is not known by party: the exits are spread over the first",
          "election's parties at rates estimated from all units (see",
          h$span(class = "nowrap", "?tramvel_electorate_change)."))),
    shiny::conditionalPanel(
      "input.change == 'rate'", ns = ns,
      shiny::numericInput(ns("exit_rate"), "Share of the first roll that left, in percent (8 means 8%)",
                          value = NA, min = 0, max = 99.9, step = 0.1),
      h$p(class = "small text-muted", id = "rate-assumption",
          "Each unit lost this share of its first roll, every party alike; who",
          "joined is what makes up its second roll (see",
          h$span(class = "nowrap", "?tramvel_electorate_change)."))))
}

# `data` is app_data_server()'s result, `columns` app_columns_server()'s.
# Returns the reactive `chosen` (the inputs as app_fit_input() takes them),
# the reactives `change$x` and `change$y` (the columns ticked as exits, of
# the first election's data, and as entries, of the second's) and
# `untick(side, columns)`.
app_change_server <- function(id, data, columns) {
  shiny::moduleServer(id, function(input, output, session) {
    h <- shiny::tags
    # The example needs its unequal totals counted as new voters and exits;
    # files of the user's own start from stopping with an error, the
    # package's default, and the matching box says what to choose.
    shiny::observeEvent(data$source(), {
      shiny::updateRadioButtons(session, "balance",
                                selected = if (identical(data$source(), "example")) "entry_exit" else "error")
    }, ignoreInit = TRUE)

    # The columns that count the people who joined (of the second
    # election's data) and left (of the first's).
    output$change_columns <- shiny::renderUI({
      if (!data$ready()) {
        return(h$p(class = "text-muted", "Load the data first."))
      }
      ch <- columns$choices()
      shiny::tagList(
        shiny::checkboxGroupInput(session$ns("entries"), "Joined the roll: columns of the second election's data",
                                  ch$cols_y, selected = character()),
        shiny::checkboxGroupInput(session$ns("exits"), "Left the roll: columns of the first election's data",
                                  ch$cols_x, selected = character()),
        h$p(class = "small text-muted", "A column ticked here is no longer a count of votes (step 2)."))
    })

    untick <- function(side, cols) {
      id <- if (side == "x") "exits" else "entries"
      shiny::updateCheckboxGroupInput(session, id, selected = setdiff(input[[id]], cols))
    }
    list(chosen = shiny::reactive(list(change = input$change %||% "totals", balance = input$balance,
                                       entries = input$entries, exits = input$exits,
                                       rate_pct = input$exit_rate,
                                       balance_rolls = input$balance_rolls)),
         change = list(x = shiny::reactive(input$exits), y = shiny::reactive(input$entries)),
         untick = untick)
  })
}

# Each column has one role: ticked as entries or exits, every such column
# goes from the counts (all of them, not only the one just ticked: the
# counts the server has may not yet show an earlier untick); ticked again
# as a count, only the columns newly ticked go from the entries or exits,
# so that the counts changing because of the first rule take nothing away.
# `columns` and `change` are the two modules' results.
app_one_role <- function(columns, change) {
  for (side in c("x", "y")) local({
    side <- side
    counts <- columns$counts[[side]]
    moved <- change$change[[side]]
    shiny::observeEvent(moved(), {
      taken <- intersect(counts(), moved())
      if (length(taken)) columns$untick(side, taken)
    })
    last <- NULL
    shiny::observeEvent(counts(), ignoreNULL = FALSE, {
      added <- setdiff(counts(), last)
      last <<- counts()
      taken <- intersect(moved(), added)
      if (length(taken)) change$untick(side, taken)
    })
  })
}
