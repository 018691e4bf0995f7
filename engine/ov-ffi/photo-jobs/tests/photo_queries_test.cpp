/*
 * Tests the two photo queries. Suggested selections are worked out from the caller's JSON alone
 * and must answer with no engine and with the lock taken, while folder photo sources are read from
 * the findings a filesystem job left in the store. Both are driven mainly by tables, whose rows
 * each change one detail of an otherwise plain input. The folder tests write their findings
 * through the engine first and then compare the JSON answer with the records put in.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_queries.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class SuggestedSelections : public ov_ffi::testing::EngineTest {};

// Asks the same question twice, first with no engine installed and then while another thread holds
// the engine lock. Both times "a" has the better score and is kept, which leaves "b" as the
// suggestion.
TEST_F(SuggestedSelections, AnswersWithoutAnEngineAndWhileTheLockIsHeld) {
    const std::string members = R"([{"id":"a","score":0.9},{"id":"b","score":0.1}])";
    EXPECT_EQ(suggested_selections(members, {}, false).value(), Ids{"b"});

    test_support::TempDir dir;
    ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir / "engine.sqlite").has_value());
    // One promise reports that the lock is taken, the other tells the thread to let it go.
    std::promise<void> held, release;
    std::thread holder([&] {
        // The lock is a local of the thread's function, so it is held until the wait below ends.
        auto lock = take_engine();
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the query could run before the thread has the lock, and the test would
    // prove nothing.
    held.get_future().wait();
    // A query that needed the lock would hang here, since it is only released below. An EXPECT
    // lets a wrong answer go on to the release and the join; leaving early would destroy a thread
    // that is still joinable and end the program.
    EXPECT_EQ(suggested_selections(members, {}, false).value(), Ids{"b"});
    // Must come before the join, or both threads would wait for each other.
    release.set_value();
    holder.join();
}

// The answer lists the members that are not kept, in input order. A protected, anchored,
// favourite, utility-only or quality-only member is left out of it but does not replace the best
// one: with "a" best and "b" protected, only "c" is suggested. Without scores the first member is
// kept, and with the varied flag the first two of six.
TEST_F(SuggestedSelections, ReadsTheInterfaceMembers) {
    // Rows next to each other often differ in one point. Quality 0.8 stands in for a missing score
    // and beats 0.5, so "b" is suggested; an explicit null score blocks that, and "a" is suggested
    // instead. Flags count only as real booleans for "protected", where text is ignored, while a
    // favourite given as text makes the call fail.
    struct Case {
        const char* name;
        const char* members;
        Ids keeps;
        bool varied;
        std::optional<Ids> answer;  // none: the call fails
    } cases[] = {
        {"empty array", "[]", {}, false, Ids{}},
        {"one member", R"([{"id":"a"}])", {}, false, Ids{}},
        {"whitespace around", " \n[{\"id\":\"a\",\"score\":1},{\"id\":\"b\"}]\t", {}, false, Ids{"b"}},
        {"assetId without id", R"([{"assetId":"x","score":0.1},{"id":"y","score":0.9}])", {}, false, Ids{"x"}},
        {"id wins over assetId",
         R"([{"id":"x","assetId":"q","score":0.1},{"id":"y","score":0.9}])",
         {},
         false,
         Ids{"x"}},
        {"neither id nor assetId", R"([{"score":0.1},{"id":"y"}])", {}, false, std::nullopt},
        {"assetId not text", R"([{"assetId":3},{"id":"y"}])", {}, false, std::nullopt},
        {"quality stands in for score", R"([{"id":"a","quality":0.8},{"id":"b","score":0.5}])", {}, false, Ids{"b"}},
        {"null score beside quality is no score",
         R"([{"id":"a","score":null,"quality":0.8},{"id":"b","score":0.5}])",
         {},
         false,
         Ids{"a"}},
        {"quality that is no number",
         R"([{"id":"a","quality":"high"},{"id":"b","quality":{"x":1}}])",
         {},
         false,
         Ids{"b"}},
        {"protected keeps",
         R"([{"id":"a","score":0.9},{"id":"b","score":0.1,"protected":true},{"id":"c"}])",
         {},
         false,
         Ids{"c"}},
        {"protected as text",
         R"([{"id":"a","score":0.9},{"id":"b","protected":"true"},{"id":"c","protected":1}])",
         {},
         false,
         Ids{"b", "c"}},
        {"global keeper anchor",
         R"([{"id":"a","score":0.9},{"id":"b","globalKeeperAnchor":true},{"id":"c"}])",
         {},
         false,
         Ids{"c"}},
        {"utility only", R"([{"id":"a","score":0.9},{"id":"b","utilityOnly":true},{"id":"c"}])", {}, false, Ids{"c"}},
        {"quality only", R"([{"id":"a","score":0.9},{"id":"b","qualityOnly":true},{"id":"c"}])", {}, false, Ids{"c"}},
        {"manual keep", R"([{"id":"a","score":0.9},{"id":"b"},{"id":"c"}])", {"c", "c"}, false, Ids{"b"}},
        {"manual keep of no member", R"([{"id":"a","score":0.9},{"id":"b"}])", {"zz"}, false, Ids{"b"}},
        {"favorite and isFavorite",
         R"([{"id":"a","favorite":true,"isFavorite":true},{"id":"b"}])",
         {},
         false,
         std::nullopt},
        {"isFavorite alone",
         R"([{"id":"a","score":0.9},{"id":"b","isFavorite":true},{"id":"c"}])",
         {},
         false,
         Ids{"c"}},
        {"favorite not boolean", R"([{"id":"a","favorite":"yes"},{"id":"b"}])", {}, false, std::nullopt},
        {"score text", R"([{"id":"a","score":"0.5"},{"id":"b"}])", {}, false, std::nullopt},
        {"diversity text", R"([{"id":"a","diversity":"far"},{"id":"b"}])", {}, false, std::nullopt},
        {"an object", R"({"id":"a"})", {}, false, std::nullopt},
        {"array then text", R"([{"id":"a"}] x)", {}, false, std::nullopt},
        {"element not an object", R"([["a",false,null,null],{"id":"b"}])", {}, false, std::nullopt},
        {"not JSON", R"([{"id":"a",}])", {}, false, std::nullopt},
        {"six members",
         R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"}])",
         {},
         false,
         Ids{"b", "c", "d", "e", "f"}},
        {"six members varied",
         R"([{"id":"a"},{"id":"b"},{"id":"c"},{"id":"d"},{"id":"e"},{"id":"f"}])",
         {},
         true,
         Ids{"c", "d", "e", "f"}},
    };
    for (const Case& c : cases) {
        auto answer = suggested_selections(c.members, c.keeps, c.varied);
        if (c.answer) {
            // Stops at the first row that fails, as the next line reads the value; the row name
            // tells which one it was.
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
            EXPECT_EQ(*answer, *c.answer) << c.name;
        } else {
            EXPECT_FALSE(answer.has_value()) << c.name;
            // The check above does not stop the test, and reading the error of a call that
            // succeeded is undefined.
            if (!answer) {
                EXPECT_FALSE(answer.error().empty()) << c.name;
            }
        }
    }
}

// Covers a million open brackets, a text above 16 MiB and a plain syntax fault. Each must come
// back as an error the caller can show, without exhausting the stack or the memory.
TEST_F(SuggestedSelections, DeepOrHugeTextIsAnAnswerNotACrash) {
    const std::string deep(1 << 20, '[');
    EXPECT_FALSE(suggested_selections(deep, {}, false).has_value());
    std::string huge = "[";
    const std::string member = R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},)";
    while (huge.size() <= (std::size_t{16} << 20)) huge += member;
    // Closes the array properly, so the refusal cannot come from a syntax fault at the end of the
    // text.
    huge += R"({"id":"b"}])";
    EXPECT_FALSE(suggested_selections(huge, {}, false).has_value());
    // the syntax fault names its place
    const auto bad = suggested_selections("[\n{\"id\":}]", {}, false);
    // The line break after the bracket puts the fault on the second line, which the message has to
    // say.
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("line 2"), std::string::npos) << bad.error();
}

// Starts with an engine but no findings; a test adds them through store(), which plays the part of
// a folder scan.
class FolderPhotoSources : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value());
    }

    // Records all findings in one batch of a running filesystem job named "scan", the id the
    // queries then ask for.
    void store(const std::vector<ov_store::FindingWrite>& findings) {
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE((*lock)->store.create_job("scan", "filesystem").has_value());
        ASSERT_TRUE((*lock)->store.transition_job("scan", ov_store::JobStatus::Running, false).has_value());
        auto r = (*lock)->store.record_batch("scan", json{{"type", "batch"}}, findings, std::nullopt);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    test_support::TempDir dir_;
};

// A record that passes every check unless the path or mode says otherwise. The default mode is
// octal for a regular file, 33188 in decimal, and it is a JSON value so that rows can pass the
// same number as text or as a fraction.
json file(const std::string& path, json mode = 0100644) {
    return {
        {"path", path}, {"snapshot", {{"size", 10}}}, {"identity", {{"mode", mode}, {"inode", 7}}}, {"sizeBytes", 10}};
}

// The extension is taken from the last path part and compared without regard to case, so
// "/a.jpg/x" is dropped and "IMG_0001.JPG" kept. A name that is only ".jpg" has no extension,
// whereas "..jpg" has one. Directories (040755) and symbolic links (0120777) are dropped despite a
// photo extension.
TEST_F(FolderPhotoSources, KeepsUnchangedRegularPhotoFilesInStoreOrder) {
    // The rows built by a function take a record that would be kept and remove or spoil a single
    // field, so that field alone explains why it is dropped.
    struct Case {
        json record;
        bool kept;
    } cases[] = {
        {file("/a/IMG_0001.JPG"), true},
        {file("/a/b.JPEG"), true},
        {file("/a/c.Heic"), true},
        {file("/a/d.TIF"), true},
        {file("/a/e.WebP"), true},
        {file("/a/f.png"), true},
        {file("/a/g.heif"), true},
        {file("/a/h.tiff"), true},
        {file("/a/..jpg"), true},
        {file("/a/x.jfif"), false},
        {file("/a/x.gif"), false},
        {file("/a/x.dng"), false},
        {file("/a/x.raw"), false},
        {file("/a/x.bmp"), false},
        {file("/a/IMG_0001.JPG.mov"), false},
        {file("/a/.jpg"), false},
        {file("/a/x."), false},
        {file("/a.jpg/x"), false},
        {file("/a/x.jp\xc3\xa9g"), false},
        {file("/a/dir.jpg", 040755), false},
        {file("/a/link.jpg", 0120777), false},
        {file("/a/mode-text.jpg", "33188"), false},
        {file("/a/mode-negative.jpg", -32768), false},
        {file("/a/mode-fraction.jpg", 33188.5), false},
        {[] {
             json f = file("/a/no-snapshot.jpg");
             f.erase("snapshot");
             return f;
         }(),
         false},
        {[] {
             json f = file("/a/null-snapshot.jpg");
             f["snapshot"] = nullptr;
             return f;
         }(),
         false},
        {[] {
             json f = file("/a/no-identity.jpg");
             f.erase("identity");
             return f;
         }(),
         false},
        {[] {
             json f = file("/a/path-number.jpg");
             f["path"] = 3;
             return f;
         }(),
         false},
        {file("/a/z.jpeg", 0100600 | 0170000000), true},  // bits above the file type are not looked at
    };
    std::vector<ov_store::FindingWrite> findings;
    json expected = json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Padded to two digits so that the ids sort as text in table order; without it "f10" would
        // come before "f2". This holds for up to 100 rows.
        const std::string id = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        json record = cases[i].record;
        record["id"] = id;
        findings.emplace_back(id, record);
        // The whole record is expected, id included, so the query must hand back what was stored
        // and not a shortened form.
        if (cases[i].kept) expected.push_back(record);
    }
    store(findings);
    auto answer = folder_photo_sources("scan");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Compared as parsed values: the order of the array counts, the order of keys within a record
    // does not.
    EXPECT_EQ(json::parse(*answer), expected);
}

// A job that does not exist is no error and gives the text "[]". Only a missing engine is refused,
// which is why it is removed between the two calls.
TEST_F(FolderPhotoSources, UnknownJobAnswersAnEmptyArrayAndNoEngineRefuses) {
    EXPECT_EQ(folder_photo_sources("no-such-job").value(), "[]");
    testing::reset_engine_for_tests();
    EXPECT_EQ(folder_photo_sources("scan").error(), kNotInitialized);
}

}  // namespace
}  // namespace ov_ffi::runtime
