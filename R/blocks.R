# Work on cube-sized vectors (one cell per origin, destination and unit) in
# blocks, so that a national-scale fit holds few whole cubes at once.
#
# A vectorised R expression over a whole cube allocates a whole cube for
# its result and often one for every intermediate. Done block by block on a
# vector that only one variable refers to, the work writes into that vector
# in place and allocates a block's worth at a time. R would still let those
# blocks' temporaries pile up until its next garbage collection, which on a
# heap of a few cubes may be a cube's worth of memory or more, so the
# blocks' garbage is collected every few blocks (a collection of the
# youngest objects only: a few milliseconds).

# The most cells a block holds: about a megabyte of doubles.
block_cells <- 2^17

# Calls fun(idx) for consecutive blocks `idx` of 1..n of at most `block`
# elements, in order.
by_blocks <- function(n, block, fun) {
  if (n < 1) return(invisible())
  block <- max(1, floor(block))
  starts <- seq(1, n, by = block)
  for (b in seq_along(starts)) {
    fun(seq(starts[b], min(n, starts[b] + block - 1)))
    if (b %% 4L == 0L) gc(verbose = FALSE, full = FALSE)
  }
  invisible()
}

# A running sum of numeric vectors of length `n`, for combining fitted cubes
# one at a time as they arrive: `add(v)` adds `v` cell by cell (`add(v, w)`
# adds `w * v`), `scale(d, f)` turns every cell s into s / d * f, `value()`
# hands the sum over (and the running sum is spent). The sum starts at 0 and
# adds in the order of the calls, so it is the very same double as
# `0 + v1 + v2 + ...` (or `0 + w1 * v1 + w2 * v2 + ...`), and the scaling
# the same as `s / d * f` on the whole vector. Its memory is taken at the
# first `add()`, so that it does not come on top of the work that makes
# the first vector.
running_sum <- function(n) {
  total <- NULL
  made <- function() if (is.null(total)) total <<- numeric(n)
  list(
    add = function(v, weight = NULL) {
      stopifnot(length(v) == n)
      made()
      if (!is.double(v)) v <- as.double(v)
      # in place, by native code: no temporaries (running_sum.cpp)
      .Call(`_tramvel_sum_add`, total, v, if (!is.null(weight)) as.double(weight))
      invisible()
    },
    scale = function(divisor, factor) {
      made()
      .Call(`_tramvel_sum_scale`, total, as.double(divisor), as.double(factor))
      invisible()
    },
    value = function() {
      out <- total %||% numeric(n)
      total <<- NULL
      out
    }
  )
}

# The value of the variable `name` of the calling function, removed from
# its frame: a function that builds a cube in place through a closure (or
# makes any closure) keeps its frame alive, and with it a second reference
# to the cube it returns, so that the caller's first change of the cube
# would copy it. Returned as `handed_over("cube")`, the cube has no other
# reference, and the final fitting overwrites it in place (fit_margins()).
handed_over <- function(name, env = parent.frame()) {
  value <- get(name, envir = env, inherits = FALSE)
  rm(list = name, envir = env)
  value
}

# A holder of one cube (an I x J x K array) that the final fitting reads and
# overwrites unit by unit in place: `adopt(v)` takes the cube (the caller
# then drops its own reference, e.g. `raw$cube <- NULL`, so that the holder
# is its only owner and R changes it without copying it), `unit(k)` and
# `units(ks)` read units, `set_unit(k, v)` and `set_units(ks, v)` write
# them, `take()` hands the cube over (and the holder is spent).
cube_store <- function() {
  cube <- NULL
  list(
    adopt = function(v) {
      cube <<- v
      invisible()
    },
    dim = function() dim(cube),
    set_dim = function(d) {
      dim(cube) <<- d
      invisible()
    },
    unit = function(k) cube[, , k],
    units = function(ks) cube[, , ks, drop = FALSE],
    set_unit = function(k, v) {
      cube[, , k] <<- v
      invisible()
    },
    set_units = function(ks, v) {
      cube[, , ks] <<- v
      invisible()
    },
    take = function() {
      out <- cube
      cube <<- NULL
      out
    }
  )
}

# Collects the garbage of earlier steps (the contextual diagnostic's
# regressions leave about a cube's worth at national scale) before a fit of
# at least `large` cells starts, so that it does not add to the fit's peak,
# and hands the memory freed back to the system: the C library's allocator
# would otherwise keep the temporaries' memory (vectors of K x I and K x J
# doubles, a few tenths of a cube) for itself, and the cubes of the next step,
# each allocated in memory of its own, would come on top of it. Small fits
# skip it: a collection takes some milliseconds.
collect_before_fit <- function(x, y, large = 1e6) {
  if (large_problem(x, y, large)) {
    gc(verbose = FALSE)
    .Call(`_tramvel_release_free_memory`)
  }
  invisible()
}

# Whether the problem of counts `x` (K x I) and `y` (K x J) has a cube of at
# least `large` cells: the size from which the garbage of a step (copies of
# columns, chunks of tables) is worth collecting as it is made. Below it a
# collection costs more time than the memory it frees is worth: on small
# problems (some hundred units) collections were several per cent of a fit.
large_problem <- function(x, y, large = 1e6) {
  as.numeric(ncol(x)) * ncol(y) * nrow(x) >= large
}
