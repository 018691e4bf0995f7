/*
 * Puts OpenSSL behind plain values: handles sit in unique pointers, and a failed OpenSSL step
 * comes back as an Error instead of staying in the library's queue. The key exchange, HKDF and
 * AES-GCM are separate steps which the caller joins, passing on a shared secret and then a key.
 * Sealing and opening go through one common context setup, since both must feed the cipher in the
 * same order. SHA-256 keeps a running state between calls, and base64 is done here by table,
 * without OpenSSL. The overloads for text forward to those for bytes.
 */
#include "platform/crypto/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace platform::crypto {
namespace {

// The first queued OpenSSL reason, for the message; the queue is cleared so
// that a later failure does not report this one.
Error failure(std::string_view what) {
    std::string message(what);
    // A code of 0 means that OpenSSL queued no reason; the message is then just the caller's
    // words.
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        message += ": ";
        message += text;
    }
    ERR_clear_error();
    return Error{std::move(message)};
}

// These deleters let unique_ptr own OpenSSL's handles, so that an early return on failure frees
// whatever was already made.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const noexcept { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const noexcept { EVP_KDF_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The cipher calls take their lengths as int. A size above 2,147,483,647 would not survive the
// cast, so it is refused beforehand.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// ---- random ------------------------------------------------------------------

Result<void> random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int count, so a large span is filled in steps of at most INT_MAX bytes.
    // An empty span succeeds without a call. If a later step fails, the earlier ones have already
    // been written.
    while (!out.empty()) {
        const std::size_t step = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(step)) != 1) return std::unexpected(failure("secure random source failed"));
        out = out.subspan(step);
    }
    return {};
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes out(count);
    // Passing a span picks the filling overload above, not this one again.
    if (auto done = random_bytes(std::span(out)); !done) return std::unexpected(done.error());
    return out;
}

// ---- X25519 ------------------------------------------------------------------

Result<KeyPair> x25519_from_private(std::span<const std::uint8_t, 32> private_key) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    if (!key) return std::unexpected(failure("invalid X25519 private key"));
    KeyPair pair;
    // The private key is kept as it was given; the clamping happens inside the computation and is
    // not written back.
    std::copy(private_key.begin(), private_key.end(), pair.private_key.begin());
    // The length goes in as the size of the buffer and comes back as the number of bytes written,
    // which is why it is checked afterwards.
    std::size_t length = pair.public_key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32)
        return std::unexpected(failure("cannot derive the X25519 public key"));
    return pair;
}

// Draws 32 random bytes and lets x25519_from_private work out the public half, so a new pair is
// made in the same way as one from an existing key.
Result<KeyPair> x25519_generate() {
    Key32 secret{};
    if (auto done = random_bytes(std::span(secret)); !done) return std::unexpected(done.error());
    auto pair = x25519_from_private(secret);
    std::fill(secret.begin(), secret.end(), std::uint8_t{0});
    return pair;
}

Result<Key32> x25519_derive(std::span<const std::uint8_t, 32> private_key,
                            std::span<const std::uint8_t, 32> peer_public_key) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
    if (!own) return std::unexpected(failure("invalid X25519 private key"));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
    if (!peer) return std::unexpected(failure("invalid X25519 public key"));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // The order matters: the context is set up for deriving before it takes the peer's key, and
    // the derivation below needs both. The first step to fail stops the chain.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::unexpected(failure("X25519 key exchange failed"));
    Key32 shared{};
    std::size_t length = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &length) != 1 || length != shared.size())
        return std::unexpected(failure("X25519 key exchange failed"));
    // OpenSSL refuses the all-zero secret already; the check stays here so
    // that the refusal does not rest on a library default.
    std::uint8_t any = 0;
    // OR-ing the 32 bytes together leaves 0 only when each of them is 0. The loop runs to the end
    // whatever the bytes are.
    for (std::uint8_t b : shared) any |= b;
    if (any == 0) return std::unexpected(Error{"X25519 key exchange gave the all-zero secret"});
    return shared;
}

// ---- HKDF-SHA256 ---------------------------------------------------------------

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length) {
    // HKDF can expand to at most 255 blocks of the hash's size, here 255 * 32 = 8160 bytes. A
    // length of 0 is refused as well.
    if (length == 0 || length > 255 * 32) return std::unexpected(Error{"invalid HKDF output length"});
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::unexpected(failure("HKDF is unavailable"));
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::unexpected(failure("HKDF is unavailable"));
    // A writable array because the parameter takes a char pointer. The size 0 passed with it below
    // makes OpenSSL measure the text itself.
    char digest[] = "SHA256";
    // OpenSSL's parameters take non-const pointers but only read them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    // The parameters hold pointers and not copies, so the digest name, secret, salt and info must
    // stay alive until this call has returned.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::unexpected(failure("HKDF failed"));
    return out;
}

// ---- AES-256-GCM ---------------------------------------------------------------

namespace {

// Prepares a context for either direction and feeds it the associated data, so that the caller can
// go straight on to the text. Both directions must pass the same associated data, or the tag will
// not match.
Result<std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>> gcm_context(bool encrypt, std::span<const std::uint8_t, 32> key,
                                                                   std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                                   std::span<const std::uint8_t> associated_data) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::unexpected(failure("AES-GCM is unavailable"));
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    // The steps build on one another: first the cipher, then the nonce length that it should
    // expect, and last the key and the nonce, which is read at that length.
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::unexpected(failure("AES-GCM setup failed"));
    if (!fits_int(associated_data.size())) return std::unexpected(Error{"associated data too large"});
    int written = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    // A null output pointer tells OpenSSL that these bytes are associated data, which the tag
    // covers but which is not encrypted. They have to be fed before the text.
    if (!associated_data.empty() &&
        update(ctx.get(), nullptr, &written, associated_data.data(), static_cast<int>(associated_data.size())) != 1)
        return std::unexpected(failure("AES-GCM setup failed"));
    return ctx;
}

}  // namespace

// The caller must use a new nonce for each message under one key, because GCM loses its protection
// when one repeats. The nonce is not part of the result, so the opening side has to get it from
// the caller too.
Result<Sealed> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                              std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                              std::span<const std::uint8_t> plain_text, std::span<const std::uint8_t> associated_data) {
    if (!fits_int(plain_text.size())) return std::unexpected(Error{"message too large"});
    auto ctx = gcm_context(true, key, nonce, associated_data);
    if (!ctx) return std::unexpected(ctx.error());
    Sealed sealed;
    // GCM encrypts without padding blocks, so 5 bytes of plain text give 5 bytes of cipher text.
    sealed.cipher_text.resize(plain_text.size());
    int written = 0;
    if (!plain_text.empty() && EVP_EncryptUpdate(ctx->get(), sealed.cipher_text.data(), &written, plain_text.data(),
                                                 static_cast<int>(plain_text.size())) != 1)
        return std::unexpected(failure("AES-GCM encryption failed"));
    int tail = 0;
    // The final step completes the tag, so the tag can be read only after it.
    if (EVP_EncryptFinal_ex(ctx->get(), sealed.cipher_text.data() + written, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(sealed.tag.size()), sealed.tag.data()) != 1)
        return std::unexpected(failure("AES-GCM encryption failed"));
    return sealed;
}

Result<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                             std::span<const std::uint8_t> cipher_text,
                             std::span<const std::uint8_t, kGcmTagBytes> tag,
                             std::span<const std::uint8_t> associated_data) {
    if (!fits_int(cipher_text.size())) return std::unexpected(Error{"message too large"});
    auto ctx = gcm_context(false, key, nonce, associated_data);
    if (!ctx) return std::unexpected(ctx.error());
    // What is decrypted into this buffer is not authenticated yet. It is returned only once the
    // final step below has accepted the tag.
    Bytes plain(cipher_text.size());
    int written = 0;
    if (!cipher_text.empty() && EVP_DecryptUpdate(ctx->get(), plain.data(), &written, cipher_text.data(),
                                                  static_cast<int>(cipher_text.size())) != 1)
        return std::unexpected(failure("AES-GCM decryption failed"));
    // The expected tag has to be set before the final step, which makes the comparison. The cast
    // is there because the control call takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::unexpected(failure("AES-GCM decryption failed"));
    int tail = 0;
    // A wrong key, nonce or tag and altered cipher text or associated data all end here with the
    // same message. The queue is cleared by hand because this path does not go through failure().
    if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + written, &tail) != 1) {
        ERR_clear_error();
        return std::unexpected(Error{"message authentication failed"});
    }
    return plain;
}

// ---- SHA-256 -------------------------------------------------------------------

struct Sha256::State {
    // Defined here so that the header needs no OpenSSL type.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

// A constructor has no Result to return, so a failure leaves state_ null. valid() shows that, and
// update, finish and copy turn it into an error.
Sha256::Sha256() {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return;
    }
    state_ = std::make_unique<State>(State{std::move(ctx)});
}
// Defaulted here and not in the header, because unique_ptr can delete a State only where its
// definition is known.
Sha256::~Sha256() = default;
// Moving takes the state along; the object moved from has none and then fails its calls like one
// that was never set up.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Result<void> Sha256::update(std::span<const std::uint8_t> data) {
    if (!state_) return std::unexpected(Error{"SHA-256 is unavailable"});
    // An empty span may carry a null pointer, and feeding nothing does not change the digest, so
    // OpenSSL is not called for it.
    if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
        return std::unexpected(failure("SHA-256 failed"));
    return {};
}

Result<void> Sha256::update(std::string_view data) {
    return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<Digest> Sha256::finish() {
    if (!state_) return std::unexpected(Error{"SHA-256 is unavailable"});
    Digest digest{};
    unsigned length = 0;
    // Taking the digest uses up the context, so it is set up again at once. If that fails, the
    // call fails as a whole, although the digest was already computed.
    if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 || length != digest.size() ||
        EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(failure("SHA-256 failed"));
    return digest;
}

Result<Sha256> Sha256::copy() const {
    if (!state_) return std::unexpected(Error{"SHA-256 is unavailable"});
    // The new object first gets a context of its own, which the running state is then copied into.
    // Later updates to either one do not affect the other.
    Sha256 other;
    if (!other.state_ || EVP_MD_CTX_copy_ex(other.state_->ctx.get(), state_->ctx.get()) != 1)
        return std::unexpected(failure("SHA-256 copy failed"));
    return other;
}

Result<Digest> sha256(std::span<const std::uint8_t> data) {
    Sha256 hash;
    // If the constructor failed, this update reports it, so valid() need not be asked first.
    if (auto done = hash.update(data); !done) return std::unexpected(done.error());
    return hash.finish();
}

Result<Digest> sha256(std::string_view data) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// ---- base64 --------------------------------------------------------------------

namespace {

// A character's place is its six-bit value: A is 0, a is 26, the digit 0 is 52 and _ is 63.
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte's sextet, -1 for a byte outside both alphabets.
constexpr std::array<std::int8_t, 256> kSextets = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::int8_t>(i);
    // The standard alphabet differs only in its last two characters, so two more entries let one
    // table decode both.
    table['+'] = 62;
    table['/'] = 63;
    return table;
}();

// A plain char may be signed, and a byte such as 0xE9 would then index before the table; the cast
// keeps the index within 0 to 255.
int sextet(char c) noexcept { return kSextets[static_cast<unsigned char>(c)]; }

}  // namespace

// Both directions fill a buffer sized once: chunks of the companion pass
// through here several times on every request.
std::string base64url_encode(std::span<const std::uint8_t> data, bool padding) {
    const std::size_t whole = data.size() / 3;
    const std::size_t rest = data.size() - whole * 3;
    // Each three bytes give four characters. A rest of 1 needs two characters and a rest of 2
    // needs three, filled up to four when padded: 5 bytes give 4 + 4 = 8 characters with padding
    // and 4 + 3 = 7 without.
    std::string out(whole * 4 + (rest == 0 ? 0 : padding ? 4 : rest + 1), '\0');
    char* o = out.data();
    const std::uint8_t* in = data.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        // Joins three bytes into 24 bits and cuts them into four sextets. "Man" is 0x4D616E, which
        // splits into 19, 22, 5 and 46, written as "TWFu".
        const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        o[0] = kUrlAlphabet[(v >> 18) & 63];
        o[1] = kUrlAlphabet[(v >> 12) & 63];
        o[2] = kUrlAlphabet[(v >> 6) & 63];
        o[3] = kUrlAlphabet[v & 63];
    }
    if (rest > 0) {
        // The missing low bytes count as zero. A lone "M" is 0x4D0000, whose first two sextets are
        // 19 and 16, so it is written as "TQ", or "TQ==" with padding.
        std::uint32_t v = std::uint32_t{in[0]} << 16;
        if (rest == 2) v |= std::uint32_t{in[1]} << 8;
        *o++ = kUrlAlphabet[(v >> 18) & 63];
        *o++ = kUrlAlphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = kUrlAlphabet[(v >> 6) & 63];
        if (padding) {
            *o++ = '=';
            if (rest == 1) *o++ = '=';
        }
    }
    return out;
}

std::string base64url_encode(std::string_view data, bool padding) {
    return base64url_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), padding);
}

std::optional<Bytes> base64_decode_lenient(std::string_view text) {
    std::size_t body = text.size();
    while (body > 0 && text[body - 1] == '=') --body;
    const std::size_t pads = text.size() - body;
    const std::size_t partial = body % 4;
    // A single leftover character carries six bits, too few for a byte, so no encoding ends that
    // way.
    if (partial == 1) return std::nullopt;
    const std::size_t missing = partial == 0 ? 0 : 4 - partial;
    // Padding may be left out or be too short, but not too long: "TQ", "TQ=" and "TQ==" all pass,
    // while "TQ===" and "TWFu=" do not.
    if (pads > missing) return std::nullopt;

    const std::size_t quads = body / 4;
    // A partial group of two characters holds one byte and one of three holds two, so a body of 7
    // gives 3 + 2 = 5 bytes.
    Bytes out(quads * 3 + (partial == 0 ? 0 : partial - 1));
    std::uint8_t* o = out.data();
    const char* in = text.data();
    for (std::size_t i = 0; i < quads; ++i, in += 4, o += 3) {
        const int a = sextet(in[0]), b = sextet(in[1]), c = sextet(in[2]), d = sextet(in[3]);
        // The -1 of an unknown character has its sign bit set, so one of them makes the whole OR
        // negative. A "=" in the middle of the text is caught here too, as it has no sextet.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (partial >= 2) {
        // With only two characters c is 0, which affects neither the check nor the value.
        const int a = sextet(in[0]), b = sextet(in[1]), c = partial == 3 ? sextet(in[2]) : 0;
        if ((a | b | c) < 0) return std::nullopt;
        // Bits left over below the last whole byte are dropped unchecked, so "TR" decodes to the
        // same byte 0x4D as "TQ".
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (partial == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    }
    return out;
}

}  // namespace platform::crypto
