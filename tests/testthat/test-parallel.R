# Faults of the plan's workers during run_fits(): a worker that dies, and
# an interrupt while workers run fits. Both must leave a plan on which the
# next parallel call works.

label <- function(i) paste("test fit", i)

test_that("a dead worker stops the call with an error that says what to do next", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  # item 2 kills the worker running it (the chunk of items 1 and 2)
  killer <- function(i) {
    if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
    Sys.sleep(0.1)
    i
  }
  cl <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE), add = TRUE)
  cases <- list(
    list(plan = list("multisession", workers = 2),
         next_works = TRUE,
         says = "tramvel has restarted the workers of your plan: running the call again works."),
    list(plan = list("cluster", workers = cl),
         next_works = FALSE,
         says = "call future::plan() again (with a new cluster) before the next call.")
  )
  for (case in cases) {
    do.call(future::plan, case$plan)
    err <- tryCatch(tramvel:::run_fits(as.list(1:4), killer, label, "test fits"),
                    error = function(e) conditionMessage(e))
    expect_match(err, "^A parallel worker died while running the test fits \\(.*failed to")
    expect_match(err, case$says, fixed = TRUE)
    expect_match(err, "No partial result is returned.", fixed = TRUE)
    if (case$next_works) {
      expect_identical(tramvel:::run_fits(as.list(1:4), function(i) 2 * i, label, "test fits"),
                       as.list(2 * (1:4)))
    }
  }
})

test_that("an interrupt ends the workers running the fits and the next call works", {
  old <- two_workers()
  on.exit(future::plan(old), add = TRUE)
  parent <- Sys.getpid()
  noted <- tempfile("pids-")
  dir.create(noted)
  on.exit(unlink(noted, recursive = TRUE), add = TRUE)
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
    tryCatch(tramvel:::run_fits(as.list(1:4), slow, label, "slow fits"),
             interrupt = function(e) "interrupted"),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_identical(got, "interrupted")
  expect_match(said, "Interrupted: tramvel stopped the workers running the slow fits and restarted the workers of your plan.",
               fixed = TRUE, all = FALSE)
  pids <- as.integer(list.files(noted))
  expect_true(length(pids) >= 1L)
  alive <- function() any(vapply(pids, function(p) isTRUE(tools::pskill(p, 0L)), logical(1)))
  for (i in 1:50) if (alive()) Sys.sleep(0.1)
  expect_false(alive())
  setTimeLimit(elapsed = 60, transient = TRUE)
  on.exit(setTimeLimit(), add = TRUE)
  expect_identical(tramvel:::run_fits(as.list(1:4), function(i) 2 * i, label, "test fits"),
                   as.list(2 * (1:4)))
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
