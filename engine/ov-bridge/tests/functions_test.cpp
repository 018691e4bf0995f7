/*
 * Checks the numbered bridge functions from encoded arguments to encoded reply, against a runtime
 * that only records and answers. A test builds a FakeRuntime, puts its operations in place with a
 * RuntimeSwap, then sends bytes through call() or calls the engine function directly. The table in
 * functions() pairs an id and its arguments with the call the runtime should see and the record
 * that should come back; one test walks it for answers, another for failures. Further tests feed
 * chosen JSON answers to single operations, or check the text sent to the runtime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "bridge_support.hpp"
#include "ov_bridge/dispatch.hpp"

namespace ov_bridge::testing {
namespace {

using namespace api::dto;
using api::Strings;
namespace engine = api::engine;
using engine::Outcome;
using engine::RuntimeOperations;

// The comma goes in only once the result holds text, so {"/b", "/a"} gives "/b,/a". A leading
// empty string leaves no trace: {"", "a"} gives "a", so use non-empty items where the count
// matters.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
    return s;
}

// A runtime that notes each call with its arguments and answers what the
// test set for that operation (or fails with `failure` when set).
struct FakeRuntime {
    // Guards the call log: answer() holds it while noting a call and last() while reading.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Keyed by the operation's name without its arguments, and consulted only for operations that
    // answer text.
    std::map<std::string, std::string> answers;
    // While set, it wins over answers and defaults, but the call is still noted.
    std::optional<std::string> failure;
    RuntimeOperations ops;

    // The call is noted before the failure check, so a refused call still shows in last(). A text
    // from answers replaces the default only where T is std::string; for a list, a record or the
    // int used by done() the lookup is compiled out, and only failure can change the outcome.
    template <class T>
    Outcome<T> answer(const std::string& name, const std::string& call, T value) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        if (failure) return std::unexpected(*failure);
        if constexpr (std::is_same_v<T, std::string>)
            if (auto it = answers.find(name); it != answers.end()) return it->second;
        return value;
    }
    // Goes through answer() so that an operation without a result shares the log, the lock and the
    // failure. The 0 is dropped, and the empty name is not looked up because T is int.
    Outcome<void> done(const std::string& call) {
        auto a = answer<int>("", call, 0);
        if (!a) return std::unexpected(a.error());
        return {};
    }
    // The call text doubles as the name without effect: T is a vector, so answers is not consulted
    // and the list given here is what comes back unless failure is set.
    Outcome<std::vector<std::string>> list(const std::string& call, std::vector<std::string> v) {
        return answer(call, call, std::move(v));
    }

    // The operations capture this, so the object has to stay where it was built and outlive
    // whatever runs them; the mutex member already rules out copying and moving. Each operation
    // writes its name and arguments separated by spaces, with booleans as 1 or 0, and functions()
    // repeats that exact text, so a change of format has to be made in both places.
    FakeRuntime() {
        using sv = std::string_view;
        using strings = const std::vector<std::string>&;
        // Copies the view, so the log does not depend on the caller's buffer after the call
        // returns.
        auto s = [](sv v) { return std::string(v); };
        ops.cancel = [=, this](sv j) { return done("cancel " + s(j)); };
        ops.configure_worker = [=, this](sv w, sv h) { return done("configure_worker " + s(w) + " " + s(h)); };
        // The cursor is signed here although the bridge function takes an unsigned one, so the
        // clamping under test has to happen before this point.
        ops.events_json = [=, this](sv j, std::int64_t c) {
            return answer<std::string>("events_json", "events_json " + s(j) + " " + std::to_string(c), "[]");
        };
        ops.execute_tool_cleanup_json = [=, this](sv j) {
            return answer<std::string>("execute_tool_cleanup_json", "execute_tool_cleanup_json " + s(j), "{}");
        };
        ops.findings_json = [=, this](sv j) {
            return answer<std::string>("findings_json", "findings_json " + s(j), "[]");
        };
        // Answers a ready record instead of JSON text, so a test cannot change it through answers.
        // Row 25 expects the same values: 7, false, an empty list and the one entry "gone".
        ops.finding_changes = [=, this](sv j, std::uint64_t since) {
            return answer<engine::RuntimeFindingChanges>("", "finding_changes " + s(j) + " " + std::to_string(since),
                                                         {7, false, "[]", {"gone"}});
        };
        ops.folder_photo_sources = [=, this](sv j) {
            return answer<std::string>("folder_photo_sources", "folder_photo_sources " + s(j), "[]");
        };
        ops.history_json = [=, this] { return answer<std::string>("history_json", "history_json", "[]"); };
        ops.initialize = [=, this](sv p) { return done("initialize " + s(p)); };
        // The names are not in alphabetical order, so a bridge that sorted them would fail row 10.
        ops.installed_owner_candidates = [=, this](sv j) {
            return list("installed_owner_candidates " + s(j), {"com.b", "com.a"});
        };
        ops.pause = [=, this](sv j, sv r) { return done("pause " + s(j) + " " + s(r)); };
        ops.paused_photo_jobs = [=, this] { return list("paused_photo_jobs", {"p1"}); };
        ops.photo_cleanup_assets = [=, this](sv j) { return list("photo_cleanup_assets " + s(j), {"a1", "a2"}); };
        ops.prepare_cleanup_json = [=, this](sv j, sv ids, bool c) {
            return answer<std::string>("prepare_cleanup_json",
                                       "prepare_cleanup_json " + s(j) + " " + s(ids) + " " + std::to_string(c), "{}");
        };
        ops.prepare_folder_photo_cleanup_json = [=, this](sv f, sv p, sv ids, strings keeps, bool c) {
            return answer<std::string>("prepare_folder_photo_cleanup_json",
                                       "prepare_folder_photo_cleanup_json " + s(f) + " " + s(p) + " " + s(ids) + " " +
                                           joined(keeps) + " " + std::to_string(c),
                                       "{}");
        };
        ops.prepare_restore_json = [=, this](sv id) {
            return answer<std::string>(
                "prepare_restore_json", "prepare_restore_json " + s(id),
                R"({"sessionId":"s","entries":[],"skipped":[],"requiresNativeNoReplaceMove":true})");
        };
        // Answers a bare text rather than JSON. Row 17 expects it between the job and the roots,
        // which the bridge takes from its own arguments.
        ops.prepare_scan = [=, this](sv j, strings roots) {
            return answer<std::string>("prepare_scan", "prepare_scan " + s(j) + " " + joined(roots),
                                       std::string(64, 'a'));
        };
        // Holds just three keys; row 18 expects the others back as absent values, an empty list,
        // zeros and empty extras.
        ops.recovery_json = [=, this](sv id) {
            return answer<std::string>("recovery_json", "recovery_json " + s(id),
                                       R"({"id":"s","awaitingBytes":0,"awaitingBytesKnown":true})");
        };
        ops.resumable_scans_json = [=, this] {
            return answer<std::string>("resumable_scans_json", "resumable_scans_json", "[]");
        };
        // Only the checkpoint is given, with revalidation_required false, yet row 20 expects a
        // true flag just before the extras: requiresRevalidation defaults to true and does not
        // follow the checkpoint.
        ops.resume = [=, this](sv j) {
            return answer<std::string>(
                "resume", "resume " + s(j),
                R"({"checkpoint":{"job_id":"j","revision":1,"revalidation_required":false,"payload":{}}})");
        };
        ops.start_scan = [=, this](sv j, sv t) { return done("start_scan " + s(j) + " " + s(t)); };
        ops.submit_installed_owners = [=, this](sv j, strings ids) {
            return done("submit_installed_owners " + s(j) + " " + joined(ids));
        };
        ops.suggested_selections = [=, this](sv members, strings keeps, bool varied) {
            return list("suggested_selections " + s(members) + " " + joined(keeps) + " " + std::to_string(varied),
                        {"a2"});
        };
        ops.validate_cleanup_json = [=, this](sv j, sv ids, bool c) {
            return answer<std::string>("validate_cleanup_json",
                                       "validate_cleanup_json " + s(j) + " " + s(ids) + " " + std::to_string(c), "{}");
        };
    }
    // Gives the newest call, or an empty text when there was none. Read it right after the call it
    // is meant to check, as the next one hides it.
    std::string last() {
        std::lock_guard lock(mutex);
        return calls.empty() ? "" : calls.back();
    }
};

Bytes str(const std::string& s) { return encoded(s); }
Bytes strs(const Strings& v) { return encoded(v); }
Bytes flag(bool b) { return {static_cast<std::uint8_t>(b)}; }

// One row of the table. The kind byte is left out of reply_value and put back by the test before
// comparing, so an empty reply_value means the reply is that byte alone.
struct Function {
    std::int32_t id;
    Bytes args;
    std::string call;   // what the runtime was asked
    Bytes reply_value;  // what follows the kind byte 0
};

// JSON has no NaN, so diversity is expected as null in kMemberJson. The keys there are in
// alphabetical order, not in the order of the struct.
const PhotoSelectionMember kMember{"a1", true, 0.5, std::numeric_limits<double>::quiet_NaN(), false, true, false, true};
const std::string kMemberJson =
    R"([{"diversity":null,"favorite":true,"globalKeeperAnchor":true,"id":"a1","protected":false,"qualityOnly":true,)"
    R"("score":0.5,"utilityOnly":false}])";

// The ids run from 1 to 25 without 2, which makes 24 rows; the first test checks that number.
std::vector<Function> functions() {
    // A list starts with its count in four bytes, so an empty one is four zero bytes.
    const Bytes empty_list = {0, 0, 0, 0};
    // The record for a plan answered as "{}": two absent values, two empty lists and empty extras.
    // Rows 14, 15 and 24 share it.
    const Bytes empty_plan = cat({{0}, {0}, empty_list, empty_list, str("{}")});
    // Mirrors the checkpoint in the fake's resume answer, so the two have to change together.
    const Bytes checkpoint = cat({str("j"), encoded(std::uint64_t{1}), {0}, empty_list, {0}, str("{}")});
    // Row 4 sends the largest unsigned cursor and expects the largest signed one. In rows 14, 15
    // and 24 the ids reach the runtime as a JSON array, so a quote inside an id is escaped, while
    // the keeps of row 15 stay a list that joined() prints as k1,k2. Lists such as b, a and /b, /a
    // keep the order they were sent in.
    return {
        {1, str("j"), "cancel j", {}},
        {3, cat({str("/w"), str("/h")}), "configure_worker /w /h", {}},
        {4, cat({str("j"), encoded(std::numeric_limits<std::uint64_t>::max())}), "events_json j 9223372036854775807",
         empty_list},
        {5, str("t"), "execute_tool_cleanup_json t", {}},  // answer set per case below
        {6, str("j"), "findings_json j", empty_list},
        {7, str("s"), "folder_photo_sources s", empty_list},
        {8, {}, "history_json", empty_list},
        {9, str("/db"), "initialize /db", {}},
        {10, str("s"), "installed_owner_candidates s", strs({"com.b", "com.a"})},
        {11, cat({str("j"), str("thermal_pressure")}), "pause j thermal_pressure", {}},
        {12, {}, "paused_photo_jobs", strs({"p1"})},
        {13, str("p"), "photo_cleanup_assets p", strs({"a1", "a2"})},
        {14, cat({str("s"), strs({"b", "a\""}), flag(true)}), R"(prepare_cleanup_json s ["b","a\""] 1)", empty_plan},
        {15, cat({str("f"), str("p"), strs({"x"}), strs({"k1", "k2"}), flag(false)}),
         R"(prepare_folder_photo_cleanup_json f p ["x"] k1,k2 0)", empty_plan},
        {16, str("s"), "prepare_restore_json s", cat({str("s"), empty_list, empty_list, {1}})},
        {17, cat({str("j"), strs({"/b", "/a"})}), "prepare_scan j /b,/a",
         cat({str("j"), str(std::string(64, 'a')), strs({"/b", "/a"})})},
        {18, str("s"), "recovery_json s",
         cat({str("s"), {0}, {0}, {0}, empty_list, encoded(std::uint64_t{0}), {1}, {0}, {0}, str("{}")})},
        {19, {}, "resumable_scans_json", empty_list},
        {20, str("j"), "resume j", cat({{0}, empty_list, {0}, {0}, checkpoint, {0}, {0}, {1}, str("{}")})},
        {21, cat({str("j"), str("tok")}), "start_scan j tok", {}},
        {22, cat({str("s"), strs({"com.a"})}), "submit_installed_owners s com.a", {}},
        {23, cat({encoded(std::vector<PhotoSelectionMember>{kMember}), strs({"k"}), flag(true)}),
         "suggested_selections " + kMemberJson + " k 1", strs({"a2"})},
        {24, cat({str("s"), strs({"a"}), flag(false)}), R"(validate_cleanup_json s ["a"] 0)", empty_plan},
        {25, cat({str("j"), encoded(std::uint64_t{5})}), "finding_changes j 5",
         cat({encoded(std::uint64_t{7}), {0}, empty_list, strs({"gone"})})},
    };
}

// The key "unread" has no place in the record, so it has to be dropped without an error.
// ToolReceiptStatesAndExitStatusBounds edits this text by search, so "-1" and "\"partial\"" should
// each appear once.
const std::string kReceipt =
    R"({"jobId":"t","findingId":"f","state":"partial","exitStatus":-1,"remainingKnown":true,"remainingSnapshot":null,
        "emptyContents":false,"error":null,"recovery":"regenerates","awaitingTrash":false,"requiresAttention":true,
        "unread":1})";

TEST(Functions, EveryFunctionReachesItsRuntimeOperationAndAnswersItsRecord) {
    FakeRuntime fake;
    fake.answers["execute_tool_cleanup_json"] = kReceipt;
    RuntimeSwap swap(fake.ops);
    // The state is a four-byte index, low byte first, into deleted, cleared, partial, failed, so
    // partial is 2. The exit status -1 is four 0xFF bytes. The single zeros for the snapshot and
    // the error mean absent; the other single bytes are flags.
    const Bytes receipt = cat(
        {str("t"), str("f"), {2, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {1}, {0}, {0}, {0}, str("regenerates"), {0}, {1}});
    auto all = functions();
    // A new row needs this count raised too; without the check, a lost row would go unnoticed
    // because the loop would just run shorter.
    ASSERT_EQ(all.size(), 24u);
    for (auto& f : all) {
        // The table leaves this record empty because it depends on the receipt set above.
        if (f.id == 5) f.reply_value = receipt;
        const Bytes reply = call(f.id, f.args);
        EXPECT_EQ(reply, cat({{wire::kValue}, f.reply_value})) << f.id << " " << text_of(reply);
        EXPECT_EQ(fake.last(), f.call) << f.id;
    }
}

// Row 5 needs no receipt here, because the fake checks failure before it looks for an answer. The
// reply has to carry the error kind and the sentence with nothing added, whichever function was
// called.
TEST(Functions, TheRuntimesSentencePassesUnchanged) {
    FakeRuntime fake;
    fake.failure = "Scan authority unavailable; prepare a new scan";
    RuntimeSwap swap(fake.ops);
    for (const auto& f : functions()) {
        const Bytes reply = call(f.id, f.args);
        EXPECT_EQ(kind_of(reply), wire::kError) << f.id;
        EXPECT_EQ(text_of(reply), *fake.failure) << f.id;
    }
}

// One operation's answer as the runtime gave it, read by that operation.
template <class F>
auto with_answer(const std::string& operation, const std::string& text, F&& f) {
    // The order of declaration matters: swap is destroyed before fake, whose address the
    // operations hold. Each use gets a new fake, so no answer carries over. The result is returned
    // by value and must not refer to the fake.
    FakeRuntime fake;
    fake.answers[operation] = text;
    RuntimeSwap swap(fake.ops);
    return f();
}

// A member without outer braces, so a test can put other keys before or after it. Here
// revalidation_required is true, unlike in the fake's default answer.
const std::string kCheckpoint = R"("checkpoint":{"job_id":"j","revision":1,"revalidation_required":true,"payload":{}})";

// Missing flags do not share one default: workerStarted and nativeStartRequired become false,
// while requiresRevalidation becomes true, the cautious choice when the runtime says nothing.
TEST(Functions, ResumeDefaults) {
    auto resume = [](const std::string& answer) {
        return with_answer("resume", answer, [] { return engine::resume("j"); });
    };
    const auto plain = resume("{" + kCheckpoint + "}").value();
    EXPECT_FALSE(plain.workerStarted);
    EXPECT_FALSE(plain.nativeStartRequired);
    EXPECT_TRUE(plain.requiresRevalidation);
    EXPECT_TRUE(plain.roots.empty());
    // Null counts as missing and gives true, but an explicit false stands even though the
    // checkpoint itself says true.
    EXPECT_TRUE(resume("{" + kCheckpoint + R"(,"requiresRevalidation":null})").value().requiresRevalidation);
    EXPECT_FALSE(resume("{" + kCheckpoint + R"(,"requiresRevalidation":false})").value().requiresRevalidation);
    // A missing checkpoint and a null one give different sentences: the first is reported as a
    // missing key, the second as a value that is not an object.
    EXPECT_EQ(resume(R"({"roots":[]})").error().text, "Bridge response missing checkpoint");
    EXPECT_EQ(resume(R"({"checkpoint":null})").error().text, "Bridge response must be an object");
    const auto photos =
        resume(R"({"mode":"photos","jobId":"p","nativeStartRequired":true,"eventCursor":7,)" + kCheckpoint +
               R"(,"status":"awaitingNativeRevalidation","requiresFreshEnumeration":true})")
            .value();
    EXPECT_FALSE(photos.workerStarted);
    EXPECT_TRUE(photos.nativeStartRequired);
    EXPECT_EQ(photos.eventCursor, 7u);
    // Keys with a typed field, such as mode and eventCursor, are gone from the extras; the two
    // left over come out in alphabetical order, not in the order of the answer.
    EXPECT_EQ(photos.extras, R"({"requiresFreshEnumeration":true,"status":"awaitingNativeRevalidation"})");
}

TEST(Functions, ToolReceiptStatesAndExitStatusBounds) {
    auto receipt = [](std::string text) {
        return with_answer("execute_tool_cleanup_json", text, [] { return engine::execute_tool_cleanup("t"); });
    };
    // Changes the first match only. The text searched for has to be present, since replace()
    // throws when find() gives npos.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string s = kReceipt;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const auto ok = receipt(kReceipt).value();
    EXPECT_EQ(ok.state, ToolOutcome::partial);
    EXPECT_EQ(ok.exitStatus, -1);
    EXPECT_FALSE(ok.remainingSnapshot);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(receipt(replaced("\"partial\"", "\"gone\"")).error().text,
              "Invalid bridge state: unknown variant `gone` of ToolOutcome, expected one of `deleted`, `cleared`, "
              "`partial`, `failed`");
    // The exit status is a signed 32-bit number: 2147483647 is accepted, while one more, or one
    // below -2147483648, is refused with the number in the sentence instead of being wrapped.
    EXPECT_EQ(receipt(replaced("-1", "2147483648")).error().text,
              "Invalid bridge exitStatus: invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(receipt(replaced("-1", "-2147483649")).error().text,
              "Invalid bridge exitStatus: invalid value: integer `-2147483649`, expected i32");
    EXPECT_EQ(receipt(replaced("-1", "2147483647")).value().exitStatus, 2147483647);
    EXPECT_EQ(receipt(replaced("-1", "1.5")).error().text,
              "Invalid bridge exitStatus: invalid type: floating point `1.5`, expected i32");
}

TEST(Functions, RestoreRecoveryAndResumableScans) {
    auto restore = [](const std::string& text) {
        return with_answer("prepare_restore_json", text, [] { return engine::prepare_restore("s"); });
    };
    EXPECT_EQ(restore(R"({"entries":[],"sessionId":"s","requiresNativeNoReplaceMove":true})").error().text,
              "Bridge response missing skipped");
    // The unknown key x inside a skipped entry is ignored, so only the id and the reason are
    // compared.
    EXPECT_EQ(restore(R"({"entries":[],"skipped":[{"id":"e","reason":"r","x":1}],"sessionId":"s",
                          "requiresNativeNoReplaceMove":false})")
                  .value()
                  .skipped,
              (std::vector<SkippedRestore>{{"e", "r"}}));

    // Two kinds of absence in one answer: a missing restorable stays empty and missing items
    // become an empty list. The key requiresAttention has no typed field here and lands in the
    // extras, although a tool receipt does have one.
    const auto recovery = with_answer("recovery_json", R"({"id":"s","awaitingBytes":1,"awaitingBytesKnown":false,
        "requiresAttention":true})",
                                      [] { return engine::recovery("s"); });
    ASSERT_TRUE(recovery.has_value());
    EXPECT_FALSE(recovery->restorable);  // none, not false
    EXPECT_TRUE(recovery->items.empty());
    EXPECT_EQ(recovery->extras, R"({"requiresAttention":true})");

    const std::string scan =
        R"({"jobId":"j","status":"paused","roots":["/a"],"rootParents":[],"updatedMs":5,"requiresFreshEnumeration":false,"resumeAvailable":true})";
    const auto scans = with_answer("resumable_scans_json", "[" + scan + "]", [] { return engine::resumable_scans(); });
    EXPECT_EQ(scans.value(), (std::vector<ResumableScan>{{"j", "paused", {"/a"}, 5, false, true}}));
    std::string rootless = scan;
    // The 15 characters are the whole member with its trailing comma, which keeps the rest valid
    // JSON; otherwise a parse error would hide the sentence expected below.
    rootless.erase(rootless.find(R"("roots":["/a"],)"), 15);
    // The first scan is complete, yet the second one's missing key refuses the whole list.
    EXPECT_EQ(
        with_answer("resumable_scans_json", "[" + scan + "," + rootless + "]", [] { return engine::resumable_scans(); })
            .error()
            .text,
        "Bridge response missing roots");
    EXPECT_EQ(with_answer("history_json", "{}", [] { return engine::history(); }).error().text,
              "invalid type: map, expected a sequence at line 1 column 1");
}

TEST(Functions, ListsAndMembersAsTheRuntimeTakesThem) {
    EXPECT_EQ(engine::members_json({}), "[]");
    // Infinity, like NaN, is sent as null, and a whole number in a floating field keeps its
    // fraction, as 1.0.
    PhotoSelectionMember infinite = kMember;
    infinite.score = std::numeric_limits<double>::infinity();
    infinite.diversity = 1.0;
    EXPECT_EQ(engine::members_json({infinite}),
              R"([{"diversity":1.0,"favorite":true,"globalKeeperAnchor":true,"id":"a1","protected":false,)"
              R"("qualityOnly":true,"score":null,"utilityOnly":false}])");
    EXPECT_EQ(engine::ids_json({}), "[]");
    // The accented letter goes through as it is, while the line break becomes a backslash and an
    // n.
    EXPECT_EQ(engine::ids_json({"a", "\u00e9\n"}), "[\"a\",\"\u00e9\\n\"]");
}

// The runtime takes a signed cursor, so values above 9223372036854775807 are held at that number.
// A plain cast would turn 9223372036854775808 into the lowest negative number and so ask for
// events from a very different place.
TEST(Functions, EventsClampTheCursorIntoTheSignedRange) {
    FakeRuntime fake;
    RuntimeSwap swap(fake.ops);
    for (const auto& [cursor, sent] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0"},
             {9223372036854775807ull, "9223372036854775807"},
             {9223372036854775808ull, "9223372036854775807"},
         }) {
        ASSERT_TRUE(engine::events("j", cursor).has_value());
        EXPECT_EQ(fake.last(), "events_json j " + sent);
    }
}

}  // namespace
}  // namespace ov_bridge::testing
