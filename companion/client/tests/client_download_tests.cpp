/*
 * Checks how the client brings a file from the computer to a path on the phone. The first suite
 * uploads a file to a real host and downloads it again, covering resume, links and destinations
 * that already exist. The second takes its answers from a script, so a test can spoil one chunk,
 * the whole file or the job's state. Bytes gather in a partial file, with a JSON record of id,
 * digest and size kept for resuming, and reach the destination only after the complete digest
 * matches. The tests therefore check the outcome and, in many cases, which of these files remain.
 */
#include <unistd.h>

#include "client_fixture.hpp"

namespace orvane::test {
namespace {

// A ready file on the real host, uploaded by the client itself.
class ClientDownload : public ClientFixture {
protected:
    // Four full chunks and a last one of 1,000 bytes, so a complete download takes five chunks and
    // also covers a short tail.
    const std::string original = content(4 * kClientChunkBytes + 1000);
    std::string destination;

    void SetUp() override {
        ClientFixture::SetUp();
        pair_client();
        ASSERT_EQ(wait_for(client->upload(file_with("source.mov", original), "film")), "film");
        destination = path("out/film.mov");
        // Drops whatever pairing and uploading reported, so the event counts below belong to the
        // download alone.
        client_events.clear();
    }
    std::string part() const { return partial_path(destination, "film"); }
    std::string record() const { return resume_record_path(destination, "film"); }
};

TEST_F(ClientDownload, DownloadsVerifiedIntoPlace) {
    EXPECT_EQ(wait_for(client->download("film", destination)), destination);
    EXPECT_EQ(read_file(destination), original);
    EXPECT_FALSE(exists(part()));
    EXPECT_FALSE(exists(record()));
    // One "download" event for each of the five chunks; the closing "downloaded" event has its own
    // state and is not counted here.
    EXPECT_EQ(events_of("download").size(), 5u);
    EXPECT_EQ(client_events.back().state, "downloaded");
}

TEST_F(ClientDownload, AnExistingDestinationIsDoneOnlyWhenItIsTheFile) {
    write_file(path("same.mov"), original);
    EXPECT_EQ(wait_for(client->download("film", path("same.mov"))), path("same.mov"));
    // A destination that already holds the right bytes succeeds silently: no chunk progress and no
    // "downloaded" event either.
    EXPECT_TRUE(client_events.empty());

    write_file(path("other.mov"), "mine");
    EXPECT_EQ(outcome_of(client->download("film", path("other.mov"))), "destination: Destination already exists.");
    EXPECT_EQ(read_file(path("other.mov")), "mine");

    // A link is never followed, even to the very file.
    ASSERT_EQ(::symlink(path("same.mov").c_str(), path("link.mov").c_str()), 0);
    EXPECT_EQ(outcome_of(client->download("film", path("link.mov"))), "destination: Destination already exists.");
    EXPECT_TRUE(client_events.empty());
}

TEST_F(ClientDownload, AnInterruptedDownloadResumesFromThePartialFile) {
    // Cancels from inside the progress event of the second chunk (2 * 262,144 = 524,288), so the
    // stop falls at a known chunk boundary with three chunks still to come.
    on_event([](const CompanionEvent& e) { return e.state == "download" && e.completed == 524'288; },
             [this] { client->cancelTransfers(); });
    EXPECT_EQ(outcome_of(client->download("film", destination)), "cancelled: Transfer paused; original retained.");
    EXPECT_EQ(read_file(part()), original.substr(0, 524'288));
    EXPECT_EQ(mode_of(part()), 0600u);
    // The record names the exact file the partial belongs to; a later download compares id, digest
    // and size with it before adding bytes.
    EXPECT_EQ(json::parse(read_file(record())),
              (json{{"id", "film"}, {"sha256", sha_hex(original)}, {"size", original.size()}}));
    EXPECT_FALSE(exists(destination));

    client_events.clear();
    EXPECT_EQ(wait_for(client->download("film", destination)), destination);
    const auto downloads = events_of("download");
    ASSERT_EQ(downloads.size(), 3u);
    // The first event after resuming already counts the two kept chunks: 524,288 + 262,144 =
    // 786,432. Starting over would report 262,144 first and give five events, not three.
    EXPECT_EQ(downloads[0].completed, 524'288 + 262'144);
    EXPECT_EQ(read_file(destination), original);
}

TEST_F(ClientDownload, APartialThatDoesNotFitIsLeftAsItIs) {
    // The record and partial are planted before any download runs, so their folder has to be made
    // by hand.
    make_folders(path("out"), 0700);
    // The first two records differ from the computer's file, by digest and then by one byte of
    // size. The third record matches, but its partial is one byte longer than the whole file.
    const struct {
        json record;
        std::string partial;
        const char* outcome;
    } cases[] = {
        {{{"id", "film"}, {"sha256", std::string(64, 'a')}, {"size", original.size()}}, "abc",
         "conflict: Download resume identity does not match."},
        {{{"id", "film"}, {"sha256", sha_hex(original)}, {"size", original.size() + 1}}, "abc",
         "conflict: Download resume identity does not match."},
        {{{"id", "film"}, {"sha256", sha_hex(original)}, {"size", original.size()}}, original + "x",
         "digest: Invalid partial download size."},
    };
    for (const auto& c : cases) {
        write_file(record(), c.record.dump());
        write_file(part(), c.partial);
        EXPECT_EQ(outcome_of(client->download("film", destination)), c.outcome) << c.record.dump();
        // A refusal must neither trim nor delete what was there; partial and record are both
        // compared with what was planted.
        EXPECT_EQ(read_file(part()), c.partial);
        EXPECT_EQ(json::parse(read_file(record())), c.record);
        EXPECT_FALSE(exists(destination));
    }
}

TEST_F(ClientDownload, ThePartialFileIsNeverALink) {
    make_folders(path("out"), 0700);
    write_file(path("elsewhere"), "keep");
    // Without a record a stray partial name is removed, a link as a link.
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), part().c_str()), 0);
    EXPECT_EQ(wait_for(client->download("film", path("out/film.mov"))), destination);
    EXPECT_EQ(read_file(path("elsewhere")), "keep");
    // The finished file has to go, or the second download would find a matching destination and
    // succeed without ever looking at the partial name.
    ASSERT_EQ(::unlink(destination.c_str()), 0);

    // With one, the link is refused.
    write_file(record(), json({{"id", "film"}, {"sha256", sha_hex(original)}, {"size", original.size()}}).dump());
    ASSERT_EQ(::symlink(path("elsewhere").c_str(), part().c_str()), 0);
    // Only the prefix is compared: "other:" means the exception was neither a CompanionException
    // nor a TransportError.
    EXPECT_EQ(outcome_of(client->download("film", destination)).substr(0, 6), "other:");
    EXPECT_EQ(read_file(path("elsewhere")), "keep");
    EXPECT_FALSE(exists(destination));
}

TEST_F(ClientDownload, AnUnknownFileIsTheComputersRefusal) {
    EXPECT_EQ(outcome_of(client->download("missing", destination)), "not_found: Transfer or job not found.");
}

// Chunks a real host never sends.
class ClientDownloadChecks : public ClientFixture {
protected:
    // Chunks start at offsets 0, 262,144 and 524,288, the last one holding just 10 bytes.
    std::string original = content(2 * kClientChunkBytes + 10);
    // Must stay declared after original, because members are initialized in order of declaration.
    std::string served = original;  // what the chunks carry
    std::vector<std::int64_t> offsets;
    std::function<json(std::int64_t offset, json chunk)> tamper = [](std::int64_t, json chunk) { return chunk; };
    std::string destination;

    void SetUp() override {
        ClientFixture::SetUp();
        use_scripted();
        destination = path("out/film.mov");
        // Status always describes original while chunks are cut from served, so a test can make
        // the two disagree. Set after pairing, which ScriptedHttp answers by itself.
        scripted.answer = [this](const std::string& op, const json& args) -> json {
            if (op == "status")
                return {{"id", "film"}, {"state", "ready"}, {"size", original.size()}, {"sha256", sha_hex(original)}};
            const std::int64_t offset = args["offset"].get<std::int64_t>();
            offsets.push_back(offset);
            const std::string bytes = served.substr(offset, kClientChunkBytes);
            // The digest is taken from the bytes actually served, so a chunk is consistent in
            // itself until tamper changes it.
            return tamper(offset, {{"id", "film"}, {"offset", offset}, {"bytes", b64(bytes)}, {"sha256", sha_hex(bytes)}});
        };
    }
};

TEST_F(ClientDownloadChecks, EveryBadChunkFailsVerification) {
    const std::string big(kClientChunkBytes + 1, 'b');
    // In order: wrong offset, empty chunk, chunk one byte too long, wrong digest, text that is not
    // base64, and a tail beyond the end. The empty, overlong and tail cases carry correct digests,
    // so a digest check alone would let them through.
    const std::function<json(std::int64_t, json)> cases[] = {
        [](std::int64_t o, json c) { c["offset"] = o + 1; return c; },
        [](std::int64_t, json c) { c["bytes"] = ""; c["sha256"] = sha_hex(""); return c; },
        [&big](std::int64_t, json c) { c["bytes"] = b64(big); c["sha256"] = sha_hex(big); return c; },
        [](std::int64_t, json c) { c["sha256"] = std::string(64, '0'); return c; },
        [](std::int64_t, json c) { c["bytes"] = "***"; return c; },
        [this](std::int64_t o, json c) {  // runs past the file's end
            // The first two chunks pass unchanged; the third brings 20 bytes where only 10 are
            // left.
            if (o == 2 * (std::int64_t)kClientChunkBytes) {
                const std::string tail(20, 't');
                c["bytes"] = b64(tail);
                c["sha256"] = sha_hex(tail);
            }
            return c;
        },
    };
    int n = 0;
    for (const auto& bad : cases) {
        tamper = bad;
        EXPECT_EQ(outcome_of(client->download("film", destination)), "digest: Downloaded chunk failed verification.") << n++;
        EXPECT_FALSE(exists(destination));
    }
}

TEST_F(ClientDownloadChecks, AWholeFileMismatchStartsOverFromZero) {
    served[5] ^= 1;  // each chunk matches its own digest, the whole file not
    EXPECT_EQ(outcome_of(client->download("film", destination)), "digest: Downloaded file failed complete verification.");
    // Both files must be gone: with every byte already fetched, a kept partial would leave the
    // next attempt nothing to fetch and the same mismatch.
    EXPECT_FALSE(exists(partial_path(destination, "film")));
    EXPECT_FALSE(exists(resume_record_path(destination, "film")));

    served = original;
    offsets.clear();
    EXPECT_EQ(wait_for(client->download("film", destination)), destination);
    EXPECT_EQ(offsets.front(), 0);
    EXPECT_EQ(read_file(destination), original);
}

TEST_F(ClientDownloadChecks, AFileMadeBeforeTheFinalMoveStays) {
    tamper = [this](std::int64_t offset, json chunk) {
        // Writes the file while the last chunk is being answered, after the destination was found
        // free at the start and before the move into place.
        if (offset == 2 * (std::int64_t)kClientChunkBytes) write_file(destination, "made meanwhile");
        return chunk;
    };
    EXPECT_EQ(outcome_of(client->download("film", destination)), "destination: Destination was created during download.");
    EXPECT_EQ(read_file(destination), "made meanwhile");
    EXPECT_EQ(read_file(partial_path(destination, "film")), original);
}

TEST_F(ClientDownloadChecks, AJobNotReadyIsRefused) {
    // The answer has no size or digest, so the state has to be checked before either is needed.
    scripted.answer = [](const std::string&, const json&) { return json{{"id", "film"}, {"state", "processing"}}; };
    EXPECT_EQ(outcome_of(client->download("film", destination)), "not_ready: This file is not ready for download.");
}

}  // namespace
}  // namespace orvane::test
