#' Bivariate standard normal distribution function
#'
#' The probability that a standard bivariate normal pair with correlation
#' `rho` lies at or below `(x, y)` in both coordinates, computed by
#' [mvtnorm::pmvnorm()] with its default algorithm (exact and deterministic
#' in two dimensions). The reweighting routine [reweighting_pjk_cpp()] calls
#' it for every cell it rewrites.
#'
#' The arguments are recycled to a common length, as in R's own
#' distribution functions. A correlation that lies outside \[-1, 1\] only
#' through rounding is clamped into that interval. Missing values give `NA`.
#'
#' @param x,y Upper limits of the two coordinates.
#' @param rho Correlation of the pair.
#' @return A numeric vector of probabilities.
#' @examples
#' pnorm2d_mvtnorm(0, 0)            # 0.25
#' pnorm2d_mvtnorm(0, 0, rho = 0.5) # 1/3
#' pnorm2d_mvtnorm(c(-1, 0, 1), 0, rho = c(-0.3, 0, 0.3))
#' @export
pnorm2d_mvtnorm <- function(x, y, rho = 0) {
  n <- if (length(x) && length(y) && length(rho)) {
    max(length(x), length(y), length(rho))
  } else {
    0L
  }
  x <- rep_len(as.numeric(x), n)
  y <- rep_len(as.numeric(y), n)
  rho <- rep_len(as.numeric(rho), n)
  rho <- pmin(pmax(rho, -1), 1)
  out <- rep(NA_real_, n)
  for (i in which(!is.na(x) & !is.na(y) & !is.na(rho))) {
    out[i] <- mvtnorm::pmvnorm(
      lower = c(-Inf, -Inf), upper = c(x[i], y[i]),
      corr = matrix(c(1, rho[i], rho[i], 1), 2L), keepAttr = FALSE
    )
  }
  out
}
