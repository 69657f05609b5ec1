# Checks of the default where it must not get worse: the simulated worlds
# of simulate_elections() at small and moderate sizes (where the default is
# the ensemble), and eco's three 2 x 2 data sets with known cells (scored
# as in inst/study/study.R), against regression (goodman), the previous
# default and the ensemble's reweighting members.
# Run from the package root: Rscript inst/study/real-checks.R
# (TRAMVEL_CHECK_REPS repetitions, default 2). Needs the eco package.
# Writes build/real-checks.csv and inst/study/results/checks.md.
lib <- normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(tramvel))
source("inst/study/real-lib.R")
source("inst/study/results.R")

check_set <- function(x, y, truth) {
  big_c <- which.max(colSums(y))
  fit <- function(...) suppressWarnings(tramvel(x, y, ...))
  default <- fit()
  goodman <- fit(method = "goodman")$counts
  yule_rows <- fit(method = "yule", ref_col = big_c)$counts
  previous <- if (ncol(x) == 2L && ncol(y) == 2L || isTRUE(default$diagnostic > 0.03)) {
    yule_rows
  } else {
    goodman
  }
  cands <- list(default = default$counts, goodman = goodman, previous = previous,
                bvn_every = fit(method = "bvn")$counts,
                yule_every = fit(method = "yule")$counts)
  vapply(cands, function(cb) misallocated(overall(cb), truth), 1)
}

grid <- expand.grid(world = c("homogeneous", "contextual", "latent", "sparse"),
                    I = c(4L, 6L), K = c(50L, 400L),
                    rep = seq_len(as.integer(Sys.getenv("TRAMVEL_CHECK_REPS", "2"))),
                    stringsAsFactors = FALSE)
grid$seed <- 7000L + seq_len(nrow(grid))
out <- list()
for (g in seq_len(nrow(grid))) {
  s <- grid[g, ]
  sim <- simulate_elections(K = s$K, I = s$I, J = s$I, world = s$world, seed = s$seed)
  sc <- check_set(sim$x, sim$y, rowSums(sim$truth, dims = 2L))
  out[[g]] <- data.frame(set = paste(s$world, s$I, s$K, s$rep), world = s$world,
                         candidate = names(sc), error = sc)
  cat(g, "")
}
e <- new.env()
utils::data("census", "reg", "forgnlit30", package = "eco", envir = e)
for (nm in c("census", "reg", "forgnlit30")) {
  d <- e[[nm]]
  N <- if (is.null(d$N)) rep(1000, nrow(d)) else d$N
  t11 <- N * d$X * d$W1; t12 <- N * d$X * (1 - d$W1)
  t21 <- N * (1 - d$X) * d$W2; t22 <- N * (1 - d$X) * (1 - d$W2)
  x <- cbind(r1 = t11 + t12, r2 = t21 + t22)
  y <- cbind(c1 = t11 + t21, c2 = t12 + t22)
  truth <- matrix(c(sum(t11), sum(t21), sum(t12), sum(t22)), 2)
  sc <- check_set(x, y, truth)
  out[[length(out) + 1L]] <- data.frame(set = nm, world = "eco 2 x 2",
                                        candidate = names(sc), error = sc)
}
res <- do.call(rbind, out)
rownames(res) <- NULL
utils::write.csv(res, "build/real-checks.csv", row.names = FALSE)
worlds <- c("homogeneous", "contextual", "latent", "sparse", "eco 2 x 2")
tab <- with(res, tapply(error, list(candidate, world), mean))[, worlds]
labels <- c(default = 'default (`"auto"`)', previous = "previous default",
            goodman = '`"goodman"`', bvn_every = '`"bvn"`, every pair',
            yule_every = '`"yule"`, every pair')
write_result("checks", c(
  paste0("| method | ", paste(worlds, collapse = " | "), " |"),
  paste0("|", strrep("---|", length(worlds) + 1L)),
  paste0("| ", labels, " | ",
         apply(formatC(tab[names(labels), , drop = FALSE], format = "f", digits = 1),
               1, paste, collapse = " | "), " |"),
  "",
  strwrap(paste0(
    "Mean share misallocated (%) over ", sum(res$candidate == "default" & res$world == "homogeneous"),
    " simulated data sets per world (4 x 4 and 6 x 6 tables, 50 and 400 units; ",
    "the default runs the ensemble on all of them) and eco's census, reg and ",
    "forgnlit30 (2 x 2, where the default keeps the Yule reweighting)."), width = 74)))
options(width = 200)
print(round(tab, 2))
