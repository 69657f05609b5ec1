# Large problems, parallel fits and memory, on a help page of its own so that
# ?tramvel stays short.

#' Large problems, parallel fits and memory
#'
#' How [tramvel()] runs its independent fits on your [future::plan()], and
#' how much memory a fit holds.
#'
#' @section Parallel fits and memory:
#' The independent fits of a call (the reweighting's reference pairs, the
#' final fitting of blocks of units, the replicates of [confint()]) run on
#' the [future::plan()] you set: one after another by default,
#' `future::plan("multisession", workers = 4)` for local workers. The
#' estimate is the same to the last bit on every plan. A cube of estimated
#' counts (origins x destinations x units doubles: 160 MB for a 10 x 10
#' table and 200,000 units) is the unit of memory: fits are added to their
#' mean as each one comes in, each fitted table is written over the
#' method's own, the reweighting's fits build their units' starting tables
#' inside the native routine, and memory freed between steps is handed back
#' to the system, so the default and the reweighting hold about three
#' cubes at most in your session, whatever the number of fits or workers
#' (each worker holds about two more). Measured in a fresh session that reads its data from a file
#' (`bench/memory.R`, 10 x 10), the peak of the default at that size (the
#' local fits) grows by 2.89 times the returned counts at 200,000 units and
#' 2.86 times at 50,000 (sequentially; 2.91 and 2.72 on 2 workers), and
#' that of the Yule reweighting with every row and the largest column by
#' 2.64 and 2.83 times.
#' `combine = "median"` keeps every fit's cube until the end. On an
#' interrupt or a worker that dies, tramvel stops the workers that ran the
#' call's fits and starts your plan's workers afresh, so the next call
#' works; a worker that died between calls is found before the next call
#' sends any work, and your plan's workers are started afresh without a
#' word. With a cluster you made yourself tramvel says what to do instead.
#'
#' @seealso [tramvel()]; [tramvel_methods] for the cost of each method.
#' @name tramvel_parallel
NULL
