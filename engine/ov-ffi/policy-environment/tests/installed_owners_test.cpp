/*
 * Checks how findings in application cache folders are tied to their owners. owner_candidates
 * collects the distinct owner identifiers from a list of findings. apply_installed_owners takes a
 * list of identifiers and rewrites the qualifying findings in the store: as App caches if the
 * owner is on the list, as App leftovers if not. The tests read the outcome back from the saved
 * records and from the findingRefreshed events. Changes stay in the store between calls within a
 * test, so a second list is applied on top of the first.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_ffi/policy_environment.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::policy_environment {
namespace {

constexpr std::string_view kHome = "/Users/tester";
constexpr std::string_view kJob = "scan-1";

std::string at(std::string_view rest) { return std::string(kHome) + "/" + std::string(rest); }

nlohmann::json finding(const std::string& id, const std::string& path, const std::string& category,
                       const std::string& tier) {
    // Action and size are the same in every record, so a test can see that an update leaves the
    // other fields alone.
    return {{"id", id}, {"path", path}, {"category", category}, {"tier", tier}, {"action", "trash"}, {"bytes", 1}};
}

// A running scan whose findings hold application caches and their neighbours.
class InstalledOwners : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_.create_job(kJob, "filesystem").has_value());
        ASSERT_TRUE(store_.transition_job(kJob, ov_store::JobStatus::Running, false).has_value());
        // f1, f2 and f5 share one owner, but f5 has another category. The path of f3 is the
        // owner's folder itself. The pip folder lies among the caches without counting as an
        // owner, and f6 lies outside them.
        save({
            finding("f1", at("Library/Caches/com.example.Editor/a"), "App leftovers", "review"),
            finding("f2", at("Library/Caches/com.example.Editor/b"), "App leftovers", "review"),
            finding("f3", at("Library/Caches/org.sample.Viewer"), "App leftovers", "review"),
            finding("f4", at("Library/Caches/pip"), "Developer", "recommended"),
            finding("f5", at("Library/Caches/com.example.Editor/c"), "Developer", "recommended"),
            finding("f6", at("Documents/notes.txt"), "Personal files", "review"),
        });
    }

    void save(const std::vector<nlohmann::json>& records) {
        std::vector<ov_store::FindingWrite> writes;
        // The record's own id becomes its key in the store, with no-id as the fallback. Each
        // record must be a JSON object, because value() throws on other types.
        for (const auto& r : records) writes.emplace_back(r.value("id", std::string("no-id")), r);
        ASSERT_TRUE(store_.record_batch(kJob, {{"type", "batch"}}, writes, std::nullopt).has_value());
    }

    nlohmann::json saved(const std::string& id) { return store_.finding(kJob, id).value().value(); }

    // Answers the ids in the order of the events. It reads the job's events from the start each
    // time, so the list grows over several calls in one test.
    std::vector<std::string> refreshed() {
        std::vector<std::string> ids;
        const auto page = ov_json::parse_value(store_.events_json(kJob, 0, 1000).value()).value();
        for (const auto& event : page)
            if (event["payload"]["type"] == "findingRefreshed") ids.push_back(event["payload"]["findingId"]);
        return ids;
    }

    // gtest builds a new fixture object for each test, so every test starts with a store of its
    // own.
    ov_store::Store store_ = ov_store::Store::open_in_memory().value();
};

TEST_F(InstalledOwners, CandidatesAreTheDistinctOwnersOfEveryCategory) {
    auto findings = store_.findings(kJob).value();
    // A path that is a number and a finding that is not an object must both be passed over without
    // an error.
    findings.push_back({{"id", "x"}, {"path", 7}});
    findings.push_back(nlohmann::json::array());
    // The editor owns three findings and is named once. One of them is f5 from the Developer
    // category: the category plays no part here, though it does in apply_installed_owners.
    EXPECT_EQ(owner_candidates(findings, kHome), (std::vector<std::string>{"com.example.Editor", "org.sample.Viewer"}));
    // The home folder is part of the match, so the same findings yield nothing for another home.
    EXPECT_TRUE(owner_candidates(findings, "/Users/other").empty());
}

TEST_F(InstalledOwners, SubmissionsFlipApplicationCachesWithOneRefreshEventEach) {
    ASSERT_TRUE(apply_installed_owners(store_, kJob, kHome, {"com.example.Editor"}).has_value());
    for (const char* id : {"f1", "f2"}) {
        const auto record = saved(id);
        EXPECT_EQ(record["category"], "App caches") << id;
        EXPECT_EQ(record["tier"], "recommended") << id;
        EXPECT_EQ(record["owner"], "com.example.Editor") << id;
        EXPECT_EQ(record["action"], "trash") << id;
        EXPECT_EQ(record["bytes"], 1) << id;
    }
    EXPECT_EQ(saved("f3")["category"], "App leftovers");
    // The owner is recorded even when it is not on the list; only category and tier depend on the
    // list.
    EXPECT_EQ(saved("f3")["owner"], "org.sample.Viewer");
    // Neither another category nor a folder without an owner is touched.
    EXPECT_EQ(saved("f4"), finding("f4", at("Library/Caches/pip"), "Developer", "recommended"));
    EXPECT_EQ(saved("f5"), finding("f5", at("Library/Caches/com.example.Editor/c"), "Developer", "recommended"));
    // Every qualifying record is written, changed or not.
    EXPECT_EQ(refreshed(), (std::vector<std::string>{"f1", "f2", "f3"}));

    // An empty list is a complete answer and not a request to change nothing: f1 and f2 go back to
    // leftovers but keep their owner.
    ASSERT_TRUE(apply_installed_owners(store_, kJob, kHome, {}).has_value());
    for (const char* id : {"f1", "f2"}) {
        EXPECT_EQ(saved(id)["category"], "App leftovers") << id;
        EXPECT_EQ(saved(id)["tier"], "review") << id;
        EXPECT_EQ(saved(id)["owner"], "com.example.Editor") << id;
    }
    // Three records qualify in each of the two calls, so the job now has 3 + 3 events.
    EXPECT_EQ(refreshed().size(), 6u);
}

TEST_F(InstalledOwners, IdentifiersAreComparedExactly) {
    // Only the case of two letters differs from the owner of f1, and that is enough for no match.
    ASSERT_TRUE(apply_installed_owners(store_, kJob, kHome, {"com.Example.editor"}).has_value());
    EXPECT_EQ(saved("f1")["category"], "App leftovers");
}

TEST_F(InstalledOwners, AQualifyingRecordWithoutIdEndsTheCall) {
    nlohmann::json broken = finding("f0", at("Library/Caches/com.example.Editor/z"), "App leftovers", "review");
    broken.erase("id");
    // The store gets its key f0 directly, so the finding is saved although the record no longer
    // carries an id.
    std::vector<ov_store::FindingWrite> writes{{"f0", broken}};
    ASSERT_TRUE(store_.record_batch(kJob, {{"type", "batch"}}, writes, std::nullopt).has_value());
    const auto result = apply_installed_owners(store_, kJob, kHome, {"com.example.Editor"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Missing finding id");
    // f1 to f3 would qualify too, yet no refresh event exists for them: one broken record keeps
    // the whole call from reporting any.
    EXPECT_TRUE(refreshed().empty());
}

TEST(InstalledOwnersStore, StoreFailuresPassTheirText) {
    auto store = ov_store::Store::open_in_memory().value();
    ASSERT_TRUE(store.create_job(kJob, "filesystem").has_value());
    ASSERT_TRUE(store.transition_job(kJob, ov_store::JobStatus::Running, false).has_value());
    // The finding is stored under f1 while the record calls itself other. The update goes by the
    // id inside the record.
    std::vector<ov_store::FindingWrite> writes{
        {"f1", finding("other", at("Library/Caches/com.example.Editor/a"), "App leftovers", "review")}};
    ASSERT_TRUE(store.record_batch(kJob, {{"type", "batch"}}, writes, std::nullopt).has_value());
    // The record's own id names no stored finding.
    const auto result = apply_installed_owners(store, kJob, kHome, {});
    ASSERT_FALSE(result.has_value());
    // Only the start of the text is compared, since the store adds more after it.
    EXPECT_TRUE(result.error().starts_with("record not found: ")) << result.error();
}

}  // namespace
}  // namespace ov_ffi::policy_environment
