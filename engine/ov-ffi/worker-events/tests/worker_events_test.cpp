// Worker events into findings, groups, digests and checkpoints; the
// container and coverage rules; the digest-cache export.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_ffi/worker_events.hpp"
#include "ov_json/record.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/error.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing.hpp"

namespace we = ov_ffi::worker_events;
using nlohmann::json;

namespace {

// The root that batch approves unless a test passes its own list. Sibling paths such as
// /mnt/scanner share its text but lie outside it, so containment has to end at a separator.
constexpr const char* kRoot = "/mnt/scan";
// Home and history paths are handed through to ingest and the base finding; no test path lies
// under either one.
constexpr const char* kHome = "/home/u";
constexpr const char* kHistory = "/home/u/.tarnwell-history";

// The defaults describe a regular file (octal 0100644, which is 33188 in the raw JSON line below)
// with one link. Size and times are fixed, so two calls with the same arguments give equal
// identities, and a test can break a match by altering a single field.
json identity(std::uint64_t inode, std::uint32_t mode = 0100644, std::uint64_t links = 1, std::uint32_t flags = 0) {
    return {{"device", 7},   {"inode", inode}, {"mode", mode}, {"links", links},   {"size", 100},
            {"modified", 5}, {"nanos", 6},     {"changed", 8}, {"changeNanos", 9}, {"flags", flags}};
}

// Each test gets a fresh in-memory store holding one running job, "J". The builders make worker
// events as JSON, batch sends them through ingest inside one store transaction, and the tests read
// the outcome back through finding, the checkpoint or the digest counts.
class Ingest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = ov_store::Store::open_in_memory();
        ASSERT_TRUE(s);
        store.emplace(std::move(*s));
        ASSERT_TRUE(store->create_job("J", "filesystem"));
        // The job must be Running before events arrive, because ingest refuses an inactive job.
        // This transition also leaves one status event behind, which later event counts include.
        ASSERT_TRUE(store->transition_job("J", ov_store::JobStatus::Running, false));
    }

    // Members of extra are merged over the defaults, so a test can add a body or replace a default
    // member.
    json event(std::string_view type, json extra = json::object()) {
        json e{{"protocolVersion", 1}, {"jobId", "J"}, {"type", type}, {"elapsedMs", 1}};
        e.update(extra);
        return e;
    }
    // Directories use the same body as files, under the member "file"; only the event type
    // differs.
    json file(std::string_view path, json id, std::string_view type = "file") {
        return event(type, {{"file", {{"path", path}, {"identity", std::move(id)}}}});
    }
    // The root identity must equal the one stored by an earlier file event for the same path, or
    // ingest refuses the snapshot.
    json snapshot(std::string_view path, json root, std::uint64_t bytes = 4096) {
        return event("snapshot",
                     {{"path", path},
                      {"snapshot", {{"root", std::move(root)}, {"fingerprint", "f"}, {"bytes", bytes}, {"count", 1}}},
                      {"parents", json::array()}});
    }

    // One batch: every event or none.
    ov_ffi::Outcome<> batch(const std::vector<json>& events, std::vector<std::string> roots = {kRoot}) {
        // EXPECT is used here because ASSERT needs a function returning void, and batch returns
        // the outcome for the caller to check.
        EXPECT_TRUE(store->begin_observation_batch());
        for (const auto& e : events)
            if (auto r = we::ingest(*store, "J", e, roots, kHome, kHistory); !r) {
                // The first refused event ends the loop, and the rollback also removes the events
                // before it. It has to come before the return, so that the next call can open a
                // batch of its own.
                EXPECT_TRUE(store->rollback_observation_batch());
                return r;
            }
        EXPECT_TRUE(store->commit_observation_batch());
        return {};
    }
    std::optional<json> finding(std::string_view path) {
        // Two layers are unwrapped: the outer result says whether the read worked, and the inner
        // optional is empty when no record exists for the path. Tests rely on that to tell a
        // missing finding from a failed read.
        auto f = store->finding("J", we::path_id(path));
        EXPECT_TRUE(f);
        return *f;
    }
    std::size_t event_count() { return store->events("J", 0, 1000)->size(); }

    // Empty until SetUp has opened the store, since the store comes from a factory that may fail.
    std::optional<ov_store::Store> store;
};

}  // namespace

TEST_F(Ingest, RefusalsCommitNothingOfTheBatch) {
    // This batch commits, so its record must survive each refused batch that follows.
    ASSERT_TRUE(batch({file("/mnt/scan/kept", identity(1))}));
    struct Case {
        const char* name;
        json bad;
        std::string text;
    };
    json mismatched = file("/mnt/scan/a", identity(2));
    // nlohmann::json compares 1 and 1.0 as equal, so this case shows that the kind of number is
    // checked as well as its value.
    mismatched["protocolVersion"] = 1.0;
    json other_job = file("/mnt/scan/a", identity(2));
    other_job["jobId"] = "K";
    json numeric_type = event("file");
    numeric_type["type"] = 3;
    // Names holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL: "/mnt/scan/" is 10 bytes, so 11 takes in the NUL after it. The digest of 63
    // characters is one short of the 64 that a complete group needs.
    const std::vector<Case> cases = {
        {"float protocol", mismatched, "Worker protocol/job mismatch"},
        {"other job", other_job, "Worker protocol/job mismatch"},
        {"type missing", numeric_type, "Worker event type missing"},
        {"unsupported", event("File"), "Unsupported worker event"},
        {"error line", event("error"), "Unsupported worker event"},
        {"outside", file("/mnt/scanner/a", identity(2)), "Worker event is outside approved roots"},
        {"dot dot", file("/mnt/scan/../etc", identity(2)), "Worker event is outside approved roots"},
        // A NUL would cut the path short at every later system call.
        {"nul name", file(std::string_view("/mnt/scan/\0", 11), identity(2)), "Worker event is outside approved roots"},
        {"nul inside", file(std::string_view("/mnt/scan/sub\0x", 15), identity(2), "directory"),
         "Worker event is outside approved roots"},
        {"escaped nul line",
         json::parse(
             R"({"protocolVersion":1,"jobId":"J","type":"file","elapsedMs":1,"file":{"path":"/mnt/scan/\u0000",)"
             R"("identity":{"device":7,"inode":2,"mode":33188,"links":1,"size":100,"modified":5,"nanos":6,)"
             R"("changed":8,"changeNanos":9,"flags":0}}})"),
         "Worker event is outside approved roots"},
        {"nul skipped",
         event("skipped",
               {{"path", std::string_view("/mnt/scan/s\0", 12)}, {"reason", "r"}, {"sizeReclaimableLocally", false}}),
         "Worker event is outside approved roots"},
        {"snapshot first", snapshot("/mnt/scan/b", identity(3)), "Snapshot preceded its metadata"},
        {"short digest", event("duplicateGroup", {{"digest", std::string(63, 'a')}, {"members", json::array()}}),
         "Invalid complete duplicate group"},
        {"no digest", event("duplicateGroup", {{"members", json::array()}}), "Duplicate digest missing"},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since the assertions are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        // The valid event goes first, so it has already been ingested when the bad one is refused.
        // Without it, an ingest that left earlier events behind would still pass.
        auto r = batch({file("/mnt/scan/new", identity(9)), c.bad});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        EXPECT_FALSE(finding("/mnt/scan/new"));  // the earlier event of the batch went too
        EXPECT_TRUE(finding("/mnt/scan/kept"));
        EXPECT_EQ(event_count(), 2u);  // the start's status event and the first batch
    }
    // With an empty list of roots nothing is inside, not even a path that the default root would
    // accept.
    auto none = batch({file("/mnt/scan/x", identity(4))}, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Worker event is outside approved roots");
}

TEST_F(Ingest, EachMemberIsJudgedWhereTheEngineReadsIt) {
    // Stores metadata for the directory first, so the snapshot cases below do not stop at the
    // missing-metadata check.
    ASSERT_TRUE(batch({file("/mnt/scan/d", identity(70, 040755), "directory")}));
    json bad_snapshot = snapshot("/mnt/elsewhere", identity(70, 040755));
    // The event is wrong twice, in its path and in its negative byte count. The error that comes
    // back shows which check runs first.
    bad_snapshot["snapshot"]["bytes"] = -1;
    json unread = snapshot("/mnt/scan/d", identity(70, 040755));
    // Here the path is approved, so ingest gets as far as reading the snapshot record and fails on
    // the text where a number belongs.
    unread["snapshot"]["bytes"] = "many";
    json odd_digest = event("duplicateGroup", {{"digest", 5}, {"members", json::array()}});
    // Both members and a text digest are absent, and the error names members. Together with the
    // case above, which has members and fails on the digest, this fixes the order of the two
    // checks.
    json no_members = event("duplicateGroup", {{"digest", 5}});
    struct Case {
        const char* name;
        json bad;
        std::string text;  // a prefix
    };
    const std::vector<Case> cases = {
        // the path is checked before the snapshot record is read
        {"outside first", bad_snapshot, "Worker event is outside approved roots"},
        {"unreadable snapshot", unread, "invalid type: string \"many\", expected u64"},
        {"digest not text", odd_digest, "Duplicate digest missing"},
        {"members first", no_members, "missing field `members`"},
        {"no file", event("file"), "missing field `file`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = batch({c.bad});
        ASSERT_FALSE(r);
        // Compares the start of the message only, so detail that a decoder adds after it does not
        // matter; the full text is printed on a mismatch.
        EXPECT_EQ(r.error().substr(0, c.text.size()), c.text) << r.error();
    }
    // what the engine only stores may be missing or of any kind
    json bare = file("/mnt/scan/e", identity(71));
    bare.erase("elapsedMs");
    // A reason that is a number is treated like a missing one and gets the default text, while a
    // progress value of the wrong kind is stored as it came.
    ASSERT_TRUE(batch({bare, event("skipped", {{"path", "/mnt/scan/f"}, {"reason", 5}}),
                       event("finished", {{"cancelled", false}}), event("progress", {{"processed", "x"}})}));
    EXPECT_EQ((*finding("/mnt/scan/f"))["reason"], "Coverage unavailable");
    EXPECT_EQ((*store->checkpoint("J"))->payload["processed"], "x");
    // The finished event came earlier in the same batch, so the payload names the last event
    // ingested.
    EXPECT_EQ((*store->checkpoint("J"))->payload["lastEvent"], "progress");
}

TEST_F(Ingest, InactiveJobDiscardsTheBatch) {
    // The job existed and was running until now, so the refusal comes from its status alone.
    ASSERT_TRUE(store->transition_job("J", ov_store::JobStatus::Paused, false));
    auto r = batch({event("progress")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Job is inactive");
}

TEST_F(Ingest, ProtectedItemsAndHardLinksAcrossRoots) {
    // the same file seen through two approved roots: two links, never trashable
    const std::vector<std::string> roots = {"/mnt/a", "/mnt/b"};
    // Each of the first five is protected for one reason: a link count of 2, the symbolic link
    // type (0120000), the FIFO type (0010000), or the flags value alone on a regular file with one
    // link.
    ASSERT_TRUE(batch({file("/mnt/a/f", identity(50, 0100644, 2)), file("/mnt/b/g", identity(50, 0100644, 2)),
                       file("/mnt/a/link", identity(51, 0120777)), file("/mnt/a/fifo", identity(52, 0010644)),
                       file("/mnt/a/cloud", identity(53, 0100644, 1, 0x40000000)),
                       file("/mnt/a/dir", identity(54, 040755, 9), "directory")},
                      roots));
    for (const char* path : {"/mnt/a/f", "/mnt/b/g", "/mnt/a/link", "/mnt/a/fifo", "/mnt/a/cloud"}) {
        SCOPED_TRACE(path);
        auto f = finding(path);
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)["category"], "Protected");
        EXPECT_EQ((*f)["tier"], "protected");
        EXPECT_EQ((*f)["candidateAction"], "none");
        EXPECT_EQ((*f)["action"], "none");
        EXPECT_EQ((*f)["reason"], "Protected, unavailable or unsafe filesystem item.");
    }
    EXPECT_NE((*finding("/mnt/a/dir"))["tier"], "protected");  // a folder's link count says nothing
    // Pins the number of top-level members in a finding, so adding or dropping one shows up here;
    // the next check does the same for the length of an id.
    EXPECT_EQ(finding("/mnt/a/f")->size(), 20u);
    EXPECT_EQ(we::path_id("/mnt/a/f").size(), 69u);
}

TEST_F(Ingest, SnapshotCompletesAndChecksIdentity) {
    ASSERT_TRUE(batch({file("/mnt/scan/d", identity(10, 040755), "directory")}));
    json changed = identity(10, 040755);
    // One nanosecond field moves from 9 to 10 and everything else stays equal, which is enough for
    // the snapshot to be refused.
    changed["changeNanos"] = 10;
    auto r = batch({snapshot("/mnt/scan/d", changed)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Snapshot identity changed during scan");
    // The refused snapshot was rolled back, so the directory still has its first identity and a
    // matching snapshot can complete it.
    ASSERT_TRUE(batch({snapshot("/mnt/scan/d", identity(10, 040755), 4096)}));
    auto f = finding("/mnt/scan/d");
    EXPECT_EQ((*f)["bytes"], 4096);
    EXPECT_EQ((*f)["bytesKnown"], true);
    EXPECT_EQ((*f)["parents"], json::array());
    // a second file event leaves the completed record alone
    ASSERT_TRUE(batch({file("/mnt/scan/d", identity(10, 040755), "directory")}));
    // Compares the whole record, so a repeated file event that reset the size or the parents would
    // fail here.
    EXPECT_EQ(*finding("/mnt/scan/d"), *f);
}

TEST_F(Ingest, DuplicateGroupsMarkMembersAndKeepRevalidation) {
    // Upper-case hex digits are accepted, and the digest keeps its case both in the group's id and
    // in the member records.
    const std::string digest(64, 'A');
    auto group = [&](std::vector<std::pair<std::string, json>> members) {
        json list = json::array();
        for (auto& [p, id] : members) list.push_back({{"path", p}, {"identity", id}});
        // the worker's own view of revalidation is stored, never trusted
        return event("duplicateGroup", {{"digest", digest}, {"members", list}, {"requiresCleanupRevalidation", false}});
    };
    ASSERT_TRUE(batch({file("/mnt/scan/x/1", identity(21)), file("/mnt/scan/x/2", identity(22))}));
    // The first member is valid and the second was never observed. The whole group is refused, and
    // the check after it shows that the first member was not left marked.
    auto missing = batch({group({{"/mnt/scan/x/1", identity(21)}, {"/mnt/scan/x/3", identity(23)}})});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Duplicate member metadata missing");
    EXPECT_FALSE((*finding("/mnt/scan/x/1")).contains("duplicateGroup"));
    // Both paths are known, but the second now claims inode 99 where the stored record has 22.
    auto changed = batch({group({{"/mnt/scan/x/1", identity(21)}, {"/mnt/scan/x/2", identity(99)}})});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Duplicate member changed or unsafe");

    ASSERT_TRUE(batch({group({{"/mnt/scan/x/1", identity(21)}, {"/mnt/scan/x/2", identity(22)}})}));
    // The group is itself stored as a finding, under an id made from its digest and not from a
    // path, and is flagged internal to set it apart from the files it lists.
    auto internal = store->finding("J", "duplicate-" + digest);
    ASSERT_TRUE(internal && *internal);
    EXPECT_EQ((**internal)["internal"], true);
    EXPECT_EQ((**internal)["members"].size(), 2u);
    for (const char* p : {"/mnt/scan/x/1", "/mnt/scan/x/2"}) {
        auto f = finding(p);
        EXPECT_EQ((*f)["category"], "Exact duplicates");
        EXPECT_EQ((*f)["duplicateGroup"], digest);
        EXPECT_EQ((*f)["visibleFinding"], true);
        EXPECT_EQ((*f)["requiresKeeperValidation"], true);
        EXPECT_EQ((*f)["requiresFreshValidation"], true);
        EXPECT_EQ((*f)["action"], "guide");  // no snapshot yet: nothing changing is offered
    }
    auto cp = store->checkpoint("J");
    ASSERT_TRUE(cp && *cp);
    // The event said false for revalidation, yet both the payload and the checkpoint's own field
    // come out true.
    EXPECT_EQ((*cp)->payload["revalidationRequired"], true);
    EXPECT_TRUE((*cp)->revalidation_required);
}

TEST_F(Ingest, SkippedPathsAndCheckpointPayload) {
    ASSERT_TRUE(
        batch({file("/mnt/scan/s", identity(30)),
               event("skipped",
                     {{"path", "/mnt/scan/s"}, {"reason", "iCLOUD placeholder"}, {"sizeReclaimableLocally", true}}),
               event("skipped", {{"path", "/mnt/scan/t"}}), event("progress", {{"processed", 500}}),
               event("phase", {{"processed", nullptr}})}));
    // The reason text is matched without regard to case, so "iCLOUD" still selects the iCloud
    // category. The skip also replaces what the earlier file event recorded for this path.
    auto s = finding("/mnt/scan/s");
    EXPECT_EQ((*s)["category"], "iCloud");
    EXPECT_EQ((*s)["tier"], "unreadable");
    // The event claimed true; a skipped path is recorded as false whatever the worker says.
    EXPECT_EQ((*s)["sizeReclaimableLocally"], false);
    auto t = finding("/mnt/scan/t");
    // With no reason given, the path falls into the Permissions category and takes the default
    // reason.
    EXPECT_EQ((*t)["category"], "Permissions");
    EXPECT_EQ((*t)["reason"], "Coverage unavailable");
    auto cp = store->checkpoint("J");
    // The later phase event carries a null count, which does not overwrite the 500 from progress,
    // although that event does become the last one.
    EXPECT_EQ((*cp)->payload["processed"], 500);
    EXPECT_EQ((*cp)->payload["lastEvent"], "phase");
    EXPECT_EQ((*cp)->payload["roots"], json::array({kRoot}));
}

TEST_F(Ingest, ContainerGivesWayInBothOrders) {
    // make trash offers directly: both findings recorded as actionable
    auto actionable = [&](std::string_view path, std::uint64_t inode) {
        json f{{"id", we::path_id(path)},    {"path", path},  {"action", "trash"},
               {"candidateAction", "trash"}, {"reason", "r"}, {"visibleFinding", true}};
        (void)inode;
        return ov_store::FindingWrite{we::path_id(path), f};
    };
    // folder first, then the file inside: the folder gives way
    ASSERT_TRUE(store->begin_observation_batch());
    ASSERT_TRUE(store->record_batch("J", event("progress"),
                                    {actionable("/mnt/scan/a", 1), actionable("/mnt/scan/a/b", 2)}, std::nullopt));
    we::Updates updates;
    json inner = *finding("/mnt/scan/a/b");
    // The finding passed in is edited in place, while changes to other records are only queued in
    // updates. Nothing is written to the store here, so the caller has to record the queue.
    ASSERT_TRUE(we::ensure_nonoverlap(*store, "J", inner, updates));
    EXPECT_EQ(inner["action"], "trash");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].first, we::path_id("/mnt/scan/a"));
    EXPECT_EQ(updates[0].second["action"], "guide");
    EXPECT_EQ(updates[0].second["reason"], "Choose individual contents; this container overlaps actionable items.");
    // Only the offered action is lowered; the candidate stays, so the record still shows what the
    // item qualified for.
    EXPECT_EQ(updates[0].second["candidateAction"], "trash");

    // the container checked while an actionable item lies below: it gives way itself
    updates.clear();
    // Read again from the store, where it is still "trash" because the queued update was not
    // written.
    json outer = *finding("/mnt/scan/a");
    ASSERT_TRUE(we::ensure_nonoverlap(*store, "J", outer, updates));
    EXPECT_EQ(outer["action"], "guide");
    // The descendant keeps its action, so no other record needs a change.
    EXPECT_TRUE(updates.empty());

    // a sibling sharing a prefix is not a descendant; nested containers both give way
    ASSERT_TRUE(store->record_batch(
        "J", event("progress"),
        {actionable("/mnt/scan/ab", 3), actionable("/mnt/scan/a/b/c/d", 4), actionable("/mnt/scan/a/b/c", 5)},
        std::nullopt));
    updates.clear();
    // "/mnt/scan/ab" starts with the text of "/mnt/scan/a" but is not inside it, so both keep
    // their actions.
    json sibling = *finding("/mnt/scan/ab");
    ASSERT_TRUE(we::ensure_nonoverlap(*store, "J", sibling, updates));
    EXPECT_EQ(sibling["action"], "trash");
    updates.clear();
    json leaf = *finding("/mnt/scan/a/b/c/d");
    ASSERT_TRUE(we::ensure_nonoverlap(*store, "J", leaf, updates));
    ASSERT_EQ(updates.size(), 3u);  // nearest first, the walk never stops at the first
    EXPECT_EQ(updates[0].first, we::path_id("/mnt/scan/a/b/c"));
    EXPECT_EQ(updates[1].first, we::path_id("/mnt/scan/a/b"));
    EXPECT_EQ(updates[2].first, we::path_id("/mnt/scan/a"));
    ASSERT_TRUE(store->rollback_observation_batch());

    // An actionable finding without a path cannot be placed in the tree, so the check returns an
    // error and does not let it through.
    json no_path{{"action", "tool"}};
    auto r = we::ensure_nonoverlap(*store, "J", no_path, updates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Finding path missing");
}

TEST_F(Ingest, CoveredRootSummaryIsHidden) {
    // the root is reported with a trailing separator; a deeper path does not hide it
    ASSERT_TRUE(batch({file("/mnt/scan/", identity(40, 040755), "directory")}));
    auto root = finding("/mnt/scan/");
    ASSERT_TRUE(root);
    EXPECT_EQ((*root)["analysisRoot"], true);
    EXPECT_EQ((*root)["visibleFinding"], true);
    EXPECT_EQ((*root)["reason"], "Approved scan root is for analysis; choose individual contents.");
    // The file lies two levels down, and its parent "deep" has no record of its own, so the root
    // summary is still needed.
    ASSERT_TRUE(batch({file("/mnt/scan/deep/er", identity(41))}));
    EXPECT_EQ((*finding("/mnt/scan/"))["visibleFinding"], true);
    // This path lies directly in the root, and even a skipped item is enough to hide the summary.
    ASSERT_TRUE(batch({event("skipped", {{"path", "/mnt/scan/child"}})}));
    EXPECT_EQ((*finding("/mnt/scan/"))["visibleFinding"], false);
}

TEST_F(Ingest, DigestRecordsNeedAnObservedIdentity) {
    const std::string p(64, 'a'), f(64, 'b');
    auto entry = [&](json id, std::string version, std::string full) {
        return event(
            "digestCache",
            {{"entry", {{"identity", id}, {"partialDigest", p}, {"fullDigest", full}, {"digestVersion", version}}}});
    };
    const std::string v(ov_scan::kDigestVersion);
    // The provenance is valid here, but no file event has reported inode 60 yet.
    auto unseen = batch({entry(identity(60), v, f)});
    ASSERT_FALSE(unseen);
    EXPECT_EQ(unseen.error(), "Digest identity was not observed within approved scope");
    // The first entry names another digest version and the second has the mode of a symbolic link.
    // Inode 60 is still unobserved, so getting this error and not the previous one shows that
    // provenance is checked first.
    for (auto bad : {entry(identity(60), "blake3-full-v1", f), entry(identity(60, 0120777), v, f)}) {
        auto r = batch({bad});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid scan digest provenance");
    }
    // a failure later in the batch takes the digest records back too
    auto late = batch({file("/mnt/scan/h", identity(60)), entry(identity(60), v, f), event("File")});
    ASSERT_FALSE(late);
    EXPECT_EQ(*store->digest_entry_count(v + ":sample-only"), 0);
    // An empty full digest stores the partial record alone, under the version with the
    // ":sample-only" suffix; the count for the plain version stays at zero.
    ASSERT_TRUE(batch({file("/mnt/scan/h", identity(60)), entry(identity(60), v, "")}));
    EXPECT_EQ(*store->digest_entry_count(v + ":sample-only"), 1);
    EXPECT_EQ(*store->digest_entry_count(v), 0);
}

// ---- export ------------------------------------------------------------------

namespace {

// Times are single nanosecond counts here, where the worker's identity splits them: 5 s and 6 ns
// become 5,000,000,006. The 128-bit type leaves room for values beyond what 64-bit seconds can
// hold.
ov_store::DigestKey key(std::uint64_t inode, std::string version, __int128 modified = 5'000'000'006) {
    return {.identity = {.device = 7,
                         .inode = inode,
                         .mode = 0100644,
                         .links = 1,
                         .size = 100,
                         .modified_ns = modified,
                         .changed_ns = 8'000'000'009},
            .digest_version = std::move(version)};
}

// Uses the library's own encoding, so the budget tests need no fixed byte counts.
std::size_t encoded(const ov_scan::DigestCacheEntry& e) { return ov_json::write(e)->size(); }

}  // namespace

TEST_F(Ingest, ExportBudgetsAndCounters) {
    const std::string v(ov_scan::kDigestVersion), partial = v + ":sample-only";
    // An empty JSON array is the two bytes "[]", so a budget of 2 just holds it and a budget of 1
    // cannot.
    auto empty = we::bounded_cache_export(*store, 10, 2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    EXPECT_EQ(empty->second.encoded_bytes, 2u);
    EXPECT_FALSE(empty->second.truncated);
    auto tiny = we::bounded_cache_export(*store, 10, 1);
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error(), "Cache budget cannot encode an empty JSON array");

    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(store->put_digest(key(i, partial), std::string(64, 'a')));
    // Inode 2 now has a partial and a full record, which the export joins into one entry. Inodes 1
    // and 3 keep an empty full digest.
    ASSERT_TRUE(store->put_digest(key(2, v), std::string(64, 'f')));
    ASSERT_TRUE(store->put_digest(key(9, v), std::string(64, 'f')));  // no partial record: never exported
    // Written last, so it leads the export even though its modification time is the earliest:
    // order follows the writes, not the file times.
    ASSERT_TRUE(store->put_digest(key(4, partial, -1), std::string(64, 'a')));

    auto all = we::bounded_cache_export(*store, 10, we::kExportByteBudget);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->first.size(), 4u);
    EXPECT_EQ(all->first[0].identity.inode, 4u);  // newest first
    EXPECT_EQ(all->first[0].identity.modified, -1);
    // Minus one nanosecond is split by rounding the seconds down: -1 s plus 999,999,999 ns.
    // Rounding toward zero would give a negative nanosecond part.
    EXPECT_EQ(all->first[0].identity.nanos, 999'999'999);
    // The order is inode 4, 3, 2, 1, so index 2 is the entry with a full digest and index 1, inode
    // 3, has none.
    EXPECT_EQ(all->first[2].full_digest, std::string(64, 'f'));
    EXPECT_EQ(all->first[1].full_digest, "");
    // Starts at 2 for the brackets and adds one comma before each entry but the first, so four
    // entries cost their own bytes plus 5.
    std::uint64_t total = 2;
    for (std::size_t i = 0; i < all->first.size(); ++i) total += encoded(all->first[i]) + (i ? 1 : 0);
    EXPECT_EQ(all->second.encoded_bytes, total);
    // Inode 9 has no partial record and is not counted as available either, so leaving it out does
    // not mark the result truncated.
    EXPECT_EQ(all->second.available_entries, 4u);
    EXPECT_FALSE(all->second.truncated);

    // exactly the bytes of the two newest fit; one byte less keeps only one
    const std::uint64_t two = 2 + encoded(all->first[0]) + 1 + encoded(all->first[1]);
    auto at = we::bounded_cache_export(*store, 10, two);
    EXPECT_EQ(at->first.size(), 2u);
    EXPECT_EQ(at->second.encoded_bytes, two);
    EXPECT_TRUE(at->second.truncated);
    EXPECT_EQ(we::bounded_cache_export(*store, 10, two - 1)->first.size(), 1u);
    // The byte budget is ample here, so the entry limit of 3 against 4 available is what cuts the
    // result.
    auto limited = we::bounded_cache_export(*store, 3, we::kExportByteBudget);
    EXPECT_EQ(limited->first.size(), 3u);
    EXPECT_EQ(limited->second.entry_limit, 3u);
    EXPECT_TRUE(limited->second.truncated);
    auto none = we::bounded_cache_export(*store, 0, we::kExportByteBudget);
    EXPECT_TRUE(none->first.empty());
    EXPECT_TRUE(none->second.truncated);
    // The same budget gave an untruncated result on the empty store. Now there are entries left
    // out, so the flag is set.
    auto zero_budget = we::bounded_cache_export(*store, 10, 2);
    EXPECT_TRUE(zero_budget->first.empty());
    EXPECT_TRUE(zero_budget->second.truncated);
}

TEST_F(Ingest, ExportPassesOverADamagedRow) {
    const std::string partial = std::string(ov_scan::kDigestVersion) + ":sample-only";
    ASSERT_TRUE(store->put_digest(key(1, partial), std::string(64, 'a')));
    // a key whose identity is not a record, and one whose time the scanner cannot hold
    const char* damage =
        "INSERT INTO digest_cache(key,identity,digest) SELECT "
        "json_set(key,'$.identity.inode','not a number'),identity,digest FROM digest_cache";
    auto damaged = ov_store::testing::exec(*store, damage);
    ASSERT_TRUE(damaged) << damaged.error().display();
    // The cast comes before the multiplication so that it runs in 128 bits. The result is twice
    // INT64_MAX in whole seconds, which the store's key can hold but a 64-bit seconds field
    // cannot.
    ASSERT_TRUE(
        store->put_digest(key(3, partial, static_cast<__int128>(INT64_MAX) * 1'000'000'000 * 2), std::string(64, 'a')));
    auto r = we::bounded_cache_export(*store, 10, we::kExportByteBudget);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->first.size(), 1u);
    EXPECT_EQ(r->first[0].identity.inode, 1u);
    // Of the three rows, one is exported and two are passed over. Skipped rows still count as
    // available, and they set the truncated flag.
    EXPECT_EQ(r->second.skipped_entries, 2u);
    EXPECT_EQ(r->second.available_entries, 3u);
    EXPECT_TRUE(r->second.truncated);
}

TEST(BaseFinding, TitleReplacesEachInvalidSequenceOnce) {
    ov_scan::ScanFile file;
    file.identity.mode = 0100644;
    file.identity.links = 1;
    const std::vector<std::string> roots = {kRoot};
    // The bytes ef bf bd are U+FFFD in UTF-8. In the second case e2 82 opens a three-byte sequence
    // that never ends, so it yields one mark; ff and fe cannot start a sequence, so each yields
    // its own.
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe2\x82", "caf\xef\xbf\xbd"},          // a truncated sequence is one mark, not two
        {"a\xff\xfe", "a\xef\xbf\xbd\xef\xbf\xbd"},  // two bad bytes, two marks
    };
    for (const auto& [name, title] : cases) {
        // The path keeps the raw bytes, and the title is expected to be its last component with
        // the bad sequences replaced.
        file.path = std::string(kRoot) + "/" + name;
        const json f = we::base_finding_with_observation(file, roots, kHome, kHistory, {});
        EXPECT_EQ(f.at("title").get<std::string>(), title);
    }
}
