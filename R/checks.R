# Checks of the arguments users give: each stops with a message that names
# the argument and says what it must be, before any work is done.

# A single TRUE or FALSE.
check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop("`", arg, "` must be TRUE or FALSE, not ", describe_value(value), ".",
         call. = FALSE)
  }
  value
}

# A single finite number within [min, max]; `whole` asks for a whole
# number. Returns it as a double (integer-valued when `whole`).
# With `open`, `min` and `max` themselves are excluded.
check_number <- function(value, arg, min = -Inf, max = Inf, whole = FALSE,
                         what = NULL, open = FALSE) {
  ok <- is.numeric(value) && !is.object(value) && length(value) == 1L &&
    is.finite(value) && value >= min && value <= max &&
    (!open || (value > min && value < max)) &&
    (!whole || value == round(value))
  if (!ok) {
    if (is.null(what)) {
      what <- paste0(if (whole) "a whole number" else "a single finite number",
                     range_phrase(min, max))
    }
    stop("`", arg, "` must be ", what, ", not ", describe_value(value), ".",
         call. = FALSE)
  }
  as.double(value)
}

range_phrase <- function(min, max) {
  if (is.finite(min) && is.finite(max)) {
    paste0(" from ", format(min), " to ", format(max))
  } else if (is.finite(min)) {
    paste0(" of at least ", format(min))
  } else if (is.finite(max)) {
    paste0(" of at most ", format(max))
  } else {
    ""
  }
}

# A single string (a title, a label): not NA; `empty` allows "".
check_text <- function(value, arg, empty = TRUE) {
  if (!is.character(value) || is.object(value) || length(value) != 1L ||
      is.na(value) || (!empty && !nzchar(value))) {
    stop("`", arg, "` must be a single ", if (!empty) "non-empty ",
         "character string, not ", describe_value(value), ".", call. = FALSE)
  }
  value
}

# One of `choices`, given whole (no partial matching). The full vector of
# choices, as a function's default shows them, means the first.
check_choice <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || is.na(value) ||
      !value %in% choices) {
    stop("`", arg, "` must be one of ", quote_list(choices, "\""), ", not ",
         describe_value(value), ".", call. = FALSE)
  }
  value
}

# The arguments a function got in `...` that it does not use: an error that
# names them (a misspelled argument must not be ignored silently).
check_no_dots <- function(dots, fun, takes) {
  if (!length(dots)) return(invisible())
  given <- names(dots) %||% rep("", length(dots))
  shown <- ifelse(nzchar(given), paste0("`", given, "`"), "an unnamed argument")
  stop(if (length(dots) == 1L) "Unused argument " else "Unused arguments ",
       paste(unique(shown), collapse = ", "), " to ", fun, "; it takes ",
       paste0("`", takes, "`", collapse = ", "), ".", call. = FALSE)
}

# A short description of a value given for an argument, for messages.
describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.function(value)) return("a function")
  if (!is.atomic(value) || is.object(value)) {
    return(paste0("an object of class '", class(value)[1L], "'"))
  }
  if (length(dim(value)) > 1L) {
    return(paste0("a ", paste(dim(value), collapse = " x "),
                  if (is.matrix(value)) " matrix" else " array"))
  }
  if (length(value) == 0L) return(paste0("an empty ", typeof(value), " vector"))
  if (length(value) > 1L) {
    return(paste0("a vector of length ", length(value)))
  }
  if (is.character(value)) return(paste0("\"", shown_names(value), "\""))
  format(value)
}

# Colours for a plot: a non-empty vector of colour names, "#RRGGBB" codes
# or palette numbers that R can draw, or an error that names `arg`.
check_colours <- function(value, arg) {
  ok <- (is.character(value) || is.numeric(value)) && !is.object(value) &&
    length(value) > 0L && !anyNA(value) &&
    !inherits(tryCatch(grDevices::col2rgb(value), error = identity), "error")
  if (!ok) {
    stop("`", arg, "` must be colours (names such as \"steelblue\", codes such as ",
         "\"#4682B4\", or a palette such as `hcl.colors(50)`), not ",
         describe_value(value), ".", call. = FALSE)
  }
  invisible(value)
}
