# The package's version and the one compiled into the layer.

test_that("the layer reports the package's version", {
    expect_identical(tarvolo:::layer_version(), as.character(utils::packageVersion("tarvolo")))
})
