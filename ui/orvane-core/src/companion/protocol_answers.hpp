#pragma once
// What the controller's companion adapters make of the protocol's answers:
// texts become QStrings, records channel maps, and the protocol's refusals
// the interface's exception of the same code and message.

#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "companion_protocol/shared.hpp"
#include "orvane_core/companion.hpp"
#include "platform/channel/value_json.hpp"

namespace orvane::protocol_answers {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// A record as a map; anything but an object as an empty one.
inline platform::channel::Map map_of(const nlohmann::json& value) {
    platform::channel::Value converted = platform::channel::from_json(value);
    if (platform::channel::Map* map = converted.get_map()) return std::move(*map);
    return platform::channel::Map{};
}

// Runs `task`, answering a protocol refusal as the interface's refusal.
template <class T>
platform::ui::Task<T> translated(platform::ui::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            co_return co_await std::move(task);
        }
    } catch (const companion::CompanionException& e) {
        throw CompanionException(q(e.error), q(e.message));
    }
}

inline platform::ui::Task<QString> text_of(platform::ui::Task<std::string> task) {
    co_return q(co_await translated(std::move(task)));
}
inline platform::ui::Task<> discard(platform::ui::Task<std::string> task) {
    (void)co_await translated(std::move(task));
}

}  // namespace orvane::protocol_answers
