// Sums in batches: a Plan's batches, framed, run by Workers anywhere and folded; the threads a call may take.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "layer/bytes.h"
#include "layer/front.h"
#include "layer/method.h"
#include "layer/registry.h"
#include "layer/sha256.h"
#include "layer/tuning.h"

namespace tarvolo {

namespace {

// The processors this process may run on.
unsigned processors()
{
#ifdef __linux__
    // Its affinity (taskset, cgroups' cpusets), which may be fewer than the
    // machine's.
    cpu_set_t set;
    // A failed call, as on a machine with more processors than cpu_set_t has bits, or an empty set
    // falls through to the hardware's count. The affinity is asked again at each call, so a change
    // while the process runs is seen.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    // Asked once: glibc reads it from /sys.
    static const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    return hardware;
}

}

unsigned thread_count(unsigned threads)
{
    // Threads beyond the processors would only take turns on them, each
    // with its stack and its buffers: more are never started.
    const unsigned most = processors();
    // On 8 processors, 0 gives 8, 3 gives 3 and 64 gives 8. The result is at least 1.
    return threads == 0 ? most : std::min(threads, most);
}

Plan::Plan(const LevelTable &table, const std::vector<double> &thresholds, const Options &options,
           const Workers &workers)
    : thresholds_(thresholds), digest_(table.digest())
{
    // Refused before any planning, since batch_count scales its target by the number of workers.
    if (workers.count == 0)
        throw input_error("a plan needs at least one worker");
    Method method = Method::walk;
    detail::PlannedSum planned = detail::planned_sum(table, thresholds, options, workers, method);
    take(std::move(planned), detail::row_of(method).wire_tag);
}

// Turns the method's bare batch bodies into frames, in place. The frames of one plan share its id
// and method tag and differ in their index, the batch's position, and these three are what fold
// compares.
void Plan::take(detail::PlannedSum planned, uint64_t wire_tag)
{
    const detail::PlanId id = detail::new_plan_id();
    id_high_ = id.high;
    id_low_ = id.low;
    wire_tag_ = wire_tag;
    warnings_ = std::move(planned.warnings);
    batches_ = std::move(planned.batches);
    // wire_tag_ must be set by now, and digest_ already is, from the constructor: both go into
    // each header and so under its checksum.
    for (std::size_t b = 0; b < batches_.size(); ++b)
        batches_[b].bytes = detail::framed(detail::batch_tag, {wire_tag_, id, b}, digest_, batches_[b].bytes);
    method_ = std::move(planned.method);
}

// Takes one result for each batch, in the batches' order. Each frame is opened and matched to its
// place before the method folds anything, so one wrong result refuses the whole fold and no
// partial sum comes out.
std::vector<double> Plan::fold(const std::vector<std::vector<unsigned char>> &results,
                               std::vector<Warning> *after) const
{
    if (results.size() != batches_.size())
        throw input_error("a plan of " + std::to_string(batches_.size()) + " batches cannot fold " +
                          std::to_string(results.size()) + " results");
    std::vector<detail::ByteReader> bodies;
    for (std::size_t b = 0; b < results.size(); ++b) {
        const std::string what = "the result of batch " + std::to_string(b) + " of the plan";
        const detail::OpenedFrame r =
            detail::open_frame(results[b].data(), results[b].size(), detail::result_tag, digest_, what);
        // The plan is compared before the index, because an index means something only within its
        // own plan: batch 2 of another plan would otherwise pass for batch 2 of this one.
        if (r.frame.plan != detail::PlanId{id_high_, id_low_})
            throw input_error("the result given for batch " + std::to_string(b) +
                              " is a result of another plan: results fold only into the plan whose batches made them",
                              input_error::npos, input_error::npos, ErrorKind::wire);
        if (r.frame.index != b)
            throw input_error("the result given for batch " + std::to_string(b) + " is the result of batch " +
                              std::to_string(r.frame.index) + ": results fold in the order of the plan's batches",
                              input_error::npos, input_error::npos, ErrorKind::wire);
        if (r.frame.method != wire_tag_)
            throw input_error("the result given for batch " + std::to_string(b) + " is of another method",
                              input_error::npos, input_error::npos, ErrorKind::wire);
        // r.body points into results[b] and copies nothing, so the results must stay unchanged
        // until the fold is done.
        bodies.emplace_back(r.body, r.size, what);
    }
    return after ? method_->fold_warning(bodies, *after) : method_->fold(bodies);
}

Worker::Worker(LevelTable table, std::size_t memory_limit)
    : table_(std::make_shared<const LevelTable>(std::move(table))), memory_limit_(memory_limit)
{
    // One entry for each registry row, in the rows' order. Rows that keep nothing still push a
    // null, because run finds its entry by the row's position.
    for (const detail::MethodRow &row : detail::registry())
        kept_.push_back(row.new_kept ? row.new_kept() : nullptr);
}

// Opens the batch's frame, runs its body by the method the frame names, and frames the outcome for
// Plan::fold. The batch must come from a plan of a table with this worker's digest.
std::vector<unsigned char> Worker::run(const unsigned char *batch, std::size_t size, const Options &options) const
{
    const detail::OpenedFrame frame =
        detail::open_frame(batch, size, detail::batch_tag, table_->digest(), "a batch of a plan");
    detail::ByteReader in(frame.body, frame.size, "batch " + std::to_string(frame.frame.index) + " of its plan");
    const std::vector<detail::MethodRow> &rows = detail::registry();
    // The pointer can be followed without a test because open_frame has already refused a method
    // word that row_tagged does not know.
    const detail::MethodRow &row = *detail::row_tagged(frame.frame.method);
    // A known tag is not enough: the row of score tables' plans has tag 3 but no batch runner.
    if (!row.run_batch)
        in.fail("it is a batch of " + std::string(row.title) + ", which a Worker of a level table does not run");
    detail::check_takes(row, *table_, row.title);
    // The row lies inside the registry's own vector, so the difference of addresses is its
    // position: merge gives 2, and kept_[2] is null.
    const detail::BatchSite site = {*table_, kept_[static_cast<std::size_t>(&row - rows.data())].get(), memory_limit_};
    const std::vector<unsigned char> result =
        detail::run_as(row, options, [&](detail::Runner &runner) { return row.run_batch(site, in, options, runner.jobs()); });
    // The batch's method, plan and index go back unchanged under result_tag; fold knows the result
    // by them.
    return detail::framed(detail::result_tag, frame.frame, table_->digest(), result);
}

namespace detail {

namespace {

// The digest's 64 hex digits as four words, each the little-endian image
// of its eight bytes.
std::array<uint64_t, 4> digest_words(const std::string &digest)
{
    std::array<uint64_t, 4> words{};
    // Byte k goes to word k / 8 at bit 8 (k % 8): digits 18 and 19 are byte 9, bits 8 to 15 of
    // word 1. A digest shorter than 64 digits leaves the remaining bytes 0.
    for (std::size_t k = 0; k < 32 && 2 * k + 1 < digest.size(); ++k) {
        const uint64_t byte = std::stoull(digest.substr(2 * k, 2), nullptr, 16);
        words[k / 8] |= byte << (8 * (k % 8));
    }
    return words;
}

// Words 0 to 9 of a frame's header.
std::array<uint64_t, 10> header_words(uint64_t tag, const Frame &frame, const std::string &digest, std::size_t body)
{
    // open_frame reads these by position: 0 the tag, 1 the method, 2 to 5 the digest, 6 and 7 the
    // plan, 8 the index, 9 the body's size. A change of order here must be made there too.
    const std::array<uint64_t, 4> d = digest_words(digest);
    return {tag, frame.method, d[0], d[1], d[2], d[3], frame.plan.high, frame.plan.low, frame.index,
            static_cast<uint64_t>(body)};
}

// The first eight bytes of a SHA-256 over the header words and then the body. As the header is
// covered, a changed index or plan id fails the check just as a changed body does.
uint64_t checksum(const uint64_t *header, std::size_t words, const unsigned char *body, std::size_t size)
{
    Sha256 sha;
    for (std::size_t k = 0; k < words; ++k)
        sha.add_word(header[k]);
    sha.add(body, size);
    const Sha256::Digest d = sha.finish();
    uint64_t w = 0;
    // Runs from byte 7 down, so that d[0] ends as the lowest byte.
    for (int i = 7; i >= 0; --i)
        w = (w << 8) | d[static_cast<std::size_t>(i)];
    return w;
}

std::string hex_word(uint64_t w)
{
    // Sixteen digits and the closing null. Leading zeros are kept, so that the two halves of a
    // plan id can be printed side by side without ambiguity.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(w));
    return text;
}

}

PlanId new_plan_id()
{
    // The system's random source, mixed with the time and a count of this
    // process's plans: where std::random_device is deterministic (some
    // MinGW runtimes) or fails, plans still differ within and across runs.
    static std::atomic<uint64_t> plans{0};
    Sha256 sha;
    // Both the constructor and a draw may throw. Words drawn before that stay in the hash, and the
    // sources below are added in either case.
    try {
        std::random_device device;
        for (int k = 0; k < 8; ++k)
            sha.add_word(device());
    } catch (const std::exception &) {
    }
    sha.add_word(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    sha.add_word(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The atomic step gives plans made at once on several threads different counts, even where
    // both clocks read the same.
    sha.add_word(plans.fetch_add(1));
    sha.add_word(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&plans)));
    const Sha256::Digest d = sha.finish();
    PlanId id;
    // Bytes 0 to 7 of the digest make the high half and 8 to 15 the low one, first byte highest.
    for (int i = 0; i < 8; ++i) {
        id.high = (id.high << 8) | d[static_cast<std::size_t>(i)];
        id.low = (id.low << 8) | d[static_cast<std::size_t>(8 + i)];
    }
    return id;
}

// Writes the ten header words, their checksum and then the body; open_frame is its inverse.
std::vector<unsigned char> framed(uint64_t tag, const Frame &frame, const std::string &digest,
                                  const std::vector<unsigned char> &body)
{
    const std::array<uint64_t, 10> header = header_words(tag, frame, digest, body.size());
    ByteWriter out;
    for (uint64_t w : header)
        out.word(w);
    out.word(checksum(header.data(), header.size(), body.data(), body.size()));
    out.append(body);
    return out.take();
}

// Checks in the order that gives the most telling message: the kind of frame, its length, its
// checksum, its method, its table. The returned body points into the caller's bytes, which must
// outlive it.
OpenedFrame open_frame(const unsigned char *bytes, std::size_t size, uint64_t tag, const std::string &digest,
                       const std::string &what)
{
    ByteReader in(bytes, size, what);
    std::array<uint64_t, 10> header;
    for (uint64_t &w : header)
        w = in.word();
    const uint64_t sum = in.word();
    // Where a batch is wanted, a result's tag gets a message of its own, and the reverse; another
    // first word gets the general one.
    if (header[0] != tag)
        in.fail(header[0] == (tag == batch_tag ? result_tag : batch_tag)
                    ? (tag == batch_tag ? "they are a result, not a batch" : "they are a batch, not a result")
                    : "they do not start as one does");
    // Unsigned, so it would wrap for fewer bytes than a header: the header's words have to be read
    // first.
    const std::size_t body = size - frame_header_bytes;
    // Comes before the checksum, which would fail for a shortened frame too but could not say why.
    if (header[9] != body)
        in.fail("its header counts " + std::to_string(header[9]) + " bytes of body where " + std::to_string(body) +
                " follow: it was cut short or run on");
    // Built before the checksum is compared, hence "it says": the numbers may themselves be what
    // changed.
    const std::string of = " (it says it is batch " + std::to_string(header[8]) + " of plan " + hex_word(header[6]) +
                           hex_word(header[7]) + ")";
    if (checksum(header.data(), header.size(), bytes + frame_header_bytes, body) != sum)
        in.fail("its checksum fails: its bytes changed after they were written" + of);
    if (!row_tagged(header[1]))
        in.fail("its method is unknown" + of);
    // The checksum held, so a difference here means an intact frame made for another table, not
    // damage.
    const std::array<uint64_t, 4> table = digest_words(digest);
    if (!std::equal(table.begin(), table.end(), header.begin() + 2))
        throw input_error("batch " + std::to_string(header[8]) + " of plan " + hex_word(header[6]) +
                          hex_word(header[7]) + " was planned for another table than the " +
                          (tag == batch_tag ? "worker's" : "plan's"),
                          input_error::npos, input_error::npos, ErrorKind::wire);
    return {{header[1], {header[6], header[7]}, header[8]}, bytes + frame_header_bytes, body};
}

unsigned plan_parallelism(const Workers &workers)
{
    // Threads of 0 count as one: 4 workers of 8 threads give 32, 4 of 0 give 4. The cap of 2^20 is
    // applied before the narrowing to unsigned.
    return static_cast<unsigned>(std::min<std::size_t>(workers.count * std::max(workers.threads, 1u), 1u << 20));
}

std::size_t result_count(ByteReader &result, std::size_t expected, std::size_t item_bytes)
{
    const std::size_t count = result.count(item_bytes);
    if (count != expected)
        result.fail("it holds the results of another batch");
    return count;
}

// Chooses how many batches to cut the tasks into, never more than there are tasks. An expected
// size of 0 or less leaves the target by workers alone.
std::size_t batch_count(std::size_t tasks, double expected, const Workers &workers)
{
    if (tasks == 0)
        return 0;
    // Where each batch carries the table, more batches would mean more copies of it, so one for
    // each worker is the target.
    const double per_worker = workers.table_in_every_batch ? 1 : tuning::batches_per_worker;
    const double count = static_cast<double>(workers.count);
    double wanted = per_worker * count;
    if (expected > 0) {
        // Big enough batches for the workers to balance their loads, and
        // none so big that an interrupt or a lost worker waits long.
        const double by_size =
            std::ceil(expected / (tuning::most_leaves_per_batch_thread * std::max(workers.threads, 1u)));
        const double for_balance = std::min(wanted, std::floor(expected / tuning::least_leaves_per_batch));
        // by_size comes last, so the limit on a batch's size wins over the target. With a target
        // of 40, work for 12 batches of the least size gives 12, and work that needs 100 of the
        // largest gives 100.
        wanted = std::max({1.0, by_size, for_balance});
    }
    // Compared as doubles before the cast, so that an infinite or huge target gives tasks and is
    // never converted to an integer that cannot hold it.
    return !(wanted < static_cast<double>(tasks)) ? tasks : static_cast<std::size_t>(wanted);
}

}

}
