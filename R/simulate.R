#' Simulate elections with a known transfer table
#'
#' Draws synthetic pairs of elections for `K` polling units in which the
#' true transfer table of every unit is known, so that estimates made from
#' the unit totals alone can be compared with the truth. The bundled
#' [elections] data and the package's study of reference categories
#' (`bench/refstudy.R` in the source package) are made with it.
#'
#' The draw for each unit `k` is:
#' 1. the unit's size, `size` times a log-normal factor (standard deviation
#'    0.4 on the log scale), rounded;
#' 2. its origin shares: the overall shares, proportional to
#'    `exp(-skew * (i - 1))` for origin `i`, perturbed on the log scale by
#'    normal noise with standard deviation `spread`; the origin counts are
#'    a multinomial draw with these shares;
#' 3. its transfer probabilities: every row of `transfer` perturbed on the
#'    log scale by normal noise with standard deviation `heterogeneity`;
#'    the voters of each origin are split over the destinations by a
#'    multinomial draw with these probabilities.
#'
#' When `transfer` is not given, an overall table is drawn: each row has
#' log-normal weights (standard deviation 1), with the weight of the
#' destination of the same position as the origin (where there is one)
#' raised by a factor `exp(loyalty)`.
#'
#' @param K Number of units.
#' @param I,J Number of origin and destination categories. Taken from
#'   `transfer` when that is given.
#' @param size Typical number of voters per unit.
#' @param heterogeneity Standard deviation, on the log scale, of the
#'   differences between the units' transfer probabilities and the overall
#'   ones (0: all units share one table).
#' @param skew How unequal the origin categories are: the overall share of
#'   origin `i` is proportional to `exp(-skew * (i - 1))` (0: equal
#'   shares).
#' @param spread Standard deviation, on the log scale, of the differences
#'   between the units' origin shares and the overall ones.
#' @param loyalty Log of the extra weight given to staying in the category
#'   of the same position, when the overall table is drawn.
#' @param transfer Optional I x J matrix of overall transfer probabilities
#'   (rows are rescaled to sum to 1); its dimnames name the categories.
#' @param seed Optional seed for the random numbers; the caller's random
#'   state is restored afterwards.
#' @return A list with
#'   * `x`: K x I matrix of origin counts (one row per unit),
#'   * `y`: K x J matrix of destination counts,
#'   * `truth`: I x J x K array of the true transfer counts (origin,
#'     destination, unit); `x` and `y` are its margins,
#'   * `transfer`: the overall transfer probabilities the units were drawn
#'     around.
#' @seealso [tramvel()] to estimate the transfer table from `x` and `y`.
#' @examples
#' sim <- simulate_elections(K = 50, I = 3, J = 4, seed = 1)
#' head(sim$x)
#' head(sim$y)
#' # the true overall table, as row percentages
#' true_table <- apply(sim$truth, c(1, 2), sum)
#' round(100 * prop.table(true_table, 1), 1)
#' @export
simulate_elections <- function(K = 200, I = 4, J = 4, size = 500,
                               heterogeneity = 0.3, skew = 0, spread = 0.5,
                               loyalty = 2, transfer = NULL, seed = NULL) {
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      get(".Random.seed", envir = globalenv(), inherits = FALSE)
    }
    on.exit(restore_seed(old), add = TRUE)
    set.seed(seed)
  }
  if (is.null(transfer)) {
    transfer <- matrix(exp(stats::rnorm(I * J)), I, J)
    same <- seq_len(min(I, J))
    transfer[cbind(same, same)] <- transfer[cbind(same, same)] * exp(loyalty)
  } else {
    transfer <- as.matrix(transfer)
    if (!is.numeric(transfer) || anyNA(transfer) || any(transfer < 0)) {
      stop("`transfer` must be a matrix of non-negative numbers.", call. = FALSE)
    }
    I <- nrow(transfer)
    J <- ncol(transfer)
  }
  transfer <- transfer / rowSums(transfer)
  origin <- dimnames(transfer)[[1]] %||% paste0("o", seq_len(I))
  destination <- dimnames(transfer)[[2]] %||% paste0("d", seq_len(J))
  units <- sprintf(paste0("u%0", nchar(K), "d"), seq_len(K))
  dimnames(transfer) <- list(origin = origin, destination = destination)

  base_shares <- exp(-skew * (seq_len(I) - 1))
  truth <- array(0, c(I, J, K),
                 list(origin = origin, destination = destination, unit = units))
  for (k in seq_len(K)) {
    n <- round(size * exp(stats::rnorm(1, sd = 0.4)))
    shares <- base_shares * exp(stats::rnorm(I, sd = spread))
    x <- stats::rmultinom(1, n, shares)
    probs <- transfer * exp(stats::rnorm(I * J, sd = heterogeneity))
    for (i in seq_len(I)) {
      truth[i, , k] <- stats::rmultinom(1, x[i], probs[i, ])
    }
  }
  x <- t(apply(truth, c(1, 3), sum))
  y <- t(apply(truth, c(2, 3), sum))
  names(dimnames(x)) <- NULL
  names(dimnames(y)) <- NULL
  list(x = x, y = y, truth = truth, transfer = transfer)
}

restore_seed <- function(old) {
  if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a
