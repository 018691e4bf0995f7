/*
 * Runs the plugin's cleanup, restore and running-owners calls over a message channel against real
 * files in a temporary directory, with the engine's C entry points replaced by functions defined
 * here. Those functions turn their arguments into one line of text and pass it to a single global
 * fake, which logs the line, runs a hook if one is set and returns a scripted status. Tests script
 * the fake first, then invoke a method and pump the queue until the reply comes. They then compare
 * three things: the order of the logged lines, the reply map and the files on disk. Because the
 * fake is global, it has to be reset before each test and between the cases of a table, or scripts
 * leak into the next run.
 */
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/running_owners.hpp"
#include "plan_records.hpp"
#include "ov_ffi/c_entry_points.h"
#include "platform/system/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace pc = platform::channel;
namespace ps = platform::system;
namespace stdfs = std::filesystem;
using orvane_engine::OrvaneEnginePlugin;
using ov_apple::OVAppleError;
using pc::Value;

namespace {

// The fake engine: every call recorded as "what id", answered from a script.
struct FakeEngine {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Keyed by the whole logged line, such as "willMove e1", so a script hits one step of one
    // entry. A line without an answer gets 0, and an answer stays in force until reset().
    std::map<std::string, std::int32_t> answers;
    // Hooks share the key format of the answers. They run in the middle of the plugin's work,
    // which is how tests change files or cancel a job between two steps.
    std::map<std::string, std::function<void()>> during;
    std::vector<std::string> validated;

    // Logs the line before running its hook, so whatever the hook causes to be logged comes after
    // it.
    std::int32_t record(std::string call) {
        std::function<void()> hook;
        std::int32_t answer = 0;
        {
            std::lock_guard guard(mutex);
            calls.push_back(call);
            if (auto it = answers.find(call); it != answers.end()) answer = it->second;
            if (auto it = during.find(call); it != during.end()) hook = it->second;
        }
        // Runs after the lock is released. A hook may call pauseNative, which leads back into
        // record() through ov_submit_pause, and locking this non-recursive mutex twice on one
        // thread would deadlock.
        if (hook) hook();
        return answer;
    }
    void reset() {
        std::lock_guard guard(mutex);
        calls.clear();
        answers.clear();
        during.clear();
        validated.clear();
    }
};
FakeEngine engine;

std::string text(const uint8_t* bytes, size_t length) { return std::string(reinterpret_cast<const char*>(bytes), length); }

}  // namespace

extern "C" int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    return engine.record("pause " + text(job, job_len) + " " + text(reason, reason_len));
}
extern "C" int32_t ov_submit_running_owners(const uint8_t* owners, size_t owners_len) {
    return engine.record("owners " + text(owners, owners_len));
}
// Keeps the full JSON for later checks but logs just the id, so the expected call lists stay
// short.
extern "C" int32_t ov_validate_cleanup_plan(const uint8_t* entry, size_t entry_len) {
    const std::string json = text(entry, entry_len);
    {
        std::lock_guard guard(engine.mutex);
        engine.validated.push_back(json);
    }
    // A plain text search, not a parse. The quote before id keeps keys such as "job_id" from
    // matching. For {"id":"e1"} the match is at 1, the value starts at 7 and its closing quote is
    // at 9, so the length is 9 - 1 - 6 = 2. An id that is not text gives "?".
    const auto at = json.find("\"id\":\"");
    const std::string id = at == std::string::npos ? "?" : json.substr(at + 6, json.find('"', at + 6) - at - 6);
    return engine.record("validate " + id);
}
extern "C" int32_t ov_submit_cleanup_status(const uint8_t* entry, size_t entry_len, const uint8_t* phase,
                                            size_t phase_len) {
    // The phase goes first, which gives lines such as "didMove e1"; here the entry argument is the
    // bare id and not the JSON.
    return engine.record(text(phase, phase_len) + " " + text(entry, entry_len));
}

namespace {

using orvane_engine::testing::identity_record;
using orvane_engine::testing::parent;
using orvane_engine::testing::read;

// Built from status 1, the same value the tests put into the answers, so scripting any other
// status would need its own sentence.
const std::string kEngineRefused = orvane_engine::OrvaneEngineCalls::refusal_sentence(1);

// Gives each test a fresh plugin, channel and directory tree. The helpers build plan entries from
// real files and wait for replies, so a test body only arranges, calls and compares.
class Executor : public ::testing::Test {
protected:
    test_support::TempDir dir_{"tw-executor"};  // first made, last gone

    void SetUp() override {
        engine.reset();
        dir = dir_.path();
        stdfs::create_directories(dir + "/files");
        stdfs::create_directories(dir + "/home/.Trash");
        OrvaneEnginePlugin::Environment environment{system, dir + "/home", "/opt/tarnwell.app", [] { return 3; },
                                                    [this]() -> ov_apple::Result<std::vector<std::string>> {
                                                        if (!proc_root.empty()) {
                                                            orvane_engine::OVRunningOwners::Settings table;
                                                            table.proc_root = proc_root;
                                                            // Points at a path the fixture never creates, so the
                                                            // listing has to come from the table under proc_root
                                                            // and cannot pick up the processes of the machine
                                                            // running the tests.
                                                            table.ps_path = dir + "/no-tool";
                                                            return orvane_engine::OVRunningOwners::observe(table);
                                                        }
                                                        if (owners_fail)
                                                            return std::unexpected(ov_apple::Failure(
                                                                OVAppleError::unavailable("running_owner_snapshot_failed")));
                                                        return std::vector<std::string>{"Finder", "launchd"};
                                                    }};
        plugin = OrvaneEnginePlugin::register_with(registry.registrar_for("OrvaneEnginePlugin"), environment);
    }

    // A file and its entry as the engine plans it.
    pc::Map entry(const std::string& id, std::int64_t bytes = 4096, const std::string& folder = "files") {
        stdfs::create_directories(dir + "/" + folder);
        const std::string original = dir + "/" + folder + "/" + id + ".txt";
        // The stream is a temporary that closes at the end of this statement. The content must be
        // on disk before the identity is recorded below, otherwise the entry would already look
        // changed when it is used.
        std::ofstream(original) << "payload of " << id;
        pc::List parents;
        // Climbs from the file's folder and stops before the root, whose parent is itself.
        // Inserting at the front puts the outermost folder first: /a/b/e1.txt gives /a, then /a/b.
        for (auto p = stdfs::path(original).parent_path(); p != p.parent_path(); p = p.parent_path())
            parents.insert(parents.begin(), Value(parent(p.string())));
        // The identities of the file and of both sides' folders are those at this moment. Anything
        // a test does to them afterwards counts as a change since the scan.
        return pc::Map{{"id", id},
                       {"job_id", "cleanup-1"},
                       {"original", original},
                       {"trash", dir + "/home/.Trash/" + id + ".txt"},
                       {"expected", pc::Map{{"identity", identity_record(original)},
                                            {"allocated_bytes", Value::int64(bytes)}}},
                       {"trash_snapshot", Value()},
                       {"state", "pending_trash"},
                       {"parents", std::move(parents)},
                       {"source_finding_id", "finding-" + id},
                       {"trash_parent", parent(dir + "/home/.Trash")}};
    }

    // Sends the method from the UI side and pumps the queue until the reply arrives. An error or a
    // reply that is not a map fails the test and comes back as an empty map.
    pc::Map call(const std::string& method, pc::Map arguments) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) {
            // Sampled inside the reply callback, because checking after the wait could not tell
            // whether the job slot was released before or after the answer went out.
            slot_free_at_reply = !plugin->active_job().has_value();
            reply = std::move(r);
        });
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }));
        const auto* result = reply ? reply->result() : nullptr;
        EXPECT_TRUE(result && result->is_map()) << method;
        return result && result->is_map() ? *result->get_map() : pc::Map{};
    }
    // Returns a copy made under the lock, so the comparison does not read a list that is still
    // growing.
    std::vector<std::string> calls() {
        std::lock_guard guard(engine.mutex);
        return engine.calls;
    }
    // The reference points into the reply, so the reply map must outlive it.
    static const pc::Map& item(const pc::Map& reply, std::size_t index) {
        return *reply.find("items")->get_list()->at(index).get_map();
    }

    // The queue comes first because the messenger is built on it, and the registry and channel on
    // the messenger; members are constructed in the order they are declared.
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<ps::FakeSystem> system = std::make_shared<ps::FakeSystem>();
    std::shared_ptr<OrvaneEnginePlugin> plugin;
    std::atomic<bool> owners_fail = false;
    // Where a process table is read for each move instead of the fixed list.
    std::string proc_root;
    bool slot_free_at_reply = false;
    std::string dir;
};

// The exact line logged for the fixed owner list. It serves both as an expected call and as a key
// for scripting a refusal, so it must match that list's names and order.
const std::string kOwners = R"(owners ["Finder","launchd"])";

TEST_F(Executor, MovesEachEntryWithItsReportsAndAnswersWithTheCounts) {
    pc::Map first = entry("e1", 100), second = entry("e2", 200), third = entry("e3", 300);
    // Appending after entry() has recorded the identity makes only e2 stale.
    std::ofstream(*second.find("original")->get_string(), std::ios::app) << "changed since the scan";
    const pc::Map reply =
        call("executeCleanup", pc::Map{{"plan", pc::Map{{"cleanupJobId", "cleanup-1"},
                                                         {"entries", pc::List{Value(first), Value(second), Value(third)}}}}});
    // Owners are pushed again for each entry, also after one has failed. The stale e2 still
    // reaches willMove, which shows that its identity is checked at the move itself and that a
    // failure does not stop e3.
    EXPECT_EQ(calls(), (std::vector<std::string>{kOwners, "validate e1", "willMove e1", "didMove e1",  //
                                                 kOwners, "validate e2", "willMove e2", "failed e2",   //
                                                 kOwners, "validate e3", "willMove e3", "didMove e3"}));
    // Only the entries that moved add to the totals: e1 and e3 give 100 + 300 = 400 unverified
    // bytes, and the 200 of e2 are left out. One skipped entry is enough to make the whole job
    // incomplete and to set requiresRecovery, although the item itself says false.
    const pc::Map expected{
        {"completed", false},
        {"items", pc::List{Value(pc::Map{{"id", "finding-e1"}, {"entryId", "e1"}, {"path", *first.find("original")},
                                         {"trashPath", *first.find("trash")}, {"bytes", Value::int64(100)},
                                         {"state", "trashed"}}),
                           Value(pc::Map{{"id", "finding-e2"}, {"entryId", "e2"}, {"path", *second.find("original")},
                                         {"trashPath", *second.find("trash")}, {"bytes", Value::int64(200)},
                                         {"state", "skipped"},
                                         {"reason", OVAppleError::changedAsset().localized_description()},
                                         {"requiresRecovery", false}}),
                           Value(pc::Map{{"id", "finding-e3"}, {"entryId", "e3"}, {"path", *third.find("original")},
                                         {"trashPath", *third.find("trash")}, {"bytes", Value::int64(300)},
                                         {"state", "trashed"}})}},
        {"skippedReasons", pc::List{}},
        {"sessionId", "cleanup-1"},
        {"movedItems", Value::int64(2)},
        {"recordedItems", Value::int64(2)},
        {"restored", Value::int64(0)},
        {"skipped", Value::int64(1)},
        {"awaitingCount", Value::int64(2)},
        {"awaitingBytes", Value::int64(0)},
        {"unverifiedAwaitingBytes", Value::int64(400)},
        {"awaitingBytesKnown", false},
        {"actualReclaimedBytes", Value()},
        {"awaitingPermanentDeletion", true},
        {"requiresRecovery", true},
    };
    EXPECT_EQ(reply, expected);
    EXPECT_TRUE(slot_free_at_reply);
    EXPECT_EQ(read(*first.find("trash")->get_string()), "payload of e1");
    EXPECT_FALSE(stdfs::exists(*second.find("trash")->get_string()));
    // The engine sees each entry as received: compact, keys sorted.
    std::lock_guard guard(engine.mutex);
    ASSERT_EQ(engine.validated.size(), 3u);
    // With sorted keys "expected" comes first, and inside it allocated_bytes precedes identity.
    // The quote that ends the prefix also pins changed_ns as text and not as a number.
    EXPECT_TRUE(engine.validated[0].starts_with(R"({"expected":{"allocated_bytes":100,"identity":{"changed_ns":")"))
        << engine.validated[0];
}

// Runs the same one-entry cleanup once per row, each time broken at a different step, and checks
// that exactly one failed report ends the log.
TEST_F(Executor, EachFailureIsReportedOnceWithItsState) {
    struct Case {
        std::string name;
        std::function<void(pc::Map&)> arrange;
        std::vector<std::string> reports;
        std::string state;
        std::string reason;
    };
    // Built with the detail "x" but compared with failures raised for other details, so these
    // comparisons rely on the sentence not depending on the detail.
    const std::string unavailable = OVAppleError::unavailable("x").localized_description();
    const std::string paused = OVAppleError::paused("x").localized_description();
    // The rows are ordered by how far the entry gets, and the reports show the last step reached.
    // A hot machine or a bad id stops it before owners are pushed, and an id that is not text is
    // reported as unknown. Only the last row ends as partial: the file is already in the Trash
    // when didMove is refused, so it cannot count as skipped.
    const std::vector<Case> cases = {
        {"thermal pressure before validation",
         [&](pc::Map&) { system->set_thermal_state(ps::ThermalState::serious); }, {"failed e1"}, "skipped", paused},
        {"no text id", [](pc::Map& e) { e.set("id", 5); }, {"failed unknown"}, "skipped", unavailable},
        {"owner listing fails", [&](pc::Map&) { owners_fail = true; }, {"failed e1"}, "skipped", unavailable},
        {"owners refused", [](pc::Map&) { engine.answers[kOwners] = 1; }, {kOwners, "failed e1"}, "skipped",
         kEngineRefused},
        {"validation refused", [](pc::Map&) { engine.answers["validate e1"] = 1; },
         {kOwners, "validate e1", "failed e1"}, "skipped", kEngineRefused},
        {"before-phase refused", [](pc::Map&) { engine.answers["willMove e1"] = 1; },
         {kOwners, "validate e1", "willMove e1", "failed e1"}, "skipped", kEngineRefused},
        {"cancelled after the before-phase",
         [&](pc::Map&) { engine.during["willMove e1"] = [&] { plugin->pauseNative("system_sleep"); }; },
         {kOwners, "validate e1", "willMove e1", "pause job system_sleep", "failed e1"}, "skipped", paused},
        {"move refused", [](pc::Map& e) { e.erase("trash_parent"); }, {kOwners, "validate e1", "willMove e1", "failed e1"},
         "skipped", unavailable},
        {"after-phase refused", [](pc::Map&) { engine.answers["didMove e1"] = 1; },
         {kOwners, "validate e1", "willMove e1", "didMove e1", "failed e1"}, "partial", kEngineRefused},
    };
    for (const auto& c : cases) {
        // Must come before arrange, which writes its script into the engine. The entry is also
        // rebuilt for each row, since a row may have edited its map or moved its file.
        engine.reset();
        owners_fail = false;
        pc::Map e = entry("e1");
        c.arrange(e);
        const pc::Map arguments{{"jobId", "job"}, {"entries", pc::List{Value(e)}}};
        const std::optional<pc::Map> reply = call("executeCleanup", arguments);
        // Thermal state lives in the fake system, which engine.reset() does not touch, so it is
        // put back here for the next row.
        system->set_thermal_state(ps::ThermalState::nominal);
        std::vector<std::string> reports = calls();
        EXPECT_EQ(reports, c.reports) << c.name;
        const pc::Map& it = item(*reply, 0);
        EXPECT_EQ(*it.find("state"), Value(c.state)) << c.name;
        EXPECT_EQ(*it.find("reason"), Value(c.reason)) << c.name;
        EXPECT_EQ(*it.find("requiresRecovery"), Value(c.state == "partial")) << c.name;
        EXPECT_EQ(*reply->find("requiresRecovery"), Value(true)) << c.name;
        // A partial entry counts as moved but not as recorded: movedItems is 1 while recordedItems
        // stays 0, because the engine refused the report that would have recorded it.
        EXPECT_EQ(*reply->find("movedItems"), Value::int64(c.state == "partial" ? 1 : 0)) << c.name;
        EXPECT_EQ(*reply->find("recordedItems"), Value::int64(0)) << c.name;
        EXPECT_FALSE(plugin->active_job()) << c.name;
        // Clears the file a partial row leaves behind, so the next e1 finds its destination free.
        // The folder must exist again before entry() records it as the trash parent.
        stdfs::remove_all(dir + "/home/.Trash");
        stdfs::create_directories(dir + "/home/.Trash");
    }
}

TEST_F(Executor, ACancelMidPlanLetsTheCurrentEntryFinishAndSkipsTheRest) {
    const pc::Map first = entry("e1"), second = entry("e2"), third = entry("e3");
    // Past its second checkpoint, e1 still moves and reports.
    engine.during["didMove e1"] = [&] { plugin->pauseNative("memory_pressure"); };
    const pc::Map reply = call("executeCleanup", pc::Map{{"cleanupJobId", "cleanup-1"},
                                                         {"entries", pc::List{Value(first), Value(second), Value(third)}}});
    // The pause follows didMove e1 because the line is logged before its hook runs. The remaining
    // entries go straight to failed, with no owners pushed and no validation asked for.
    EXPECT_EQ(calls(), (std::vector<std::string>{kOwners, "validate e1", "willMove e1", "didMove e1",
                                                 "pause cleanup-1 memory_pressure", "failed e2", "failed e3"}));
    EXPECT_EQ(*item(reply, 0).find("state"), Value("trashed"));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(*item(reply, i).find("state"), Value("skipped"));
        // The pause was sent as memory_pressure, yet the expected sentence is built from
        // user_cancelled; as in the failure table, the wording is the same for either detail.
        EXPECT_EQ(*item(reply, i).find("reason"), Value(OVAppleError::paused("user_cancelled").localized_description()));
    }
    EXPECT_EQ(*reply.find("skipped"), Value::int64(2));
    EXPECT_TRUE(stdfs::exists(*second.find("original")->get_string()));
    EXPECT_FALSE(plugin->is_cancelled("cleanup-1")) << "the slot's marks end with the job";
}

TEST_F(Executor, RestoresCountSkippedPlanEntriesAndPushNoOwners) {
    pc::List entries;
    for (const char* id : {"r1", "r2", "r3"}) {
        pc::Map e = entry(id);
        const std::string original = *e.find("original")->get_string(), trash = *e.find("trash")->get_string();
        // Puts the file where an earlier cleanup would have left it. The order matters: entry()
        // needs the original in place to record it, and the snapshot below needs the file in the
        // Trash.
        stdfs::rename(original, trash);
        e.set("trash_snapshot", pc::Map{{"identity", identity_record(trash)}});
        e.set("state", "pending_restore");
        // Names a keeper that does not exist. The restore must succeed all the same, so this proof
        // may not hold back a file on its way home.
        e.set("duplicate_proof", pc::Map{{"keeperPath", "/nowhere"}, {"members", pc::List{}}});
        entries.push_back(std::move(e));
    }
    const pc::Map reply = call("restore", pc::Map{{"sessionId", "cleanup-1"},
                                                  {"entries", entries},
                                                  {"skipped", pc::List{Value(pc::Map{{"id", "x"}, {"reason", "collision"}}),
                                                                       Value(pc::Map{{"id", "y"}, {"reason", "changed"}})}},
                                                  {"requiresNativeNoReplaceMove", true}});
    EXPECT_EQ(calls(), (std::vector<std::string>{"validate r1", "willRestore r1", "didRestore r1", "validate r2",
                                                 "willRestore r2", "didRestore r2", "validate r3", "willRestore r3",
                                                 "didRestore r3"}));
    // A restore counts as a move too, so all three counters reach 3.
    for (const char* key : {"restored", "recordedItems", "movedItems"}) EXPECT_EQ(*reply.find(key), Value::int64(3)) << key;
    // These two come from the plan's own skipped list and not from failed entries. They make the
    // job incomplete, but unlike an entry that fails during cleanup they do not ask for recovery.
    EXPECT_EQ(*reply.find("skipped"), Value::int64(2));
    EXPECT_EQ(*reply.find("skippedReasons"), Value(pc::List{Value("collision"), Value("changed")}));
    EXPECT_EQ(*reply.find("completed"), Value(false));
    EXPECT_EQ(*reply.find("requiresRecovery"), Value(false));
    EXPECT_EQ(*reply.find("awaitingPermanentDeletion"), Value(false));
    EXPECT_EQ(*reply.find("awaitingCount"), Value::int64(0));
    EXPECT_EQ(*reply.find("unverifiedAwaitingBytes"), Value::int64(0));
    EXPECT_EQ(*item(reply, 2).find("state"), Value("restored"));
    EXPECT_EQ(read(dir + "/files/r2.txt"), "payload of r2");
}

TEST_F(Executor, SessionIdsByteCountsAndItemIdsFallBackInOrder) {
    // The three entries cover the spellings of each field: this one uses the camel-case names, the
    // second has no byte count at all, and the third has no finding id under either name.
    pc::Map bytes_alias = entry("e1");
    bytes_alias.erase("job_id");
    bytes_alias.set("jobId", "from-jobId");
    bytes_alias.find("expected")->get_map()->erase("allocated_bytes");
    bytes_alias.find("expected")->get_map()->set("allocatedBytes", 77);
    // Set to null rather than erased. A key that is present wins even when null, so the item's id
    // is expected to be null and not to fall back to e1.
    bytes_alias.set("source_finding_id", Value());
    pc::Map no_bytes = entry("e2");
    no_bytes.find("expected")->get_map()->erase("allocated_bytes");
    no_bytes.erase("source_finding_id");
    no_bytes.set("sourceFindingId", "camel");
    pc::Map bare = entry("e3");
    bare.erase("source_finding_id");
    const pc::Map reply = call(
        "executeCleanup",
        pc::Map{{"jobId", "outer"},
                {"plan", pc::Map{{"jobId", "inner"}, {"entries", pc::List{Value(bytes_alias), Value(no_bytes), Value(bare)}}}}});
    // The job id of the first entry wins over both the outer and the inner jobId of the arguments.
    EXPECT_EQ(*reply.find("sessionId"), Value("from-jobId"));
    EXPECT_EQ(*item(reply, 0).find("bytes"), Value::int64(77));
    EXPECT_EQ(*item(reply, 0).find("id"), Value());
    EXPECT_EQ(*item(reply, 1).find("bytes"), Value::int64(0));
    EXPECT_EQ(*item(reply, 1).find("id"), Value("camel"));
    EXPECT_EQ(*item(reply, 2).find("id"), Value("e3"));
    // The entry without a byte count adds zero, so the sum is 77 + 0 + 4096 = 4173.
    EXPECT_EQ(*reply.find("unverifiedAwaitingBytes"), Value::int64(77 + 4096));
    EXPECT_EQ(*reply.find("completed"), Value(true));

    struct Case {
        std::string name;
        pc::Map arguments;
        Value session;
    };
    // With no entries the session id comes from the arguments: sessionId is passed on as it is,
    // even as a number, and then the job id is used. A jobId that is not text does not give way to
    // cleanupJobId but leads to the fixed default.
    const std::vector<Case> cases = {
        {"empty plan: its sessionId", pc::Map{{"entries", pc::List{}}, {"sessionId", 9}, {"cleanupJobId", "c"}}, Value(9)},
        {"empty plan: the job id", pc::Map{{"entries", pc::List{}}, {"cleanupJobId", "c"}}, Value("c")},
        {"a job id not text", pc::Map{{"entries", pc::List{}}, {"jobId", 5}, {"cleanupJobId", "c"}},
         Value("native-cleanup")},
    };
    for (const auto& c : cases) {
        engine.reset();
        const pc::Map empty = call("executeCleanup", c.arguments);
        EXPECT_EQ(*empty.find("sessionId"), c.session) << c.name;
        EXPECT_EQ(*empty.find("items"), Value(pc::List{})) << c.name;
        EXPECT_EQ(*empty.find("completed"), Value(true)) << c.name;
        // The same 15 keys as in a full reply, so the caller can read each of them even when
        // nothing was done.
        EXPECT_EQ(empty.size(), 15u) << c.name;
        EXPECT_TRUE(calls().empty()) << c.name;
    }
    // The skipped value may also be a plain count. Two skipped items make the restore incomplete
    // although there was no entry to work on.
    EXPECT_EQ(*call("executeRestore", pc::Map{{"entries", pc::List{}}, {"skipped", 2}}).find("completed"), Value(false));
}

TEST_F(Executor, RunningOwnersArePushedAndAnsweredOrNothingIsPushed) {
    std::optional<pc::Reply> reply;
    auto ask = [&] {
        // Without this the wait below would end at once on the previous answer.
        reply.reset();
        ui.invoke("runningOwners", pc::Map{}, [&](pc::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }));
    };
    ask();
    EXPECT_EQ(*reply, pc::Reply::success(pc::List{Value("Finder"), Value("launchd")}));
    EXPECT_EQ(calls(), std::vector<std::string>{kOwners});

    engine.reset();
    owners_fail = true;
    ask();
    EXPECT_EQ(*reply, pc::Reply::error("engine_adapter", OVAppleError::unavailable("x").localized_description()));
    EXPECT_TRUE(calls().empty());

    owners_fail = false;
    // Now the listing works and the engine turns it down, so the caller gets the engine's refusal
    // sentence instead of the unavailable one.
    engine.answers[kOwners] = 1;
    ask();
    EXPECT_EQ(*reply, pc::Reply::error("engine_adapter", kEngineRefused));
}

TEST_F(Executor, EachMoveObservesTheProcessesRunningAtItsTurn) {
    proc_root = dir + "/proc";
    // Lays out a process as Linux does under /proc: a folder named by its number, holding a comm
    // file with the name and a newline.
    const auto process = [&](const std::string& number, const std::string& name) {
        stdfs::create_directories(proc_root + "/" + number);
        std::ofstream(proc_root + "/" + number + "/comm") << name << "\n";
    };
    process("1", "init");
    process("7", "editor");
    // Between the first and the second move a tool starts and the editor ends.
    engine.during["didMove e1"] = [&] {
        process("9", "npm");
        stdfs::remove_all(proc_root + "/7");
    };
    const pc::Map reply =
        call("executeCleanup", pc::Map{{"entries", pc::List{Value(entry("e1")), Value(entry("e2"))}}});
    EXPECT_EQ(*reply.find("recordedItems"), Value::int64(2));
    // Names are sorted by text and not by process number: editor is 7 and init is 1, yet editor
    // comes first. The second list shows the change made by the hook, so the first one was not
    // reused.
    EXPECT_EQ(calls(), (std::vector<std::string>{R"(owners ["editor","init"])", "validate e1", "willMove e1",
                                                 "didMove e1", R"(owners ["init","npm"])", "validate e2",
                                                 "willMove e2", "didMove e2"}));
    // A table that cannot be trusted whole fails the move before the engine
    // is asked anything about it.
    engine.reset();
    stdfs::remove_all(proc_root + "/1");
    const pc::Map refused = call("executeCleanup", pc::Map{{"entries", pc::List{Value(entry("e3"))}}});
    EXPECT_EQ(*item(refused, 0).find("state"), Value("skipped"));
    EXPECT_EQ(calls(), std::vector<std::string>{"failed e3"});
}

// Swaps on the way between the engine's approval and the move: a parent for
// a link to the same tree, the source for a link to itself, a recorded
// parent for another folder holding the same file. Each is refused, and
// nothing in the Trash is ever anything but the proven file.
TEST_F(Executor, SwapRoundsMoveOnlyTheProvenFile) {
    constexpr int kRounds = 300;
    pc::List entries;
    std::vector<ino_t> proven;
    for (int round = 0; round < kRounds; ++round) {
        const std::string id = "s" + std::to_string(round);
        // Each round has its own folder, so swapping one parent cannot disturb the entries of
        // other rounds.
        const std::string folder = "rounds/" + id + "/in";
        pc::Map e = entry(id, 1, folder);
        const std::string original = *e.find("original")->get_string();
        struct stat st {};
        ::lstat(original.c_str(), &st);
        // The inode identifies the file itself. A rename within one file system keeps it, so it
        // can be compared after the move, while a copy or a replacement would have another.
        proven.push_back(st.st_ino);
        const std::string in = dir + "/" + folder;
        // Rounds with remainder 0 get no hook and must move; they show that the refusals in the
        // other three groups are not just a cleanup that never works.
        switch (round % 4) {
            case 1:
                // Captures by value, since the hook runs long after this pass of the loop has
                // ended. The old path still leads to the same file through the link, so comparing
                // only the file would not notice the swap.
                engine.during["willMove " + id] = [in] {
                    stdfs::rename(in, in + ".real");
                    stdfs::create_directory_symlink(in + ".real", in);
                };
                break;
            case 2:
                engine.during["willMove " + id] = [original] {
                    stdfs::rename(original, original + ".real");
                    stdfs::create_symlink(original + ".real", original);
                };
                break;
            case 3:
                // Here the path leads through a real folder to a real file, but both are new, so
                // only the recorded identities can tell them from the originals.
                engine.during["willMove " + id] = [in, original] {
                    stdfs::rename(in, in + ".real");
                    stdfs::create_directories(in);
                    std::ofstream(original) << "payload of swapped";
                };
                break;
        }
        entries.push_back(std::move(e));
    }
    const pc::Map reply = call("executeCleanup", pc::Map{{"jobId", "swaps"}, {"entries", entries}});
    // One round in four is left alone: 300 / 4 = 75 moves.
    EXPECT_EQ(*reply.find("movedItems"), Value::int64(kRounds / 4));
    for (int round = 0; round < kRounds; ++round) {
        const std::string trash = dir + "/home/.Trash/s" + std::to_string(round) + ".txt";
        const bool moved = round % 4 == 0;
        EXPECT_EQ(*item(reply, round).find("state"), Value(moved ? "trashed" : "skipped")) << round;
        struct stat st {};
        if (moved) {
            // lstat does not follow links, so a link that landed in the Trash would show its own
            // inode and fail the comparison. For refused rounds it likewise notices even a
            // dangling link.
            ASSERT_EQ(::lstat(trash.c_str(), &st), 0) << round;
            EXPECT_EQ(st.st_ino, proven[round]) << round;
        } else {
            EXPECT_NE(::lstat(trash.c_str(), &st), 0) << round;
        }
    }
}

}  // namespace
