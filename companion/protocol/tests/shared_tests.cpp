/*
 * Checks the protocol's shared helpers in two groups: text, id, base64, digest and JSON helpers
 * called directly, and a file digest that is waited for through the fixture. Refusals are pinned
 * as closely as successes, by exception type and, for ids and files, by message text. The file
 * digest tests also record the progress calls, to show their totals, their thread and that they
 * precede the result.
 */
#include <QCoreApplication>
#include <QThread>

#include <nlohmann/json.hpp>

#include "companion_fixture.hpp"
#include "companion_protocol/shared.hpp"
#include "platform/crypto/crypto.hpp"

namespace orvane::test {
namespace {

TEST(CompanionRoutines, ConstantEqualComparesWholeTextsWhateverTheirLengths) {
    // Lengths 1 and 257 have the same low byte, and a NUL XORed in changes nothing, so a
    // comparison that folds either into one byte would wrongly find these equal.
    const std::string padded = std::string("x") + std::string(256, '\0');
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"session-secret", "session-secret", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"abc", "abd", false},
        {"", std::string(1, '\0'), false},
        // the lengths differ by 256 and the extra bytes are NULs
        {"x", padded, false},
        {padded, "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_constantEqual(c.a, c.b), c.equal) << c.a.size() << " vs " << c.b.size();
}

TEST(CompanionRoutines, CheckedIdPassesOpaqueIdsAndRefusesEverythingElse) {
    const nlohmann::json passing[] = {"0f8e3a9c-4b1d-4e2a-9c7b-5d6e7f809a1b", std::string(80, 'a'), "A_z-9", "x"};
    for (const auto& id : passing) EXPECT_EQ(_checkedId(id), id.get<std::string>());

    // The limit is 80 characters, so 81 is refused. Values that are not strings must give the same
    // invalid_id error, not an exception from the JSON library.
    const nlohmann::json refused[] = {std::string(81, 'a'), "", ".", "a.b", "a/b", "é", 5, nullptr, nlohmann::json::array({"a"})};
    for (const auto& id : refused) {
        try {
            _checkedId(id);
            ADD_FAILURE() << id.dump() << " passed";
        } catch (const CompanionException& e) {
            EXPECT_EQ(e.error, "invalid_id");
            EXPECT_STREQ(e.what(), "CompanionException(invalid_id): Invalid opaque identifier.");
        }
    }
}

TEST(CompanionRoutines, Unb64ReadsBothAlphabetsWithOrWithoutPaddingAndRefusesOtherText) {
    // The bits split into 62, 63 and 60: the first two are the positions where the alphabets
    // differ (- and _ against + and /), and 60 is '8' in both.
    const Bytes fbff{0xfb, 0xff};
    EXPECT_EQ(_unb64("-_8="), fbff);
    EXPECT_EQ(_unb64("-_8"), fbff);
    EXPECT_EQ(_unb64("+/8="), fbff);
    EXPECT_EQ(_b64(fbff), "-_8=");
    const Bytes key(32, 7);
    EXPECT_EQ(_b64(key).size(), 44u);
    EXPECT_EQ(_unb64(_b64(key)), key);
    // In order: a lone character holds only 6 bits, a foreign character, too much padding, padding
    // in the middle, a space.
    for (const char* bad : {"Z", "Zm9v!", "Zg===", "Zm=9", "Zm 9v"}) EXPECT_THROW(_unb64(bad), FormatException) << bad;
}

TEST(CompanionRoutines, PeerIdIsTheHexDigestOfTheKeyAsSent) {
    const Bytes zeros(32, 0);
    EXPECT_EQ(_peerId(zeros), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    EXPECT_TRUE(is_peer_id(_peerId(zeros)));
    EXPECT_FALSE(is_peer_id(std::string(64, 'A')));
    EXPECT_FALSE(is_peer_id(std::string(63, 'a')));
    EXPECT_EQ(_randomBytes(12).size(), 12u);
    EXPECT_NE(_randomBytes(32), _randomBytes(32));
}

TEST(CompanionRoutines, SnapshotSharesNothingWithTheOriginal) {
    nlohmann::json original = {{"id", "a"}, {"resources", {{"count", 2}}}};
    nlohmann::json copy = _snapshot(original);
    EXPECT_EQ(copy, original);
    // The change is made one level down because a shallow copy would pass the equality check above
    // and still share the inner object.
    copy["resources"]["count"] = 3;
    EXPECT_EQ(original["resources"]["count"], 2);
}

// ---- _fileDigest -----------------------------------------------------------------

class FileDigest : public CompanionFixture {};

TEST_F(FileDigest, KnownDigestsWithTheirProgressTotalsAllDeliveredOnTheMainThreadFirst) {
    // The shift binds before the or, giving 1048576 | 5 = 1048581, so the progress totals are
    // 1048576 and then 1048581.
    const std::string big(std::size_t{1} << 20 | 5, 'q');  // one full block and a little
    const auto big_digest = platform::crypto::sha256(big);
    ASSERT_TRUE(big_digest);
    static const char* hex = "0123456789abcdef";
    std::string big_hex;
    for (auto b : *big_digest) big_hex += {hex[b >> 4], hex[b & 15]};

    const struct {
        std::string name, content, digest;
        std::vector<std::int64_t> progress;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", {3}},
        {"big", big, big_hex, {1 << 20, (1 << 20) + 5}},
    };
    for (const auto& c : cases) {
        write_file(path(c.name), c.content);
        std::vector<std::int64_t> seen;
        bool off_main = false;
        // The callback holds references to seen and off_main, so the wait must end before they go
        // out of scope. Comparing seen right after the wait proves no total arrives late.
        auto digest = wait_for(_fileDigest(path(c.name), [&](std::int64_t total) {
            seen.push_back(total);
            off_main = off_main || QThread::currentThread() != QCoreApplication::instance()->thread();
        }));
        EXPECT_EQ(digest, c.digest) << c.name;
        EXPECT_EQ(seen, c.progress) << c.name;
        EXPECT_FALSE(off_main) << c.name;
        EXPECT_EQ(wait_for(_fileDigest(path(c.name))), c.digest) << c.name;
    }
}

TEST_F(FileDigest, AMissingFileOrAFolderFails) {
    // A missing path fails on opening, while a folder gets as far as the read, hence the two
    // different messages.
    EXPECT_EQ(failure_of<FileSystemException>(_fileDigest(path("missing"))),
              "FileSystemException: Cannot open file, path = '" + path("missing") +
                  "' (OS Error: No such file or directory, errno = 2)");
    EXPECT_TRUE(failure_of<FileSystemException>(_fileDigest(temp.path())).starts_with("FileSystemException: Cannot read file"));
}

}  // namespace
}  // namespace orvane::test
