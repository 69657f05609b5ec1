library(testthat)
library(tramvel)

test_check("tramvel")
