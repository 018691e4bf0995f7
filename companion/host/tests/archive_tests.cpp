/*
 * Tests the operations a device sends to the host: beginning, filling, finishing, listing and
 * downloading transfers, and reporting storage. Most calls go through `_dispatch`, and each test
 * then compares the answer with the files, the events and the records in memory. An upload runs
 * from uploadBegin through uploadChunk to uploadFinish, and the recorded offset is the point that
 * retries and restarts continue from. Many tests take a `tree()` snapshot or the event count
 * before bad input, to show that a refusal changes nothing. Save hooks record the order of the
 * disk steps or make one of them fail.
 */
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive_fixture.hpp"
#include "companion_protocol/testing.hpp"

namespace orvane::test {
namespace {

using orvane::companion::testing::SaveStep;
using orvane::companion::testing::ScopedSaveFault;

class Archive : public ArchiveFixture {};

// Metadata whose arrays and objects nest `levels` deep, itself included.
json nested_metadata(std::size_t levels) {
    json inner = "x";
    for (std::size_t i = 1; i < levels; ++i) inner = json::array({inner});
    return json{{"location", inner}};
}

TEST_F(Archive, ListPagesTheDevicesOwnRecordsJobsIncludedByIdWithACursor) {
    EXPECT_EQ(refusal("list", {{"limit", 0}}), "pagination: Page size must be 1 to 20.");
    EXPECT_EQ(refusal("list", {{"limit", 21}}), "pagination: Page size must be 1 to 20.");
    // A real number is refused even when its value is whole and in range.
    EXPECT_EQ(refusal("list", {{"limit", 2.0}}), "pagination: Page size must be 1 to 20.");
    EXPECT_EQ(refusal("list", {{"after", "a.b"}}), "invalid_id: Invalid opaque identifier.");

    // Begun from t119 down to t100, so the ascending order of the page must come from the listing
    // and not from the order of creation.
    for (int i = 19; i >= 0; --i) begin("t" + std::to_string(100 + i), "x");
    begin("theirs", "x", nullptr, other_phone);
    json page = call("list", json::object());
    // The default page holds 20. With exactly 20 records the page is full, but nothing follows it,
    // so there is no cursor. The other device's record is not counted.
    EXPECT_EQ(page["jobs"].size(), 20u);
    EXPECT_TRUE(page["nextCursor"].is_null());
    EXPECT_EQ(page["jobs"][0]["id"], "t100");
    EXPECT_FALSE(page["jobs"][0].contains("owner"));

    // the 21st record is a job of this device
    host->_manifests.put("t999", json{{"id", "t999"}, {"owner", phone}, {"state", "complete"}, {"sourceId", "t100"},
                                      {"preset", "small"}});
    // A null limit works like a missing one. With 21 records the cursor is the last id on this
    // page, t119.
    page = call("list", {{"limit", nullptr}});
    ASSERT_EQ(page["jobs"].size(), 20u);
    EXPECT_EQ(page["nextCursor"], "t119");
    // "after" excludes the cursor itself, so only t999 is left. Its entry carries neither "owner"
    // nor "sourceId".
    page = call("list", {{"after", "t119"}, {"limit", 20}});
    ASSERT_EQ(page["jobs"].size(), 1u);
    EXPECT_EQ(page["jobs"][0], (json{{"id", "t999"}, {"preset", "small"}, {"state", "complete"}}));
    EXPECT_TRUE(page["nextCursor"].is_null());
    EXPECT_EQ(call("list", json::object(), other_phone)["jobs"].size(), 1u);
}

TEST_F(Archive, UploadBeginAnswersRepeatsRefusesConflictsAndChecksTheManifest) {
    // The answer shows the defaults of a new record: kind "original", offset 0 and state
    // "uploading". The owner is in the file but not in the answer.
    const json first = begin("photo-1", "abc", {{"favorite", true}});
    EXPECT_EQ(first, (json{{"id", "photo-1"}, {"kind", "original"}, {"metadata", {{"favorite", true}}},
                           {"name", "photo-1.jpg"}, {"offset", 0}, {"sha256", sha_hex("abc")}, {"size", 3},
                           {"state", "uploading"}}));
    EXPECT_EQ(read_file(data("photo-1")), "");
    EXPECT_EQ(json::parse(read_file(manifest("photo-1")))["owner"], phone);
    // the same file with other metadata answers the stored record
    EXPECT_EQ(begin("photo-1", "abc", {{"favorite", false}}), first);

    const auto before = tree();
    const json good = {{"id", "photo-1"}, {"name", "photo-1.jpg"}, {"size", 3}, {"sha256", sha_hex("abc")}};
    // Each case changes one thing in a valid request, and an empty peer stands for `phone`. Those
    // that use id "n" would create a new record if they were accepted, which the comparison of the
    // tree would show. The last case has both a bad size and bad metadata, and the metadata error
    // is the one reported.
    const struct {
        const char* name;
        json args;
        std::string peer;
        const char* refusal;
    } cases[] = {
        {"other size", with(good, {{"size", 4}}), "", "conflict: Transfer identity does not match."},
        {"other name", with(good, {{"name", "b.jpg"}}), "", "conflict: Transfer identity does not match."},
        {"other device", good, other_phone, "not_found: Transfer or job not found."},
        {"bad id", with(good, {{"id", "a/b"}}), "", "invalid_id: Invalid opaque identifier."},
        {"size 0", with(good, {{"id", "n"}, {"size", 0}}), "", "invalid_manifest: Invalid transfer manifest."},
        {"size too big", with(good, {{"id", "n"}, {"size", kMaxUploadBytes + 1}}), "",
         "invalid_manifest: Invalid transfer manifest."},
        {"size real", with(good, {{"id", "n"}, {"size", 3.0}}), "", "invalid_manifest: Invalid transfer manifest."},
        {"upper digest", with(good, {{"id", "n"}, {"sha256", std::string(64, 'A')}}), "",
         "invalid_manifest: Invalid transfer manifest."},
        {"256 characters", with(good, {{"id", "n"}, {"name", std::string(256, 'n')}}), "",
         "invalid_manifest: Invalid transfer manifest."},
        {"..", with(good, {{"id", "n"}, {"name", ".."}}), "", "invalid_manifest: Invalid transfer manifest."},
        {"a folder", with(good, {{"id", "n"}, {"name", "a/b"}}), "", "invalid_manifest: Invalid transfer manifest."},
        {"bad metadata first", with(good, {{"id", "n"}, {"size", 0}, {"metadata", 5}}), "",
         "metadata: Invalid or oversized photo metadata."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal("uploadBegin", c.args, c.peer), c.refusal) << c.name;
    // Another device is told that the record does not exist, not that it belongs to someone else.
    EXPECT_EQ(refusal("status", {{"id", "photo-1"}}, other_phone), "not_found: Transfer or job not found.");
    EXPECT_EQ(tree(), before);

    // The accepted ends of the name check: an empty name and one of 255 characters, one fewer than
    // the refused length above.
    EXPECT_EQ(call("uploadBegin", with(good, {{"id", "unnamed"}, {"name", ""}}))["name"], "");
    EXPECT_EQ(call("uploadBegin", with(good, {{"id", "long"}, {"name", std::string(255, 'n')}}))["state"], "uploading");
}

TEST_F(Archive, ADataFileLeftWithoutItsRecordIsMovedAsideNeverTruncated) {
    // No upload has begun yet, so the data folder is made here to hold the stray file.
    _privateDirectory(archive() + "/data");
    write_file(data("lost"), "bytes of a lost record");
    begin("lost", "new");
    EXPECT_EQ(read_file(data("lost")), "");
    std::vector<std::string> kept;
    // The name it was moved to has a part in the middle that the test does not fix, so only the
    // start and the end are compared.
    for (const auto& name : names_in(archive() + "/data"))
        if (name.starts_with("lost.") && name.ends_with(".kept")) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(archive() + "/data/" + kept[0]), "bytes of a lost record");
}

TEST_F(Archive, ALinkInPlaceOfTheManifestsFolderIsNeverWrittenThrough) {
    // Begun while the folder is still real, so that the chunk below has a record in memory and
    // fails at the save rather than as an unknown transfer.
    begin("before", "kept");
    const std::string elsewhere = path("elsewhere");
    std::filesystem::create_directory(elsewhere);
    std::filesystem::rename(archive() + "/manifests", path("manifests-moved"));
    // The link leads to an existing, writable folder. A host that followed it would succeed, and
    // its files would appear in `elsewhere`.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (archive() + "/manifests").c_str()), 0);

    EXPECT_TRUE(refusal("uploadBegin", {{"id", "after"}, {"name", "a.jpg"}, {"size", 3}, {"sha256", sha_hex("new")}})
                    .starts_with("generic: "));
    EXPECT_TRUE(refusal("uploadChunk", chunk_args("before", 0, "kept")).starts_with("generic: "));
    EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_F(Archive, UploadChunkStoresRepeatsAndRefusesEachBadChunk) {
    // Two full chunks of 262,144 bytes and a tail of 4 give a size of 524,292.
    const std::string a(kMaxChunkBytes, 'a'), b(kMaxChunkBytes, 'b'), tail = "tail";
    begin("v", a + b + tail);
    EXPECT_EQ(chunk("v", 0, a), (json{{"offset", 262144}}));
    EXPECT_EQ(chunk("v", 262144, b), (json{{"offset", 524288}}));
    EXPECT_EQ(events.back(), (CompanionEvent{"upload", "v", 524288, 524292, "upload"}));
    const auto stored = tree();
    const auto events_before = events.size();
    // The answer is the recorded offset, 524,288, and not the end of the repeated chunk, so a
    // device that lost an answer learns where to go on.
    EXPECT_EQ(chunk("v", 0, a), (json{{"offset", 524288}}));  // a repeat writes nothing

    json too_long = chunk_args("v", 524288, tail);
    // A full chunk of 262,144 bytes takes 349,526 base64 characters, or 349,528 with padding, so
    // this text is longer than any valid one. Its message differs from that of a wrong size or
    // digest.
    too_long["bytes"] = std::string(349534, 'A');
    json not_b64 = chunk_args("v", 524288, tail);
    not_b64["bytes"] = "!!!!";
    // The digest of no bytes is correct here, so the refusal is due to the length alone.
    json empty = chunk_args("v", 524288, "");
    json wrong_digest = chunk_args("v", 524288, tail);
    wrong_digest["sha256"] = sha_hex("other");
    // The recorded offset is 524,288 throughout. An offset of 524,289 would leave a gap of one
    // byte, and five bytes at 524,288 would end at 524,293, one past the size. Below the recorded
    // offset, bytes are compared with those already stored.
    const struct {
        const char* name;
        json args;
        const char* refusal;
    } cases[] = {
        {"other bytes at 0", chunk_args("v", 0, b), "conflict: Repeated chunk does not match."},
        {"beyond the offset", chunk_args("v", 524289, "ail"), "offset: Resume from the recorded offset."},
        {"past the end", chunk_args("v", 524288, tail + "!"), "invalid_chunk: Chunk size or digest is incorrect."},
        {"empty bytes", empty, "invalid_chunk: Chunk size or digest is incorrect."},
        {"wrong digest", wrong_digest, "invalid_chunk: Chunk size or digest is incorrect."},
        {"too long a text", too_long, "invalid_chunk: Invalid transfer chunk."},
        {"negative offset", with(chunk_args("v", 0, tail), {{"offset", -1}}), "invalid_chunk: Invalid transfer chunk."},
        {"real offset", with(chunk_args("v", 0, tail), {{"offset", 0.0}}), "invalid_chunk: Invalid transfer chunk."},
        {"another device", chunk_args("v", 524288, tail), "not_found: Transfer or job not found."},
    };
    // The case name also selects the sender, so renaming "another device" would send that chunk
    // from the owner.
    for (const auto& c : cases)
        EXPECT_EQ(refusal("uploadChunk", c.args, std::string_view(c.name) == "another device" ? other_phone : ""), c.refusal)
            << c.name;
    // Kept out of the table because a text that cannot be decoded fails with an exception other
    // than CompanionException.
    EXPECT_TRUE(refusal("uploadChunk", not_b64).starts_with("generic: ")) << refusal("uploadChunk", not_b64);
    // None of the refused chunks may have touched the data, the record or the event list.
    EXPECT_EQ(tree(), stored);
    EXPECT_EQ(events.size(), events_before);

    chunk("v", 524288, tail);
    EXPECT_EQ(call("uploadFinish", {{"id", "v"}})["state"], "ready");
    // at `size` of a ready transfer the chunk would end beyond it
    EXPECT_EQ(refusal("uploadChunk", chunk_args("v", 524292, "x")), "invalid_chunk: Chunk size or digest is incorrect.");
    EXPECT_EQ(chunk("v", 0, a), (json{{"offset", 524292}}));  // repeats hold in every state
}

TEST_F(Archive, UploadFinishVerifiesEarlyRepeatedAfterARestartAndAfterATamperedByte) {
    const std::string content = "0123456789";
    begin("f", content);
    chunk("f", 0, content.substr(0, 4));
    // Only 4 of 10 bytes are stored. The refusal leaves the state at "uploading", so the remaining
    // bytes can still be sent.
    EXPECT_EQ(refusal("uploadFinish", {{"id", "f"}}), "digest: Uploaded original failed verification.");
    EXPECT_EQ(call("status", {{"id", "f"}})["state"], "uploading");
    chunk("f", 4, content.substr(4));
    EXPECT_EQ(call("uploadFinish", {{"id", "f"}})["state"], "ready");
    EXPECT_EQ(events.back(), (CompanionEvent{"uploaded", "f", 10, 10, "uploaded"}));
    events.clear();
    // Finishing a ready transfer again gives the same answer and sends the event once more, so a
    // device whose first answer was lost can simply repeat the call.
    EXPECT_EQ(call("uploadFinish", {{"id", "f"}})["state"], "ready");
    EXPECT_EQ(events, std::vector<CompanionEvent>{(CompanionEvent{"uploaded", "f", 10, 10, "uploaded"})});

    // The new host has only the record and the file to go by, nothing kept in memory from the
    // upload.
    restart();
    EXPECT_EQ(call("uploadFinish", {{"id", "f"}})["state"], "ready");

    // a byte changed behind the running digest's back
    begin("g", content);
    chunk("g", 0, content);
    {
        int fd = ::open(data("g").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Turns the "3" at offset 3 into "X". Size and recorded offset still match, so only
        // reading the stored bytes again can reveal it.
        ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
        ::close(fd);
    }
    EXPECT_EQ(refusal("uploadFinish", {{"id", "g"}}), "digest: Uploaded original failed verification.");
    // The failed check does not mark the transfer as ready, so it cannot be downloaded.
    EXPECT_EQ(call("status", {{"id", "g"}})["state"], "uploading");
}

TEST_F(Archive, DownloadChunkReadsReadyTransfersUpToTheirSize) {
    begin("d", "hello");
    // A transfer that is still uploading is not readable, not even by its owner.
    EXPECT_EQ(refusal("downloadChunk", {{"id", "d"}, {"offset", 0}}), "not_ready: The file is not verified and ready.");
    chunk("d", 0, "hello");
    call("uploadFinish", {{"id", "d"}});
    EXPECT_EQ(call("downloadChunk", {{"id", "d"}, {"offset", 1}}),
              (json{{"bytes", b64("ello")}, {"offset", 1}, {"sha256", sha_hex("ello")}}));
    // An offset equal to the size is valid and gives an empty chunk with the digest of no bytes.
    // One past it, 6, is refused.
    EXPECT_EQ(call("downloadChunk", {{"id", "d"}, {"offset", 5}}),
              (json{{"bytes", ""}, {"offset", 5}, {"sha256", sha_hex("")}}));
    EXPECT_EQ(refusal("downloadChunk", {{"id", "d"}, {"offset", 6}}), "offset: Invalid download offset.");
    EXPECT_EQ(refusal("downloadChunk", {{"id", "d"}, {"offset", -1}}), "offset: Invalid download offset.");
    EXPECT_EQ(refusal("downloadChunk", {{"id", "d"}, {"offset", 0}}, other_phone), "not_found: Transfer or job not found.");
    EXPECT_EQ(refusal("downloadChunk", {{"id", ""}, {"offset", 0}}), "invalid_id: Invalid opaque identifier.");
    EXPECT_EQ(refusal("compressAll", json::object()), "operation: Unsupported operation.");
}

TEST_F(Archive, DeviceStorageChecksTheMeasurementAndItsTime) {
    // Both values sit on the edge of what is accepted: free space equal to the total, and a
    // measurement 300,000 ms old. Host time comes from `now_ms`, so the limits do not depend on
    // the real clock.
    const json good = {{"totalBytes", 1000}, {"freeBytes", 1000}, {"observedAt", now_ms - 300'000}};
    EXPECT_EQ(call("deviceStorage", good), (json{{"received", true}}));
    EXPECT_EQ(events.back(), (CompanionEvent{"storage", "", 0, 0, "Phone storage measurement updated"}));
    EXPECT_EQ(host->_phoneStorage.at(phone), good);
    // One change per case: a total of zero or too large, free space above the total or negative, a
    // time 301,000 ms off in either direction, a time that is not an integer, and a missing time.
    const json refused[] = {
        with(good, {{"totalBytes", 0}}),
        with(good, {{"totalBytes", 1'000'000'000'000'001}}),
        with(good, {{"freeBytes", 1001}}),
        with(good, {{"freeBytes", -1}}),
        with(good, {{"observedAt", now_ms - 301'000}}),
        with(good, {{"observedAt", now_ms + 301'000}}),
        with(good, {{"observedAt", 1.5}}),
        json{{"totalBytes", 1000}, {"freeBytes", 10}},
    };
    for (const auto& args : refused) EXPECT_EQ(refusal("deviceStorage", args), "storage: Invalid measured device storage.") << args;
    // A refused report leaves the last accepted measurement in place.
    EXPECT_EQ(host->_phoneStorage.at(phone), good);
    // The window is the same on both sides: a time 300,000 ms ahead of the host is still accepted,
    // and the new report replaces the old one.
    const json newer = with(good, {{"freeBytes", 5}, {"observedAt", now_ms + 300'000}});
    call("deviceStorage", newer);
    EXPECT_EQ(host->_phoneStorage.at(phone), newer);
}

TEST_F(Archive, MetadataKeepsItsKeysChecksThemAndReducesResources) {
    const std::string metadata = "metadata: Invalid or oversized photo metadata.";
    const std::string basename = "metadata: Original filename must be a basename.";
    const std::string flag = "metadata: Invalid photo metadata flag.";
    const std::string bundle = "metadata: Invalid original-resource bundle.";
    // {"assetId":"..."} is 14 bytes around its text
    const json exact = {{"assetId", std::string(kMaxMetadataBytes - 14, 'x')}};
    ASSERT_EQ(exact.dump().size(), kMaxMetadataBytes);
    // The size limit applies to the value as received, so a long unknown key is refused although
    // it would have been dropped. A null flag counts as absent. An index must be below its count,
    // so index 2 of 2 fails, and an index without a count fails as well. A live photo may leave
    // out its count but may not state 1.
    const struct {
        const char* name;
        json value;
        std::string refusal;  // empty: kept
    } cases[] = {
        {"16,384 bytes", exact, ""},
        {"16,385 bytes", json{{"assetId", std::string(kMaxMetadataBytes - 13, 'x')}}, metadata},
        {"dropped keys count", json{{"other", std::string(kMaxMetadataBytes, 'x')}}, metadata},
        {"a list", json::array(), metadata},
        {"a text", "x", metadata},
        {"folder name", json{{"originalFilename", "a/b"}}, basename},
        {"empty name", json{{"originalFilename", ""}}, basename},
        {"flag as text", json{{"hidden", "yes"}}, flag},
        {"null flag", json{{"favorite", nullptr}}, ""},
        {"live photo of one", json{{"livePhoto", true}, {"resourceCount", 1}}, bundle},
        {"live photo without a count", json{{"livePhoto", true}}, ""},
        {"index without a count", json{{"resourceIndex", 0}}, bundle},
        {"index past the count", json{{"resourceIndex", 2}, {"resourceCount", 2}}, bundle},
        {"count of 33", json{{"resourceCount", 33}}, bundle},
        {"count real", json{{"resourceCount", 2.0}}, bundle},
        {"long bundle id", json{{"bundleId", std::string(257, 'b')}}, bundle},
        {"empty bundle id", json{{"bundleId", ""}}, ""},
        {"resource with a folder name", json{{"resources", {{{"originalFilename", ".."}}}}}, basename},
        {"nested 32 levels", nested_metadata(kMaxMetadataNesting), ""},
        {"nested 33 levels", nested_metadata(kMaxMetadataNesting + 1), metadata},
        {"nested 126 levels", nested_metadata(126), metadata},
    };
    for (const auto& c : cases) {
        try {
            // An accepted value reaches the check for an empty refusal, and a refused one lands in
            // the handler, so a wrong outcome fails either way with the name of the case.
            CompanionHost::_metadata(c.value);
            EXPECT_EQ(c.refusal, "") << c.name;
        } catch (const CompanionException& e) {
            EXPECT_EQ(e.error + ": " + e.message, c.refusal) << c.name;
        }
    }
    // Unknown keys such as "secret" and the resource's "x" are dropped, a null value is kept, and
    // a resource that is not an object is left out without failing the rest.
    const json kept = CompanionHost::_metadata(json{
        {"assetId", "A1"}, {"secret", "dropped"}, {"location", nullptr},
        {"resources",
         {{{"type", "photo"}, {"bytes", 3}, {"sha256", "s"}, {"originalFilename", "IMG.HEIC"}, {"uti", "u"}, {"x", 1}},
          "not an object",
          {{"type", "video"}}}}});
    EXPECT_EQ(kept, (json{{"assetId", "A1"},
                          {"location", nullptr},
                          {"resources",
                           {{{"type", "photo"}, {"bytes", 3}, {"sha256", "s"}, {"originalFilename", "IMG.HEIC"}, {"uti", "u"}},
                            {{"type", "video"}}}}}));
    // A "resources" value that is no list is dropped, not refused, and null metadata gives an
    // empty object.
    EXPECT_EQ(CompanionHost::_metadata(json{{"resources", "not a list"}}), json::object());
    EXPECT_EQ(CompanionHost::_metadata(nullptr), json::object());
}

TEST_F(Archive, MetadataAndItsResourcesKeepTheirStatedOrderOnTheWireAndInTheFile) {
    const std::vector<std::string> stated = {"assetId",  "creationDate", "favorite",         "hidden",    "livePhoto",
                                             "location", "albums",       "originalFilename", "mediaType", "bundleId",
                                             "resourceIndex", "resourceCount", "resourceType", "resources"};
    const std::vector<std::string> resource = {"type", "bytes", "sha256", "originalFilename", "uti"};
    // This json type sorts its members by name, so the request arrives in alphabetical order. The
    // stated order in the results must therefore come from the host.
    json metadata = json::object();
    for (const std::string& key : stated) metadata[key] = nullptr;
    // Real values for the bundle members, within the rules: a live photo with index 0 of 2. The
    // other members stay null and must still appear in their places.
    metadata["livePhoto"] = true;
    metadata["resourceIndex"] = 0;
    metadata["resourceCount"] = 2;
    metadata["resources"] = {{{"uti", "u"}, {"type", "photo"}, {"sha256", "s"}, {"originalFilename", "A.HEIC"}, {"bytes", 3}}};
    // Taken straight from `_dispatch`, because `call` returns the sorting json type and would lose
    // the order under test.
    const auto begun = wait_for(host->_dispatch(
        "uploadBegin", {{"id", "m"}, {"name", "m.jpg"}, {"size", 1}, {"sha256", sha_hex("x")}, {"metadata", metadata}}, phone));
    const std::string placements[] = {"uploadBegin", "status", "file", "file after a reload"};
    for (const std::string& where : placements) {
        if (where == "file after a reload") {
            restart();
            // Name, size and digest equal those of the first request, so the begin inside this
            // helper repeats it, and the chunk and finish then save the record that was loaded
            // from disk.
            upload("m", "x");  // the reloaded record is written again
        }
        const auto value = where == "uploadBegin" ? begun : where == "status" ? status_of("m") : manifest_file("m");
        EXPECT_EQ(member_order(value["metadata"]), stated) << where;
        EXPECT_EQ(member_order(value["metadata"]["resources"][0]), resource) << where;
    }
    // The record itself in its fields' order, "owner" included.
    EXPECT_EQ(member_order(manifest_file("m")), (std::vector<std::string>{"id", "owner", "kind", "name", "size", "sha256",
                                                                          "offset", "metadata", "state"}));
}

TEST_F(Archive, OpenArchiveReloadsSkipsBadManifestsAndGuardsSwitches) {
    begin("kept", "abc");
    // Three files that must be skipped without stopping the load: one is not JSON, one holds a
    // malformed id and one is a list instead of an object.
    write_file(archive() + "/manifests/broken.json", "{not json");
    write_file(archive() + "/manifests/badid.json", R"({"id":"a.b","owner":"x"})");
    write_file(archive() + "/manifests/list.json", "[1]");
    // A job recorded as processing that no running job stands behind. Its exact text is kept to
    // show below that loading does not rewrite the file.
    const std::string processing = json{{"id", "job1"}, {"owner", phone}, {"state", "processing"}}.dump();
    write_file(archive() + "/manifests/job1.json", processing);
    write_file(archive() + "/manifests/job2.json", json{{"id", "job2"}, {"owner", phone}, {"state", "processing"}}.dump());

    // job2 counts as running and its record in memory has a progress that the file lacks, so a
    // reload that took the file's version would lose it.
    host->_running.insert("job2");
    host->_manifests.put("job2", json{{"id", "job2"}, {"owner", phone}, {"state", "processing"}, {"progress", 0.5}});
    // Another spelling of the open folder. It must be recognised as the same one, since a change
    // of folder is refused while a job runs.
    wait_for(host->openArchive(archive() + "/."));
    // The three are "kept", "job1" and "job2"; the bad files add nothing.
    EXPECT_EQ(host->_manifests.size(), 3u);
    // Marked as interrupted in memory only; the file still says "processing".
    EXPECT_EQ((*host->_manifests.find("job1"))["state"], "interrupted");
    EXPECT_EQ(read_file(archive() + "/manifests/job1.json"), processing);
    EXPECT_EQ((*host->_manifests.find("job2"))["progress"], 0.5);  // the running job's record stays
    EXPECT_NE(host->_manifests.find("kept"), nullptr);

    EXPECT_EQ(failure_of<StateError>(host->openArchive(path("elsewhere"))),
              "Bad state: Wait for native jobs before changing archive directories.");
    host->_running.clear();
    host->_serving = true;
    wait_for(host->openArchive(archive()));  // the same folder while serving: nothing happens
    EXPECT_EQ(host->_manifests.size(), 3u);
    EXPECT_EQ(failure_of<StateError>(host->openArchive(path("elsewhere"))),
              "Bad state: Stop the host before changing archive directories.");
    host->_serving = false;
    // With no job running and the host not serving, the switch goes through. The old records are
    // gone from memory, and the new folder is open to its owner only.
    wait_for(host->openArchive(path("elsewhere")));
    EXPECT_EQ(host->_manifests.size(), 0u);
    EXPECT_EQ(mode_of(path("elsewhere")), 0700u);
}

TEST_F(Archive, EachChunkIsOnDiskBeforeItsOffsetAndTheEndsOfAnUploadAreSettled) {
    // The order of the file work of each operation, as the disk sees it.
    std::mutex guard;
    std::vector<SaveStep> steps;
    // Returning 0 lets each step go ahead, so this hook only watches.
    ScopedSaveFault watch([&](SaveStep step, const std::string&) {
        std::lock_guard lock(guard);
        steps.push_back(step);
        return 0;
    });
    // Hands over the steps so far and leaves the list empty, so each check sees one operation
    // alone.
    const auto taken = [&] {
        std::lock_guard lock(guard);
        return std::exchange(steps, {});
    };
    const std::string content(12, 'd');
    begin("s", content);
    // Creating a transfer ends with a flush of the folder, which makes the renamed record itself
    // last through a power loss.
    EXPECT_EQ(taken(), (std::vector{SaveStep::create, SaveStep::write, SaveStep::sync, SaveStep::rename, SaveStep::folder_sync}));
    // A chunk's bytes are flushed before its record is written; the record's
    // rename may come back as the previous offset, which the phone resumes from.
    for (std::uint64_t at : {0u, 6u}) {
        chunk("s", at, content.substr(at, 6));
        EXPECT_EQ(taken(), (std::vector{SaveStep::chunk_write, SaveStep::chunk_sync, SaveStep::create, SaveStep::write,
                                        SaveStep::sync, SaveStep::rename}))
            << at;
    }
    // "ready" lets the phone let go of its original: settled before the answer.
    EXPECT_EQ(call("uploadFinish", {{"id", "s"}})["state"], "ready");
    EXPECT_EQ(taken(), (std::vector{SaveStep::create, SaveStep::write, SaveStep::sync, SaveStep::rename, SaveStep::folder_sync}));
    // A flush of the chunk that fails leaves the recorded offset where it was.
    begin("t", content);
    {
        // Only the flush of the chunk fails, with EIO. The save of the record comes after it and
        // must not be reached.
        ScopedSaveFault failing([](SaveStep step, const std::string&) { return step == SaveStep::chunk_sync ? EIO : 0; });
        EXPECT_TRUE(refusal("uploadChunk", chunk_args("t", 0, content.substr(0, 6))).starts_with("generic: "));
    }
    EXPECT_EQ(call("status", {{"id", "t"}})["offset"], 0);
    // The same chunk is accepted at offset 0 again, so the failure left nothing that blocks a
    // retry.
    EXPECT_EQ(chunk("t", 0, content.substr(0, 6)), (json{{"offset", 6}}));
}

TEST_F(Archive, InterruptedUploadsResumeFromTheRecordedOffset) {
    const std::string content(20, 'c');
    begin("r", content);
    chunk("r", 0, content.substr(0, 5));
    // stopped between the flush and the save: bytes beyond the offset
    write_file(data("r"), content.substr(0, 5) + "garbage");
    EXPECT_EQ(chunk("r", 5, content.substr(5, 5)), (json{{"offset", 10}}));
    // The chunk overwrote 5 of the 7 stray bytes and the other 2 were cut off: the file is exactly
    // 10 bytes long, not 12.
    EXPECT_EQ(read_file(data("r")), content.substr(0, 10));

    {
        // A full disk during the write of the chunk. The offset must stay at 10, and the same
        // chunk must succeed once there is room.
        ScopedSaveFault full([](SaveStep step, const std::string&) { return step == SaveStep::chunk_write ? ENOSPC : 0; });
        EXPECT_TRUE(refusal("uploadChunk", chunk_args("r", 10, content.substr(10, 5))).starts_with("generic: "));
    }
    EXPECT_EQ(call("status", {{"id", "r"}})["offset"], 10);
    EXPECT_EQ(chunk("r", 10, content.substr(10, 5)), (json{{"offset", 15}}));

    // a save that dies before its rename leaves the old record on disk and in memory
    const std::string saved = read_file(manifest("r"));
    {
        // The chunk's bytes are already in the data file at this point; only the rename of its
        // record fails. The old offset, 15, therefore stays valid and the bytes beyond it count as
        // unsent.
        ScopedSaveFault killed([](SaveStep step, const std::string&) { return step == SaveStep::rename ? EIO : 0; });
        EXPECT_TRUE(refusal("uploadChunk", chunk_args("r", 15, content.substr(15))).starts_with("generic: "));
    }
    EXPECT_EQ(read_file(manifest("r")), saved);
    EXPECT_EQ(call("status", {{"id", "r"}})["offset"], 15);
    // The temporary file of the failed save must not stay behind in the folder.
    EXPECT_EQ(names_in(archive() + "/manifests"), std::vector<std::string>{"r.json"});
    // The new host continues from the offset on disk, and the finish below succeeds only if the
    // bytes from before and after the restart together match the digest.
    restart();
    EXPECT_EQ(chunk("r", 15, content.substr(15)), (json{{"offset", 20}}));
    EXPECT_EQ(call("uploadFinish", {{"id", "r"}})["state"], "ready");
}

}  // namespace
}  // namespace orvane::test
