# Faults of the plan's workers during run_fits(): a worker that dies, and
# an interrupt while workers run fits. Both must leave a plan on which the
# next parallel call works, whether the fits' results come back all at once
# or are streamed to a `combine` function.

label <- function(i) paste("test fit", i)

# run_fits() in both ways, returning the results as a list either way.
modes <- list(
  all_at_once = function(items, fun, what) run_fits(items, fun, label, what),
  streamed = function(items, fun, what) {
    got <- list()
    run_fits(items, fun, label, what, combine = function(result, i) got[[i]] <<- result)
    got
  }
)

test_that("streamed fits are made as they are sent and combined in order", {
  for (plan in list(list("sequential"), list("multisession", workers = 2))) {
    if (plan[[1L]] == "multisession") two_workers() else future::plan("sequential")
    old <- future::plan()
    events <- character()
    run_fits(as.list(1:6), function(item) item$i * 10, label, "test fits",
             make_item = function(i) {
               events <<- c(events, paste("made", i))
               list(i = i)
             },
             combine = function(result, i) {
               expect_identical(result, i * 10)
               events <<- c(events, paste("combined", i))
             })
    combined <- grep("combined", events)
    expect_identical(events[combined], paste("combined", 1:6))
    expect_identical(sort(events[-combined]), paste("made", 1:6))
    # before the i-th result is combined, at most one item per worker
    # beyond the first i - 1 has been made
    workers <- future::nbrOfWorkers()
    for (i in 1:6) {
      made <- sum(grepl("made", events[seq_len(combined[i])]))
      expect_lte(made, i - 1 + workers)
    }
  }
  future::plan("sequential")
})

test_that("a dead worker stops the call with an error that says what to do next", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  # item 2 kills the worker running it (the chunk of items 1 and 2)
  killer <- function(i) {
    if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.1)
    i
  }
  clusters <- list()
  on.exit(for (cl in clusters) try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  # a cluster of the user's own, which tramvel can neither end nor restart
  # whose workers, and any started in their place, can load tramvel, so
  # that the dead worker is the only fault
  old_libs <- Sys.getenv("R_LIBS", NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(old_libs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = old_libs),
          add = TRUE)
  own_cluster <- function() {
    clusters[[length(clusters) + 1L]] <<- parallel::makePSOCKcluster(2)
    future::plan("cluster", workers = clusters[[length(clusters)]])
  }
  cases <- list(
    list(plan = function() future::plan("multisession", workers = 2),
         next_works = TRUE,
         says = "tramvel has restarted the workers of your plan: running the call again works."),
    list(plan = own_cluster,
         next_works = FALSE,
         says = "call future::plan() again (with a new cluster) before the next call.")
  )
  for (case in cases) for (mode in names(modes)) {
    case$plan()
    err <- tryCatch(modes[[mode]](as.list(1:4), killer, "test fits"),
                    error = function(e) conditionMessage(e))
    expect_match(err, "^A parallel worker died while running the test fits \\(.*failed to")
    expect_match(err, case$says, fixed = TRUE)
    expect_match(err, "No partial result is returned.", fixed = TRUE)
    if (case$next_works) {
      expect_identical(modes[[mode]](as.list(1:4), function(i) 2 * i, "test fits"),
                       as.list(2 * (1:4)))
    }
  }
})

test_that("a worker that died between calls is replaced before the next call, which just works", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  # the process ids of the plan's workers: two futures out at once go to
  # different workers
  worker_pids <- function() {
    fs <- lapply(1:2, function(i) future::future(Sys.getpid(), seed = NULL))
    vapply(fs, future::value, integer(1))
  }
  kill_one <- function() {
    pid <- worker_pids()[2L]
    tools::pskill(pid, tools::SIGKILL)
    for (i in 1:50) if (isTRUE(tools::pskill(pid, 0L))) Sys.sleep(0.02)
    pid
  }
  quietly <- function(expr) {
    said <- character()
    value <- withCallingHandlers(expr, condition = function(c) {
      said <<- c(said, conditionMessage(c))
      if (inherits(c, "message")) invokeRestart("muffleMessage")
      if (inherits(c, "warning")) invokeRestart("muffleWarning")
    })
    list(value = value, said = said)
  }
  # run_fits() in both ways
  for (mode in names(modes)) {
    expect_identical(modes[[mode]](as.list(1:4), function(i) 2 * i, "test fits"),
                     as.list(2 * (1:4)))
    dead <- kill_one()
    got <- quietly(modes[[mode]](as.list(1:4), function(i) 2 * i, "test fits"))
    expect_identical(got$value, as.list(2 * (1:4)), label = mode)
    expect_identical(got$said, character(), label = mode)
    expect_false(dead %in% worker_pids())
  }
  # a default fit (reference pairs streamed, units fitted in blocks), the
  # same to the last bit after its worker was replaced
  sim <- simulate_elections(K = 1200, I = 3, J = 3, world = "contextual", seed = 4)
  first <- tramvel(sim$x, sim$y)
  kill_one()
  again <- quietly(tramvel(sim$x, sim$y))
  expect_identical(again$said, character())
  expect_identical(again$value$counts, first$counts)
  expect_identical(again$value$iter, first$iter)
})

test_that("a worker of the user's own cluster that died between calls is named as such", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  future::plan("cluster", workers = cl)
  expect_identical(modes$streamed(as.list(1:2), function(i) i, "test fits"), list(1L, 2L))
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1L]]
  tools::pskill(pid, tools::SIGKILL)
  for (i in 1:50) if (isTRUE(tools::pskill(pid, 0L))) Sys.sleep(0.02)
  ran <- FALSE
  expect_error(modes$streamed(as.list(1:2), function(i) ran <<- TRUE, "test fits"),
               paste0("^A worker of the cluster of your future plan has died since it ",
                      "last ran \\(.*\\), and tramvel cannot restart a cluster you made: ",
                      "call future::plan\\(\\) again with a new cluster\\. Nothing was run\\.$"))
  expect_false(ran)
})

test_that("an interrupt ends the workers running the fits and the next call works", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  parent <- Sys.getpid()
  for (mode in names(modes)) {
    noted <- tempfile("pids-")
    dir.create(noted)
    # the first fit interrupts the calling session, as Ctrl-C would; every
    # fit would otherwise keep its worker busy for a minute
    slow <- function(i) {
      writeLines("", file.path(noted, Sys.getpid()))
      if (i == 1) tools::pskill(parent, tools::SIGINT)
      Sys.sleep(60)
      i
    }
    said <- character()
    got <- withCallingHandlers(
      tryCatch(modes[[mode]](as.list(1:4), slow, "slow fits"),
               interrupt = function(e) "interrupted"),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_identical(got, "interrupted")
    expect_match(said, "Interrupted: tramvel stopped the workers running the slow fits and restarted the workers of your plan.",
                 fixed = TRUE, all = FALSE)
    pids <- as.integer(list.files(noted))
    unlink(noted, recursive = TRUE)
    expect_true(length(pids) >= 1L)
    alive <- function() any(vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1)))
    for (i in 1:200) if (alive()) Sys.sleep(0.1)
    expect_false(alive())
    setTimeLimit(elapsed = 60, transient = TRUE)
    expect_identical(modes[[mode]](as.list(1:4), function(i) 2 * i, "test fits"),
                     as.list(2 * (1:4)))
    setTimeLimit()
  }
})

test_that("a worker notes itself before each fit and starts none once the call has stopped", {
  # A worker that starts a fit just as the calling session handles a fault
  # is either noted in time to be ended, or sees the stop and skips the fit.
  ledger <- tempfile("ledger-")
  dir.create(ledger)
  on.exit(unlink(ledger, recursive = TRUE), add = TRUE)
  ran <- 0L
  as_worker <- tramvel:::guard_fit(function(i) { ran <<- ran + 1L; i }, function() NULL,
                                   ledger, parent = -1L)
  expect_identical(as_worker(5), 5)
  file.create(tramvel:::stop_mark(ledger))
  skipped <- as_worker(6)
  expect_s3_class(skipped, "tramvel_failed_fit")
  expect_identical(ran, 1L)
  expect_identical(list.files(ledger), as.character(Sys.getpid()))
  # in the calling session itself nothing is noted and nothing skipped
  in_session <- tramvel:::guard_fit(function(i) i, function() NULL, ledger, Sys.getpid())
  expect_identical(in_session(7), 7)
})

test_that("fits that draw no random numbers leave the random state as they found it", {
  old <- future::plan("sequential")
  on.exit(future::plan(old), add = TRUE)
  env <- globalenv()
  saved <- if (exists(".Random.seed", envir = env)) get(".Random.seed", envir = env)
  on.exit(if (!is.null(saved)) assign(".Random.seed", saved, envir = env), add = TRUE)
  set.seed(3)
  state <- get(".Random.seed", envir = env)
  tramvel:::run_fits(as.list(1:3), function(i) i, label, "test fits")
  expect_identical(get(".Random.seed", envir = env), state)
  rm(".Random.seed", envir = env)
  tramvel:::run_fits(as.list(1:3), function(i) i, label, "test fits")
  expect_false(exists(".Random.seed", envir = env))
})

test_that("workers that cannot load the package are named as the cause, with the fix", {
  skip_on_cran()
  here <- dirname(getNamespaceInfo("tramvel", "path"))
  # library paths without the one tramvel was loaded from, as workers get
  # them after library(tramvel, lib.loc = ...)
  elsewhere <- setdiff(normalizePath(.libPaths()), normalizePath(here))
  if (length(find.package("tramvel", lib.loc = elsewhere, quiet = TRUE))) {
    skip("tramvel is installed in another library as well")
  }
  local_closed_workers()
  old <- future::plan("multisession", workers = 2, rscript_libs = elsewhere)
  on.exit(future::plan(old), add = TRUE)
  sim <- simulate_elections(K = 12, I = 3, J = 3, seed = 1)
  fit <- tramvel(sim$x, sim$y, method = "goodman")
  expected <- paste0(
    "The workers of your future plan cannot load tramvel: it was loaded here from '",
    here, "', which is not among the workers' library paths (",
    paste0("'", elsewhere, "'", collapse = ", "), "). Workers find packages on ",
    "`.libPaths()`, not through `library(lib.loc = )`: run `.libPaths(c(\"", here,
    "\", .libPaths()))`, then set your plan again with future::plan(), and repeat ",
    "the call. No partial result is returned.")
  # the replicates sent all at once, and the reference-pair fits streamed
  calls <- list(quote(confint(fit, type = "bootstrap", R = 4)),
                quote(tramvel(sim$x, sim$y, method = "yule")))
  for (call in calls) {
    expect_error(eval(call), expected, fixed = TRUE, label = deparse(call))
  }
  # the fix: a plan whose workers get the library paths of this session
  future::plan("multisession", workers = 2)
  set.seed(1)
  expect_s3_class(confint(fit, type = "bootstrap", R = 4), "data.frame")
})
