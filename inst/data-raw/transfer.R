# The overall transfer table behind the bundled example data and the
# example CSV files (sourced by make-data.R and make-csv.R).
transfer <- rbind(
  left    = c(0.70, 0.08, 0.02, 0.10, 0.10),
  centre  = c(0.10, 0.55, 0.15, 0.12, 0.08),
  right   = c(0.02, 0.10, 0.68, 0.12, 0.08),
  abstain = c(0.05, 0.04, 0.05, 0.08, 0.78)
)
colnames(transfer) <- c("left", "centre", "right", "new", "abstain")
