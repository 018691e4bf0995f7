/*
 * Drives EngineLibrary against the fake engine and checks both directions of the bridge: the bytes
 * of an encoded call, and the result or BridgeError made from a reply. A test scripts the reply in
 * fake_engine::state().answer, calls through binding.api(), and waits for the task. The fake
 * records the call and posts the reply back through the function that init stored. That state is
 * shared by the whole process, so it must be reset before each test, and init must succeed before
 * api() can be used.
 */
#include "orvane_engine/engine_library.hpp"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_engine.hpp"
#include "orvane_engine/api/engine.hpp"
#include "orvane_engine/reply_ports.hpp"
#include "orvane_engine/wire.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane_engine {
namespace {

using tarnwell::qt_test::wait_for;
using Bytes = std::vector<std::uint8_t>;

// Joins literal leading bytes to an encoded tail, so a reply can be written as its action byte
// followed by its payload.
Bytes bytes_of(std::initializer_list<std::uint8_t> head, const Bytes& tail = {}) {
    Bytes out(head);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}
template <class T>
Bytes success(const T& value) {
    // Action 0 marks a successful reply, and the encoded value follows it directly.
    return bytes_of({0}, wire::encode(value));
}

// Fails the test unless the task fails with a BridgeError; its text.
template <class T>
std::string failure_of(Task<T>&& task, BridgeError::Kind* kind = nullptr) {
    // Just BridgeError is caught, so an exception of another type escapes to the calling test and
    // fails it there.
    try {
        wait_for(std::move(task));
    } catch (const BridgeError& e) {
        // The kind is written only on a failure, which is why callers start it from a default
        // value.
        if (kind) *kind = e.kind;
        return e.what();
    }
    // ADD_FAILURE records the problem without leaving the function, so an empty text is still
    // returned and the caller's own checks run too.
    ADD_FAILURE() << "the task did not fail";
    return {};
}

// Each test gets its own unbound EngineLibrary, while the fake behind it is shared by the process.
// Members are destroyed in reverse order, so the binding goes before the library it was
// initialised from.
class Binding : public ::testing::Test {
protected:
    // Drops calls, counters and scripts left by the previous test, including lambdas that captured
    // that test's locals.
    void SetUp() override { fake_engine::reset(); }
    fake_engine::Library library;
    EngineLibrary binding;

    // Kept out of SetUp because several tests need to see the binding unbound or watch init fail.
    void bind() { wait_for(binding.init(library)); }
};

// The error comes from api() itself, before there is any task to wait for, and its text names the
// call that has to come first.
TEST_F(Binding, ACallBeforeInitFailsAtOnceAndSendsNothing) {
    EXPECT_FALSE(binding.bound());
    try {
        binding.api();
        FAIL() << "no error";
    } catch (const BridgeError& e) {
        EXPECT_EQ(e.kind, BridgeError::Kind::state);
        EXPECT_NE(std::string(e.what()).find("EngineLibrary::init"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fake_engine::state().calls.empty());
}

TEST_F(Binding, AHashMismatchNamesBothHashesAndStaysUnbound) {
    // XOR with a nonzero mask flips at least one bit, so this differs from the real hash whatever
    // that hash is.
    fake_engine::state().hash = interface_hash() ^ 0x5a5a;
    BridgeError::Kind kind{};
    const std::string text = failure_of(binding.init(library), &kind);
    EXPECT_EQ(kind, BridgeError::Kind::state);
    EXPECT_NE(text.find(std::to_string(interface_hash())), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(interface_hash() ^ 0x5a5a)), std::string::npos) << text;
    EXPECT_NE(text.find("out of sync"), std::string::npos) << text;
    EXPECT_FALSE(binding.bound());
    // The hash is compared before the post function is handed over, so a library that does not
    // match gets no way to call back into the process.
    EXPECT_EQ(fake_engine::state().store_posts, 0);
    EXPECT_THROW(binding.api(), BridgeError);
    // a later init starts over
    fake_engine::state().hash = interface_hash();
    // The same object is used again: a failed init must leave nothing behind that makes this one
    // count as the second.
    bind();
    EXPECT_TRUE(binding.bound());
}

TEST_F(Binding, ASecondInitFailsAndTheFirstBindingKeepsWorking) {
    // the process's own symbols: this test program exports the fake's names
    wait_for(binding.init());
    EXPECT_EQ(fake_engine::state().store_posts, 1);
    EXPECT_EQ(fake_engine::state().runtimes_started, 1);
    BridgeError::Kind kind{};
    EXPECT_NE(failure_of(binding.init(), &kind).find("twice"), std::string::npos);
    EXPECT_EQ(kind, BridgeError::Kind::state);
    // The refusal comes before any step is repeated, so the post function stored by the first init
    // is still the one in use.
    EXPECT_EQ(fake_engine::state().store_posts, 1);

    // A lone 0 is the full reply to a call without a result: success, with nothing to decode after
    // it.
    fake_engine::state().answer = [](const fake_engine::Dispatched&) { return Bytes{0}; };
    wait_for(binding.api().cancel("job-1"));
    ASSERT_EQ(fake_engine::state().calls.size(), 1u);
    EXPECT_EQ(fake_engine::state().calls[0].id, 1);
}

// Hides one export per round. For the hash and the store function the text also carries the
// library's description and the lookup trace; for the runtime start it only has to name the
// missing symbol.
TEST_F(Binding, AMissingExportFailsTheStepThatNeedsItWithTheLibraryNoteForTheFirstTwo) {
    struct Case {
        const char* hidden;
        bool note;
    };
    for (const Case& c : {Case{"ov_bridge_content_hash", true}, Case{"ov_bridge_store_post", true},
                          Case{"ov_bridge_init_ui_runtime", false}}) {
        SCOPED_TRACE(c.hidden);
        // Each round needs a clean fake and a new EngineLibrary, so that no row sees what the row
        // before it did.
        fake_engine::reset();
        fake_engine::Library partial;
        partial.hidden = {c.hidden};
        EngineLibrary fresh;
        BridgeError::Kind kind{};
        const std::string text = failure_of(fresh.init(partial), &kind);
        EXPECT_EQ(kind, BridgeError::Kind::argument);
        EXPECT_NE(text.find(c.hidden), std::string::npos) << text;
        // Comparing the search result with the flag checks both ways: the note must be there for
        // the first two rows and must be absent for the third.
        EXPECT_EQ(text.find("not loaded correctly") != std::string::npos, c.note) << text;
        if (c.note) {
            EXPECT_NE(text.find("the fake engine of the tests"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("undefined symbol: ") + c.hidden), std::string::npos) << text;
        }
        EXPECT_FALSE(fresh.bound());
    }
}

// The first byte of a reply selects the outcome: 0 is a result, 1 an engine error with its text, 2
// a closed stream, 3 a panic with its text. Another value such as 9 is reported as unsupported
// along with its number. A reply with no bytes has no action to read, so it is a decode failure.
TEST_F(Binding, ReplyActionsBecomeTheirOwnOutcomes) {
    bind();
    struct Case {
        Bytes reply;
        BridgeError::Kind kind;
        std::string text;
    };
    const std::string engine_text = "Initialize the local engine first";
    const Case cases[] = {
        {bytes_of({1}, wire::encode(engine_text)), BridgeError::Kind::engine, engine_text},
        {bytes_of({3}, wire::encode(std::string("index out of range"))), BridgeError::Kind::panic,
         "The engine panicked: index out of range"},
        {Bytes{9}, BridgeError::Kind::unsupported, "Unsupported message (action=9)"},
        {Bytes{2}, BridgeError::Kind::stream_closed, "The reply stream was closed"},
        {Bytes{}, BridgeError::Kind::decode, ""},
        {Bytes{0, 1}, BridgeError::Kind::decode, ""},  // bytes after a result of nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The lambda refers to the row of this round, which works because the reply is asked for
        // and consumed before the loop moves on.
        fake_engine::state().answer = [&](const fake_engine::Dispatched&) { return c.reply; };
        BridgeError::Kind kind{};
        const std::string text = failure_of(binding.api().startScan("job", "token"), &kind);
        EXPECT_EQ(kind, c.kind);
        // An empty text marks the decode rows, where the kind alone is fixed and the wording is
        // left open.
        if (!c.text.empty()) {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(Binding, ArgumentsAreEncodedInOrderIntoAGrowingEngineBuffer) {
    bind();
    // The reply has to match the result type of the call or decoding fails: id 4 returns a list of
    // events, 14 and 15 return a cleanup plan, and the remaining calls made here return nothing.
    fake_engine::state().answer = [](const fake_engine::Dispatched& call) -> std::optional<Bytes> {
        switch (call.id) {
            case 4: return success(dto::List<dto::Event>{});
            case 14:
            case 15: return success(dto::CleanupPlan{});
            default: return Bytes{0};
        }
    };
    // Refers to the vector itself, not to an element, so it stays valid while further calls are
    // appended.
    auto& calls = fake_engine::state().calls;

    // a cursor of 2^63 travels exactly
    const std::uint64_t cursor = std::uint64_t{1} << 63;
    wait_for(binding.api().events("j", cursor));
    Bytes want = wire::encode(std::string("j"));
    // Copies the cursor in host byte order, which equals the wire's order on a little-endian
    // machine. Four length bytes, one letter and these eight make the 13 bytes expected below.
    const auto* c = reinterpret_cast<const std::uint8_t*>(&cursor);
    want.insert(want.end(), c, c + 8);
    EXPECT_EQ(calls.back().args, want);
    EXPECT_EQ(calls.back().capacity, 16);  // 13 bytes: doubled from 8
    EXPECT_EQ(calls.back().written, 13);

    // an empty list is a zero count; the confirmed flag is always true
    wait_for(binding.api().prepareCleanup("j", {}));
    EXPECT_EQ(calls.back().id, 14);
    // Read in order: length 1 in four bytes, the letter j, a four-byte count of 0 for the ids, and
    // the flag byte 1.
    EXPECT_EQ(calls.back().args, bytes_of({1, 0, 0, 0, 'j', 0, 0, 0, 0, 1}));
    wait_for(binding.api().prepareFolderPhotoCleanup("a", "b", {"x"}, {}));
    EXPECT_EQ(calls.back().id, 15);
    EXPECT_EQ(calls.back().args.back(), 1);

    // a long string grows straight to what it needs
    fake_engine::state().resizes.clear();
    const std::string path(300, 'p');
    wait_for(binding.api().initialize(path));
    ASSERT_EQ(fake_engine::state().resizes.size(), 1u);
    // The text needs 4 length bytes plus 300 characters. Doubling 8 gives just 16, so the needed
    // 304 is taken instead, in a single resize.
    EXPECT_EQ(fake_engine::state().resizes[0], (std::pair<std::int32_t, std::int32_t>{8, 304}));
    EXPECT_EQ(calls.back().capacity, 304);
    EXPECT_EQ(calls.back().written, 304);
    EXPECT_EQ(calls.back().args, wire::encode(path));
}

// Three calls are left pending and answered last to first, one correctly, one with a negative
// count and one with a bad enum. Each reply has to reach the call that owns its port, whatever the
// order.
TEST_F(Binding, RepliesDecodeExactlyAndABadOneFailsOnlyItsCall) {
    bind();
    // Path, identity and snapshot stay unset, so the decoded finding must report them as absent.
    dto::Finding bare;
    bare.id = "file-1";
    bare.title = "big.iso";
    bare.category = "Personal files";
    bare.action = dto::FindingAction::trash;
    bare.tier = dto::FindingTier::review;
    // The largest unsigned value shows that the size comes through without being narrowed or
    // turned negative.
    bare.bytes = std::numeric_limits<std::uint64_t>::max();
    bare.bytesKnown = true;
    bare.extras = "{}";

    // A success action followed by a list count of -3. The check further down expects this to read
    // as an empty list, not as an error.
    Bytes negative = {0};
    const std::int32_t minus = -3;
    const auto* m = reinterpret_cast<const std::uint8_t*>(&minus);
    negative.insert(negative.end(), m, m + 4);

    std::vector<std::int64_t> ports;
    fake_engine::state().answer = [&](const fake_engine::Dispatched& call) -> std::optional<Bytes> {
        ports.push_back(call.port);
        return std::nullopt;  // answered below, out of order
    };
    auto good = binding.api().findings("j");
    auto listed = binding.api().pausedPhotoJobs();
    auto bad = binding.api().findings("j");
    // The calls have been dispatched before anything waits on their tasks, so all three ports are
    // known here, in call order.
    ASSERT_EQ(ports.size(), 3u);

    Bytes bad_enum = success(dto::List<dto::Finding>{bare});
    // the tier's index sits after id, title, path flag, category and action
    const std::size_t tier_at = 1 + 4 + (4 + 6) + (4 + 7) + 1 + (4 + 14) + 4;
    // Overwrites the low byte of the index with a number that the tier has no value for.
    bad_enum[tier_at] = 4;
    EXPECT_TRUE(fake_engine::post(ports[2], bad_enum));
    EXPECT_TRUE(fake_engine::post(ports[1], negative));
    // the engine answers from one of its own threads
    std::thread([&] { EXPECT_TRUE(fake_engine::post(ports[0], success(dto::List<dto::Finding>{bare}))); }).join();
    // a port takes one message
    EXPECT_FALSE(fake_engine::post(ports[0], Bytes{0}));
    // A port that no call was given is refused in the same way as one already used.
    EXPECT_FALSE(fake_engine::post(987654321, Bytes{0}));

    const dto::List<dto::Finding> found = wait_for(std::move(good));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bytes, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(found[0].path);
    EXPECT_FALSE(found[0].identity);
    EXPECT_FALSE(found[0].snapshot);
    EXPECT_TRUE(wait_for(std::move(listed)).empty());
    BridgeError::Kind kind{};
    // The failure names the enum type and stays with this call; the two calls before it have
    // already returned their values.
    const std::string text = failure_of(std::move(bad), &kind);
    EXPECT_EQ(kind, BridgeError::Kind::decode);
    EXPECT_NE(text.find("FindingTier"), std::string::npos) << text;
}

// Swaps one enum index inside an otherwise valid reply. The entry is encoded alone to find the
// state's offset, then its patched bytes are put back where the same entry sits in the full plan.
TEST_F(Binding, ACleanupStateOutsideItsValuesFailsTheCall) {
    bind();
    dto::CleanupEntry entry;
    entry.state = dto::CleanupState::aborted;
    dto::CleanupPlan plan;
    plan.entries = dto::List<dto::CleanupEntry>{entry};
    Bytes reply = success(plan);
    // the state is the only 5 in the reply's enum slots; make it 6
    Bytes entry_bytes = wire::encode(entry);
    // Counts back from the end: two one-byte flags and the extras, which take four bytes here as a
    // length without text, then the four bytes of the state's own index.
    const std::size_t state_at = entry_bytes.size() - (1 + 1 + 4) - 4;  // before two flags and extras
    Bytes six = entry_bytes;
    six[state_at] = 6;
    // Guards the offset. If the entry's layout changes, this stops the test before it patches some
    // other field.
    ASSERT_EQ(entry_bytes[state_at], 5);
    // Searching for the entry's bytes avoids a second offset that would depend on the fields of
    // the plan in front of it.
    auto at = std::search(reply.begin(), reply.end(), entry_bytes.begin(), entry_bytes.end());
    ASSERT_NE(at, reply.end());
    std::copy(six.begin(), six.end(), at);
    fake_engine::state().answer = [&](const fake_engine::Dispatched&) { return reply; };
    BridgeError::Kind kind{};
    const std::string text = failure_of(binding.api().prepareCleanup("j", {"a"}), &kind);
    EXPECT_EQ(kind, BridgeError::Kind::decode);
    EXPECT_NE(text.find("CleanupState"), std::string::npos) << text;
}

}  // namespace
}  // namespace orvane_engine

namespace orvane_engine {
namespace {

// The free functions go through EngineLibrary::instance(), not through the separate objects the
// tests above create. The test therefore relies on nothing in this program having initialised that
// instance. It has no fixture, so it resets the fake itself.
TEST(FreeFunctions, FailWithoutSendingWhileTheProcessBindingIsUnbound) {
    fake_engine::reset();
    ASSERT_FALSE(EngineLibrary::instance().bound());
    BridgeError::Kind kind{};
    failure_of(api::engine::prepareCleanup("j", {"a"}), &kind);
    EXPECT_EQ(kind, BridgeError::Kind::state);
    failure_of(api::engine::history(), &kind);
    EXPECT_EQ(kind, BridgeError::Kind::state);
    EXPECT_TRUE(fake_engine::state().calls.empty());
}

}  // namespace
}  // namespace orvane_engine
