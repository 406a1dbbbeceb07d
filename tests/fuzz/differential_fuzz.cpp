// libFuzzer target: every routine against the reference model, bit for bit.
#include <stdio.h>
#include <stdlib.h>

#include <cfenv>

#include "fuzz_input.h"
#include "reference_model.h"
#include "tarvolo.h"

namespace {

// Turns the fuzzer's bytes into one call, makes it on the library and on the reference model under
// the same rounding mode, and compares the results. The first mismatch goes to differ, which
// prints both bit patterns and aborts, so that libFuzzer records the input as a crash.
[[noreturn]] void differ(const char *routine, uint64_t got, uint64_t want)
{
    fprintf(stderr, "%s: library gives %016llx, the model %016llx\n", routine,
            static_cast<unsigned long long>(got), static_cast<unsigned long long>(want));
    abort();
}

constexpr int32_t sentinel = 0x5A5A5A5A;

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const FuzzInput in = decode(data, size);
    // Entered before either side computes and held until return, so that library and model round
    // alike. The index is in range because decode reduces it modulo 4.
    RoundingScope mode(rounding_modes()[in.rounding].mode);
    const LevelTable &t = in.call.table;
    const int32_t nlevels = t.nlevels();
    switch (in.op) {
    case FuzzInput::product: {
        // Exactly sized arrays, so that a read past the items is reported.
        double got;
        prodrecfunction(&got, &t.threshold, t.values.data(), t.weights.data(), &nlevels,
                        t.counts.data(), t.bounds.data());
        const double want = model_prodrecfunction(t);
        if (!same_result(got, want))
            differ("prodrecfunction", bits(got), bits(want));
        break;
    }
    case FuzzInput::direct: {
        const double got = recfun(in.call.level, in.call.valueprod, in.call.weightprod,
                                  &t.threshold, t.values.data(), t.weights.data(), &nlevels,
                                  t.counts.data(), in.call.offsets.data(), t.bounds.data());
        const double want = model_recfun(in.call);
        if (!same_result(got, want))
            differ("recfun", bits(got), bits(want));
        break;
    }
    case FuzzInput::prefix: {
        // One cell past what cumsum may write, which must keep its value.
        const size_t cells = static_cast<size_t>(in.n > 0 ? in.n + 1 : 1);
        // For n = 3, cells is 4 and each vector holds 5 entries; for n of zero or below, each
        // holds 2. Both start from the sentinel, so a stray write by one side alone shows as a
        // difference.
        std::vector<int32_t> got(cells + 1, sentinel), want(cells + 1, sentinel);
        cumsum(in.ints.data(), &in.n, got.data());
        model::cumsum(in.ints.data(), &in.n, want.data());
        // The casts to uint32_t keep a negative entry from being sign-extended: -1 prints as
        // 00000000ffffffff.
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != want[i])
                differ("cumsum", static_cast<uint32_t>(got[i]), static_cast<uint32_t>(want[i]));
        break;
    }
    case FuzzInput::total: {
        double got, want;
        sum(in.doubles.data(), in.n, &got);
        model::sum(in.doubles.data(), in.n, &want);
        if (!same_result(got, want))
            differ("sum", bits(got), bits(want));
        break;
    }
    }
    return 0;
}
