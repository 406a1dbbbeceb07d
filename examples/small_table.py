"""Calls all four tarvolo routines from Python through ctypes."""
import ctypes
import sys
from ctypes import POINTER, byref, c_double, c_int32

lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libtarvolo.so.1")
doubles, ints = POINTER(c_double), POINTER(c_int32)
lib.prodrecfunction.argtypes = [doubles, doubles, doubles, doubles, ints, ints, doubles]
lib.prodrecfunction.restype = None
lib.recfun.argtypes = [c_int32, c_double, c_double, doubles, doubles, doubles, ints, ints, ints, doubles]
lib.recfun.restype = c_double
lib.cumsum.argtypes = [ints, ints, ints]
lib.cumsum.restype = None
lib.sum.argtypes = [doubles, c_int32, doubles]
lib.sum.restype = None

nlevels = c_int32(3)
counts = (c_int32 * 3)(2, 2, 2)
values = (c_double * 6)(3, 2, 2, 1, 4, 1)
weights = (c_double * 6)(0.5, 0.5, 0.5, 0.5, 0.25, 0.75)
bounds = (c_double * 3)(0, 8, 4)
threshold = c_double(10)

result = c_double()
lib.prodrecfunction(byref(result), byref(threshold), values, weights, byref(nlevels), counts, bounds)
offsets = (c_int32 * 4)()
lib.cumsum(counts, byref(nlevels), offsets)
below_first = lib.recfun(1, 3.0, 0.5, byref(threshold), values, weights, byref(nlevels), counts, offsets, bounds)
total = c_double()
lib.sum(weights, 6, byref(total))  # the count by value

print(f"prodrecfunction: {result.value}, offsets: {list(offsets)}, recfun: {below_first}, sum: {total.value}")
assert (result.value, list(offsets), below_first, total.value) == (0.1875, [0, 2, 4, 6], 0.125, 3.0)
