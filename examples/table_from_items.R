# Builds the three-level table from its items with the tarvolo package and sums it on every core.
library(tarvolo)

# One vector of values and one of weights per level, in any order: the
# package sorts each level, carries the weights along and sets the bounds.
table <- level_table(values = list(c(3, 2), c(2, 1), c(4, 1)),
                     weights = list(c(0.5, 0.5), c(0.5, 0.5), c(0.25, 0.75)))

# 3*2*4, 3*1*4 and 2*2*4 reach 10, each of weight 0.0625.
total <- prodsum(table, threshold = 10)

# The same combinations by meet in the middle: the lower levels'
# combinations sorted once instead of a step per combination.
meet <- prodsum(table, threshold = 10, method = "meet")
cat(sprintf("prodsum: %g over %d levels, by meet: %g\n", total, length(table$counts), meet))
stopifnot(total == 0.1875, meet == 0.1875)
