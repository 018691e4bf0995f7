#pragma once
// Small secrets of the user interface, one store item per key, under the
// service "com.orvane.storage". Stateless; every call runs on the one
// serial secrets queue, so a write's update-then-add is never interleaved.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/channel/value.hpp"
#include "platform/secrets/secrets.hpp"

namespace ov_native {

inline constexpr std::string_view secure_storage_service = "com.orvane.storage";
inline constexpr std::string_view secure_storage_prefix = "orvane.";
inline constexpr std::size_t secure_value_limit = 32768;  // bytes

// An error of the domain "OrvaneSecureStorage": code 1 for a refused
// argument or unreadable stored data, else the store's own status. The
// message never holds a value.
struct SecureStorageError {
    std::int32_t code = 1;
    std::string message;
    friend bool operator==(const SecureStorageError&, const SecureStorageError&) = default;
};

class OrvaneSecrets {
public:
    // "readSecret" {"key"} -> {"value": text or null}; "writeSecret" {"key",
    // "value"} -> {"stored": true}; "deleteSecret" {"key"} -> {"deleted":
    // true}. The key is checked before the operation's name.
    static std::expected<platform::channel::Map, SecureStorageError> perform(
        std::string_view operation, const platform::channel::Value& arguments, platform::secrets::SecretStore& store);

    // The account of a key: the key itself when it begins with "orvane.",
    // else the key with that prefix.
    static std::expected<std::string, SecureStorageError> account(const platform::channel::Value* key);
    static std::expected<platform::secrets::Query, SecureStorageError> query(const platform::channel::Value* key);
    static SecureStorageError failure(std::string message, std::int32_t code);
};

}  // namespace ov_native
