# Hostile argument sets for the registered routines, used by
# tools/fuzz.R. Case `id` of a run with seed `seed` is built from its own
# random stream, so any single case can be rebuilt without the others.
#
# A case is list(id, routine, args, env, what):
#   routine  one of the names in `fuzz_routines`
#   args     the unnamed arguments, in .Call order
#   env      settings the child applies around the call: `warn` (the value
#            of options(warn)), `qnorm` and `pnorm2d` (names of replacement
#            callbacks, see tools/fuzz-child.R, or NULL)
#   what     a short description of how the case was made

fuzz_routines <- c("IPF_cpp", "IPF2_cpp", "reweighting_pjk_cpp",
                   "reweighting_pjk_Yule_cpp", "em_fit")

# The routines drawn for the random cases of the first four (every fifth
# case after their sweep goes to em_fit instead, so that every other case
# is the very case it was before em_fit joined: a run with a given seed
# keeps trying what it tried).
fuzz_first_routines <- fuzz_routines[1:4]
fuzz_em_every <- 5L

fuzz_arg_names <- list(
  IPF_cpp = c("seed", "col_targets", "row_targets", "tol"),
  IPF2_cpp = c("seed", "col_targets", "row_targets", "tol"),
  reweighting_pjk_cpp = c("vjk", "dims", "ref_row", "ref_col", "link",
                          "row_margins", "col_margins", "tol"),
  reweighting_pjk_Yule_cpp = c("vjk", "dims", "ref_row", "ref_col", "link",
                               "row_margins", "col_margins", "tol"),
  em_fit = c("x", "y", "start", "estep", "tol", "max_iter", "passes")
)

fuzz_em_esteps <- c("raking", "saddlepoint", "aggregate", "mean", "others", "exact")

# Replacement callbacks the child knows by name.
fuzz_qnorm_variants <- c("error", "character", "empty", "na", "long", "gc",
                         "inf", "list", "null", "warn", "complex", "raw",
                         "integer", "named")
fuzz_pnorm2d_variants <- c("error", "character", "empty", "nonfunction",
                           "gc", "negative", "nan", "above_one", "long",
                           "null")

# Values planted into numeric data.
fuzz_special_values <- c(NA, NaN, Inf, -Inf, -1, -1e308, 1e308,
                         .Machine$double.xmax, 5e-324, 0, -0, 1, 2, 1e-300)

# ---------------------------------------------------------------------------
# Values of every R type
# ---------------------------------------------------------------------------

# The R types tried in every position. "matrix" variants carry a dim.
fuzz_types <- c("NULL", "logical", "integer", "double", "complex",
                "character", "raw", "list", "data.frame", "function",
                "builtin", "environment", "factor", "symbol", "language",
                "expression", "pairlist", "NA", "NA_integer", "NA_real",
                "NA_character", "s4", "externalptr", "array3")

# Types for which the length does not matter.
fuzz_lengthless <- c("NULL", "function", "builtin", "environment", "symbol",
                     "language", "s4", "externalptr")

# A value of `type` with `n` elements (a matrix of `n` cells when
# `as_matrix`).
fuzz_value <- function(type, n, as_matrix = FALSE) {
  n <- max(0L, as.integer(n))
  shape <- function(x) {
    if (as_matrix && n > 0L) {
      nr <- if (n %% 2L == 0L) 2L else 1L
      dim(x) <- c(nr, n %/% nr)
    } else if (as_matrix) {
      dim(x) <- c(0L, 0L)
    }
    x
  }
  switch(type,
    "NULL" = NULL,
    logical = shape(sample(c(TRUE, FALSE, NA), n, replace = TRUE)),
    integer = shape(sample(c(-3L, 0L, 1L, 2L, 5L, NA, .Machine$integer.max),
                           n, replace = TRUE)),
    double = shape(sample(c(runif(6), fuzz_special_values), n, replace = TRUE)),
    complex = shape(complex(real = runif(n), imaginary = sample(c(0, 1), n, TRUE))),
    character = shape(sample(c("1", "logit", "probit", "", NA, "0.5"), n, TRUE)),
    raw = shape(as.raw(sample(0:255, n, replace = TRUE))),
    list = shape(as.list(runif(n))),
    data.frame = as.data.frame(matrix(runif(2 * max(n, 1L)), ncol = 2L))[
      seq_len(n) %% 2L == 0L | n < 2L, , drop = FALSE],
    "function" = function(...) 1,
    builtin = sum,
    environment = list2env(list(a = 1, b = "x")),
    factor = shape(factor(sample(c("a", "b"), n, replace = TRUE))),
    symbol = as.name("qnorm"),
    language = quote(f(x, 1)),
    expression = as.expression(lapply(seq_len(n), function(i) quote(x + 1))),
    pairlist = if (n == 0L) pairlist() else as.pairlist(as.list(seq_len(n))),
    "NA" = rep(NA, n),
    NA_integer = rep(NA_integer_, n),
    NA_real = rep(NA_real_, n),
    NA_character = rep(NA_character_, n),
    s4 = methods::new("standardGeneric"),
    externalptr = fuzz_external_pointer(),
    array3 = array(runif(max(n, 1L) * 2L), c(max(n, 1L), 1L, 2L)),
    stop("unknown type ", type)
  )
}

# A (null) external pointer.
fuzz_external_pointer <- function() methods::new("externalptr")

# ---------------------------------------------------------------------------
# Valid-ish inputs
# ---------------------------------------------------------------------------

pick <- function(x, n = 1L) x[sample.int(length(x), n, replace = TRUE)]

# Evaluates one of its arguments, chosen at random; the others are never
# evaluated (some are costly for large inputs).
one_of <- function(...) ...elt(sample.int(...length(), 1L))

# Plants up to three special values into the double data of `x` (dim kept).
plant_values <- function(x, p = 1) {
  if (!is.double(x) || length(x) == 0L || runif(1) > p) return(x)
  at <- sample.int(length(x), min(length(x), sample(1:3, 1)))
  x[at] <- pick(fuzz_special_values, length(at))
  x
}

random_tol <- function() {
  pick(list(0, 1e-12, 1e-8, 1e-6, 1e-3, 0.01, 0.5, 1, 10))[[1]]
}

ipf_base <- function() {
  nr <- pick(c(0L, 1L, 1:6, 2:4), 1)
  nc <- pick(c(0L, 1L, 1:6, 2:4), 1)
  seed <- matrix(pick(list(runif(nr * nc), rexp(nr * nc) * 10,
                           sample(0:3, nr * nc, TRUE) + 0))[[1]], nr, nc)
  total <- runif(1, 0.5, 100)
  row_t <- runif(nr); row_t <- total * row_t / sum(row_t)
  col_t <- runif(nc); col_t <- total * col_t / sum(col_t)
  if (runif(1) < 0.3) col_t <- col_t * runif(1, 0.5, 2)  # inconsistent totals
  list(seed, col_t, row_t, random_tol())
}

reweighting_base <- function() {
  I <- pick(c(1L, 2L, 2L, 3L, 3L, 4L), 1)
  J <- pick(c(1L, 2L, 2L, 3L, 3L, 4L), 1)
  K <- pick(c(0L, 1L, 2L, 3L, 4L, 6L, 8L), 1)
  rows <- matrix(sample(1:60, K * I, TRUE) + 0, K, I)
  cols <- matrix(0, K, J)
  for (k in seq_len(K)) {
    w <- runif(J)
    cols[k, ] <- sum(rows[k, ]) * w / sum(w)
  }
  cube <- numeric(I * J * K)
  for (k in seq_len(K)) {
    t <- outer(rows[k, ], cols[k, ]) * matrix(runif(I * J, 0.5, 1.5), I, J)
    t[runif(I * J) < 0.1] <- 0
    s <- sum(t)
    cube[(k - 1L) * I * J + seq_len(I * J)] <- if (s > 0) t / s else t
  }
  list(cube, c(I, J, K), sample.int(I, 1), sample.int(J, 1),
       pick(c("probit", "logit")), rows, cols,
       pick(list(1e-6, 1e-4, 1e-3, 0, 0.1, -1))[[1]])
}

# Method "em"'s routine: counts of K units (small ones for the exact
# E-step, whose work grows with the number of tables of a unit's margins),
# a start table, and few iterations.
em_base <- function() {
  I <- pick(c(1L, 2L, 2L, 3L, 4L), 1)
  J <- pick(c(1L, 2L, 2L, 3L, 4L), 1)
  K <- pick(c(0L, 1L, 2L, 3L, 5L, 8L), 1)
  estep <- pick(fuzz_em_esteps)
  most <- if (estep == "exact") 4L else 60L
  x <- matrix(sample(0:most, K * I, TRUE) + 0, K, I)
  y <- matrix(0, K, J)
  for (k in seq_len(K)) {
    if (J > 0L) y[k, ] <- tabulate(sample.int(J, sum(x[k, ]), TRUE), J)
  }
  if (estep != "exact" && runif(1) < 0.3) y <- y * runif(1, 0.5, 2)  # fractional
  start <- matrix(runif(I * J), I, J)
  start[runif(I * J) < 0.15] <- 0
  list(x, y, start / pmax(rowSums(start), 1e-300), estep, random_tol(),
       pick(c(1L, 2L, 5L, 20L)), pick(c(1L, 1L, 2L, 5L)))
}

base_args <- function(routine) {
  if (startsWith(routine, "IPF")) ipf_base() else if (routine == "em_fit") em_base()
  else reweighting_base()
}

# ---------------------------------------------------------------------------
# Mutations of one position
# ---------------------------------------------------------------------------

# A hostile value for position `pos` (a name from fuzz_arg_names) given the
# current arguments.
hostile_for <- function(routine, pos, args) {
  ipf <- startsWith(routine, "IPF")
  nm <- fuzz_arg_names[[routine]]
  cur <- args[[match(pos, nm)]]
  need <- length(cur)
  # Any type at a few lengths, including one shorter than what is there.
  any_type <- function() {
    type <- pick(fuzz_types)
    n <- pick(c(0L, 1L, 2L, max(0L, need - 1L), need))
    fuzz_value(type, n, as_matrix = runif(1) < 0.3)
  }
  I <- if (!ipf) args[[2]][1] else NA
  J <- if (!ipf) args[[2]][2] else NA
  switch(pos,
    seed = one_of(
      any_type(), as.vector(cur), t(cur), cur[0, , drop = FALSE],
      cur[, 0, drop = FALSE], matrix(numeric(0), 0, 0),
      matrix(numeric(0), 0L, pick(c(1e5, 1e6, 2e7))),
      matrix(numeric(0), pick(c(1e5, 1e6, 2e7)), 0L),
      plant_values(cur), cur * 0, -cur, {storage.mode(cur) <- "integer"; cur},
      matrix(NA, nrow(cur), ncol(cur)), matrix(NaN, 1, 1),
      matrix(1e308, 2, 2), matrix(5e-324, 3, 2),
      structure(cur, dimnames = list(NULL, NULL), class = "foo", extra = 1),
      array(cur, c(dim(cur), 1L)),
      if (length(dim(cur)) == 2L && ncol(cur) < 1000L) as.data.frame(cur) else cur),
    col_targets = , row_targets = , vjk = one_of(
      any_type(), cur[-1], cur[0], c(cur, 1, 2), plant_values(cur),
      plant_values(cur), rep(pick(fuzz_special_values), need), -cur,
      cur * 1e300, matrix(cur, 1L), {storage.mode(cur) <- "integer"; cur},
      rep(0, need), if (pos == "vjk") cur * 5 else cur[1]),
    dims = one_of(
      any_type(), integer(0), args[[2]][1], args[[2]][1:2],
      c(args[[2]], 7L), c(0L, J, 1L), c(I, 0L, 1L), c(I, J, 0L), c(0L, 0L, 0L),
      c(-1L, J, 1L), c(I, -2L, 1L), c(I, J, -1L), c(NA, J, 1L), c(I, NA, 2L),
      c(I, J, NA), rep(.Machine$integer.max, 3),
      c(.Machine$integer.max, .Machine$integer.max, 0L),
      c(.Machine$integer.max, .Machine$integer.max, 1L),
      c(65536L, 65536L, 65536L), c(46341L, 46341L, 2L), c(1L, 1L, 2^31 - 1),
      c(I + 1L, J, args[[2]][3]), c(I, J + 1L, args[[2]][3]),
      c(I, J, args[[2]][3] + 1L), c(J, I, args[[2]][3]),
      as.double(args[[2]]) + 0.9, c(1e10, 1, 1), c(NaN, 1, 1), c(Inf, 2, 2),
      as.character(args[[2]]), as.complex(args[[2]]), as.raw(args[[2]]),
      seq_len(3L), args[[2]] > 0),
    ref_row = , ref_col = {
      n <- if (pos == "ref_row") I else J
      one_of(any_type(), 0L, -1L, NA_integer_, n + 1L, n + 100L,
                .Machine$integer.max, -.Machine$integer.max, 2.9, n + 0.5,
                1e10, -1e10, NaN, Inf, -Inf, TRUE, FALSE, "1", c(1L, 1L),
                integer(0), as.raw(1), 1+0i, 1+1i, factor("1"))
    },
    link = one_of(any_type(), character(0), c("logit", "probit"),
                     NA_character_, "logit", "Logit", "logit ", "", "probit",
                     strrep("x", 1e5), "\u00e9logit", "logit\u00e9", factor("logit"),
                     list("logit"), 1, TRUE, as.name("logit"),
                     c(a = "logit")),
    x = , y = , start = one_of(
      any_type(), as.vector(cur), t(cur), cur[-1, , drop = FALSE],
      cur[, -1, drop = FALSE], cur[0, , drop = FALSE], plant_values(cur),
      plant_values(cur), cur * 0, -cur, matrix(1, 1, 1), cur * 1e308,
      {storage.mode(cur) <- "integer"; cur}, {if (length(cur)) cur[1, 1] <- NA; cur},
      cur + 0.5, cur * 1e6, as.data.frame(cur), array(cur, c(dim(cur), 1L))),
    estep = one_of(any_type(), character(0), fuzz_em_esteps, NA_character_,
                   pick(fuzz_em_esteps), "Raking", "", strrep("x", 1e5), factor("mean"),
                   list("mean"), 1, as.name("exact")),
    max_iter = , passes = one_of(any_type(), 0L, -1L, NA_integer_, 1L, 3L,
                                 .Machine$integer.max, 2.5, 1, NaN, TRUE, "1",
                                 c(1L, 2L), integer(0)),
    row_margins = , col_margins = one_of(
      any_type(), as.vector(cur), t(cur), cur[-1, , drop = FALSE],
      cur[, -1, drop = FALSE], cur[0, , drop = FALSE], plant_values(cur),
      plant_values(cur), cur * 0, -cur, matrix(1, 1, 1),
      {storage.mode(cur) <- "integer"; cur}, {cur[1, ] <- 0; cur},
      {if (length(cur)) cur[1, 1] <- NA; cur}, as.data.frame(cur),
      matrix(c(cur, 1), 1L), cur * 1e308),
    tol = one_of(any_type(), NA_real_, NaN, -Inf, Inf, -1, 0, 1e308,
                    -0, 5e-324, NULL, c(1e-6, 1), "0.001", TRUE, 1L, 1+1i,
                    1+0i, as.raw(0), NA, NA_integer_, list(1e-6),
                    matrix(1e-6)),
    stop("unknown position ", pos)
  )
}

# A callback environment for a reweighting case.
random_env <- function(routine) {
  env <- list(warn = if (runif(1) < 0.1) 2L else 0L, qnorm = NULL, pnorm2d = NULL)
  if (!startsWith(routine, "IPF")) {
    if (runif(1) < 0.12) env$qnorm <- pick(fuzz_qnorm_variants)
    if (routine == "reweighting_pjk_cpp" && runif(1) < 0.12)
      env$pnorm2d <- pick(fuzz_pnorm2d_variants)
  }
  env
}

plain_env <- function() list(warn = 0L, qnorm = NULL, pnorm2d = NULL)

# ---------------------------------------------------------------------------
# Cases
# ---------------------------------------------------------------------------

# The sweep: every type of fuzz_types, at lengths 0, 1, 2 (and as a matrix),
# in every position of every routine, the other arguments valid.
fuzz_sweep_specs <- function(routines = fuzz_first_routines) {
  specs <- list()
  for (routine in routines) {
    for (pos in fuzz_arg_names[[routine]]) {
      for (type in fuzz_types) {
        lens <- if (type %in% fuzz_lengthless) 1L else 0:2
        for (n in lens) {
          specs[[length(specs) + 1L]] <- list(routine, pos, type, n, FALSE)
          if (!(type %in% fuzz_lengthless) && n == 2L)
            specs[[length(specs) + 1L]] <- list(routine, pos, type, n, TRUE)
        }
      }
    }
  }
  specs
}

fuzz_case <- function(id, seed, sweep = fuzz_sweep_specs(),
                      em_sweep = fuzz_sweep_specs("em_fit")) {
  set.seed((seed * 1000003 + id) %% .Machine$integer.max, kind = "Mersenne-Twister",
           normal.kind = "Inversion", sample.kind = "Rejection")
  # after the first routines' sweep, every fifth case is em_fit's: its
  # sweep first, then random cases
  em_case <- id > length(sweep) && (id - length(sweep)) %% fuzz_em_every == 0L
  em_number <- (id - length(sweep)) %/% fuzz_em_every
  if (id <= length(sweep) || (em_case && em_number <= length(em_sweep))) {
    s <- if (em_case) em_sweep[[em_number]] else sweep[[id]]
    routine <- s[[1]]
    args <- base_args(routine)
    pos <- match(s[[2]], fuzz_arg_names[[routine]])
    v <- fuzz_value(s[[3]], s[[4]], s[[5]])
    if (is.null(v)) args[pos] <- list(NULL) else args[[pos]] <- v
    return(list(id = id, routine = routine, args = args, env = plain_env(),
                what = sprintf("sweep %s=%s[%d]%s", s[[2]], s[[3]], s[[4]],
                               if (s[[5]]) " matrix" else "")))
  }
  routine <- if (em_case) "em_fit" else pick(fuzz_first_routines)
  args <- base_args(routine)
  nm <- fuzz_arg_names[[routine]]
  kind <- sample(c("valid", "cells", "mutate", "alias", "wild"), 1,
                 prob = c(0.08, 0.22, 0.55, 0.05, 0.10))
  what <- kind
  if (kind == "cells") {
    for (p in which(vapply(args, is.double, NA) & lengths(args) > 1L))
      args[[p]] <- plant_values(args[[p]], 0.6)
  } else if (kind == "mutate") {
    for (m in seq_len(sample(1:3, 1, prob = c(0.6, 0.3, 0.1)))) {
      pos <- pick(nm)
      v <- tryCatch(hostile_for(routine, pos, args),
                    error = function(e) fuzz_value(pick(fuzz_types), pick(0:2)))
      if (is.null(v)) args[match(pos, nm)] <- list(NULL) else args[[match(pos, nm)]] <- v
      what <- paste(what, pos)
    }
  } else if (kind == "alias") {
    # One R object in two positions.
    from <- pick(seq_along(nm)); to <- pick(seq_along(nm))
    args[[to]] <- args[[from]]
    what <- paste(what, nm[from], "->", nm[to])
  } else if (kind == "wild") {
    for (p in seq_along(args)) if (runif(1) < 0.5) {
      v <- fuzz_value(pick(fuzz_types), pick(0:3), runif(1) < 0.3)
      if (is.null(v)) args[p] <- list(NULL) else args[[p]] <- v
    }
  }
  list(id = id, routine = routine, args = args, env = random_env(routine),
       what = what)
}

fuzz_cases <- function(ids, seed) {
  sweep <- fuzz_sweep_specs()
  em_sweep <- fuzz_sweep_specs("em_fit")
  suppressWarnings(lapply(ids, fuzz_case, seed = seed, sweep = sweep, em_sweep = em_sweep))
}
