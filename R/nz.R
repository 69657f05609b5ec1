#' Real elections with a known answer: New Zealand's split votes
#'
#' In New Zealand each voter casts two votes at once, a party vote and an
#' electorate (candidate) vote, and for every electorate both the counts of
#' each vote at every polling place and the full party x candidate table of
#' the electorate are published. Each electorate is therefore a real
#' estimation problem whose answer is known: origin = party vote,
#' destination = candidate vote, units = polling places, truth = the
#' published cross-table. The package ships the general elections of 2002
#' (69 electorates), 2005 (69) and 2008 (70); they are the real evidence of
#' the method study behind `tramvel()`'s default (see [tramvel_studies]).
#'
#' Small options are merged as is usual with these data: parties with under
#' 3% of the electorate's party vote into `"Other parties votes"`,
#' candidates with under 5% into `"Other candidates votes"`, giving 4 to 8
#' parties by 3 to 6 candidates and 29 to 698 polling places per electorate.
#'
#' @param year 2002, 2005 or 2008 (no default: the years differ in their
#'   electorates).
#' @param district The electorate's name, as [nz_districts()] lists them.
#' @return `nz_districts()`: the names of the year's electorates.
#'   `nz_electorate()`: a list with `x` (polling places x parties: the party
#'   votes), `y` (polling places x candidates: the candidate votes; every
#'   place's two totals agree), `truth` (parties x candidates: the true
#'   table of the electorate, whose margins are the column sums of `x` and
#'   `y`), `year` and `district`.
#' @source The ei.Datasets collection (Social Science Computer Review,
#'   2021), licensed CC BY 4.0 (<https://creativecommons.org/licenses/by/4.0/>),
#'   built from the New Zealand Electoral Commission's published results; the
#'   Commission had no part in it. The files are
#'   `system.file("extdata", "nz", package = "tramvel")`, one row per
#'   electorate, polling place, vote and option (`nzYYYY-units.csv.gz`) and
#'   per electorate, party and candidate (`nzYYYY-truth.csv.gz`). Whatever
#'   ships data derived from them must keep this attribution.
#' @examples
#' head(nz_districts(2005))
#' e <- nz_electorate(2005, "Wellington Central")
#' dim(e$x)
#' fit <- tramvel(e$x, e$y)
#' fit
#' # share of voters misallocated, in percent
#' 100 * sum(abs(fit$table - e$truth)) / (2 * sum(e$truth))
#' @export
nz_electorate <- function(year, district) {
  if (missing(year)) no_year("nz_electorate", "2005, \"Wellington Central\"")
  data <- nz_read(year)
  if (missing(district)) {
    stop("`district` is missing: name one electorate of ", year, ", as nz_districts(",
         year, ") lists them.", call. = FALSE)
  }
  if (!is.character(district) || length(district) != 1L ||
      !district %in% data$units$district) {
    stop("`district` must be the name of one electorate of ", year,
         ", as nz_districts(", year, ") lists them.", call. = FALSE)
  }
  c(electorate_tables(data$units, data$truth, district),
    list(year = as.integer(year), district = district))
}

# One electorate of the files' long form (`units`: district, unit, election,
# option, votes; `truth`: district, party, candidate, votes) as count
# matrices: x (places x parties), y (places x candidates), both over the
# places found in both votes with someone in them, and the true table.
# The real-election study reads other copies of such files through it.
electorate_tables <- function(units, truth, district) {
  units <- units[units$district == district, ]
  wide <- function(vote) {
    v <- units[units$election == vote, ]
    m <- tapply(v$votes, list(v$unit, v$option), sum)
    m[is.na(m)] <- 0
    m
  }
  x <- wide("party")
  y <- wide("candidate")
  places <- intersect(rownames(x), rownames(y))
  x <- x[places, , drop = FALSE]
  y <- y[places, , drop = FALSE]
  keep <- rowSums(x) > 0
  x <- x[keep, , drop = FALSE]
  y <- y[keep, , drop = FALSE]
  t <- truth[truth$district == district, ]
  table <- tapply(t$votes, list(t$party, t$candidate), sum)
  table[is.na(table)] <- 0
  table <- table[colnames(x), colnames(y), drop = FALSE]
  names(dimnames(table)) <- c("party", "candidate")
  list(x = x, y = y, truth = table)
}

#' @rdname nz_electorate
#' @export
nz_districts <- function(year) {
  if (missing(year)) no_year("nz_districts", "2005")
  sort(unique(nz_read(year)$units$district))
}

no_year <- function(fun, example) {
  stop("`year` is missing: the data hold the elections of 2002, 2005 and ",
       "2008, one at a time, as in ", fun, "(", example, ").", call. = FALSE)
}

# The two files of one year, read once per session.
nz_cache <- new.env(parent = emptyenv())

nz_read <- function(year) {
  years <- c(2002L, 2005L, 2008L)
  if (!is.numeric(year) || length(year) != 1L || !year %in% years) {
    stop("`year` must be one of ", and_list(years), ".", call. = FALSE)
  }
  key <- as.character(year)
  if (is.null(nz_cache[[key]])) {
    dir <- system.file("extdata", "nz", package = "tramvel")
    read <- function(what) {
      utils::read.csv(file.path(dir, sprintf("nz%d-%s.csv.gz", year, what)),
                      stringsAsFactors = FALSE, encoding = "UTF-8")
    }
    nz_cache[[key]] <- list(units = read("units"), truth = read("truth"))
  }
  nz_cache[[key]]
}
