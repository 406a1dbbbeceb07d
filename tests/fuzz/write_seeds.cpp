// Writes the fuzzer's seed corpus: every documented edge case, one file each.
#include <stdio.h>

#include <string>

#include "edge_case_tables.h"
#include "fuzz_input.h"

namespace {

// Encodes each edge case once per rounding mode and writes it to a numbered file in the directory
// given. The counter names the next file and runs on across modes and routines, so no name repeats
// within a run.
int written = 0;

void write(const std::string &dir, const FuzzInput &in)
{
    // The check below compares encodings, not fields, so NaN entries match by their bits and the
    // 1.0 padding for short arrays is no difference.
    const std::vector<uint8_t> bytes = encode(in);
    // The decoder must read back what was written.
    if (encode(decode(bytes.data(), bytes.size())) != bytes) {
        fprintf(stderr, "seed %d does not decode to itself\n", written);
        exit(1);
    }
    const std::string path = dir + "/edge-" + std::to_string(written++);
    FILE *f = fopen(path.c_str(), "wb");
    // Buffered bytes may reach the disk only at fclose, so its result counts too.
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    for (uint8_t rounding = 0; rounding < 4; ++rounding) {
        const auto seed = [&](FuzzInput::Op op) {
            FuzzInput in;
            in.op = op;
            in.rounding = rounding;
            return in;
        };
        for (const ProductCase &c : product_cases()) {
            FuzzInput in = seed(FuzzInput::product);
            in.call.table = c.table;
            write(dir, in);
        }
        for (const RecfunCase &c : recfun_cases()) {
            FuzzInput in = seed(FuzzInput::direct);
            in.call = c.call;
            write(dir, in);
        }
        for (const CumsumCase &c : cumsum_cases()) {
            FuzzInput in = seed(FuzzInput::prefix);
            // The format stores n + 8 in one byte, so -8 is the lowest count it holds: -20 becomes
            // -8, stored as 0.
            in.n = std::max(-8, c.count);
            in.ints = c.x;
            write(dir, in);
        }
        for (const SumCase &c : sum_cases()) {
            FuzzInput in = seed(FuzzInput::total);
            in.n = std::max(-8, c.n);
            in.doubles = c.x;
            // encode reads n entries, so a shorter array is filled up with zeros.
            in.doubles.resize(static_cast<size_t>(std::max(in.n, 0)), 0.0);
            write(dir, in);
        }
    }
    printf("%d seeds in %s\n", written, dir.c_str());
    return 0;
}
