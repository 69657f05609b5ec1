# The package's main job on its bundled example: estimate how the voters of
# 200 synthetic polling units moved between two elections, print the
# estimate beside the true table, and draw the heat map into a PNG file.
# Then the same from two CSV files of results, one per election, whose
# stations were renamed, merged, opened or closed in between and whose
# electorate changed: match the stations by their key, count newcomers and
# leavers, write the estimated table to a CSV file, and draw it as a flow
# diagram into a second PNG file.
.libPaths(c(normalizePath(Sys.getenv("TRAMVEL_LIB", "build/lib")), .libPaths()))
library(tramvel)

fit <- tramvel(cbind(left_2, centre_2, right_2, new_2, abstain_2) ~
                 cbind(left_1, centre_1, right_1, abstain_1),
               data = elections)
print(fit)

# The data are simulated, so the true table is known.
truth <- apply(elections_truth, c(1, 2), sum)
estimate <- 100 * coef(fit)
true_pct <- 100 * prop.table(truth, 1)
side_by_side <- matrix(sprintf("%5.1f (%4.1f)", estimate, true_pct),
                       nrow(truth), dimnames = dimnames(truth))
cat("\nEstimate (truth) in row percentages:\n")
print(noquote(side_by_side), right = TRUE)

misallocated <- function(table) 100 * sum(abs(table - truth)) / (2 * sum(truth))
x <- as.matrix(elections[1:4])
y <- as.matrix(elections[5:9])
cat(sprintf("\nMisallocated: %.1f%% of the %s people with the default.\n",
            misallocated(fit$table), format(sum(truth), big.mark = ",")))
cat("The other methods on the same data (% misallocated):\n")
others <- c("goodman", "bvn", "yule", "independence")
print(round(sapply(others, function(m) misallocated(tramvel(x, y, method = m)$table)), 1))

dir.create("build", showWarnings = FALSE)
path <- file.path(normalizePath("build"), "tramvel-demo.png")
grDevices::png(path, width = 800, height = 560, res = 110)
plot(fit, main = "Estimated transfers between the two elections (row %)")
invisible(grDevices::dev.off())
cat("Heat map written to", path, "\n")

# Two elections from files ----------------------------------------------------
cat("\n== From two files of results, with a changing electorate ==\n\n")
file1 <- system.file("extdata", "election1.csv", package = "tramvel")
file2 <- system.file("extdata", "election2.csv", package = "tramvel")
first <- read.csv(file1)
second <- read.csv(file2)
cat(sprintf("Read %s (%d stations) and %s (%d stations).\n", basename(file1),
            nrow(first), basename(file2), nrow(second)))
# Stations are matched by the key column `unit` (a message says which were
# left out); people who appear only at the second election count as
# `new_voters`, people who disappear as `exits`.
moves <- tramvel(first, second, by = "unit", balance = "entry_exit")
print(moves)

# The files are simulated too: the true table of the matched stations.
true_long <- read.csv(system.file("extdata", "truth.csv", package = "tramvel"))
true_moves <- tapply(true_long$count,
                     list(factor(true_long$origin, rownames(moves$table)),
                          factor(true_long$destination, colnames(moves$table))),
                     sum)
side_by_side <- matrix(sprintf("%5.1f (%4.1f)", 100 * coef(moves),
                               100 * prop.table(true_moves, 1)),
                       nrow(true_moves), dimnames = dimnames(moves$table))
cat("\nEstimate (truth) in row percentages:\n")
old_width <- options(width = 120)
print(noquote(side_by_side), right = TRUE)
options(old_width)
cat(sprintf(paste0("\nEstimate and truth differ by %.1f%% of the people (half the ",
                   "summed cell differences).\nPart of it cannot be seen in the ",
                   "totals: the truth counts %s newcomers and %s leavers, the ",
                   "totals show\nonly each station's net change (%s new_voters, ",
                   "%s exits), so people who came and went in the same\n",
                   "station look as if they had stayed.\n"),
            100 * sum(abs(moves$table - true_moves)) / (2 * sum(true_moves)),
            format(sum(true_moves["new_voters", ]), big.mark = ","),
            format(sum(true_moves[, "exits"]), big.mark = ","),
            format(round(sum(moves$table["new_voters", ])), big.mark = ","),
            format(round(sum(moves$table[, "exits"])), big.mark = ",")))

out <- file.path(normalizePath("build"), "tramvel-transfers.csv")
write.csv(as.data.frame(moves), out, row.names = FALSE)
cat("Estimated transfer table (long form) written to", out, "\n")

# The largest flows, in the tidy form of the broom-style methods.
cells <- tidy(moves)
cells$percent <- round(100 * cells$estimate, 1)
cells$count <- round(cells$count)
cat("\nThe five largest flows (tidy()):\n")
print(head(cells[order(-cells$count), c("origin", "destination", "count", "percent")], 5),
      row.names = FALSE)

# The same table as a flow diagram, with calibrated intervals in the labels
# of the largest flows (ggplot2 and ggalluvial draw it).
if (requireNamespace("ggplot2", quietly = TRUE) &&
    requireNamespace("ggalluvial", quietly = TRUE)) {
  ci <- confint(moves)
  party <- c(left = "#C0392B", centre = "#E1A100", right = "#2E6DB4",
             new = "#2E9E5B", abstain = "#8C8C8C", new_voters = "#5C5C5C")
  flows <- file.path(normalizePath("build"), "tramvel-flows.png")
  grDevices::png(flows, width = 800, height = 560, res = 110)
  print(plot_flows(moves, colours = party, intervals = ci,
                   main = "How the voters moved between the two elections"))
  invisible(grDevices::dev.off())
  cat("Flow diagram written to", flows, "\n")
} else {
  cat("Flow diagram skipped: it needs the packages ggplot2 and ggalluvial",
      "(Debian: r-cran-ggplot2 r-cran-ggalluvial).\n")
}
