#pragma once
// The user interface's secret store: text secrets read, written and removed
// through the native channel, where the native side keeps them in the
// desktop's secret service. Keys and values are checked here first, so a
// bad one never reaches the channel.

#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel/messenger.hpp"
#include "platform/channel/method_codec.hpp"
#include "platform/ui/async.hpp"
#include "platform/ui/channels.hpp"

namespace orvane {

class SecureStorageException : public std::exception {
public:
    explicit SecureStorageException(std::string message);
    const char* what() const noexcept override { return text_.c_str(); }
    // "SecureStorageException: " and the message.
    const std::string& text() const noexcept { return text_; }
    std::string message;

private:
    std::string text_;
};

// The native side's three secret calls answered from `store` in memory, for
// a process with no secret service of its own (the test phone) and for tests.
void answer_secret_call_from(std::map<std::string, std::string>& store, const platform::channel::MethodCall& call,
                             const platform::channel::Responder& responder);

inline constexpr std::size_t kMaxSecretKeyLength = 120;
inline constexpr std::size_t kMaxSecretValueBytes = 32768;

class NativeSecretStore {
public:
    // `ui` is the user interface's end of the messenger.
    explicit NativeSecretStore(platform::channel::Endpoint ui);

    // The stored text, or none when nothing is stored under the key.
    platform::ui::Task<std::optional<std::string>> read(std::string key) const;
    // Completes once the native side confirmed the write.
    platform::ui::Task<> write(std::string key, std::string value) const;
    // Completes once the native side confirmed the removal (also of nothing).
    // Named `remove`: `delete` is a keyword.
    platform::ui::Task<> remove(std::string key) const;

    // Each throws its SecureStorageException.
    static void _validateKey(std::string_view key);
    static void _validateValue(std::string_view value);

private:
    platform::ui::MethodChannelClient channel_;
};

}  // namespace orvane
