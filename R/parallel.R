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
#
# Given `combine`, the fits are streamed instead, for fits that return
# large results (whole cubes): each is sent as its own future, made by
# make_item(items[[i]]) only when it is sent, no more fits are sent than
# the plan has workers, and every result is handed to combine(result, i),
# in the order of `items`, as soon as it is in, and then let go. The calling
# session then holds the results of one fit and the items of one fit per
# worker at a time, whatever the number of fits. run_fits() returns NULL.
# Streamed fits may draw no random numbers (`seed` must not be TRUE); they
# are sent with future's random-number checks off, since the native
# routines touch the random state (Rcpp saves and restores it around every
# call) without drawing from it.
#
# Faults of the plan's workers are not left to the next call. future, once
# a worker has died or a call has been interrupted, keeps waiting for the
# lost results, so that every later parallel call fails or blocks. On an
# interrupt (Ctrl-C) or a dead worker, run_fits() therefore ends the local
# worker processes that were running its fits and sets the user's plan
# again, which starts fresh workers, then passes the interrupt on or stops
# with an error that says so. A worker that died between calls is found
# before any fit is sent (check_workers()), and the workers are started
# afresh without a word.
run_fits <- function(items, fun, label, what, seed = 1L, combine = NULL,
                     make_item = identity) {
  if (!length(items)) return(if (is.null(combine)) list())
  stopifnot(is.null(combine) || !isTRUE(seed))
  # future_lapply advances the caller's random state even when given a
  # fixed seed; fits that draw nothing leave it as it was, so that the
  # state after a call does not depend on how many calls the fits took.
  if (!isTRUE(seed)) {
    env <- globalenv()
    had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
    old_seed <- if (had_seed) get(".Random.seed", envir = env, inherits = FALSE)
    on.exit(if (had_seed) {
      assign(".Random.seed", old_seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }, add = TRUE)
  }
  in_session <- plan_in_session()
  if (!in_session) check_workers()
  # Each worker notes its process id here when it starts a fit, so that
  # the processes running these fits can be ended on a fault. After a fault
  # the ledger stays (in the session's temporary directory), marked stopped,
  # so that a worker of the old plan that only now starts a fit skips it.
  # (Fits in this session need none: thousands of small fits by group
  # would each make and remove a directory for nothing.)
  ledger <- tempfile("tramvel-workers-")
  if (!in_session) dir.create(ledger)
  on.exit(if (!stopped(ledger)) unlink(ledger, recursive = TRUE), add = TRUE)
  # Progress is the outermost call's: fits run within a fit of another
  # call (a reference pair within a group's fit, a bootstrap replicate's
  # final fitting) report none of their own, so that what shows is how
  # many groups or replicates are done, not a bar that starts again for
  # every one of them.
  within <- isTRUE(getOption("tramvel.within_fit"))
  body <- function() {
    step <- if (within) function(...) invisible() else progressr::progressor(steps = length(items))
    guarded <- guard_fit(fun, step, ledger, Sys.getpid())
    results <- withCallingHandlers(
      tryCatch(
        if (is.null(combine)) {
          future.apply::future_lapply(items, guarded, future.seed = seed,
                                      future.label = "tramvel-%d")
        } else {
          stream_fits(items, guarded, make_item, function(result, i) {
            stop_if_failed(list(result), items[i], label)
            combine(result, i)
          })
        },
        error = function(e) {
          if (inherits(e, "tramvel_fit_failed")) stop(e)
          stop_if_workers_lack_package()
          if (!inherits(e, "FutureError")) {
            stop("The ", what, " could not be run: ", conditionMessage(e),
                 call. = FALSE)
          }
          restarted <- restart_workers(ledger)
          stop("A parallel worker died while running the ", what, " (",
               short_reason(conditionMessage(e)), "). ",
               if (restarted) {
                 "tramvel has restarted the workers of your plan: running the call again works."
               } else {
                 paste("The plan's workers cannot be restarted by tramvel: call",
                       "future::plan() again (with a new cluster) before the next call.")
               },
               " No partial result is returned.", call. = FALSE)
        }
      ),
      interrupt = function(e) {
        # Runs before the interrupt goes on to the caller's handlers.
        if (!plan_in_session()) {
          restarted <- restart_workers(ledger)
          message(if (restarted) {
            paste0("Interrupted: tramvel stopped the workers running the ", what,
                   " and restarted the workers of your plan.")
          } else {
            paste0("Interrupted: the workers of your cluster may still be running ",
                   "the ", what, "; call future::plan() again (with a new cluster) ",
                   "before the next parallel call.")
          })
        }
      }
    )
    stop_if_failed(results, items, label)
    results
  }
  if (interactive() && length(items) > 1L && !within) progressr::with_progress(body()) else body()
}

# Stops with an error naming the first of `results` (of the fits of `items`)
# that failed.
stop_if_failed <- function(results, items, label) {
  failed <- vapply(results, inherits, logical(1), "tramvel_failed_fit")
  if (any(failed)) {
    stop_if_workers_lack_package()
    first <- which(failed)[1L]
    # the fit's own message without its full stop, which the sentence adds
    why <- sub("[.]\\s*$", "", results[[first]]$message)
    msg <- paste0("The ", label(items[[first]]), " failed: ", why,
                  if (sum(failed) > 1L) paste0(" (and ", sum(failed) - 1L, " more failed)"),
                  ". No partial result is returned.")
    stop(structure(class = c("tramvel_fit_failed", "error", "condition"),
                   list(message = msg, call = NULL)))
  }
  invisible()
}

# The streaming of run_fits(): guarded(make_item(items[[i]])) for every i,
# each result handed to combine(result, i) in order. In this session on the
# sequential plan; otherwise one future per fit, with at most one fit per
# worker sent ahead of the one awaited. Once 8 MB or more of items sent and
# results combined have been let go, a full garbage collection frees their
# memory before more arrive. Futures still out when this stops early (an error,
# an interrupt) are collected if they are done; the fault handling of
# run_fits() deals with the rest.
stream_fits <- function(items, guarded, make_item, combine) {
  n <- length(items)
  in_session <- plan_in_session()
  ahead <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  ahead <- if (is.finite(ahead)) max(1, ahead) else n
  futures <- vector("list", n)
  on.exit(for (f in futures) {
    if (!is.null(f)) {
      tryCatch(if (future::resolved(f)) future::value(f), error = function(e) NULL)
    }
  }, add = TRUE)
  # bytes of items and results let go since the last collection
  let_go <- 0
  send <- function(i) {
    item <- make_item(items[[i]])
    let_go <<- let_go + utils::object.size(item)
    futures[[i]] <<- future::future(guarded(item),
                                    globals = list(guarded = guarded, item = item),
                                    seed = NULL, label = sprintf("tramvel-%d", i))
  }
  receive <- function(i) {
    f <- futures[[i]]
    futures[i] <<- list(NULL)
    future::value(f)
  }
  sent <- 0L
  for (i in seq_len(n)) {
    while (!in_session && sent < n && sent < i - 1 + ahead) {
      sent <- sent + 1L
      send(sent)
    }
    result <- if (in_session) guarded(make_item(items[[i]])) else receive(i)
    let_go <- let_go + utils::object.size(result)
    combine(result, i)
    result <- NULL
    if (let_go >= 2^23) {
      gc(verbose = FALSE)
      let_go <- 0
    }
  }
  invisible()
}

# The function each worker runs: `fun` with its errors caught, then one
# step of progress. Made here, not inside run_fits(), so that what travels
# to the workers with it is `fun`, `step` and the ledger's paths only (a
# closure carries its whole defining frame with it). A worker on this
# machine (it can see the ledger) notes its process id and host before each
# fit, then skips the fit if the call has meanwhile been stopped by a fault;
# in the calling session itself (sequential plan) nothing is noted.
#
# The note comes before the check, and restart_workers() marks the ledger
# stopped before it reads it, so that every worker either is noted in time
# to be ended or sees the mark: none goes on running a fit of a call that
# has stopped.
guard_fit <- function(fun, step, ledger, parent) {
  force(fun)
  force(step)
  force(ledger)
  force(parent)
  # Workers may not have tramvel installed (a cluster of the user's): the
  # function below calls base R only.
  mark <- stop_mark(ledger)
  function(item) {
    pid <- Sys.getpid()
    if (pid != parent && dir.exists(ledger)) {
      try(writeLines(Sys.info()[["nodename"]], file.path(ledger, pid)), silent = TRUE)
      if (file.exists(mark)) {
        return(structure(list(message = "the call was stopped"), class = "tramvel_failed_fit"))
      }
    }
    # (the fit runs as one within a call of run_fits(), here or on a worker)
    old <- options(tramvel.within_fit = TRUE)
    on.exit(options(old))
    out <- tryCatch(fun(item), error = function(e) structure(
      list(message = conditionMessage(e)), class = "tramvel_failed_fit"))
    options(old)
    step()
    out
  }
}

# Workers that cannot load tramvel (started with library paths that lack
# the library it was loaded from here, as after `library(tramvel, lib.loc =
# )`) fail every fit, with errors that say nothing of the cause. After fits
# failed, one small future asks a worker of the plan whether it can load
# the package; if it cannot, this stops with an error that says so and how
# to fix it. Nothing is asked while fits succeed, nor on the sequential
# plan, nor when the question itself fails.
stop_if_workers_lack_package <- function() {
  if (plan_in_session()) return(invisible())
  probe <- tryCatch({
    f <- future::future(list(ok = requireNamespace("tramvel", quietly = TRUE),
                             paths = .libPaths()),
                        globals = FALSE, packages = NULL, seed = NULL,
                        label = "tramvel-probe")
    future::value(f)
  }, error = function(e) NULL)
  if (!is.list(probe) || !identical(probe$ok, FALSE)) return(invisible())
  here <- dirname(getNamespaceInfo("tramvel", "path"))
  stop("The workers of your future plan cannot load tramvel: it was loaded ",
       "here from '", here, "', which is not among the workers' library ",
       "paths (", paste0("'", encodeString(probe$paths), "'", collapse = ", "), "). Workers find packages on ",
       "`.libPaths()`, not through `library(lib.loc = )`: run ",
       "`.libPaths(c(\"", here, "\", .libPaths()))`, then set your plan again ",
       "with future::plan(), and repeat the call. No partial result is returned.",
       call. = FALSE)
}

# TRUE when the plan runs futures in this R session (sequential), where
# there are no workers to restart.
plan_in_session <- function() {
  inherits(future::plan("next"), "uniprocess")
}

# Marks `ledger` stopped, so that no worker starts another fit of the call,
# ends the worker processes noted in it that run on this machine (not
# this session), then sets the user's plan again so that its workers are
# started afresh and future forgets the lost futures. Returns FALSE, having
# ended nothing, when the plan uses a cluster object the user made, which
# tramvel can neither end nor restart.
restart_workers <- function(ledger) {
  file.create(stop_mark(ledger))
  strategy <- future::plan("next")
  if (inherits(formals(strategy)$workers, "cluster")) return(FALSE)
  here <- Sys.info()[["nodename"]]
  for (pid in suppressWarnings(as.integer(list.files(ledger)))) {
    host <- tryCatch(readLines(file.path(ledger, pid), warn = FALSE),
                     error = function(e) "")
    if (!is.na(pid) && pid != Sys.getpid() && identical(host, here)) {
      tools::pskill(pid, tools::SIGKILL)
    }
  }
  restart_plan()
}

# Makes sure that every worker of the plan is alive before a call sends it
# fits. A worker process may die between calls (ended by the user or by the
# system when memory runs short); future would then fail the next call as
# soon as it sent that worker a fit, and the call would seem to have killed
# it. On a plan whose workers are R processes that live from one future to
# the next (multisession, cluster), every worker is asked for its process
# id first (one empty future each, a few milliseconds). When one does not
# answer, the workers that did are ended (when they run on this machine)
# and the plan is set again, which starts all of them afresh: the call then
# runs as if nothing had happened. A cluster the user made tramvel can
# neither end nor restart, so then the call stops and says what happened.
# Other plans (sequential, multicore, batch schedulers) start their workers
# for every future and are not asked.
check_workers <- function() {
  strategy <- future::plan("next")
  if (!inherits(strategy, "cluster")) return(invisible())
  n <- suppressWarnings(as.numeric(future::nbrOfWorkers()))
  if (!is.finite(n) || n < 1) return(invisible())
  fault <- NULL
  note <- function(e) {
    fault <<- fault %||% e
    NULL
  }
  # All futures are sent before any answer is collected, so that each goes
  # to a worker of its own.
  futures <- list()
  for (i in seq_len(n)) {
    f <- tryCatch(
      future::future(c(Sys.getpid(), Sys.info()[["nodename"]]), globals = FALSE,
                     packages = NULL, seed = NULL, label = "tramvel-check"),
      FutureError = note)
    if (is.null(f)) break
    futures[[i]] <- f
  }
  answers <- lapply(futures, function(f) tryCatch(future::value(f), FutureError = note))
  if (is.null(fault)) return(invisible())
  if (inherits(formals(strategy)$workers, "cluster")) {
    stop("A worker of the cluster of your future plan has died since it last ran ",
         "(", short_reason(conditionMessage(fault)), "), and tramvel cannot restart ",
         "a cluster you made: call future::plan() again with a new cluster. ",
         "Nothing was run.", call. = FALSE)
  }
  here <- Sys.info()[["nodename"]]
  for (a in answers) {
    pid <- suppressWarnings(as.integer(a[1L]))
    if (length(a) == 2L && !is.na(pid) && identical(a[[2L]], here) &&
        pid != Sys.getpid()) {
      tools::pskill(pid, tools::SIGKILL)
    }
  }
  if (!restart_plan()) {
    stop("A worker of your future plan has died since it last ran (",
         short_reason(conditionMessage(fault)), "), and setting the plan again ",
         "failed: call future::plan() again before the next call. Nothing was run.",
         call. = FALSE)
  }
  invisible()
}

# Sets the user's plan (every level of it) again, which ends its workers and
# starts fresh ones; FALSE when that fails.
restart_plan <- function() {
  strategies <- future::plan("list")
  tryCatch({
    suppressWarnings(future::plan(strategies))
    # The old workers' connections, those of a dead worker among them, are
    # no longer referenced but still open: R would close each at some later
    # garbage collection, with a warning ("closing unused connection") in
    # the middle of the user's next output. They are closed now, by a
    # collection whose finalizers' warnings are dropped (finalizers run
    # outside any handler, so suppressWarnings() cannot catch them).
    quiet <- options(warn = -1)
    on.exit(options(quiet), add = TRUE)
    gc(verbose = FALSE)
    TRUE
  }, error = function(e) FALSE)
}

# The mark of a ledger whose call has stopped on a fault (a dot file, so
# that listing the ledger's process ids does not see it).
stop_mark <- function(ledger) file.path(ledger, ".stopped")
stopped <- function(ledger) file.exists(stop_mark(ledger))

# The gist of a FutureError's message: its first sentence and the reason
# it reports, in at most about 200 characters.
short_reason <- function(msg) {
  first <- sub("(\\.|\n).*$", "", msg)
  reason <- regmatches(msg, regexpr("The reason reported was [^.]*", msg))
  out <- paste(c(first, sub("The reason reported was", "reason:", reason)),
               collapse = "; ")
  if (nchar(out) > 200L) paste0(substr(out, 1L, 197L), "...") else out
}

# The units 1..K in blocks for work done unit by unit: `per_worker` blocks
# per worker of the user's plan when there are enough units to pay for
# sending them, one block otherwise. Each unit is handled on its own, so the
# blocks cannot change a result.
unit_chunks <- function(K, per_worker = 1L) {
  workers <- future::nbrOfWorkers()
  if (workers > 1L && K >= 1000L) {
    blocks <- min(K %/% 250L, workers * per_worker)
    split(seq_len(K), ceiling(seq_len(K) / ceiling(K / blocks)))
  } else {
    list(seq_len(K))
  }
}
