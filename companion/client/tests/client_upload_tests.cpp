/*
 * Uploads files from the real client to a host in the same process and checks three things
 * together: the text each call ends with, the events the client reports, and the record and bytes
 * the host keeps. Hooks set with on_event cancel the transfer or change the source file at an
 * exact progress value, so interruptions need no timing. The last test swaps the host for scripted
 * answers, to send offsets that a correct host would not.
 */
#include <sys/stat.h>

#include "client_fixture.hpp"

namespace orvane::test {
namespace {

// Each test starts paired. The base SetUp has to be called by name because this override hides it.
class ClientUpload : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        pair_client();
    }
    // The 100 missing bytes leave the sixth chunk partial: 1,572,764 bytes are five chunks of
    // 262,144 and one of 262,044.
    const std::string original = content(6 * kClientChunkBytes - 100);
    // Gives an empty string when the host has no record of the id, so comparing it with non-empty
    // content also fails for an unknown id.
    std::string stored(const std::string& id) const {
        const json* record = host->_manifests.find(id);
        return record == nullptr ? std::string() : read_file(data(id));
    }
};

TEST_F(ClientUpload, AnInterruptedUploadResumesAtTheRecordedOffset) {
    const std::string file = file_with("video.mov", original);
    // 786,432 is three chunks of 262,144, so the cancel comes halfway through the six.
    on_event([](const CompanionEvent& e) { return e.state == "upload" && e.completed == 786'432; },
             [this] { client->cancelTransfers(); });
    EXPECT_EQ(outcome_of(client->upload(file, "clip", {{"originalFilename", "video.mov"}})),
              "cancelled: Transfer paused; original retained.");
    EXPECT_EQ((*host->_manifests.find("clip"))["offset"], 786'432);

    // Dropping the first attempt's events leaves only the resumed chunks to count below.
    client_events.clear();
    EXPECT_EQ(wait_for(client->upload(file, "clip", {{"originalFilename", "video.mov"}})), "clip");
    const auto uploads = events_of("upload");
    ASSERT_EQ(uploads.size(), 3u);  // the three chunks after the first three
    // A restart from zero would report 262,144 here; resuming reports 1,048,576, the end of the
    // fourth chunk.
    EXPECT_EQ(uploads[0].completed, 786'432 + 262'144);
    EXPECT_EQ(uploads.back().completed, static_cast<std::int64_t>(original.size()));
    EXPECT_EQ(client_events.back(), (CompanionEvent{"uploaded", "clip", (std::int64_t)original.size(), (std::int64_t)original.size(), "uploaded"}));
    EXPECT_EQ((*host->_manifests.find("clip"))["state"], "ready");
    EXPECT_EQ(stored("clip"), original);
    EXPECT_EQ((*host->_manifests.find("clip"))["metadata"]["originalFilename"], "video.mov");

    // The same id for another file is the computer's conflict.
    EXPECT_EQ(outcome_of(client->upload(file_with("other.mov", content(1000, 'z')), "clip")),
              "conflict: Transfer identity does not match.");
}

// 300,000 bytes fit in one hashing block but need two chunks, of 262,144 and 37,856 bytes. The
// whole vector is compared, so an extra, missing or reordered event fails the test.
TEST_F(ClientUpload, ReportsHashingThenEachChunk) {
    const std::string small = content(300'000);
    ASSERT_EQ(wait_for(client->upload(file_with("a.jpg", small), "a")), "a");
    const std::int64_t n = static_cast<std::int64_t>(small.size());
    EXPECT_EQ(client_events, (std::vector<CompanionEvent>{
                                 {"verifying", "a", 0, n, "verifying"},
                                 {"verifying", "a", n, n, "Verifying original before transfer"},
                                 {"upload", "a", 262'144, n, "upload"},
                                 {"upload", "a", n, n, "upload"},
                                 {"uploaded", "a", n, n, "uploaded"},
                             }));
    EXPECT_EQ(stored("a"), small);
}

TEST_F(ClientUpload, AFileChangedAfterHashingIsRefused) {
    // Both changes land beyond the first chunk. The cut at 300,000 leaves the second chunk short,
    // while the flipped bit at 400,000 keeps the size, so only a digest can show it.
    const struct {
        const char* name;
        std::function<void(const std::string& file)> change;
        const char* outcome;
    } cases[] = {
        {"shorter", [](const std::string& file) { ::truncate(file.c_str(), 300'000); }, "changed: Source file changed during transfer."},
        {"same-length",
         [this](const std::string& file) {
             std::string bytes = original;
             bytes[400'000] ^= 1;
             write_file(file, bytes);
         },
         "digest: Uploaded original failed verification."},
    };
    for (const auto& c : cases) {
        const std::string file = file_with(std::string(c.name) + ".mov", original);
        const std::string id = c.name;
        // Hashing is complete at this event and the first chunk has not been reported yet, so the
        // digest belongs to the old content and the chunks are read from the new.
        on_event([this](const CompanionEvent& e) { return e.state == "verifying" && e.completed == (std::int64_t)original.size(); },
                 [&c, file] { c.change(file); });
        EXPECT_EQ(outcome_of(client->upload(file, id)), c.outcome) << c.name;
        // The record is dereferenced without a null check because the upload has begun on the host
        // by then; what matters is that it never became ready.
        EXPECT_NE((*host->_manifests.find(id))["state"], "ready");
    }
}

TEST_F(ClientUpload, CancelWhileHashingSendsNothing) {
    const std::string file = file_with("big.mov", original);  // two hashing blocks
    // The opening event has completed 0, so asking for more than 0 makes the cancel wait for the
    // first block.
    on_event([](const CompanionEvent& e) { return e.state == "verifying" && e.completed > 0; },
             [this] { client->cancelTransfers(); });
    EXPECT_EQ(outcome_of(client->upload(file, "big")), "cancelled: Transfer paused; original retained.");
    EXPECT_EQ(host->_manifests.find("big"), nullptr);
    const auto verifying = events_of("verifying");
    ASSERT_EQ(verifying.size(), 2u);  // the start and the first block, then nothing
    EXPECT_EQ(verifying[1].completed, 1 << 20);
}

TEST_F(ClientUpload, BadArgumentsFailBeforeAnythingIsSent) {
    const std::string file = file_with("a.jpg", "abc");
    EXPECT_EQ(outcome_of(client->upload(file, "a.b")), "invalid_id: Invalid opaque identifier.");
    EXPECT_EQ(outcome_of(client->upload(file, "a", {{"originalFilename", "../a.jpg"}})),
              "metadata: Original filename must be a basename.");
    EXPECT_EQ(host->_manifests.size(), 0u);
}

using ClientUploadOffsets = ClientFixture;

// Runs on the plain fixture without pairing, since the scripted answers take the host's place.
TEST_F(ClientUploadOffsets, AChunkAnswerMustMoveForwardWithinTheFile) {
    use_scripted();
    const std::string file = file_with("a.jpg", content(1000));
    // The two values sit just outside the valid range for 1,000 bytes sent from offset 0: 0 makes
    // no progress and 1001 lies past the end.
    for (const std::int64_t answered : {0, 1001}) {
        scripted.answer = [answered](const std::string& op, const json&) {
            return op == "uploadBegin" ? json{{"offset", 0}} : json{{"offset", answered}};
        };
        scripted.ops.clear();
        EXPECT_EQ(outcome_of(client->upload(file, "a")), "offset: Computer returned an invalid transfer offset.") << answered;
        // The client gives up at the first bad answer: no second chunk and no finish request
        // follow.
        EXPECT_EQ(scripted.ops, (std::vector<std::string>{"uploadBegin", "uploadChunk"}));
    }
}

}  // namespace
}  // namespace orvane::test
