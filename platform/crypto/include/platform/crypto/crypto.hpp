#pragma once
// The cryptography of the phone companion over OpenSSL 3: X25519 from raw
// 32-byte keys, HKDF-SHA256, AES-256-GCM, streaming SHA-256, the system's
// secure random source and base64url. Every call answers its failure as a
// value; nothing here throws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// ---- random ------------------------------------------------------------------

// Fills `out` from the system's secure random source (RAND_bytes).
Result<void> random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t count);

// ---- X25519 ------------------------------------------------------------------

struct KeyPair {
    Key32 private_key{};
    Key32 public_key{};
};

// The pair of a raw private key (clamped by X25519 itself, as usual).
Result<KeyPair> x25519_from_private(std::span<const std::uint8_t, 32> private_key);
// A new pair from the secure random source.
Result<KeyPair> x25519_generate();
// The shared secret of our private key and a peer's public key. A peer key
// of a small order gives the all-zero secret, which is refused.
Result<Key32> x25519_derive(std::span<const std::uint8_t, 32> private_key,
                            std::span<const std::uint8_t, 32> peer_public_key);

// ---- HKDF-SHA256 ---------------------------------------------------------------

Result<Bytes> hkdf_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length);

// ---- AES-256-GCM ---------------------------------------------------------------

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

struct Sealed {
    Bytes cipher_text;  // as long as the plain text
    std::array<std::uint8_t, kGcmTagBytes> tag{};
};

Result<Sealed> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                              std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                              std::span<const std::uint8_t> plain_text, std::span<const std::uint8_t> associated_data);
// Fails when the tag does not authenticate the cipher text and associated data.
Result<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                             std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                             std::span<const std::uint8_t> cipher_text,
                             std::span<const std::uint8_t, kGcmTagBytes> tag,
                             std::span<const std::uint8_t> associated_data);

// ---- SHA-256 -------------------------------------------------------------------

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256. Movable, not copyable; `copy` forks the running state.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when construction failed (out of memory); every call then fails.
    bool valid() const noexcept { return state_ != nullptr; }
    Result<void> update(std::span<const std::uint8_t> data);
    Result<void> update(std::string_view data);
    // The digest of everything fed so far; the state starts over afterwards.
    Result<Digest> finish();
    Result<Sha256> copy() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

Result<Digest> sha256(std::span<const std::uint8_t> data);
Result<Digest> sha256(std::string_view data);

// ---- base64 --------------------------------------------------------------------

// The URL-safe alphabet ("-" and "_"), with "=" padding unless told otherwise.
std::string base64url_encode(std::span<const std::uint8_t> data, bool padding = true);
std::string base64url_encode(std::string_view data, bool padding = true);

// Decodes base64 in the URL-safe alphabet, the standard one's "+" and "/"
// accepted as well, with or without its padding. None for anything else:
// another character, a length that no encoding has, padding that is not
// at the end or more than the missing characters, whitespace.
std::optional<Bytes> base64_decode_lenient(std::string_view text);

}  // namespace platform::crypto
