/*
 * Tests the event and finding queries down to their exact JSON text, and the encoders on their
 * own. The Queries fixture installs an engine on a fresh database; tests write records straight
 * into the store under the engine lock, release it, and read them back through the queries, which
 * take the lock themselves. The Encode tests need no engine.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/queries.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;

class Queries : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value());
    }

    // Writes events straight into the store; answers the sequences given.
    std::vector<std::int64_t> record_events(const std::string& job, int count) {
        std::vector<std::int64_t> seqs;
        auto lock = take_engine();
        EXPECT_TRUE(lock.has_value());
        // Numbers the payloads from 0, so a test can tell from `n` which event it got.
        for (int i = 0; i < count; ++i) {
            auto seq = (*lock)->store.record_batch(job, json{{"type", "progress"}, {"n", i}}, {}, std::nullopt);
            EXPECT_TRUE(seq.has_value()) << seq.error().display();
            if (seq) seqs.push_back(*seq);
        }
        return seqs;
    }

    void create(const std::string& job) {
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE((*lock)->store.create_job(job, "filesystem").has_value());
        // The step to Running records a status event, so a job made here has one event before
        // anything else is written.
        ASSERT_TRUE((*lock)->store.transition_job(job, ov_store::JobStatus::Running, false).has_value());
    }

    // Every stored sequence of the job, the status event's included.
    std::vector<std::int64_t> sequences(const std::string& job) {
        std::vector<std::int64_t> seqs;
        auto lock = take_engine();
        // The limit is far above the 600 events of the largest test, so one read gets them all.
        auto events = (*lock)->store.events(job, 0, 10000);
        EXPECT_TRUE(events.has_value());
        for (const auto& e : *events) seqs.push_back(e.sequence);
        return seqs;
    }

    test_support::TempDir dir_;
};

TEST_F(Queries, EventsComeInPagesOf512AfterTheCursor) {
    create("scan");
    record_events("scan", 599);  // after the status event of the start
    auto seqs = sequences("scan");
    // One status event and 599 progress events: 512 fill the first page and 88 are left for the
    // second.
    ASSERT_EQ(seqs.size(), 600u);

    auto first = events_json("scan", 0);
    ASSERT_TRUE(first.has_value()) << first.error();
    json page = json::parse(*first);
    ASSERT_EQ(page.size(), 512u);
    EXPECT_EQ(page[0]["payload"]["type"], "status");
    EXPECT_EQ(page[1]["payload"]["n"], 0);
    // The cursor is a sequence, not a position in the page; the next page starts strictly after
    // it.
    const std::uint64_t cursor = page[511]["sequence"].get<std::uint64_t>();
    EXPECT_EQ(cursor, static_cast<std::uint64_t>(seqs[511]));

    auto second = events_json("scan", cursor);
    ASSERT_TRUE(second.has_value()) << second.error();
    json rest = json::parse(*second);
    ASSERT_EQ(rest.size(), 88u);
    // The status event shifts the numbers by one: position 511 of the first page holds n 510, so
    // the second page opens with n 511.
    EXPECT_EQ(rest[0]["payload"]["n"], 511);
    EXPECT_EQ(rest[87]["sequence"].get<std::int64_t>(), seqs.back());

    EXPECT_EQ(events_json("scan", static_cast<std::uint64_t>(seqs.back())).value(), "[]");
    // Sequences are signed 64-bit, so this cursor is beyond them all. Wrapped to -1 it would bring
    // back every event.
    EXPECT_EQ(events_json("scan", std::numeric_limits<std::uint64_t>::max()).value(), "[]");
    EXPECT_EQ(events_json("no-such-job", 0).value(), "[]");
}

TEST_F(Queries, EventElementsKeepTheirKeyOrderAndTheStoredPayloadText) {
    // The quote and the backslash show that the job id is escaped when written into the elements.
    const std::string job = "a\"b\\c";
    create(job);
    auto status = sequences(job);
    ASSERT_EQ(status.size(), 1u);
    auto seqs = record_events(job, 1);
    ASSERT_EQ(seqs.size(), 1u);
    // Starting after the status event leaves the one progress event on the page.
    auto page = events_json(job, static_cast<std::uint64_t>(status[0]));
    ASSERT_TRUE(page.has_value()) << page.error();
    // Compared as text, since parsing would lose the order of the keys: sequence, job_id, payload
    // is not alphabetical.
    EXPECT_EQ(*page, "[{\"sequence\":" + std::to_string(seqs[0]) +
                         R"(,"job_id":"a\"b\\c","payload":{"n":0,"type":"progress"}})" + "]");
}

TEST_F(Queries, FindingsAreSortedByIdAndHiddenOnesLeftOut) {
    create("scan");
    {
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        // Only a real boolean hides a finding: the text "true" in exact-1 and the number 0 in
        // duplicate-9 leave theirs visible. The ids are written out of order so that the sorting
        // shows.
        std::vector<ov_store::FindingWrite> findings = {
            {"file-c", json{{"id", "file-c"}, {"visibleFinding", true}, {"z", 1}, {"a", 2}}},
            {"file-a", json{{"id", "file-a"}, {"internal", true}}},
            {"file-b", json{{"id", "file-b"}, {"visibleFinding", false}}},
            {"exact-1", json{{"id", "exact-1"}, {"internal", "true"}}},
            {"duplicate-9", json{{"id", "duplicate-9"}, {"visibleFinding", 0}}},
            {"file-0", json{{"id", "file-0"}}},
        };
        auto r = (*lock)->store.record_batch("scan", json{{"type", "batch"}}, findings, std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    auto list = findings_json("scan");
    ASSERT_TRUE(list.has_value()) << list.error();
    // Keys inside a finding are sorted too: file-c was given with z before a and comes back with a
    // first.
    EXPECT_EQ(*list, R"([{"id":"duplicate-9","visibleFinding":0},{"id":"exact-1","internal":"true"},{"id":"file-0"},)"
                     R"({"a":2,"id":"file-c","visibleFinding":true,"z":1}])");
    EXPECT_EQ(findings_json("no-such-job").value(), "[]");
}

TEST_F(Queries, RefuseWithoutAnEngine) {
    // Drops the engine that SetUp installed, so both queries fail at taking it.
    testing::reset_engine_for_tests();
    EXPECT_EQ(events_json("scan", 0).error(), kNotInitialized);
    EXPECT_EQ(findings_json("scan").error(), kNotInitialized);
}

TEST(Encode, WritesEachValueKindCompactly) {
    EXPECT_EQ(encode(json{{"b", 1}, {"a", json::array({1.5, -2, "x"})}}).value(), R"({"a":[1.5,-2,"x"],"b":1})");
    EXPECT_EQ(encode(std::vector<json>{}).value(), "[]");
    EXPECT_EQ(encode(std::vector<json>{json{{"k", nullptr}}, json(true)}).value(), R"([{"k":null},true])");
    EXPECT_EQ(encode(std::vector<ResourceTriple>{}).value(), "[]");
    // The largest unsigned size must keep all its digits, neither turning negative nor becoming a
    // rounded floating-point number.
    EXPECT_EQ(encode(std::vector<ResourceTriple>{{-1, std::numeric_limits<std::uint64_t>::max(), "a\"b"}, {2, 0, ""}})
                  .value(),
              R"([[-1,18446744073709551615,"a\"b"],[2,0,""]])");
}

TEST(Encode, RefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(encode(json("\xff")).has_value());
    // 0xC3 opens a two-byte character that never gets its second byte. The good element before it
    // does not save the list: there is no partial answer.
    EXPECT_FALSE(encode(std::vector<json>{json("ok"), json("\xc3")}).has_value());
    EXPECT_FALSE(encode(std::vector<ResourceTriple>{{1, 1, "\xff"}}).has_value());
}

// Writing the list element by element gives encode()'s bytes, whatever sits
// around the list, and empties the list it wrote.
TEST(Encode, ReleasingTheListKeepsTheBytes) {
    // Mixes an object, a null and a number, with a nested list, an accented letter and a quote, so
    // that releasing is tried on elements of different kinds.
    const json nested = json::array({json{{"z", json::array({1, json::object()})}, {"a", "\u00e9\""}}, nullptr, 2});
    // In order: the list between other members, an empty list, the key holding an object, the key
    // absent, an empty object, and a value that is no object at all and so goes through plain
    // encode.
    const std::vector<json> cases{
        json{{"a", 1}, {"entries", nested}, {"tools", json::array({json{{"jobId", "t"}}})}, {"z", json::object()}},
        json{{"entries", json::array()}, {"x", true}},
        json{{"entries", json{{"not", "a list"}}}},
        json{{"other", nested}},
        json::object(),
        nested,
    };
    for (const json& value : cases) {
        // The call empties the list it writes, so it gets a copy and `value` stays whole for the
        // comparison.
        json copy = value;
        EXPECT_EQ(encode_releasing(copy, "entries").value(), encode(value).value()) << value;
        if (value.is_object() && value.contains("entries") && value["entries"].is_array())
            for (const json& element : copy["entries"]) EXPECT_TRUE(element.is_null()) << value;
    }
    // The bad text follows a good element, so the failure comes when the release has already
    // begun. The expected error is taken from a newly built value, because `bad` no longer holds
    // its first element.
    json bad{{"entries", json::array({"ok", "\xff"})}};
    EXPECT_EQ(encode_releasing(bad, "entries").error(),
              encode(json{{"entries", json::array({"ok", "\xff"})}}).error());
}

}  // namespace
}  // namespace ov_ffi::runtime
