# Registered routines and the conversion of their arguments.

# Routine table ----------------------------------------------------------------

test_that("the four routines are registered as .Call routines, in order, then the package's own", {
  routines <- getDLLRegisteredRoutines("tramvel")
  expect_identical(
    names(routines$.Call),
    c("_tramvel_IPF_cpp", "_tramvel_IPF2_cpp", "_tramvel_reweighting_pjk_cpp",
      "_tramvel_reweighting_pjk_Yule_cpp", "_tramvel_reweighting_independence_cpp",
      "_tramvel_release_free_memory", "_tramvel_spread_table", "_tramvel_sum_add",
      "_tramvel_sum_scale", "_tramvel_em_fit", "_tramvel_fit_units")
  )
  expect_identical(
    unname(vapply(routines$.Call, function(r) r$numParameters, 0L)),
    c(4L, 4L, 8L, 8L, 12L, 0L, 2L, 3L, 3L, 7L, 8L)
  )
  expect_length(routines$.C, 0L)
  expect_length(routines$.Fortran, 0L)
  expect_length(routines$.External, 0L)
})

test_that("dynamic symbol lookup is off and routines are found by their registered names", {
  dll <- getLoadedDLLs()[["tramvel"]]
  expect_false(unclass(dll)$dynamicLookup)
  seed <- matrix(c(1, 2, 3, 4), 2L)
  expect_identical(
    .Call("_tramvel_IPF_cpp", seed, c(4, 6), c(3, 7), 1e-9, PACKAGE = "tramvel"),
    IPF_cpp(seed, c(4, 6), c(3, 7), 1e-9)
  )
  # An exported symbol that is not a registered routine is not found.
  expect_error(getNativeSymbolInfo("R_init_tramvel", "tramvel"))
  expect_s3_class(getNativeSymbolInfo("_tramvel_IPF_cpp", "tramvel"),
                  "NativeSymbolInfo")
})

# Conversion failures ------------------------------------------------------------

# Small valid arguments of each routine, to be spoiled one at a time.
ipf_args <- function() {
  list(seed = matrix(c(1, 2, 3, 4), 2L), col_targets = c(4, 6),
       row_targets = c(3, 7), tol = 1e-9)
}
reweighting_args <- function() {
  inp <- random_reweighting_input(2L, 3L, 2L, seed = 1L)
  list(vjk = inp$vjk, dims = inp$dims, ref_row = 1L, ref_col = 1L,
       link = "probit", row_margins = inp$row_margins,
       col_margins = inp$col_margins, tol = 1e-6)
}

not_compatible_class <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
not_a_matrix_class <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")

test_that("conversion failures give Rcpp's texts and condition classes", {
  cases <- list(
    # IPF routines
    list("ipf", "tol", NULL, "Expecting a single value: [extent=0].", not_compatible_class),
    list("ipf", "tol", c(1e-6, 1e-6), "Expecting a single value: [extent=2].", not_compatible_class),
    list("ipf", "tol", "0.1", "Not compatible with requested type: [type=character; target=double].", not_compatible_class),
    list("ipf", "seed", c(1, 2, 3, 4), "Not a matrix.", not_a_matrix_class),
    list("ipf", "seed", data.frame(a = c(1, 2), b = c(3, 4)),
         "Not compatible with requested type: [type=list; target=double].", not_compatible_class),
    list("ipf", "seed", matrix(letters[1:4], 2L),
         "Not compatible with requested type: [type=character; target=double].", not_compatible_class),
    list("ipf", "col_targets", list(4, 6),
         "Not compatible with requested type: [type=list; target=double].", not_compatible_class),
    list("ipf", "row_targets", "3",
         "Not compatible with requested type: [type=character; target=double].", not_compatible_class),
    # Reweighting routines
    list("rw", "tol", NULL, "Expecting a single value: [extent=0].", not_compatible_class),
    list("rw", "tol", c(0.1, 0.2), "Expecting a single value: [extent=2].", not_compatible_class),
    list("rw", "tol", "a", "Not compatible with requested type: [type=character; target=double].", not_compatible_class),
    list("rw", "link", 1, "Expecting a single string value: [type=double; extent=1].", not_compatible_class),
    list("rw", "link", c("logit", "probit"), "Expecting a single string value: [type=character; extent=2].", not_compatible_class),
    list("rw", "link", NULL, "Expecting a single string value: [type=NULL; extent=0].", not_compatible_class),
    list("rw", "link", list("logit"), "Expecting a single string value: [type=list; extent=1].", not_compatible_class),
    list("rw", "ref_row", "1", "Not compatible with requested type: [type=character; target=integer].", not_compatible_class),
    list("rw", "ref_row", 1:2, "Expecting a single value: [extent=2].", not_compatible_class),
    list("rw", "ref_col", NULL, "Expecting a single value: [extent=0].", not_compatible_class),
    list("rw", "dims", c("2", "3", "2"), "Not compatible with requested type: [type=character; target=integer].", not_compatible_class),
    list("rw", "dims", list(2, 3, 2), "Not compatible with requested type: [type=list; target=integer].", not_compatible_class),
    list("rw", "vjk", as.character(1:12), "Not compatible with requested type: [type=character; target=double].", not_compatible_class),
    list("rw", "vjk", NULL, "Not compatible with requested type: [type=NULL; target=double].", not_compatible_class),
    list("rw", "row_margins", c(1, 2, 3, 4), "Not a matrix.", not_a_matrix_class),
    list("rw", "col_margins", data.frame(a = 1:2, b = 1:2, c = 1:2),
         "Not compatible with requested type: [type=list; target=double].", not_compatible_class)
  )
  routines <- list(
    ipf = list(IPF_cpp = IPF_cpp, IPF2_cpp = IPF2_cpp),
    rw = list(reweighting_pjk_cpp = reweighting_pjk_cpp,
              reweighting_pjk_Yule_cpp = reweighting_pjk_Yule_cpp)
  )
  for (case in cases) {
    args <- if (case[[1]] == "ipf") ipf_args() else reweighting_args()
    args[case[[2]]] <- list(case[[3]])
    for (name in names(routines[[case[[1]]]])) {
      label <- paste0(name, ": ", case[[2]], " -> ", case[[4]])
      cnd <- tryCatch(do.call(routines[[case[[1]]]][[name]], args),
                      error = function(e) e)
      expect_true(inherits(cnd, "error"), label = label)
      expect_identical(conditionMessage(cnd), case[[4]], label = label)
      expect_identical(class(cnd), case[[5]], label = label)
      expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"),
                       label = label)
    }
  }
})

# Accepted conversions -------------------------------------------------------------

test_that("an integer or logical seed arrives as a double matrix with its names", {
  seed <- matrix(1:6, 2L, dimnames = list(c("a", "b"), c("x", "y", "z")))
  for (fit in list(IPF_cpp, IPF2_cpp)) {
    res <- fit(seed, c(3, 7, 11), c(9, 12), 1e-9)
    expect_identical(typeof(res), "double")
    expect_identical(dim(res), c(2L, 3L))
    expect_identical(dimnames(res), dimnames(seed))
    expect_identical(res, fit(seed + 0, c(3, 7, 11), c(9, 12), 1e-9))
  }
  lseed <- matrix(c(TRUE, FALSE, TRUE, TRUE), 2L)
  expect_identical(IPF_cpp(lseed, c(1, 2), c(2, 1), 1e-9),
                   IPF_cpp(lseed + 0, c(1, 2), c(2, 1), 1e-9))
})

test_that("integer, logical and double scalars are converted like R's coercion", {
  seed <- matrix(c(1, 2, 3, 4), 2L)
  for (fit in list(IPF_cpp, IPF2_cpp)) {
    expect_identical(fit(seed, c(4, 6), c(3, 7), TRUE), fit(seed, c(4, 6), c(3, 7), 1))
    expect_identical(fit(seed, c(4, 6), c(3, 7), 0L), fit(seed, c(4, 6), c(3, 7), 0))
    # Integer targets are converted to double.
    expect_identical(fit(seed, c(4L, 6L), c(3L, 7L), 1e-9),
                     fit(seed, c(4, 6), c(3, 7), 1e-9))
  }

  inp <- random_reweighting_input(3L, 3L, 3L, seed = 2L)
  for (fun in list(reweighting_pjk_cpp, reweighting_pjk_Yule_cpp)) {
    run <- function(ref_row, ref_col = 1L, dims = inp$dims, tol = 1e-6) {
      fun(inp$vjk, dims, ref_row, ref_col, "logit", inp$row_margins,
          inp$col_margins, tol)
    }
    # A double reference is truncated towards zero: 2.9 is row 2, not 3.
    expect_identical(run(2.9), run(2L))
    expect_false(identical(run(2L), run(3L)))
    expect_identical(run(1L, ref_col = 3.999), run(1L, ref_col = 3L))
    expect_identical(run(TRUE), run(1L))
    # Double dims are truncated too.
    expect_identical(run(1L, dims = c(3.7, 3.2, 3.9)), run(1L))
    expect_identical(run(1L, tol = 1L), run(1L, tol = 1))
  }
})
