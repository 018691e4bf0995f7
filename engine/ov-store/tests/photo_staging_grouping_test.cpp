/*
 * Tests how photos are staged and grouped: the transaction around a grouping run, its separation
 * from observation batches, and the paged reads of order, groups and members. The transaction
 * tests check both what the calls return and whether SQLite still has a transaction open, because
 * a refused call must not end one it does not own. The paging tests walk a listing by passing the
 * last key of a page as the next cursor and compare the joined pages with the full list. The last
 * tests cover exact subsets and the previews, which load members only at certain counts.
 */
#include <functional>

#include "ov_store/testing/fault_vfs.hpp"
#include "photo_test_support.hpp"

namespace ov_store::testing {
namespace {

using Kind = PhotoGroupKind;

// Keeps the order of the entries, so comparing the result checks sorting as well as membership.
std::vector<std::string> assets_of(const std::vector<PhotoMemberEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.asset);
    return out;
}

// SQLite turns autocommit off between BEGIN and its end, so zero means that a transaction is open.
bool in_transaction(const Store& s) { return sqlite3_get_autocommit(StoreAccess::db(s)) == 0; }

TEST_F(PhotoStore, GroupingTransactionOpensOnceAndEndsOnce) {
    ASSERT_TRUE(store.begin_photo_grouping().has_value());
    auto again = store.begin_photo_grouping();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, StoreError::InvalidOperation);
    EXPECT_EQ(again.error().detail, "photo grouping transaction already open");
    // The refused second begin left the first transaction running.
    EXPECT_TRUE(in_transaction(store));
    ASSERT_TRUE(store.commit_photo_grouping().has_value());
    EXPECT_FALSE(in_transaction(store));

    // With nothing open at all, ending a grouping is a database error; inside an observation batch
    // the same calls give InvalidOperation.
    for (auto r : {store.commit_photo_grouping(), store.rollback_photo_grouping()}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Database);
    }

    sql_exec(store, "BEGIN");  // any other transaction refuses a begin too
    auto inside = store.begin_photo_grouping();
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error().detail, "photo grouping transaction already open");
    sql_exec(store, "ROLLBACK");
}

// A COMMIT refused as busy stays open in SQLite: it is retried, and rolled
// back when it keeps failing, so the connection never stays inside it.
TEST(GroupingCommit, ABusyCommitIsRetriedThenRolledBack) {
    // The fault layer has to be registered before the open below, which asks for it by name in the
    // URI.
    FaultVfs::install();
    TempDir dir;
    Store s = open_store("file:" + dir.file("engine-v1.sqlite") + "?vfs=tw_fault");
    ASSERT_TRUE(s.create_job("j", "photos").has_value());
    ASSERT_TRUE(s.transition_job("j", JobStatus::Running, false).has_value());
    struct Case {
        int busy_syncs;
        bool committed;
    };
    // With 1 the retry gets through and the finding is kept; with 1000 the commit gives up and the
    // finding is gone. Either way the transaction must be closed afterwards.
    for (const Case c : {Case{1, true}, Case{1000, false}}) {
        ASSERT_TRUE(s.begin_photo_grouping().has_value());
        ASSERT_TRUE(s.record_photo_section("j", {{"type", "photoReviewSection"}}, "exact-x", R"({"id":"exact-x"})"));
        FaultVfs::busy_syncs = c.busy_syncs;
        auto r = s.commit_photo_grouping();
        // The setting is static and outlives the commit, so it is cleared before the checks and
        // the next grouping run.
        FaultVfs::busy_syncs = 0;
        EXPECT_EQ(r.has_value(), c.committed);
        EXPECT_FALSE(in_transaction(s));
        EXPECT_EQ(s.finding("j", "exact-x")->has_value(), c.committed);
        // Removes what the first case committed, so the second starts without the finding. It also
        // shows that the connection can run a new grouping after a failed commit.
        ASSERT_TRUE(s.begin_photo_grouping().has_value());
        ASSERT_TRUE(s.clear_photo_review_findings("j").has_value());
        ASSERT_TRUE(s.commit_photo_grouping().has_value());
        EXPECT_FALSE(s.finding("j", "exact-x")->has_value());
    }
}

TEST_F(PhotoStore, GroupingRollbackBringsTheRunsDeletionsBack) {
    put("p1", "a", photo_record(1.0, digest('a')), true);
    put("p1", "b", photo_record(2.0, digest('a')), true);
    // Only "a" gets a node, so the snapshot differs from what the run below builds, with nodes for
    // both assets and a link between them.
    ASSERT_TRUE(store.insert_photo_node("p1", "a", 0).has_value());
    add_finding(store, "p1", "partial-exact-" + digest('a'), provisional({"a", "b"}));
    add_finding(store, "p1", "partial-quality", provisional({"a", "b"}));
    const std::string before = staging_snapshot(store);

    // Rollback goes first: it has to restore the snapshot exactly, which gives the commit pass the
    // same starting point.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        ASSERT_TRUE(store.begin_photo_grouping().has_value());
        ASSERT_TRUE(store.clear_partial_photo_findings("p1").has_value());
        ASSERT_TRUE(store.reset_photo_index("p1").has_value());
        for (const char* n : {"a", "b"}) ASSERT_TRUE(store.insert_photo_node("p1", n, 0).has_value());
        ASSERT_TRUE(store.union_photo_nodes("p1", "a", "b").has_value());
        ASSERT_TRUE(store.put_photo_member("p1", "c", photo_record(3.0), json::object(), true, false).has_value());
        // The run sees its own deletion before anything is committed.
        EXPECT_FALSE(has_finding(store, "p1", "partial-quality"));
        if (commit) {
            ASSERT_TRUE(store.commit_photo_grouping().has_value());
            EXPECT_FALSE(has_finding(store, "p1", "partial-exact-" + digest('a')));
            // The union made "a" the parent of "b", and the commit kept that link.
            EXPECT_EQ(sql_value(store, "SELECT parent FROM photo_nodes WHERE asset='b'"), "a");
        } else {
            ASSERT_TRUE(store.rollback_photo_grouping().has_value());
            EXPECT_EQ(staging_snapshot(store), before);
        }
    }
}

// Runs the two kinds of transaction against each other on one store. The job is moved to Running
// because record_batch takes observations only from a job that accepts them.
class GroupingAndBatch : public PhotoStore {
protected:
    void SetUp() override {
        PhotoStore::SetUp();
        ASSERT_TRUE(store.transition_job("p1", JobStatus::Running, false).has_value());
    }
    // Sends one finding with a progress event and no checkpoint, using the id as both key and
    // content.
    void record_finding(const std::string& id) {
        auto r = store.record_batch("p1", json{{"type", "progress"}}, {{id, json{{"id", id}}}}, std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
};

TEST_F(GroupingAndBatch, GroupingCallsNeverEndAnObservationBatch) {
    ASSERT_TRUE(store.begin_observation_batch().has_value());
    record_finding("held-in-memory");
    auto begin = store.begin_photo_grouping();
    ASSERT_FALSE(begin.has_value());
    EXPECT_EQ(begin.error().detail, "photo grouping transaction already open");
    // Both calls run while the list is being built, before the loop body starts, so the
    // transaction check sees the state after both refusals.
    for (auto r : {store.commit_photo_grouping(), store.rollback_photo_grouping()}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::InvalidOperation);
        EXPECT_TRUE(in_transaction(store));
    }
    // the batch is whole: its pending finding is written by its own commit
    ASSERT_TRUE(store.commit_observation_batch().has_value());
    EXPECT_TRUE(has_finding(store, "p1", "held-in-memory"));
}

TEST_F(GroupingAndBatch, BatchCallsNeverEndAGroupingTransaction) {
    add_finding(store, "p1", "partial-quality", provisional({"a"}));
    ASSERT_TRUE(store.begin_photo_grouping().has_value());
    ASSERT_TRUE(store.clear_partial_photo_findings("p1").has_value());
    // A transaction is open, yet these calls refuse: they go by whether a batch was begun, not by
    // whether SQLite is inside a transaction.
    for (auto r : {store.commit_observation_batch(), store.rollback_observation_batch()}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().detail, "no observation batch open");
        EXPECT_TRUE(in_transaction(store));
    }
    ASSERT_TRUE(store.rollback_photo_grouping().has_value());
    EXPECT_TRUE(has_finding(store, "p1", "partial-quality"));
}

// The raw ROLLBACK ends the transaction without telling the batch. If the store still believed in
// that batch during the grouping run, the finding would be held in memory for a batch commit that
// never comes.
TEST_F(GroupingAndBatch, AStaleBatchStateDoesNotSwallowTheRunsFindings) {
    ASSERT_TRUE(store.begin_observation_batch().has_value());
    sql_exec(store, "ROLLBACK");  // the transaction ended behind the batch's back
    ASSERT_TRUE(store.begin_photo_grouping().has_value());
    record_finding("similar-1");
    EXPECT_TRUE(has_finding(store, "p1", "similar-1"));  // written inside the run, not held back
    ASSERT_TRUE(store.commit_photo_grouping().has_value());
    EXPECT_TRUE(has_finding(store, "p1", "similar-1"));
}

class OrderPages : public PhotoStore {
protected:
    // Members are staged out of order, with a tie at 5.0 and two without a time, so the listing
    // has to sort by itself. "noprint" and the member of "p2" must not appear in it.
    void SetUp() override {
        PhotoStore::SetUp();
        put("p1", "n2", photo_record(std::nullopt));
        put("p1", "n1", photo_record(std::nullopt));
        put("p1", "t5b", photo_record(5.0));
        put("p1", "t5a", photo_record(5.0));
        put("p1", "t3", photo_record(3.0));
        put("p1", "noprint", photo_record(1.0), false, /*similarity=*/false);
        put("p2", "t4", photo_record(4.0));
    }
    // On an error the test is marked as failed and an empty page is returned, which also ends a
    // walk that uses it.
    std::vector<std::string> page(std::optional<std::string_view> cursor, std::int64_t limit) {
        auto r = store.photo_order_page("p1", cursor, limit);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : std::vector<std::string>{};
    }
};

TEST_F(OrderPages, DatedFirstThenUndatedEachByAssetAndNoRepeatsAcrossPages) {
    const std::vector<std::string> order = {"t3", "t5a", "t5b", "n1", "n2"};
    EXPECT_EQ(page(std::nullopt, 100), order);
    // Five assets walked with limits 1 to 6. Limit 1 puts a page break between every pair,
    // including the tie t5a and t5b and the step from dated t5b to undated n1; limit 6 fits
    // everything into one page.
    for (std::int64_t limit = 1; limit <= 6; ++limit) {
        SCOPED_TRACE(limit);
        std::vector<std::string> walked;
        std::optional<std::string> cursor;
        while (true) {
            auto p = page(cursor, limit);
            ASSERT_LE(p.size(), static_cast<std::size_t>(limit));
            if (p.empty()) break;
            walked.insert(walked.end(), p.begin(), p.end());
            cursor = p.back();
            // Stops the walk if pages repeat, which would otherwise keep it going forever.
            ASSERT_LE(walked.size(), order.size());
        }
        EXPECT_EQ(walked, order);
    }
}

TEST_F(OrderPages, CursorsWithoutPrintOrCaptureAndUnstagedCursors) {
    // An asset that is not listed can still serve as a cursor: its time of 1.0 places it ahead of
    // t3, so the full list follows.
    EXPECT_EQ(page("noprint", 100), (std::vector<std::string>{"t3", "t5a", "t5b", "n1", "n2"}));
    EXPECT_EQ(page("n1", 100), (std::vector<std::string>{"n2"}));
    EXPECT_EQ(page("t5a", 1), (std::vector<std::string>{"t5b"}));
    EXPECT_EQ(page("t5a", -1), (std::vector<std::string>{"t5b", "n1", "n2"}));  // no limit, as in SQL
    EXPECT_TRUE(page("t5a", 0).empty());
    // An unusable cursor is an error, since an empty page would look like the end of the listing.
    auto r = store.photo_order_page("p1", "t4", 10);  // staged, but in another job
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
}

// One job staged so that each kind has several groups or one group of five.
class GroupPages : public PhotoStore {
protected:
    // Builds a1 to a5 as one group for all four kinds, and b to e as pairs sharing a digest. The
    // unions cross those pairs, b1 with c1 and so on, so exact and similar groups hold different
    // members.
    void SetUp() override {
        PhotoStore::SetUp();
        std::vector<std::string> all;
        for (int i = 1; i <= 5; ++i) all.push_back("a" + std::to_string(i));
        for (char c : std::string("bcde"))
            for (int i = 1; i <= 2; ++i) all.push_back(std::string(1, c) + std::to_string(i));
        // Alone in its digest and its cluster, so it checks that groups of one are not listed.
        all.push_back("f1");  // a bundle of its own
        for (const auto& asset : all) {
            const bool five = asset[0] == 'a';
            // The flag marks the five "a" assets for quality, and below for utility. Each review
            // carries its own asset name, so a member page can be checked for mixed-up reviews.
            put("p1", asset, photo_record(1.0, digest(asset[0])), five, true, json{{"proof", asset}});
            ASSERT_TRUE(store.set_photo_utility("p1", asset, five).has_value());
            ASSERT_TRUE(store.insert_photo_node("p1", asset, 0).has_value());
        }
        // Same asset name, digest and flag in another job: a query that forgot the job would count
        // six instead of five.
        put("p2", "a1", photo_record(1.0, digest('a')), true);
        for (const char* other : {"a2", "a3", "a4", "a5"})
            ASSERT_TRUE(store.union_photo_nodes("p1", "a1", other).has_value());
        for (auto [x, y] : {std::pair{"b1", "c1"}, {"b2", "c2"}, {"d1", "e1"}, {"d2", "e2"}})
            ASSERT_TRUE(store.union_photo_nodes("p1", x, y).has_value());
        // Clusters are assigned only after the last union, when the links between nodes are final.
        for (const auto& asset : all) ASSERT_TRUE(store.assign_photo_cluster("p1", asset).has_value());
    }

    // Collects all groups of a kind, starting from an empty cursor and continuing after the last
    // key until a page comes back empty. The bound of 100 pages ends the loop if a cursor fails to
    // advance; five groups at limit 1 need six calls.
    std::vector<PhotoGroupEntry> walk_groups(Kind kind, std::int64_t limit) {
        std::vector<PhotoGroupEntry> out;
        std::string cursor;
        for (int pages = 0; pages < 100; ++pages) {
            auto p = store.photo_group_page("p1", kind, cursor, limit);
            EXPECT_TRUE(p.has_value()) << p.error().display();
            if (!p || p->empty()) break;
            EXPECT_LE(p->size(), static_cast<std::size_t>(limit));
            out.insert(out.end(), p->begin(), p->end());
            cursor = p->back().key;
        }
        return out;
    }

    // Walks the members of one group in the same way, with the asset name as cursor, and checks
    // that each review belongs to its asset.
    std::vector<std::string> walk_members(Kind kind, const std::string& key, std::int64_t limit) {
        std::vector<std::string> out;
        std::string cursor;
        for (int pages = 0; pages < 100; ++pages) {
            auto p = store.photo_group_members("p1", kind, key, cursor, limit);
            EXPECT_TRUE(p.has_value()) << p.error().display();
            if (!p || p->empty()) break;
            EXPECT_LE(p->size(), static_cast<std::size_t>(limit));
            for (const auto& e : *p) EXPECT_EQ(e.review, (json{{"proof", e.asset}}));
            auto names = assets_of(*p);
            out.insert(out.end(), names.begin(), names.end());
            cursor = p->back().asset;
        }
        return out;
    }
};

TEST_F(GroupPages, KeyedPagesNeitherRepeatNorSkipForEveryKind) {
    const std::vector<std::string> five = {"a1", "a2", "a3", "a4", "a5"};
    struct Case {
        const char* name;
        Kind kind;
        std::vector<PhotoGroupEntry> groups;
        std::string big_group;
    };
    // f1 is missing from both the exact and the similar list. A similar group is named after one
    // of its own assets, so the pair b1 and c1 appears as "b1".
    const std::vector<Case> cases = {
        {"exact",
         Kind::Exact,
         {{digest('a'), 5}, {digest('b'), 2}, {digest('c'), 2}, {digest('d'), 2}, {digest('e'), 2}},
         digest('a')},
        {"similar", Kind::Similar, {{"a1", 5}, {"b1", 2}, {"b2", 2}, {"d1", 2}, {"d2", 2}}, "a1"},
        {"quality", Kind::Quality, {{"quality", 5}}, "quality"},
        {"utility", Kind::Utility, {{"utility", 5}}, "utility"},
    };
    for (const auto& c : cases) {
        // Five entries at limit 2 come as pages of 2, 2 and 1, then an empty one. Limit 16 exceeds
        // every group and group list here.
        for (std::int64_t limit : {1, 2, 3, 16}) {
            SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
            EXPECT_EQ(walk_groups(c.kind, limit), c.groups);
            EXPECT_EQ(walk_members(c.kind, c.big_group, limit), five);
        }
    }
    // the single Quality and Utility groups answer only to their own key
    EXPECT_TRUE(store.photo_group_members("p1", Kind::Quality, "utility", "", 10).value().empty());
    // The third argument is the cursor: after the only key of this kind there is nothing left.
    EXPECT_TRUE(store.photo_group_page("p1", Kind::Quality, "quality", 10).value().empty());
}

TEST_F(GroupPages, AReviewThatIsNotJsonIsASerializationError) {
    // Truncated JSON in one of five members fails the whole page instead of dropping that member.
    sql_exec(store, "UPDATE photo_members SET review='{' WHERE job='p1' AND asset='a3'");
    auto r = store.photo_group_members("p1", Kind::Exact, digest('a'), "", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Serialization);
}

TEST_F(GroupPages, AKindOutsideTheFourIsRefused) {
    // An enum variable can hold a value without a name, and such a value has to be refused before
    // it picks a query.
    auto r = store.photo_group_page("p1", static_cast<Kind>(7), "", 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::InvalidOperation);
}

TEST_F(PhotoStore, ExactSubsetOnlyWhenEveryMemberSharesOneDigest) {
    struct Member {
        const char* asset;
        std::string bundle;  // empty: none
    };
    struct Case {
        const char* name;
        std::vector<Member> members;
        const char* cluster;
        bool expected;
    };
    // The negative cases include two easy to get wrong: a single member without a digest has
    // nothing to match, and a cluster without nodes must not count as exact merely because no
    // member disagrees.
    const std::vector<Case> cases = {
        {"one member without digest", {{"s1", ""}}, "s1", false},
        {"two digests", {{"s1", digest('a')}, {"s2", digest('b')}}, "s1", false},
        {"one digest missing", {{"s1", digest('a')}, {"s2", ""}}, "s1", false},
        {"no node carries it", {{"s1", digest('a')}}, "elsewhere", false},
        {"same digest", {{"s1", digest('a')}, {"s2", digest('a')}, {"s3", digest('a')}}, "s1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same asset names, so each has to start from empty staging.
        ASSERT_TRUE(store.clear_photo_staging("p1").has_value());
        for (const auto& m : c.members) {
            put("p1", m.asset, photo_record(1.0, m.bundle));
            ASSERT_TRUE(store.insert_photo_node("p1", m.asset, 0).has_value());
            // In the first round this joins the first asset with itself, which has to succeed.
            ASSERT_TRUE(store.union_photo_nodes("p1", c.members.front().asset, m.asset).has_value());
        }
        for (const auto& m : c.members) ASSERT_TRUE(store.assign_photo_cluster("p1", m.asset).has_value());
        EXPECT_EQ(store.photo_group_is_exact_subset("p1", c.cluster).value(), c.expected);
    }
}

TEST_F(PhotoStore, PreviewsReadMembersOnlyAtOneTwoAndMultiplesOf128) {
    const std::string d = digest('d');
    auto preview = [&](Kind kind, const std::string& key) {
        auto r = store.photo_review_preview("p1", kind, key);
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? std::move(*r) : PhotoReviewPreview{-1, {}};
    };

    // as members arrive one by one
    put("p1", "m000", photo_record(1.0, d));
    EXPECT_EQ(assets_of(preview(Kind::Exact, d).members), (std::vector<std::string>{"m000"}));
    put("p1", "m001", photo_record(1.0, d));
    // Members come in descending order of asset, so the latest name is first.
    EXPECT_EQ(assets_of(preview(Kind::Exact, d).members), (std::vector<std::string>{"m001", "m000"}));
    put("p1", "m002", photo_record(1.0, d));
    // At 3 the count is still reported, but no members are loaded.
    EXPECT_EQ(preview(Kind::Exact, d).count, 3);
    EXPECT_TRUE(preview(Kind::Exact, d).members.empty());

    for (int i = 3; i < 130; ++i) {
        // Pads to three digits so that text order matches number order: without it "m9" would sort
        // after "m10".
        std::string asset = "m" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
        put("p1", asset, photo_record(1.0, d));
    }
    // Zero is a multiple of 128 as well, but it must not load members.
    for (std::int64_t count : {0, 1, 2, 3, 127, 128, 129, 256}) {
        SCOPED_TRACE(count);
        // Overwrites the counter while 130 members stay staged, which shows that the counter alone
        // decides whether members are read.
        sql_exec(store, "UPDATE photo_progress SET count=" + std::to_string(count) + " WHERE key='exact:" + d + "'");
        const auto p = preview(Kind::Exact, d);
        EXPECT_EQ(p.count, count);
        if (count == 1 || count == 2 || count == 128 || count == 256) {
            // A preview holds at most 126 members. Of m000 to m129 in descending order that leaves
            // m129 down to m004, and the four lowest are cut off.
            ASSERT_EQ(p.members.size(), 126u);
            EXPECT_EQ(p.members.front().asset, "m129");
            EXPECT_EQ(p.members.back().asset, "m004");
        } else {
            EXPECT_TRUE(p.members.empty());
        }
    }
    const auto none = preview(Kind::Exact, digest('e'));  // no counter row
    EXPECT_EQ(none.count, 0);
    EXPECT_TRUE(none.members.empty());
}

TEST_F(PhotoStore, QualityPreviewsAndKindsThatHaveNone) {
    put("p1", "q1", photo_record(1.0), true);
    const auto q = store.photo_review_preview("p1", Kind::Quality, "quality").value();
    EXPECT_EQ(q.count, 1);
    EXPECT_EQ(assets_of(q.members), (std::vector<std::string>{"q1"}));
    // For Quality the count ignores the key, but the member lookup does not, so an unknown key
    // gives a count of 1 with no members.
    const auto other = store.photo_review_preview("p1", Kind::Quality, "other").value();
    EXPECT_EQ(other.count, 1);
    EXPECT_TRUE(other.members.empty());
    // Previews exist for Exact and Quality; the other two kinds are refused with an error instead
    // of an empty preview.
    for (Kind kind : {Kind::Similar, Kind::Utility}) {
        auto r = store.photo_review_preview("p1", kind, "quality");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::InvalidOperation);
        EXPECT_EQ(r.error().detail, "Partial similarity is not final grouping");
    }
}

}  // namespace
}  // namespace ov_store::testing
