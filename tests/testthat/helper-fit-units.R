# The final fitting's per-unit loop as it was written in R, before it moved
# to native code (fit_units.cpp): the reference that fit_block() must match
# to the bit, on every path. It takes the same block and `step` as
# fit_block() and returns the same list(cube, gap), writing a store's units
# in place one by one.
fit_block_in_r <- function(block, step = NULL) {
  x <- block$x
  y <- block$y
  store <- block$store
  unit_table <- if (is.null(store)) {
    cube <- block$cube
    function(k) cube[, , k]
  } else {
    store$unit
  }
  tol <- block$tol
  I <- ncol(x)
  J <- ncol(y)
  K <- nrow(x)
  n <- rowSums(x)
  margin_gap <- function(t, rt, ct) {
    sum(abs(rowSums(t) - rt)) + sum(abs(colSums(t) - ct))
  }
  fit_one <- function(seed, rt, ct) {
    total <- sum(seed)
    seed <- if (total > 0 && is.finite(total)) seed / total else seed * 0
    seed[!is.finite(seed)] <- 0
    last <- Inf
    for (round in 1:5) {
      seed <- IPF2_cpp(seed, ct, rt, tol / 2)
      g <- margin_gap(seed, rt, ct)
      if (g <= tol || !(g < 0.5 * last)) break
      last <- g
    }
    attr(seed, "gap") <- g
    seed
  }
  in_place <- isTRUE(block$in_place)
  out <- if (!in_place) array(0, c(I, J, K), dimnames = block$dimnames)
  gap <- numeric(K)
  slot <- block$slot %||% seq_len(K)
  rows_back <- block$rows_back %||% seq_len(I)
  cols_back <- block$cols_back %||% seq_len(J)
  for (k in seq_len(K)) {
    if (k %% 100L == 0L) gc(verbose = FALSE, full = FALSE)
    if (!is.null(step) && k %% 1000L == 0L) step()
    rt <- x[k, ] / n[k]
    ct <- y[k, ] / n[k]
    fitted <- fit_one(matrix(unit_table(k), I, J), rt, ct)
    g <- attr(fitted, "gap")
    for (b in block$blends) {
      if (g <= tol) break
      seed <- matrix(unit_table(k), I, J)
      seed <- (1 - b) * seed / sum(seed) + b * outer(rt, ct)
      fitted <- fit_one(seed, rt, ct)
      g <- attr(fitted, "gap")
    }
    if (in_place) {
      store$set_unit(k, (fitted * n[k])[rows_back, cols_back])
    } else {
      out[, , slot[k]] <- (fitted * n[k])[rows_back, cols_back]
    }
    gap[slot[k]] <- g
  }
  list(cube = out, gap = gap)
}
