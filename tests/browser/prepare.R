# Writes what the browser test uploads and what it expects into a directory
# (the first argument): the example files, one real election reshaped into
# two wide CSV files, bad files, and expected.json with tramvel()'s tables
# and the package's own messages for the bad files.
# Run with the build library first on the library path.
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[1L] else "build/app-test"
dir.create(out, recursive = TRUE, showWarnings = FALSE)
library(tramvel)
stopifnot(requireNamespace("jsonlite", quietly = TRUE))

read <- function(f) utils::read.csv(file.path(out, f), check.names = FALSE)
cells_of <- function(fit) {
  ci <- confint(fit)
  cells <- as.data.frame(fit)
  at <- match(paste(cells$origin, cells$destination), paste(ci$origin, ci$destination))
  data.frame(origin = as.character(cells$origin),
             destination = as.character(cells$destination),
             count = cells$count, proportion = cells$proportion,
             lower = ci$lower[at], upper = ci$upper[at])
}
message_of <- function(expr) {
  tryCatch({
    suppressMessages(expr)
    stop("expected an error")
  }, error = function(e) conditionMessage(e))
}

# The example, as the app's user uploads it.
for (f in c("election1.csv", "election2.csv")) {
  file.copy(system.file("extdata", f, package = "tramvel"), file.path(out, f), overwrite = TRUE)
}
e1 <- read("election1.csv")
e2 <- read("election2.csv")
example <- suppressMessages(tramvel(e1, e2, by = "unit", balance = "entry_exit"))

# A real election: one New Zealand electorate, party votes (first file)
# and candidate votes (second file) per polling place, with a key column.
year <- 2008
district <- "Rangitikei"
nz <- nz_electorate(year, district)
wide <- function(m) {
  d <- data.frame(place = rownames(m), m, check.names = FALSE)
  rownames(d) <- NULL
  d
}
utils::write.csv(wide(nz$x), file.path(out, "nz-party.csv"), row.names = FALSE)
utils::write.csv(wide(nz$y)[sample(nrow(nz$y)), ], file.path(out, "nz-candidate.csv"),
                 row.names = FALSE)
nz_fit <- suppressMessages(tramvel(read("nz-party.csv"), read("nz-candidate.csv"), by = "place"))

# A national file's shape: the electorate (text) and the polling place of
# every unit, and ten parties at both elections: a 10 x 10 table, which
# must fit beside the settings at 1280 pixels; the electorate is not a
# count, and the place is the key.
wide10 <- simulate_elections(K = 60, I = 10, J = 10, seed = 10)
colnames(wide10$x) <- paste("Party", LETTERS[1:10])
colnames(wide10$y) <- paste("Party", LETTERS[1:10])
places <- data.frame(district = rep(c("North", "South", "East"), each = 20),
                     place = sprintf("place %02d", 1:60))
utils::write.csv(data.frame(places, wide10$x, check.names = FALSE), file.path(out, "wide10-1.csv"),
                 row.names = FALSE)
utils::write.csv(data.frame(places, wide10$y, check.names = FALSE), file.path(out, "wide10-2.csv"),
                 row.names = FALSE)
wide10_fit <- suppressMessages(tramvel(read("wide10-1.csv")[-1], read("wide10-2.csv")[-1],
                                       by = "place", method = "goodman"))

# Rolls that changed between the elections (the shipped `rolls`): the
# first file with the columns that count who left, the second with those
# that count who joined; a copy of the first where one unit's exits exceed
# its roll; what tramvel() gives with the columns, and with only an exit
# rate of 8% (which leaves some units with negative entries: its message).
r <- data.frame(unit = rownames(rolls), rolls)
utils::write.csv(r[c("unit", "left_1", "centre_1", "right_1", "abstain_1", "died", "moved_out")],
                 file.path(out, "rolls1.csv"), row.names = FALSE)
utils::write.csv(r[c("unit", "left_2", "centre_2", "right_2", "new_2", "abstain_2", "young", "moved_in")],
                 file.path(out, "rolls2.csv"), row.names = FALSE)
r1 <- read("rolls1.csv")
r2 <- read("rolls2.csv")
r1_bad <- r1
r1_bad$died[r1_bad$unit == "u003"] <- 5000
utils::write.csv(r1_bad, file.path(out, "rolls1-bad.csv"), row.names = FALSE)
gross <- list(entries = c("young", "moved_in"), exits = c("died", "moved_out"))
rolls_fit <- suppressMessages(do.call(tramvel, c(list(r1, r2, by = "unit"), gross)))
said <- character()
rate_fit <- withCallingHandlers(
  tramvel(r1[1:5], r2[1:6], by = "unit", exit_rate = 0.08),
  message = function(m) {
    said <<- c(said, trimws(conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
clipped <- grep("^`exit_rate` implies negative entries", said, value = TRUE)
stopifnot(length(clipped) == 1L)
exceed <- message_of(do.call(tramvel, c(list(read("rolls1-bad.csv"), r2, by = "unit"), gross)))

# Bad files, each with the message the page must show: the package's.
bad <- list()
writeBin(as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d,
                  0x49, 0x48, 0x44, 0x52)), file.path(out, "picture.csv"))
invisible(file.create(file.path(out, "empty.csv")))
text <- readLines(file.path(out, "election1.csv"))
text[3] <- sub(",([0-9]+),", ",\\1 votes,", text[3])       # a count with text in it
writeLines(text, file.path(out, "nonnumeric.csv"))
text <- readLines(file.path(out, "election1.csv"))
text[4] <- sub("^\"[^\"]*\"", "\"\"", text[4])             # a unit without a key
writeLines(text, file.path(out, "missingkey.csv"))
con <- file(file.path(out, "big.csv"), "w")
writeLines("unit,a,b", con)
line <- paste0(sprintf("u%07d,%d,%d", 1:20000, 1:20000, 1:20000), collapse = "\n")
while (file.size(file.path(out, "big.csv")) < 50 * 1024^2) {
  writeLines(line, con)
  flush(con)
}
close(con)
limit <- 25 * 1024^2
bad <- list(
  list(file = "picture.csv", where = "file",
       message = message_of(tramvel:::app_read_csv(file.path(out, "picture.csv")))),
  list(file = "empty.csv", where = "file",
       message = message_of(tramvel:::app_read_csv(file.path(out, "empty.csv")))),
  list(file = "big.csv", where = "file",
       message = tramvel:::app_too_big("big.csv", file.size(file.path(out, "big.csv")), limit)),
  list(file = "nonnumeric.csv", where = "matching",
       message = message_of(match_units(read("nonnumeric.csv"), e2, by = "unit"))),
  list(file = "missingkey.csv", where = "matching",
       message = message_of(match_units(read("missingkey.csv"), e2, by = "unit"))))
unequal <- message_of(tramvel(e1, e2, by = "unit"))

jsonlite::write_json(list(
  example = list(cells = cells_of(example), description = example$description),
  nz = list(cells = cells_of(nz_fit), year = year, district = district,
            units = nobs(nz_fit)),
  unequal = unequal,
  wide10 = list(cells = cells_of(wide10_fit)),
  rolls = list(cells = cells_of(rolls_fit), entries = gross$entries, exits = gross$exits,
               rate_cells = cells_of(rate_fit), clipped = clipped, exceed = exceed),
  bad = bad,
  max_mb = limit / 1024^2),
  file.path(out, "expected.json"), digits = NA, auto_unbox = TRUE, pretty = TRUE)
cat("wrote", out, "\n")
