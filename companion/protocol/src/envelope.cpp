/*
 * Derives a key shared by two devices and uses it to turn JSON objects into authenticated
 * envelopes and back. _shared yields the key; both _seal overloads turn their object into text and
 * hand it to seal_text, and _open takes the reverse path: decode, check sizes, authenticate, and
 * only then parse. The label is authenticated with the message but not stored in the envelope, so
 * the opener must pass the same label as the sealer.
 */
#include "companion_protocol/envelope.hpp"

#include <nlohmann/json.hpp>

#include "companion_protocol/wire.hpp"
#include "ov_json/ordered.hpp"
#include "ov_json/value.hpp"

namespace orvane::companion {

namespace crypto = platform::crypto;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A sealed message never exceeds the request limit by much; this bounds
// what a damaged envelope can make us parse.
constexpr std::size_t kMaxPlainBytes = std::size_t{1} << 20;

}  // namespace

// Each side passes its own private key and the other's public key, and X25519 gives both the same
// secret. HKDF then turns that secret into the 32-byte AES key.
EnvelopeKey _shared(const crypto::KeyPair& own, std::span<const std::uint8_t> other_public) {
    const auto refuse = [] { return CompanionException("unauthorized", "Invalid device key."); };
    // Must precede first<32>(), which is undefined on a shorter span.
    if (other_public.size() != 32) throw refuse();
    auto secret = crypto::x25519_derive(own.private_key, other_public.first<32>());
    if (!secret) throw refuse();  // the all-zero secret among them
    auto derived = crypto::hkdf_sha256(*secret, bytes_of(kEnvelopeSalt), bytes_of(kEnvelopeInfo), 32);
    if (!derived || derived->size() != 32) throw std::runtime_error("Key derivation failed.");
    EnvelopeKey key{};
    std::copy(derived->begin(), derived->end(), key.begin());
    return key;
}

namespace {

nlohmann::json seal_text(const EnvelopeKey& key, const std::expected<std::string, std::string>& text, std::string_view label) {
    if (!text) throw FormatException(text.error());
    // A fresh nonce for each message: AES-GCM loses its protection when a nonce repeats under one
    // key.
    const Bytes nonce = _randomBytes(crypto::kGcmNonceBytes);
    auto sealed = crypto::aes256gcm_seal(key, std::span<const std::uint8_t, crypto::kGcmNonceBytes>(nonce.data(), nonce.size()),
                                         bytes_of(*text), bytes_of(label));
    if (!sealed) throw std::runtime_error(sealed.error().message);
    return nlohmann::json{{"nonce", _b64(nonce)}, {"body", _b64(sealed->cipher_text)}, {"mac", _b64(sealed->tag)}};
}

}  // namespace

nlohmann::json _seal(const EnvelopeKey& key, const nlohmann::json& object, std::string_view label) {
    return seal_text(key, ov_json::dump(object), label);
}
nlohmann::json _seal(const EnvelopeKey& key, const nlohmann::ordered_json& object, std::string_view label) {
    return seal_text(key, ov_json::dump(object), label);
}

nlohmann::json _open(const EnvelopeKey& key, const nlohmann::json& envelope, std::string_view label) {
    const std::string* body = wire::text(wire::member(envelope, "body"));
    const std::string* nonce = wire::text(wire::member(envelope, "nonce"));
    const std::string* mac = wire::text(wire::member(envelope, "mac"));
    if (body == nullptr || nonce == nullptr || mac == nullptr) throw FormatException("The envelope is incomplete.");
    const Bytes cipher = _unb64(*body);
    const Bytes nonce_bytes = _unb64(*nonce);
    const Bytes tag = _unb64(*mac);
    // The fixed-size spans below need exactly these lengths. GCM cipher text is as long as its
    // plain text, so the bound on the cipher also bounds what is parsed.
    if (nonce_bytes.size() != crypto::kGcmNonceBytes || tag.size() != crypto::kGcmTagBytes || cipher.size() > kMaxPlainBytes)
        throw FormatException("The envelope is malformed.");
    auto plain = crypto::aes256gcm_open(key, std::span<const std::uint8_t, crypto::kGcmNonceBytes>(nonce_bytes.data(), nonce_bytes.size()),
                                        cipher, std::span<const std::uint8_t, crypto::kGcmTagBytes>(tag.data(), tag.size()),
                                        bytes_of(label));
    // A wrong key, another label and a changed byte all end here, indistinguishable to the caller.
    if (!plain) throw FormatException("The envelope does not authenticate.");
    const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    auto value = ov_json::parse_value(text, {.max_bytes = kMaxPlainBytes});
    if (!value || !value->is_object()) throw FormatException("The sealed message is not a JSON object.");
    return std::move(*value);
}

}  // namespace orvane::companion
