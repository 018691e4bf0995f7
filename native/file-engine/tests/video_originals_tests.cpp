/*
 * Follows an original video through two engine calls: inspect_video turns a file into a finding
 * with a snapshot and remembers its id, and validate_compression_original accepts that id, path
 * and digest while the file on disk still matches. The fixture gives a test a fresh engine on a
 * temporary folder, with an emitter that collects the events. The tests read and sometimes edit
 * scan_state directly, because its findings, inspected ids and validated digests are what link the
 * two calls. Refusals are compared by exact text, so new wording in the engine needs the same
 * change here.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include <openssl/sha.h>
#include <ov_base/hex.hpp>
#include <ov_base/uuid.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

constexpr const char* kNotAVideo = "Choose an ordinary video file";
// One text for several causes: a malformed digest, an unknown id, another path text and a changed
// file. kMismatch below is expected when all of these hold but the content has a different digest.
constexpr const char* kVideoChanged = "Original changed or is not the inspected video";
constexpr const char* kMismatch = "Original does not match the compression input. Keep it and prepare a new conversion.";

// Hashes the text in memory in one call, independently of the engine, so the expected digest does
// not come from the code under test.
std::string sha256_of(const std::string& text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return ov_base::to_hex(digest);
}

// Changes a to z and leaves digits and hyphens alone, whatever the locale: "3f-a" becomes "3F-A".
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Text that upper leaves unchanged holds no lower-case letter; is_uuid_text checks the rest of the
// form.
bool upper_case_uuid(const std::string& text) { return ov_base::is_uuid_text(text) && upper(text) == text; }

// Success gives an empty string, so a table row that expects a refusal also fails when the call
// unexpectedly succeeds.
std::string verdict(const Result<nlohmann::json>& result) {
    return result ? std::string() : result.error().description();
}

class VideoOriginals : public ::testing::Test {
protected:
    void SetUp() override {
        engine.settings.emitter = [this](const nlohmann::json& event) { events.push_back(event); };
        write_file(video, content);
    }

    // Dereferences the result unchecked; assert that the inspection succeeded before calling this.
    std::string id_of(const Result<nlohmann::json>& item) const { return (*item)["id"].get<std::string>(); }
    std::vector<nlohmann::json> findings_sent() const {
        std::vector<nlohmann::json> out;
        for (const auto& event : events)
            if (event["type"] == "finding") out.push_back(event);
        return out;
    }

    // Must stay the first member: members are built in order of declaration, and engine and video
    // both take their paths from it.
    TempDir dir;
    OVMacEngine engine{dir.path()};
    std::vector<nlohmann::json> events;
    // 200,003 bytes, with an ending unlike the rest, so a digest that missed the tail would not
    // match.
    const std::string content = std::string(200'000, 'v') + "end";
    // The upper-case extension is deliberate input: inspection has to accept it and keep the
    // name's letter case in the title.
    const std::string video = dir / "Movies/clip.MOV";
};

TEST_F(VideoOriginals, OnlyAnOrdinaryVideoFileIsInspected) {
    write_file(dir / "Movies/clip.mkv", content);
    write_file(dir / "Movies/.mov", content);
    stdfs::create_directories(dir / "Movies/folder.mp4");
    // The link points to a valid video, so the link itself is the reason for the refusal.
    stdfs::create_symlink(video, dir / "Movies/link.mp4");
    // An ordinary file with an accepted extension; what differs is its place, and the expected
    // text is a different one.
    write_file(dir / ".Trash/old.mp4", content);
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {dir / "Movies/clip.mkv", kNotAVideo},
        {dir / "Movies/.mov", kNotAVideo},
        {dir / "Movies/folder.mp4", kNotAVideo},
        {dir / "Movies/link.mp4", kNotAVideo},
        {dir / "Movies/absent.mp4", "Cannot inspect absent.mp4: No such file or directory"},
        {dir / ".Trash/old.mp4", "Could not inspect original video"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(engine.inspect_video(c.path)), c.expected) << c.path;
    // Checked after the whole table, so a finding or id left behind by one of the refused paths
    // would show here.
    EXPECT_TRUE(engine.scan_state.findings.empty());
    EXPECT_TRUE(engine.scan_state.inspected_original_ids.empty());
}

TEST_F(VideoOriginals, AnInspectedVideoBecomesAFindingOfItsOwn) {
    const auto item = engine.inspect_video(video);
    ASSERT_TRUE(item) << item.error().description();
    const std::string id = id_of(item);
    EXPECT_EQ((*item)["title"], "clip.MOV");
    EXPECT_EQ((*item)["path"], video);
    EXPECT_EQ((*item)["category"], "Video original");
    EXPECT_EQ((*item)["tier"], "review");
    EXPECT_EQ((*item)["action"], "trash");
    EXPECT_EQ((*item)["reason"], "Original selected for compression. Remove only after reviewing a verified replacement.");
    ASSERT_TRUE(engine.scan_state.findings.contains(id));
    // Validation needs this snapshot; without it the same file is refused as changed.
    EXPECT_TRUE(engine.scan_state.findings.at(id).snapshot.has_value());
    EXPECT_EQ(engine.scan_state.inspected_original_ids, TextSet{id});
    EXPECT_EQ(engine.settings.accounting_root, dir / "Movies");
    const std::string job = engine.scan_state.scan_job;
    // "inspection-" is 11 characters long. The && keeps substr from running, and throwing, on a
    // text without that prefix.
    EXPECT_TRUE(job.starts_with("inspection-") && upper_case_uuid(job.substr(11))) << job;
    const auto sent = findings_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0]["jobId"], job) << "each inspection has a job of its own";
    EXPECT_TRUE(sent[0]["jobId"].get<std::string>().starts_with("inspection-"));

    // A scan job already set stays.
    OVMacEngine scanned(dir.path());
    scanned.scan_state.scan_job = "SCAN";
    ASSERT_TRUE(scanned.inspect_video(video));
    EXPECT_EQ(scanned.scan_state.scan_job, "SCAN");
}

// The second inspection builds a finding with a new id and sends that one, but stores and returns
// it under the first id. An id the caller already holds therefore stays usable, and the file keeps
// a single finding.
TEST_F(VideoOriginals, InspectingAgainKeepsTheFirstIdAndForgetsItsValidation) {
    const auto first = engine.inspect_video(video);
    ASSERT_TRUE(first);
    const std::string id = id_of(first);
    ASSERT_TRUE(engine.validate_compression_original(id, video, sha256_of(content), ""));
    ASSERT_TRUE(engine.scan_state.validated_original_digests.contains(id));

    const auto second = engine.inspect_video(video);
    ASSERT_TRUE(second);
    EXPECT_EQ(id_of(second), id);
    const auto sent = findings_sent();
    ASSERT_EQ(sent.size(), 2u);
    const std::string fresh = sent[1]["item"]["id"].get<std::string>();
    EXPECT_NE(fresh, id) << "the event carries the builder's new id";
    EXPECT_EQ(engine.scan_state.findings.size(), 1u);
    ASSERT_TRUE(engine.scan_state.findings.contains(id));
    EXPECT_EQ(engine.scan_state.findings.at(id).id, id);
    EXPECT_EQ(engine.scan_state.findings.at(id).json, *second);
    EXPECT_FALSE(engine.scan_state.inspected_original_ids.contains(fresh));
    EXPECT_FALSE(engine.scan_state.validated_original_digests.contains(id)) << "a new compression needs validating again";
}

TEST_F(VideoOriginals, ValidationProvesTheInspectedFileAndRecordsItsDigest) {
    const auto item = engine.inspect_video(video);
    ASSERT_TRUE(item);
    const std::string id = id_of(item);
    const std::string digest = sha256_of(content);
    // The digest goes in as upper case and is expected back, and in the record, in the form
    // sha256_of gives.
    const auto validated = engine.validate_compression_original(id, video, upper(digest), "J");
    ASSERT_TRUE(validated) << validated.error().description();
    EXPECT_EQ(*validated, (nlohmann::json{{"verified", true}, {"id", id}, {"sha256", digest}}));
    EXPECT_EQ(engine.scan_state.validated_original_digests.at(id), digest);

    stdfs::create_directory_symlink(dir / "Movies", dir / "Linked");
    // Each row changes one argument of a call that just succeeded. Dropping one of 64 digits
    // leaves 63, while 63 letters plus "g" has the right length but a bad digit. The two path rows
    // lead to the same file, which shows that the path is compared as text.
    const struct {
        const char* name;
        std::string id, path, digest;
        std::string expected;
    } refusals[] = {
        {"63 digits", id, video, digest.substr(1), kVideoChanged},
        {"not hex", id, video, std::string(63, 'a') + "g", kVideoChanged},
        {"unknown id", "NOT-INSPECTED", video, digest, kVideoChanged},
        {"another text for the same file", id, dir / "Linked/clip.MOV", digest, kVideoChanged},
        {"a path that is not standard", id, dir / "Movies/./clip.MOV", digest, kVideoChanged},
        {"other content", id, video, sha256_of("other"), kMismatch},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(verdict(engine.validate_compression_original(c.id, c.path, c.digest, "J")), c.expected) << c.name;
        // Unlike a new inspection, a refused validation does not erase the digest recorded before.
        EXPECT_EQ(engine.scan_state.validated_original_digests.at(id), digest) << c.name << ": the earlier digest stays";
    }
}

TEST_F(VideoOriginals, AnOriginalChangedSinceItsInspectionIsRefused) {
    const std::string digest = sha256_of(content);
    // Each change runs between inspection and validation, and the digest passed is always that of
    // the original content. The touched row therefore has to be caught by the file's times, not by
    // its bytes.
    const struct {
        const char* name;
        std::function<void(OVMacEngine&, const std::string& id)> change;
        std::string expected;
    } cases[] = {
        {"touched",
         [&](OVMacEngine&, const std::string&) {
             const utimbuf past{1'000'000'000, 1'000'000'000};
             ::utime(video.c_str(), &past);
         },
         kVideoChanged},
        {"grown", [&](OVMacEngine&, const std::string&) { std::ofstream(video, std::ios::app) << "!"; }, kVideoChanged},
        {"a new scan", [](OVMacEngine& e, const std::string&) { e.reset_scan("SCAN"); }, kVideoChanged},
        {"no snapshot", [](OVMacEngine& e, const std::string& id) { e.scan_state.findings.at(id).snapshot.reset(); },
         kVideoChanged},
        {"replaced by a link",
         [&](OVMacEngine&, const std::string&) {
             // The link leads to the very file that was inspected, so a check that followed it
             // would find nothing changed.
             stdfs::rename(video, dir / "Movies/moved.MOV");
             stdfs::create_symlink(dir / "Movies/moved.MOV", video);
         },
         "Symbolic links are not eligible for cleanup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine is shared by the rows but the file is not: what the previous row altered is
        // removed and written anew.
        stdfs::remove(video);
        write_file(video, content);
        const auto inspected = engine.inspect_video(video);
        ASSERT_TRUE(inspected) << inspected.error().description();
        c.change(engine, id_of(inspected));
        EXPECT_EQ(verdict(engine.validate_compression_original(id_of(inspected), video, digest, "")), c.expected);
    }
}

TEST_F(VideoOriginals, ACancelDuringTheDigestEndsTheValidation) {
    const std::string large(3 << 20, 'L');
    write_file(video, large);
    const auto item = engine.inspect_video(video);
    ASSERT_TRUE(item);
    const std::string id = id_of(item);
    // A marker rather than a real digest; it shows that a cancelled validation neither replaces
    // nor removes the entry.
    engine.scan_state.validated_original_digests[id] = "earlier";
    engine.progress_state.last_progress = {};  // the digest's first progress goes out
    // Set after the inspection, so that only the validation meets it. Cancelling from inside the
    // emitter lands while the digest is running, without relying on timing; the id must be the "V"
    // given to the validation.
    engine.settings.emitter = [&](const nlohmann::json& event) {
        if (event["type"] == "progress") engine.cancel("V");
    };
    EXPECT_EQ(verdict(engine.validate_compression_original(id, video, sha256_of(large), "V")), "Cancelled");
    EXPECT_EQ(engine.scan_state.validated_original_digests.at(id), "earlier");
}

}  // namespace
