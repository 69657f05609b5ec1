# The package's main job on its bundled example: estimate how the voters of
# 200 synthetic polling units moved between two elections, print the
# estimate beside the true table, and draw the heat map into a PNG file.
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
