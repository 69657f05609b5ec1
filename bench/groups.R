# The cost of a fit by groups at national scale: 10 x 10 categories,
# 10,000 units in 70 groups (regions of 100 to 190 units, each moving by a
# table of its own), with the default method, sequentially and on 2 local
# workers; the target is at most 90 seconds on 2 workers. Also checks that
# both plans give the same table to the last bit, and what the fit without
# groups costs on the same data.
# With --small-groups, only the cost of many small groups instead: 2,000
# groups of 3 units (4 x 4) and 1,000 groups of 20 units (10 x 10), each
# against the same units without groups, sequentially (with --quick, 200
# and 50 groups). Every group runs the rule of "auto" on its own units, so
# a group of 20 units at 10 x 10 runs the whole ensemble.
# Run from the repository root:
#   Rscript bench/groups.R [--quick] [--no-whole] [--gross] [--national=2002,2005,2008]
#   Rscript bench/groups.R --small-groups [--quick]
source("bench/setup.R")
if ("--small-groups" %in% args) {
  cases <- list(list(groups = if (quick) 200L else 2000L, size = 3L, I = 4L),
                list(groups = if (quick) 50L else 1000L, size = 20L, I = 10L))
  out <- list()
  for (case in cases) {
    K <- case$groups * case$size
    s <- simulate_elections(K = K, I = case$I, J = case$I, world = "contextual", seed = 1)
    g <- rep(seq_len(case$groups), each = case$size)
    t_groups <- system.time(by_group <- suppressWarnings(tramvel(s$x, s$y, groups = g)))
    t_whole <- system.time(whole <- suppressWarnings(tramvel(s$x, s$y)))
    what <- sprintf("%d groups of %d units, %d x %d", case$groups, case$size, case$I, case$I)
    cat(sprintf("%-32s by groups %7.1f s (%5.1f ms a group; %s)\n", what,
                t_groups[["elapsed"]], 1000 * t_groups[["elapsed"]] / case$groups,
                sub("^.*; (every group ran|ran) ", "", sub("\\. The table.*$", "", by_group$description))))
    cat(sprintf("%-32s without     %7.1f s (%s)\n", "", t_whole[["elapsed"]], whole$chosen))
    out[[length(out) + 1L]] <- data.frame(case = what, by_groups = t_groups[["elapsed"]],
                                          without = t_whole[["elapsed"]])
  }
  dir.create("build", showWarnings = FALSE)
  utils::write.csv(do.call(rbind, out), "build/bench-small-groups.csv", row.names = FALSE)
  quit(save = "no")
}
suppressPackageStartupMessages(library(future))
seconds <- function(expr) system.time(expr)[["elapsed"]]
K <- if (quick) 1000L else 10000L
G <- if (quick) 7L else 70L
# region sizes around K / G, summing to K
sizes <- round(K / G * (0.7 + 0.6 * (seq_len(G) - 0.5) / G))
sizes[G] <- K - sum(sizes[-G])
parts <- lapply(seq_len(G), function(g) {
  s <- simulate_elections(K = sizes[g], I = 10, J = 10, world = "contextual",
                          seed = 100 + g)
  list(x = s$x, y = s$y, truth = s$truth)
})
x <- do.call(rbind, lapply(parts, `[[`, "x"))
y <- do.call(rbind, lapply(parts, `[[`, "y"))
rownames(x) <- rownames(y) <- sprintf("u%05d", seq_len(K))
region <- sprintf("region %02d", rep(seq_len(G), sizes))
truth <- Reduce(`+`, lapply(parts, function(p) apply(p$truth, c(1, 2), sum)))
misallocated <- function(fit) 100 * sum(abs(fit$table - truth)) / (2 * sum(truth))

rows <- list()
add <- function(what, s, fit) {
  rows[[length(rows) + 1L]] <<- data.frame(what = what, seconds = round(s, 1),
                                           misallocated = round(misallocated(fit), 2))
  cat(sprintf("%-58s %7.1f s   %5.2f %% misallocated\n", what, s, misallocated(fit)))
}
cat(sprintf("10 x 10, K = %d units in %d groups (%d to %d units)\n", K, G,
            min(sizes), max(sizes)))
plan(multisession, workers = 2)
# start the workers before timing
invisible(value(future(TRUE)))
fit2 <- NULL
s <- seconds(fit2 <- tramvel(x, y, groups = region))
add("by groups, default, 2 workers", s, fit2)
cat("  methods that ran:", fit2$description, "\n")
plan(sequential)
fit1 <- NULL
s <- seconds(fit1 <- tramvel(x, y, groups = region))
add("by groups, default, sequential", s, fit1)
cat("  same table on both plans:", identical(fit1$table, fit2$table), "\n")
# With --gross: the same regions with people who joined and left the roll
# (6% entries and 6% exits of the roll, two kinds each, deaths more common
# among some origins), every unit's counts given: each region is the gross
# fit of its own units, its exit rates per origin estimated within it.
if ("--gross" %in% args) {
  gross <- lapply(seq_len(G), function(g) {
    simulate_elections(K = sizes[g], I = 10, J = 10, world = "contextual",
                       entry = 0.06, exit = 0.06,
                       entry_kinds = c(young = 0.5, moved_in = 0.5),
                       exit_kinds = c(died = 0.5, moved_out = 0.5),
                       exit_by_origin = cbind(died = seq(2, 0.5, length.out = 10),
                                              moved_out = 1),
                       seed = 300 + g)
  })
  pick <- function(what) {
    m <- do.call(rbind, lapply(gross, `[[`, what))
    rownames(m) <- sprintf("u%05d", seq_len(K))
    m
  }
  gx <- pick("x")
  gy <- pick("y")
  entries <- pick("entries")
  exits <- pick("exits")
  gtruth <- Reduce(`+`, lapply(gross, function(p) apply(p$truth, c(1, 2), sum)))
  gross_row <- function(what, s, fit) {
    e <- 100 * sum(abs(fit$table - gtruth)) / (2 * sum(gtruth))
    rows[[length(rows) + 1L]] <<- data.frame(what = what, seconds = round(s, 1),
                                             misallocated = round(e, 2))
    cat(sprintf("%-58s %7.1f s   %5.2f %% misallocated\n", what, s, e))
  }
  plan(multisession, workers = 2)
  g2 <- NULL
  s <- seconds(g2 <- tramvel(gx, gy, entries = entries, exits = exits, groups = region))
  gross_row("gross change by groups, default, 2 workers", s, g2)
  plan(sequential)
  g1 <- NULL
  s <- seconds(g1 <- tramvel(gx, gy, entries = entries, exits = exits, groups = region))
  gross_row("gross change by groups, default, sequential", s, g1)
  cat("  same table on both plans:", identical(g1$table, g2$table), "\n")
}
if (!"--no-whole" %in% args) {
  plan(multisession, workers = 2)
  fit0 <- NULL
  s <- seconds(fit0 <- tramvel(x, y))
  add(sprintf("without groups, default (%s), 2 workers", fit0$chosen), s, fit0)
  plan(sequential)
}
# Real national problems, when the development data are at hand
# (TRAMVEL_NATIONAL_DATA, default ../shared/data/real-rxc-national): New
# Zealand's polling places, every electorate a group. `--national=2008`
# (or a comma-separated list) picks the years; by default all three.
national <- Sys.getenv("TRAMVEL_NATIONAL_DATA",
                       file.path("..", "shared", "data", "real-rxc-national"))
years <- sub("^--national=", "", grep("^--national=", args, value = TRUE))
years <- if (length(years)) as.integer(strsplit(years, ",")[[1]]) else c(2002, 2005, 2008)
if (!quick && dir.exists(national)) {
  plan(multisession, workers = 2)
  for (year in years) {
    units <- utils::read.csv(file.path(national, sprintf("nz%d-national-units.csv.gz", year)))
    key <- paste(units$district, units$unit, sep = " / ")
    wide <- function(vote) {
      v <- units$election == vote
      m <- tapply(units$votes[v], list(key[v], units$option[v]), sum)
      m[is.na(m)] <- 0
      m
    }
    x <- wide("party")
    y <- wide("candidate_party")
    places <- intersect(rownames(x), rownames(y))
    places <- places[rowSums(x[places, , drop = FALSE]) > 0]
    x <- x[places, , drop = FALSE]
    y <- y[places, , drop = FALSE]
    district <- units$district[match(places, key)]
    t <- utils::read.csv(file.path(national, sprintf("nz%d-national-truth.csv.gz", year)))
    truth <- tapply(t$votes, list(t$party, t$candidate_party), sum)
    truth[is.na(truth)] <- 0
    truth <- truth[colnames(x), colnames(y)]
    misallocated <- function(fit) 100 * sum(abs(fit$table - truth)) / (2 * sum(truth))
    what <- sprintf("NZ %d, %d x %d, %d places in %d electorates", year, ncol(x),
                    ncol(y), nrow(x), length(unique(district)))
    fit <- NULL
    s <- seconds(fit <- suppressWarnings(tramvel(x, y, groups = district)))
    add(paste0(what, ": by groups, 2 workers"), s, fit)
    s <- seconds(fit <- suppressWarnings(tramvel(x, y, method = "goodman")))
    add(paste0(what, ": goodman without groups"), s, fit)
  }
  plan(sequential)
}
dir.create("build", showWarnings = FALSE)
utils::write.csv(do.call(rbind, rows), "build/bench-groups.csv", row.names = FALSE)
