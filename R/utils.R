# Small helpers shared across the package: defaults, shares, unit names and
# the wording of messages.

`%||%` <- function(a, b) if (is.null(a)) b else a

# Each row of a count matrix as shares of its total.
row_shares <- function(m) {
  m / rowSums(m)
}

# The share of each origin (row) that goes to each destination (column), NA
# in the rows of origins with no one in them: there is no one whose moves
# they could describe.
row_proportions <- function(table) {
  share_or_na(table, rowSums(table))
}

# Counts as shares of a base, NA where the base is 0. `base` is recycled
# along `count` (for a matrix: one base per row).
share_or_na <- function(count, base) {
  out <- count / base
  out[rep_len(!(base > 0), length(out))] <- NA_real_
  out
}

# The names of the units: the row names of the first matrix that has them,
# otherwise their positions.
unit_names <- function(...) {
  for (m in list(...)) {
    if (!is.null(rownames(m))) return(rownames(m))
  }
  as.character(seq_len(nrow(..1)))
}

# The rows of cells (origin, destination) in `cells` as positions in the
# cells `of`, NA where absent: matched on both columns at once. Names are
# arbitrary text, so pasting the two with any separator could make two
# cells one ("a" + "b c" and "a b" + "c"); each origin is prefixed with its
# length in bytes instead, which makes the joined key unambiguous.
match_cells <- function(origin, destination, of_origin, of_destination) {
  key <- function(o, d) {
    o <- as.character(o)
    paste0(nchar(o, type = "bytes"), ":", o, ":", as.character(d))
  }
  match(key(origin, destination), key(of_origin, of_destination))
}

# Reference categories (or any choice of categories) as positions: NULL
# means all of them; names and positions are checked against the categories.
resolve_refs <- function(ref, categories, arg, side) {
  if (is.null(ref)) {
    return(seq_along(categories))
  }
  if (is.character(ref) && length(ref) > 0L) {
    pos <- match(ref, categories)
    if (anyNA(pos)) {
      stop("`", arg, "` names no ", side, " category: ",
           paste0("'", ref[is.na(pos)], "'", collapse = ", "), ". The ", side,
           " categories are ", paste0("'", categories, "'", collapse = ", "), ".",
           call. = FALSE)
    }
  } else if (is.numeric(ref) && !is.object(ref) && length(ref) > 0L && !anyNA(ref) &&
             all(!is.finite(ref) | ref == round(ref))) {
    # compared as numbers: positions beyond the integers (3e9, Inf) are out
    # of range, not NA
    out <- !is.finite(ref) | ref < 1 | ref > length(categories)
    if (any(out)) {
      stop("`", arg, "` must be between 1 and ", length(categories),
           " (the number of ", side, " categories), not ",
           paste(format(ref[out], scientific = FALSE, trim = TRUE), collapse = ", "),
           ".", call. = FALSE)
    }
    pos <- as.integer(ref)
  } else {
    stop("`", arg, "` must be ", side, " category names or positions.",
         call. = FALSE)
  }
  unique(pos)
}

# One warning for the warnings gathered from `n` independent fits (reference
# pairs, bootstrap replicates), `n_warned` of which warned: how many, and
# the first three distinct messages.
gathered_warning <- function(what, n_warned, n, messages, noun = "fit") {
  if (!length(messages)) return(invisible())
  msgs <- unique(messages)
  warning(what, " warned in ", n_warned, " of ", n, " ", noun,
          if (n != 1L) "s", ": ",
          paste(utils::head(msgs, 3L), collapse = "; "),
          if (length(msgs) > 3L) paste0(" (and ", length(msgs) - 3L, " more)"),
          call. = FALSE)
}

# Evaluates `expr` and returns its value with the messages of the warnings
# it raised (muffled here, to be gathered by the caller). The handler is
# made outside this function: a closure made here would keep this frame,
# and with it `expr`'s value, alive after the call, a second reference to
# the value that makes the caller's first change of it (a fitted cube
# overwritten in place) a copy.
collect_warnings <- function(expr) {
  log <- warning_log()
  value <- withCallingHandlers(expr, warning = log$handler)
  list(value = value, warned = log$warned())
}

warning_log <- function() {
  warned <- character()
  list(handler = function(w) {
         warned <<- c(warned, conditionMessage(w))
         invokeRestart("muffleWarning")
       },
       warned = function() warned)
}

# A study result shipped in inst/study/results (a markdown table written by
# a study script), as lines; read from the source tree when the docs are
# built, from the installed package otherwise.
study_result <- function(name) {
  file <- file.path("inst", "study", "results", paste0(name, ".md"))
  if (!file.exists(file)) {
    file <- system.file("study", "results", paste0(name, ".md"), package = "tramvel")
  }
  readLines(file, encoding = "UTF-8")
}

n_units <- function(n) {
  paste(n, if (n == 1L) "unit" else "units")
}

list_units <- function(units, max = 5L) {
  shown <- paste(shown_names(units[seq_len(min(max, length(units)))]), collapse = ", ")
  if (length(units) > max) {
    shown <- paste0(shown, " and ", length(units) - max, " more")
  }
  shown
}

quote_list <- function(v, quote = "'") {
  paste0(quote, shown_names(v), quote, collapse = ", ")
}

# Names and keys as messages show them: control characters (newlines,
# terminal escapes) written as escapes, so that a name cannot forge lines
# in a log, and long names cut to `width` characters.
shown_names <- function(v, width = 40L) {
  v <- as.character(v)
  out <- encodeString(v)
  out[is.na(v)] <- "NA"
  long <- nchar(out, type = "chars") > width
  out[long] <- paste0(substr(out[long], 1L, width - 3L), "...")
  out
}

format_num <- function(v) {
  vapply(v, format, "", big.mark = ",", scientific = FALSE, digits = 10,
         trim = TRUE)
}

# "a, b and c"
and_list <- function(v) {
  if (length(v) < 2L) return(paste(v))
  paste0(paste(utils::head(v, -1L), collapse = ", "), " and ", utils::tail(v, 1L))
}

# Evaluates `expr` and leaves the session's random-number kind and state as
# they were before, whatever `expr` draws or sets (future's seeding of
# parallel streams switches the kind to "L'Ecuyer-CMRG" and creates or
# advances `.Random.seed`).
with_random_state_kept <- function(expr) {
  env <- globalenv()
  kind <- RNGkind()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  seed <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  on.exit({
    RNGkind(kind[1L], kind[2L], kind[3L])
    if (had) {
      assign(".Random.seed", seed, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }, add = TRUE)
  expr
}
