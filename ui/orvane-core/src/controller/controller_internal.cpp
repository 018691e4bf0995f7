/*
 * Turns loosely typed values, stored preferences and Qt strings into the forms the controller
 * works with, and back. The readers differ in how strict they are: some throw on a value of the
 * wrong kind, while others treat it as absent, so choosing one decides whether bad data surfaces
 * or is passed over. JSON text goes through the channel's value conversion in both directions,
 * with a size check before parsing. Nothing here keeps state between calls.
 */
#include "controller_internal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "platform/channel/value_json.hpp"

namespace orvane::detail {

namespace {
// Preference values are small; a cap keeps a damaged store from costing much.
constexpr std::size_t kMaxStoredJson = 4u << 20;

// Discards the call's Map so that it fits the resultless task sendAndForget detaches.
Task<> drop(Task<Map> call) { co_await std::move(call); }
}  // namespace

std::optional<QString> storedString(const platform::ui::Preferences& prefs, std::string_view key) {
  if (auto text = prefs.get_string(key)) return QString::fromStdString(*text);
  return std::nullopt;
}

Value decodeJson(const std::optional<std::string>& text) {
  if (!text) return Value();
  // The size is checked before parsing, so oversized text costs no parse. Exactly 4,194,304 bytes
  // still passes.
  if (text->size() > kMaxStoredJson) throw std::runtime_error("stored JSON is past its cap");
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, true);
  return platform::channel::from_json(json);
}

std::string jsonText(const Value& value) {
  auto json = platform::channel::to_json(value);
  if (!json) throw std::runtime_error(json.error());
  // The replace handler writes a substitute character for invalid UTF-8, where the default handler
  // would throw.
  return json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<QString> optionalText(const Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  const std::string* text = value->get_string();
  if (!text) throw std::runtime_error("a text field holds another kind of value");
  return QString::fromStdString(*text);
}

// Unlike optionalText, a value of another kind gives none here instead of an exception.
std::optional<QString> stringValue(const Value* value) {
  if (!value) return std::nullopt;
  const std::string* text = value->get_string();
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// An absent or non-boolean value is neither true nor false, so isFalse is not the negation of
// isTrue.
bool isTrue(const Value* value) { return value && value->get_bool() && *value->get_bool(); }
bool isFalse(const Value* value) { return value && value->get_bool() && !*value->get_bool(); }

std::int64_t clampFreed(std::int64_t bytes) { return std::clamp<std::int64_t>(bytes, 0, std::int64_t{1} << 62); }

void sendAndForget(Task<Map> call) { platform::ui::detach(drop(std::move(call)), {}); }

Value stringList(const QStringList& values) {
  platform::channel::List out;
  out.reserve(static_cast<std::size_t>(values.size()));
  for (const QString& v : values) out.emplace_back(v.toStdString());
  return Value(std::move(out));
}

Value stringList(const std::vector<std::string>& values) {
  platform::channel::List out(values.begin(), values.end());
  return Value(std::move(out));
}

std::vector<std::string> toStd(const QStringList& values) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(values.size()));
  for (const QString& v : values) out.push_back(v.toStdString());
  return out;
}

QString field(const Map& map, std::string_view key) {
  const Value* v = map.find(key);
  if (!v || v->is_null()) return QString();
  return textForm(v);
}

// The length is checked first, so the fixed hyphen positions always exist. Both letter cases pass;
// braces do not, and the version digit is not examined.
bool isUuidText(const QString& text) {
  if (text.size() != 36) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
    } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace orvane::detail
