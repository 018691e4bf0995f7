#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_adapter/plugin.hpp"
#include "ov_ffi/c_entry_points.h"
#include "platform/system/testing.hpp"

namespace pc = platform::channel;
namespace ps = platform::system;
using orvane_engine::OrvaneEnginePlugin;
using pc::Value;

namespace {

// Guards only the list below. The race test pushes pauses from observer threads while the test
// thread cancels jobs.
std::mutex pauses_mutex;
// Pairs of job ID and reason, in the order the plugin pushed them.
std::vector<std::pair<std::string, std::string>> pauses;
// Runs inside the fake engine's pause, as an engine calling back would.
std::function<void()> inside_pause;

// Returns the recorded pauses and leaves the list empty, so each check sees only what came after
// the last one. Also called with its result dropped, to discard leftovers.
std::vector<std::pair<std::string, std::string>> take_pauses() {
    std::lock_guard guard(pauses_mutex);
    return std::exchange(pauses, {});
}

// The counter is atomic because a cancel may come from an observer thread as well as from a
// channel call.
struct FakeRequest final : orvane_engine::CancellableRequest {
    std::atomic<int> cancels = 0;
    void cancel() override { ++cancels; }
};

// Keeps each reason it is paused with. Tests read and clear the list without the mutex, so do that
// only while no other thread can be pausing.
struct FakeAdapter final : orvane_engine::PausableAdapter {
    std::mutex mutex;
    std::vector<std::string> reasons;
    void pause(const std::string& reason) override {
        std::lock_guard guard(mutex);
        reasons.push_back(reason);
    }
};

}  // namespace

// Takes the place of the engine's entry point, so a pause pushed by the plugin lands in the list.
// The text arrives as pointer and length, hence the copies into strings before returning.
extern "C" int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    {
        // The lock ends with this block, before the hook runs. A hook that caused another pause or
        // called take_pauses would otherwise lock the same mutex twice on one thread.
        std::lock_guard guard(pauses_mutex);
        pauses.emplace_back(std::string(reinterpret_cast<const char*>(job), job_len),
                            std::string(reinterpret_cast<const char*>(reason), reason_len));
    }
    if (inside_pause) inside_pause();
    return 1;
}

// Each test gets a fresh plugin on its own queue and fake system. Members are built in declaration
// order, and the messenger, registry and UI channel each need one declared above them, so keep
// that order.
class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals outlive a test; the race test, for one, leaves many pauses behind.
        take_pauses();
        inside_pause = nullptr;
        // Wrap the plugin's handler to see whether each reply was given
        // before handle returned.
        plugin = OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {system, "/home/someone", "/opt/tarnwell.app", [this] { return authorization.load(); }});
        pc::MethodChannel(messenger.native(), "orvane/engine_adapter")
            .set_handler([this](const pc::MethodCall& call, pc::Responder result) {
                // The responder is passed on without being moved, because the next line still asks
                // it whether a reply was given.
                plugin->handle(call, result);
                // Overwritten by each call, so the flag speaks only for the latest one.
                replied_inside_handle = result.replied();
            });
    }
    void TearDown() override { inside_pause = nullptr; }

    // Sends a method from the UI side and blocks until its reply arrives. The callback writes to a
    // local variable, which is why the queue is pumped here and not by the caller.
    pc::Reply call(const std::string& method, Value arguments = {}) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, std::move(arguments), [&](pc::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }));
        // If the pump gives up, the expectation above has already failed; this fallback avoids
        // reading an empty optional and lets the test go on.
        return reply.value_or(pc::Reply::error("no reply"));
    }

    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<ps::FakeSystem> system = std::make_shared<ps::FakeSystem>();
    // With 3, deletePhotos gets past its access check; with 2 it is refused. The plugin reads it
    // through the lambda given at registration, so a test can change it afterwards.
    std::atomic<int> authorization = 3;
    // Not the only owner: the registry holds the plugin too, as the last test shows.
    std::shared_ptr<OrvaneEnginePlugin> plugin;
    bool replied_inside_handle = false;
};

namespace {

// Builds distinct texts: texts(2) gives com.example.app0 and com.example.app1. Used to stand
// exactly on the list bound and one past it.
pc::List texts(std::size_t count) {
    pc::List list;
    for (std::size_t i = 0; i < count; ++i) list.emplace_back("com.example.app" + std::to_string(i));
    return list;
}

// Arguments for deletePhotos. Only the confirmation and the asset list vary, so a refusal can be
// traced to one of those two.
pc::Map deletion(bool confirmed, pc::List assets) {
    return pc::Map{{"confirmed", confirmed},
                   {"scanJobId", "scan-1"},
                   {"assetIds", Value(std::move(assets))},
                   {"reviewedAssetIds", pc::List{Value("a")}},
                   {"manualKeeps", pc::List{}}};
}

}  // namespace

// Covers calls that are answered before handle returns: failed argument checks, adapterInfo, a
// cancel with no usable job ID, and unknown methods.
TEST_F(Plugin, ImmediateRepliesOfTheMethodTable) {
    struct Case {
        std::string name;
        std::string method;
        Value arguments;
        pc::Reply expected;
    };
    // A list of 4097 owners is refused here, while 4096 passes in the next test, which fixes the
    // bound from both sides. Where a plan is present, only its own entries count: the case with
    // entries beside the plan is refused as if there were none.
    const std::vector<Case> cases = {
        {"adapter info", "adapterInfo", {},
         pc::Reply::success(pc::Map{{"homePath", "/home/someone"},
                                    {"workerPath", "/opt/tarnwell.app/Contents/Helpers/ov-worker"},
                                    {"photosSupported", true}})},
        {"scan without arguments", "scanPhotos", {}, pc::Reply::error("job", "Missing job ID")},
        {"scan with arguments not a map", "scanPhotos", Value(5), pc::Reply::error("job", "Missing job ID")},
        {"scan with a numeric job", "scanPhotos", pc::Map{{"jobId", 7}}, pc::Reply::error("job", "Missing job ID")},
        {"folder scan without files", "scanFolderPhotos", pc::Map{{"jobId", "j"}},
         pc::Reply::error("folder", "Missing verified folder photo inputs")},
        {"folder scan with a file that is not a map", "scanFolderPhotos",
         pc::Map{{"jobId", "j"}, {"files", pc::List{Value(pc::Map{}), Value("x")}}},
         pc::Reply::error("folder", "Missing verified folder photo inputs")},
        {"installed owners absent", "installedOwners", {},
         pc::Reply::error("owners", "A bounded bundleIds list is required")},
        {"installed owners one past the bound", "installedOwners", pc::Map{{"bundleIds", Value(texts(4097))}},
         pc::Reply::error("owners", "A bounded bundleIds list is required")},
        {"installed owners not texts", "installedOwners", pc::Map{{"bundleIds", pc::List{Value("a"), Value(1)}}},
         pc::Reply::error("owners", "A bounded bundleIds list is required")},
        {"cleanup without entries", "executeCleanup", {},
         pc::Reply::error("cleanup", "The engine's durable cleanup plan is missing.")},
        {"cleanup entries only outside the plan", "executeCleanup",
         pc::Map{{"entries", Value(pc::List{Value(pc::Map{{"id", "e1"}})})}, {"plan", pc::Map{{"jobId", "c1"}}}},
         pc::Reply::error("cleanup", "The engine's durable cleanup plan is missing.")},
        {"restore entries not maps", "restore", pc::Map{{"entries", pc::List{Value("e1")}}},
         pc::Reply::error("cleanup", "The engine's durable cleanup plan is missing.")},
        {"deletion not confirmed", "deletePhotos", deletion(false, {Value("a")}),
         pc::Reply::error("confirmation", "Confirm deletion of the reviewed photos first")},
        {"deletion of nothing, even with access", "deletePhotos", deletion(true, {}),
         pc::Reply::error("confirmation", "Confirm deletion of the reviewed photos first")},
        {"cancel without a job", "cancel", {}, pc::Reply::success(pc::Map{{"cancelled", true}})},
        {"cancel with arguments not a map", "cancel", Value("x"), pc::Reply::success(pc::Map{{"cancelled", true}})},
        {"method names match exactly", "AdapterInfo", {}, pc::Reply::not_implemented()},
        {"unknown method", "compress", {}, pc::Reply::not_implemented()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.method, c.arguments), c.expected) << c.name;
        EXPECT_TRUE(replied_inside_handle) << c.name;
    }
    // This includes the two cancel cases: they report success, yet with no job ID there is nothing
    // to push.
    EXPECT_TRUE(take_pauses().empty()) << "no check reaches the engine";

    // The same arguments with 3 would pass, so access is the only reason left to refuse.
    authorization = 2;
    EXPECT_EQ(call("deletePhotos", deletion(true, {Value("a")})),
              pc::Reply::error("access", "Photos permission is unavailable"));
    // A refused call must not leave the slot taken.
    EXPECT_FALSE(plugin->active_job());
}

// Calls that pass their checks reply only after handle has returned, and by the time the reply
// arrives the slot is free again.
TEST_F(Plugin, MethodsPastTheirChecksAnswerLaterAndLeaveTheSlotFree) {
    struct Case {
        std::string method;
        Value arguments;
    };
    const pc::List one_entry{Value(pc::Map{{"id", "e1"}})};
    const std::vector<Case> cases = {
        {"scanPhotos", pc::Map{{"jobId", "j1"}}},
        {"scanFolderPhotos", pc::Map{{"jobId", "j1"}, {"files", pc::List{}}}},
        {"installedOwners", pc::Map{{"bundleIds", Value(texts(4096))}}},
        {"installedOwners", pc::Map{{"bundleIds", pc::List{}}}},
        {"runningOwners", {}},
        {"executeCleanup", pc::Map{{"plan", pc::Map{{"entries", Value(one_entry)}}}}},
        {"executeRestore", pc::Map{{"entries", Value(one_entry)}, {"sessionId", "s1"}}},
        {"deletePhotos", deletion(true, {Value("a")})},
    };
    // All cases share one plugin, so a slot left taken by one would also make a later job fail
    // with the wrong error.
    for (const auto& c : cases) {
        // The executor's methods answer with their outcome; the engine is absent here.
        const bool executes = c.method == "executeCleanup" || c.method == "executeRestore";
        const pc::Reply reply = call(c.method, c.arguments);
        if (executes) EXPECT_TRUE(reply.is_success()) << c.method;
        // No running-owner source in this environment.
        else if (c.method == "runningOwners")
            EXPECT_EQ(reply, pc::Reply::error("engine_adapter", ov_apple::OVAppleError::unavailable("x").localized_description()));
        // No application folders in this environment: nothing is installed.
        else if (c.method == "installedOwners")
            EXPECT_EQ(reply, pc::Reply::success(pc::Map{{"bundleIds", pc::List{}}}));
        // The engine is absent: its photo job cannot begin, nor a deletion be approved.
        else if (c.method == "scanFolderPhotos" || c.method == "scanPhotos" || c.method == "deletePhotos")
            EXPECT_EQ(reply, pc::Reply::error("engine_adapter", OrvaneEnginePlugin::refusal_sentence(3)));
        else EXPECT_EQ(reply, pc::Reply::not_implemented()) << c.method;
        EXPECT_FALSE(replied_inside_handle) << c.method << " answered inside handle";
        EXPECT_FALSE(plugin->active_job()) << c.method;
    }
}

// One job holds the slot, and each call that needs it is refused with the same error, even when it
// names the holder's own ID.
TEST_F(Plugin, ASecondReserveIsRefusedAndTheHolderKeepsTheSlot) {
    ASSERT_TRUE(plugin->reserve("job-a"));
    plugin->set_active_vision("job-a", std::make_shared<FakeRequest>());
    // The expected text is built from the error type itself, so a change of its wording does not
    // break the test.
    const auto refused = ov_apple::OVAppleError::unavailable("another_native_scan_is_running");
    const auto expected = pc::Reply::error("engine_adapter", refused.localized_description());
    const pc::List entries{Value(pc::Map{{"id", "e1"}})};
    for (const auto& [method, arguments] : std::vector<std::pair<std::string, Value>>{
             {"scanPhotos", pc::Map{{"jobId", "job-a"}}},
             {"scanPhotos", pc::Map{{"jobId", "job-b"}}},
             {"scanFolderPhotos", pc::Map{{"jobId", "job-a"}, {"files", pc::List{}}}},
             {"executeCleanup", pc::Map{{"entries", Value(entries)}, {"jobId", "job-a"}}},
             {"restore", pc::Map{{"entries", Value(entries)}}},
             {"deletePhotos", deletion(true, {Value("a")})}}) {
        EXPECT_EQ(call(method, arguments), expected) << method;
        EXPECT_FALSE(replied_inside_handle) << "a taken slot answers through fail: " << method;
        // Catches a failure path that releases a slot it never got: job-a would lose its place and
        // the next case would slip through.
        EXPECT_EQ(plugin->active_job(), "job-a");
    }
    // Reserving is not reentrant: the same ID is refused while it holds the slot, and the refusal
    // leaves no cancel mark on it.
    EXPECT_FALSE(plugin->reserve("job-a"));
    EXPECT_FALSE(plugin->is_cancelled("job-a"));
    plugin->release("job-a");
    EXPECT_TRUE(plugin->reserve("job-b"));
}

// Marks every candidate ID as cancelled, runs a cleanup, and looks for the one mark that is gone.
TEST_F(Plugin, CleanupJobIdComesFromThePlanOrDefaults) {
    // Reserving a job clears its cancel mark, so the marks show which id the
    // call reserved.
    struct Case {
        std::string name;
        pc::Map arguments;
        std::string job;
    };
    const Value entries = pc::List{Value(pc::Map{{"id", "e1"}})};
    // In the second case cleanupJobId wins although sessionId is written first, so the order of
    // the keys in the call does not matter. In the last, jobId is present but holds 5: the search
    // stops there and falls back to the default instead of moving on to "s".
    const std::vector<Case> cases = {
        {"plan wins over outer keys",
         pc::Map{{"jobId", "outer"}, {"plan", pc::Map{{"entries", entries}, {"cleanupJobId", "inner"}}}}, "inner"},
        {"first present key", pc::Map{{"entries", entries}, {"sessionId", "s"}, {"cleanupJobId", "c"}}, "c"},
        {"no key", pc::Map{{"entries", entries}}, "native-cleanup"},
        {"first key present but not text", pc::Map{{"entries", entries}, {"jobId", 5}, {"sessionId", "s"}},
         "native-cleanup"},
    };
    // Holds every ID that a case could wrongly pick, so a wrong choice shows up as a missing mark
    // on another ID.
    const std::vector<std::string> ids = {"outer", "inner", "s", "c", "native-cleanup"};
    for (const auto& c : cases) {
        // Repeated for each case, since the case before has cleared one of the marks.
        for (const auto& id : ids) call("cancel", pc::Map{{"jobId", id}});
        EXPECT_TRUE(call("executeCleanup", c.arguments).is_success()) << c.name;
        // For the case expecting "c", the marks on outer, inner, s and native-cleanup must remain
        // and only that of "c" be gone.
        for (const auto& id : ids) EXPECT_EQ(plugin->is_cancelled(id), id != c.job) << c.name << ": " << id;
    }
}

// Cancelling has two parts: the mark and the push to the engine happen for whichever job is named,
// while the request and the library adapter are touched only if that job holds the slot.
TEST_F(Plugin, CancelMarksPushesAndCancelsOnlyTheActiveJobsRequest) {
    auto adapter = std::make_shared<FakeAdapter>();
    plugin->set_library_adapter(adapter);
    auto request = std::make_shared<FakeRequest>();
    ASSERT_TRUE(plugin->reserve("active"));
    plugin->set_active_vision("active", request);

    EXPECT_EQ(call("cancel", pc::Map{{"jobId", "idle"}}), pc::Reply::success(pc::Map{{"cancelled", true}}));
    EXPECT_EQ(take_pauses(), (std::vector<std::pair<std::string, std::string>>{{"idle", "user_cancelled"}}));
    EXPECT_EQ(request->cancels.load(), 0);
    EXPECT_TRUE(adapter->reasons.empty());
    EXPECT_TRUE(plugin->is_cancelled("idle"));
    // The mark alone is enough to stop a job at its checkpoint; "idle" never held the slot. The
    // assertion below must come before error() is read.
    const auto paused = plugin->checkpoint("idle");
    ASSERT_FALSE(paused);
    EXPECT_EQ(ov_apple::description(paused.error()), R"(paused("user_cancelled"))");

    EXPECT_EQ(call("cancel", pc::Map{{"jobId", "active"}}), pc::Reply::success(pc::Map{{"cancelled", true}}));
    EXPECT_EQ(take_pauses(), (std::vector<std::pair<std::string, std::string>>{{"active", "user_cancelled"}}));
    EXPECT_EQ(request->cancels.load(), 1);
    EXPECT_EQ(adapter->reasons, std::vector<std::string>{"user_cancelled"});
    EXPECT_EQ(plugin->active_job(), "active") << "cancel never frees the slot";

    plugin->release("active");
    // The mark set while "idle" was waiting would otherwise stop the new run at its first
    // checkpoint.
    ASSERT_TRUE(plugin->reserve("idle"));
    EXPECT_TRUE(plugin->checkpoint("idle")) << "reserve clears the mark";
}

// Fires each system event once with an empty slot and once with a job in it. Only an event with a
// reason, and only with a job present, may pause anything.
TEST_F(Plugin, ObserversPauseTheActiveJobOnly) {
    struct Case {
        std::string name;
        std::function<void()> fire;
        // Empty when the event must leave a running job alone.
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"thermal nominal", [&] { system->set_thermal_state(ps::ThermalState::nominal); }, std::nullopt},
        {"thermal fair", [&] { system->set_thermal_state(ps::ThermalState::fair); }, std::nullopt},
        {"thermal serious", [&] { system->set_thermal_state(ps::ThermalState::serious); }, "thermal_pressure"},
        {"thermal critical", [&] { system->set_thermal_state(ps::ThermalState::critical); }, "thermal_pressure"},
        {"sleep", [&] { system->will_sleep(); }, "system_sleep"},
        {"wake", [&] { system->did_wake(); }, std::nullopt},
        {"memory warning", [&] { system->memory_pressure(ps::MemoryPressure::warning); }, "memory_pressure"},
        {"memory critical", [&] { system->memory_pressure(ps::MemoryPressure::critical); }, "memory_pressure"},
    };
    auto adapter = std::make_shared<FakeAdapter>();
    plugin->set_library_adapter(adapter);
    for (const auto& c : cases) {
        for (const bool with_job : {false, true}) {
            // Starts each round from nominal, before the job is reserved, so that the serious
            // state of one case does not carry over into the next.
            system->set_thermal_state(ps::ThermalState::nominal);
            take_pauses();
            adapter->reasons.clear();
            auto request = std::make_shared<FakeRequest>();
            if (with_job) {
                ASSERT_TRUE(plugin->reserve("job"));
                plugin->set_active_vision("job", request);
            }
            c.fire();
            // Taken straight after the event without pumping the queue: observers must push the
            // pause before the event call returns.
            const auto pushed = take_pauses();
            if (with_job && c.reason) {
                EXPECT_EQ(pushed, (std::vector<std::pair<std::string, std::string>>{{"job", *c.reason}})) << c.name;
                EXPECT_EQ(adapter->reasons, std::vector<std::string>{*c.reason}) << c.name;
                EXPECT_EQ(request->cancels.load(), 1) << c.name;
                EXPECT_TRUE(plugin->is_cancelled("job")) << c.name;
                EXPECT_EQ(plugin->active_job(), "job") << c.name;
            } else {
                EXPECT_TRUE(pushed.empty()) << c.name << (with_job ? " with a job" : " without a job");
                EXPECT_TRUE(adapter->reasons.empty()) << c.name;
                // An earlier round may have paused "job" under the same name, so this also
                // requires release to drop the mark.
                EXPECT_FALSE(plugin->is_cancelled("job")) << c.name;
            }
            if (with_job) plugin->release("job");
        }
    }
}

// The checkpoint looks at the current thermal state as well as at the cancel marks: fair lets the
// job go on, critical stops it.
TEST_F(Plugin, CheckpointFollowsTheThermalState) {
    ASSERT_TRUE(plugin->reserve("job"));
    system->set_thermal_state(ps::ThermalState::fair);
    EXPECT_TRUE(plugin->checkpoint("job"));
    plugin->release("job");
    ASSERT_TRUE(plugin->reserve("job"));
    system->set_thermal_state(ps::ThermalState::critical);  // marks the job too
    // Releasing drops the job's mark, so the refusal below can come only from the thermal state.
    plugin->release("job");
    const auto paused = plugin->checkpoint("job");
    ASSERT_FALSE(paused);
    EXPECT_EQ(ov_apple::description(paused.error()), R"(paused("thermal_pressure"))");
}

// A request belongs to the job that registered it. Once that job is released, later pauses, with
// the slot empty or held by another job, must not reach it.
TEST_F(Plugin, APauseNeverCancelsAReleasedRequest) {
    auto request = std::make_shared<FakeRequest>();
    ASSERT_TRUE(plugin->reserve("job"));
    plugin->set_active_vision("job", request);
    plugin->release("job");
    system->will_sleep();
    EXPECT_EQ(request->cancels.load(), 0);
    plugin->set_active_vision("other", request);  // no slot: not taken
    ASSERT_TRUE(plugin->reserve("next"));
    system->will_sleep();
    EXPECT_EQ(request->cancels.load(), 0);
    // A count of 1 is the local pointer alone, so neither the release nor the ignored call for
    // "other" left a copy in the plugin.
    EXPECT_EQ(request.use_count(), 1) << "the plugin keeps no released request";
}

// The hook runs on the thread that fired the event, in the middle of the plugin's pause. If the
// plugin held a non-recursive lock while calling the engine, the calls below would hang.
TEST_F(Plugin, AnEngineCallingBackDuringAPauseDoesNotDeadlock) {
    ASSERT_TRUE(plugin->reserve("job"));
    bool reentered = false;
    inside_pause = [&] {
        inside_pause = nullptr;
        // Already refused here, so the job is marked before the engine is told.
        EXPECT_FALSE(plugin->checkpoint("job"));
        EXPECT_FALSE(plugin->reserve("other"));
        // The slot may be emptied during the pause; the rest of the pause has to cope with that
        // and must not bring the job back.
        plugin->release("job");
        reentered = true;
    };
    system->memory_pressure(ps::MemoryPressure::warning);
    EXPECT_TRUE(reentered);
    EXPECT_FALSE(plugin->active_job());
}

// Three threads fire events without a break while the test thread takes jobs through reserve,
// checkpoint, cancel and release. Which side pauses a job first varies, so the test checks only
// that it finishes and leaves the slot free.
TEST_F(Plugin, ObserversRaceCancelAndReserve) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> observers;
    for (int t = 0; t < 3; ++t) {
        // The index is copied because the loop changes it while the thread runs; the stop flag has
        // to be shared by reference.
        observers.emplace_back([&, t] {
            while (!stop.load()) {
                if (t == 0) system->will_sleep();
                else if (t == 1) system->memory_pressure(ps::MemoryPressure::critical);
                else system->set_thermal_state(ps::ThermalState::serious);
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        const auto job = "job-" + std::to_string(i);
        if (plugin->reserve(job)) {
            plugin->set_active_vision(job, std::make_shared<FakeRequest>());
            (void)plugin->checkpoint(job);
            // Competes with the observers to pause the same job and cancel the same request.
            call("cancel", pc::Map{{"jobId", job}});
            plugin->release(job);
        }
    }
    stop = true;
    // The threads use locals and the fake system, so they must end before the test returns.
    for (auto& thread : observers) thread.join();
    EXPECT_FALSE(plugin->active_job());
}

// Counts listeners on the shared fake system: three for one plugin, six for two, and three again
// once the second is gone.
TEST_F(Plugin, DestroyingThePluginStopsItsObservers) {
    EXPECT_EQ(system->listener_count(), 3u);
    std::weak_ptr<OrvaneEnginePlugin> weak = plugin;
    // Gives up the fixture's pointer only. The wrapped handler calls through it, so no channel
    // call may follow in this test.
    plugin.reset();
    {
        // A registry of its own, so that leaving the block drops both owners of the second plugin
        // and its listeners with it.
        pc::PluginRegistry other(messenger.native());
        auto second = OrvaneEnginePlugin::register_with(other.registrar_for("OrvaneEnginePlugin"),
                                                        {system, "/", "/", [] { return 0; }});
        EXPECT_EQ(system->listener_count(), 6u);
    }
    EXPECT_EQ(system->listener_count(), 3u) << "the first plugin lives in its registry";
}
