/*
 * Tests the two owner observations against a real store in a temporary folder: running names,
 * which the engine keeps until one step takes them, and installed identifiers, which reclassify a
 * scan's stored findings. The fixture installs a fresh engine for each test, and its helpers
 * arrange a scan or read the state back. Helpers and tested functions take the engine lock
 * themselves, so a test that needs the lock holds it in a scope that closes before the next such
 * call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/owners.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;

constexpr std::string_view kBounded = "Running-owner observation exceeds bounded names";
// Serves as the context's home and as the prefix of the findings' paths; the two must agree for
// the paths to lie inside the home.
constexpr std::string_view kHome = "/Users/tester";

class Owners : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        // The base goes first: it drops an engine left from before, so the install below starts
        // from none.
        EngineTest::SetUp();
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value());
    }

    // What the engine holds now, without consuming it.
    std::optional<std::set<std::string>> held() { return take_engine().value()->running_owners; }

    // A completed scan with a context whose home is kHome.
    void completed_scan(const std::string& job, const std::vector<json>& findings) {
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        auto& store = (*lock)->store;
        ASSERT_TRUE(store.create_job(job, "filesystem").has_value());
        // The batch needs a running job, so the job is completed only after its findings are in.
        ASSERT_TRUE(store.transition_job(job, ov_store::JobStatus::Running, false).has_value());
        std::vector<ov_store::FindingWrite> writes;
        for (const json& f : findings) writes.emplace_back(f["id"].get<std::string>(), f);
        ASSERT_TRUE(store.record_batch(job, {{"type", "batch"}}, writes, std::nullopt).has_value());
        ASSERT_TRUE(store.transition_job(job, ov_store::JobStatus::Completed, false).has_value());
        // No real scan ran, so the context is put in by hand; without it the installed-owner calls
        // would answer "Unknown scan".
        ScanContext context;
        context.home = kHome;
        (*lock)->scan_jobs.scans.emplace(job, std::move(context));
    }

    // Reads one page of at most 1000 events from the start, far more than these tests record.
    std::vector<std::string> event_types(const std::string& job) {
        std::vector<std::string> types;
        auto lock = take_engine();
        const auto page = ov_json::parse_value((*lock)->store.events_json(job, 0, 1000).value()).value();
        for (const auto& e : page) types.push_back(e["payload"]["type"]);
        return types;
    }

    // The first value() after the lookup unwraps the store's result, the second the finding
    // itself; a failed read or a missing finding throws and fails the test.
    json saved(const std::string& job, const std::string& id) {
        return take_engine().value()->store.finding(job, id).value().value();
    }

    // Outlives TearDown, which closes the database, since members are destroyed only after it has
    // run.
    test_support::TempDir dir_;
};

// Makes distinct names by padding the index: names(2, 4) gives "0xxx" and "1xxx". Equal names
// would merge in the observed set and spoil the count, so `bytes` must be no less than the digits
// of the largest index.
json names(std::size_t count, std::size_t bytes) {
    json out = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = std::to_string(i);
        name.resize(bytes, 'x');
        out.push_back(std::move(name));
    }
    return out;
}

TEST_F(Owners, BoundsAreExactAndARefusalLeavesNoObservation) {
    // Both bounds are met exactly and at once: 4096 names of 1024 bytes each.
    ASSERT_TRUE(submit_running_owners(names(4096, 1024)).has_value());
    ASSERT_TRUE(held().has_value());
    EXPECT_EQ(held()->size(), 4096u);

    // Short names, so that the count alone is over the bound.
    json one_too_many = names(4097, 8);
    json too_long = names(3, 8);
    // Comes after three good names, so the refusal falls when part of the list has already been
    // accepted.
    too_long.push_back(std::string(1025, 'n'));
    json empty_name = json::array({"Finder", ""});
    struct Case {
        const char* name;
        json value;
        std::string text;
    } cases[] = {
        {"4097 names", one_too_many, std::string(kBounded)},
        {"a 1025-byte name", too_long, std::string(kBounded)},
        {"an empty name", empty_name, std::string(kBounded)},
        {"an object", json{{"names", json::array({"Finder"})}}, "<reader>"},
        {"a number among texts", json::array({"Finder", 3}), "<reader>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an observation in place; otherwise the last check could not tell a
        // cleared one from one never made.
        ASSERT_TRUE(submit_running_owners(json::array({"Earlier"})).has_value());
        auto r = submit_running_owners(c.value);
        ASSERT_FALSE(r.has_value());
        // "<reader>" stands for the record reader's own wording, of which only the position is
        // checked.
        if (c.text == "<reader>")
            EXPECT_NE(r.error().find("line 1 column"), std::string::npos) << r.error();
        else
            EXPECT_EQ(r.error(), c.text);
        EXPECT_FALSE(held().has_value());  // the earlier one is gone too
    }
}

// An empty list says that nothing runs, which differs from having no observation. Taking it uses
// it up, so a second step needs a new submission.
TEST_F(Owners, EmptyArrayIsAnObservationAndEachServesOneStep) {
    ASSERT_TRUE(submit_running_owners(json::array()).has_value());
    {
        auto lock = take_engine();
        auto first = take_running_owners(lock->engine(), kObservationRequired);
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->empty());
        // The refusal carries the text passed in, so a different constant here shows that it comes
        // from this call and not the first.
        auto second = take_running_owners(lock->engine(), kMutationObservationRequired);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), kMutationObservationRequired);
    }
    ASSERT_TRUE(submit_running_owners(json::array({"b", "a", "b"})).has_value());
    // held() answers a copy, so the observation is still there for the take below. The repeated
    // "b" is kept once.
    EXPECT_EQ(held(), (std::set<std::string>{"a", "b"}));
    {
        auto lock = take_engine();
        EXPECT_TRUE(take_running_owners(lock->engine(), kObservationRequired).has_value());
        EXPECT_EQ(take_running_owners(lock->engine(), kObservationRequired).error(), kObservationRequired);
    }
}

TEST_F(Owners, WithoutEngineNothingIsTouched) {
    // Removes the engine that SetUp installed. The calls below must then fail on the engine before
    // they look for the scan, or the answer would be "Unknown scan".
    testing::reset_engine_for_tests();
    EXPECT_EQ(submit_running_owners(json::array()).error(), kNotInitialized);
    EXPECT_EQ(installed_owner_candidates("scan").error(), kNotInitialized);
    EXPECT_EQ(submit_installed_owners("scan", {}).error(), kNotInitialized);
}

json finding(const std::string& id, const std::string& rest, const std::string& category, const std::string& tier) {
    return {{"id", id},
            {"path", std::string(kHome) + "/" + rest},
            {"category", category},
            {"tier", tier},
            {"action", "trash"},
            {"bytes", 1}};
}

TEST_F(Owners, InstalledOwnersReclassifyAfterTheScanCompleted) {
    // The candidate is the folder right below Library/Caches: f1 yields com.example.Editor
    // although its path goes one level deeper, and "nodot" in f3 yields none.
    completed_scan("scan", {finding("f1", "Library/Caches/com.example.Editor/a", "App caches", "recommended"),
                            finding("f2", "Library/Caches/org.sample.Viewer", "App leftovers", "review"),
                            finding("f3", "Library/Caches/nodot", "App caches", "recommended")});
    EXPECT_EQ(installed_owner_candidates("scan").value(),
              (std::vector<std::string>{"com.example.Editor", "org.sample.Viewer"}));
    EXPECT_EQ(installed_owner_candidates("other").error(), "Unknown scan");

    // nothing installed: the owned cache becomes a leftover, and the news is recorded
    auto none = submit_installed_owners("scan", {});
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_EQ(saved("scan", "f1")["category"], "App leftovers");
    EXPECT_EQ(saved("scan", "f1")["tier"], "review");
    EXPECT_EQ(saved("scan", "f3")["category"], "App caches");  // no owner candidate
    EXPECT_EQ(event_types("scan").back(), "policyUpdated");

    // Now f2 goes the other way, from leftover to cache, because its owner is installed. The
    // identifier given twice is kept once in the policy.
    ASSERT_TRUE(submit_installed_owners("scan", {"org.sample.Viewer", "org.sample.Viewer"}).has_value());
    EXPECT_EQ(saved("scan", "f2")["category"], "App caches");
    EXPECT_EQ(saved("scan", "f2")["tier"], "recommended");
    EXPECT_EQ(take_engine().value()->scan_jobs.scans.at("scan").policy.installed_owners(),
              (std::set<std::string>{"org.sample.Viewer"}));
    const auto types = event_types("scan");
    // One event for each of the two submissions.
    EXPECT_EQ(std::count(types.begin(), types.end(), "policyUpdated"), 2);
}

TEST_F(Owners, InstalledListIsBoundedBeforeTheScanIsLookedUp) {
    const std::vector<std::string> too_many(4097, "com.example.App");
    // The scan is unknown in both calls, so the message shows which check ran first: 4097
    // identifiers stop at the bound, 4096 pass it and reach the lookup.
    EXPECT_EQ(submit_installed_owners("no-such-scan", too_many).error(), "Installed-owner observation too large");
    EXPECT_EQ(submit_installed_owners("no-such-scan", std::vector<std::string>(4096, "a.b")).error(), "Unknown scan");
}

}  // namespace
}  // namespace ov_ffi::runtime
