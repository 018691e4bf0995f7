#pragma once
// The sealed envelope of the companion protocol, shared by the host and
// the phone side: the four fixed labels, the envelope key of two X25519
// keys, sealing and opening.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "companion_protocol/shared.hpp"
#include "platform/crypto/crypto.hpp"

namespace orvane::companion {

// Fixed for the protocol's life: both sides must use the same bytes, and
// the two directions differ so that a reply never passes for a request.
inline constexpr std::string_view kEnvelopeSalt = "orvane-companion-salt1";     // 22 bytes
inline constexpr std::string_view kEnvelopeInfo = "orvane-companion-envelope";  // 25 bytes
inline constexpr std::string_view kRequestLabel = "ovreq-1";                    // 7 bytes
inline constexpr std::string_view kReplyLabel = "ovrply-1";                     // 8 bytes
static_assert(kEnvelopeSalt.size() == 22 && kEnvelopeInfo.size() == 25);
static_assert(kRequestLabel.size() == 7 && kReplyLabel.size() == 8);

using EnvelopeKey = platform::crypto::Key32;

// The envelope key of our key pair and the other side's public key:
// CompanionException `unauthorized` "Invalid device key." for a key that is
// not 32 bytes or that gives the all-zero secret.
EnvelopeKey _shared(const platform::crypto::KeyPair& own, std::span<const std::uint8_t> other_public);

// {"nonce", "body", "mac"} of the object's JSON text under a fresh nonce.
nlohmann::json _seal(const EnvelopeKey& key, const nlohmann::json& object, std::string_view label);
// As above, the object's members in their insertion order.
nlohmann::json _seal(const EnvelopeKey& key, const nlohmann::ordered_json& object, std::string_view label);

// The object sealed in an envelope; FormatException when a member is
// missing or not base64url, the envelope does not authenticate, or the
// plain text is not a JSON object.
nlohmann::json _open(const EnvelopeKey& key, const nlohmann::json& envelope, std::string_view label);

}  // namespace orvane::companion
