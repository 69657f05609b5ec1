# Method "em": maximum likelihood of the multinomial model by EM. In every
# unit each person of origin g moves to destination c with probability
# p[g, c], independently, with one table p shared by all units; only the
# units' margins are seen. The native routine (src/em_fit.cpp) alternates
# the E-step (every unit's expected table given its margins under the
# current p) and the M-step (p from the sum of those tables), and returns
# every unit's expected table at the last p; the final fitting then makes
# every unit's table meet both margins exactly.

em_options <- list(estep = "multinomial", start = "independence", tol = 1e-3,
                   max_iter = 10000L)

em_esteps <- c("multinomial", "raking", "saddlepoint", "aggregate", "leave_one_out", "exact")
em_starts <- c("independence", "uniform", "goodman")

# The exact E-step enumerates every table with a unit's margins: refused
# when some unit may have more than this many.
em_exact_max_tables <- 1e5

# The floor of the regression start: EM never moves a cell that starts at 0,
# so the regression's zeros are raised to this share (and the rows
# normalised again) before the first step.
em_start_floor <- 1e-3

check_em <- function(options, x, y) {
  options$estep <- check_choice(options$estep, em_esteps, "estep")
  options$start <- check_choice(options$start, em_starts, "start")
  options$tol <- check_number(options$tol, "tol", min = 0)
  options$max_iter <- as.integer(check_number(
    options$max_iter, "max_iter", min = 1, max = 1e6, whole = TRUE,
    what = "a whole number from 1 to 1,000,000"))
  if (options$estep == "exact") check_em_exact(x, y)
  options
}

# The exact E-step needs whole counts and units small enough to enumerate.
check_em_exact <- function(x, y) {
  if (any(x != round(x)) || any(y != round(y))) {
    stop("`estep = \"exact\"` needs whole counts: it enumerates the tables of ",
         "whole numbers of people with every unit's margins.", call. = FALSE)
  }
  # an upper bound of the number of tables with the unit's margins: the
  # ways of splitting every origin over the destinations, or every
  # destination over the origins, whichever is fewer
  ways <- function(m, parts) rowSums(lchoose(m + parts - 1, parts - 1))
  tables <- pmin(ways(x, ncol(y)), ways(y, ncol(x)))
  if (any(tables > log(em_exact_max_tables))) {
    worst <- which.max(tables)
    stop("`estep = \"exact\"` enumerates every table with a unit's margins, and ",
         "unit '", shown_names(unit_names(x, y)[worst]), "' (", format_num(sum(x[worst, ])),
         " people) may have about ", format(signif(exp(tables[worst]), 2)),
         " of them; it is for units of a few people (at most ",
         format_num(em_exact_max_tables), " tables a unit). Use ",
         "`estep = \"multinomial\"`.", call. = FALSE)
  }
  invisible()
}

# The starting table: the destinations' shares of all people in every row
# ("independence"), every destination alike ("uniform"), or the regression
# table with its zeros raised to a floor ("goodman").
em_start_table <- function(start, x, y) {
  I <- ncol(x)
  J <- ncol(y)
  if (start == "uniform") return(matrix(1 / J, I, J))
  if (start == "independence") {
    shares <- colSums(y) / sum(y)
    return(matrix(shares, I, J, byrow = TRUE))
  }
  P <- unname(goodman_table(x, y))
  P <- pmax(P, em_start_floor)
  P / rowSums(P)
}

fit_em <- function(x, y, options) {
  if (!is.double(x)) storage.mode(x) <- "double"
  if (!is.double(y)) storage.mode(y) <- "double"
  P0 <- em_start_table(options$start, x, y)
  native_estep <- switch(options$estep, multinomial = "mean", raking = "raking", saddlepoint = "saddlepoint",
                         aggregate = "aggregate", leave_one_out = "others",
                         exact = "exact")
  # (the counts go as they are: the routine reads their dimensions only,
  # and copies without names would add two K-row matrices to the peak)
  res <- .Call(`_tramvel_em_fit`, x, y, P0, native_estep,
               as.double(options$tol), as.integer(options$max_iter),
               if (options$estep == "saddlepoint") 5L else 1L)
  table <- res$table
  dimnames(table) <- list(colnames(x), colnames(y))
  at_cap <- res$iter >= options$max_iter && res$change > options$tol
  # (the cube leaves the routine's result before it is handed on, so that
  # the final fitting holds its only reference and overwrites it in place
  # instead of copying it)
  cube <- res$cube
  res$cube <- NULL
  out <- list(cube = handed_over("cube"), iter = res$iter, iter_cap = options$max_iter,
              table = table, change = res$change,
              describe = describe_em(options, res$iter, at_cap, res$change))
  if (options$estep == "exact") out$loglik <- res$loglik
  out
}

describe_em <- function(options, iter = NULL, at_cap = FALSE, change = NULL) {
  estep <- switch(options$estep,
    multinomial = "multinomial E-step",
    leave_one_out = "multinomial E-step without the person (leave_one_out)",
    raking = "raking E-step",
    saddlepoint = "raking E-step with the saddlepoint correction",
    aggregate = "aggregate multinomial E-step",
    exact = "exact E-step"
  )
  paste0("maximum likelihood by EM (em): ", estep, ", ", options$start, " start",
         if (!is.null(iter)) {
           if (at_cap) {
             paste0("; stopped at the cap of ", iter, " iterations (max_iter) with ",
                    "the table still moving by ", format(signif(change, 2)),
                    " > tol = ", format(options$tol))
           } else {
             paste0("; ", iter, if (iter == 1L) " iteration" else " iterations",
                    " to tol = ", format(options$tol))
           }
         })
}

register_method(
  "em", options = em_options, check = check_em, fit = fit_em,
  describe = function(options, x, y) describe_em(options)
)
