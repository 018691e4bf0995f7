/*
 * Stores and fetches secrets by key over a method channel, and holds both ends of the exchange.
 * The client checks the key, and for a write also the value, before the call leaves. It then
 * awaits one reply, accepts only the shapes it knows and turns the rest into a
 * SecureStorageException with a fixed text. The answering side serves the same three methods from
 * a map owned by its caller. An absent secret reads as nullopt while a failed call throws, so a
 * caller can act on absence without mistaking an outage for it.
 */
#include "companion_protocol/secure_storage.hpp"

#include <utility>

namespace orvane {

using platform::channel::Map;
using platform::channel::Value;

namespace {

constexpr std::string_view kChannel = "orvane/native";

bool key_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A confirming call's reply: a map whose `flag` is exactly true. A null
// reply or any other flag is unconfirmed; a reply of another kind failed.
void require_confirmation(const Value& reply, std::string_view flag, const char* unconfirmed, const char* failed) {
    if (!reply.is_null() && !reply.is_map()) throw SecureStorageException(failed);
    // No conversion takes place: a reply of {"stored": 1} or {"stored": "true"} holds the flag,
    // yet ends as unconfirmed.
    const Value* value = reply.find(flag);
    const bool* yes = value != nullptr ? value->get_bool() : nullptr;
    if (yes == nullptr || !*yes) throw SecureStorageException(unconfirmed);
}

// One call; any failure of it (an error answer, no handler, a dropped
// reply) is the secret store's `failure`.
platform::ui::Task<Value> exchange(const platform::ui::MethodChannelClient& channel, std::string method, Map arguments,
                                   std::string failure) {
    try {
        co_return co_await channel.invoke(std::move(method), Value(std::move(arguments)));
    } catch (...) {
    }
    // Thrown outside the handler with the operation's own text, so the detail of the original
    // error does not reach the caller.
    throw SecureStorageException(std::move(failure));
}

}  // namespace

void answer_secret_call_from(std::map<std::string, std::string>& store, const platform::channel::MethodCall& call,
                             const platform::channel::Responder& responder) {
    const std::string* key = call.arguments.find_string("key");
    // The key is checked ahead of the method name, so an unknown method without a key gets this
    // error, not "not implemented".
    if (key == nullptr) return responder.error("secure_storage_error", std::string("no key"));
    if (call.method == "readSecret") {
        const auto found = store.find(*key);
        // An absent key is a success whose value is null, which read turns into nullopt. An error
        // here would look like an unavailable store.
        return responder.success(Map{{"value", found == store.end() ? Value() : Value(found->second)}});
    }
    if (call.method == "writeSecret") {
        const std::string* value = call.arguments.find_string("value");
        if (value == nullptr) return responder.error("secure_storage_error", std::string("no value"));
        store[*key] = *value;
        return responder.success(Map{{"stored", true}});
    }
    if (call.method == "deleteSecret") {
        // Erasing a key that is not there is confirmed too, so a removal can be repeated.
        store.erase(*key);
        return responder.success(Map{{"deleted", true}});
    }
    responder.not_implemented();
}

// The text is built from the member because the parameter has been moved from, so message must be
// initialised before text_.
SecureStorageException::SecureStorageException(std::string message_)
    : message(std::move(message_)), text_("SecureStorageException: " + message) {}

NativeSecretStore::NativeSecretStore(platform::channel::Endpoint ui) : channel_(std::move(ui), std::string(kChannel)) {}

void NativeSecretStore::_validateKey(std::string_view key) {
    bool good = !key.empty() && key.size() <= kMaxSecretKeyLength;
    // Checked byte by byte, so a letter outside ASCII fails on its first byte.
    for (char c : key) good = good && key_character(c);
    if (!good) throw SecureStorageException("Invalid secure storage key.");
}

void NativeSecretStore::_validateValue(std::string_view value) {
    if (value.size() > kMaxSecretValueBytes) throw SecureStorageException("Secure storage value is too large.");
}

platform::ui::Task<std::optional<std::string>> NativeSecretStore::read(std::string key) const {
    // This runs inside the coroutine, so a bad key fails the returned task and the caller meets it
    // on awaiting.
    _validateKey(key);
    Map arguments{{"key", key}};
    const Value reply = co_await exchange(channel_, "readSecret", std::move(arguments), "Native secure storage is unavailable.");
    if (reply.is_null()) throw SecureStorageException("Secure storage response is invalid.");
    if (!reply.is_map()) throw SecureStorageException("Native secure storage is unavailable.");
    const Value* value = reply.find("value");
    // A map without "value" is malformed; a map whose "value" is null is the regular answer for an
    // absent secret.
    if (value == nullptr || !(value->is_null() || value->is_string()))
        throw SecureStorageException("Secure storage response is invalid.");
    if (value->is_null()) co_return std::nullopt;
    // The limit holds for replies too, since the store may hold text that write never checked.
    _validateValue(*value->get_string());
    co_return *value->get_string();
}

platform::ui::Task<> NativeSecretStore::write(std::string key, std::string value) const {
    _validateKey(key);
    _validateValue(value);
    Map arguments{{"key", key}, {"value", std::move(value)}};
    const Value reply = co_await exchange(channel_, "writeSecret", std::move(arguments), "Unable to save in native secure storage.");
    require_confirmation(reply, "stored", "Secure storage did not confirm saving.",
                         "Unable to save in native secure storage.");
}

platform::ui::Task<> NativeSecretStore::remove(std::string key) const {
    _validateKey(key);
    Map arguments{{"key", key}};
    const Value reply = co_await exchange(channel_, "deleteSecret", std::move(arguments), "Unable to remove secure storage value.");
    require_confirmation(reply, "deleted", "Secure storage did not confirm removal.",
                         "Unable to remove secure storage value.");
}

}  // namespace orvane
