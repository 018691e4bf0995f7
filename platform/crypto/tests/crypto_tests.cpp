/*
 * Checks the crypto functions against fixed answers written as hex and against each other: a
 * secret derived from both sides, sealed text opened again, a hash fed in pieces. from_hex and
 * key32 turn written values into bytes, and to_hex turns results back, so a mismatch prints
 * readable digits. The ASSERT lines end a test before a failed result is dereferenced. Refusals
 * are tested only as the absence of a value, so the kind of error is not pinned.
 */
#include "platform/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::crypto {
namespace {

// Takes two digits at a time, so "0b0c" gives 11 and 12. A last odd digit is dropped silently, and
// std::stoi throws on a pair that does not start with a number.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}
// A template because it is given Key32 values, tags and Bytes alike; the elements must convert to
// a byte. The high half goes first: 0x0b is written "0b".
template <class Range>
std::string to_hex(const Range& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
// The text may hold at most 64 digits, because the copy does not check the size of the key. A
// shorter text leaves the remaining bytes zero.
Key32 key32(std::string_view hex) {
    Key32 key{};
    const Bytes bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(CryptoX25519, KnownPairsAgreeOnTheKnownSecretAndSmallOrderPeersAreRefused) {
    const Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key32 bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    auto a = x25519_from_private(alice);
    auto b = x25519_from_private(bob);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(to_hex(a->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(b->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own private key with the other's public key. Both results must be
    // equal, and the first is also compared with a fixed secret, so two equal but wrong answers
    // still fail.
    auto ab = x25519_derive(alice, b->public_key);
    auto ba = x25519_derive(bob, a->public_key);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*ab, *ba);

    // zero and one are points of small order: the secret would be all zero
    Key32 zero{};
    Key32 one{};
    // X25519 reads its numbers with the lowest byte first, so setting byte 0 makes this the number
    // one.
    one[0] = 1;
    EXPECT_FALSE(x25519_derive(alice, zero));
    EXPECT_FALSE(x25519_derive(alice, one));

    auto fresh = x25519_generate();
    auto again = x25519_generate();
    ASSERT_TRUE(fresh && again);
    EXPECT_NE(fresh->private_key, again->private_key);
    // Deriving the public key again from the private one shows that a generated pair belongs
    // together.
    auto rebuilt = x25519_from_private(fresh->private_key);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->public_key, fresh->public_key);
}

TEST(CryptoHkdf, MatchesTheReferenceVectorAndRefusesImpossibleLengths) {
    const Bytes ikm(22, 0x0b);
    const Bytes salt = from_hex("000102030405060708090a0b0c");
    const Bytes info = from_hex("f0f1f2f3f4f5f6f7f8f9");
    // SHA-256 yields 32 bytes a block, so 42 bytes take one whole block and 10 bytes of a second,
    // which covers the chaining between blocks as well as the cut at the end.
    auto okm = hkdf_sha256(ikm, salt, info, 42);
    ASSERT_TRUE(okm) << okm.error().message;
    EXPECT_EQ(to_hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_FALSE(hkdf_sha256(ikm, salt, info, 0));
    // HKDF counts its blocks in one byte, so 255 * 32 = 8160 bytes is the most it can give; this
    // asks for 8161.
    EXPECT_FALSE(hkdf_sha256(ikm, salt, info, 255 * 32 + 1));
}

TEST(CryptoAesGcm, KnownAnswersRoundTripAndEveryTamperingIsRefused) {
    const Key32 zero_key{};
    const std::array<std::uint8_t, 12> zero_nonce{};
    // With nothing to encrypt and no label there is still a tag, so an empty message is
    // authenticated too.
    auto empty = aes256gcm_seal(zero_key, zero_nonce, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->cipher_text.empty());
    EXPECT_EQ(to_hex(empty->tag), "530f8afbc74536b9a963b4f1c4cb738b");
    const Bytes zeros(16, 0);
    auto block = aes256gcm_seal(zero_key, zero_nonce, zeros, {});
    ASSERT_TRUE(block);
    EXPECT_EQ(to_hex(block->cipher_text), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(to_hex(block->tag), "d0d1c8a799996bf0265b98b5d48ab919");

    Key32 key{};
    // Gives every key byte a different value; the largest is 31 * 7 = 217, so nothing wraps in the
    // cast.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    std::array<std::uint8_t, 12> nonce{};
    nonce[3] = 9;
    const std::string text = R"({"op":"list","args":{}})";
    const Bytes plain(text.begin(), text.end());
    const Bytes label{'r', 'e', 'q', 'u', 'e', 's', 't'};
    auto sealed = aes256gcm_seal(key, nonce, plain, label);
    ASSERT_TRUE(sealed);
    // GCM adds no padding, so the lengths match. This also guarantees that flipped_body.back()
    // below has a byte to change.
    ASSERT_EQ(sealed->cipher_text.size(), plain.size());
    auto opened = aes256gcm_open(key, nonce, sealed->cipher_text, sealed->tag, label);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    auto flipped_tag = sealed->tag;
    flipped_tag[0] ^= 1;
    auto flipped_body = sealed->cipher_text;
    flipped_body.back() ^= 0x80;
    const Bytes other_label{'r', 'e', 'p', 'l', 'y', 'x', 'x', 'x'};
    auto other_nonce = nonce;
    other_nonce[0] = 1;
    // Each of the five calls changes exactly one input of the open that succeeded above, so a
    // refusal can be put down to that tag, text, label, nonce or key.
    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed->cipher_text, flipped_tag, label));
    EXPECT_FALSE(aes256gcm_open(key, nonce, flipped_body, sealed->tag, label));
    EXPECT_FALSE(aes256gcm_open(key, nonce, sealed->cipher_text, sealed->tag, other_label));
    EXPECT_FALSE(aes256gcm_open(key, other_nonce, sealed->cipher_text, sealed->tag, label));
    EXPECT_FALSE(aes256gcm_open(zero_key, nonce, sealed->cipher_text, sealed->tag, label));
}

TEST(CryptoSha256, StreamedPiecesForksAndOneShotAgree) {
    EXPECT_EQ(to_hex(*sha256(std::string_view())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex(*sha256(std::string_view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Sha256 running;
    ASSERT_TRUE(running.update(std::string_view("a")));
    // The copy is taken between two updates: if it shared state with the original, the later "bc"
    // would show up in its digest.
    auto fork = running.copy();
    ASSERT_TRUE(fork);
    ASSERT_TRUE(running.update(std::string_view("bc")));
    EXPECT_EQ(to_hex(*running.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // the fork kept "a" alone, and a finished hash starts over
    EXPECT_EQ(to_hex(*fork->finish()), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    EXPECT_EQ(to_hex(*running.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoBase64, EncodesTheUrlAlphabetWithPadding) {
    // The last case reaches the two characters in which the alphabets differ: the bits of fb ff
    // split into 62, 63 and 60, written "-", "_" and "8".
    const struct {
        std::string plain, padded, bare;
    } cases[] = {
        {"", "", ""},          {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"}, {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"\xfb\xff", "-_8=", "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.plain), c.padded) << c.plain;
        EXPECT_EQ(base64url_encode(c.plain, false), c.bare) << c.plain;
    }
}

TEST(CryptoBase64, DecodesBothAlphabetsWithOrWithoutPaddingAndRefusesTheRest) {
    const Bytes fbff{0xfb, 0xff};
    const struct {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {"-_8=", fbff},
        {"-_8", fbff},
        {"+/8=", fbff},  // the standard alphabet
        {"+/8", fbff},
        {"Zg==", Bytes{'f'}},
        {"Zg=", Bytes{'f'}},  // padding added where it is short
        {"Zg", Bytes{'f'}},
        {"Zm9vYmFy", Bytes{'f', 'o', 'o', 'b', 'a', 'r'}},
        {"Z", std::nullopt},        // no encoding is one character long
        {"Zm9vY", std::nullopt},
        {"Zg===", std::nullopt},    // more padding than characters missing
        {"Zm9v=", std::nullopt},
        {"Zm=9", std::nullopt},     // padding inside
        {"Zm9v!", std::nullopt},
        {" Zg==", std::nullopt},
        {"Zg==\n", std::nullopt},
        {"=", std::nullopt},
    };
    // An empty text must give a present but empty value, which does not equal std::nullopt, so
    // success without bytes and refusal stay apart.
    for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(CryptoRandom, DrawsTheAskedNumberOfBytesAndTwoDrawsDiffer) {
    auto a = random_bytes(32);
    auto b = random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two honest draws of 32 bytes match with a chance of 1 in 2^256, so a failure here means a
    // broken source.
    EXPECT_NE(*a, *b);
    // Asking for nothing counts as success, not as an error.
    EXPECT_TRUE(random_bytes(0));
}

}  // namespace
}  // namespace platform::crypto
