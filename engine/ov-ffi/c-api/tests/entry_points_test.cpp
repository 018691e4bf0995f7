// The exported entry points, reached by name in the running process as the
// native layer reaches them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/c_api.hpp"
#include "ov_ffi/c_entry_points.h"
#include "ov_ffi/photo_asset_proof.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/runtime_calls.hpp"
#include "ov_ffi/runtime_calls_testing.hpp"
#include "ov_ffi/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::c_api {
namespace {

using nlohmann::json;

// ---- a runtime that records what it was handed --------------------------------

struct Arg {
    // Set for text and raw arguments, so a test can compare addresses; a JSON argument leaves it
    // null and fills value instead.
    const void* pointer = nullptr;
    std::size_t size = 0;
    json value;
};

struct Seen {
    int calls = 0;
    std::vector<Arg> args;  // the buffer arguments, in order
    // Integer arguments are kept apart, so that args lines up index by index with the buffers of
    // the entry point.
    std::vector<std::int64_t> integers;
    bool success = false;
    // what the next call answers
    bool refuse = false;
    // What the metadata function answers when it does not refuse.
    bool cached = false;
    bool throw_under_lock = false;
};
// Global because the recording functions capture nothing; the fixture resets it before each test.
Seen seen;

// Keeps the address and size but not the bytes, which is enough to tell a borrowed buffer from a
// copied one.
void note(Text t) { seen.args.push_back({t.data(), t.size(), json()}); }
void note(Bytes b) { seen.args.push_back({b.data(), b.size(), json()}); }
void note(const json& v) { seen.args.push_back({nullptr, 0, v}); }

// The call is counted before it can throw or refuse, so a count of 0 means the runtime was never
// reached.
Outcome<void> answer() {
    ++seen.calls;
    // The exception starts while the engine lock is held, which is the state the lock failure test
    // needs.
    if (seen.throw_under_lock)
        runtime::testing::hold_engine_lock([] { throw std::runtime_error("internal failure under the engine lock"); });
    if (seen.refuse) return std::unexpected(std::string("refused"));
    return {};
}

// The fold over the comma operator runs left to right, so arguments are noted in parameter order
// before the answer is chosen.
template <class... A>
Outcome<void> record(const A&... a) {
    (note(a), ...);
    return answer();
}

// A table in which each function notes its arguments in seen and answers as seen dictates.
// Functions with integer or flag parameters store those separately and pass only the buffers to
// record.
RuntimeCalls recording_calls() {
    RuntimeCalls c;
    c.abort_resources = [](Text j, Text a) { return record(j, a); };
    c.begin_photo_job = [](Text j) { return record(j); };
    c.finish_resources = [](Text j, Text a, std::uint32_t n) {
        seen.integers.push_back(n);
        return record(j, a);
    };
    c.finish_observations = [](Text j) { return record(j); };
    c.resource_begin = [](Text j, Text a, Text k, std::int32_t type) {
        // Widened to a signed 64-bit value, so a negative type such as -2 keeps its sign.
        seen.integers.push_back(type);
        return record(j, a, k);
    };
    c.resource_chunk = [](Text j, Text a, Text k, Bytes b) { return record(j, a, k, b); };
    c.resource_end = [](Text j, Text a, Text k) { return record(j, a, k); };
    c.submit_cleanup_status = [](Text e, Text p) { return record(e, p); };
    c.invalidate = [](Text i) { return record(i); };
    c.submit_metadata_cached = [](Text j, Text a, json m) -> Outcome<bool> {
        // A refusal is returned before cached is looked at, so refuse wins when both are set.
        if (auto r = record(j, a, m); !r) return std::unexpected(r.error());
        return seen.cached;
    };
    c.submit_observation = [](Text j, Text a, Bytes p, std::uint32_t w, std::uint32_t h, std::uint32_t n, json o) {
        // Stored in the order width, height, then n, which a test later compares as 2, 1, 4.
        seen.integers.insert(seen.integers.end(), {w, h, n});
        return record(j, a, p, o);
    };
    c.pause = [](Text j, Text r) { return record(j, r); };
    c.submit_photo_delete_status = [](Text j, bool success, Text s) {
        // Kept out of args, because the flag is not a buffer and would shift the index of the
        // status text.
        seen.success = success;
        return record(j, s);
    };
    c.submit_running_owners = [](const json& o) { return record(o); };
    c.validate_cleanup_plan = [](const json& e) { return record(e); };
    c.validate_photo_cleanup = [](Text j, const json& s, const json& c, const json& k) { return record(j, s, c, k); };
    return c;
}

// ---- the entry points, found by name ----------------------------------------

enum class Kind { Text, Json, Raw };

struct Buffer {
    const std::uint8_t* pointer;
    std::size_t length;
};

// Read by the table entry at the moment of the call, so a test can vary the flag without a table
// of its own.
std::uint32_t delete_flag = 1;

// One row of the table that drives these tests: args gives the kind of each buffer in order, and
// call casts the looked-up symbol and spreads the buffers over its parameters. Integer parameters
// are fixed inside call, so they do not appear in args.
struct EntryPoint {
    const char* name;
    std::vector<Kind> args;
    std::function<std::int32_t(void*, const std::vector<Buffer>&)> call;
};

// F is the function type taken by decltype from the declaration in the header, so the compiler
// checks each call in the table against the declared signature even though the symbol arrives as
// an untyped pointer.
template <class F>
F* as(void* symbol) {
    return reinterpret_cast<F*>(symbol);
}

// The table is built once and shared by the tests. Its order matters: the lock failure test takes
// the pause entry by its index, 11, so a row added before it moves that index.
const std::vector<EntryPoint>& entry_points() {
    using K = Kind;
    static const std::vector<EntryPoint> all = {
        {"ov_abort_asset_resources",
         {K::Text, K::Text},
         [](void* f, const auto& b) {
             return as<decltype(ov_abort_asset_resources)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length);
         }},
        {"ov_begin_photo_job",
         {K::Text},
         [](void* f, const auto& b) { return as<decltype(ov_begin_photo_job)>(f)(b[0].pointer, b[0].length); }},
        {"ov_finish_asset_resources",
         {K::Text, K::Text},
         [](void* f, const auto& b) {
             // The trailing 3 is the integer the integer test expects to find in seen.
             return as<decltype(ov_finish_asset_resources)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length, 3);
         }},
        {"ov_finish_observations",
         {K::Text},
         [](void* f, const auto& b) { return as<decltype(ov_finish_observations)>(f)(b[0].pointer, b[0].length); }},
        {"ov_resource_begin",
         {K::Text, K::Text, K::Text},
         [](void* f, const auto& b) {
             // A negative type, to show that the sign survives the way to the runtime.
             return as<decltype(ov_resource_begin)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length,
                                                       b[2].pointer, b[2].length, -2);
         }},
        {"ov_resource_chunk",
         {K::Text, K::Text, K::Text, K::Raw},
         [](void* f, const auto& b) {
             return as<decltype(ov_resource_chunk)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length,
                                                       b[2].pointer, b[2].length, b[3].pointer, b[3].length);
         }},
        {"ov_resource_end",
         {K::Text, K::Text, K::Text},
         [](void* f, const auto& b) {
             return as<decltype(ov_resource_end)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length, b[2].pointer,
                                                     b[2].length);
         }},
        {"ov_submit_cleanup_status",
         {K::Text, K::Text},
         [](void* f, const auto& b) {
             return as<decltype(ov_submit_cleanup_status)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length);
         }},
        {"ov_submit_invalidation",
         {K::Text},
         [](void* f, const auto& b) { return as<decltype(ov_submit_invalidation)>(f)(b[0].pointer, b[0].length); }},
        {"ov_submit_metadata",
         {K::Text, K::Text, K::Json},
         [](void* f, const auto& b) {
             return as<decltype(ov_submit_metadata)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length,
                                                        b[2].pointer, b[2].length);
         }},
        {"ov_submit_observation",
         {K::Text, K::Text, K::Raw, K::Json},
         [](void* f, const auto& b) {
             // The integers 2, 1 and 4 sit between the raw buffer and the JSON body, so buffer 3
             // is not the fourth parameter pair in a row.
             return as<decltype(ov_submit_observation)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length,
                                                           b[2].pointer, b[2].length, 2, 1, 4, b[3].pointer,
                                                           b[3].length);
         }},
        {"ov_submit_pause",
         {K::Text, K::Text},
         [](void* f, const auto& b) {
             return as<decltype(ov_submit_pause)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length);
         }},
        {"ov_submit_photo_delete_status",
         {K::Text, K::Text},
         [](void* f, const auto& b) {
             // The flag stands between the two texts in the parameter list, so the status text is
             // buffer 1.
             return as<decltype(ov_submit_photo_delete_status)>(f)(b[0].pointer, b[0].length, delete_flag, b[1].pointer,
                                                                   b[1].length);
         }},
        {"ov_submit_running_owners",
         {K::Json},
         [](void* f, const auto& b) { return as<decltype(ov_submit_running_owners)>(f)(b[0].pointer, b[0].length); }},
        {"ov_validate_cleanup_plan",
         {K::Json},
         [](void* f, const auto& b) { return as<decltype(ov_validate_cleanup_plan)>(f)(b[0].pointer, b[0].length); }},
        {"ov_validate_photo_cleanup",
         {K::Text, K::Json, K::Json, K::Json},
         [](void* f, const auto& b) {
             return as<decltype(ov_validate_photo_cleanup)>(f)(b[0].pointer, b[0].length, b[1].pointer, b[1].length,
                                                               b[2].pointer, b[2].length, b[3].pointer, b[3].length);
         }},
    };
    return all;
}

// Searches the symbols visible in the running process, as a caller that knows only the name would;
// the result is null if the name is not exported.
void* symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

// Borrows from the string, which must outlive the call that gets the pointer.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// A valid argument of each kind.
std::string valid(Kind kind) {
    // The contents only have to pass the checks on each kind of argument, since the recording
    // runtime accepts anything. The raw bytes contain no NUL, so the conversion from a literal
    // keeps both of them.
    switch (kind) {
        case Kind::Text: return "job-1";
        case Kind::Json: return "[]";
        case Kind::Raw: return "\x01\x02";
    }
    return {};
}

// Runs each test against a fresh engine in a temporary folder with the recording table installed.
// Setup resets and initialises the engine before it swaps the table and clears the globals;
// teardown puts the earlier table back and resets the engine again, so neither leaks into the next
// test.
class EntryPoints : public ::testing::Test {
protected:
    void SetUp() override {
        // An earlier test may have left the engine in a state where it refuses every call.
        runtime::testing::reset_engine_for_tests();
        std::filesystem::create_directories(dir_ / "db");
        ASSERT_TRUE(runtime::initialize(dir_ / "db/engine.sqlite").has_value());
        // The table that was there is kept for teardown, which restores it even if the test has
        // swapped the table again.
        previous_ = testing::replace_runtime_calls(recording_calls());
        // Both globals outlive a test, so answers set by the last one must be cleared here.
        seen = Seen{};
        delete_flag = 1;
    }
    void TearDown() override {
        testing::replace_runtime_calls(previous_);
        runtime::testing::reset_engine_for_tests();
    }

    // Calls the entry point with valid arguments, argument `at` replaced.
    std::int32_t call(const EntryPoint& e, std::size_t at = ~std::size_t{0}, Buffer replaced = {}) {
        // Owns the bytes that the buffers point to until the call has returned.
        std::vector<std::string> texts;
        for (Kind k : e.args) texts.push_back(valid(k));
        // Pointers are taken only once texts is complete: growing the vector can move its strings,
        // and a short string moves its characters with it.
        std::vector<Buffer> buffers;
        for (const std::string& t : texts) buffers.push_back({bytes(t), t.size()});
        // The default index is the largest size_t, which no buffer list reaches, so nothing is
        // replaced without an explicit index.
        if (at < buffers.size()) buffers[at] = replaced;
        // Only the recordings are cleared. The chosen answers and the success flag stay, because
        // tests set them just before calling.
        seen.calls = 0;
        seen.args.clear();
        seen.integers.clear();
        return e.call(symbol(e.name), buffers);
    }

    test_support::TempDir dir_;
    RuntimeCalls previous_;
};

// Compares the address found by name with the one the linker bound, then calls each entry point by
// name once with an accepting and once with a refusing runtime.
TEST_F(EntryPoints, AllSixteenAreExportedUnderTheirNames) {
    ASSERT_EQ(entry_points().size(), 16u);
    const std::vector<std::pair<const char*, void*>> linked = {
        {"ov_abort_asset_resources", reinterpret_cast<void*>(&ov_abort_asset_resources)},
        {"ov_begin_photo_job", reinterpret_cast<void*>(&ov_begin_photo_job)},
        {"ov_finish_asset_resources", reinterpret_cast<void*>(&ov_finish_asset_resources)},
        {"ov_finish_observations", reinterpret_cast<void*>(&ov_finish_observations)},
        {"ov_resource_begin", reinterpret_cast<void*>(&ov_resource_begin)},
        {"ov_resource_chunk", reinterpret_cast<void*>(&ov_resource_chunk)},
        {"ov_resource_end", reinterpret_cast<void*>(&ov_resource_end)},
        {"ov_submit_cleanup_status", reinterpret_cast<void*>(&ov_submit_cleanup_status)},
        {"ov_submit_invalidation", reinterpret_cast<void*>(&ov_submit_invalidation)},
        {"ov_submit_metadata", reinterpret_cast<void*>(&ov_submit_metadata)},
        {"ov_submit_observation", reinterpret_cast<void*>(&ov_submit_observation)},
        {"ov_submit_pause", reinterpret_cast<void*>(&ov_submit_pause)},
        {"ov_submit_photo_delete_status", reinterpret_cast<void*>(&ov_submit_photo_delete_status)},
        {"ov_submit_running_owners", reinterpret_cast<void*>(&ov_submit_running_owners)},
        {"ov_validate_cleanup_plan", reinterpret_cast<void*>(&ov_validate_cleanup_plan)},
        {"ov_validate_photo_cleanup", reinterpret_cast<void*>(&ov_validate_photo_cleanup)},
    };
    for (const auto& [name, address] : linked) {
        SCOPED_TRACE(name);
        // Equal addresses show that the name leads to the function declared in the header and not
        // to another symbol of the same name.
        EXPECT_EQ(symbol(name), address);
    }
    // each calls its runtime function once with valid arguments, and answers its refusal with 1
    for (const EntryPoint& e : entry_points()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(call(e), OV_STATUS_DONE);
        EXPECT_EQ(seen.calls, 1);
        // Integers are not in args, so the sizes match only if each buffer was handed on exactly
        // once.
        EXPECT_EQ(seen.args.size(), e.args.size());
        seen.refuse = true;
        EXPECT_EQ(call(e), OV_STATUS_REFUSED);
        // Cleared again, or the next entry point would be refused on its first call.
        seen.refuse = false;
    }
}

struct BufferCase {
    const char* name;
    const std::uint8_t* pointer;
    std::size_t length;
    // True means status 0 and one runtime call; false means a refusal and no runtime call.
    bool accepted;
    json value = nullptr;  // what a JSON argument reads as
};

// Every argument of every entry point: a buffer it cannot take ends the call
// with 1 before the runtime runs; one it takes reaches the runtime unchanged.
class EntryPointArguments : public EntryPoints {
protected:
    // Tries each case at each position of the given kind while the other arguments stay valid, so
    // the result can only come from the replaced one. An entry point with three texts, for
    // example, runs every text case three times.
    void check(Kind kind, const std::vector<BufferCase>& cases) {
        for (const EntryPoint& e : entry_points()) {
            for (std::size_t at = 0; at < e.args.size(); ++at) {
                if (e.args[at] != kind) continue;
                for (const BufferCase& c : cases) {
                    SCOPED_TRACE(std::string(e.name) + " argument " + std::to_string(at) + ": " + c.name);
                    EXPECT_EQ(call(e, at, Buffer{c.pointer, c.length}),
                              c.accepted ? OV_STATUS_DONE : OV_STATUS_REFUSED);
                    // The status alone cannot tell a refused buffer from a refusing runtime; the
                    // call count can.
                    EXPECT_EQ(seen.calls, c.accepted ? 1 : 0);
                    // The expectations above do not stop the test, so this also keeps the index
                    // below inside args when something was not recorded.
                    if (!c.accepted || seen.args.size() != e.args.size()) continue;
                    const Arg& got = seen.args[at];
                    if (kind == Kind::Json) {
                        // JSON reaches the runtime parsed, so it is compared by value and there is
                        // no address to check.
                        EXPECT_EQ(got.value, c.value);
                    } else {
                        EXPECT_EQ(got.size, c.length);
                        // An empty buffer may arrive with another pointer, so its address is not
                        // compared.
                        if (c.length > 0) {
                            EXPECT_EQ(got.pointer, c.pointer);  // borrowed, never copied
                        }
                    }
                }
            }
        }
    }
};

TEST_F(EntryPointArguments, Identifiers) {
    // In the last string 0xC3 opens a two-byte character, but 0x28 is not a continuation byte.
    const std::string at_bound(4096, 'i'), past(4097, 'i'), bad_utf8 = "ab\xC3\x28";
    check(Kind::Text, {
                          {"4,096 bytes", bytes(at_bound), at_bound.size(), true},
                          {"4,097 bytes", bytes(past), past.size(), false},
                          {"null with length 0", nullptr, 0, true},
                          {"null with length 1", nullptr, 1, false},
                          {"invalid UTF-8", bytes(bad_utf8), bad_utf8.size(), false},
                      });
}

// Unlike texts and raw bodies, a JSON body may not be empty, because zero bytes hold no value. The
// rest covers the size limit, text after the first value, encoding and nesting depth.
TEST_F(EntryPointArguments, JsonBodies) {
    // one JSON string filling the body exactly, and one byte more
    std::string at_bound(kMaxBodyBytes, 'b');
    // The quotes replace the first and last byte, so the body keeps its exact size and the parsed
    // string is two characters shorter.
    at_bound.front() = at_bound.back() = '"';
    // A trailing space is allowed in JSON, so only the size can make this body fail.
    std::string past = at_bound + " ";
    // The 128 nested arrays are well formed and closed, so that body is refused for its depth
    // alone.
    const std::string spaced = "  {}\n ", word = "{} x", two = "{}{}", bad_utf8 = "\"\xFF\"",
                      deep = std::string(128, '[') + std::string(128, ']');
    check(Kind::Json, {
                          {"an object between spaces", bytes(spaced), spaced.size(), true, json::object()},
                          {"16 MiB", bytes(at_bound), at_bound.size(), true, at_bound.substr(1, at_bound.size() - 2)},
                          {"one byte past 16 MiB", bytes(past), past.size(), false},
                          {"empty", bytes(spaced), 0, false},
                          {"null with length 0", nullptr, 0, false},
                          {"null with length 1", nullptr, 1, false},
                          {"a value followed by a word", bytes(word), word.size(), false},
                          {"two values", bytes(two), two.size(), false},
                          {"invalid UTF-8", bytes(bad_utf8), bad_utf8.size(), false},
                          {"nested too deep", bytes(deep), deep.size(), false},
                      });
}

// Raw bodies have the same size limit as JSON but no check on their content: a null pointer with
// length 0 passes, and so do bytes that are not UTF-8.
TEST_F(EntryPointArguments, RawBodies) {
    std::string at_bound(kMaxBodyBytes, '\0');
    const std::string past(kMaxBodyBytes + 1, '\0'), not_text = "\xFF\xFE";
    check(Kind::Raw, {
                         {"16 MiB", bytes(at_bound), at_bound.size(), true},
                         {"one byte past 16 MiB", bytes(past), past.size(), false},
                         {"null with length 0", nullptr, 0, true},
                         {"null with length 1", nullptr, 1, false},
                         {"bytes that are not text", bytes(not_text), not_text.size(), true},
                     });
}

TEST_F(EntryPoints, IntegersPassAsTheyAreAndTheDeleteFlagIsOnlyTrueAtOne) {
    const auto& all = entry_points();
    const auto find = [&](std::string_view name) -> const EntryPoint& {
        // Dereferenced without a check, so the name must be in the table.
        return *std::find_if(all.begin(), all.end(), [&](const EntryPoint& e) { return e.name == name; });
    };
    EXPECT_EQ(call(find("ov_finish_asset_resources")), OV_STATUS_DONE);
    EXPECT_EQ(seen.integers, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(call(find("ov_resource_begin")), OV_STATUS_DONE);
    EXPECT_EQ(seen.integers, (std::vector<std::int64_t>{-2}));
    EXPECT_EQ(call(find("ov_submit_observation")), OV_STATUS_DONE);
    EXPECT_EQ(seen.integers, (std::vector<std::int64_t>{2, 1, 4}));

    for (const auto& [flag, success] : {std::pair{0u, false}, {1u, true}, {2u, false}, {0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(flag);
        delete_flag = flag;
        // Preset to the opposite of what is expected, so the check fails if the call never writes
        // it.
        seen.success = !success;
        EXPECT_EQ(call(find("ov_submit_photo_delete_status")), OV_STATUS_DONE);  // never refused for its flag
        EXPECT_EQ(seen.success, success);
    }
    // the flag is read after both texts: a bad status text still refuses
    delete_flag = 2;
    // Argument 1 is the status text; null with length 1 is a buffer that cannot be taken.
    EXPECT_EQ(call(find("ov_submit_photo_delete_status"), 1, {nullptr, 1}), OV_STATUS_REFUSED);
    EXPECT_EQ(seen.calls, 0);

    const EntryPoint& metadata = find("ov_submit_metadata");
    seen.cached = true;
    // The answer true from the runtime becomes a status of its own, distinct from plain success.
    EXPECT_EQ(call(metadata), OV_STATUS_CACHED_ANALYSIS);
    seen.cached = false;
    EXPECT_EQ(call(metadata), OV_STATUS_DONE);
    seen.cached = true;
    seen.refuse = true;
    // With both set the refusal must win, since there is no cached answer to report.
    EXPECT_EQ(call(metadata), OV_STATUS_REFUSED);
}

// Puts the real runtime behind the entry points, so these statuses come from engine state and not
// from the recorder.
TEST_F(EntryPoints, TheEngineRuntimeAnswersThroughThem) {
    testing::replace_runtime_calls(engine_runtime_calls());
    const std::string owners = R"(["Finder","Xcode"])", not_texts = R"([1])", empty_name = R"([""])";
    // The owner list must be an array of names that are not empty: a number or an empty name is
    // refused although the JSON itself is valid.
    EXPECT_EQ(ov_submit_running_owners(bytes(owners), owners.size()), OV_STATUS_DONE);
    EXPECT_EQ(ov_submit_running_owners(bytes(not_texts), not_texts.size()), OV_STATUS_REFUSED);
    EXPECT_EQ(ov_submit_running_owners(bytes(empty_name), empty_name.size()), OV_STATUS_REFUSED);
    const std::string job = "no-such-job", reason = "thermal_pressure";
    // Both texts are valid, so the refusal is about the unknown job.
    EXPECT_EQ(ov_submit_pause(bytes(job), job.size(), bytes(reason), reason.size()), OV_STATUS_REFUSED);
    std::filesystem::create_directories(dir_ / "scan");
    auto token = runtime::prepare_scan("prepared", {dir_ / "scan"});
    ASSERT_TRUE(token.has_value()) << token.error();
    const std::string prepared = "prepared";
    // a prepared job takes no pause
    EXPECT_EQ(ov_submit_pause(bytes(prepared), prepared.size(), nullptr, 0), OV_STATUS_REFUSED);
    // a photo job begun and paused through the entry points
    const std::string photo = "photo-1";
    EXPECT_EQ(ov_begin_photo_job(bytes(photo), photo.size()), OV_STATUS_DONE);
    EXPECT_EQ(ov_submit_pause(bytes(photo), photo.size(), bytes(reason), reason.size()), OV_STATUS_DONE);
    // The job is already paused, so the same call is refused the second time.
    EXPECT_EQ(ov_submit_pause(bytes(photo), photo.size(), bytes(reason), reason.size()), OV_STATUS_REFUSED);
    const std::string entry = "no-such-entry", phase = "didMove", plan = "{}";
    EXPECT_EQ(ov_submit_cleanup_status(bytes(entry), entry.size(), bytes(phase), phase.size()), OV_STATUS_REFUSED);
    // An empty object parses, so it gets past the body check and is refused as a plan.
    EXPECT_EQ(ov_validate_cleanup_plan(bytes(plan), plan.size()), OV_STATUS_REFUSED);
    // the photo job's end and the Photos deletions refuse a job the engine does not have
    for (const char* name : {"ov_finish_observations", "ov_submit_photo_delete_status", "ov_validate_photo_cleanup"}) {
        SCOPED_TRACE(name);
        const auto& all = entry_points();
        // The default arguments name job-1, which this engine never started.
        EXPECT_EQ(call(*std::find_if(all.begin(), all.end(),
                                     [&](const EntryPoint& e) { return e.name == std::string(name); })),
                  OV_STATUS_REFUSED);
    }
    EXPECT_NE(engine_runtime_calls().finish_observations, nullptr);
    EXPECT_NE(engine_runtime_calls().submit_photo_delete_status, nullptr);
    EXPECT_NE(engine_runtime_calls().validate_photo_cleanup, nullptr);
}

// An exception must not cross the C boundary, so it is turned into a status. The engine then stays
// unusable until a reset, which the fixture does around each test.
TEST_F(EntryPoints, AFailureUnderTheEngineLockAnswersTwoAndEveryLaterCallOne) {
    const std::string owners = R"(["Finder"])";
    seen.throw_under_lock = true;
    const EntryPoint& pause = entry_points()[11];
    // Guards the fixed index above against a change in the order of the table.
    ASSERT_STREQ(pause.name, "ov_submit_pause");
    EXPECT_EQ(call(pause), OV_STATUS_INTERNAL);
    seen.throw_under_lock = false;

    // The recorder does not normally touch the engine, so the real runtime is needed to show that
    // the engine now refuses.
    testing::replace_runtime_calls(engine_runtime_calls());
    // The same kind of owner list is accepted by a healthy engine, so the refusal comes from the
    // earlier failure.
    EXPECT_EQ(ov_submit_running_owners(bytes(owners), owners.size()), OV_STATUS_REFUSED);
    for (const EntryPoint& e : entry_points()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(call(e), OV_STATUS_REFUSED);
    }
}

// The photo deletion's current assets are proofs; the runtime reads them, and
// a proof given a member twice never reaches it.
TEST_F(EntryPoints, APhotoProofWithoutManualKeepOrWithAMemberTwiceIsRefused) {
    RuntimeCalls calls = recording_calls();
    calls.validate_photo_cleanup = [](Text, const json&, const json& current, const json&) -> Outcome<void> {
        // This function replaces the recorder's own and does not go through answer, so it counts
        // its calls itself.
        ++seen.calls;
        auto proofs = runtime::read_photo_asset_proofs(current);
        if (!proofs) return std::unexpected(proofs.error());
        return {};
    };
    testing::replace_runtime_calls(calls);
    const std::string job = "photo-cleanup", selected = R"(["a"])", keeps = "[]";
    const auto validate = [&](const std::string& current) {
        // The entry point is called directly here and not through the fixture, so the counter has
        // to be reset by hand.
        seen.calls = 0;
        return ov_validate_photo_cleanup(bytes(job), job.size(), bytes(selected), selected.size(), bytes(current),
                                         current.size(), bytes(keeps), keeps.size());
    };
    EXPECT_EQ(validate(R"({"a":{"id":"a","signature":"s","accessible":true,"favorite":false,"manualKeep":false}})"),
              OV_STATUS_DONE);
    // The short form lists the same five members by position: id, signature, accessible, favorite,
    // manualKeep.
    EXPECT_EQ(validate(R"({"a":["a","s",true,false,false]})"), OV_STATUS_DONE);
    EXPECT_EQ(validate(R"({"a":{"id":"a","signature":"s","accessible":true,"favorite":false}})"), OV_STATUS_REFUSED);
    // Leaving out manualKeep is still valid JSON, so the runtime was reached and the proof reader
    // refused it.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(
        validate(
            R"({"a":{"id":"a","signature":"s","accessible":true,"favorite":false,"favorite":true,"manualKeep":false}})"),
        OV_STATUS_REFUSED);
    // The repeated favorite is caught while the body is parsed, before the runtime is called.
    EXPECT_EQ(seen.calls, 0);
}

// Entry points called from several native threads at once, with the real
// runtime behind them, serialise on the engine lock.
TEST_F(EntryPoints, CallsFromManyThreadsAtOnce) {
    testing::replace_runtime_calls(engine_runtime_calls());
    std::atomic<bool> go = false;
    // The threads only count surprises; the expectation is checked once, after they have all
    // ended.
    std::atomic<int> unexpected = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads are already
        // running.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // Owner and job names differ by thread, so each thread repeats only its own job.
            const std::string owners = "[\"owner-" + std::to_string(t) + "\"]";
            const std::string job = "job-" + std::to_string(t), reason = "system_sleep";
            // Beginning or pausing the same job again may be refused, so both answers count as
            // normal here; an internal failure does not.
            const auto answered = [&](std::int32_t status) {
                if (status != OV_STATUS_DONE && status != OV_STATUS_REFUSED) ++unexpected;
            };
            for (int i = 0; i < 200; ++i) {
                // A valid owner list has no reason to be refused, so here only success will do.
                if (ov_submit_running_owners(bytes(owners), owners.size()) != OV_STATUS_DONE) ++unexpected;
                answered(ov_begin_photo_job(bytes(job), job.size()));
                answered(ov_submit_pause(bytes(job), job.size(), bytes(reason), reason.size()));
            }
        });
    }
    // Released only after all six threads exist, so that their calls overlap.
    go = true;
    // The threads hold references to locals of this test, so they must end before the count is
    // read and the scope closes.
    for (auto& t : threads) t.join();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
}  // namespace ov_ffi::c_api
