// Photo suggestions and removal, video compression and the companion host,
// through the controller.

#include <QDir>
#include <QFile>

#include "controller_operations_fixture.hpp"

namespace orvane::testing {
namespace {

// Both flags default to false, so a guarded photo has to be asked for by name. In the fixture
// below only "fav" and "prot" carry one.
Map member(const char* id, bool favorite = false, bool protectedPhoto = false) {
    return Map{{"assetId", id}, {"favorite", favorite}, {"protected", protectedPhoto}};
}

// The suggested ids are passed apart from the members and are not checked against them, so a group
// can suggest an id that it does not hold. The size stays at 10 bytes because these tests do not
// depend on it.
Map photoGroup(const char* id, const char* category, List members, List suggested) {
    List assets;
    // The ids are copied out here, in member order, because the return statement moves the members
    // away.
    for (const Value& m : members) assets.push_back(*m.find("assetId"));
    return Map{{"id", id},        {"category", category}, {"members", std::move(members)},
               {"assetIds", std::move(assets)}, {"suggestedAssetIds", std::move(suggested)}, {"bytes", Value::int64(10)}};
}

// Gives the controller three photo groups and a fake engine that approves every photo it is asked
// about. An id missing from a result was therefore held back by the controller, not by the engine.
class Photos : public ControllerFixture {
protected:
    void SetUp() override {
        // Five suggestions stand against four members: "fav" is a favorite, "prot" is protected
        // and "x" belongs to no member. Only "p1" and "p2" are left to be suggested.
        controller.findings.upsert(photoGroup("similar-1", "similar",
                                              List{Value(member("p1")), Value(member("p2")), Value(member("fav", true)),
                                                   Value(member("prot", false, true))},
                                              List{Value("p1"), Value("p2"), Value("fav"), Value("prot"), Value("x")}));
        // This group carries a suggestion of its own, so an empty result for it shows that the
        // category is refused and not that there was nothing to offer.
        controller.findings.upsert(
            photoGroup("quality-1", "quality", List{Value(member("q1")), Value(member("q2"))}, List{Value("q1")}));
        controller.findings.upsert(
            photoGroup("dupes-1", "duplicates", List{Value(member("d1")), Value(member("d2"))}, List{Value("d2")}));
        // The question is recorded before the hook runs, and the answer is built after it. A test
        // can thus change the controller while the request is still open and look at the recorded
        // question afterwards.
        api.onSuggestedSelections = [this](const std::vector<orvane_engine::dto::PhotoSelectionMember>& members,
                                           const std::vector<std::string>& keeps, bool varied) {
            asked.push_back({members.size(), keeps, varied});
            if (duringAnswer) duringAnswer();
            std::vector<std::string> ids;
            for (const auto& m : members) ids.push_back(m.assetId);
            return orvane_engine::dto::Strings(ids);
        };
        native.answer("systemInfo", Value(Map{}));
        native.answer("history", Value(Map{}));
        api.onHistory = [] { return orvane_engine::dto::List<orvane_engine::dto::HistorySession>{}; };
    }
    // The index follows the order of the upserts in SetUp: 0 is the similar group, 1 the quality
    // group and 2 the exact copies. It reads what is known already and does not wait for the
    // engine.
    QSet<QString> suggestions(std::size_t index, bool varied = true) const {
        return controller.photoSuggestions(controller.findings[index], varied);
    }
    struct Asked {
        std::size_t members;
        std::vector<std::string> keeps;
        bool varied;
    };
    // Holds one entry per question to the engine, in the order asked, so an empty vector proves
    // that the engine was never reached.
    std::vector<Asked> asked;
    // Stays empty unless a test sets it, which is why the fake engine tests it before the call;
    // calling an empty std::function would throw.
    std::function<void()> duringAnswer;
};

// Covers the two ways to get suggestions: the direct read, which uses the finding or the cache,
// and the request, which may ask the engine and fills the cache.
TEST_F(Photos, SuggestionsLeaveOutGuardedPhotosAndSomeGroupsEntirely) {
    EXPECT_EQ(suggestions(0), (QSet<QString>{"p1", "p2"}));  // carried by the finding
    EXPECT_TRUE(suggestions(0, false).isEmpty());             // nothing cached for the plain mode
    EXPECT_TRUE(suggestions(1).isEmpty());                     // quality groups never suggest
    // The quality group is turned away before any request goes out: the result is empty and no
    // question has been recorded.
    const QSet<QString> answered = wait_for(controller.suggestPhotoRemovals(controller.findings[1].data(), true));
    EXPECT_TRUE(answered.isEmpty());
    EXPECT_TRUE(asked.empty());
    // The plain mode had nothing a moment ago, so this call has to ask the engine. The result
    // still lacks "fav" and "prot", as the guard applies to answers too and not just to
    // suggestions carried by the finding.
    EXPECT_EQ(wait_for(controller.suggestPhotoRemovals(controller.findings[0].data(), false)),
              (QSet<QString>{"p1", "p2"}));
    EXPECT_EQ(suggestions(0, false), (QSet<QString>{"p1", "p2"}));  // now cached
}

// A pin works in two steps. The id leaves the suggestions within the call itself, and then the
// groups are asked again in the background with the pin among the ids to keep.
TEST_F(Photos, APinDropsTheIdAtOnceAndStartsAWalk) {
    controller.togglePhotoKeep("p1");
    // Read before the event loop gets to run, so the missing "p1" cannot come from a new answer by
    // the engine.
    EXPECT_EQ(suggestions(0), (QSet<QString>{"p2"}));
    EXPECT_EQ(controller.findingsRevision, 1);
    // The pin is written to the preferences during the toggle as well, without waiting for the
    // walk to end.
    EXPECT_EQ(controller._loadPreferences().get_strings("photoKeeps"), (std::vector<std::string>{"p1"}));
    ASSERT_TRUE(run_until([&] { return asked.size() == 2; }));  // the similar and the exact-copy group
    // The walk takes the groups in the order of the findings, so entry 0 is the similar group and
    // entry 1 the exact copies. The quality group between them is skipped, which makes two
    // questions for three groups.
    EXPECT_EQ(asked[0].keeps, (std::vector<std::string>{"p1"}));
    EXPECT_TRUE(asked[0].varied);
    EXPECT_FALSE(asked[1].varied);  // exact copies are asked plainly
    controller.togglePhotoKeep("prot");  // a protected photo cannot be pinned
    EXPECT_FALSE(controller.photoKeeps.contains("prot"));
    // The revision stays at 1 because a refused pin is no change. Raising it would make answers
    // still on their way look outdated.
    EXPECT_EQ(controller.findingsRevision, 1);
}

// The controller has to compare the findings revision from before the request with the one after
// it. The same call returns "p1" and "p2" when the revision stands still; here it moves in
// between, so the answer is neither returned nor cached.
TEST_F(Photos, AnAnswerAfterANewScanIsDropped) {
    duringAnswer = [this] { ++controller.findingsRevision; };  // a scan started meanwhile
    const QSet<QString> answer = wait_for(controller.suggestPhotoRemovals(controller.findings[0].data(), false));
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_TRUE(controller.photoSuggestionCache.empty());
}

// Walks through the refusals first and then the library removal, where the number confirmed must
// equal the number requested before any finding is dropped.
TEST_F(Photos, RemovalsAreGuardedAndMustAllBeConfirmed) {
    controller.engineScanJobId = QStringLiteral("photo-job");
    // The pin is put straight into the set, without togglePhotoKeep, so neither a walk nor a new
    // revision gets in the way of the removal.
    controller.photoKeeps.insert("d1");
    // One guarded id blocks the whole request: "p1" could be removed, but it is not taken on its
    // own while "d1" is pinned.
    wait_for(controller.deletePhotos({"p1", "d1"}));
    EXPECT_EQ(controller.error, QStringLiteral("A selected photo is protected or marked Always keep. Keep protected "
                                               "photos and unpin any manual keep before reviewing removal."));
    wait_for(controller.deletePhotos({"prot"}));
    EXPECT_TRUE(controller.error.has_value());
    // Covers both refusals above. The guard stops the request before the engine is asked which
    // assets may go.
    EXPECT_EQ(api.count("photoCleanupAssets"), 0u);

    // library road: one of two confirmed
    controller.macPhotoSource = MacPhotoSource::library;
    // The engine clears both photos, so the shortfall in the next answer comes from the removal
    // itself.
    api.onPhotoCleanupAssets = [](const std::string&) { return orvane_engine::dto::Strings{"p1", "p2"}; };
    // Two photos are requested and one is reported as removed. As the answer does not say which
    // one, all three groups stay and the user is told to scan again.
    adapter.answer("deletePhotos", Value(Map{{"removed", 1}, {"destination", "recentlyDeleted"}}));
    wait_for(controller.deletePhotos({"p1", "p2"}));
    EXPECT_EQ(controller.error, QStringLiteral("Not every requested removal was confirmed. Scan again before choosing "
                                               "more items."));
    EXPECT_EQ(controller.findings.size(), 3);

    // Now 2 of 2 are confirmed. The error of the previous attempt is cleared, and the similar
    // group goes although "fav" and "prot" were not removed.
    adapter.answer("deletePhotos", Value(Map{{"removed", 2}, {"destination", "recentlyDeleted"}}));
    wait_for(controller.deletePhotos({"p1", "p2"}));
    EXPECT_FALSE(controller.error.has_value());
    EXPECT_EQ(controller.notice, QStringLiteral("2 items moved to Recently Deleted. Finish permanent deletion in "
                                                "Photos to reclaim space."));
    EXPECT_EQ(activityTitles().front(), "Photos moved to Recently Deleted");
    EXPECT_EQ(controller.findings.size(), 2);  // the whole group went
    EXPECT_FALSE(controller.findings.indexOf("similar-1"));
}

// Photos from a folder take the cleanup road: the engine prepares a plan, the adapter carries it
// out and the recovery session is read back. The notice speaks of Trash, not of Recently Deleted.
TEST_F(Photos, FolderPhotosShowTheFacadesGuide) {
    controller.engineScanJobId = QStringLiteral("photo-job");
    // Ties the photo scan to the file job that belongs to it, so that a folder cleanup can be
    // prepared for "photo-job".
    controller.engine.folderFileJobs["photo-job"] = "photo-job-files-1-0";
    // The plan and the adapter's answer have to fit together: both name the session "cleanup-p"
    // and the item "q2". A change to one id needs the same change in the other place.
    api.onPrepareFolderPhotoCleanup = [](const std::string&, const std::string&, const std::vector<std::string>&,
                                         const std::vector<std::string>&) {
        orvane_engine::dto::CleanupPlan plan;
        plan.cleanupJobId = "cleanup-p";
        plan.entries = orvane_engine::dto::List<orvane_engine::dto::CleanupEntry>({fake_api::entry("e1", "q2")});
        plan.extras = "{}";
        return plan;
    };
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
    adapter.answer("executeCleanup",
                   Value(Map{{"items", List{Value(Map{{"id", "q2"}, {"state", "trashed"}})}}, {"sessionId", "cleanup-p"}}));
    wait_for(controller.deletePhotos({"q2"}));
    EXPECT_EQ(controller.notice, QStringLiteral("Your selected folder photos are in Trash. Review the recorded recovery "
                                                "session before emptying Trash."));
    EXPECT_EQ(activityTitles().front(), "Folder photos moved to Trash");
    // Only "q2" was trashed, yet the group leaves the list together with "q1", just as a library
    // group does.
    EXPECT_FALSE(controller.findings.indexOf("quality-1"));
}

class Video : public ControllerFixture {};

// An empty value stands for a panel closed without a choice. The path set beforehand must survive,
// and listeners must not be told of a change.
TEST_F(Video, ACancelledPanelChangesNothing) {
    controller.videoPath = QStringLiteral("/movies/kept.mov");
    native.answer("chooseFile", Value());
    int notified = 0;
    auto subscription = controller.addListener([&] { ++notified; });
    wait_for(controller.chooseVideo());
    EXPECT_EQ(controller.videoPath, QStringLiteral("/movies/kept.mov"));
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(*native.last("chooseFile"), Value(Map{{"kind", "video"}, {"uiLanguage", "en"}}));
}

// The inspection returns fresh records for the chosen video and for related ones. A related record
// may update a finding that is already listed but may not add one.
TEST_F(Video, AChosenVideoReplacesItsFindingAndOnlyKnownRelatedOnes) {
    controller.findings.upsert(finding("v1", "/movies/a.mov", 10, "videos"));
    controller.findings.upsert(finding("other", "/movies/b.mov", 20, "videos"));
    native.answer("inspectFile", Value(Map{{"item", Map{{"id", "v1"}, {"path", "/movies/a.mov"}, {"bytes", 99}}},
                                           {"relatedItems", List{Value(Map{{"id", "other"}, {"bytes", 21}}),
                                                                 Value(Map{{"id", "stranger"}})}}}));
    // The path is handed over directly, so no panel is needed and only the inspection is answered.
    wait_for(controller.chooseVideo(QStringLiteral("/movies/a.mov")));
    ASSERT_EQ(controller.findings.size(), 2);
    // The order shows how the list is rebuilt. "v1" was first and is now last, since it is taken
    // out and added again, while "other" keeps its place and goes from 20 to 21 bytes. "stranger"
    // was never listed and is left out.
    EXPECT_EQ(controller.findings[0].id(), QStringLiteral("other"));
    EXPECT_EQ(controller.findings[0].bytes(), 21);
    EXPECT_EQ(controller.findings[1].id(), QStringLiteral("v1"));
    EXPECT_EQ(controller.videoFindingId, QStringLiteral("v1"));
    // The size comes from the inspection, 99, and not from the finding's old 10.
    EXPECT_EQ(controller.inputVideoBytes(), 99);
}

// A compression that is refused at once never gets an end event. Its waiter has to be removed by
// the failure itself, or it would stay pending for good.
TEST_F(Video, AFailedMediaCallLeavesNoWaiter) {
    controller.videoPath = QStringLiteral("/movies/a.mov");
    media.refuse("compress", "media_error", "Unknown compression preset.");
    OrvaneController::CompressRequest huge;
    huge.requestedPreset = QStringLiteral("huge");
    EXPECT_THROW(wait_for(controller.compress(huge)), std::exception);
    EXPECT_TRUE(controller.pendingCompressions.empty());
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_EQ(controller.error, QStringLiteral("Unknown compression preset."));
    // The unknown preset reaches the media channel unchanged; it is the channel that refuses it,
    // and its message becomes the controller's error.
    EXPECT_EQ(*media.last("compress")->find("preset"), Value("huge"));

    // while busy, and without a video, compress refuses without touching the state
    controller.workState = WorkState::scanning;
    EXPECT_THROW(wait_for(controller.compress()), std::runtime_error);
    // Back to idle, so that the next refusal can only come from the missing video and not from the
    // busy state.
    controller.workState = WorkState::idle;
    controller.videoPath.reset();
    EXPECT_THROW(wait_for(controller.compress()), std::runtime_error);
    // Still 1, from the refused preset at the top: neither of the later calls got as far as the
    // channel.
    EXPECT_EQ(media.count("compress"), 1u);
}

// The channel's reply only accepts the job. The result arrives later as a media event, which is
// matched to the waiting call by its job id.
TEST_F(Video, TheEndEventCompletesTheWaiter) {
    controller.videoPath = QStringLiteral("/movies/a.mov");
    controller.videoAssetId = QStringLiteral("asset");
    media.answer("compress", Value(Map{}));
    OrvaneController::CompressRequest request;
    request.input = QStringLiteral("/movies/a.mov");
    auto running = controller.compress(request);
    // The event may be sent only after the request has gone out; before that there might be no
    // waiter for it to complete.
    ASSERT_TRUE(run_until([&] { return media.count("compress") == 1; }));
    EXPECT_EQ(controller.videoAssetId, QStringLiteral("asset"));  // the same input keeps its asset
    // Shows the defaults of a bare request: the preset is "balanced" and both standard copy flags
    // are false.
    EXPECT_EQ(*media.last("compress"), Value(Map{{"jobId", "job-1"}, {"inputPath", "/movies/a.mov"}, {"preset", "balanced"},
                                                 {"standardCopy", false}, {"requiresStandardCopy", false}}));
    // Carries the same "job-1" as the request above. The fields of this event are what the waiting
    // call returns, so outputBytes is 5 in the result.
    controller._mediaEvent(Value(Map{{"type", "complete"}, {"jobId", "job-1"}, {"outputBytes", 5}}));
    const Map result = wait_for(std::move(running));
    EXPECT_EQ(*result.find("outputBytes"), Value(5));
    EXPECT_TRUE(controller.pendingCompressions.empty());
}

// The stored digest is in upper case in every round, so the outcome depends only on the form of
// the answer.
TEST_F(Video, OnlyTheSameLowerCaseDigestProvesTheOriginalAndTheProgressStartsAfresh) {
    const std::string digest(64, 'b');
    struct Case {
        std::string answered;
        // The stored value is 64 times "B". Answer "b" is proven, as the stored digest is lowered
        // before the comparison. Answer "B" fails although it equals the stored text, because the
        // answer is not lowered. Answer "c" is simply another digest.
        bool proven;
    } cases[] = {{digest, true}, {std::string(64, 'B'), false}, {std::string(64, 'c'), false}};
    for (const auto& c : cases) {
        controller.workState = WorkState::idle;
        controller.videoFindingId = QStringLiteral("v1");
        controller.videoPath = QStringLiteral("/movies/a.mov");
        controller.compressionResult = Map{{"verified", true}, {"inputSha256", std::string(64, 'B')}};
        // Leftovers of an earlier job. They must not be zero or empty here, or the checks for a
        // fresh start below would pass without any reset.
        controller.phase = QStringLiteral("Hashing originals");
        controller.processed = 812;
        controller.total = 900;
        controller.phaseCount = 4;
        // Keeps the answer back, so that the state in the middle of the validation can be looked
        // at before the release further down.
        native.hold("validateCompressionOriginal");
        auto running = controller.validateVideoOriginal();
        ASSERT_TRUE(run_until([&] { return !native.pending["validateCompressionOriginal"].empty(); }));
        // the previous job's phase and counts are gone while this one runs
        EXPECT_EQ(controller.workState, WorkState::scanning);
        EXPECT_TRUE(controller.phase.isEmpty());
        EXPECT_EQ(controller.processed, 0);
        EXPECT_EQ(controller.total, 0);
        EXPECT_EQ(controller.phaseCount, 0);
        // The digest goes out as it was stored, in upper case; only the comparison afterwards
        // ignores that.
        EXPECT_EQ(*native.last("validateCompressionOriginal")->find("sha256"), Value(std::string(64, 'B')));
        native.release("validateCompressionOriginal",
                       Value(Map{{"verified", true}, {"id", "v1"}, {"sha256", c.answered}}));
        EXPECT_EQ(wait_for(std::move(running)), c.proven) << c.answered;
        EXPECT_EQ(controller.verifiedOriginal.has_value(), c.proven);
        EXPECT_EQ(controller.workState, c.proven ? WorkState::complete : WorkState::failed);
        if (c.proven) EXPECT_EQ(*controller.verifiedOriginal->find("sha256"), Value(digest));
        else EXPECT_EQ(controller.error, QStringLiteral("The original changed. Compress it again before removal."));
    }
    // without a verified compression nothing is asked
    controller.workState = WorkState::idle;
    // The digest alone is not enough: without the verified flag the validation returns false and
    // sends no request, so the count taken next must not move.
    controller.compressionResult = Map{{"inputSha256", digest}};
    const std::size_t asks = native.count("validateCompressionOriginal");
    EXPECT_FALSE(wait_for(controller.validateVideoOriginal()));
    EXPECT_EQ(native.count("validateCompressionOriginal"), asks);
}

// No answer is set up for the export, so the call fails. What matters is that the failure ends in
// the failed state and that the request was complete.
TEST_F(Video, ExportingALibraryVideoFailsWithTheChannelsAnswer) {
    controller.findings.upsert(Map{{"id", "lib-1"}, {"assetIds", List{Value("A")}}, {"bytes", 300}});
    wait_for(controller.prepareVideo("A"));
    EXPECT_EQ(controller.workState, WorkState::failed);
    // The video is found through the asset ids of its finding, and the expected size of 300 is
    // taken from that same finding.
    EXPECT_EQ(*native.last("exportAsset"), Value(Map{{"assetId", "A"}, {"purpose", "compression"}, {"jobId", "job-1"},
                                                     {"includeCloud", false}, {"expectedBytes", Value::int64(300)}}));
}

// Runs the controller against a fake companion host that records its calls and lets a test send
// events by hand.
class Companion : public ControllerFixture {
protected:
    void SetUp() override {
        controller.host = controller._newHost();
        ASSERT_EQ(hosts.size(), 1u);
        // A plain pointer to the host that the controller now holds. It stays valid only as long
        // as controller.host is not replaced.
        host = hosts.front();
    }
    // The file name sits inside the metadata, which is where the archive export takes the names of
    // its copies from.
    static Map item(const char* id, const char* name) {
        return Map{{"id", id}, {"size", 4}, {"metadata", Map{{"originalFilename", name}}}};
    }
    FakeHost* host = nullptr;
};

// One host object serves every run: a second start while it runs is ignored, and a start after a
// stop uses the same object again.
TEST_F(Companion, StartingTwiceChangesNothingAndStoppingClosesTheConnection) {
    wait_for(controller.startHost());
    EXPECT_EQ(controller.pairingPayload, QStringLiteral("orvane://pair?v=1&token=t"));
    EXPECT_EQ(controller.companionStatus, QStringLiteral("Ready for a private connection"));
    EXPECT_EQ(host->startedIn, QString::fromStdString(folder.path()) + QStringLiteral("/Orvane/Companion"));
    wait_for(controller.startHost());
    EXPECT_EQ(host->starts, 1);
    wait_for(controller.stopHost());
    EXPECT_EQ(controller.companionStatus, QStringLiteral("Connection closed"));  // not the host's "disconnected"
    EXPECT_FALSE(controller.pairingPayload.has_value());
    wait_for(controller.startHost());
    EXPECT_EQ(host->starts, 2);  // the same host again

    // The flag only acts on the next start. The host is still running, so it has to be stopped
    // first or the start would be ignored.
    host->failStart = true;
    wait_for(controller.stopHost());
    wait_for(controller.startHost());
    EXPECT_EQ(controller.error, QStringLiteral("CompanionException(archive): Archive folder cannot be protected."));
}

// The code belongs to the run and not to a single pairing, so a device that pairs must not change
// what the page shows.
TEST_F(Companion, PairingsKeepTheOneCodeOfTheRunShown) {
    wait_for(controller.startHost());
    // Whatever the host would answer now, the page keeps the code read at start.
    host->payload = QStringLiteral("orvane://pair?v=1&token=next");
    host->send("paired", "Device paired securely");
    EXPECT_EQ(controller.pairingPayload, QStringLiteral("orvane://pair?v=1&token=t"));
    EXPECT_EQ(controller.companionStatus, QStringLiteral("Device paired securely"));
    // Even a host with no code left to give changes nothing: the pairing event neither clears the
    // shown code nor raises an error.
    host->payload.clear();
    host->send("paired", "Device paired securely");
    EXPECT_EQ(controller.pairingPayload, QStringLiteral("orvane://pair?v=1&token=t"));
    EXPECT_FALSE(controller.error.has_value());
    // A new run shows its own code.
    wait_for(controller.stopHost());
    host->payload = QStringLiteral("orvane://pair?v=1&token=second");
    wait_for(controller.startHost());
    EXPECT_EQ(controller.pairingPayload, QStringLiteral("orvane://pair?v=1&token=second"));
}

TEST_F(Companion, OnlyAnUploadReloadsTheArchive) {
    wait_for(controller.startHost());
    // Taken after the start, so a listing made while starting does not count.
    const int lists = host->lists;
    host->send("upload", "upload", 5, 10);
    EXPECT_EQ(host->lists, lists);
    EXPECT_EQ(controller.companionStatus, QStringLiteral("upload"));
    // Set before the event, because the archive is listed again while the event is handled; the
    // count is checked right after it without waiting.
    host->archives = {item("a1", "IMG.HEIC")};
    host->send("uploaded", "uploaded");
    EXPECT_EQ(host->lists, lists + 1);
    EXPECT_EQ(controller.archives.size(), 1u);
}

// The controller hands the host a function for compressing. A call through it uses the same path
// as a compression started on the page, but under the job id that the phone's request brings
// along.
TEST_F(Companion, ThePhonesCompressionBecomesTheCurrentJob) {
    media.answer("compress", Value(Map{}));
    auto running = host->compressor(Map{{"jobId", "host-job"}, {"inputPath", "/archive/in.mov"},
                                        {"outputDirectory", "/archive/work"}});
    ASSERT_TRUE(run_until([&] { return media.count("compress") == 1; }));
    EXPECT_EQ(controller.jobId, QStringLiteral("host-job"));
    EXPECT_EQ(controller.workState, WorkState::compressing);
    // No preset was given, so "balanced" is filled in, and the output directory is passed on as it
    // came.
    EXPECT_EQ(*media.last("compress"), Value(Map{{"jobId", "host-job"}, {"inputPath", "/archive/in.mov"},
                                                 {"preset", "balanced"}, {"standardCopy", false},
                                                 {"requiresStandardCopy", false}, {"outputDirectory", "/archive/work"}}));
    // An error event ends the waiting call with an exception, so the host learns of the failure
    // and is not left waiting.
    controller._mediaEvent(Value(Map{{"type", "error"}, {"jobId", "host-job"}, {"message", "Decoder failed"}}));
    EXPECT_THROW(wait_for(std::move(running)), std::exception);
}

// The manifest is what marks a copy as complete. Each of the three runs gets its own folder,
// ending in job-1, job-2 and job-3, and only the first one ends with a manifest.
TEST_F(Companion, ASecondCopyIsCompleteOnlyWithItsManifest) {
    const QString target = QString::fromStdString(folder.path()) + QStringLiteral("/copies");
    ASSERT_TRUE(QDir().mkpath(target));
    native.answer("chooseFolder", Value(Map{{"path", target.toStdString()}}));
    // Two items share a name and the third has characters that do not belong in a file name. The
    // position in the request keeps the first two apart, and "x/y:z.mov" becomes "2-x_y_z.mov".
    wait_for(controller.exportArchiveBundle({item("a", "IMG 1.mov"), item("b", "IMG 1.mov"), item("c", "x/y:z.mov")}));
    const QString copy = target + QStringLiteral("/tarnwell-original-job-1");
    EXPECT_EQ(controller.workState, WorkState::complete);
    EXPECT_EQ(QDir(copy).entryList(QDir::Files, QDir::Name),
              (QStringList{"0-IMG 1.mov", "1-IMG 1.mov", "2-x_y_z.mov", "manifest.json"}));
    QFile manifest(copy + QStringLiteral("/manifest.json"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    const QByteArray text = manifest.readAll();
    // Compared as text and not as parsed JSON, so the order of the keys is part of what is
    // checked.
    EXPECT_TRUE(text.startsWith(R"({"version":1,"complete":true,"resources":[{"filename":"0-IMG 1.mov","id":"a")"))
        << text.toStdString();
    // The resources are listed in the order of the request: a, then b, then c.
    EXPECT_LT(text.indexOf("\"id\":\"a\""), text.indexOf("\"id\":\"b\""));
    EXPECT_LT(text.indexOf("\"id\":\"b\""), text.indexOf("\"id\":\"c\""));
    EXPECT_EQ(controller.notice, QStringLiteral("All 3 original resources and their metadata copied to ") + copy + u'.');
    EXPECT_EQ(activityTitles().front(), "Second archive copy");

    // a stop during the copy leaves no manifest
    host->beforeCopy = [this](const QString& id) {
        // The stop comes just as "b" is about to be copied. The folder stays, but "c" is never
        // started and no manifest is written.
        if (id == u"b") controller.workState = WorkState::cancelled;
    };
    controller.workState = WorkState::idle;
    wait_for(controller.exportArchiveBundle({item("a", "one.mov"), item("b", "two.mov"), item("c", "three.mov")}));
    const QString stopped = target + QStringLiteral("/tarnwell-original-job-2");
    EXPECT_TRUE(QDir(stopped).exists());
    EXPECT_FALSE(QFile::exists(stopped + QStringLiteral("/manifest.json")));
    EXPECT_FALSE(QFile::exists(stopped + QStringLiteral("/2-three.mov")));

    // a copy that does not verify fails the job, without a manifest either
    host->beforeCopy = {};
    // The hook is cleared above, so this run is not stopped; it ends because the copy of "b" fails
    // its verification.
    host->failOn = QStringLiteral("b");
    controller.workState = WorkState::idle;
    wait_for(controller.exportArchiveBundle({item("a", "one.mov"), item("b", "two.mov")}));
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_EQ(controller.error, QStringLiteral("CompanionException(digest): Archive export failed verification."));
    EXPECT_FALSE(QFile::exists(target + QStringLiteral("/tarnwell-original-job-3/manifest.json")));
}

// The host turns an archive id into a path and verifies it first. For "a1" the path goes on to the
// native reveal; for "changed" the host's exception becomes the error.
TEST_F(Companion, RevealAndRevokeReportTheHostsAnswers) {
    native.answer("reveal", Value(Map{{"opened", true}}));
    wait_for(controller.revealArchive("a1"));
    EXPECT_EQ(*native.last("reveal"), Value(Map{{"path", "/archive/a1"}}));
    wait_for(controller.revealArchive("changed"));
    EXPECT_EQ(controller.error, QStringLiteral("CompanionException(digest): Archive verification failed."));
    wait_for(controller.revokeDevice(QString(64, u'f')));
    EXPECT_EQ(host->revoked.size(), 1u);
    EXPECT_EQ(controller.notice, QStringLiteral("Device trust revoked. Pair again to reconnect."));
}

}  // namespace
}  // namespace orvane::testing

namespace orvane::testing {
namespace {

TEST_F(Companion, WithoutAMakerOfItsOwnTheControllerMakesTheRealHost) {
  OrvaneController::Options o = options();
  // With no maker given, the controller has to build the host itself.
  o.newHost = nullptr;
  OrvaneController real{std::move(o)};
  // Counts the fake hosts made so far. The number must not rise, which tells the real host from a
  // fake one.
  const std::size_t made = hosts.size();
  const std::unique_ptr<CompanionHost> host = real._newHost();
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(hosts.size(), made);  // not the fake
  EXPECT_FALSE(host->running());
  // A host that was never started has no pairing code, and asking for it throws instead of
  // returning an empty text.
  EXPECT_THROW(host->pairingPayload(), std::exception);
  real.dispose();
}

}  // namespace
}  // namespace orvane::testing
