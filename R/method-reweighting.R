# Methods "bvn" and "yule": the pairwise reweighting. Every unit starts from
# its independence table (or the regression table fitted to its margins);
# the native routine of the cell step (reweighting_pjk_cpp() for "bvn",
# reweighting_pjk_Yule_cpp() for "yule") then gives every pair of a
# non-reference row and a non-reference column one association, estimated
# across all units, and writes it into every unit's table. With several
# reference rows or columns, a fit runs for every combination and the
# per-unit tables are combined.

reweighting_options <- list(link = "probit", ref_row = NULL, ref_col = NULL,
                            start = "independence", combine = "mean",
                            tol = 1e-6)

tol_what <- "a single finite non-negative number"

# The most sweeps the native routines run (their fixed cap).
reweighting_cap <- 10L

# The options checked, with the reference categories as names (NULL: every
# category).
check_reweighting <- function(options, x, y) {
  options$link <- check_choice(options$link, c("probit", "logit"), "link")
  options$start <- check_choice(options$start, c("independence", "goodman"), "start")
  options$combine <- check_choice(options$combine, c("mean", "median"), "combine")
  # (an infinite `tol` would stop the reweighting before its first pass)
  options$tol <- check_number(options$tol, "tol", min = 0, what = tol_what)
  options$ref_row <- colnames(x)[resolve_refs(options$ref_row, colnames(x), "ref_row", "origin")]
  options$ref_col <- colnames(y)[resolve_refs(options$ref_col, colnames(y), "ref_col", "destination")]
  options
}

# Runs the reweighting once for every combination of reference row and
# reference column and combines the fitted cubes cell by cell: their mean,
# or their median (which the final fitting fits to the margins again). The
# routines see the counts divided by the mean unit total and rounded to a
# fine grid (scale_free_counts(), R/grid.R), so that nothing they do
# depends on the unit in which the counts are given: a cell they set to 0
# stays 0, and whether a cell near 0 lands on it must not turn on the last
# bits of a quotient. Their warnings are gathered and given once.
#
# A fit's cube joins the mean as soon as it is in (run_fits() streams them),
# so that the calling session holds the running sum and one fit's cube, not
# every fit's: at national scale each cube is hundreds of megabytes. The
# median needs every cube at once.
fit_reweighting <- function(x, y, options, cell_step) {
  check_qnorm()
  K <- nrow(x)
  I <- ncol(x)
  J <- ncol(y)
  ref_row <- match(options$ref_row, colnames(x))
  ref_col <- match(options$ref_col, colnames(y))
  combine <- options$combine
  scale <- mean(rowSums(x))
  # (a regression start is regression's fitted shares: its cells held at 0
  # are exact zeros at any scale, the others differ in their last bits only)
  start <- switch(options$start,
    independence = NULL,
    goodman = as.vector(run_method("goodman", x, y)$cube) /
      rep(rowSums(x), each = I * J)
  )
  iter <- matrix(NA_integer_, length(ref_row), length(ref_col),
                 dimnames = list(options$ref_row, options$ref_col))
  n_fits <- length(iter)
  pairs <- expand.grid(a = seq_along(ref_row), b = seq_along(ref_col))
  pairs <- pairs[order(pairs$a, pairs$b), ]
  items <- Map(c, ref_row[pairs$a], ref_col[pairs$b])
  # The margins as the routines see them: on small problems made once here
  # (thousands of small fits by group would make them again for every
  # pair), on large ones by each fit where it runs, from the counts: made
  # here and sent with every fit, they raised the peak of the calling
  # session on 2 workers by 0.8 cubes at 200,000 units.
  counts <- if (large_problem(x, y)) {
    list(x = x, y = y, scale = scale)
  } else {
    scale_free_counts(x, y, scale)[c("x", "y")]
  }
  fit_pair <- pair_fitter(cell_step, start, c(I, J, K), options$link, counts, options$tol)
  counts <- NULL
  label <- function(pair) {
    paste0("fit with reference row '", colnames(x)[pair[1L]],
           "' and reference column '", colnames(y)[pair[2L]], "'")
  }
  # A `qnorm` of the user's lives in this session only: workers would use
  # R's own, so such fits stay in this session to give the same result on
  # every plan.
  if (!qnorm_is_stock()) {
    old <- future::plan("sequential")
    on.exit(future::plan(old), add = TRUE)
  }
  warned <- character()
  fits_warned <- 0L
  keep <- if (combine == "median") vector("list", n_fits)
  total <- if (combine == "mean") running_sum(I * J * K)
  take <- function(res, fit) {
    warned <<- c(warned, res$warned)
    fits_warned <<- fits_warned + (length(res$warned) > 0L)
    if (is.null(total)) keep[[fit]] <<- res$value$vjk.array else total$add(res$value$vjk.array)
    iter[pairs$a[fit], pairs$b[fit]] <<- res$value$iter
  }
  run_fits(items, fit_pair, label, "reference-pair fits", combine = take)
  gathered_warning("The reweighting", fits_warned, n_fits, warned)
  if (combine == "median") {
    cube <- apply(do.call(cbind, keep), 1L, stats::median)
    return(list(cube = array(cube * scale, c(I, J, K)), iter = iter,
                iter_cap = reweighting_cap))
  }
  total$scale(n_fits, scale)
  cube <- total$value()
  dim(cube) <- c(I, J, K)
  list(cube = handed_over("cube"), iter = iter, iter_cap = reweighting_cap)
}

# One reference-pair fit of the reweighting, with its warnings collected.
# Made by a function of its own so that a worker receives only the data the
# fit needs. `start` is the start cube, or NULL for every unit's
# independence table; `counts` holds the margins as the routines see them
# (scale_free_counts()) as `x` and `y`, or the counts with their `scale`,
# from which the fit makes them. The independence start is never made as a
# cube of its own: reweighting_independence() writes it straight into the
# cube the native routine returns, so that the fit holds its result cube
# only (at national scale, with the running sum of the fits before it, that
# is two cubes in the calling session, not three). A given start cube
# (`start = "goodman"`) goes to the registered routine of the cell step.
pair_fitter <- function(cell_step, start, dims, link, counts, tol) {
  force(cell_step)
  force(start)
  force(dims)
  force(link)
  force(counts)
  force(tol)
  function(pair) {
    free <- if (is.null(counts$scale)) counts else
      scale_free_counts(counts$x, counts$y, counts$scale)
    rows <- free$x
    cols <- free$y
    free <- NULL
    collect_before_fit(rows, cols)
    collect_warnings(if (is.null(start)) {
      # (the independence start from the same numbers: a unit's shares)
      reweighting_independence(cell_step, rows, cols, dims, pair[1L], pair[2L], link,
                               rows, cols, tol)
    } else {
      routine <- switch(cell_step, bvn = reweighting_pjk_cpp,
                        yule = reweighting_pjk_Yule_cpp)
      routine(start, dims, pair[1L], pair[2L], link, rows, cols, tol)
    })
  }
}

describe_reweighting <- function(options, x, y, cell_step) {
  I <- length(options$ref_row)
  J <- length(options$ref_col)
  refs <- if (I * J == 1L) {
    paste0("row '", options$ref_row, "', column '", options$ref_col, "'")
  } else {
    paste0(if (I == ncol(x)) "every row" else paste0("rows ", quote_list(options$ref_row)),
           " and ",
           if (J == ncol(y)) "every column" else paste0("columns ", quote_list(options$ref_col)),
           " (", I * J, " fits, ", if (identical(options$combine, "median")) "their median" else "averaged", ")")
  }
  paste0("pairwise reweighting, ", if (cell_step == "yule") "Yule-type" else "bivariate-normal",
         " (", cell_step, "), on the ", options$link, " scale, starting from ",
         if (identical(options$start, "goodman")) "regression's table" else "independence",
         "; reference categories: ", refs)
}

# Constants of confint()'s calibrated intervals (inst/study/intervals.R),
# by cell step and references: every pair, and (Yule only, the branch of
# method = "auto" for 2 x 2 tables and large contextual problems) every row
# with the largest column. Other references get the fallback.
reweighting_intervals <- list(
  bvn = list(every = c(full = 2.90, cheap = 3.77)),
  yule = list(every = c(full = 2.10, cheap = 2.60),
              every_row_largest_column = c(full = 2.59, cheap = 3.01))
)

interval_reweighting <- function(options, x, y, cell_step) {
  every_row <- setequal(options$ref_row, colnames(x))
  refs <- if (every_row && setequal(options$ref_col, colnames(y))) {
    "every"
  } else if (every_row && identical(options$ref_col, colnames(y)[largest_category(y)])) {
    "every_row_largest_column"
  } else {
    "other"
  }
  reweighting_intervals[[cell_step]][[refs]]
}

for (cell_step in c("bvn", "yule")) {
  local({
    step <- cell_step
    register_method(
      step, options = reweighting_options, check = check_reweighting,
      fit = function(x, y, options) fit_reweighting(x, y, options, step),
      describe = function(options, x, y) describe_reweighting(options, x, y, step),
      interval = function(options, x, y) interval_reweighting(options, x, y, step)
    )
  })
}
rm(cell_step)
