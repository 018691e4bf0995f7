/*
 * Drives the bridge from outside: arguments go into a transfer buffer, a dispatch call names a
 * function by number, and the reply comes back through a port as a kind byte followed by its
 * content. Most tests install a table of fake operations through RuntimeSwap, or reset the engine
 * around themselves, because the table, the engine and the posting function belong to the whole
 * process. Tests that need a process without a handler, or that spoil it for good, run in a death
 * test's child and report through its exit code.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <thread>

#include "bridge_support.hpp"
#include "ov_bridge/dispatch.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_bridge::testing {
namespace {

using api::engine::Outcome;
using api::engine::RuntimeOperations;

// The whole reply to function 2, kind byte first. Several tests compare it again after a fault, to
// show that the bridge still answers.
const Bytes kCapabilitiesReply = {0, 1, 0, 0, 0, 1, 1, 0};

// Linux lists one directory per thread here, so the count is the entries without the two dot
// names. If the directory cannot be opened, the result is 0.
std::size_t threads_of_process() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

TEST(BridgeEntryPoints, AreFoundByNameInTheRunningProcess) {
    for (const char* name :
         {"ov_bridge_dispatch", "ov_bridge_content_hash", "ov_bridge_deliver_output", "ov_bridge_dispatch_sync",
          "ov_bridge_buffer_new", "ov_bridge_buffer_resize", "ov_bridge_buffer_free", "ov_bridge_store_post",
          "ov_bridge_init_ui_runtime", "ov_bridge_shutdown_callback"})
        EXPECT_NE(::dlsym(RTLD_DEFAULT, name), nullptr) << name;
    // Calling through the looked-up address shows that the exported name leads to the real
    // function, not merely that some symbol exists.
    auto hash = reinterpret_cast<std::int32_t (*)()>(::dlsym(RTLD_DEFAULT, "ov_bridge_content_hash"));
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash(), api::content_hash());
}

TEST(BridgeEntryPoints, TheHashIsStableAndStartsNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, without a handler yet
    // Exit code 2 means the hash changed between calls, and 1 that a thread or the handler
    // appeared. The child leaves through _Exit, so no static destructors run.
    EXPECT_EXIT(
        {
            const std::size_t before = threads_of_process();
            const std::int32_t first = ov_bridge_content_hash();
            for (int i = 0; i < 100; ++i)
                if (ov_bridge_content_hash() != first) std::_Exit(2);
            std::_Exit(threads_of_process() == before && wire::handler_threads() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BridgeEntryPoints, DeliverOutputFreesItsBufferAndCreatesTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needs a child process because an earlier test may already have created the handler. One call
    // passes a real buffer and the other a null one of length zero; afterwards the handler must
    // have one thread for each configured processor.
    EXPECT_EXIT(
        {
            ov_bridge_deliver_output(7, transfer({1, 2, 3}), 3, 3);
            ov_bridge_deliver_output(-1, nullptr, 0, 0);
            std::_Exit(wire::handler_threads() == platform::bridge_runtime::configured_processors() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BridgeEntryPoints, SynchronousDispatchAnswersAFailureAndFreesTheBuffer) {
    ov_bridge_message m = ov_bridge_dispatch_sync(2, transfer({9}), 1, 1);
    ASSERT_NE(m.data, nullptr);
    // The bytes are copied out first, because the reply's memory goes back through the message's
    // own release function on the next line.
    const Bytes reply(m.data, m.data + m.length);
    m.release(m.data, m.length);
    EXPECT_EQ(kind_of(reply), wire::kFailure);
}

// Resets the engine on both sides of a test, so an initialize in one cannot change the answers of
// the next. TearDown runs before the members are destroyed, so the engine is reset before dir_
// goes away.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { ov_ffi::runtime::testing::reset_engine_for_tests(); }
    void TearDown() override { ov_ffi::runtime::testing::reset_engine_for_tests(); }
    test_support::TempDir dir_;
};

TEST_F(Dispatch, CapabilitiesAnswerTheSameBeforeAndAfterInitialize) {
    EXPECT_EQ(call(2), kCapabilitiesReply);
    const std::string db = dir_ / "engine.sqlite";
    EXPECT_EQ(call(9, encoded(db)), (Bytes{0}));  // nothing: the single kind byte
    EXPECT_EQ(call(2), kCapabilitiesReply);
    EXPECT_EQ(kind_of(call(2, {0})), wire::kFailure);  // a surplus byte
}

// An engine refusal arrives as kError with the engine's sentence, unlike kFailure, which the tests
// below expect for malformed calls and thrown exceptions.
TEST_F(Dispatch, FindingsBeforeInitializeAnswerTheEnginesSentence) {
    const Bytes reply = call(6, encoded(std::string("job")));
    EXPECT_EQ(kind_of(reply), wire::kError);
    EXPECT_EQ(text_of(reply), "Initialize the local engine first");
}

// A test's table may leave slots out: calling one fails that call, like any
// fault inside an operation, and the bridge answers the next.
TEST_F(Dispatch, AnEmptySlotOfAnInstalledTableFailsOnlyItsCall) {
    // A copy, so clearing its slot leaves the default table whole. It is declared before the swap
    // and therefore outlives it: the default is back in place before this table is destroyed.
    RuntimeOperations ops = api::engine::default_runtime();
    ops.resume = nullptr;
    RuntimeSwap swap(ops);
    EXPECT_EQ(kind_of(call(20, encoded(std::string("job")))), wire::kFailure);
    EXPECT_EQ(call(2), kCapabilitiesReply);
}

// Runs against an engine that was never initialized, which also shows the order of the checks.
// Functions 14 and 24 answer with the missing confirmation or the repeated id instead of the
// uninitialized sentence, so those two checks come before the engine state is consulted.
TEST_F(Dispatch, TheBoundOperationsAnswerTheEnginesOwnSentences) {
    const auto str = [](const std::string& v) { return encoded(v); };
    const auto strs = [](const api::Strings& v) { return encoded(v); };
    const Bytes yes = {1}, no = {0};
    const std::string uninitialized = "Initialize the local engine first";
    const struct {
        std::int32_t id;
        Bytes args;
        std::string text;
    } cases[] = {
        {5, str("t"), uninitialized},
        {7, str("s"), uninitialized},
        {8, {}, uninitialized},
        {11, cat({str("s"), str("user")}), uninitialized},
        {12, {}, uninitialized},
        {13, str("p"), uninitialized},
        {16, str("c"), uninitialized},
        {18, str("c"), uninitialized},
        {19, {}, uninitialized},
        {20, str("s"), uninitialized},
        {14, cat({str("s"), strs({"a"}), yes}), uninitialized},
        {14, cat({str("s"), strs({"a"}), no}), "Confirm individual reviewed selections"},
        {15, cat({str("f"), str("p"), strs({"x"}), strs({}), yes}), uninitialized},
        {24, cat({str("s"), strs({"a"}), yes}), uninitialized},
        {24, cat({str("s"), strs({"a", "a"}), yes}), "Repeated selection"},
    };
    for (const auto& c : cases) {
        const Bytes reply = call(c.id, c.args);
        EXPECT_EQ(kind_of(reply), wire::kError) << c.id << " " << text_of(reply);
        EXPECT_EQ(text_of(reply), c.text) << c.id;
    }
    // suggestions read no engine state, so they answer before initialisation
    const Bytes suggested = call(23, cat({encoded(std::vector<api::dto::PhotoSelectionMember>{}), strs({}), no}));
    EXPECT_EQ(suggested, (Bytes{wire::kValue, 0, 0, 0, 0})) << text_of(suggested);
}

// A table whose argument-less slots count their runs.
struct Counting {
    // Atomic because the slots run on the bridge's threads while the test thread reads the total.
    std::atomic<int> runs{0};
    RuntimeOperations ops;
    // The slots capture this, so the object must stay in place and outlive any swap that installs
    // its table; the atomic member already prevents copying.
    Counting() {
        // The comma operator counts the run first and then yields an empty JSON array, which
        // reaches the caller as an empty list.
        ops.history_json = [this]() -> Outcome<std::string> { return ++runs, "[]"; };
        ops.resumable_scans_json = [this]() -> Outcome<std::string> { return ++runs, "[]"; };
        ops.paused_photo_jobs = [this]() -> Outcome<std::vector<std::string>> {
            return ++runs, std::vector<std::string>{};
        };
        ops.events_json = [this](std::string_view, std::int64_t) -> Outcome<std::string> { return ++runs, "[]"; };
        ops.cancel = [this](std::string_view) -> Outcome<void> { return ++runs, Outcome<void>{}; };
    }
};

TEST_F(Dispatch, ArgumentlessCallsRunAtLengthZeroAndNotWithASurplusByte) {
    Counting fake;
    RuntimeSwap swap(fake.ops);
    for (const std::int32_t id : {8, 12, 19}) {
        // an empty list: kind 0 and a zero count
        EXPECT_EQ(call(id), (Bytes{0, 0, 0, 0, 0})) << id;
        const Bytes surplus = call(id, {0});
        EXPECT_EQ(kind_of(surplus), wire::kFailure) << id;
        EXPECT_NE(text_of(surplus).find("data length is 1"), std::string::npos) << text_of(surplus);
    }
    // Six calls were made, two for each of the three ids, but the ones with a surplus byte were
    // refused before their slot ran.
    EXPECT_EQ(fake.runs.load(), 3);
}

// Each row breaks one rule of a call, and the run count proves that the refusal came before the
// operation.
TEST_F(Dispatch, MalformedCallsFailWithoutRunning) {
    Counting fake;
    RuntimeSwap swap(fake.ops);
    const Bytes job = encoded(std::string("job"));
    struct Case {
        const char* name;
        std::int32_t id;
        Bytes data;
        // The two lengths are passed to the bridge as written, even where they contradict the
        // data, so a row can state a false length.
        std::int32_t buffer_length;
        std::int32_t data_length;
        bool null_buffer;
    };
    // The encoded job is a 4-byte count and 3 letters, 7 bytes in all. The events row therefore
    // ends where its cursor should begin, and the last row, with four more bytes, is 11 long and
    // leaves nothing for the elements its count announces.
    const Case cases[] = {
        {"events without the cursor", 4, job, 7, 7, false},
        {"negative data length", 1, job, 7, -1, false},
        {"data length above the buffer", 1, job, 7, 8, false},
        {"data with a null buffer", 1, {}, 0, 4, true},
        {"null buffer with a length", 1, {}, 16, 0, true},
        {"function id 0", 0, {}, 0, 0, false},
        {"function id 26", 26, {}, 0, 0, false},
        {"function id -1", -1, {}, 0, 0, false},
        {"invalid UTF-8 in the job id", 1, {2, 0, 0, 0, 0xC3, 0x28}, 6, 6, false},
        {"a count beyond the buffer", 22, cat({job, {0xFF, 0xFF, 0xFF, 0x7F}}), 11, 11, false},
    };
    for (const Case& c : cases) {
        auto [port, reply] = reply_port();
        // The second argument pads the block up to buffer_length. The subtraction is unsigned, so
        // a row with a real buffer must not give a buffer_length below its data size, or it would
        // wrap.
        std::uint8_t* buffer = c.null_buffer ? nullptr : transfer(c.data, c.buffer_length - c.data.size());
        ov_bridge_dispatch(c.id, port, buffer, c.buffer_length, c.data_length);
        const Bytes r = await(reply);
        EXPECT_EQ(kind_of(r), wire::kFailure) << c.name;
        EXPECT_NE(text_of(r), "<no text>") << c.name;
    }
    EXPECT_EQ(fake.runs.load(), 0);
    // the same events call with its cursor runs
    EXPECT_EQ(call(4, cat({job, encoded(std::uint64_t{0})})), (Bytes{0, 0, 0, 0, 0}));
}

// Were each exception to cost the pool a thread, 4 processors would have none left after four
// calls, and the fifth of the six would get no reply before await gives up.
TEST_F(Dispatch, AThrowingJobFailsItsCallAndThePoolGoesOn) {
    RuntimeOperations ops;
    ops.cancel = [](std::string_view) -> Outcome<void> { throw std::runtime_error("broken invariant"); };
    RuntimeSwap swap(ops);
    const std::size_t threads = platform::bridge_runtime::configured_processors();
    for (std::size_t i = 0; i < threads + 2; ++i) {  // more faults than pool threads
        const Bytes r = call(1, encoded(std::string("job")));
        EXPECT_EQ(kind_of(r), wire::kFailure);
        EXPECT_NE(text_of(r).find("broken invariant"), std::string::npos) << text_of(r);
    }
    EXPECT_EQ(call(2), kCapabilitiesReply);
}

void throw_inside() { throw std::logic_error("fault while holding the engine lock"); }

TEST_F(Dispatch, AFaultWhileHoldingTheEngineLockPoisonsItForLaterCalls) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the poisoning lasts for the process
    const std::string db = dir_ / "engine.sqlite";
    // Exit code 1 means initialize failed, 2 that the throwing call was not reported as a failure,
    // and 3 that the later call did not get the poisoned sentence. That later call is a kError:
    // the engine answers it in the ordinary way instead of throwing again.
    EXPECT_EXIT(
        {
            if (call(9, encoded(db)) != Bytes{0}) std::_Exit(1);
            RuntimeOperations ops = api::engine::default_runtime();
            ops.cancel = [](std::string_view) -> Outcome<void> {
                // The exception leaves throw_inside while the lock is held, so it passes through
                // the lock's scope on its way to the bridge.
                ov_ffi::runtime::testing::hold_engine_lock(&throw_inside);
                return {};
            };
            Bytes faulted;
            {
                RuntimeSwap swap(ops);
                faulted = call(1, encoded(std::string("job")));
            }
            if (kind_of(faulted) != wire::kFailure) std::_Exit(2);
            const Bytes later = call(6, encoded(std::string("job")));
            if (kind_of(later) != wire::kError || text_of(later) != "Engine lock poisoned") std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Counts what each port was sent, then hands the message to the test ports.
std::mutex posted_mutex;
// Replies sent per port, guarded by posted_mutex because posts come from several threads at once.
std::map<std::int64_t, int> posted;
// Posts that the port registry turned down. A test polls it while another thread may raise it,
// hence the atomic.
std::atomic<int> refused{0};
bool counting_post(std::int64_t port, ov_bridge_message* m) {
    {
        // The post is counted before it is delivered, so a test that has received its reply also
        // finds it counted. The lock ends before delivery, so the receiver's callback does not run
        // under it.
        std::lock_guard lock(posted_mutex);
        ++posted[port];
    }
    if (PortRegistry::post(port, m)) return true;
    ++refused;
    return false;
}

class CountedPosts : public Dispatch {
protected:
    void SetUp() override {
        Dispatch::SetUp();
        // Must come before the store below. It registers the plain post function once per process,
        // and if the first reply_port() did that later, it would replace counting_post and nothing
        // would be counted.
        bind_test_ports();
        ov_bridge_store_post(&counting_post);
        std::lock_guard lock(posted_mutex);
        posted.clear();
        refused = 0;
    }
    void TearDown() override {
        ov_bridge_shutdown_callback();  // this fixture's registration
        // SetUp stored one function and this line stores another, and each is matched by a
        // shutdown call. The registration from bind_test_ports is not repeated, since its once
        // flag is already spent.
        ov_bridge_store_post(&PortRegistry::post);
        ov_bridge_shutdown_callback();
        Dispatch::TearDown();
    }
};

// Eight threads make 125 calls each. Odd calls run the fake cancel and even ones ask for the
// capabilities, so a reply sent to the wrong port would usually show as the wrong content.
TEST_F(CountedPosts, AThousandConcurrentCallsGetExactlyOneReplyEach) {
    Counting fake;
    RuntimeSwap swap(fake.ops);
    constexpr int kCallers = 8, kEach = 125;
    // Sized in advance so that the threads can write without a lock: no element moves, and each
    // thread fills its own range.
    std::vector<std::future<Bytes>> replies(kCallers * kEach);
    std::vector<std::int64_t> ports(replies.size());
    std::latch start(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t)
        callers.emplace_back([&, t] {
            // Holds every caller until all eight are ready, so that their calls overlap.
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                // Thread 2 at step 5 gets 2 * 125 + 5 = 255; no two threads share an index.
                const std::size_t k = static_cast<std::size_t>(t * kEach + i);
                auto [port, reply] = reply_port();
                ports[k] = port;
                replies[k] = std::move(reply);
                const Bytes args = k % 2 ? encoded(std::string("job")) : Bytes{};
                ov_bridge_dispatch(k % 2 ? 1 : 2, port, transfer(args), static_cast<std::int32_t>(args.size()),
                                   static_cast<std::int32_t>(args.size()));
            }
        });
    for (auto& c : callers) c.join();
    for (std::size_t k = 0; k < replies.size(); ++k) {
        const Bytes r = await(replies[k]);
        EXPECT_EQ(r, k % 2 ? Bytes{0} : kCapabilitiesReply) << k;
    }
    // Only the odd half reaches a counting slot, which makes 500 runs.
    EXPECT_EQ(fake.runs.load(), kCallers * kEach / 2);
    std::lock_guard lock(posted_mutex);
    EXPECT_EQ(posted.size(), replies.size());
    // Indexing the map yields 0 for a port that was never posted to, so a lost reply fails here
    // just as a doubled one does.
    for (const std::int64_t port : ports) EXPECT_EQ(posted[port], 1) << port;
    EXPECT_EQ(refused.load(), 0);
}

TEST_F(CountedPosts, AReplyToAClosedPortIsFreedWithAWarningAfterTheJobRanToItsEnd) {
    // Keeps the job waiting until the port is closed, so its reply cannot slip out earlier. The
    // latch, the flag and the table are declared before the swap, because the running job refers
    // to them.
    std::latch closed(1);
    std::atomic<bool> finished{false};
    RuntimeOperations ops;
    ops.cancel = [&](std::string_view) -> Outcome<void> {
        closed.wait();
        finished = true;
        return {};
    };
    RuntimeSwap swap(ops);
    ::testing::internal::CaptureStderr();
    auto [port, reply] = reply_port();
    const Bytes args = encoded(std::string("job"));
    ov_bridge_dispatch(1, port, transfer(args), static_cast<std::int32_t>(args.size()),
                       static_cast<std::int32_t>(args.size()));
    PortRegistry::close(port);
    closed.count_down();
    // Waits up to 3000 times 10 ms, about 30 seconds, for the refused post. No reply can arrive on
    // a closed port, so this counter is the sign that the job has ended.
    for (int i = 0; i < 3000 && refused.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished.load());
    // Exactly one refusal: the undeliverable reply had not been posted a second time.
    EXPECT_EQ(refused.load(), 1);
    EXPECT_NE(err.find("reply to port " + std::to_string(port) + " could not be delivered"), std::string::npos) << err;
}

}  // namespace
}  // namespace ov_bridge::testing
