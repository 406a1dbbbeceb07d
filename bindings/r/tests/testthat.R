# Runs the package's tests.
library(testthat)
library(tarvolo)

test_check("tarvolo")
