// The phone side of compression on the paired computer, through the
// controller, with a scripted client and virtual time.

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "controller_operations_fixture.hpp"

namespace orvane::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed UUID, for the tests that hand the controller a stored job directly. The stored-id
// test also uses a copy whose last group has 11 digits instead of 12, which must be refused.
constexpr const char* kJob = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Stands in for the paired computer. A test fills answers before or between runs, the controller's
// calls are recorded in order, and the test reads the records afterwards. No method waits on a
// timer, so any delay in a run comes from the controller's own polling on the virtual clock.
class ScriptedClient final : public CompanionClient {
public:
    bool linked() const override { return true; }
    void cancelTransfers() override { ++cancels; }
    void dispose() override {}
    // Gives back the transfer id it was handed, so the id the controller chose is also the one
    // that its compression request carries.
    platform::ui::Task<QString> upload(QString file, QString transferId, Map metadata) override {
        uploads.push_back({file, transferId, std::move(metadata)});
        co_return transferId;
    }
    // Records the request before it may throw, so a refused request is still in the list and tests
    // look at back() for the latest one. The returned "remote-1" is the id expected later in the
    // polls and in the saved job's remoteJob entry.
    platform::ui::Task<QString> requestCompression(QString transferId, QString preset) override {
        requests.emplace_back(transferId, preset);
        if (refuseCompression) throw CompanionException("network", "The computer is not reachable.");
        co_return QStringLiteral("remote-1");
    }
    // Takes answers from the front but keeps the last one, which then repeats for every further
    // poll: with A, B and C queued, polls give A, B, C, C. With nothing queued the job stays in
    // "processing", which is how a test holds it in the polling stage.
    platform::ui::Task<Value> status(QString id) override {
        polled.push_back(id);
        Value next = answers.empty() ? Value(Map{{"state", "processing"}}) : answers.front();
        if (answers.size() > 1) answers.pop_front();
        co_return next;
    }
    // Writes a real file at the destination, so the controller finds something on disk once the
    // download returns. The folder must already exist, because ofstream does not create one.
    platform::ui::Task<> download(QString fileId, QString destination) override {
        downloads.emplace_back(fileId, destination);
        std::ofstream(destination.toStdString()) << "smaller";
        co_return;
    }

    struct Upload {
        QString file;
        QString transferId;
        Map metadata;
    };
    std::vector<Upload> uploads;
    std::vector<std::pair<QString, QString>> requests;
    std::vector<QString> polled;
    std::vector<std::pair<QString, QString>> downloads;
    std::deque<Value> answers;
    // Makes requestCompression throw after the upload has gone through, which leaves a job that
    // has a transfer but no remote job.
    bool refuseCompression = false;
    int cancels = 0;
};

// Sets up a controller with a chosen video, its export and a preset, joined to a ScriptedClient.
// Tests queue answers on the client, drive the controller with run() and then compare its state
// with what the client recorded.
class ComputerJob : public ControllerFixture {
protected:
    void SetUp() override {
        // The controller takes ownership, and the raw pointer is kept only for scripting and
        // reading. It is valid as long as controller.client is not reset or replaced; the one test
        // that resets it does not touch the pointer again.
        auto made = std::make_unique<ScriptedClient>();
        client = made.get();
        controller.client = std::move(made);
        controller.videoPath = QStringLiteral("/videos/trip.mov");
        // The video is deliberately second, behind its adjustment file, so that an upload
        // reporting index 1 of 2 shows the controller looked the video up rather than taking the
        // first resource.
        controller.videoExport = Map{{"assetId", "asset-7"},
                                     {"resources", List{Value(Map{{"path", "/videos/trip.aae"}, {"type", "adjustment"}}),
                                                        Value(Map{{"path", "/videos/trip.mov"}, {"type", "video"},
                                                                  {"originalFilename", "IMG_0001.MOV"}})}}};
        controller.preset = QStringLiteral("smaller");
        native.answer("cancel", Value(Map{}));
        // The expectations name a test's first job "job-1", in transfer ids, file names and the
        // stored JSON, so numbering has to start afresh here.
        ids = 0;
    }

    // Runs the task, moving virtual time on in poll steps until it ends.
    void run(Task<> task, int polls = 20) {
        bool done = false;
        // The lambda captures nothing and takes the task and flag as parameters, because
        // parameters are moved into the coroutine frame. Captures would live in the temporary
        // lambda, which is gone at the end of this statement while the coroutine may still be
        // suspended.
        platform::ui::detach([](Task<> t, bool* flag) -> Task<> {
            co_await std::move(t);
            *flag = true;
        }(std::move(task), &done));
        // Events are drained before time moves, so work that is ready finishes first and a job
        // that needs no wait ends without any advance. The default of 20 rounds allows 10 seconds
        // of virtual time.
        for (int i = 0; i < polls && !done; ++i) {
            drain_events();
            if (!done) clock.advance(500ms);
        }
        // Handles what the last advance made due; without it a job ending on the final round would
        // be reported as stuck.
        drain_events();
        // A fatal assertion leaves only this helper, so the calling test goes on to its own checks
        // after a failure here.
        ASSERT_TRUE(done) << "the job did not end";
    }
    // Builds a final status answer. Leaving out the output gives an answer with no
    // outputTransferId at all, which the tests use both for a skipped video and for a result that
    // must be rejected.
    static Value complete(Map result, std::optional<const char*> output = std::nullopt) {
        Map answer{{"state", "complete"}, {"result", std::move(result)}};
        if (output) answer.set("outputTransferId", *output);
        return Value(std::move(answer));
    }

    ScriptedClient* client = nullptr;
};

TEST_F(ComputerJob, WithoutAClientNothingStarts) {
    controller.client.reset();
    // A pending job with a remote id is put in place so that resuming would have something to
    // poll; the missing client alone must keep it from starting.
    controller.pendingComputerJob = Map{{"jobId", kJob}, {"remoteJob", "remote-1"}};
    run(controller.compressOnComputer());
    run(controller.resumeComputerJob());
    EXPECT_EQ(controller.workState, WorkState::idle);
    EXPECT_FALSE(controller.jobId.has_value());
}

TEST_F(ComputerJob, ASmallerCopyIsReceivedIntoAPrivateFolderAndThePendingJobEnds) {
    // Three answers make exactly three polls, as polled.size() confirms below: two intermediate
    // states that keep the job going, then the final one naming "out-9" for the download.
    client->answers = {Value(Map{{"state", "processing"}}), Value(Map{{"state", "uploading"}}),
                       complete(Map{{"outputBytes", Value::int64(10)}}, "out-9")};
    run(controller.compressOnComputer());
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();

    ASSERT_EQ(client->uploads.size(), 1u);
    const ScriptedClient::Upload& sent = client->uploads[0];
    EXPECT_EQ(sent.file, "/videos/trip.mov");
    EXPECT_EQ(sent.transferId, "job-1");
    const Map& m = sent.metadata;
    EXPECT_EQ(textForm(m.find("assetId")), "asset-7");
    EXPECT_EQ(textForm(m.find("mediaType")), "video");
    EXPECT_EQ(textForm(m.find("bundleId")), "compression-job-1");
    // The count and index describe the video's place in the whole export, while the resources list
    // sent along holds a single entry.
    EXPECT_EQ(integer(m.find("resourceCount")), 2);
    EXPECT_EQ(integer(m.find("resourceIndex")), 1);
    EXPECT_EQ(textForm(m.find("resourceType")), "video");
    EXPECT_EQ(textForm(m.find("originalFilename")), "IMG_0001.MOV");
    ASSERT_EQ(m.find("resources")->get_list()->size(), 1u);
    EXPECT_EQ(client->requests, (std::vector<std::pair<QString, QString>>{{"job-1", "smaller"}}));
    EXPECT_EQ(client->polled.size(), 3u);

    const std::string folderPath = folder.path() + "/orvane-computer-results";
    ASSERT_EQ(client->downloads.size(), 1u);
    EXPECT_EQ(client->downloads[0].first, "out-9");
    EXPECT_EQ(client->downloads[0].second, QString::fromStdString(folderPath + "/orvane-job-1.mp4"));
    struct stat info {};
    // lstat describes the path itself, so a symbolic link standing in for the folder would not be
    // followed. The mask keeps the permission bits, and 0700 means nobody but the owner may enter.
    ASSERT_EQ(::lstat(folderPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(textForm(controller.compressionResult->find("path")), client->downloads[0].second);
    EXPECT_EQ(controller.progress, 1.0);
    EXPECT_EQ(controller.status, "Smaller copy received and verified");
    // Both the copy in memory and the stored one must go, or the finished job would be picked up
    // again later.
    EXPECT_FALSE(controller.pendingComputerJob.has_value());
    EXPECT_FALSE(controller._preferences->contains("pendingComputerJob"));
    EXPECT_EQ(activityTitles().front(), "Computer compression completed");
}

TEST_F(ComputerJob, ASkippedResultEndsWithoutADownload) {
    // No output id is given, so success here rests on the skipped flag alone.
    client->answers = {complete(Map{{"skipped", true}})};
    run(controller.compressOnComputer());
    EXPECT_EQ(controller.workState, WorkState::complete);
    EXPECT_EQ(controller.status, "This video is already efficient");
    EXPECT_TRUE(client->downloads.empty());
    EXPECT_TRUE(*controller.compressionResult->find("skipped")->get_bool());
    EXPECT_FALSE(controller.pendingComputerJob.has_value());
    EXPECT_FALSE(controller._preferences->contains("pendingComputerJob"));
}

// Each case ends on its first poll. A failure that carries its own error text shows that text, one
// without it gets a general message, and a "complete" answer with neither a skipped flag nor an
// output id counts as a failure too.
TEST_F(ComputerJob, FailuresOfTheComputerJob) {
    struct Case {
        Value answer;
        const char* error;
    } cases[] = {
        {Value(Map{{"state", "interrupted"}}), "The computer restarted. Your original is retained; start compression again."},
        {Value(Map{{"state", "failed"}}), "Computer compression failed"},
        {Value(Map{{"state", "error"}, {"error", "Disk full on the computer."}}), "Disk full on the computer."},
        {complete(Map{}), "Computer did not return a verified output."},
    };
    for (const Case& c : cases) {
        // The previous case left the controller in the failed state, so it is set back to idle
        // before the next start.
        controller.workState = WorkState::idle;
        client->answers = {c.answer};
        run(controller.compressOnComputer());
        EXPECT_EQ(controller.workState, WorkState::failed) << c.error;
        EXPECT_EQ(controller.error.value_or(""), c.error);
        // the job stays saved with the computer's job, so it can be checked again
        ASSERT_TRUE(controller.pendingComputerJob.has_value());
        EXPECT_EQ(textForm(controller.pendingComputerJob->find("remoteJob")), "remote-1");
    }
    EXPECT_TRUE(client->downloads.empty());
}

TEST_F(ComputerJob, AJobInterruptedAfterItsUploadUploadsAgainUnderItsId) {
    client->refuseCompression = true;
    run(controller.compressOnComputer());
    ASSERT_EQ(controller.workState, WorkState::failed);
    EXPECT_EQ(controller.error.value_or(""), "CompanionException(network): The computer is not reachable.");
    const auto stored = controller._preferences->get_string("pendingComputerJob");
    ASSERT_TRUE(stored.has_value());
    // Compared as one string, so key order and the explicit null count. The transferId is present
    // because the upload finished, and there is no remoteJob because the request threw.
    EXPECT_EQ(*stored,
              std::string(R"({"jobId":"job-1","inputPath":"/videos/trip.mov","sourceAssetId":null,"videoExport":)") +
                  R"({"assetId":"asset-7","resources":[{"path":"/videos/trip.aae","type":"adjustment"},{"path":"/videos/trip.mov","type":"video","originalFilename":"IMG_0001.MOV"}]})" + R"(,"preset":"smaller","transferId":"job-1"})");

    // the app starts over with another video chosen; the pending job brings its own back
    controller.videoPath = QStringLiteral("/videos/other.mov");
    controller.preset = QStringLiteral("balanced");
    controller.workState = WorkState::idle;
    client->refuseCompression = false;
    client->answers = {complete(Map{{"skipped", true}})};
    run(controller.resumeComputerJob());
    // The first upload belongs to the failed run. The second one reuses "job-1" and the stored
    // path, and the request uses the stored "smaller" although "balanced" is now selected.
    ASSERT_EQ(client->uploads.size(), 2u);
    EXPECT_EQ(client->uploads[1].transferId, "job-1");
    EXPECT_EQ(client->uploads[1].file, "/videos/trip.mov");
    EXPECT_EQ(client->requests.back(), (std::pair<QString, QString>{"job-1", "smaller"}));
    EXPECT_EQ(controller.workState, WorkState::complete);
}

TEST_F(ComputerJob, ACancelWhilePollingKeepsTheRemoteJobAndAResumePollsIt) {
    bool done = false;
    // Started by hand instead of through run(), because the test has to step in while the job is
    // between two polls. With no answers queued, the first poll reports "processing" and the job
    // then waits for the clock, which is not advanced yet.
    platform::ui::detach([](Task<> t, bool* flag) -> Task<> {
        co_await std::move(t);
        *flag = true;
    }(controller.compressOnComputer(), &done));
    drain_events();
    ASSERT_EQ(client->polled.size(), 1u);
    wait_for(controller.cancel());
    EXPECT_EQ(controller.workState, WorkState::cancelled);
    EXPECT_EQ(client->cancels, 1);
    // Lets the poll delay run out, so the suspended job can wake, notice the cancel and end.
    clock.advance(500ms);
    drain_events();
    EXPECT_TRUE(done);
    EXPECT_EQ(client->polled.size(), 1u);  // no poll after the cancel
    ASSERT_TRUE(controller.pendingComputerJob.has_value());
    EXPECT_EQ(textForm(controller.pendingComputerJob->find("remoteJob")), "remote-1");
    EXPECT_NE(controller._preferences->get_string("pendingComputerJob").value_or("").find(R"("remoteJob":"remote-1")"),
              std::string::npos);

    // The resumed job goes straight to polling: the upload count stays at one and this answer
    // leads to the download.
    client->answers = {complete(Map{}, "out-2")};
    run(controller.resumeComputerJob());
    EXPECT_EQ(client->uploads.size(), 1u);  // not sent again
    EXPECT_EQ(client->polled.back(), "remote-1");
    EXPECT_EQ(controller.workState, WorkState::complete);
    EXPECT_EQ(client->downloads.at(0).first, "out-2");
}

TEST_F(ComputerJob, TheReceivingFolderAndFileMustBeOurOwn) {
    const std::string folderPath = folder.path() + "/orvane-computer-results";
    // a file planted in place of the download is not followed
    stdfs::create_directories(folderPath);
    // Exactly 0700, the mode the controller's own folder has, so the folder is acceptable and the
    // link inside it is the only reason to fail.
    stdfs::permissions(folderPath, stdfs::perms::owner_all, stdfs::perm_options::replace);
    std::ofstream(folder.path() + "/elsewhere") << "precious";
    stdfs::create_symlink(folder.path() + "/elsewhere", folderPath + "/orvane-job-1.mp4");
    client->answers = {complete(Map{}, "out-1")};
    run(controller.compressOnComputer());
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_TRUE(client->downloads.empty());

    // a folder others may enter is refused, not loosened or used
    stdfs::remove(folderPath + "/orvane-job-1.mp4");
    // Gives mode 0701: a single extra bit for others is enough for the refusal. The earlier answer
    // is still queued, since the client keeps its last one, so the computer's side would again
    // succeed.
    stdfs::permissions(folderPath, stdfs::perms::owner_all | stdfs::perms::others_exec, stdfs::perm_options::replace);
    controller.workState = WorkState::idle;
    run(controller.compressOnComputer());
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_TRUE(client->downloads.empty());
    EXPECT_TRUE(controller.error->startsWith(u"Cannot prepare the folder for received videos")) << controller.error->toStdString();
}

// The job id becomes part of the received file's name, as in orvane-job-1.mp4, so a stored id with
// path parts must not get through. The other refused cases are an id one digit short, a number and
// a missing id.
TEST_F(ComputerJob, AStoredJobWhoseIdIsNotAUuidIsNotResumed) {
    struct Case {
        std::string stored;
        bool kept;
    } cases[] = {
        {std::string(R"({"jobId":")") + kJob + R"(","inputPath":"/v.mov","preset":"balanced"})", true},
        {R"({"jobId":"../../.ssh/authorized_keys","inputPath":"/v.mov"})", false},
        {R"({"jobId":"0f8fad5b-d9cb-469f-a165-70867728950","inputPath":"/v.mov"})", false},
        {R"({"jobId":7,"inputPath":"/v.mov"})", false},
        {R"({"inputPath":"/v.mov"})", false},
    };
    for (const Case& c : cases) {
        platform::ui::Preferences prefs(folder.path() + "/stored.ini");
        prefs.set_string("pendingComputerJob", c.stored);
        // Cleared for each case, so a job kept by an earlier one cannot pass for the current one's
        // result.
        controller.pendingComputerJob.reset();
        controller._readStoredPreferences(prefs);
        EXPECT_EQ(controller.pendingComputerJob.has_value(), c.kept) << c.stored;
    }
}

}  // namespace
}  // namespace orvane::testing
