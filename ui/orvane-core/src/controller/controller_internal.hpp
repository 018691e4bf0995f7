#pragma once
// Small readings and conversions the controller's operations share.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/controller.hpp"

namespace orvane {

// Past this many items, what a cleanup or restore read and freed is handed
// back to the system when it ends.
inline constexpr std::size_t kLargeJob = 1000;

// Frees a long job's answer on a pool thread, then hands the heap's free
// pages back to the system there: neither holds the interface thread.
void releaseLater(Value answer);

}  // namespace orvane

namespace orvane::detail {

// A stored string preference as text; none when absent.
std::optional<QString> storedString(const platform::ui::Preferences& prefs, std::string_view key);
// Decodes JSON text (absent text is null); throws on text that is not JSON.
Value decodeJson(const std::optional<std::string>& text);
// Compact JSON of a value.
std::string jsonText(const Value& value);
// A string value as text, none for absent or null; throws on another kind.
std::optional<QString> optionalText(const Value* value);
// The text of a string value, or none for anything else.
std::optional<QString> stringValue(const Value* value);
// Exactly true / exactly false.
bool isTrue(const Value* value);
bool isFalse(const Value* value);
// A freed-space figure kept within 0..2^62.
std::int64_t clampFreed(std::int64_t bytes);
// Starts a native call and lets it finish on its own; its failure is dropped.
void sendAndForget(Task<Map> call);
// A map of the given keys and values, in order. (Brace-initialised maps
// inside coroutines trip g++ 12, so the operations build them through this.)
inline void kvInto(Map&) {}
template <class V, class... Rest>
void kvInto(Map& m, std::string_view key, V&& value, Rest&&... rest) {
  m.set(key, Value(std::forward<V>(value)));
  kvInto(m, std::forward<Rest>(rest)...);
}
template <class... Args>
Map kv(Args&&... args) {
  Map m;
  kvInto(m, std::forward<Args>(args)...);
  return m;
}
// A list of strings as a value.
Value stringList(const QStringList& values);
Value stringList(const std::vector<std::string>& values);
std::vector<std::string> toStd(const QStringList& values);
// 8-4-4-4-12 hexadecimal digits.
bool isUuidText(const QString& text);
// The text of a map's key, or an empty text.
QString field(const Map& map, std::string_view key);
// A scan location's path.
inline QString pathOf(const Map& location) { return field(location, "path"); }

}  // namespace orvane::detail
