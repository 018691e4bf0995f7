/*
 * Reads, writes and deletes secrets in a SecretStore for the channel. perform() first turns the
 * caller's key into a checked, prefixed account name and a query, then runs the named operation on
 * it. Failures come back as a SecureStorageError, with code 1 for refusals made here and the
 * store's own status for the store's failures.
 */
#include "ov_native/orvane_secrets.hpp"

#include <string>

#include "ov_base/utf8.hpp"

namespace ov_native {
namespace {

namespace pc = platform::channel;
namespace ps = platform::secrets;

constexpr std::size_t key_limit = 120;      // bytes
constexpr std::size_t account_limit = 128;  // bytes

bool key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// `head` must end with an open parenthesis and its label, which this closes: "(status " with 5
// becomes "(status 5).".
std::string with_status(std::string_view head, ps::Status status) {
    return std::string(head) + std::to_string(status) + ").";
}

}  // namespace

SecureStorageError OrvaneSecrets::failure(std::string message, std::int32_t code) {
    return SecureStorageError{code, std::move(message)};
}

std::expected<std::string, SecureStorageError> OrvaneSecrets::account(const pc::Value* key) {
    const std::string* text = key ? key->get_string() : nullptr;
    bool valid = text && !text->empty() && text->size() <= key_limit;
    if (valid)
        for (char c : *text) valid = valid && key_character(c);
    if (!valid) return std::unexpected(failure("A valid secure-storage key is required.", 1));
    // A key that already has the prefix is taken as it is, so the short and the prefixed form name
    // the same item.
    std::string result = text->starts_with(secure_storage_prefix) ? *text : std::string(secure_storage_prefix) + *text;
    // The first test refuses a key that is the bare prefix with no name after it; the second
    // limits the length with the prefix included.
    if (result.size() <= secure_storage_prefix.size() || result.size() > account_limit)
        return std::unexpected(failure("Secure-storage key is too long.", 1));
    return result;
}

std::expected<ps::Query, SecureStorageError> OrvaneSecrets::query(const pc::Value* key) {
    auto name = account(key);
    if (!name) return std::unexpected(name.error());
    return ps::Query{std::string(secure_storage_service), std::move(*name)};
}

std::expected<pc::Map, SecureStorageError> OrvaneSecrets::perform(std::string_view operation,
                                                                    const pc::Value& arguments, ps::SecretStore& store) {
    auto base = query(arguments.find("key"));
    if (!base) return std::unexpected(base.error());

    if (operation == "readSecret") {
        auto read = store.read(*base);
        // A secret that was never stored is a normal answer with a null value, not an error.
        if (read.status == ps::item_not_found) return pc::Map{{"value", pc::Value()}};
        if (read.status != ps::success)
            return std::unexpected(failure(with_status("Secure storage is unavailable (status ", read.status), read.status));
        const std::string_view text(reinterpret_cast<const char*>(read.data.data()), read.data.size());
        // The limit counts bytes, and the bytes must be valid UTF-8 because they are returned as
        // text.
        if (read.data.size() > secure_value_limit || !ov_base::valid_utf8(text))
            return std::unexpected(failure("Stored secure data could not be decoded.", 1));
        return pc::Map{{"value", pc::Value(std::string(text))}};
    }

    if (operation == "writeSecret") {
        const std::string* value = arguments.find_string("value");
        if (!value || value->size() > secure_value_limit || !ov_base::valid_utf8(*value))
            return std::unexpected(failure("Secure values must be UTF-8 text no larger than 32 KiB.", 1));
        const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
        // Update comes first so that an existing item is replaced; only if there is none is it
        // added. `data` merely views the caller's text, which must last through both calls.
        auto status = store.update(*base, data);
        if (status == ps::item_not_found) status = store.add(*base, data);
        if (status != ps::success)
            return std::unexpected(failure(with_status("Secure data could not be stored (status ", status), status));
        return pc::Map{{"stored", true}};
    }

    if (operation == "deleteSecret") {
        const auto status = store.remove(*base);
        // A missing item counts as deleted, so repeating the call succeeds.
        if (status != ps::success && status != ps::item_not_found)
            return std::unexpected(failure(with_status("Secure data could not be removed (status ", status), status));
        return pc::Map{{"deleted", true}};
    }

    return std::unexpected(failure("Unsupported secure-storage operation.", 1));
}

}  // namespace ov_native
