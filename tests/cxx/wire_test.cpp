// What crosses between processes: SHA-256 against FIPS 180's examples, the table digest, and every batch and result of every method swept byte by byte, bit by bit, reordered, replayed and mixed with another plan's.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <tarvolo/tarvolo.hpp>

#include "layer/bytes.h"
#include "layer/method.h"
#include "layer/sha256.h"
#include "long_walks.h"

namespace {

using tarvolo::LevelTable;
using tarvolo::Method;
using Bytes = std::vector<unsigned char>;

std::string sha256_hex(const std::string &message, std::size_t chunk)
{
    tarvolo::detail::Sha256 sha;
    for (std::size_t at = 0; at < message.size(); at += chunk)
        sha.add(message.data() + at, std::min(chunk, message.size() - at));
    return tarvolo::detail::Sha256::hex(sha.finish());
}

// FIPS 180-2's examples (appendix B) and the empty message, fed whole and
// in pieces that straddle the 64-byte blocks.
TEST(Wire, Sha256GivesTheStandardsDigests)
{
    const struct {
        std::string message, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases)
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20})
            EXPECT_EQ(sha256_hex(c.message, chunk), c.digest) << c.message.size() << " bytes in pieces of " << chunk;
}

// The digest names a table's arrays bit for bit, the same on every
// machine and in every build: this table's is recorded, as computed apart
// from the layer.  Tables that
// differ in a bit anywhere (a zero's sign, a value's last bit, built or
// raw) have different digests.
TEST(Wire, TheDigestNamesTheTableBitForBit)
{
    const LevelTable t = LevelTable::build({{0.5, 0.25}, {1.0}}, {{1.0, 2.0}, {3.0}});
    // As Python's hashlib gives it for the image table.cpp describes.
    EXPECT_EQ(t.digest(), "8eb11c9705533db00e76be2b142659cafdc385b624efb26b547182cca7df8d31");
    const LevelTable same =
        LevelTable::restore({t.counts().data(), t.counts().size()}, {t.values().data(), t.values().size()},
                            {t.weights().data(), t.weights().size()}, {t.bounds().data(), t.bounds().size()});
    EXPECT_EQ(same.digest(), t.digest());
    EXPECT_TRUE(same.same_as(t));
    const LevelTable others[] = {
        LevelTable::build({{0.5, 0.25}, {1.0}}, {{1.0, 2.0}, {-0.0}}),
        LevelTable::build({{0.5, 0.25}, {1.0}}, {{1.0, 2.0}, {0.0}}),
        LevelTable::build({{0.5, std::nextafter(0.25, 1.0)}, {1.0}}, {{1.0, 2.0}, {3.0}}),
        LevelTable::build({{0.5}, {0.25, 1.0}}, {{1.0}, {2.0, 3.0}}),
        LevelTable::raw(t.counts(), t.values(), t.weights(), t.bounds()),
    };
    for (std::size_t k = 0; k < std::size(others); ++k) {
        EXPECT_FALSE(others[k].same_as(t)) << k;
        for (std::size_t j = 0; j < k; ++j)
            EXPECT_NE(others[k].digest(), others[j].digest()) << k << ", " << j;
        EXPECT_NE(others[k].digest(), t.digest()) << k;
    }
}

// A plan of each method, with options that cut it into several batches.
struct MethodCase {
    const char *name;
    Method method;
    tarvolo::Tail tail;
    tarvolo::Comparison comparison;
};

const MethodCase every_method[] = {
    {"walk", Method::walk, tarvolo::Tail::upper, tarvolo::Comparison::single},
    {"meet", Method::meet, tarvolo::Tail::upper, tarvolo::Comparison::single},
    {"meet, lower, exact", Method::meet, tarvolo::Tail::lower, tarvolo::Comparison::exact},
    {"merge", Method::merge, tarvolo::Tail::upper, tarvolo::Comparison::exact},
};

tarvolo::Options options_of(const MethodCase &m)
{
    tarvolo::Options o;
    o.method = m.method;
    o.tail = m.tail;
    o.comparison = m.comparison;
    o.least_leaves_per_task = 0;
    o.meet_few_nodes = false;  // and meet plans small tables as large ones
    o.threads = 1;
    return o;
}

const std::vector<double> sweep_thresholds = {1e-2, 0.3};

tarvolo::Plan plan_of(const LevelTable &t, const MethodCase &m)
{
    return tarvolo::Plan(t, sweep_thresholds, options_of(m), {2, 1, false});
}

std::vector<Bytes> results_of(const tarvolo::Plan &plan, const tarvolo::Worker &worker)
{
    std::vector<Bytes> results;
    for (const tarvolo::Batch &b : plan.batches())
        results.push_back(worker.run(b.bytes.data(), b.bytes.size()));
    return results;
}

// The message of the input_error that call() throws, or "" where it
// throws none.
std::string refusal(const std::function<void()> &call)
{
    try {
        call();
    } catch (const tarvolo::input_error &e) {
        return e.what();
    }
    return "";
}

// The same for refusals of bytes that are not what they claim
// (ErrorKind::wire); "" also where call() throws another kind.
std::string wire_refusal(const std::function<void()> &call)
{
    try {
        call();
    } catch (const tarvolo::input_error &e) {
        return e.kind() == tarvolo::ErrorKind::wire ? e.what() : "";
    }
    return "";
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every prefix and every one-bit flip of every batch is refused by the
// worker, and of every result by fold, naming the batch; so are results
// in another order, one result in place of another, and another plan's
// results of the same table, thresholds and options.  The plan's own
// results, in order, fold to prodsum's bits.
TEST(Wire, EveryChangedBatchOrResultIsRefused)
{
    const LevelTable t = skewed_table(5, 6, 3), other = skewed_table(5, 6, 4);
    const tarvolo::Worker worker(t), stranger(other);
    for (const MethodCase &m : every_method) {
        SCOPED_TRACE(m.name);
        const tarvolo::Plan plan = plan_of(t, m), again = plan_of(t, m);
        // A small walk is one batch (batches hold millions of leaves); the
        // meet deals each threshold's tasks over batches of their own.
        ASSERT_GE(plan.batches().size(), m.method == Method::meet ? 2u : 1u);
        const std::vector<Bytes> results = results_of(plan, worker), theirs = results_of(again, worker);
        ASSERT_TRUE(same_bits(plan.fold(results), tarvolo::prodsum(t, sweep_thresholds, options_of(m))));
        ASSERT_TRUE(same_bits(again.fold(theirs), plan.fold(results)));

        for (std::size_t b = 0; b < plan.batches().size(); ++b) {
            const Bytes &batch = plan.batches()[b].bytes;
            for (std::size_t n = 0; n < batch.size(); ++n)
                ASSERT_NE(wire_refusal([&] { worker.run(batch.data(), n); }), "") << "batch " << b << ", prefix " << n;
            Bytes flipped = batch;
            for (std::size_t bit = 0; bit < 8 * batch.size(); ++bit) {
                flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
                ASSERT_NE(wire_refusal([&] { worker.run(flipped.data(), flipped.size()); }), "")
                    << "batch " << b << ", bit " << bit;
                flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            }
            EXPECT_NE(wire_refusal([&] { stranger.run(batch.data(), batch.size()); })
                          .find("was planned for another table than the worker's"),
                      std::string::npos);
            EXPECT_NE(wire_refusal([&] { worker.run(results[b].data(), results[b].size()); })
                          .find("they are a result, not a batch"),
                      std::string::npos);

            const std::string named = "batch " + std::to_string(b);
            std::vector<Bytes> changed = results;
            for (std::size_t n = 0; n < results[b].size(); ++n) {
                changed[b].assign(results[b].begin(), results[b].begin() + static_cast<std::ptrdiff_t>(n));
                const std::string why = wire_refusal([&] { plan.fold(changed); });
                ASSERT_NE(why.find(named), std::string::npos) << "prefix " << n << ": " << why;
            }
            changed[b] = results[b];
            for (std::size_t bit = 0; bit < 8 * results[b].size(); ++bit) {
                changed[b][bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
                const std::string why = wire_refusal([&] { plan.fold(changed); });
                ASSERT_NE(why.find(named), std::string::npos) << "bit " << bit << ": " << why;
                changed[b][bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
            }
            changed[b] = theirs[b];
            EXPECT_NE(wire_refusal([&] { plan.fold(changed); }).find(named + " is a result of another plan"),
                      std::string::npos);
            changed[b] = results[b];
            changed[b].push_back(0);
            EXPECT_NE(wire_refusal([&] { plan.fold(changed); }).find(named), std::string::npos);
            changed[b] = batch;
            EXPECT_NE(wire_refusal([&] { plan.fold(changed); }).find("they are a batch, not a result"), std::string::npos);
        }
        if (results.size() > 1) {
            std::vector<Bytes> reversed(results.rbegin(), results.rend());
            EXPECT_NE(wire_refusal([&] { plan.fold(reversed); }).find("the result given for batch 0 is the result of batch"),
                      std::string::npos);
            std::vector<Bytes> replayed = results;
            replayed[1] = results[0];
            EXPECT_EQ(wire_refusal([&] { plan.fold(replayed); }),
                      "the result given for batch 1 is the result of batch 0: results fold in the order of the "
                      "plan's batches");
        }
    }
}

// A worker's table names itself once, whichever of the threads that run
// its first batches at once asks first.
TEST(Wire, AWorkersFirstBatchesMayComeOnManyThreads)
{
    const LevelTable t = skewed_table(5, 6, 3);
    const MethodCase &meet = every_method[1];
    const tarvolo::Plan plan = plan_of(t, meet);
    const tarvolo::Worker worker(LevelTable::restore({t.counts().data(), t.counts().size()},
                                                     {t.values().data(), t.values().size()},
                                                     {t.weights().data(), t.weights().size()},
                                                     {t.bounds().data(), t.bounds().size()}));
    std::vector<Bytes> results(plan.batches().size());
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < results.size(); ++b)
        threads.emplace_back([&, b] {
            const Bytes &batch = plan.batches()[b].bytes;
            results[b] = worker.run(batch.data(), batch.size());
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_TRUE(same_bits(plan.fold(results), tarvolo::prodsum(t, sweep_thresholds, options_of(meet))));
}

// Plans never share an id: each batch's words 6 and 7.
TEST(Wire, EveryPlanHasAnIdOfItsOwn)
{
    const LevelTable t = skewed_table(3, 4, 3);
    std::vector<std::pair<uint64_t, uint64_t>> ids;
    for (int k = 0; k < 200; ++k) {
        const tarvolo::Plan plan(t, {0.1}, options_of(every_method[0]), {1, 1, false});
        const std::vector<unsigned char> &batch = plan.batches()[0].bytes;
        const tarvolo::detail::OpenedFrame f =
            tarvolo::detail::open_frame(batch.data(), batch.size(), tarvolo::detail::batch_tag, t.digest(), "a batch");
        for (const auto &id : ids)
            ASSERT_FALSE(id.first == f.frame.plan.high && id.second == f.frame.plan.low);
        ids.emplace_back(f.frame.plan.high, f.frame.plan.low);
    }
}

// The body of a batch, and a batch of that body framed as `batch` was, so
// that its checksum holds: what a writer of crafted batches sends.
Bytes body_of(const Bytes &batch, const LevelTable &t)
{
    const tarvolo::detail::OpenedFrame f =
        tarvolo::detail::open_frame(batch.data(), batch.size(), tarvolo::detail::batch_tag, t.digest(), "a batch");
    return Bytes(f.body, f.body + f.size);
}

Bytes reframed(const Bytes &batch, const LevelTable &t, const Bytes &body)
{
    const tarvolo::detail::OpenedFrame f =
        tarvolo::detail::open_frame(batch.data(), batch.size(), tarvolo::detail::batch_tag, t.digest(), "a batch");
    return tarvolo::detail::framed(tarvolo::detail::batch_tag, f.frame, t.digest(), body);
}

uint64_t word_at(const Bytes &body, std::size_t k)
{
    tarvolo::detail::ByteReader in(body.data() + 8 * k, 8, "a word");
    return in.word();
}

// A worker keeps its own memory limit whatever a batch asks for: a meet
// batch whose split asks for a list of every lower combination, within a
// limit of 2^62 bytes, and a merge batch whose states may take 2^62
// bytes, are refused by a worker of a small limit and run by one that
// has the room.  A task that does not fit the table is refused before
// any list is built.
TEST(Wire, AWorkerKeepsItsOwnMemoryLimit)
{
    const LevelTable t = skewed_table(6, 8, 3);
    const tarvolo::Worker small(t, std::size_t{1} << 16), roomy(t, std::size_t{1} << 28);

    tarvolo::Options meet = options_of(every_method[1]);
    const tarvolo::Plan plan(t, {1e-2}, meet, {1, 1, false});
    const Bytes &batch = plan.batches().at(0).bytes;
    const Bytes planned = body_of(batch, t);
    // A meet's body: the threshold (a double, then 0), the list's split,
    // everything, tail, comparison and bound (two words), its limit, then
    // the tasks, each its level, value products (three words), weight
    // product and path.  Here a list of every level, within 2^62 bytes,
    // for one task: the whole walk, or one at level `level`.
    const auto everything = [&](int64_t level) {
        tarvolo::detail::ByteWriter body;
        body.number(1e-2);
        body.word(0);
        body.signed_word(0);
        body.word(0);
        body.word(0);
        body.word(0);
        body.word(word_at(planned, 6));
        body.word(word_at(planned, 7));
        body.word(uint64_t{1} << 62);
        body.word(1);
        body.signed_word(level);
        body.number(1.0);
        body.number(1.0);
        body.signed_word(0);
        body.number(1.0);
        body.word(0);
        return reframed(batch, t, body.take());
    };
    const Bytes whole = everything(0), below = everything(3);
    EXPECT_NE(refusal([&] { small.run(whole.data(), whole.size()); }).find("more than the memory limit of 65536"),
              std::string::npos);
    EXPECT_EQ(refusal([&] { roomy.run(whole.data(), whole.size()); }), "");
    EXPECT_EQ(refusal([&] { small.run(below.data(), below.size()); }),
              "a meet task at level 3 lies below the list's split at level 0");

    tarvolo::Options merge = options_of(every_method[3]);
    const tarvolo::Plan merged(t, {1e-2, 0.5}, merge, {1, 1, false});
    // The merge's body: tail, comparison, memory limit, the thresholds.
    Bytes body = body_of(merged.batches().at(0).bytes, t);
    for (std::size_t i = 0; i < 8; ++i)
        body[16 + i] = i == 7 ? 0x40 : 0;
    const Bytes unlimited = reframed(merged.batches().at(0).bytes, t, body);
    EXPECT_NE(refusal([&] { small.run(unlimited.data(), unlimited.size()); }).find("the memory limit of 65536 bytes"),
              std::string::npos);
    const Bytes result = roomy.run(unlimited.data(), unlimited.size());
    EXPECT_TRUE(same_bits(merged.fold({result}), tarvolo::prodsum(t, {1e-2, 0.5}, merge)));
}


// Arrays that arrive with the digest of the table they left as are that
// table, or refused as bytes changed on the way.
TEST(Wire, ArraysRestoredWithTheirDigestAreTheirTable)
{
    const LevelTable t = skewed_table(4, 5, 3), other = skewed_table(4, 5, 4);
    const auto restored = [&](const LevelTable &from, const std::string &digest) {
        return LevelTable::restore({from.counts().data(), from.counts().size()},
                                   {from.values().data(), from.values().size()},
                                   {from.weights().data(), from.weights().size()},
                                   {from.bounds().data(), from.bounds().size()}, digest);
    };
    EXPECT_TRUE(restored(t, t.digest()).same_as(t));
    EXPECT_NE(wire_refusal([&] { restored(other, t.digest()); }).find("digest is " + t.digest()), std::string::npos);
    std::string changed = t.digest();
    changed[0] = changed[0] == '0' ? '1' : '0';
    EXPECT_NE(wire_refusal([&] { restored(t, changed); }), "");
}

// A process keeps one Worker per table and memory limit, the last
// Worker::kept_tables used, found again by the table or its digest.
TEST(Wire, WorkersKeptOnePerTableTheLastFewUsed)
{
    std::vector<LevelTable> tables;
    for (int k = 0; k <= static_cast<int>(tarvolo::Worker::kept_tables); ++k)
        tables.push_back(skewed_table(3, 4, 5 + k));
    const auto first = tarvolo::Worker::kept(tables[0], 0);
    EXPECT_EQ(tarvolo::Worker::kept(tables[0], 0), first);
    const LevelTable again = LevelTable::build(std::vector<std::vector<double>>{{2, 1}}, {{0.5, 0.5}});
    const auto other = tarvolo::Worker::kept(again, 0);
    EXPECT_EQ(tarvolo::Worker::kept(again.digest(), 0), other);
    EXPECT_EQ(tarvolo::Worker::kept(tables[0].digest(), 0), first);
    EXPECT_EQ(tarvolo::Worker::kept_digests().front(), tables[0].digest());
    // Another memory limit takes the table's place, by the table or its
    // digest.
    const auto limited = tarvolo::Worker::kept(tables[0], 1 << 20);
    EXPECT_NE(limited, first);
    EXPECT_EQ(limited->memory_limit(), std::size_t{1} << 20);
    EXPECT_EQ(tarvolo::Worker::kept(tables[0].digest(), 1 << 20), limited);
    const auto unlimited = tarvolo::Worker::kept(tables[0].digest(), 0);
    ASSERT_NE(unlimited, nullptr);
    EXPECT_EQ(unlimited->memory_limit(), 0u);
    EXPECT_TRUE(unlimited->table().same_as(tables[0]));
    EXPECT_EQ(tarvolo::Worker::kept(tables[0], 0), unlimited);
    for (const LevelTable &t : tables)
        tarvolo::Worker::kept(t, 0);
    const std::vector<std::string> digests = tarvolo::Worker::kept_digests();
    ASSERT_EQ(digests.size(), tarvolo::Worker::kept_tables);
    EXPECT_EQ(digests.front(), tables.back().digest());
    EXPECT_EQ(tarvolo::Worker::kept(tables[0].digest(), 0), nullptr);
    const auto second = tarvolo::Worker::kept(tables[1], 0);
    EXPECT_EQ(tarvolo::Worker::kept(tables[1].digest(), 0), second);
}

}
