// Access probes and the frozen scope, with real read workers over a fixture
// home in a temporary folder.

#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
namespace stdfs = std::filesystem;

// These tests drive the engine's access probes against a throwaway home, with real worker
// processes doing the reading. A probe asks about one location id and records what it verified in
// access_state; freeze_access then turns a list of ids into a token and a set of prepared
// locations, and it accepts only locations whose last probe was ready. So the order is
// preparation, probes, freeze, and SetUp has already done the first step. The tests read
// access_state directly to see what each call recorded, replaced or removed.
class Access : public ::testing::Test {
protected:
    test_support::TempDir dir_{"access"};  // first made, last gone

    // Documents is deliberately not among the folders made here, so its probe answers missing. The
    // single subfolders of Downloads and Mail are what the tests later expect as children.
    void SetUp() override {
        root = dir_.path();
        home = root + "/home";
        for (const char* folder : {"Downloads/a", "Desktop", "Library/Mail/V10", ".Trash"})
            stdfs::create_directories(home + "/" + folder);
        engine = std::make_unique<OVMacEngine>(home);
        engine->settings.worker_executable = TARNWELL_SCAN_WORKER;
        engine->begin_access_preparation();
    }

    // A folder that cannot be read still gives an answer with its own status, while an error from
    // the call itself fails the test and yields a null value. EXPECT is used because gtest's
    // ASSERT macros cannot return from a function with a result.
    json probe(const std::string& id, const std::optional<std::string>& session = std::nullopt,
               const std::string& job = "prepare") {
        auto answer = engine->probe_access(job, id, std::nullopt, session);
        EXPECT_TRUE(answer) << id << ": " << (answer ? "" : answer.error().description());
        return answer ? *answer : json();
    }
    // An unexpected success gives the text "<frozen>", so comparing with the expected error fails
    // readably and no error is read from a successful result.
    std::string freeze_error(const std::vector<std::string>& ids) {
        auto frozen = engine->freeze_access(ids, std::nullopt);
        return frozen ? "<frozen>" : frozen.error().description();
    }

    std::string root;
    std::string home;
    std::unique_ptr<OVMacEngine> engine;
};

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and uppercase hex digits elsewhere. The
// condition groups as (one of the dash positions) ? not a dash : not a hex digit, since ?: binds
// more loosely than ||. A lowercase "a" at position 0 therefore gives false. Version and variant
// digits are not checked.
bool upper_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

TEST_F(Access, ProbeAnswers) {
    const json documents = probe("documents");
    EXPECT_EQ(documents, json({{"id", "documents"},
                               {"path", home + "/Documents"},
                               {"type", "access"},
                               {"status", "missing"},
                               {"reason", "This folder is not present on this Mac."}}));
    // A missing folder is answered but not recorded as verified, which is why a later freeze that
    // includes it is refused.
    EXPECT_FALSE(engine->access_state.verified_access.contains(home + "/Documents"));

    const json mail = probe("mail");
    EXPECT_EQ(mail["status"], "ready");
    EXPECT_EQ(mail["reason"],
              "Read access verified. This location is analysis only; automatic deletion is unavailable.");
    EXPECT_EQ(mail["children"], json({home + "/Library/Mail/V10"}));

    const json downloads = probe("downloads");
    EXPECT_EQ(downloads["status"], "ready");
    EXPECT_FALSE(downloads.contains("reason"));
    // The engine keeps the children per path, beside the answer it returns; at() throws, and so
    // fails the test, if the probe recorded nothing.
    EXPECT_EQ(engine->access_state.verified_children.at(home + "/Downloads"),
              std::vector<std::string>{home + "/Downloads/a"});
    EXPECT_EQ(engine->access_state.verified_storage.at(home + "/Downloads"), downloads["storage"]);
    // Still false, because neither of the probes so far was for the Trash; the Trash probe below
    // turns it on.
    EXPECT_FALSE(engine->access_state.verify_recovery_access);

    EXPECT_EQ(probe("trash")["status"], "ready");
    EXPECT_TRUE(engine->access_state.verify_recovery_access);
    // With a recovery session that is no UUID, no worker is asked.
    engine->settings.worker_executable.reset();
    const json recovery = probe("trash", "abc");
    // Compared as a whole object: unlike the answer for Documents, this one has no "type" entry.
    EXPECT_EQ(recovery, json({{"id", "trash"},
                              {"path", home + "/.Trash"},
                              {"status", "unavailable"},
                              {"reason", "Unknown recovery session"}}));
    EXPECT_FALSE(engine->access_state.verify_recovery_access);  // the failed probe unverified it
}

TEST_F(Access, AFailedProbeUnverifiesAndFailuresOfTheJobPropagate) {
    // Downloads must be verified first, or its absence after the failed probe would prove nothing.
    ASSERT_EQ(probe("downloads")["status"], "ready");
    engine->settings.worker_executable = root + "/no-worker";
    // A worker that cannot be started is reported as an answer with status unavailable, not as an
    // error of the call, so probe() can still be used here.
    const json failed = probe("downloads");
    EXPECT_EQ(failed["status"], "unavailable");
    EXPECT_EQ(failed["reason"], "Scan worker is unavailable");
    EXPECT_FALSE(engine->access_state.verified_access.contains(home + "/Downloads"));
    EXPECT_EQ(freeze_error({"downloads"}), "Check access to every included location before scanning");

    // Called directly, since these failures are errors of the call and probe() would count them as
    // test failures.
    const auto unknown = engine->probe_access("prepare", "nowhere", std::nullopt, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().description(), "Unknown scan location");
    // The catalogue of a chosen root holds only that folder and the Trash.
    const auto outside = engine->probe_access("prepare", "downloads", home + "/Desktop", std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().description(), "Unknown scan location");

    // The real worker is put back so that the error below can come only from the cancellation.
    engine->settings.worker_executable = TARNWELL_SCAN_WORKER;
    // The job is cancelled before its probe begins, and the probe under the same job id must still
    // see it.
    engine->cancel("stopped");
    const auto cancelled = engine->probe_access("stopped", "downloads", std::nullopt, std::nullopt);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().description(), "Cancelled");
}

TEST_F(Access, FreezingTheScope) {
    ASSERT_EQ(probe("documents")["status"], "missing");
    ASSERT_EQ(probe("downloads")["status"], "ready");
    ASSERT_EQ(probe("desktop")["status"], "ready");
    ASSERT_EQ(probe("trash")["status"], "ready");

    // An empty list and a repeated id are refused as a bad choice; a missing folder and an unknown
    // id both count as unchecked. The Trash was verified above, yet alone it does not make a
    // scope, because it is not a location to scan.
    const struct {
        std::vector<std::string> ids;
        const char* error;
    } refusals[] = {
        {{}, "Choose the locations to scan"},
        {{"downloads", "downloads"}, "Choose the locations to scan"},
        {{"downloads", "documents"}, "Check access to every included location before scanning"},
        {{"downloads", "nowhere"}, "Check access to every included location before scanning"},
        {{"trash"}, "Choose at least one readable scan location"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(freeze_error(c.ids), c.error);
        // Nothing has been frozen yet, so a refusal must leave neither a token nor locations
        // behind.
        EXPECT_FALSE(engine->access_state.prepared_token.has_value());
        EXPECT_TRUE(engine->access_state.prepared_locations.empty());
    }

    // The Trash probe had set this flag. Clearing it shows that the freeze below sets it again by
    // itself because the Trash is in the scope.
    engine->access_state.verify_recovery_access = false;
    const auto first = engine->freeze_access({"downloads", "trash"}, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(upper_uuid((*first)["token"])) << (*first)["token"];
    EXPECT_EQ((*first)["token"], *engine->access_state.prepared_token);
    ASSERT_EQ((*first)["locations"].size(), 2u);
    EXPECT_EQ((*first)["locations"][0]["id"], "downloads");
    EXPECT_EQ((*first)["locations"][1]["id"], "trash");
    EXPECT_EQ(engine->access_state.prepared_locations.size(), 2u);
    EXPECT_TRUE(engine->access_state.verify_recovery_access);
    // With Downloads and the Trash, the storage figures are those of the Downloads probe; with two
    // scan locations below, they are the home folder's.
    EXPECT_EQ(engine->access_state.prepared_storage, engine->access_state.verified_storage.at(home + "/Downloads"));

    const auto second = engine->freeze_access({"desktop", "downloads"}, std::nullopt);
    ASSERT_TRUE(second);
    // Each freeze makes a new token, and the second scope replaces the first in access_state.
    EXPECT_NE((*second)["token"], (*first)["token"]);
    EXPECT_EQ(*engine->access_state.prepared_token, (*second)["token"]);
    // The flag follows the frozen scope: without the Trash in the list it goes back to false.
    EXPECT_FALSE(engine->access_state.verify_recovery_access);
    ASSERT_TRUE(engine->access_state.prepared_storage.has_value());
    EXPECT_EQ((*engine->access_state.prepared_storage)["volumePath"],
              engine->settings.home);  // measured now, not a probe's
    // Total size is compared because, unlike free space, it does not shift between two
    // measurements.
    EXPECT_EQ((*engine->access_state.prepared_storage)["totalBytes"], engine->storage(home)["totalBytes"]);
    // A refused freeze leaves the last scope as it was.
    EXPECT_EQ(freeze_error({"trash"}), "Choose at least one readable scan location");
    EXPECT_EQ(*engine->access_state.prepared_token, (*second)["token"]);
    EXPECT_EQ(engine->access_state.prepared_locations.front().id, "desktop");
}

TEST_F(Access, ARecoveryProbeRecordsTheTrashPathsItVerified) {
    const std::string item = home + "/.Trash/report";
    stdfs::create_directories(item);
    const std::string session = "00000000-0000-4000-8000-00000000000A";
    // The folder has to exist by now, since its identity and snapshot are read and dereferenced
    // here. They are what the recorded item carries for the probe to check against.
    ASSERT_TRUE(engine->save(OVHistorySession{
        session, 1,
        {OVHistoryItem{"f", home + "/report", item, 0, "trashed", *OVIdentity::read(item),
                       *engine->snapshot(item, "", false, true)}},
        std::nullopt}));
    engine->access_state.recovery_roots = TextSet{};
    const json answer = probe("trash", session);
    EXPECT_EQ(answer["status"], "ready") << answer;
    EXPECT_EQ(answer["paths"], json::array({item}));
    // The paths in the answer are also kept by the engine, as a set.
    EXPECT_EQ(engine->access_state.verified_recovery_paths, TextSet{item});
}

}  // namespace
