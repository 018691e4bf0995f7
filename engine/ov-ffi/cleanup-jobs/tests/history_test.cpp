/*
 * Checks the JSON text that history_json gives for stored cleanup jobs: which kinds it lists, in
 * what order, and what a session says about bytes, items and attention. The tests write jobs,
 * entries, findings and events into the store, then read the list back parsed or compare its raw
 * text. File sessions are built from cleanup entries, tool sessions from a finding with the id
 * "intent", and photo sessions from job events. The job inserted last comes first, so list indexes
 * run against the order of the job_in calls.
 */
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/sessions_support.hpp"

namespace ov_ffi::runtime {
namespace {

using namespace sessions_testing;
using ov_store::CleanupState;
using ov_store::JobStatus;

class History : public SessionEngine {};

// Without an engine the answer is an error, which a caller can tell apart from an empty history,
// given as the text [].
TEST_F(History, NeedsAnEngine) {
    runtime::testing::reset_engine_for_tests();
    EXPECT_EQ(history_json().error(), kNotInitialized);
}

TEST_F(History, EmptyStoreAndOtherKindsGiveNothing) {
    EXPECT_EQ(history_json().value(), "[]");
    // Kinds match by exact text: "Cleanup", "toolcleanup" and "PHOTO_CLEANUP" differ from listed
    // kinds by case alone, "photo-cleanup" by its hyphen, and none of them is listed.
    for (const char* kind : {"filesystem", "photos", "Cleanup", "toolcleanup", "photo-cleanup", "PHOTO_CLEANUP"})
        job_in(std::string("job-") + kind, kind, JobStatus::Running);
    EXPECT_EQ(history_json().value(), "[]");
}

TEST_F(History, LastInsertedFirstWhateverCreatedSays) {
    job_in("A", "cleanup", JobStatus::Running);
    job_in("B", "toolCleanup", JobStatus::Running);
    job_in("C", "photo_cleanup", JobStatus::Running);
    // The times run against the insertion order: A goes in first but gets the largest value, so a
    // list sorted by time would begin with A and fail here.
    set_created("A", 9'000'000'000'000);
    set_created("B", 1500);
    set_created("C", 2);
    const json list = parsed(history_json());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "C");
    EXPECT_EQ(list[1]["id"], "B");
    EXPECT_EQ(list[2]["id"], "A");
    // Stored milliseconds come out as seconds with their fraction kept: 1500 becomes 1.5 and 2
    // becomes 0.002.
    EXPECT_EQ(list[1]["created"].get<double>(), 1.5);
    EXPECT_EQ(list[0]["created"].get<double>(), 0.002);
    // Parsing would hide how the number is written, so the raw text is searched too: 0.002 has to
    // appear in plain decimal form, with the comma right after its last digit.
    EXPECT_NE(history_json().value().find(R"("created":0.002,)"), std::string::npos);
}

TEST_F(History, FileSessionCountsOnlyTrashedBytesAndKnowsNoPresence) {
    job_in("empty", "cleanup", JobStatus::Running);
    job_in("s", "cleanup", JobStatus::Running);
    set_created("empty", 1000);
    set_created("s", 2000);
    put_entry(entry("s", "a", 100, CleanupState::Trashed));
    put_entry(entry("s", "b", 250, CleanupState::Restored));
    // The four other states carry 1000 bytes apiece and the restored entry 250, so counting one of
    // them by mistake would show at once in a total that should be 100.
    for (auto [name, state] : {std::pair{"c", CleanupState::PendingTrash},
                               {"d", CleanupState::PendingRestore},
                               {"e", CleanupState::NeedsAttention},
                               {"f", CleanupState::Aborted}})
        put_entry(entry("s", name, 1000, state));

    // The full text pins key order and nulls as well as values. The 100 trashed bytes appear as
    // unverifiedAwaitingBytes, while awaitingBytes stays 0 and is marked as not known, because
    // presence in the Trash is "unknown" for these items. A session without entries still appears,
    // with an empty item list.
    EXPECT_EQ(
        history_json().value(),
        R"([{"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":false,"created":2.0,"id":"s","items":[)"
        R"({"bytes":100,"id":"s:a","path":"/data/a","state":"trashed","trashPath":"/data/.Trash/a","trashPresence":"unknown","trashPresent":null},)"
        R"({"bytes":250,"id":"s:b","path":"/data/b","state":"restored","trashPath":"/data/.Trash/b","trashPresence":"unknown","trashPresent":null},)"
        R"({"bytes":1000,"id":"s:c","path":"/data/c","state":"pending_trash","trashPath":"/data/.Trash/c","trashPresence":"unknown","trashPresent":null},)"
        R"({"bytes":1000,"id":"s:d","path":"/data/d","state":"pending_restore","trashPath":"/data/.Trash/d","trashPresence":"unknown","trashPresent":null},)"
        R"({"bytes":1000,"id":"s:e","path":"/data/e","state":"needs_attention","trashPath":"/data/.Trash/e","trashPresence":"unknown","trashPresent":null},)"
        R"({"bytes":1000,"id":"s:f","path":"/data/f","state":"aborted","trashPath":"/data/.Trash/f","trashPresence":"unknown","trashPresent":null}],)"
        R"("unverifiedAwaitingBytes":100},)"
        R"({"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":false,"created":1.0,"id":"empty","items":[],"unverifiedAwaitingBytes":0}])");
}

TEST_F(History, TrashedBytesSaturate) {
    job_in("s", "cleanup", JobStatus::Running);
    // Plain 64-bit addition would wrap: UINT64_MAX - 1 plus 5 gives 3. The sum has to stop at
    // UINT64_MAX instead of reporting a tiny number.
    put_entry(entry("s", "a", UINT64_MAX - 1, CleanupState::Trashed));
    put_entry(entry("s", "b", 5, CleanupState::Trashed));
    EXPECT_EQ(parsed(history_json())[0]["unverifiedAwaitingBytes"].get<std::uint64_t>(), UINT64_MAX);
}

TEST_F(History, ToolSessionFromItsJournal) {
    job_in("no-journal", "toolCleanup", JobStatus::Running);
    job_in("odd", "toolCleanup", JobStatus::Failed);
    job_in("done", "toolCleanup", JobStatus::Completed);
    job_in("started", "toolCleanup", JobStatus::Prepared);
    set_created("no-journal", 1000);
    // This journal parses as JSON but has unexpected shapes: a number as findingId, a text as plan
    // and an array as result. The session must still be listed, with null where nothing usable is
    // found.
    sql(R"(INSERT INTO findings(job_id,id,data) VALUES ('odd','intent','{"intent":{"findingId":7,"plan":"x"},"result":[]}'))");
    sql(R"(INSERT INTO findings(job_id,id,data) VALUES ('done','intent','{"intent":{"findingId":"npm","plan":{"cache":"/h/.npm/_cacache"}},"phase":"finished","result":{"state":"cleared"}}'))");
    const json list = parsed(history_json());
    ASSERT_EQ(list.size(), 4u);
    // A tool job without a journal still gets one item, with its fields null, and asks for
    // attention. Its awaitingBytes of 0 counts as known, unlike that of a file session.
    EXPECT_EQ(
        history_json().value().substr(0, 1) + list[3].dump(),
        std::string("[") +
            R"({"actualReclaimedBytes":null,"awaitingBytes":0,"awaitingBytesKnown":true,"created":1.0,"destination":"owningTool","id":"no-journal",)"
            R"("items":[{"bytes":null,"id":null,"path":null,"state":null}],"kind":"toolCleanup","requiresAttention":true,"restorable":false,"status":"running"})");
    // The numeric id 7 is passed through as a number, while the text plan yields no path and the
    // array result no state.
    EXPECT_EQ(list[2]["items"], json::parse(R"([{"bytes":null,"id":7,"path":null,"state":null}])"));
    EXPECT_EQ(list[2]["requiresAttention"], true);
    EXPECT_EQ(list[1]["items"],
              json::parse(R"([{"bytes":null,"id":"npm","path":"/h/.npm/_cacache","state":"cleared"}])"));
    // Of the four sessions just this one, completed with a finished journal and a cleared result,
    // needs no attention.
    EXPECT_EQ(list[1]["requiresAttention"], false);
    EXPECT_EQ(list[1]["status"], "completed");
    EXPECT_EQ(list[0]["requiresAttention"], true);
    EXPECT_EQ(list[0]["status"], "prepared");
    EXPECT_FALSE(list[0].contains("unverifiedAwaitingBytes"));
}

TEST_F(History, PhotoSessionFromFirstIntentAndLastResult) {
    // The ids mix text and a number and are not sorted, so the items show whether order and type
    // are kept.
    const json intent = {{"type", "photoDeleteIntent"}, {"assetIds", {"b", 3, "a"}}};
    struct Case {
        const char* name;
        std::vector<json> events;
        json items_state;  // null: no items
    };
    // A null state stands for a session without items, which happens when no intent with an array
    // of asset ids was recorded. With such an intent, the items count as recentlyDeleted when the
    // last photoDeleteResult has the boolean true in delivered; the text "true" or an event of
    // another type does not do.
    const std::vector<Case> cases = {
        {"no-intent", {{{"type", "photoDeleteResult"}, {"delivered", true}}}, nullptr},
        {"no-result", {intent}, "unverified"},
        {"delivered", {intent, {{"type", "photoDeleteResult"}, {"delivered", true}}}, "recentlyDeleted"},
        {"later-decides",
         {intent,
          {{"type", "photoDeleteResult"}, {"delivered", true}},
          {{"type", "photoDeleteResult"}, {"delivered", false}}},
         "unverified"},
        {"text-true", {intent, {{"type", "photoDeleteResult"}, {"delivered", "true"}}}, "unverified"},
        {"untyped", {intent, {{"delivered", true}}, {{"type", 1}, {"delivered", true}}}, "unverified"},
        {"second-intent-ignored",
         {intent,
          {{"type", "photoDeleteIntent"}, {"assetIds", {"z"}}},
          {{"type", "photoDeleteResult"}, {"delivered", true}}},
         "recentlyDeleted"},
        {"assets-not-array", {{{"type", "photoDeleteIntent"}, {"assetIds", "a"}}}, nullptr},
    };
    for (const Case& c : cases) {
        job_in(c.name, "photo_cleanup", JobStatus::Running);
        for (const json& e : c.events) put_event(c.name, e);
    }
    const json list = parsed(history_json());
    ASSERT_EQ(list.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The list is newest first and the cases were inserted in order, so case i is found from
        // the end: with eight cases, case 0 is list[7].
        const json& session = list[cases.size() - 1 - i];
        ASSERT_EQ(session["id"], c.name);
        EXPECT_EQ(session["destination"], "recentlyDeleted") << c.name;
        EXPECT_EQ(session["kind"], "photo_cleanup");
        EXPECT_EQ(session["awaitingBytesKnown"], false);
        EXPECT_TRUE(session["unverifiedAwaitingBytes"].is_null());
        EXPECT_FALSE(session.contains("requiresAttention"));
        if (c.items_state.is_null()) {
            EXPECT_EQ(session["items"], json::array()) << c.name;
            continue;
        }
        json expected = json::array();
        for (const json& id : {json("b"), json(3), json("a")})
            expected.push_back({{"bytes", nullptr}, {"id", id}, {"path", "Reviewed photo"}, {"state", c.items_state}});
        EXPECT_EQ(session["items"], expected) << c.name;
    }
}

TEST_F(History, PhotoResultPastTheFirst512EventsIsUnseen) {
    job_in("p", "photo_cleanup", JobStatus::Running);  // its status event is the first
    put_event("p", {{"type", "photoDeleteIntent"}, {"assetIds", {"a"}}});
    // The status event, the intent and these 510 notes fill the first 512 places, so the delivered
    // result that follows is not read and the item stays unverified.
    for (int i = 0; i < 510; ++i) put_event("p", {{"type", "note"}});
    put_event("p", {{"type", "photoDeleteResult"}, {"delivered", true}});  // the 513th
    EXPECT_EQ(parsed(history_json())[0]["items"][0]["state"], "unverified");
}

}  // namespace
}  // namespace ov_ffi::runtime
