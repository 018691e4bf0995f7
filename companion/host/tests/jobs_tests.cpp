/*
 * Runs the host's compress call against a scripted compressor and checks the records in memory,
 * the manifests on disk, the events and the archive tree. Set-up leaves one verified upload called
 * video. A typical test starts a job on it, turns the event loop until the job's id leaves the
 * host's running set, then reads what the job left behind. The compressor either answers at once
 * or waits on a completer, so a test can look at a job that is still processing. Many checks
 * compare whole records and exact messages, so a changed field, text or folder layout fails here.
 */
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "archive_fixture.hpp"
#include "companion_protocol/testing.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::test {
namespace {

using orvane::companion::testing::SaveStep;
using orvane::companion::testing::ScopedSaveFault;

// The controller's compression as the host sees it: every request is
// recorded; the answer comes from `answer`, or waits for `hold`.
struct FakeCompressor {
    std::vector<json> requests;
    // Used only while `hold` is empty. A throw from it ends the request as the compressor's
    // failure, which the failure case among the bad outputs relies on. An empty function throws
    // std::bad_function_call when called.
    std::function<json(const json& request)> answer;
    // Stays engaged after it is completed, so a second job in the same test would await this same
    // completer and not turn to `answer`.
    std::optional<platform::ui::Completer<json>> hold;
};

// The request is recorded before the first suspension. Tests can therefore wait for
// `requests.size()` to become 1 and know that the job has reached the compressor. The fake is held
// by pointer and must outlive the job.
platform::ui::Task<json> run_fake(FakeCompressor* fake, json request) {
    fake->requests.push_back(request);
    if (fake->hold) co_return co_await *fake->hold;
    co_return fake->answer(request);
}

class Jobs : public ArchiveFixture {
protected:
    // The source size that the output cases are measured against: 999 bytes count as a saving,
    // 1000 do not.
    const std::string video = std::string(1000, 'v');
    FakeCompressor fake;

    void SetUp() override {
        ArchiveFixture::SetUp();
        attach();
        upload("video", video);
    }
    // Separate from SetUp because the last test calls it again after restart(). The lambda
    // captures the fixture itself, so the fixture has to outlive the jobs.
    void attach() {
        host->compressor = [this](json request) { return run_fake(&fake, std::move(request)); };
    }

    // An output of `size` bytes in the job's folder, with facts of its own.
    static json write_output(const json& request, std::size_t size) {
        const std::string path = request["outputDirectory"].get<std::string>() + "/out.mp4";
        write_file(path, std::string(size, 'c'));
        // Some of these facts must not be taken over: `inputBytes` is 1 although the source has
        // 1000 bytes, and `ignored` is no part of a result.
        return {{"path", path}, {"duration", 3.5}, {"engine", "ffmpeg"}, {"inputBytes", 1}, {"width", 640}, {"ignored", 1}};
    }
    json compress(const std::string& job = "job-1", const std::string& preset = "balanced", const std::string& source = "video",
                  const std::string& peer = {}) {
        // Returns the immediate answer, not the outcome. The job goes on in the event loop, so a
        // test that needs its end calls finish() next.
        return call("compress", {{"id", source}, {"preset", preset}, {"jobId", job}}, peer);
    }
    // Runs the loop until the job has ended.
    void finish(const std::string& job = "job-1") {
        // An id that is not running counts as ended, so a job that never started passes at once.
        // ASSERT_TRUE leaves only this helper: after a timeout the calling test goes on to its
        // next checks.
        ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return !host->_running.contains(job); }));
    }
    // The lookup is dereferenced unchecked, so the id must exist. The record is copied, which lets
    // a test keep an earlier state to compare with.
    json record(const std::string& id) const { return *host->_manifests.find(id); }
};

TEST_F(Jobs, RefusalsNameTheFirstFaultAndMakeNothing) {
    // Begun but not finished, so the id exists without being ready to compress.
    begin("partial", "abc");
    const auto before = tree();
    // The second row has two faults, an unready source and an unknown preset, and expects the
    // preset's message: the preset is checked before the source's state. Another device asking for
    // video gets the same not_found as for a missing id, so the answer does not tell it that the
    // upload exists.
    const struct {
        json args;
        std::string peer;
        const char* refusal;
    } cases[] = {
        {{{"id", "partial"}, {"preset", "balanced"}, {"jobId", "j"}}, "", "not_ready: Upload and verify the original first."},
        {{{"id", "partial"}, {"preset", "tiny"}, {"jobId", "j"}}, "", "preset: Unsupported compression preset."},
        {{{"id", "video"}, {"preset", nullptr}, {"jobId", "j"}}, "", "preset: Unsupported compression preset."},
        {{{"id", "video"}, {"preset", "small"}, {"jobId", "a.b"}}, "", "invalid_id: Invalid opaque identifier."},
        {{{"id", "missing"}, {"preset", "small"}, {"jobId", "j"}}, "", "not_found: Transfer or job not found."},
        {{{"id", "video"}, {"preset", "small"}, {"jobId", "j"}}, other_phone, "not_found: Transfer or job not found."},
        {{{"id", "../video"}, {"preset", "small"}, {"jobId", "j"}}, "", "invalid_id: Invalid opaque identifier."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal("compress", c.args, c.peer), c.refusal) << c.args.dump();
    // The snapshot was taken after the unfinished upload, so a difference could come only from the
    // refused calls, such as a manifest or a work folder.
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(fake.requests.empty());
}

// The held compressor keeps the job in processing while the request is repeated. The job id
// identifies the request: the same id with the same source and preset answers the stored job and
// starts nothing.
TEST_F(Jobs, ARepeatAnswersTheJobAsItIsAndAnotherPresetConflicts) {
    fake.hold.emplace();
    const json first = compress();
    EXPECT_EQ(first, (json{{"id", "job-1"}, {"preset", "balanced"}, {"state", "processing"}}));
    // The processing receipt is on disk by the time compress answers. After a restart, that is
    // what lets the host recognise a job that was cut off.
    EXPECT_EQ(json::parse(read_file(manifest("job-1")))["state"], "processing");
    // compress answers without waiting for the compressor, so the loop has to turn until the
    // request arrives.
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return fake.requests.size() == 1; }));
    EXPECT_EQ(fake.requests[0], (json{{"jobId", "job-1"},
                                      {"inputPath", data("video")},
                                      {"outputDirectory", archive() + "/work/job-1"},
                                      {"preset", "balanced"}}));
    EXPECT_EQ(compress(), first);
    EXPECT_EQ(refusal("compress", {{"id", "video"}, {"preset", "small"}, {"jobId", "job-1"}}),
              "conflict: Compression job does not match.");
    // The other device uses a ready source of its own, so the refusal must come from the job id.
    // It gets not_found and not conflict, although the id is in use.
    upload("theirs", "their video", nullptr, other_phone);
    EXPECT_EQ(refusal("compress", {{"id", "theirs"}, {"preset", "balanced"}, {"jobId", "job-1"}}, other_phone),
              "not_found: Transfer or job not found.");

    fake.hold->complete(json{{"skipped", true}});
    finish();
    EXPECT_EQ(compress()["state"], "complete");
    // Still one request after three accepted compress calls with this id, the last of them made
    // when the job had already ended.
    EXPECT_EQ(fake.requests.size(), 1u);
}

// Only an output that is neither empty nor as large as the 1000-byte source becomes a replacement:
// 999 does, 1000 and 0 do not. Keeping the original still ends the job as complete and not as
// failed.
TEST_F(Jobs, OutcomesByTheOutputsSize) {
    const struct {
        const char* name;
        long size;  // -1: the callback skipped
        const char* reason;
        const char* message;
    } cases[] = {
        {"skipped", -1, "No useful space savings; original retained.", "Video already efficient; original retained."},
        {"equal", 1000, "No space savings; original retained.", "complete"},
        {"empty", 0, "No space savings; original retained.", "complete"},
        {"one byte smaller", 999, nullptr, "complete"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string job = "job-" + std::to_string(++n);
        // `c` is captured by reference, which holds because finish() waits for the job within the
        // same round.
        fake.answer = [&](const json& request) {
            // The skip takes precedence over the path beside it. /ignored lies outside the job's
            // folder and would otherwise fail the job.
            return c.size < 0 ? json{{"skipped", true}, {"path", "/ignored"}} : write_output(request, static_cast<std::size_t>(c.size));
        };
        events.clear();
        compress(job);
        finish(job);
        const json done = record(job);
        EXPECT_EQ(done["state"], "complete") << c.name;
        EXPECT_EQ(json::parse(read_file(manifest(job)))["state"], "complete") << c.name;
        ASSERT_FALSE(events.empty());
        // The event's text is not the stored reason. A skip by the compressor has a message of its
        // own, while the host's own size check ends with a plain "complete".
        EXPECT_EQ(events.back(), (CompanionEvent{"complete", job, 0, 0, c.message})) << c.name;
        if (c.reason) {
            EXPECT_EQ(done["result"], (json{{"skipped", true}, {"reason", c.reason}})) << c.name;
            EXPECT_FALSE(done.contains("resultId")) << c.name;
        } else {
            EXPECT_EQ(done["result"]["outputBytes"], 999) << c.name;
            EXPECT_TRUE(done.contains("resultId")) << c.name;
        }
    }
    // One replacement in all, for the smaller output.
    int replacements = 0;
    // Records without a `kind` yield an empty string and add 0.
    for (const auto& [id, r] : host->_manifests.entries()) replacements += r.value("kind", "") == "replacement";
    EXPECT_EQ(replacements, 1);
}

// The six answers fail for different causes but leave the same fixed text in the record and the
// event. The compressor's own message, such as the one thrown in the last case, appears in
// neither.
TEST_F(Jobs, OutputsOutsideTheJobFolderOrNotFilesFailTheJob) {
    const std::string outside = path("outside.mp4");
    write_file(outside, "small");
    const struct {
        const char* name;
        std::function<json(const json&)> answer;
    } cases[] = {
        {"outside", [&](const json&) { return json{{"path", outside}}; }},
        {"link to outside",
         [&](const json& r) {
             // The link's own path is inside the job's folder and only its target is outside, so
             // comparing the path's text would not be enough.
             const std::string link = r["outputDirectory"].get<std::string>() + "/link.mp4";
             EXPECT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
             return json{{"path", link}};
         }},
        {"folder",
         [&](const json& r) {
             // Inside the job's folder, but a directory and not a regular file.
             const std::string folder = r["outputDirectory"].get<std::string>() + "/folder.mp4";
             std::filesystem::create_directory(folder);
             return json{{"path", folder}};
         }},
        {"the folder itself", [&](const json& r) { return json{{"path", r["outputDirectory"]}}; }},
        {"no path", [&](const json&) { return json{{"path", 5}}; }},
        {"failure", [&](const json&) -> json { throw std::runtime_error("Another operation is running."); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string job = "bad-" + std::to_string(++n);
        fake.answer = c.answer;
        compress(job);
        finish(job);
        const json done = record(job);
        EXPECT_EQ(done["state"], "failed") << c.name;
        EXPECT_EQ(done["error"], "Compression failed; original retained.") << c.name;
        EXPECT_FALSE(done.contains("resultId")) << c.name;
        EXPECT_EQ(events.back(), (CompanionEvent{"failed", job, 0, 0, "Compression failed; original retained."})) << c.name;
    }
    // Failing a job neither changes nor removes the file it rejected, nor the source.
    EXPECT_EQ(read_file(outside), "small");
    EXPECT_EQ(read_file(data("video")), video);
}

// The links are in place before the job starts, so it has to fail before the compressor is asked.
// The foreign folder must also keep mode 0755: making a job folder private through the link would
// turn it into 0700.
TEST_F(Jobs, LinksAtTheWorkFoldersFailTheJobAndLeaveForeignFoldersAlone) {
    const std::string foreign = path("foreign");
    const struct {
        const char* name;
        std::function<void(const std::string& job)> plant;
    } cases[] = {
        {"work", [&](const std::string&) { ASSERT_EQ(::symlink(foreign.c_str(), (archive() + "/work").c_str()), 0); }},
        {"work/<jobId>",
         [&](const std::string& job) {
             std::filesystem::create_directory(archive() + "/work");
             ASSERT_EQ(::symlink(foreign.c_str(), (archive() + "/work/" + job).c_str()), 0);
         }},
    };
    // At 10 bytes this output would count as a saving, so a job that followed the link would not
    // fail because of its size.
    fake.answer = [](const json& r) { return write_output(r, 10); };
    int n = 0;
    for (const auto& c : cases) {
        // The first case leaves a link at `work`. remove_all removes the link itself without
        // following it, so the second case can make a real folder there.
        std::filesystem::remove_all(archive() + "/work");
        // Made anew for each case, and given its mode explicitly because the umask affects what
        // create_directory sets.
        std::filesystem::create_directory(foreign);
        ::chmod(foreign.c_str(), 0755);
        const std::string job = "linked-" + std::to_string(++n);
        c.plant(job);
        compress(job);
        finish(job);
        EXPECT_EQ(record(job)["state"], "failed") << c.name;
        EXPECT_TRUE(fake.requests.empty()) << c.name;
        EXPECT_TRUE(names_in(foreign).empty()) << c.name;
        EXPECT_EQ(std::filesystem::status(foreign).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0755))
            << c.name;
        std::filesystem::remove_all(foreign);
    }
}

TEST_F(Jobs, AJobFolderMadeNowIsPrivateAndOneThatWasThereKeepsItsMode) {
    fake.answer = [](const json&) { return json{{"skipped", true}}; };
    compress("fresh");
    finish("fresh");
    // The mask keeps the nine permission bits, so a set-group-id bit inherited from the parent
    // folder does not disturb the comparison.
    EXPECT_EQ(std::filesystem::status(archive() + "/work/fresh").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700));

    // create_directory makes no parents; `work` exists by now because the first job's folder was
    // made in it. The chmod gives exactly 0750 whatever the umask is.
    std::filesystem::create_directory(archive() + "/work/there");
    ::chmod((archive() + "/work/there").c_str(), 0750);
    compress("there");
    finish("there");
    EXPECT_EQ(record("there")["state"], "complete");
    EXPECT_EQ(std::filesystem::status(archive() + "/work/there").permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0750));
}

// The folders are in order when the job begins, and the answered path still reads
// work/swapped/out.mp4, but by then it leads into the foreign folder. A check made only before the
// compressor runs would miss this.
TEST_F(Jobs, AnOutputReachedThroughAWorkLinkMadeDuringTheJobFailsIt) {
    const std::string foreign = path("foreign");
    std::filesystem::create_directory(foreign);
    fake.answer = [&](const json& r) {
        // The folders are swapped for a link while the compression runs.
        std::filesystem::rename(archive() + "/work", path("work-moved"));
        EXPECT_EQ(::symlink(foreign.c_str(), (archive() + "/work").c_str()), 0);
        // Named after the job, so that write_output finds its folder behind the link and the file
        // really exists there.
        std::filesystem::create_directory(foreign + "/swapped");
        return write_output(r, 10);
    };
    compress("swapped");
    finish("swapped");
    EXPECT_EQ(record("swapped")["state"], "failed");
    EXPECT_FALSE(record("swapped").contains("resultId"));
}

TEST_F(Jobs, ASmallerOutputBecomesOneReplacementOfTheAskingDevice) {
    const json original_record = record("video");
    fake.answer = [](const json& request) { return write_output(request, 600); };
    compress();
    finish();
    const json job = record("job-1");
    const std::string id = job["resultId"];
    // The new id is read from the record and must agree in all three places that carry it.
    EXPECT_EQ(job["outputTransferId"], id);
    EXPECT_EQ(job["result"]["transferId"], id);
    // Duration, engine and width are the compressor's facts; sizes and hashes are the host's own.
    // So `inputBytes` is 1000 and not the 1 it was told, and the compressor's `path` and `ignored`
    // are gone.
    EXPECT_EQ(job["result"], (json{{"duration", 3.5}, {"engine", "ffmpeg"}, {"width", 640}, {"inputBytes", 1000},
                                   {"inputSha256", sha_hex(video)}, {"outputBytes", 600},
                                   {"sha256", sha_hex(std::string(600, 'c'))}, {"skipped", false}, {"transferId", id}}));
    const json replacement = record(id);
    // The replacement has the shape of a finished upload: `offset` equals `size` at 600 and the
    // state is ready. The ordinary downloadChunk can therefore serve it, to its owner alone.
    EXPECT_EQ(replacement, (json{{"id", id}, {"owner", phone}, {"name", "compressed.mp4"}, {"size", 600}, {"offset", 600},
                                 {"metadata", json::object()}, {"sha256", job["result"]["sha256"]}, {"state", "ready"},
                                 {"kind", "replacement"}}));
    EXPECT_EQ(json::parse(read_file(manifest(id))), replacement);
    EXPECT_EQ(read_file(data(id)), std::string(600, 'c'));
    EXPECT_EQ(call("downloadChunk", {{"id", id}, {"offset", 0}})["bytes"], b64(std::string(600, 'c')));
    EXPECT_EQ(refusal("downloadChunk", {{"id", id}, {"offset", 0}}, other_phone), "not_found: Transfer or job not found.");
    // The original as it was; the replacement is not an archived original.
    EXPECT_EQ(record("video"), original_record);
    EXPECT_EQ(read_file(data("video")), video);
    EXPECT_EQ(host->listLocalArchives().size(), 1u);
    // The output in the job's folder stays.
    EXPECT_TRUE(exists(archive() + "/work/job-1/out.mp4"));
    // A replacement can itself be compressed.
    fake.answer = [](const json& request) { return write_output(request, 10); };
    compress("job-2", "small", id);
    finish("job-2");
    // 600 is the size of the replacement, which shows that it was the input and not the 1000-byte
    // video.
    EXPECT_EQ(record("job-2")["result"]["inputBytes"], 600);
}

// Comparing results as JSON values does not settle the order of members: the expected result in
// the previous test starts with `duration`, the list here with `inputBytes`. So the order itself
// is read, once from the status answer and once from the manifest file.
TEST_F(Jobs, AResultKeepsItsStatedOrderOnTheWireAndInTheFile) {
    const struct {
        const char* name;
        std::size_t output;  // 0: the callback skips
        std::vector<std::string> order;
    } cases[] = {
        {"smaller", 600,
         {"inputBytes", "inputSha256", "outputBytes", "sha256", "duration", "width", "engine", "skipped", "transferId"}},
        {"not smaller", 1000, {"skipped", "reason"}},
        {"skipped", 0, {"skipped", "reason"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string job = "job-" + std::to_string(++round);
        fake.answer = [&c](const json& request) {
            return c.output == 0 ? json{{"skipped", true}} : write_output(request, c.output);
        };
        compress(job);
        finish(job);
        EXPECT_EQ(member_order(status_of(job)["result"]), c.order) << c.name;
        EXPECT_EQ(member_order(manifest_file(job)["result"]), c.order) << c.name;
    }
}

TEST_F(Jobs, ProgressIsLimitedCutAndOnlyForRunningJobs) {
    fake.hold.emplace();
    compress();
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return fake.requests.size() == 1; }));
    events.clear();
    // Fractions are clamped to the range 0 to 1: 1.7 is stored as 1.0 and -0.2 as 0.0. The event
    // carries the same value in millionths, as a count out of 1'000'000.
    host->reportProgress("job-1", "Encoding", 1.7);
    EXPECT_EQ(record("job-1")["progress"], 1.0);
    host->reportProgress("job-1", "Encoding", -0.2);
    EXPECT_EQ(record("job-1")["progress"], 0.0);
    // These four reports are dropped without an error: two values are not finite, `other` has no
    // record, and `video` is an upload and not a running job.
    host->reportProgress("job-1", "Ignored", std::nan(""));
    host->reportProgress("job-1", "Ignored", std::numeric_limits<double>::infinity());
    host->reportProgress("other", "Ignored", 0.5);
    host->reportProgress("video", "Ignored", 0.5);
    // 129 letters and one two-byte character, 130 characters in all. The label is cut to its first
    // 120, well before the two-byte one.
    const std::string long_label = std::string(129, 'l') + "\xc3\xa9";
    host->reportProgress("job-1", long_label, 0.4444445);
    EXPECT_EQ(record("job-1")["label"], std::string(120, 'l'));
    // A malformed id throws, unlike a well-formed id that is merely unknown.
    EXPECT_THROW(host->reportProgress("../x", "label", 0.5), CompanionException);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (CompanionEvent{"compression", "job-1", 1'000'000, 1'000'000, "Encoding"}));
    EXPECT_EQ(events[1], (CompanionEvent{"compression", "job-1", 0, 1'000'000, "Encoding"}));
    // 0.4444445 of a million is 444'444.5, which is rounded to 444'445; dropping the fraction
    // would give 444'444.
    EXPECT_EQ(events[2], (CompanionEvent{"compression", "job-1", 444'445, 1'000'000, std::string(120, 'l')}));
    EXPECT_FALSE(record("video").contains("progress"));

    fake.hold->complete(json{{"skipped", true}});
    finish();
    // The final save carries the last report.
    EXPECT_EQ(json::parse(read_file(manifest("job-1")))["label"], std::string(120, 'l'));
    events.clear();
    // The record still exists, but the job is no longer running, so the report changes nothing and
    // sends no event.
    host->reportProgress("job-1", "late", 0.9);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(record("job-1")["label"], std::string(120, 'l'));
}

TEST_F(Jobs, AJobRunsOnAcrossAStopAndHoldsTheArchiveFolder) {
    // With an empty interface list, start() does not depend on the network of the machine that
    // runs the test.
    host->_interfaces = [] { return std::vector<platform::http::InterfaceAddress>{}; };
    wait_for(host->start(archive()));
    fake.hold.emplace();
    compress();
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return fake.requests.size() == 1; }));
    // stop() does not cancel the held job. Until that job ends, the host refuses to open another
    // folder.
    wait_for(host->stop());
    EXPECT_EQ(failure_of<StateError>(host->openArchive(path("elsewhere"))),
              "Bad state: Wait for native jobs before changing archive directories.");
    // Reopening the same folder keeps the running job's record.
    wait_for(host->openArchive(archive()));
    // Loading the record afresh from disk would show interrupted, as restart() does in the last
    // test.
    EXPECT_EQ(record("job-1")["state"], "processing");
    fake.hold->complete(json{{"skipped", true}});
    finish();
    EXPECT_EQ(json::parse(read_file(manifest("job-1")))["state"], "complete");
    EXPECT_EQ(events.back().state, "complete");
}

TEST_F(Jobs, ASourceThatNoLongerVerifiesFailsWithoutTheCallback) {
    // The same length as the original content, so the size cannot reveal the change and only the
    // hash can. The job fails before the compressor is asked, and the altered file stays as it is.
    write_file(data("video"), std::string(1000, 'w'));
    compress();
    finish();
    EXPECT_EQ(record("job-1")["state"], "failed");
    EXPECT_TRUE(fake.requests.empty());
    EXPECT_EQ(read_file(data("video")), std::string(1000, 'w'));
}

TEST_F(Jobs, AFinalSaveThatFailsIsReportedInMemoryAndLoadsAsInterrupted) {
    fake.hold.emplace();
    compress();
    ASSERT_TRUE(tarnwell::qt_test::run_until([&] { return fake.requests.size() == 1; }));
    {
        // Installed only after the processing receipt has been saved. Failing the rename step
        // keeps the new content from replacing the old manifest, and the inner scope lifts the
        // fault before the restart.
        ScopedSaveFault fault([](SaveStep step, const std::string&) { return step == SaveStep::rename ? EIO : 0; });
        fake.hold->complete(json{{"skipped", true}});
        finish();
    }
    EXPECT_EQ(record("job-1")["state"], "failed");
    EXPECT_EQ(record("job-1")["error"], "Unable to save job receipt; original retained.");
    EXPECT_EQ(events.back(), (CompanionEvent{"failed", "job-1", 0, 0, "Unable to save job receipt; original retained."}));
    // Memory and file now differ: the record in memory says failed, while the file still holds the
    // receipt from the job's start.
    EXPECT_EQ(json::parse(read_file(manifest("job-1")))["state"], "processing");
    // The new host finds a processing receipt with no job behind it and loads it as interrupted.
    // The failure known only in memory is gone.
    restart();
    EXPECT_EQ(record("job-1")["state"], "interrupted");
    // The same job id answers it as it is; a new attempt needs a new id.
    attach();
    EXPECT_EQ(compress()["state"], "interrupted");
}

}  // namespace
}  // namespace orvane::test
