# The tramvel app; start it with tramvel::run_app(). Its page and server
# are functions of the package (R/app-shiny.R).
shiny::shinyApp(ui = tramvel:::app_ui(), server = tramvel:::app_server)
