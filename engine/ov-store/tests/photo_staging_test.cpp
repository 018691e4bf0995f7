/*
 * Checks how staged photo records become rows, counters and provisional findings. Staging a member
 * lifts a few columns out of its JSON, stores a reduced evidence copy and moves the job's exact
 * and quality counters by the difference from the row it replaces; when a counter falls, the
 * provisional finding that goes with it is dropped. Invalidation removes one asset or everything
 * across jobs, while clearing empties one job. The failure tests make one chosen write fail and
 * compare the store with a snapshot taken before, so they pass when a failed operation leaves
 * nothing behind.
 */
#include "photo_test_support.hpp"

namespace ov_store::testing {
namespace {

// merge_patch merges objects member by member, replaces other values whole, and removes a member
// patched with null; the case for a missing media type depends on that. base is a copy, so the
// shared record stays as it was.
json with(json base, const json& patch) {
    base.merge_patch(patch);
    return base;
}

json revision(const json& value) { return {{"signals", {{"featurePrint", {{"value", {{"revision", value}}}}}}}}; }

TEST_F(PhotoStore, LiftsColumnsFromTheMemberRecord) {
    const std::string hex = std::string(32, 'a') + std::string(32, 'F');  // case kept
    const json plain = photo_record(std::nullopt, hex);
    struct Case {
        std::string name;
        json record;
        bool similarity;
        std::string expected;  // typeof(capture)|capture|provider|revision|bundle
    };
    // A value of the wrong type or range turns its own column to NULL, shown as ~, and the member
    // is still stored. 9223372036854775807 is the largest signed 64-bit integer and is kept; one
    // more does not fit and gives NULL while provider stays vision. Without similarity evidence
    // capture, provider and revision are NULL, but the bundle does not depend on it. The bundle
    // needs bundleComplete to be boolean true, 64 hexadecimal digits and a media type other than
    // the integer 2; 2.0 does not count as that integer.
    const std::vector<Case> cases = {
        {"integer time is real", with(plain, {{"creationTime", 5}}), true, "real|5.0|vision|1|" + hex},
        {"real time", with(plain, {{"creationTime", 5.5}}), true, "real|5.5|vision|1|" + hex},
        {"text time", with(plain, {{"creationTime", "5"}}), true, "null|~|vision|1|" + hex},
        {"no similarity evidence", plain, false, "null|~|~|~|" + hex},
        {"negative revision", with(plain, revision(-1)), true, "null|~|vision|~|" + hex},
        {"real revision", with(plain, revision(1.5)), true, "null|~|vision|~|" + hex},
        {"largest revision", with(plain, revision(9223372036854775807ULL)), true,
         "null|~|vision|9223372036854775807|" + hex},
        {"revision past int64", with(plain, revision(9223372036854775808ULL)), true, "null|~|vision|~|" + hex},
        {"provider not text", with(plain, {{"signals", {{"featurePrint", {{"provider", 7}}}}}}), true,
         "null|~|~|1|" + hex},
        {"bundle incomplete", with(plain, {{"bundleComplete", false}}), true, "null|~|vision|1|~"},
        {"bundle complete as text", with(plain, {{"bundleComplete", "true"}}), true, "null|~|vision|1|~"},
        {"63 digits", with(plain, {{"bundleDigest", hex.substr(1)}}), true, "null|~|vision|1|~"},
        {"not hexadecimal", with(plain, {{"bundleDigest", "g" + hex.substr(1)}}), true, "null|~|vision|1|~"},
        {"media type 2", with(plain, {{"mediaType", 2}}), true, "null|~|vision|1|~"},
        {"media type 2.0", with(plain, {{"mediaType", 2.0}}), true, "null|~|vision|1|" + hex},
        {"media type missing", with(plain, {{"mediaType", nullptr}}), true, "null|~|vision|1|" + hex},
        {"record not an object", json::array({1, 2}), true, "null|~|~|~|~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same asset is staged again each time, so the table holds one row, and a ~ also
        // proves that a value left by an earlier case was cleared.
        put("p1", "a", c.record, false, c.similarity);
        EXPECT_EQ(sql_value(store, "SELECT typeof(capture),capture,provider,revision,bundle FROM photo_members"),
                  c.expected);
    }
}

// The data column keeps the whole record while evidence keeps four parts of it, with null for a
// part the record lacks. extra and signals.faces are in the record to show that they are not
// carried over.
TEST_F(PhotoStore, EvidenceCopiesFourMembersAndReadsBack) {
    const json record = {{"appearance", {{"hue", 3}}},
                         {"creationTime", 12},
                         {"extra", "kept in data only"},
                         {"mediaType", 1},
                         {"signals", {{"featurePrint", {{"provider", "vision"}}}, {"faces", 2}}}};
    put("p1", "a", record, false, true, json{{"proof", 1}});
    put("p1", "bare", json::object());
    EXPECT_EQ(
        sql_value(store, "SELECT evidence FROM photo_members WHERE asset='a'"),
        R"({"appearance":{"hue":3},"creationTime":12,"mediaType":1,"signals":{"featurePrint":{"provider":"vision"}}})");
    EXPECT_EQ(sql_value(store, "SELECT evidence FROM photo_members WHERE asset='bare'"),
              R"({"appearance":null,"creationTime":null,"mediaType":null,"signals":{"featurePrint":null}})");

    auto data = store.photo_member("p1", "a");
    ASSERT_TRUE(data.has_value() && data->has_value());
    EXPECT_EQ(**data, record);
    auto evidence = store.photo_evidence("p1", "a");
    ASSERT_TRUE(evidence.has_value() && evidence->has_value());
    EXPECT_EQ((**evidence)["creationTime"], 12);
    // The outer result reports failure and the inner optional reports presence, so an unstaged
    // asset is a success with no value.
    EXPECT_FALSE(store.photo_member("p1", "unstaged").value().has_value());
    EXPECT_FALSE(store.photo_evidence("p2", "a").value().has_value());
    EXPECT_EQ(store.photo_member_count("p1").value(), 2);
    EXPECT_EQ(store.photo_member_count("p2").value(), 0);

    // Damages the stored text behind the API: a lone brace does not parse, and the read must
    // report that instead of no member.
    sql_exec(store, "UPDATE photo_members SET data='{' WHERE asset='a'");
    auto bad = store.photo_member("p1", "a");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, StoreError::Serialization);
}

TEST_F(PhotoStore, ExactCountersFollowTheMembersBundle) {
    const std::string a = digest('a'), b = digest('b');
    add_finding(store, "p1", "partial-exact-" + a, provisional({"x"}));
    add_finding(store, "p1", "partial-exact-" + b, provisional({"y"}));
    add_finding(store, "p2", "partial-exact-" + a, provisional({"x"}));

    put("p1", "x", photo_record(1.0, a));
    put("p1", "y", photo_record(2.0, a));
    EXPECT_EQ(counter(store, "p1", "exact:" + a), "2");

    // The capture time changes but the bundle does not, so the counter must not count x twice and
    // the finding must survive.
    put("p1", "x", photo_record(3.0, a));  // same bundle: nothing moves
    EXPECT_EQ(counter(store, "p1", "exact:" + a), "2");
    EXPECT_TRUE(has_finding(store, "p1", "partial-exact-" + a));

    // x leaves a for b: a falls from 2 to 1 and loses its finding, while b rises from 0 to 1 and
    // keeps the one it had. Shrinking drops a finding, growth does not.
    put("p1", "x", photo_record(3.0, b));  // A's group shrinks
    EXPECT_EQ(counter(store, "p1", "exact:" + a), "1");
    EXPECT_EQ(counter(store, "p1", "exact:" + b), "1");
    EXPECT_FALSE(has_finding(store, "p1", "partial-exact-" + a));
    EXPECT_TRUE(has_finding(store, "p1", "partial-exact-" + b));
    EXPECT_TRUE(has_finding(store, "p2", "partial-exact-" + a));  // another job's stays

    put("p1", "x", with(photo_record(3.0, b), {{"bundleComplete", false}}));  // bundle gone
    EXPECT_EQ(counter(store, "p1", "exact:" + b), "0");
    EXPECT_FALSE(has_finding(store, "p1", "partial-exact-" + b));
    EXPECT_EQ(sql_value(store, "SELECT bundle FROM photo_members WHERE asset='x'"), "~");
}

TEST_F(PhotoStore, QualityCounterAndItsProvisionalFinding) {
    put("p1", "plain", photo_record(1.0));
    EXPECT_EQ(sql_value(store, "SELECT COUNT(*) FROM photo_progress"), "0");  // no bundle, no quality: no row

    add_finding(store, "p1", "partial-quality", provisional({"q"}));
    put("p1", "q", photo_record(1.0), true);
    put("p1", "r", photo_record(2.0), true);
    EXPECT_EQ(counter(store, "p1", "quality"), "2");
    EXPECT_TRUE(has_finding(store, "p1", "partial-quality"));  // 0 -> 1 only counts

    put("p1", "q", photo_record(1.0), false);
    EXPECT_EQ(counter(store, "p1", "quality"), "1");
    EXPECT_FALSE(has_finding(store, "p1", "partial-quality"));
}

TEST_F(PhotoStore, AdjustProgressNeverGoesBelowZero) {
    // No counter row exists yet, so the first call would go below zero and is held at 0; later 0 +
    // 3 - 5 would be -2 and is held there too.
    ASSERT_TRUE(store.adjust_photo_progress("p1", "quality", -1).has_value());
    EXPECT_EQ(counter(store, "p1", "quality"), "0");
    ASSERT_TRUE(store.adjust_photo_progress("p1", "quality", 3).has_value());
    ASSERT_TRUE(store.adjust_photo_progress("p1", "quality", -5).has_value());
    EXPECT_EQ(counter(store, "p1", "quality"), "0");
}

TEST_F(PhotoStore, BudgetsHoldAtTheLimitAndRefuseOneBytePast) {
    // a JSON text of n bytes: a string of n - 2 characters in quotes
    auto text_of = [](std::size_t n) { return json(std::string(n - 2, 'x')); };
    struct Case {
        const char* name;
        std::size_t member_bytes;
        std::size_t review_bytes;
        const char* refusal;  // nullptr: accepted
    };
    // The limits are 1024 * 1024 bytes for the member and 64 * 1024 for the review, both
    // inclusive. The last case breaks both and so fixes the order of the checks.
    const Case cases[] = {
        {"both at their limits", 1'048'576, 65'536, nullptr},
        {"review one past", 100, 65'537, "Photo review proof exceeds per-member transport budget"},
        {"member one past", 1'048'577, 100, "Photo evidence exceeds per-asset staging budget"},
        {"both past: the review is named", 1'048'577, 65'537, "Photo review proof exceeds per-member transport budget"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = staging_snapshot(store);
        auto r = store.put_photo_member("p1", c.name, text_of(c.member_bytes), text_of(c.review_bytes), true, true);
        if (!c.refusal) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(
                sql_value(store, std::string("SELECT length(data),length(review) FROM photo_members WHERE asset='") +
                                     c.name + "'"),
                "1048576|65536");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::InvalidOperation);
        EXPECT_EQ(r.error().detail, c.refusal);
        EXPECT_EQ(staging_snapshot(store), before);
    }
}

TEST_F(PhotoStore, AFailureInsideStagingLeavesRowCountersAndFindingsAsBefore) {
    const std::string a = digest('a'), b = digest('b');
    put("p1", "x", photo_record(1.0, a), true);
    add_finding(store, "p1", "partial-exact-" + a, provisional({"x"}));
    add_finding(store, "p1", "partial-quality", provisional({"x"}));
    const std::string before = staging_snapshot(store);

    fail_on(store, "DELETE", "findings");  // the last write of the restaging
    // This restaging moves x from bundle a to b and drops its quality flag, so the row and three
    // counters are already written when the delete fails; all of it must be undone.
    auto r = store.put_photo_member("p1", "x", photo_record(9.0, b), json::object(), true, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    EXPECT_EQ(staging_snapshot(store), before);
    // SQLite is back in autocommit once no transaction is open, so this catches a failure path
    // that returns without rolling back.
    EXPECT_TRUE(sqlite3_get_autocommit(StoreAccess::db(store)));
}

TEST_F(PhotoStore, StagingForAnUnknownJobIsRefused) {
    auto r = store.put_photo_member("nojob", "x", photo_record(1.0, digest('a')), json::object(), true, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    EXPECT_EQ(sql_value(store, "SELECT COUNT(*) FROM photo_members") +
                  sql_value(store, "SELECT COUNT(*) FROM photo_progress"),
              "00");
}

TEST_F(PhotoStore, UtilityMarksAreIdempotent) {
    put("p1", "u", photo_record(1.0));
    // Setting a mark twice and clearing it twice must both succeed, and the final true must leave
    // one row.
    for (bool mark : {true, true, false, false, true})
        ASSERT_TRUE(store.set_photo_utility("p1", "u", mark).has_value());
    EXPECT_EQ(sql_value(store, "SELECT job,asset FROM photo_utility"), "p1|u");
}

TEST(PhotoStagingTables, AreCreatedOnDemandOutsideTheSchemaVersion) {
    Store store = memory_store();
    ASSERT_TRUE(store.create_job("p1", "photos").has_value());
    // Reading does not create the tables, so it fails; clear_photo_staging does create them, after
    // which the same count gives 0 and the schema version is still 1.
    auto before = store.photo_member_count("p1");
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().kind, StoreError::Database);
    EXPECT_NE(before.error().detail.find("no such table"), std::string::npos);

    ASSERT_TRUE(store.clear_photo_staging("p1").has_value());
    EXPECT_EQ(store.photo_member_count("p1").value(), 0);
    EXPECT_EQ(store.schema_version().value(), 1u);
}

// Staging of two jobs sharing the asset "shared", with nodes, buckets, marks,
// counters and provisional findings for both.
class TwoJobStaging : public PhotoStore {
protected:
    // Both assets of a job share one bundle and have the quality flag, so each job starts with
    // both counters at 2. The findings cover three situations: partial-exact names both assets,
    // partial-quality names other alone, and exact-final names shared but is not provisional.
    void SetUp() override {
        PhotoStore::SetUp();
        for (const char* job : {"p1", "p2"}) {
            put(job, "shared", photo_record(1.0, digest('a')), true);
            put(job, "other", photo_record(2.0, digest('a')), true);
            for (const char* asset : {"shared", "other"}) {
                ASSERT_TRUE(store.insert_photo_node(job, asset, 0).has_value());
                ASSERT_TRUE(store.index_photo_node(job, asset, 0, {"k"}).has_value());
                ASSERT_TRUE(store.set_photo_utility(job, asset, true).has_value());
            }
            add_finding(store, job, "partial-exact-" + digest('a'), provisional({"other", "shared"}));
            add_finding(store, job, "partial-quality", provisional({"other"}));
            add_finding(store, job, "exact-final", {{"assetIds", {"shared"}}});
        }
    }
};

TEST_F(TwoJobStaging, InvalidatingAnAssetRemovesItFromEveryJobAndRecounts) {
    // The counters must match the members left, giving 1. Unlike restaging, the fall of quality
    // from 2 to 1 does not drop partial-quality: here a provisional finding goes when it names the
    // asset.
    ASSERT_TRUE(store.invalidate_photo_staging("shared").has_value());
    for (const char* job : {"p1", "p2"}) {
        SCOPED_TRACE(job);
        const std::string j = job;
        EXPECT_EQ(sql_value(store, "SELECT group_concat(asset) FROM photo_members WHERE job='" + j + "'"), "other");
        EXPECT_EQ(sql_value(store, "SELECT group_concat(asset) FROM photo_nodes WHERE job='" + j + "'"), "other");
        EXPECT_EQ(sql_value(store, "SELECT group_concat(asset) FROM photo_candidates WHERE job='" + j + "'"), "other");
        EXPECT_EQ(sql_value(store, "SELECT group_concat(asset) FROM photo_utility WHERE job='" + j + "'"), "other");
        EXPECT_EQ(counter(store, j, "exact:" + digest('a')), "1");
        EXPECT_EQ(counter(store, j, "quality"), "1");
        EXPECT_FALSE(has_finding(store, j, "partial-exact-" + digest('a')));
        EXPECT_TRUE(has_finding(store, j, "partial-quality"));  // does not name the asset
        EXPECT_TRUE(has_finding(store, j, "exact-final"));      // not provisional
    }
}

TEST_F(TwoJobStaging, InvalidatingEverythingEmptiesStagingAndProvisionalFindings) {
    ASSERT_TRUE(store.invalidate_photo_staging(std::nullopt).has_value());
    // Nothing stands between the five # marks, so no staging rows are left, and the text after
    // them is the two findings that are not provisional.
    EXPECT_EQ(staging_snapshot(store),
              "#####p1|exact-final|{\"assetIds\":[\"shared\"]}\np2|exact-final|{\"assetIds\":[\"shared\"]}\n");
}

TEST_F(TwoJobStaging, InvalidationIsAllOrNothingAcrossJobs) {
    struct Case {
        const char* name;
        const char* event;
        const char* table;
        bool everything_too;  // false: with nothing left there is nothing to recount
    };
    const Case cases[] = {
        {"removing nodes", "DELETE", "photo_nodes", true},
        {"removing utility marks", "DELETE", "photo_utility", true},
        {"clearing counters", "DELETE", "photo_progress", true},
        {"recounting", "INSERT", "photo_progress", false},
        {"dropping provisional findings", "DELETE", "findings", true},
    };
    // One snapshot serves all nine attempts, five for one asset and four for everything, because
    // each must leave the store as it found it.
    const std::string before = staging_snapshot(store);
    for (const auto& c : cases) {
        for (bool one_asset : {true, false}) {
            if (!one_asset && !c.everything_too) continue;
            SCOPED_TRACE(std::string(c.name) + (one_asset ? " (one asset)" : " (everything)"));
            fail_on(store, c.event, c.table);
            auto r =
                store.invalidate_photo_staging(one_asset ? std::optional<std::string_view>("shared") : std::nullopt);
            // Dropped before the assertions, so the next round can install its own trigger under
            // the same name.
            sql_exec(store, "DROP TRIGGER injected_failure");
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, StoreError::Database);
            EXPECT_EQ(staging_snapshot(store), before);
            EXPECT_TRUE(sqlite3_get_autocommit(StoreAccess::db(store)));
        }
    }
}

TEST_F(TwoJobStaging, ClearingIsAllOrNothingAndLeavesOtherJobsAndFindings) {
    const std::string before = staging_snapshot(store);
    // By then the rows of the other four tables are already deleted, so an unchanged snapshot
    // proves that they were rolled back.
    fail_on(store, "DELETE", "photo_utility");  // the last table cleared
    auto r = store.clear_photo_staging("p1");
    sql_exec(store, "DROP TRIGGER injected_failure");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(staging_snapshot(store), before);

    ASSERT_TRUE(store.clear_photo_staging("p1").has_value());
    for (const char* table : {"photo_members", "photo_nodes", "photo_candidates", "photo_progress", "photo_utility"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(sql_value(store, std::string("SELECT group_concat(DISTINCT job) FROM ") + table), "p2");
    }
    EXPECT_TRUE(has_finding(store, "p1", "partial-quality"));  // findings are the caller's next step

    // Removes p1's two partial findings by their provisional nature; exact-final stays, and so
    // does partial-quality of p2.
    ASSERT_TRUE(store.clear_partial_photo_findings("p1").has_value());
    EXPECT_EQ(sql_value(store, "SELECT group_concat(job_id||':'||id) FROM findings WHERE job_id='p1'"),
              "p1:exact-final");
    EXPECT_TRUE(has_finding(store, "p2", "partial-quality"));
}

}  // namespace
}  // namespace ov_store::testing
