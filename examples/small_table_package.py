"""Sums the qualifying combinations of the three-level table with the tarvolo package."""
import tarvolo

# One list of values and one of weights per level, in any order: the table
# sorts each level, carries the weights along and sets the bounds.
values = [[2, 3], [1, 2], [1, 4]]
weights = [[0.5, 0.5], [0.5, 0.5], [0.75, 0.25]]

# 3*2*4, 3*1*4 and 2*2*4 reach 10, each of weight 0.0625.
result = tarvolo.prodsum(values, weights, 10)
print(f"tarvolo.prodsum: {result}")
assert result == 0.1875
