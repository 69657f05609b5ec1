# Independent fits (reference pairs, bootstrap replicates) run through
# future.apply, on whatever future::plan() the user has set: sequentially
# by default, on local workers with plan(multisession), on a cluster with
# future.batchtools. Results come back in order and are combined in that
# order in the calling session, so they do not depend on the plan or on
# the number of workers; random numbers (bootstrap) come from future's
# parallel-safe streams, seeded from the caller's state.

# Runs fun(item) for every element of `items` and returns the results in
# order. `label(item)` names a fit in error messages; `seed` is passed to
# future_lapply as future.seed (TRUE for random draws, an integer for fits
# that draw none, so that the caller's random state is left alone). Each
# call of future_lapply sends the data that `fun` refers to once per worker
# (one chunk per worker). Progress is reported through progressr, shown in
# interactive sessions only. A fit that fails stops everything with an error
# naming it; nothing partial is returned.
run_fits <- function(items, fun, label, what, seed = 1L) {
  if (!length(items)) return(list())
  body <- function() {
    guarded <- guard_fit(fun, progressr::progressor(steps = length(items)))
    results <- tryCatch(
      future.apply::future_lapply(items, guarded, future.seed = seed,
                                  future.label = "tramvel-%d"),
      FutureError = function(e) {
        stop("A parallel worker failed while running the ", what, " (",
             conditionMessage(e), "); no partial result is returned.",
             call. = FALSE)
      }
    )
    failed <- vapply(results, inherits, logical(1), "tramvel_failed_fit")
    if (any(failed)) {
      first <- which(failed)[1L]
      stop("The ", label(items[[first]]), " failed: ", results[[first]]$message,
           if (sum(failed) > 1L) paste0(" (and ", sum(failed) - 1L, " more failed)"),
           ". No partial result is returned.", call. = FALSE)
    }
    results
  }
  if (interactive() && length(items) > 1L) progressr::with_progress(body()) else body()
}

# The function each worker runs: `fun` with its errors caught, then one
# step of progress. Made here, not inside run_fits(), so that what travels
# to the workers with it is `fun` and `step` only (a closure carries its
# whole defining frame with it).
guard_fit <- function(fun, step) {
  force(fun)
  force(step)
  function(item) {
    out <- tryCatch(fun(item), error = function(e) structure(
      list(message = conditionMessage(e)), class = "tramvel_failed_fit"))
    step()
    out
  }
}

# How many fits to hand to future_lapply at once when each returns a whole
# cube: bounds the memory of the results held in the calling session.
fits_per_batch <- 16L
