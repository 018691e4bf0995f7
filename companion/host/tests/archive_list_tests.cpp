/*
 * Checks what the host offers to its own user rather than to a device: the list of local archives,
 * the resolved path of one archive, the export of a copy and the storage view. Uploads go through
 * `_dispatch` with the helpers of the base fixture, and the results are then read from the host's
 * public methods. Some tests put records straight into the host's maps or change files behind its
 * back, to reach states that a plain upload does not produce. Refusals are compared as "code:
 * message" texts.
 */
#include <unistd.h>

#include "archive_fixture.hpp"
#include "companion_protocol/testing.hpp"

namespace orvane::test {
namespace {

using orvane::companion::testing::SaveStep;
using orvane::companion::testing::ScopedSaveFault;

class ArchiveList : public ArchiveFixture {
protected:
    // Maps each listed id to its bundleComplete flag. An id that is missing from the map was not
    // listed, so comparing whole maps checks both things, whatever the order of the list.
    std::map<std::string, bool> completeness() const {
        std::map<std::string, bool> out;
        for (const auto& entry : host->listLocalArchives()) out[entry["id"]] = entry["bundleComplete"];
        return out;
    }
    // Metadata for one resource of a bundle. A null `bundle` or an empty `count` leaves that
    // member out instead of writing it as null.
    static json part(int index, std::optional<int> count = 2, const char* bundle = "B1") {
        json metadata = {{"resourceIndex", index}};
        if (count) metadata["resourceCount"] = *count;
        if (bundle) metadata["bundleId"] = bundle;
        return metadata;
    }
    // Gives "answered " and the path on success, so one comparison covers both outcomes. An
    // exception other than CompanionException is not caught and fails the test.
    std::string resolve_failure(const std::string& id) {
        try {
            return "answered " + wait_for(host->resolveArchivePath(id));
        } catch (const CompanionException& e) {
            return e.error + ": " + e.message;
        }
    }
    std::string export_failure(const std::string& id, const std::string& destination) {
        try {
            return "answered " + wait_for(host->exportArchive(id, destination));
        } catch (const CompanionException& e) {
            return e.error + ": " + e.message;
        }
    }
};

TEST_F(ArchiveList, BundlesAreCompleteOnlyWhenEveryIndexOfOneDeviceIsReady) {
    upload("live-0", "still", json{{"livePhoto", true}, {"resourceCount", 2}, {"bundleId", "L"}, {"resourceIndex", 0}});
    begin("live-1", "motion", json{{"livePhoto", true}, {"bundleId", "L"}, {"resourceIndex", 1}, {"resourceCount", 2}});
    // live-1 has begun but is not ready, so it is not listed, and its absence keeps live-0
    // incomplete.
    EXPECT_EQ(completeness(), (std::map<std::string, bool>{{"live-0", false}}));
    chunk("live-1", 0, "motion");
    call("uploadFinish", {{"id", "live-1"}});
    EXPECT_EQ(completeness(), (std::map<std::string, bool>{{"live-0", true}, {"live-1", true}}));

    // Indexes 0 and 1 of bundle B1 are both ready, but each device holds only one of them, so
    // neither bundle is whole.
    upload("split-0", "a", part(0));
    upload("split-1", "b", part(1), other_phone);  // the same bundle id from another device
    upload("single", "c");
    // All three indexes of a count of three are present, yet without a bundle id nothing ties them
    // together and they stay incomplete.
    upload("three-0", "d", part(0, 3, nullptr));
    upload("three-1", "e", part(1, 3, nullptr));
    upload("three-2", "f", part(2, 3, nullptr));
    upload("live-alone", "g", json{{"livePhoto", true}, {"bundleId", "M"}});
    const auto listed = completeness();
    EXPECT_FALSE(listed.at("split-0"));
    EXPECT_FALSE(listed.at("split-1"));
    EXPECT_TRUE(listed.at("single"));
    EXPECT_FALSE(listed.at("three-0"));
    EXPECT_FALSE(listed.at("three-2"));
    EXPECT_FALSE(listed.at("live-alone"));  // a live photo without a count is a bundle of two

    // The record's "owner" is given out under the name "deviceId" only.
    const json entry = host->listLocalArchives()[0];
    EXPECT_EQ(entry["deviceId"], phone);
    EXPECT_FALSE(entry.contains("owner"));
}

TEST_F(ArchiveList, ReplacementsUploadsAndJobsAreNotListed) {
    upload("original", "abc");
    begin("still-uploading", "xyz");
    // Put into the map directly: a ready record whose kind is "replacement", and below it a
    // finished job that points to its source. Being ready or complete is not enough to be listed.
    host->_manifests.put("copy", json{{"id", "copy"}, {"owner", phone}, {"kind", "replacement"}, {"state", "ready"},
                                      {"size", 1}, {"sha256", sha_hex("a")}, {"name", "compressed.mp4"}});
    host->_manifests.put("job", json{{"id", "job"}, {"owner", phone}, {"state", "complete"}, {"sourceId", "original"}});
    const json listed = host->listLocalArchives();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "original");
}

TEST_F(ArchiveList, ResolveVerifiesTheWholeFileInsideTheArchive) {
    upload("ok", "contents");
    char real[4096];
    // The answer is a path with its links resolved, so the expected one is resolved too. Otherwise
    // the test would fail where the temporary folder itself lies behind a link.
    ASSERT_NE(::realpath(data("ok").c_str(), real), nullptr);
    EXPECT_EQ(resolve_failure("ok"), std::string("answered ") + real);

    upload("swapped", "contents");
    // The outside file holds the same bytes, so size and digest would match. Only the link out of
    // the archive can cause the refusal.
    write_file(path("outside"), "contents");
    ASSERT_EQ(::unlink(data("swapped").c_str()), 0);
    ASSERT_EQ(::symlink(path("outside").c_str(), data("swapped").c_str()), 0);
    EXPECT_EQ(resolve_failure("swapped"), "digest: Archive verification failed.");

    upload("grown", "contents");
    write_file(data("grown"), "contents!");
    EXPECT_EQ(resolve_failure("grown"), "digest: Archive verification failed.");

    upload("gone", "contents");
    ASSERT_EQ(::unlink(data("gone").c_str()), 0);
    EXPECT_EQ(resolve_failure("gone"), "archive: Archive file is unavailable.");

    // An unfinished upload and an unknown id get the same answer, while a malformed id is refused
    // as such.
    begin("partial", "contents");
    EXPECT_EQ(resolve_failure("partial"), "not_ready: Archive is unavailable or incomplete.");
    EXPECT_EQ(resolve_failure("missing"), "not_ready: Archive is unavailable or incomplete.");
    EXPECT_EQ(resolve_failure("a.b"), "invalid_id: Invalid opaque identifier.");
}

TEST_F(ArchiveList, ExportCopiesVerifiedAndNeverOverwrites) {
    upload("photo", "original bytes");
    // Compared again at the end: no export, successful or refused, may change a file of the
    // archive.
    const auto archive_before = tree();
    events.clear();
    const std::string destination = path("exports/2026/photo.heic");
    EXPECT_EQ(export_failure("photo", destination), "answered " + destination);
    EXPECT_EQ(read_file(destination), "original bytes");
    EXPECT_EQ(events, std::vector<CompanionEvent>{(CompanionEvent{"exported", "photo", 14, 14, "Archive copy verified."})});

    // an identical file: answered at once, no event, no temporary
    events.clear();
    EXPECT_EQ(export_failure("photo", destination), "answered " + destination);
    EXPECT_TRUE(events.empty());
    write_file(path("exports/other.heic"), "someone else's");
    EXPECT_EQ(export_failure("photo", path("exports/other.heic")), "destination: Destination already exists.");
    EXPECT_EQ(read_file(path("exports/other.heic")), "someone else's");

    // a file that appears while the copy is made stays as it is
    {
        // The hook runs at the move step, after the copy was started with the destination still
        // free. Returning 0 lets the move go on, and it must then fail rather than replace the new
        // file.
        ScopedSaveFault appear([&](SaveStep step, const std::string&) {
            if (step == SaveStep::export_move) write_file(path("exports/late.heic"), "arrived first");
            return 0;
        });
        EXPECT_EQ(export_failure("photo", path("exports/late.heic")), "destination: Destination was created during export.");
    }
    EXPECT_EQ(read_file(path("exports/late.heic")), "arrived first");
    // The exact names also show that the refused exports left no temporary file beside the
    // destinations.
    EXPECT_EQ(names_in(path("exports")), (std::vector<std::string>{"2026", "late.heic", "other.heic"}));
    EXPECT_EQ(names_in(path("exports/2026")), std::vector<std::string>{"photo.heic"});
    EXPECT_EQ(tree(), archive_before);
    EXPECT_EQ(mode_of(destination), 0600u);
}

TEST_F(ArchiveList, TheStorageViewShowsOnlyTrustedDevices) {
    wait_for(host->_grantTrust(phone));
    wait_for(host->_grantTrust(other_phone));
    const json report = {{"totalBytes", 100}, {"freeBytes", 40}, {"observedAt", now_ms}};
    call("deviceStorage", report);
    call("deviceStorage", report, other_phone);
    EXPECT_EQ(host->deviceStorage(), (json{{phone, report}, {other_phone, report}}));
    // Revoking erases the stored measurement as well, so this step alone would not show that the
    // view filters by trust. The record put back below does.
    wait_for(host->revoke(other_phone));
    EXPECT_EQ(host->deviceStorage(), (json{{phone, report}}));
    host->_phoneStorage[other_phone] = report;  // a record kept for a device no longer trusted
    EXPECT_EQ(host->deviceStorage(), (json{{phone, report}}));
}

}  // namespace
}  // namespace orvane::test
