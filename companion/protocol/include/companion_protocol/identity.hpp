#pragma once
// The host identity: one X25519 key pair per archive folder, kept in the
// secret store under a key scoped by the folder's path, created on first
// use, verified on every load, and moved there from an older plain file.

#include <string>
#include <string_view>

#include "companion_protocol/secure_storage.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/ui/async.hpp"

namespace orvane::companion {

using KeyPair = platform::crypto::KeyPair;

// The first 24 lower-case hexadecimal digits of the SHA-256 of the folder's
// absolute path, normalised as text (links are not resolved).
std::string _storageScope(std::string_view folder);

// The key pair in an identity value, verified: CompanionException
// `identity` when it is anything else.
KeyPair _decodeKey(std::string_view text);
// The identity value of a key pair: {"private": ..., "public": ...}.
std::string encode_key(const KeyPair& pair);

// The identity that `file_name` denotes in `folder`, from the secret store,
// moved there from the legacy file of that name, or made new.
platform::ui::Task<KeyPair> _loadKey(NativeSecretStore secrets, std::string folder, std::string file_name);

}  // namespace orvane::companion
