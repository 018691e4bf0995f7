// Line intake: parsing, the error and summary rules, and the batch bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_ffi/worker_process.hpp"
#include "ov_json/value.hpp"

namespace wp = ov_ffi::worker_process;
using nlohmann::json;

namespace {

// The sink captures `this`, so the recorder must stay in place while a batch made from it is in
// use. Values are stored before `refuse` is looked at, so a refused flush is recorded too.
struct Recorder {
    std::vector<std::vector<json>> flushes;
    std::optional<std::string> refuse;  // answer of the next flush
    wp::ObservationBatch batch() {
        wp::ObservationBatch b;
        b.sink = [this](std::string_view, std::vector<json> values) -> ov_ffi::Outcome<> {
            flushes.push_back(std::move(values));
            if (refuse) return std::unexpected(*refuse);
            return {};
        };
        return b;
    }
};

// The newline belongs to the line and counts towards `line_bytes`; `pad` only makes the line
// longer.
std::string line(std::string_view type, std::size_t pad = 0) {
    json v{{"protocolVersion", 1}, {"jobId", "J"}, {"type", type}};
    if (pad) v["pad"] = std::string(pad, 'x');
    return v.dump() + "\n";
}

// A "file" line of exactly `total` bytes (at least 70) with its newline.
std::string sized(std::size_t total) {
    // With an empty pad the line takes 57 bytes including its newline, and each 'x' adds exactly
    // one, so sized(100) pads with 43. A total below 57 would wrap the unsigned subtraction.
    json v{{"protocolVersion", 1}, {"jobId", "J"}, {"type", "file"}, {"pad", ""}};
    const std::size_t base = v.dump().size() + 1;
    v["pad"] = std::string(total - base, 'x');
    return v.dump() + "\n";
}

// Parsing megabytes takes longer than a batch may age; keep the age bound
// out of the size tests.
void hold(wp::ObservationBatch& batch) { batch.started = std::chrono::steady_clock::now() + std::chrono::hours(1); }

}  // namespace

// Each case first batches one good event and then sends the line that ends the run. The error must
// come back to the caller, and the waiting event must have been flushed by then.
TEST(WorkerLineIntake, EndingsOfTheRun) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected_prefix;
        bool flushed_first;
    };
    const std::vector<Case> cases = {
        {"empty line", "\n", "Malformed worker event: ", true},
        {"two values", "{\"type\":\"file\"} {\"type\":\"file\"}\n", "Malformed worker event: ", true},
        {"error with message",
         R"({"type":"error","message":"disk gone"})"
         "\n",
         "disk gone", true},
        {"error with empty message",
         R"({"type":"error","message":""})"
         "\n",
         "", true},
        {"error without message",
         R"({"type":"error"})"
         "\n",
         "Worker failed", true},
        {"error with number message",
         R"({"type":"error","message":3})"
         "\n",
         "Worker failed", true},
        // a NUL byte is no end of the line, and a repeated member makes the event unreadable
        {"NUL after an event",
         line("progress").substr(0, line("progress").size() - 1) + '\0' + R"({"type":"x"})" + "\n",
         "Malformed worker event: trailing characters at line 1 column ", true},
        {"repeated member",
         R"({"protocolVersion":1,"jobId":"J","type":"file","type":"progress"})"
         "\n",
         "Malformed worker event: duplicate field `type` at line 1 column 54", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder and batch for each case, since the checks count flushes from zero.
        Recorder rec;
        auto batch = rec.batch();
        bool finished = false;
        ASSERT_TRUE(wp::accept_line("J", line("progress"), batch, finished));
        auto r = wp::accept_line("J", c.text, batch, finished);
        ASSERT_FALSE(r);
        // Every text starts with an empty prefix, so the empty message needs an exact comparison.
        // For the others, rfind at position 0 is a starts-with test.
        if (c.expected_prefix.empty())
            EXPECT_EQ(r.error(), "");
        else
            EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
        ASSERT_EQ(rec.flushes.size(), 1u);  // the earlier event reached the store first
        // One value only: the line that ended the run does not join the batch.
        EXPECT_EQ(rec.flushes[0].size(), 1u);
    }
}

TEST(WorkerLineIntake, NothingAfterTheSummary) {
    // The second line is an error event with its own message, but the answer is still the one
    // about the summary: that check comes before the event is interpreted.
    for (const std::string& after : {line("progress"), std::string(R"({"type":"error","message":"x"})") + "\n"}) {
        Recorder rec;
        auto batch = rec.batch();
        bool finished = false;
        ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
        ASSERT_TRUE(wp::accept_line("J", line("finished"), batch, finished));
        EXPECT_TRUE(finished);
        // The summary closes the batch at once and travels in it, together with the event that was
        // waiting.
        ASSERT_EQ(rec.flushes.size(), 1u);
        EXPECT_EQ(rec.flushes[0].size(), 2u);
        auto r = wp::accept_line("J", after, batch, finished);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Worker sent events after its final summary");
        EXPECT_EQ(rec.flushes.size(), 1u);
        EXPECT_TRUE(batch.values.empty());
    }
}

TEST(WorkerLineIntake, NonObjectsAreBatchedForIngestionToJudge) {
    Recorder rec;
    auto batch = rec.batch();
    bool finished = false;
    // The last text has no newline, which is accepted as well. Valid JSON is enough here: an
    // array, a number and an object without `type` all join the batch.
    for (const char* text : {"[1,2]\n", "5\n", "{\"no\":\"type\"}\n", "{\"type\":\"file\"}"})
        ASSERT_TRUE(wp::accept_line("J", text, batch, finished)) << text;
    EXPECT_EQ(batch.values.size(), 4u);
    EXPECT_TRUE(rec.flushes.empty());
}

TEST(WorkerLineIntake, EventCountBound) {
    Recorder rec;
    auto batch = rec.batch();
    bool finished = false;
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
        // Moves the batch's clock ahead again after each line, so that only the count can close
        // it, even on a slow machine.
        hold(batch);
    }
    EXPECT_TRUE(rec.flushes.empty());
    EXPECT_EQ(batch.values.size(), 127u);
    // The 128th line joins first and then closes the batch, so the flush holds 128 values rather
    // than 127.
    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    ASSERT_EQ(rec.flushes.size(), 1u);
    EXPECT_EQ(rec.flushes[0].size(), 128u);
    // A flush that succeeds also sets the byte count back, otherwise the next batch would close
    // too early.
    EXPECT_EQ(batch.line_bytes, 0u);
}

TEST(WorkerLineIntake, LineBytesBound) {
    Recorder rec;
    auto batch = rec.batch();
    bool finished = false;
    // 8,388,000 bytes batched, then a 700-byte line
    const std::string first = line("file");
    ASSERT_TRUE(wp::accept_line("J", first, batch, finished));
    hold(batch);
    // The second line fills up to exactly 8,388,000 whatever the length of the first, which leaves
    // 608 bytes below 8 MiB.
    ASSERT_TRUE(wp::accept_line("J", sized(8'388'000 - first.size()), batch, finished));
    ASSERT_EQ(batch.line_bytes, 8'388'000u);
    EXPECT_TRUE(rec.flushes.empty());
    // 700 bytes do not fit into the remaining 608, so the two waiting lines are flushed and this
    // one starts the next batch, whose count is its own 700 bytes.
    ASSERT_TRUE(wp::accept_line("J", sized(700), batch, finished));
    ASSERT_EQ(rec.flushes.size(), 1u);
    EXPECT_EQ(rec.flushes[0].size(), 2u);
    EXPECT_EQ(batch.values.size(), 1u);
    EXPECT_EQ(batch.line_bytes, 700u);

    // exactly at 8 MiB the batch closes with the line that reaches it
    Recorder exact;
    auto b2 = exact.batch();
    ASSERT_TRUE(wp::accept_line("J", sized(wp::kBatchLineBytes - 100), b2, finished));
    hold(b2);
    EXPECT_TRUE(exact.flushes.empty());
    // (bound - 100) + 100 is the bound itself: the line still fits, so both values leave in one
    // flush.
    ASSERT_TRUE(wp::accept_line("J", sized(100), b2, finished));
    ASSERT_EQ(exact.flushes.size(), 1u);
    EXPECT_EQ(exact.flushes[0].size(), 2u);

    // one byte more and the batch is flushed before the line joins it
    Recorder over;
    auto b3 = over.batch();
    ASSERT_TRUE(wp::accept_line("J", sized(wp::kBatchLineBytes - 99), b3, finished));
    hold(b3);
    // (bound - 99) + 100 is one above the bound, so the first line leaves alone and the second
    // stays behind.
    ASSERT_TRUE(wp::accept_line("J", sized(100), b3, finished));
    ASSERT_EQ(over.flushes.size(), 1u);
    EXPECT_EQ(over.flushes[0].size(), 1u);
    EXPECT_EQ(b3.values.size(), 1u);

    // a single line above the bound is a batch of its own, flushed at once
    Recorder alone;
    auto b4 = alone.batch();
    ASSERT_TRUE(wp::accept_line("J", line("file"), b4, finished));
    hold(b4);
    ASSERT_TRUE(wp::accept_line("J", sized(wp::kBatchLineBytes + 10), b4, finished));
    // The small line that was waiting goes out first and the large one follows by itself, which
    // keeps the order of the events.
    ASSERT_EQ(alone.flushes.size(), 2u);
    EXPECT_EQ(alone.flushes[1].size(), 1u);
}

TEST(WorkerLineIntake, AgeAndSnapshotBounds) {
    Recorder rec;
    auto batch = rec.batch();
    bool finished = false;
    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    // The bound itself on a fixed clock; the lines below run on the real one,
    // so they keep a margin a busy machine cannot eat.
    EXPECT_FALSE(batch.old(batch.started + std::chrono::milliseconds(99)));
    EXPECT_TRUE(batch.old(batch.started + std::chrono::milliseconds(100)));
    // Moving `started` back ages the batch without sleeping. After this step it is 50 ms old plus
    // the real time spent, which leaves about 50 ms before the bound.
    batch.started -= std::chrono::milliseconds(50);
    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    EXPECT_TRUE(rec.flushes.empty());
    // Together the two steps make at least 100 ms, so the next line must close the batch however
    // fast the machine is.
    batch.started -= std::chrono::milliseconds(50);
    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    ASSERT_EQ(rec.flushes.size(), 1u);

    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    // The snapshot joins the waiting "file" event and closes the batch long before its size or
    // count would.
    ASSERT_TRUE(wp::accept_line("J", line("snapshot"), batch, finished));
    ASSERT_EQ(rec.flushes.size(), 2u);
    EXPECT_EQ(rec.flushes[1].size(), 2u);
    // The flag outlives the flush. That is why the second snapshot below stays in the batch like
    // any other event.
    EXPECT_TRUE(batch.snapshot_seen);
    ASSERT_TRUE(wp::accept_line("J", line("snapshot"), batch, finished));
    EXPECT_EQ(rec.flushes.size(), 2u);  // only the first snapshot of a run flushes
}

TEST(WorkerLineIntake, FailedFlushLosesItsValuesAndKeepsTheClock) {
    Recorder rec;
    auto batch = rec.batch();
    bool finished = false;
    ASSERT_TRUE(wp::accept_line("J", line("file"), batch, finished));
    const auto started = batch.started;
    // Set only after the first line is in, so the flush that "finished" causes is the one refused.
    rec.refuse = "Unknown scan roots";
    auto r = wp::accept_line("J", line("finished"), batch, finished);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unknown scan roots");
    // The values were moved into the sink before it answered, so they are gone after a refusal.
    // The byte count and the start time are reset only by a flush that succeeds.
    EXPECT_TRUE(batch.values.empty());
    EXPECT_NE(batch.line_bytes, 0u);
    EXPECT_EQ(batch.started, started);
}

TEST(WorkerRequestSize, CounterAtTheBound) {
    wp::checked_request_size::Counter c;
    ASSERT_TRUE(c.add(wp::kMaxRequestBytes - 1));
    // Reaching the bound exactly is allowed; the next single byte is refused and leaves `total`
    // where it was.
    ASSERT_TRUE(c.add(1));
    auto r = c.add(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), wp::kRequestTooLarge);
    EXPECT_EQ(c.total, wp::kMaxRequestBytes);
    // Added to a total at the bound, this would wrap round to one below the bound and look
    // acceptable, so the counter must not judge by the wrapped sum.
    EXPECT_FALSE(c.add(UINT64_MAX));
}

// Only what ingestion reads is parsed into a tree; the rest stays text. The
// batched event still reads the same by key and is written exactly as its
// full parse would be, which is the text the event log keeps.
TEST(WorkerLineIntake, AnEventIsKeptAsItsTextAndReadByKey) {
    // The members are deliberately out of sorted order and one text uses an escape, so the written
    // form differs from the input. The last two lines are not objects and have no members to read
    // by key.
    const std::string lines[] = {
        R"({"type":"snapshot","jobId":"J","protocolVersion":1,"path":"/a","snapshot":{"root":{"x":1},"bytes":2},)"
        R"("parents":[{"b":1,"a":[2.5,-1]}],"zeta":{"q":[{}],"p":"\u00e9"},"elapsedMs":7})",
        R"({"type":"progress","jobId":"J","protocolVersion":1,"processed":3,"pad":[{},{},{}],"more":[1]})",
        R"([{},{},{"type":"file"}])",
        R"("just text")",
    };
    for (const auto& text : lines) {
        Recorder rec;
        auto batch = rec.batch();
        bool finished = false;
        ASSERT_TRUE(wp::accept_line("J", text + "\n", batch, finished)) << text;
        // The snapshot line was already flushed by accept_line. For it this call finds an empty
        // batch and must succeed without calling the sink, or the count below would be 2.
        ASSERT_TRUE(batch.flush("J"));
        ASSERT_EQ(rec.flushes.size(), 1u);
        const json& kept = rec.flushes[0].at(0);
        const json full = ov_json::parse_value(text).value();
        EXPECT_EQ(ov_json::dump(kept).value(), ov_json::dump(full).value()) << text;
        EXPECT_EQ(kept.is_object(), full.is_object()) << text;
        if (!full.is_object()) continue;
        for (const char* key : {"type", "jobId", "protocolVersion", "path", "processed"}) {
            if (!full.contains(key)) continue;
            EXPECT_EQ(kept.at(key), full.at(key)) << key;
        }
        // Compared by their written form, not as values, since the kept event need not hold them
        // as full trees.
        for (const char* key : {"snapshot", "parents"}) {
            if (!full.contains(key)) continue;
            EXPECT_EQ(ov_json::dump(kept.at(key)), ov_json::dump(full.at(key))) << key;
        }
        // These members appear in the dump compared above but cannot be found by key, so code that
        // needs one of them cannot get it with `at`.
        EXPECT_FALSE(kept.contains("zeta") || kept.contains("pad") || kept.contains("elapsedMs"));
    }
}
