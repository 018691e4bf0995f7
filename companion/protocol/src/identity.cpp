/*
 * Loads a device's X25519 key pair from the secret store, creating it on first use. _loadKey tries
 * the store's entry, then a legacy file in the folder, then generates a new pair; what it writes
 * it reads back before relying on it. Stored text passes through _decodeKey, which accepts only a
 * pair whose halves belong together.
 */
#include "companion_protocol/identity.hpp"

#include <nlohmann/json.hpp>

#include "companion_protocol/shared.hpp"
#include "ov_base/hex.hpp"
#include "ov_json/value.hpp"

namespace orvane::companion {

namespace crypto = platform::crypto;

namespace {

constexpr std::size_t kMaxIdentityBytes = 4096;

[[noreturn]] void unverified() {
    throw CompanionException("identity", "Companion device identity could not be verified.");
}

// The file name without its first ".json": host-key.json is "host-key".
std::string identity_name(std::string file_name) {
    if (auto at = file_name.find(".json"); at != std::string::npos) file_name.erase(at, 5);
    return file_name;
}

}  // namespace

// Ties an entry to its folder: "/a/./b" and "/a/b" give the same scope, but a link to the folder
// gives another. With 24 digits, the entry for "host-key" is 43 characters long, within the
// store's limit of 120.
std::string _storageScope(std::string_view folder) {
    auto digest = crypto::sha256(normalized_absolute(folder));
    if (!digest) throw std::runtime_error(digest.error().message);
    return ov_base::to_hex(*digest).substr(0, 24);
}

KeyPair _decodeKey(std::string_view text) {
    auto value = ov_json::parse_value(text, {.max_bytes = kMaxIdentityBytes});
    if (!value || !value->is_object()) unverified();
    const auto private_text = value->find("private");
    const auto public_text = value->find("public");
    if (private_text == value->end() || public_text == value->end() || !private_text->is_string() ||
        !public_text->is_string())
        unverified();
    Bytes private_key, public_key;
    try {
        private_key = _unb64(private_text->get_ref<const std::string&>());
        public_key = _unb64(public_text->get_ref<const std::string&>());
    } catch (const FormatException&) {
        unverified();
    }
    if (private_key.size() != 32 || public_key.size() != 32) unverified();
    auto pair = crypto::x25519_from_private(std::span<const std::uint8_t, 32>(private_key.data(), 32));
    if (!pair) unverified();
    // The public key is recomputed from the private one and must match the stored copy. Both are
    // encoded anew, so the padding of the stored text does not matter.
    if (!_constantEqual(_b64(pair->public_key), _b64(public_key))) unverified();
    return *pair;
}

std::string encode_key(const KeyPair& pair) {
    // Compact, members in byte order: "private" before "public".
    return nlohmann::json{{"private", _b64(pair.private_key)}, {"public", _b64(pair.public_key)}}.dump();
}

platform::ui::Task<KeyPair> _loadKey(NativeSecretStore secrets, std::string folder, std::string file_name) {
    _privateDirectory(folder);
    const std::string key = "companion." + identity_name(file_name) + "." + _storageScope(folder);

    if (auto stored = co_await secrets.read(key)) {
        // Decoded before the file is removed: a damaged entry throws and leaves the legacy file in
        // place.
        const KeyPair pair = _decodeKey(*stored);
        // The entry decides; a legacy file left beside it goes unread.
        remove_file(folder, file_name);
        co_return pair;
    }

    if (auto legacy = read_text_file(folder, file_name)) {
        const KeyPair pair = _decodeKey(*legacy);
        // The text moves over unchanged, and the file is removed only after the store has returned
        // the same text. A failure before that keeps the file.
        co_await secrets.write(key, *legacy);
        const auto back = co_await secrets.read(key);
        if (!back || *back != *legacy) throw SecureStorageException("Companion identity migration could not be confirmed.");
        remove_file(folder, file_name);
        co_return pair;
    }

    // Reached only when neither entry nor file exists; a damaged one has thrown above, so it is
    // not silently replaced by a new identity.
    auto fresh = crypto::x25519_generate();
    if (!fresh) throw std::runtime_error(fresh.error().message);
    const std::string value = encode_key(*fresh);
    co_await secrets.write(key, value);
    const auto back = co_await secrets.read(key);
    if (!back || *back != value) throw SecureStorageException("Companion identity save could not be confirmed.");
    co_return *fresh;
}

}  // namespace orvane::companion
