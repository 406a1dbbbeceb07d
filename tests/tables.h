// Level tables for the tests, and calls that guard every array they hand over.
#ifndef TARVOLO_TESTS_TABLES_H
#define TARVOLO_TESTS_TABLES_H

#include <stdint.h>
#include <string.h>

#include <cfenv>
#include <ostream>
#include <string>
#include <vector>

#include "library.h"

struct LevelTable {
    std::vector<int32_t> counts;   // nlevels entries
    std::vector<double> values;
    std::vector<double> weights;
    std::vector<double> bounds;    // empty when it must not be read
    double threshold;
    int32_t nlevels() const { return static_cast<int32_t>(counts.size()); }
};

// A direct recfun call on a table with a prepared offsets table.
struct RecfunCall {
    LevelTable table;
    std::vector<int32_t> offsets;
    int32_t level;
    double valueprod;
    double weightprod;
};

inline uint64_t bits(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
}

inline double from_bits(uint64_t u)
{
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

// Results agree when their bits do.  A NaN agrees with any NaN: where two
// NaNs meet in a product or a sum, the one whose payload survives depends
// on the order of the operands, which the routines leave open.
inline bool same_result(double a, double b)
{
    return bits(a) == bits(b) || (a != a && b != b);
}

std::string describe(double d);

// Each routine called through `api` on guarded copies of the arguments:
// the inputs must come back unchanged and nothing but the output cells may
// be written.  An empty array is passed as a null pointer, so that a read
// of it faults.  Failures are reported to the running test.
double call_prodrecfunction(const Api &api, const LevelTable &t);
double call_recfun(const Api &api, const RecfunCall &c);
std::vector<int32_t> call_cumsum(const Api &api, const std::vector<int32_t> &x,
                                 int32_t count, std::vector<int32_t> out);
double call_sum(const Api &api, const std::vector<double> &x, int32_t n,
                double out_before);

// The reference model's results for the same calls.
double model_prodrecfunction(const LevelTable &t);
double model_recfun(const RecfunCall &c);

struct RoundingMode {
    int mode;
    const char *name;
};
const std::vector<RoundingMode> &rounding_modes();
// Names the mode in test output.
inline void PrintTo(const RoundingMode &m, std::ostream *os) { *os << m.name; }

// Sets a rounding mode for the current scope and restores the previous one.
class RoundingScope {
public:
    explicit RoundingScope(int mode) : saved_(fegetround()) { fesetround(mode); }
    ~RoundingScope() { fesetround(saved_); }
    RoundingScope(const RoundingScope &) = delete;
    RoundingScope &operator=(const RoundingScope &) = delete;

private:
    int saved_;
};

#endif
