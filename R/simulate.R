#' Simulate elections with a known transfer table
#'
#' Draws synthetic pairs of elections for `K` polling units in which the
#' true transfer table of every unit is known, so that estimates made from
#' the unit totals alone can be compared with the truth. The bundled
#' [elections] data and the package's method study
#' (`system.file("study", "study.R", package = "tramvel")`) are made with it.
#'
#' @section Worlds:
#' Each `world` is a different way in which voters can move, and each has
#' one parameter for its strength, `strength` (`NULL` takes the default
#' given below). In every world a unit has
#' * a size: `size` times a log-normal factor (standard deviation 0.4 on
#'   the log scale), rounded (in `"sparse"`: a whole number from 30 to 100);
#' * origin shares: the overall shares, proportional to
#'   `exp(-skew * (i - 1))` for origin `i`, perturbed on the log scale by
#'   normal noise with standard deviation `spread`; the origin counts are a
#'   multinomial draw with these shares (not in `"latent"`, see there).
#'
#' \describe{
#'   \item{`"homogeneous"`}{Every unit's transfer probabilities are the
#'     rows of one overall table `transfer`, each cell perturbed on the log
#'     scale by independent normal noise with standard deviation
#'     `heterogeneity`; the voters of each origin are split over the
#'     destinations by a multinomial draw. `heterogeneity` is this world's
#'     strength (`strength` is not used). This is the world in which
#'     regression on the unit shares (`method = "goodman"`) is right.}
#'   \item{`"contextual"`}{As `"homogeneous"`, but a party's voters are
#'     more loyal where the party is strong: the weight of staying in the
#'     category of the same position (where there is one) is multiplied by
#'     `exp(strength * z)`, where `z` is the log of the ratio of the unit's
#'     share of that origin to its overall share. Default strength 2. A
#'     unit's behaviour then depends on its own composition, which biases
#'     regression on the unit shares (aggregation bias).}
#'   \item{`"latent"`}{Every voter has two latent scores, one per
#'     election, from a bivariate normal distribution with correlation
#'     `strength` (default 0.6) around the unit's own mean pair; the unit
#'     means are bivariate normal too, with standard deviation `spread` and
#'     the same correlation. A voter's category at each election is the
#'     interval of the score between fixed cut points (the origin cut points
#'     follow `skew`, the destination cut points are drawn). So every pair
#'     of categories has one association on the probit scale, the same
#'     within units and across them: the world the pairwise reweighting
#'     assumes. `transfer`, `heterogeneity` and `loyalty` are not used, and
#'     the returned `transfer` is the pooled true table as proportions.}
#'   \item{`"sparse"`}{As `"homogeneous"`, but a share `strength`
#'     (default 0.3) of the cells off the loyal diagonal are structural
#'     zeros (such as a new party taking no one from a given origin; every
#'     row keeps at least one possible destination, and every destination
#'     at least one origin), and units are small, 30 to 100 people.}
#' }
#'
#' When `transfer` is not given, an overall table is drawn: each row has
#' log-normal weights (standard deviation 1), with the weight of the
#' destination of the same position as the origin (where there is one)
#' raised by a factor `exp(loyalty)`.
#'
#' @section Electorate change:
#' Between two real elections people come of age, move in, move out or
#' die, so a unit's totals differ. With `exit > 0` or `entry > 0` every
#' world adds this after drawing the moves above:
#' * every unit gets its own exit rate, `exit` times a log-normal factor
#'   with mean 1 (standard deviation 0.5 on the log scale, capped at 1),
#'   and each voter of the first election leaves with that probability,
#'   whatever their origin (a binomial draw from every cell of the unit's
#'   table). Leavers keep their origin and get the destination `exits`;
#' * every unit gets its own entry rate, drawn in the same way around
#'   `entry`; the number of newcomers is a Poisson draw with mean that rate
#'   times the unit's first-election total, and they are split over the
#'   destinations by a multinomial draw with the probabilities
#'   `newcomers` (drawn log-normal like a row of `transfer` when not
#'   given), each perturbed in every unit on the log scale with standard
#'   deviation `heterogeneity`. Newcomers get the origin `new_voters`.
#'
#' A unit can so have both entries and exits. The truth then has an extra
#' origin row `new_voters` and an extra destination column `exits` (both
#' are added when either rate is positive; the cell from `new_voters` to
#' `exits` is always 0). `x` holds the first-election counts, including the
#' people who later leave, and `y` the second-election counts, including
#' the newcomers: `x` is the truth's row sums without `new_voters`, `y` its
#' column sums without `exits`. These draws come after all the others, so
#' with both rates 0 the result is exactly what it is without them.
#'
#' Gross change by kind: given `entry_kinds`, `exit_kinds` or
#' `exit_by_origin`, the entries and exits come in kinds, each a row or a
#' column of the truth of its own (named by the kinds; `new_voters` and
#' `exits` when there is one kind), and the result also holds each unit's
#' counts of entries and exits by kind (`entries`, `exits`), as
#' [tramvel()] takes them. Every unit gets its own rate of every kind,
#' `entry` or `exit` times the kind's share times a log-normal factor as
#' above. A voter of origin `i` leaves by exit kind `m` with the unit's rate
#' of that kind times `exit_by_origin[i, m]` (capped at 0.95; each kind is
#' drawn in turn from those who are left), so that, say, deaths can be more
#' common among the voters of older parties. The newcomers of every kind
#' split over the destinations by their own profile, a row of `newcomers`
#' (a matrix with one row per kind of entry; a vector serves every kind),
#' perturbed in every unit as above.
#'
#' @section Context:
#' In real electorates who leaves and who joins depends on where people
#' live as well as on how they vote: older areas lose more people to
#' deaths, mobile ones more to moves, and those areas vote differently.
#' Given `context`, every unit gets covariates (say, its age and its
#' mobility), and
#' * `context_votes` shapes the first election by them: the unit's share
#'   of origin `i` is multiplied by `exp(sum_c context_votes[i, c] *
#'   covariate_c)` before the counts are drawn (in the `"contextual"`
#'   world a party's local strength, and so its loyalty, follows);
#' * `context_exits` and `context_entries` shape the gross change by
#'   them: every unit's rate of exit kind `m` (entry kind `e`) is
#'   multiplied by `exp(sum_c context_exits[c, m] * covariate_c)`
#'   (`context_entries[c, e]`), rescaled so that the mean factor over the
#'   units is 1 (the kinds keep their overall rates).
#'
#' So the exits of a unit depend on its context, which is tied to its
#' composition: regressing exits on the origin shares then credits the
#' context's effect to the parties that are strong there. A covariate can
#' shape only the vote, only the change, or both. The context is drawn
#' first (after the seed), so that without it every draw is what it was.
#'
#' @param K Number of units, at most 1,000,000.
#' @param I,J Number of origin and destination categories. Taken from
#'   `transfer` when that is given.
#' @param size Typical number of voters per unit (not used in `"sparse"`),
#'   at most 100,000,000.
#' @param heterogeneity Standard deviation, on the log scale, of the
#'   independent differences between the units' transfer probabilities and
#'   the overall ones (0: all units share one table), at most 10.
#' @param skew How unequal the origin categories are: the overall share of
#'   origin `i` is proportional to `exp(-skew * (i - 1))` (0: equal
#'   shares).
#' @param spread Standard deviation, on the log scale, of the differences
#'   between the units' origin shares and the overall ones, at most 10.
#' @param loyalty Log of the extra weight given to staying in the category
#'   of the same position, when the overall table is drawn; from -50 to 50.
#' @param transfer Optional I x J matrix of overall transfer probabilities
#'   (rows are rescaled to sum to 1); its dimnames name the categories.
#' @param world How voters move: `"homogeneous"` (default),
#'   `"contextual"`, `"latent"` or `"sparse"`; see "Worlds".
#' @param strength The strength of the world's departure from
#'   `"homogeneous"`; see "Worlds". `NULL` takes the world's default.
#' @param seed Optional seed for the random numbers; the caller's random
#'   state is restored afterwards.
#' @param entry Expected number of people who join a unit's electorate
#'   before the second election, as a share of its first-election total
#'   (0: none); see "Electorate change".
#' @param exit Expected share of a unit's first-election voters who leave
#'   before the second election (0: none; less than 1); see "Electorate
#'   change".
#' @param newcomers Optional destination probabilities of the newcomers, a
#'   vector with one non-negative weight per destination category
#'   (rescaled to sum to 1). Drawn when `NULL` and `entry > 0`. With kinds
#'   of entry, a matrix with one such row per kind, or a vector for all.
#' @param entry_kinds,exit_kinds Kinds of entry and exit, as positive
#'   shares of `entry` and `exit` named by kind, such as `c(young = 0.5,
#'   moved_in = 0.5)`; `NULL`: one kind. See "Electorate change".
#' @param exit_by_origin Relative exit rates by origin: one non-negative
#'   number per origin category (for every kind of exit), or a matrix with
#'   one row per origin and one column per kind of exit. `NULL`: the same
#'   for every origin (with kinds).
#' @param context Unit covariates (see "Context"): a number of covariates,
#'   each drawn standard normal for every unit, or a matrix with one row per
#'   unit and one named column per covariate. `NULL` (default): none.
#' @param context_votes Effects of the covariates on the log of the units'
#'   origin shares: a matrix with one row per origin category and one
#'   column per covariate. `NULL`: none. Not in the `"latent"` world.
#' @param context_exits,context_entries Effects of the covariates on the
#'   log of every unit's rate of each kind of exit (entry): a matrix with
#'   one row per covariate and one column per kind, or a vector with one
#'   number per covariate for every kind. `NULL`: none. Either gives the
#'   result the counts by kind.
#' @return A list with
#'   * `x`: K x I matrix of origin counts (one row per unit),
#'   * `y`: K x J matrix of destination counts,
#'   * `truth`: I x J x K array of the true transfer counts (origin,
#'     destination, unit); `x` and `y` are its margins. With electorate
#'     change it is (I + 1) x (J + 1) x K, with the origin `new_voters` and
#'     the destination `exits` (see "Electorate change"),
#'   * `transfer`: the overall transfer probabilities the units were drawn
#'     around (before anyone leaves),
#'   * `newcomers`: the newcomers' destination probabilities (`NULL` when
#'     `entry` is 0),
#'   * `world`, `strength`, `entry`, `exit`: the world, its strength and
#'     the rates of electorate change,
#'   * with gross change by kind only: `entries` and `exits` (K x kinds
#'     matrices, every unit's counts by kind), `entry_kinds`, `exit_kinds`
#'     and `exit_by_origin` (as used); `newcomers` is then a matrix, one row
#'     per kind of entry,
#'   * with `context` only: `context`, the units' covariates (K x
#'     covariates).
#' @seealso [tramvel()] to estimate the transfer table from `x` and `y`.
#' @examples
#' sim <- simulate_elections(K = 50, I = 3, J = 4, seed = 1)
#' head(sim$x)
#' head(sim$y)
#' # the true overall table, as row percentages
#' true_table <- apply(sim$truth, c(1, 2), sum)
#' round(100 * prop.table(true_table, 1), 1)
#'
#' # loyalty that grows with a party's local strength
#' ctx <- simulate_elections(K = 50, I = 3, J = 3, world = "contextual",
#'                           strength = 3, seed = 1)
#'
#' # electorate change: about 8% newcomers and 5% leavers per unit
#' moving <- simulate_elections(K = 50, I = 3, J = 3, entry = 0.08,
#'                              exit = 0.05, seed = 1)
#' apply(moving$truth, c(1, 2), sum)   # row new_voters, column exits
#' summary(rowSums(moving$y) - rowSums(moving$x))   # only the net is seen
#'
#' # gross change by kind: deaths more common among o1's voters
#' gross <- simulate_elections(K = 50, I = 3, J = 3, entry = 0.1, exit = 0.1,
#'                             exit_kinds = c(died = 0.5, moved_out = 0.5),
#'                             exit_by_origin = cbind(died = c(2, 1, 0.5),
#'                                                    moved_out = 1),
#'                             seed = 1)
#' head(gross$exits)
#' tramvel(gross$x, gross$y, entries = gross$entries, exits = gross$exits)
#'
#' # deaths more common in older units, where o1 is stronger
#' aged <- simulate_elections(K = 50, I = 3, J = 3, entry = 0.1, exit = 0.1,
#'                            context = 1, context_votes = cbind(age = c(0.5, 0, -0.5)),
#'                            context_exits = 0.6, seed = 1)
#' cor(aged$context[, 1], rowSums(aged$exits) / rowSums(aged$x))
#' @export
simulate_elections <- function(K = 200, I = 4, J = 4, size = 500,
                               heterogeneity = 0.3, skew = 0, spread = 0.5,
                               loyalty = 2, transfer = NULL,
                               world = c("homogeneous", "contextual",
                                         "latent", "sparse"),
                               strength = NULL, seed = NULL, entry = 0,
                               exit = 0, newcomers = NULL, entry_kinds = NULL,
                               exit_kinds = NULL, exit_by_origin = NULL,
                               context = NULL, context_votes = NULL,
                               context_exits = NULL, context_entries = NULL) {
  world <- check_choice(world, c("homogeneous", "contextual", "latent", "sparse"),
                        "world")
  K <- check_number(K, "K", min = 1, max = 1e6, whole = TRUE,
                    what = paste0("a whole number of units from 1 to 1,000,000 ",
                                  "(units are drawn one by one; a million take minutes)"))
  for (arg in c("I", "J")) {
    assign(arg, check_number(get(arg), arg, min = 1, whole = TRUE,
                             what = "a whole number of categories, at least 1"))
  }
  size <- check_number(size, "size", min = 1, max = 1e8,
                       what = paste0("a single number of voters per unit from 1 to ",
                                     "100,000,000 (votes are drawn as whole numbers, ",
                                     "which must stay below 2^31)"))
  # Beyond these the log-normal factors exp(noise) overflow or leave no
  # probability to draw from.
  for (arg in c("heterogeneity", "spread")) {
    assign(arg, check_number(get(arg), arg, min = 0, max = 10,
                             what = paste0("a single number from 0 to 10 (a standard ",
                                           "deviation on the log scale)")))
  }
  skew <- check_number(skew, "skew")
  loyalty <- check_number(loyalty, "loyalty", min = -50, max = 50,
                          what = paste0("a single number from -50 to 50 (the weight of ",
                                        "staying is multiplied by exp(loyalty))"))
  if (!is.null(transfer)) transfer <- check_transfer(transfer)
  if (!is.null(seed)) seed <- check_number(seed, "seed", whole = TRUE)
  if (is.null(strength)) {
    strength <- switch(world, homogeneous = heterogeneity, contextual = 2,
                       latent = 0.6, sparse = 0.3)
  }
  if (!is.numeric(strength) || length(strength) != 1L || !is.finite(strength)) {
    stop("`strength` must be a single finite number.", call. = FALSE)
  }
  if (world == "latent" && abs(strength) >= 1) {
    stop("In the \"latent\" world `strength` is a correlation and must lie ",
         "strictly between -1 and 1.", call. = FALSE)
  }
  if (world == "sparse" && (strength < 0 || strength > 1)) {
    stop("In the \"sparse\" world `strength` is a share and must lie ",
         "between 0 and 1.", call. = FALSE)
  }
  # both are shares of the first roll: 30 is not 30%
  for (rate in c("entry", "exit")) {
    value <- get(rate)
    if (!is.numeric(value) || length(value) != 1L || !is.finite(value) ||
        value < 0 || (rate == "exit" && value >= 1) || value > 1) {
      stop("`", rate, "` must be a single number, at least 0 and ",
           if (rate == "exit") "less than 1" else "at most 1",
           " (a share of the first election's total: 0.3 for 30%)", ".",
           call. = FALSE)
    }
  }
  kinds <- !is.null(entry_kinds) || !is.null(exit_kinds) || !is.null(exit_by_origin) ||
    !is.null(context_exits) || !is.null(context_entries)
  if (kinds) {
    entry_kinds <- check_kinds(entry_kinds, "entry_kinds", "new_voters")
    exit_kinds <- check_kinds(exit_kinds, "exit_kinds", "exits")
  }
  if (!is.null(newcomers) && !(kinds && is.matrix(newcomers)) &&
      (!is.numeric(newcomers) || !all(is.finite(newcomers)) || any(newcomers < 0) ||
       !(sum(newcomers) > 0))) {
    stop("`newcomers` must be non-negative weights, one per destination ",
         "category, not all 0. Every weight must be finite.", call. = FALSE)
  }
  if (is.null(context) && !(is.null(context_votes) && is.null(context_exits) &&
                             is.null(context_entries))) {
    stop("`context_votes`, `context_exits` and `context_entries` are effects of ",
         "the units' covariates; give the covariates with `context`.", call. = FALSE)
  }
  if (!is.null(context_votes) && world == "latent") {
    stop("`context_votes` shapes the origin shares, which the \"latent\" world ",
         "draws from its scores; use another world.", call. = FALSE)
  }
  if (!is.null(seed)) {
    old <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      get(".Random.seed", envir = globalenv(), inherits = FALSE)
    }
    on.exit(restore_seed(old), add = TRUE)
    set.seed(seed)
  }
  # the covariates first, so that the draws after them are those of a world
  # without them
  if (!is.null(context)) context <- check_context(context, K)
  shift <- NULL
  if (!is.null(context_votes)) {
    categories <- if (is.null(transfer)) I else nrow(transfer)
    effects <- check_effects(context_votes, "context_votes", context, categories,
                             "origin category", by_row = TRUE)
    shift <- context %*% t(effects)
  }
  if (world == "latent") {
    drawn <- simulate_latent(K, I, J, size, skew, spread, strength, transfer)
  } else {
    drawn <- simulate_moves(K, I, J, size, heterogeneity, skew, spread,
                            loyalty, transfer, world, strength, shift)
  }
  if (kinds) {
    change <- electorate_change_kinds(drawn$truth, entry, exit, newcomers,
                                      heterogeneity, entry_kinds, exit_kinds,
                                      exit_by_origin, context, context_exits,
                                      context_entries)
    return(c(margins_of(change$truth, added = change$added),
             list(entries = change$entries, exits = change$exits,
                  transfer = drawn$transfer, newcomers = change$newcomers,
                  world = world, strength = strength, entry = entry, exit = exit,
                  entry_kinds = entry_kinds, exit_kinds = exit_kinds,
                  exit_by_origin = change$exit_by_origin),
             if (!is.null(context)) list(context = context)))
  }
  change <- electorate_change(drawn$truth, entry, exit, newcomers,
                              heterogeneity)
  c(margins_of(change$truth, added = !is.null(change$added)),
    list(transfer = drawn$transfer, newcomers = change$newcomers,
         world = world, strength = strength, entry = entry, exit = exit),
    if (!is.null(context)) list(context = context))
}

# The units' covariates: `context` as a number of standard normal
# covariates drawn per unit (named c1, c2, ...), or a K x C matrix given.
check_context <- function(context, K) {
  if (is.numeric(context) && is.null(dim(context)) && length(context) == 1L) {
    if (!is.finite(context) || context < 1 || context > 100 || context != round(context)) {
      stop("`context` as a number is how many covariates to draw: a whole ",
           "number from 1 to 100.", call. = FALSE)
    }
    return(matrix(stats::rnorm(K * context), K, context,
                  dimnames = list(NULL, paste0("c", seq_len(context)))))
  }
  if (is.data.frame(context)) context <- as.matrix(context)
  if (!is.matrix(context) || !is.numeric(context) || nrow(context) != K ||
      ncol(context) == 0L || !all(is.finite(context))) {
    stop("`context` must be a number of covariates to draw, or a matrix of ",
         "finite covariates with one row per unit (", K, ") and one column per ",
         "covariate.", call. = FALSE)
  }
  if (is.null(colnames(context))) colnames(context) <- paste0("c", seq_len(ncol(context)))
  storage.mode(context) <- "double"
  context
}

# Effects of the covariates `context` as a matrix with one row per
# covariate and one column per one of `n` things (kinds; `by_row`: one row
# per thing and one column per covariate, returned that way). A vector with
# one number per covariate serves every thing.
check_effects <- function(effects, arg, context, n, what, by_row = FALSE) {
  C <- ncol(context)
  if (is.data.frame(effects)) effects <- as.matrix(effects)
  if (is.numeric(effects) && is.null(dim(effects)) && length(effects) == C) {
    effects <- if (by_row) matrix(effects, n, C, byrow = TRUE) else matrix(effects, C, n)
  }
  want <- if (by_row) c(n, C) else c(C, n)
  if (!is.numeric(effects) || !is.matrix(effects) ||
      !identical(as.integer(dim(effects)), as.integer(want)) ||
      !all(is.finite(effects)) || any(abs(effects) > 10)) {
    stop("`", arg, "` must be finite effects from -10 to 10, a matrix with one ",
         if (by_row) paste0("row per ", what, " (", n, ") and one column per covariate (", C, ")")
         else paste0("row per covariate (", C, ") and one column per ", what, " (", n, ")"),
         ", or a vector with one per covariate.", call. = FALSE)
  }
  unname(effects) + 0
}

# The homogeneous, contextual and sparse worlds: returns the true cube and
# the overall transfer probabilities.
simulate_moves <- function(K, I, J, size, heterogeneity, skew, spread,
                           loyalty, transfer, world, strength, shift = NULL) {
  if (is.null(transfer)) {
    transfer <- matrix(exp(stats::rnorm(I * J)), I, J)
    same <- seq_len(min(I, J))
    transfer[cbind(same, same)] <- transfer[cbind(same, same)] * exp(loyalty)
  } else {
    I <- nrow(transfer)
    J <- ncol(transfer)
  }
  if (world == "sparse") transfer <- structural_zeros(transfer, strength)
  transfer <- transfer / rowSums(transfer)
  names <- category_names(transfer, I, J, K)
  dimnames(transfer) <- names[1:2]

  base_shares <- exp(-skew * (seq_len(I) - 1))
  same <- seq_len(min(I, J))
  truth <- array(0, c(I, J, K), names)
  for (k in seq_len(K)) {
    n <- if (world == "sparse") {
      sample(30:100, 1L)
    } else {
      round(size * exp(stats::rnorm(1, sd = 0.4)))
    }
    noise <- exp(stats::rnorm(I, sd = spread))
    # the unit's covariates shift its shares as its own noise does
    if (!is.null(shift)) noise <- noise * exp(shift[k, ])
    shares <- base_shares * noise
    x <- stats::rmultinom(1, n, shares)
    probs <- transfer * exp(stats::rnorm(I * J, sd = heterogeneity))
    if (world == "contextual") {
      # log of the unit's share of each origin over the overall share
      z <- log(noise / sum(shares) * sum(base_shares))
      probs[cbind(same, same)] <- probs[cbind(same, same)] * exp(strength * z[same])
    }
    for (i in seq_len(I)) {
      truth[i, , k] <- stats::rmultinom(1, x[i], probs[i, ])
    }
  }
  list(truth = truth, transfer = transfer)
}

# `transfer` as a matrix of finite non-negative weights in which every
# origin (row) has somewhere to go.
check_transfer <- function(transfer) {
  m <- if (is.data.frame(transfer)) as.matrix(transfer) else transfer
  if (!is.matrix(m) || !is.numeric(m) || !length(m) || !all(is.finite(m)) ||
      any(m < 0)) {
    stop("`transfer` must be a matrix of non-negative numbers. Give finite ",
         "weights, one row per origin and one column per destination category.",
         call. = FALSE)
  }
  empty <- rowSums(m) == 0
  if (any(empty)) {
    stop("`transfer` has ", if (sum(empty) == 1L) "a row" else "rows",
         " of zeros (", if (sum(empty) == 1L) "row " else "rows ",
         paste(which(empty), collapse = ", "), "): every origin needs a ",
         "positive probability of some destination.", call. = FALSE)
  }
  m
}

# Adds leavers and newcomers to a true cube drawn without them (see
# "Electorate change" in ?simulate_elections). Draws nothing when both
# rates are 0, so that the cube, and every draw before it, stay as they
# were. Returns the cube, with the origin `new_voters` and the destination
# `exits` when either rate is positive, and the newcomers' destination
# probabilities.
electorate_change <- function(truth, entry, exit, newcomers, heterogeneity) {
  d <- dim(truth)
  I <- d[1]
  J <- d[2]
  K <- d[3]
  if (!is.null(newcomers) && length(newcomers) != J) {
    stop("`newcomers` must have one weight per destination category (", J,
         "), not ", length(newcomers), ".", call. = FALSE)
  }
  if (entry == 0 && exit == 0) return(list(truth = truth, newcomers = NULL))
  names <- dimnames(truth)
  if ("new_voters" %in% names$origin || "exits" %in% names$destination) {
    stop("With electorate change the truth gets the origin 'new_voters' and ",
         "the destination 'exits'; rename the categories of `transfer` that ",
         "have these names.", call. = FALSE)
  }
  rows <- seq_len(I)
  cols <- seq_len(J)
  out <- array(0, d + c(1L, 1L, 0L),
               list(origin = c(names$origin, "new_voters"),
                    destination = c(names$destination, "exits"),
                    unit = names$unit))
  out[rows, cols, ] <- truth
  # unit rates: log-normal around the given rate, with mean equal to it
  unit_rates <- function(rate) rate * exp(stats::rnorm(K, sd = 0.5) - 0.125)
  if (exit > 0) {
    rate <- pmin(unit_rates(exit), 1)
    leave <- array(stats::rbinom(I * J * K, as.vector(truth),
                                 rep(rate, each = I * J)), d)
    out[rows, cols, ] <- truth - leave
    out[rows, J + 1L, ] <- rowSums(aperm(leave, c(1L, 3L, 2L)), dims = 2L)
  }
  if (entry > 0) {
    if (is.null(newcomers)) newcomers <- exp(stats::rnorm(J))
    newcomers <- newcomers / sum(newcomers)
    names(newcomers) <- names$destination
    arrivals <- stats::rpois(K, unit_rates(entry) * colSums(truth, dims = 2L))
    for (k in seq_len(K)) {
      probs <- newcomers * exp(stats::rnorm(J, sd = heterogeneity))
      out[I + 1L, cols, k] <- stats::rmultinom(1, arrivals[k], probs)
    }
  } else {
    newcomers <- NULL
  }
  list(truth = out, newcomers = newcomers, added = TRUE)
}

# Marks a share `p` of the off-diagonal cells of `transfer` as structural
# zeros, keeping one possible destination per row and one origin per
# destination.
structural_zeros <- function(transfer, p) {
  I <- nrow(transfer)
  J <- ncol(transfer)
  off <- which(row(transfer) != col(transfer))
  zero <- off[stats::runif(length(off)) < p]
  for (cell in zero) {
    keep <- transfer
    keep[cell] <- 0
    if (all(rowSums(keep > 0) > 0) && all(colSums(keep > 0) > 0)) transfer <- keep
  }
  transfer
}

# Latent-score world: voters' scores at the two elections are bivariate
# normal with correlation `rho` around unit means that have the same
# correlation; categories are intervals of the scores.
simulate_latent <- function(K, I, J, size, skew, spread, rho, transfer) {
  if (!is.null(transfer)) {
    transfer <- as.matrix(transfer)
    I <- nrow(transfer)
    J <- ncol(transfer)
  }
  cuts <- function(shares) stats::qnorm(cumsum(shares / sum(shares))[-length(shares)])
  cut_x <- c(-Inf, cuts(exp(-skew * (seq_len(I) - 1))), Inf)
  cut_y <- c(-Inf, cuts(exp(stats::rnorm(J, sd = 0.5))), Inf)
  names <- category_names(transfer, I, J, K)
  truth <- array(0, c(I, J, K), names)
  m1 <- stats::rnorm(K, sd = spread)
  m2 <- rho * m1 + sqrt(1 - rho^2) * stats::rnorm(K, sd = spread)
  n <- round(size * exp(stats::rnorm(K, sd = 0.4)))
  for (k in seq_len(K)) {
    u1 <- stats::rnorm(n[k])
    u2 <- rho * u1 + sqrt(1 - rho^2) * stats::rnorm(n[k])
    i <- findInterval(u1 + m1[k], cut_x)
    j <- findInterval(u2 + m2[k], cut_y)
    truth[, , k] <- tabulate(i + I * (j - 1L), I * J)
  }
  pooled <- rowSums(truth, dims = 2L)
  transfer <- pooled / pmax(rowSums(pooled), 1)
  list(truth = truth, transfer = transfer)
}

category_names <- function(transfer, I, J, K) {
  list(origin = dimnames(transfer)[[1]] %||% paste0("o", seq_len(I)),
       destination = dimnames(transfer)[[2]] %||% paste0("d", seq_len(J)),
       unit = sprintf(paste0("u%0", nchar(K), "d"), seq_len(K)))
}

# The observed counts of a true cube: its row sums (first election) and its
# column sums (second election). When the cube has the `added` origin
# `new_voters` and destination `exits` (its last row and column), they are
# left out: newcomers were not there at the first election, leavers are
# gone by the second.
margins_of <- function(truth, added = FALSE) {
  added <- rep_len(as.integer(added), 2L)
  x <- t(apply(truth, c(1, 3), sum))
  y <- t(apply(truth, c(2, 3), sum))
  dim(x) <- dim(truth)[c(3, 1)]
  dim(y) <- dim(truth)[c(3, 2)]
  dimnames(x) <- unname(dimnames(truth)[c(3, 1)])
  dimnames(y) <- unname(dimnames(truth)[c(3, 2)])
  if (added[1L] > 0L) x <- x[, seq_len(ncol(x) - added[1L]), drop = FALSE]
  if (added[2L] > 0L) y <- y[, seq_len(ncol(y) - added[2L]), drop = FALSE]
  list(x = x, y = y, truth = truth)
}

restore_seed <- function(old) {
  if (is.null(old)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old, envir = globalenv())
  }
}


# Shares of the entries or exits by kind: a named vector of positive
# weights (rescaled to sum to 1); NULL is one kind named `single`.
check_kinds <- function(kinds, arg, single) {
  if (is.null(kinds)) return(stats::setNames(1, single))
  if (!is.numeric(kinds) || !length(kinds) || !all(is.finite(kinds)) ||
      any(kinds <= 0) || is.null(names(kinds)) || anyNA(names(kinds)) ||
      any(!nzchar(names(kinds))) || anyDuplicated(names(kinds))) {
    stop("`", arg, "` must be positive shares named by kind, such as ",
         "c(young = 0.4, moved_in = 0.6).", call. = FALSE)
  }
  kinds / sum(kinds)
}

# Gross electorate change by kind (see "Electorate change" in
# ?simulate_elections): leavers by kind of exit, at rates that depend on
# the origin, and newcomers by kind of entry, each kind with its own
# destination profile. Every unit has its own rate for every kind. Returns
# the cube with one origin row per kind of entry and one destination column
# per kind of exit, the per-unit counts of entries and exits by kind, and
# the profiles used.
electorate_change_kinds <- function(truth, entry, exit, newcomers, heterogeneity,
                                    entry_kinds, exit_kinds, exit_by_origin,
                                    context = NULL, context_exits = NULL,
                                    context_entries = NULL) {
  d <- dim(truth)
  I <- d[1]
  J <- d[2]
  K <- d[3]
  E <- length(entry_kinds)
  L <- length(exit_kinds)
  names <- dimnames(truth)
  taken <- c(intersect(names(entry_kinds), names$origin),
             intersect(names(exit_kinds), names$destination))
  if (length(taken)) {
    stop("The kinds of entry and exit become categories of the truth; ",
         quote_list(taken), " ", if (length(taken) == 1L) "is" else "are",
         " taken by the categories of `transfer`. Rename them.", call. = FALSE)
  }
  if (is.null(exit_by_origin)) exit_by_origin <- rep(1, I)
  rel <- if (is.matrix(exit_by_origin) || length(exit_by_origin) != I) exit_by_origin else
    matrix(exit_by_origin, I, L)
  if (!is.numeric(rel) || !identical(as.integer(dim(rel)), as.integer(c(I, L))) ||
      !all(is.finite(rel)) ||
      any(rel < 0)) {
    stop("`exit_by_origin` must be non-negative relative exit rates, one per ",
         "origin category (", I, "), or a matrix with one row per origin and ",
         "one column per kind of exit (", L, ").", call. = FALSE)
  }
  dimnames(rel) <- list(names$origin, names(exit_kinds))
  if (is.null(newcomers)) {
    newcomers <- matrix(exp(stats::rnorm(E * J)), E, J, byrow = TRUE)
  } else if (!is.matrix(newcomers)) {
    if (length(newcomers) != J) {
      stop("`newcomers` must have one weight per destination category (", J,
           "), not ", length(newcomers), ".", call. = FALSE)
    }
    newcomers <- matrix(newcomers, E, J, byrow = TRUE)
  }
  if (!is.numeric(newcomers) || !identical(dim(newcomers), c(E, J)) ||
      !all(is.finite(newcomers)) || any(newcomers < 0) || any(rowSums(newcomers) <= 0)) {
    stop("`newcomers` must be non-negative weights, one per destination ",
         "category, or a matrix with one such row per kind of entry (", E,
         " x ", J, ").", call. = FALSE)
  }
  newcomers <- newcomers / rowSums(newcomers)
  dimnames(newcomers) <- list(names(entry_kinds), names$destination)
  out <- array(0, d + c(E, L, 0L),
               list(origin = c(names$origin, names(entry_kinds)),
                    destination = c(names$destination, names(exit_kinds)),
                    unit = names$unit))
  rows <- seq_len(I)
  cols <- seq_len(J)
  unit_rates <- function(rate) rate * exp(stats::rnorm(K, sd = 0.5) - 0.125)
  # the factor of every unit's rate of each kind from its covariates, with
  # mean 1 over the units (1 without them)
  context_factor <- function(effects, arg, kinds, what) {
    if (is.null(effects)) return(matrix(1, K, length(kinds)))
    f <- exp(context %*% check_effects(effects, arg, context, length(kinds), what))
    sweep(f, 2L, colMeans(f), "/")
  }
  exit_factor <- context_factor(context_exits, "context_exits", exit_kinds, "kind of exit")
  entry_factor <- context_factor(context_entries, "context_entries", entry_kinds,
                                 "kind of entry")
  stay <- truth
  if (exit > 0) {
    for (m in seq_len(L)) {
      # the unit's rate of this kind times the origin's relative rate,
      # capped so that every cell keeps a chance to stay
      rate <- unit_rates(exit * exit_kinds[[m]]) * exit_factor[, m]
      p <- pmin(outer(rel[, m], rate), 0.95)
      p <- array(p[, rep(seq_len(K), each = J)], c(I, J, K))
      leave <- array(stats::rbinom(I * J * K, as.vector(stay), pmin(as.vector(p), 1)),
                     d)
      stay <- stay - leave
      out[rows, J + m, ] <- rowSums(aperm(leave, c(1L, 3L, 2L)), dims = 2L)
    }
  }
  out[rows, cols, ] <- stay
  if (entry > 0) {
    roll <- colSums(truth, dims = 2L)
    for (e in seq_len(E)) {
      arrivals <- stats::rpois(K, unit_rates(entry * entry_kinds[[e]]) * entry_factor[, e] *
                                 roll)
      for (k in seq_len(K)) {
        probs <- newcomers[e, ] * exp(stats::rnorm(J, sd = heterogeneity))
        out[I + e, cols, k] <- stats::rmultinom(1, arrivals[k], probs)
      }
    }
  }
  entries <- t(matrix(apply(out[I + seq_len(E), cols, , drop = FALSE], c(1L, 3L), sum), E, K))
  exits <- t(matrix(apply(out[rows, J + seq_len(L), , drop = FALSE], c(2L, 3L), sum), L, K))
  dimnames(entries) <- list(names$unit, names(entry_kinds))
  dimnames(exits) <- list(names$unit, names(exit_kinds))
  list(truth = out, added = c(E, L), entries = entries, exits = exits,
       newcomers = newcomers, exit_by_origin = rel)
}
