/*
 * Drives the native service from the UI side of its channels and checks replies, events, threads
 * and lifetime. A test fills options with hooks, builds the service with make(), sends a call and
 * pumps one queue on its own thread until the reply or event arrives. Behind that, work runs on
 * two queues of the service, one for files and scans and one for secrets. Options must be filled
 * before make(), and the engine pointer is usable only after it. Where one job must overlap
 * another call, a promise holds the job open, so the order does not depend on timing.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "engine_access.hpp"
#include "ov_native/orvane_native.hpp"
#include "platform/channel/value_json.hpp"
#include "test_support/temp_dir.hpp"

namespace pc = platform::channel;
namespace ps = platform::secrets;
using namespace std::chrono_literals;
using ov_native::NativeOptions;
using ov_native::OrvaneNative;
using ov_native::OVMacEngine;
using pc::Reply;
using pc::Value;

namespace platform::channel {
// It sits in the namespace of Reply because gtest finds PrintTo by argument-dependent lookup;
// without it a failed comparison would print raw bytes. The result is read last, once
// not-implemented and error are ruled out.
void PrintTo(const Reply& reply, std::ostream* out) {
    if (reply.is_not_implemented()) *out << "not implemented";
    else if (const auto* e = reply.error()) *out << "error " << e->code << ": " << e->message.value_or("(none)");
    else *out << "success " << to_json(*reply.result()).value_or("(not JSON)").dump();
}
}  // namespace platform::channel

namespace {

// A secret store that notes the threads it is called on.
struct ThreadNotingStore final : ps::SecretStore {
    ps::MemorySecretStore inner;
    std::mutex mutex;
    // Written on the service's thread under the mutex. The test reads it without the lock, which
    // holds only because every call has been answered by then.
    std::set<std::thread::id> threads;
    void note() {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    }
    ps::ReadResult read(const ps::Query& q) override { return note(), inner.read(q); }
    ps::Status update(const ps::Query& q, std::span<const std::uint8_t> d) override { return note(), inner.update(q, d); }
    ps::Status add(const ps::Query& q, std::span<const std::uint8_t> d) override { return note(), inner.add(q, d); }
    ps::Status remove(const ps::Query& q) override { return note(), inner.remove(q); }
};

struct Native : testing::Test {
    test_support::TempDir dir_{"tarnwell-native"};  // first made, last gone
    std::filesystem::path home = dir_.fs_path();
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    std::shared_ptr<ThreadNotingStore> secrets = std::make_shared<ThreadNotingStore>();
    NativeOptions options;
    // Borrowed from the service, which hands it over through configure_engine, so it must not be
    // used after the service is gone.
    OVMacEngine* engine = nullptr;
    std::shared_ptr<OrvaneNative> native;
    pc::MethodChannel ui{messenger.ui(), "orvane/native"};
    pc::EventChannel events{messenger.ui(), "orvane/events"};
    std::vector<Value> received;

    void SetUp() override {
        messenger.set_through_codec(true);
        options.home = home.string();
        options.secrets = secrets;
        options.configure_engine = [this](OVMacEngine& e) { engine = &e; };
    }

    void TearDown() override {
        native.reset();
        queue.run_pending();
    }

    void make() { native = OrvaneNative::create(messenger.native(), options); }

    // Sends without pumping, so a test can look at the state between a call and its answer. The
    // slot is shared with the callback, which keeps it alive for a late reply; a second answer to
    // one call fails the test.
    std::shared_ptr<std::optional<Reply>> send(const std::string& method, Value arguments = {}) {
        auto reply = std::make_shared<std::optional<Reply>>();
        ui.invoke(method, std::move(arguments), [reply](Reply r) {
            EXPECT_FALSE(reply->has_value()) << "a second reply";
            *reply = std::move(r);
        });
        return reply;
    }

    // Pumps the queue until the answer is in, so one call is finished before the next is sent. If
    // none comes, the check fails and a placeholder error takes the place of the reply.
    Reply call(const std::string& method, Value arguments = {}) {
        auto reply = send(method, std::move(arguments));
        EXPECT_TRUE(queue.run_until([&] { return reply->has_value(); })) << method << " was never answered";
        return reply->value_or(Reply::error("no reply"));
    }

    // The pump carries the subscription to the native side before the test goes on. An event
    // emitted earlier than that is dropped, not kept.
    void listen() {
        events.listen({}, {[this](Value v) { received.push_back(std::move(v)); }, {}, {}});
        queue.run_pending();
    }

    // Counts all events since the test began, as received is not emptied: a second wait for one
    // more event asks for 2.
    bool wait_events(std::size_t count) {
        return queue.run_until([&] { return received.size() >= count; });
    }

    // The events of one job, as JSON for easy comparison.
    std::vector<nlohmann::json> events_of(const std::string& job) {
        std::vector<nlohmann::json> out;
        for (const auto& e : received)
            if (const auto* id = e.find_string("jobId"); id && *id == job) out.push_back(*pc::to_json(e));
        return out;
    }
};

Reply error(const char* code, const std::string& message) { return Reply::error(code, message); }
Reply native_error(const std::string& message) { return error("native_error", message); }
Reply success(pc::Map map) { return Reply::success(Value(std::move(map))); }

TEST_F(Native, EveryRowChecksItsArguments) {
    make();
    const Reply ni = Reply::not_implemented();
    const Reply started = success({{"started", true}});
    const Reply bad_key = error("secure_storage_error", "A valid secure-storage key is required.");
    const Reply confirm = error("confirmation_required", "Confirm a valid scan selection");
    const Reply no_job = error("invalid_scan", "A desktop scan job is required");
    const Reply no_token = error("access_required", "Prepare scan access first");
    const Reply no_path = error("invalid_path", "Path required");
    const Reply no_original = native_error("Original ID, path and compression input digest required");
    const Reply no_check = native_error("Choose an access check");
    const Reply no_session = native_error("Select a recovery session");
    const Reply no_trash = native_error("Prepare Trash access before restoring");
    // Three shapes that are not a map of arguments. The list holds a key and a value side by side
    // and must not be taken for a map.
    const Value absent;
    const Value not_map("not a map");
    const Value list(pc::List{Value("jobId"), Value("J")});
    struct Case {
        const char* method;
        Value arguments;
        Reply reply;
    };
    // The rows run in order against one service. Argument checks come before the lookup of a
    // desktop hook: preview without a path is an error, with a path it is not implemented, since
    // no hook is set. Method names match by exact case. Types are strict, so confirmed must be the
    // boolean true and "true" is refused. An empty jobId is refused by scan but accepted by
    // cleanup, and a jobId of 5 does not stop validateCompressionOriginal, which then fails on the
    // original itself.
    const std::vector<Case> cases = {
        {"setUILanguage", absent, ni},
        {"readSecret", absent, bad_key},
        {"readSecret", not_map, bad_key},
        {"readSecret", pc::Map{{"key", 5}}, bad_key},
        {"writeSecret", pc::Map{{"key", "k"}, {"value", 5}},
         error("secure_storage_error", "Secure values must be UTF-8 text no larger than 32 KiB.")},
        {"deleteSecret", pc::Map{{"key", pc::List{}}}, bad_key},
        {"validateCompressionOriginal", absent, no_original},
        {"validateCompressionOriginal", pc::Map{{"id", "I"}, {"path", "/p"}, {"sha256", 5}}, no_original},
        {"validateCompressionOriginal", pc::Map{{"id", "I"}, {"path", true}, {"sha256", "d"}}, no_original},
        {"validateCompressionOriginal", pc::Map{{"id", "I"}, {"path", "/p"}, {"sha256", "d"}, {"jobId", 5}},
         native_error("Original changed or is not the inspected video")},
        {"openURL", pc::Map{{"url", "https://example.org"}}, ni},
        {"clearTemporaryFiles", absent, ni},
        {"installedApps", absent, ni},
        {"inspectFile", absent, native_error("Choose an original video")},
        {"inspectFile", pc::Map{{"path", 5}}, native_error("Choose an original video")},
        {"inspectFile", pc::Map{{"path", "/v.mp4"}}, native_error("Cannot inspect v.mp4: No such file or directory")},
        {"inspectFile", pc::Map{{"path", "/v.mkv"}}, native_error("Choose an ordinary video file")},
        {"systemInfo", absent, ni},
        {"probeAccess", absent, no_check},
        {"probeAccess", pc::Map{{"id", "downloads"}}, no_check},
        {"probeAccess", pc::Map{{"id", "downloads"}, {"jobId", 7}}, no_check},
        {"freezeAccess", not_map, native_error("Choose the locations to scan")},
        {"freezeAccess", pc::Map{{"ids", pc::List{Value(1)}}}, native_error("Choose the locations to scan")},
        {"scan", absent, no_job},
        {"scan", not_map, no_job},
        {"scan", list, no_job},
        {"scan", pc::Map{{"jobId", 5}, {"accessToken", "t"}}, no_job},
        {"scan", pc::Map{{"jobId", ""}, {"accessToken", "t"}}, no_job},
        {"scan", pc::Map{{"jobId", "J"}}, no_token},
        {"scan", pc::Map{{"jobId", "J"}, {"accessToken", 0}}, no_token},
        {"cancel", absent, success({{"cancelled", true}})},
        {"cancel", not_map, success({{"cancelled", true}})},
        {"cancel", pc::Map{{"jobId", 5}}, success({{"cancelled", true}})},
        {"cleanup", absent, confirm},
        {"cleanup", not_map, confirm},
        {"cleanup", pc::Map{{"jobId", "J"}, {"ids", pc::List{}}, {"confirmed", false}}, confirm},
        {"cleanup", pc::Map{{"jobId", "J"}, {"ids", pc::List{}}, {"confirmed", "true"}}, confirm},
        {"cleanup", pc::Map{{"jobId", "J"}, {"ids", pc::List{}}}, confirm},
        {"cleanup", pc::Map{{"jobId", "J"}, {"ids", "a"}, {"confirmed", true}}, confirm},
        {"cleanup", pc::Map{{"jobId", "J"}, {"ids", pc::List{Value(1)}}, {"confirmed", true}}, confirm},
        {"cleanup", pc::Map{{"jobId", 1}, {"ids", pc::List{}}, {"confirmed", true}}, confirm},
        {"cleanup", pc::Map{{"ids", pc::List{}}, {"confirmed", true}}, confirm},
        {"cleanup", pc::Map{{"jobId", ""}, {"ids", pc::List{Value("A")}}, {"confirmed", true}}, started},
        {"history", absent, success({{"sessions", pc::List{}}})},
        {"refreshCleanupSession", absent, no_session},
        {"refreshCleanupSession", pc::Map{{"sessionId", 3}}, no_session},
        {"refreshCleanupSession", pc::Map{{"sessionId", "S"}}, native_error("Unknown recovery session")},
        {"refreshCleanupSession", pc::Map{{"sessionId", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"}},
         native_error("Unknown recovery session")},
        {"restore", absent, no_trash},
        {"restore", pc::Map{{"sessionId", "S"}}, no_trash},
        {"chooseFolder", absent, ni},
        {"chooseFile", absent, ni},
        {"preview", absent, no_path},
        {"preview", pc::Map{{"path", 1}}, no_path},
        {"preview", pc::Map{{"path", "/f"}}, ni},
        {"reveal", not_map, no_path},
        {"reveal", pc::Map{{"path", "/f"}}, ni},
        {"openSettings", absent, ni},
        {"openPhotos", absent, ni},
        {"openTrash", absent, ni},
        {"Scan", pc::Map{{"jobId", "J"}, {"accessToken", "t"}}, ni},
        {"CANCEL", absent, ni},
        {"readsecret", pc::Map{{"key", "k"}}, ni},
        {"", absent, ni},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + testing::PrintToString(pc::to_json(c.arguments).value_or(nullptr)));
        EXPECT_EQ(call(c.method, c.arguments), c.reply);
    }

    // The list is compared by shape only: it must not be empty and its first entry must have these
    // keys. The ASSERTs keep front() and find() from running on nothing.
    auto locations = call("accessLocations", absent);
    ASSERT_TRUE(locations.result());
    const auto* list_of = locations.result()->find("locations");
    ASSERT_TRUE(list_of && list_of->get_list());
    ASSERT_FALSE(list_of->get_list()->empty());
    for (const char* key : {"id", "title", "path", "kind", "advanced"})
        EXPECT_NE(list_of->get_list()->front().find(key), nullptr) << key;
}

TEST_F(Native, AScanWithoutAPreparedTokenStartsAndThenReportsTheError) {
    make();
    listen();
    // Only a missing token or one that is not a string is refused in the reply. An empty or
    // unknown string passes, the job starts, and the job itself then reports the error as an
    // event.
    EXPECT_EQ(call("scan", pc::Map{{"jobId", "A"}, {"accessToken", ""}}), success({{"started", true}}));
    EXPECT_EQ(call("scan", pc::Map{{"jobId", "B"}, {"accessToken", "forged"}, {"scope", "photos"}}),
              success({{"started", true}}));
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(events_of("A"), (std::vector<nlohmann::json>{
                                  {{"jobId", "A"}, {"type", "error"}, {"message", "Prepare scan access first"}}}));
    EXPECT_EQ(*pc::to_json(received[0]), events_of("A")[0]) << "the first scan reports first";
    EXPECT_EQ(events_of("B").size(), 1u);
}

TEST_F(Native, LongJobsQueueBehindEachOtherWhileCancelAnswersAtOnce) {
    // The gate holds the cleanup open until the test releases it. The wait in the hook ends after
    // 10 seconds, so a failed assertion before set_value() cannot block the worker for good.
    std::promise<void> gate;
    auto released = gate.get_future().share();
    std::atomic<bool> cleanup_running{false}, cleanup_done{false}, history_after_cleanup{false};
    // Plain ids written on the worker and read by the test only after the reply or event that
    // follows the write has arrived.
    std::thread::id cleanup_thread, history_thread;
    options.work.cleanup = [&](OVMacEngine& e, const std::string& job, const std::vector<std::string>& ids,
                               bool confirmed) -> ov_native::Result<void> {
        cleanup_thread = std::this_thread::get_id();
        EXPECT_EQ(ids, std::vector<std::string>{"F1"});
        EXPECT_TRUE(confirmed);
        cleanup_running = true;
        released.wait_for(10s);
        cleanup_done = true;
        // Asks about cancellation after the gate, so a cancel sent while the job was held turns
        // its end into a cancelled event.
        return e.check_cancellation(job);
    };
    options.work.history = [&](OVMacEngine&) -> ov_native::Result<std::vector<nlohmann::json>> {
        history_thread = std::this_thread::get_id();
        history_after_cleanup = cleanup_done.load();
        return std::vector<nlohmann::json>{{{"id", "S1"}}, {{"id", "S2"}}};
    };
    make();
    listen();
    EXPECT_EQ(call("cleanup", pc::Map{{"jobId", "C"}, {"ids", pc::List{Value("F1")}}, {"confirmed", true}}),
              success({{"started", true}}));
    auto history = send("history");
    // Without this wait the cancel could arrive before the cleanup has started, and the test would
    // no longer show a cancel during a running job.
    ASSERT_TRUE(queue.run_until([&] { return cleanup_running.load(); }));
    // Answered while the cleanup still occupies the file queue, so cancel cannot be waiting its
    // turn there.
    EXPECT_EQ(call("cancel", pc::Map{{"jobId", "C"}}), success({{"cancelled", true}}));
    EXPECT_FALSE(history->has_value()) << "history waits behind the running cleanup";
    gate.set_value();
    ASSERT_TRUE(queue.run_until([&] { return history->has_value(); }));
    EXPECT_TRUE(history_after_cleanup);
    EXPECT_EQ(**history, success({{"sessions", pc::List{Value(pc::Map{{"id", "S1"}}), Value(pc::Map{{"id", "S2"}})}}}));
    ASSERT_TRUE(wait_events(1));
    // Delivers anything still queued, so that a second event for C would show up in the comparison
    // of the whole list.
    queue.run_pending();
    EXPECT_EQ(events_of("C"), (std::vector<nlohmann::json>{{{"jobId", "C"}, {"type", "cancelled"}, {"message", "Cancelled"}}}));

    // The id stays cancelled: a later failure of a job of that id is "cancelled" too.
    EXPECT_EQ(call("scan", pc::Map{{"jobId", "C"}, {"accessToken", ""}}), success({{"started", true}}));
    ASSERT_TRUE(wait_events(2));
    // The type follows from the cancelled id, while the message stays that of the failure that
    // occurred.
    EXPECT_EQ(events_of("C").back(),
              (nlohmann::json{{"jobId", "C"}, {"type", "cancelled"}, {"message", "Prepare scan access first"}}));

    const auto main = std::this_thread::get_id();
    EXPECT_NE(cleanup_thread, main);
    EXPECT_EQ(cleanup_thread, native->file_system_queue().thread_id());
    EXPECT_EQ(history_thread, native->file_system_queue().thread_id());
}

TEST_F(Native, SecretsRunOnTheirOwnQueue) {
    make();
    EXPECT_EQ(call("writeSecret", pc::Map{{"key", "pairing"}, {"value", "s3cret"}}), success({{"stored", true}}));
    // The key written as pairing is read back as orvane.pairing, so both spellings must lead to
    // one entry.
    EXPECT_EQ(call("readSecret", pc::Map{{"key", "orvane.pairing"}}), success({{"value", "s3cret"}}));
    EXPECT_EQ(call("deleteSecret", pc::Map{{"key", "pairing"}}), success({{"deleted", true}}));
    secrets->inner.fail_read = ps::not_available;
    EXPECT_EQ(call("readSecret", pc::Map{{"key", "pairing"}}),
              error("secure_storage_error", "Secure storage is unavailable (status -25291)."));
    EXPECT_EQ(secrets->threads, (std::set<std::thread::id>{native->secret_queue().thread_id()}));
    EXPECT_NE(native->secret_queue().thread_id(), native->file_system_queue().thread_id());
}

TEST_F(Native, EventsReachTheListenerInEmitOrderOnlyWhileItListens) {
    make();
    // No one listens yet. Pumping here gives the event its chance to be delivered before listen(),
    // so its absence later means it was dropped.
    ov_native::channel_access::emit(*engine, {{"jobId", "early"}, {"type", "progress"}});
    queue.run_pending();
    listen();
    std::mutex order;
    int next = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                // The lock covers both taking the number and emitting it. If it covered only the
                // number, a thread that took 5 could be overtaken by the one emitting 6, and the
                // check by index would fail.
                std::lock_guard lock(order);
                ov_native::channel_access::emit(*engine, {{"jobId", "J"}, {"type", "progress"}, {"processed", next++}});
            }
        });
    for (auto& t : threads) t.join();
    // 4 threads with 250 events each give 1000, numbered 0 to 999, and event i must stand at place
    // i.
    ASSERT_TRUE(wait_events(1000));
    EXPECT_TRUE(events_of("early").empty()) << "nothing is kept for a later listener";
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(received[static_cast<std::size_t>(i)].find("processed")->get_int(), i);

    events.cancel();
    queue.run_pending();
    ov_native::channel_access::emit(*engine, {{"jobId", "late"}, {"type", "progress"}});
    queue.run_pending();
    EXPECT_EQ(received.size(), 1000u);
}

TEST_F(Native, InspectFileListsTheFindingsThatHoldTheFile) {
    // As text, the path of clip is a prefix of the path of clips, yet clip is not a folder above
    // a.mp4. Comparing bare strings would count Work/clip as holding Work/clips/a.mp4; a match has
    // to end at a path separator.
    const auto clips = home / "Work" / "clips";
    // Empty folders are no findings.
    for (const auto& folder : {clips, home / "Work" / "clip", home / "Work" / "other"}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "content") << "bytes";
    }
    // Replaces the inspection and adds the three folders as findings, passing on the error of an
    // add that fails. It does not open the video, so a.mp4 need not exist.
    options.work.inspect_video = [&](OVMacEngine& e, const std::string& path) -> ov_native::Result<nlohmann::json> {
        for (const auto& folder : {clips, home / "Work" / "clip", home / "Work" / "other"})
            if (auto added = e.add(folder.string(), "Folder", "Review", "Because", "review", std::nullopt, "trash", "V");
                !added)
                return std::unexpected(added.error());
        return nlohmann::json{{"id", "VIDEO"}, {"path", path}};
    };
    make();
    auto reply = call("inspectFile", pc::Map{{"path", (clips / "a.mp4").string()}});
    ASSERT_TRUE(reply.result()) << testing::PrintToString(reply.error() ? reply.error()->message : "");
    auto json = *pc::to_json(*reply.result());
    EXPECT_EQ(json["item"]["id"], "VIDEO");
    std::set<std::string> related;
    for (const auto& item : json["relatedItems"]) related.insert(item["path"].get<std::string>());
    EXPECT_EQ(engine->scan_state.findings.size(), 3u);
    EXPECT_EQ(related, (std::set<std::string>{clips.string()}))
        << "only folders holding the file; a name that merely begins alike is not one";

    auto none = call("inspectFile", pc::Map{{"path", (home / "elsewhere.mp4").string()}});
    ASSERT_TRUE(none.result());
    EXPECT_EQ(*none.result()->find("relatedItems"), Value(pc::List{}));
}

TEST_F(Native, AChosenVideoIsInspectedThenValidatedAgainstItsDigest) {
    const auto movies = home / "Movies";
    std::filesystem::create_directories(movies);
    // The file holds exactly the three bytes abc, without a newline, as the digest below is the
    // SHA-256 of those bytes.
    std::ofstream(movies / "trip.mp4", std::ios::binary) << "abc";
    make();
    listen();
    auto inspected = call("inspectFile", pc::Map{{"path", (movies / "trip.mp4").string()}});
    ASSERT_TRUE(inspected.result()) << testing::PrintToString(inspected);
    auto json = *pc::to_json(*inspected.result());
    EXPECT_EQ(json["item"]["category"], "Video original");
    EXPECT_EQ(json["relatedItems"], nlohmann::json::array());
    const std::string id = json["item"]["id"];
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // "abc"
    // The id comes from the inspection just made, so the two calls must run in this order. Success
    // also leaves the digest in the engine's state under that id.
    auto validated = call("validateCompressionOriginal",
                          pc::Map{{"id", id}, {"path", (movies / "trip.mp4").string()}, {"sha256", digest}});
    ASSERT_TRUE(validated.result()) << testing::PrintToString(validated);
    EXPECT_EQ(*pc::to_json(*validated.result()), (nlohmann::json{{"verified", true}, {"id", id}, {"sha256", digest}}));
    EXPECT_EQ(engine->scan_state.validated_original_digests.at(id), digest);
}

TEST_F(Native, DesktopServicesAreRoutedToTheirThreads) {
    std::thread::id info_thread;
    // The hook answers through the responder rather than by returning a result. It can dereference
    // find("path") because a call without a path is refused before the hook is looked up.
    options.desktop.preview = [](const pc::Map& arguments, pc::Responder result) {
        result.success(pc::Map{{"opened", true}, {"path", *arguments.find("path")}});
    };
    options.desktop.system_info = [&](OVMacEngine& e, const pc::Map&) -> ov_native::Result<nlohmann::json> {
        info_thread = std::this_thread::get_id();
        auto storage = e.storage();
        storage["platform"] = "linux";
        return storage;
    };
    make();
    EXPECT_EQ(call("preview", pc::Map{{"path", "/f"}}), success({{"opened", true}, {"path", "/f"}}));
    auto info = call("systemInfo");
    ASSERT_TRUE(info.result());
    EXPECT_EQ(*info.result()->find_string("platform"), "linux");
    EXPECT_EQ(info_thread, native->file_system_queue().thread_id());
}

TEST_F(Native, QueuedWorkKeepsTheServiceUntilItAnswers) {
    std::promise<void> gate;
    auto released = gate.get_future().share();
    std::atomic<bool> running{false};
    options.work.history = [&](OVMacEngine&) -> ov_native::Result<std::vector<nlohmann::json>> {
        running = true;
        released.wait_for(10s);
        return std::vector<nlohmann::json>{};
    };
    make();
    auto pending = send("history");
    // The job must be running before the service is released. A call not yet delivered at that
    // point would get native_unavailable instead, as the next test shows.
    ASSERT_TRUE(queue.run_until([&] { return running.load(); }));
    std::weak_ptr<OrvaneNative> watch = native;
    native.reset();
    EXPECT_FALSE(watch.expired()) << "the queued body holds it";
    gate.set_value();
    ASSERT_TRUE(queue.run_until([&] { return pending->has_value(); }));
    EXPECT_EQ(**pending, success({{"sessions", pc::List{}}}));
    // The job's hold may end a little after the reply arrives, so expiry is pumped for and not
    // checked at once.
    ASSERT_TRUE(queue.run_until([&] { return watch.expired(); }));
}

TEST_F(Native, AHandlerOutlivingTheServiceAnswersUnavailable) {
    make();
    EXPECT_EQ(call("cancel"), success({{"cancelled", true}}));
    const Reply unavailable = error("native_unavailable", "The native service is unavailable. Reopen tarnwell.");
    // Sent but not pumped, so the service is released while the call is still on its way.
    auto in_flight = send("history");
    native.reset();
    ASSERT_TRUE(queue.run_until([&] { return in_flight->has_value(); }));
    EXPECT_EQ(**in_flight, unavailable) << "a call delivered after the release";
    EXPECT_EQ(call("cancel"), unavailable);
    // Arguments that would otherwise start a job change nothing: the handler answers for a service
    // that is gone.
    EXPECT_EQ(call("scan", pc::Map{{"jobId", "J"}, {"accessToken", ""}}), unavailable);
}

}  // namespace
