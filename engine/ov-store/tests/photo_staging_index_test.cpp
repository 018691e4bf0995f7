/*
 * Checks how photos are grouped into sets and looked up for comparison, using rows in SQLite. The
 * sets are a union-find forest kept per job in photo_nodes: an insert makes a root, a union links
 * two roots, a find walks the parents and writes back, and cluster assignment records the root
 * found. Candidate buckets live apart in photo_candidates and are trimmed by ordinal as photos are
 * filed. The tests read and rewrite these tables directly to reach shapes that the store's own
 * calls would not build.
 */
#include "photo_test_support.hpp"

namespace ov_store::testing {
namespace {

class PhotoIndex : public PhotoStore {
protected:
    void node(const std::string& asset, std::int64_t ordinal = 0) {
        auto r = store.insert_photo_node("p1", asset, ordinal);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    void join(const std::string& a, const std::string& b) {
        auto r = store.union_photo_nodes("p1", a, b);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    std::string root(const std::string& asset) {
        auto r = store.photo_node_root("p1", asset);
        return r ? *r : "error: " + r.error().display();
    }
    // parent|rank of a node
    std::string row(const std::string& asset) {
        return sql_value(store, "SELECT parent,rank FROM photo_nodes WHERE job='p1' AND asset='" + asset + "'");
    }
    std::string bucket(const std::string& key) {
        // An empty bucket gives NULL, not n=0, because MIN and MAX are NULL there and || passes
        // NULL on.
        return sql_value(store,
                         "SELECT MIN(ordinal)||'..'||MAX(ordinal)||' n='||COUNT(*) FROM photo_candidates WHERE "
                         "job='p1' AND bucket='" +
                             key + "'");
    }
};

TEST_F(PhotoIndex, AFreshNodeIsItsOwnRootAndTheFindStillWrites) {
    node("a");
    const int before = sqlite3_total_changes(StoreAccess::db(store));
    EXPECT_EQ(root("a"), "a");
    // The find rewrites the start node's parent even when it already is the root. SQLite counts a
    // row matched by an UPDATE as changed though its value stays a, hence 1 and not 0.
    EXPECT_EQ(sqlite3_total_changes(StoreAccess::db(store)) - before, 1);
    EXPECT_EQ(row("a"), "a|0");
}

TEST_F(PhotoIndex, UnionByRankWithTiesToTheFirstArgument) {
    node("a");
    node("b");
    join("a", "b");
    EXPECT_EQ(row("a"), "a|1");
    EXPECT_EQ(row("b"), "a|0");
    // Both arguments lead to root a, so the union must stop there; treating a against itself as a
    // tie would raise its rank to 2.
    join("a", "b");  // already one set
    join("b", "a");
    EXPECT_EQ(row("a"), "a|1");
    EXPECT_EQ(row("b"), "a|0");

    // a rank-1 set against a fresh node, either way round: the fresh node goes under
    node("c");
    // The ranks compared are those of the roots: b has rank 0 but stands for a with rank 1.
    // Unequal ranks leave the winner's rank alone.
    join("b", "c");
    EXPECT_EQ(row("c"), "a|0");
    node("d");
    join("d", "b");
    EXPECT_EQ(row("d"), "a|0");
    EXPECT_EQ(row("a"), "a|1");

    // two rank-1 roots: the first argument's root wins and its rank rises
    node("x");
    node("y");
    join("y", "x");
    EXPECT_EQ(row("x"), "y|0");
    join("x", "c");  // roots y and a, both rank 1
    EXPECT_EQ(row("y"), "y|2");
    EXPECT_EQ(row("a"), "y|1");
    for (const char* n : {"a", "b", "c", "d", "x", "y"}) EXPECT_EQ(root(n), "y") << n;
}

TEST_F(PhotoIndex, AFindRepointsOnlyItsStartNode) {
    for (const char* n : {"a", "b", "c", "d"}) node(n);
    sql_exec(store,
             "UPDATE photo_nodes SET parent='b' WHERE asset='a'; UPDATE photo_nodes SET parent='c' WHERE "
             "asset='b'; UPDATE photo_nodes SET parent='d' WHERE asset='c';");
    EXPECT_EQ(root("a"), "d");
    EXPECT_EQ(row("a"), "d|0");
    // b was passed on the way but still points to c, since the walk shortens the path for a alone.
    // c already pointed to d.
    EXPECT_EQ(row("b"), "c|0");
    EXPECT_EQ(row("c"), "d|0");
}

TEST_F(PhotoIndex, AParentCycleFailsInsteadOfHanging) {
    // Rings shorter and longer than the depth at which the walk starts counting.
    for (int size : {1, 2, 3, 100}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(store.reset_photo_index("p1").has_value());
        for (int i = 0; i < size; ++i) node("n" + std::to_string(i), i);
        // substr is 1-based, so substr(asset,2) drops the n. With size 3, n2 gets (2+1)%3 = 0 and
        // points to n0, closing the ring.
        sql_exec(store, "UPDATE photo_nodes SET parent='n'||((CAST(substr(asset,2) AS INTEGER)+1)%" +
                            std::to_string(size) + ") WHERE job='p1'");
        if (size == 1) {  // a node that is its own parent is a root, not a cycle
            EXPECT_EQ(root("n0"), "n0");
            continue;
        }
        auto r = store.photo_node_root("p1", "n0");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, StoreError::Database);
        // Inserted after the UPDATE, which would otherwise have pulled it into the ring. It is its
        // own root, so the union can fail on n1 alone.
        node("fresh", 1000);
        for (auto result : {store.union_photo_nodes("p1", "fresh", "n1"), store.assign_photo_cluster("p1", "n1")}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind, StoreError::Database);
        }
    }
}

TEST_F(PhotoIndex, ALongButFiniteChainStillFindsItsRoot) {
    // deeper than a sound union-by-rank forest gets, yet every node is visited once
    constexpr int kLength = 200;
    for (int i = 0; i < kLength; ++i) node("n" + std::to_string(i), i);
    // Each node points to the next and n199 stays its own parent, giving 199 steps. Union by rank
    // over 200 nodes cannot go past depth 7, as rank 8 needs 256 nodes.
    sql_exec(store,
             "UPDATE photo_nodes SET parent='n'||(CAST(substr(asset,2) AS INTEGER)+1) WHERE job='p1' AND asset<>'n" +
                 std::to_string(kLength - 1) + "'");
    EXPECT_EQ(root("n0"), "n" + std::to_string(kLength - 1));
}

TEST_F(PhotoIndex, MissingAndDuplicateNodesAreDatabaseErrors) {
    node("a");
    auto dup = store.insert_photo_node("p1", "a", 1);
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, StoreError::Database);
    auto kind = [](const auto& r) { return r.has_value() ? -1 : int(r.error().kind); };
    EXPECT_EQ(kind(store.photo_node_root("p1", "none")), StoreError::Database);
    EXPECT_EQ(kind(store.photo_node_root("p2", "a")), StoreError::Database);  // nodes belong to their job
    EXPECT_EQ(kind(store.union_photo_nodes("p1", "a", "none")), StoreError::Database);
    EXPECT_EQ(kind(store.assign_photo_cluster("p1", "none")), StoreError::Database);
}

TEST_F(PhotoIndex, ClustersNameTheRootOfEachSet) {
    for (const char* n : {"a", "b", "c", "lone"}) node(n);
    join("b", "c");
    // b is a rank 1 root after the first join, so a, at rank 0, goes under b although it is the
    // first argument.
    join("a", "c");
    for (const char* n : {"a", "b", "c", "lone"}) ASSERT_TRUE(store.assign_photo_cluster("p1", n).has_value());
    EXPECT_EQ(sql_rows(store, "SELECT asset,cluster FROM photo_nodes WHERE job='p1' ORDER BY asset"),
              "a|b\nb|b\nc|b\nlone|lone\n");
}

TEST_F(PhotoIndex, BucketsKeepTheHighestOrdinals) {
    for (int i = 0; i <= 128; ++i)
        ASSERT_TRUE(store.index_photo_node("p1", "m" + std::to_string(i), i, {"k"}).has_value());
    EXPECT_EQ(bucket("k"), "1..128 n=128");

    // filing again keeps the first ordinal
    ASSERT_TRUE(store.index_photo_node("p1", "m5", 999, {"k"}).has_value());
    EXPECT_EQ(sql_value(store, "SELECT ordinal FROM photo_candidates WHERE asset='m5'"), "5");

    // rows that share the 128th highest ordinal all stay
    for (int i = 0; i < 130; ++i)
        ASSERT_TRUE(store.index_photo_node("p1", "t" + std::to_string(i), 7, {"tie"}).has_value());
    EXPECT_EQ(bucket("tie"), "7..7 n=130");
    // The cut is by value: sorted downwards the bucket is 8 and then 130 sevens, so the 128th is
    // still 7 and no row lies below it.
    ASSERT_TRUE(store.index_photo_node("p1", "late", 8, {"tie"}).has_value());
    EXPECT_EQ(bucket("tie"), "7..8 n=131");

    ASSERT_TRUE(store.index_photo_node("p1", "x", 1, {}).has_value());  // no keys: nothing filed
    EXPECT_EQ(sql_value(store, "SELECT COUNT(*) FROM photo_candidates WHERE asset='x'"), "0");
}

TEST_F(PhotoIndex, CandidatesComeOnceNewestFirstAtMost128) {
    ASSERT_TRUE(store.index_photo_node("p1", "both", 3, {"k1", "k2"}).has_value());
    ASSERT_TRUE(store.index_photo_node("p1", "old", 1, {"k1"}).has_value());
    ASSERT_TRUE(store.index_photo_node("p1", "new", 5, {"k2"}).has_value());
    ASSERT_TRUE(store.index_photo_node("p2", "elsewhere", 9, {"k1"}).has_value());
    EXPECT_EQ(store.photo_candidates("p1", {"k1", "k2"}).value(), (std::vector<std::string>{"new", "both", "old"}));
    EXPECT_EQ(store.photo_candidates("p1", {"k2"}).value(), (std::vector<std::string>{"new", "both"}));
    EXPECT_TRUE(store.photo_candidates("p1", {"nothing"}).value().empty());

    // two full buckets of distinct members: 128 in all, the highest ordinals
    for (int i = 0; i < 128; ++i) {
        // A takes the even ordinals 100 to 354 and B the odd ones 101 to 355. The top 128 of these
        // 256 are 228 to 355, so the list runs from b127 (101 + 254) down to a64 (100 + 128).
        ASSERT_TRUE(store.index_photo_node("p1", "a" + std::to_string(i), 100 + 2 * i, {"A"}).has_value());
        ASSERT_TRUE(store.index_photo_node("p1", "b" + std::to_string(i), 101 + 2 * i, {"B"}).has_value());
    }
    auto all = store.photo_candidates("p1", {"A", "B"}).value();
    ASSERT_EQ(all.size(), 128u);
    EXPECT_EQ(all.front(), "b127");
    EXPECT_EQ(all.back(), "a64");
}

TEST(PhotoIndexWithoutTables, AnEmptyLookupTouchesNoTable) {
    Store store = memory_store();
    EXPECT_TRUE(store.photo_candidates("p1", {}).value().empty());
    // The same call with a key needs the table and fails, which shows that the empty list above
    // was answered without a query.
    EXPECT_FALSE(store.photo_candidates("p1", {"k"}).has_value());
}

TEST_F(PhotoIndex, ResetEmptiesNodesAndBucketsOfOneJobOnly) {
    put("p1", "a", photo_record(1.0));
    node("a");
    ASSERT_TRUE(store.index_photo_node("p1", "a", 0, {"k"}).has_value());
    ASSERT_TRUE(store.insert_photo_node("p2", "a", 0).has_value());
    ASSERT_TRUE(store.reset_photo_index("p1").has_value());
    EXPECT_EQ(sql_value(store, "SELECT group_concat(job) FROM photo_nodes"), "p2");
    EXPECT_EQ(sql_value(store, "SELECT COUNT(*) FROM photo_candidates"), "0");
    // A reset drops the index alone; the staged member row stays.
    EXPECT_EQ(store.photo_member_count("p1").value(), 1);
}

}  // namespace
}  // namespace ov_store::testing
