#pragma once
// Per-language strings tables of the application's resources: the folder
// "<code>.lproj" holds "Localizable.strings", lines of "key" = "value";
// with C comments, read by our own parser under a size cap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::desktop {

using StringsTable = std::map<std::string, std::string, std::less<>>;

// missing: no such file; unreadable: it could not be read or passes the cap;
// shape: it is no strings table.
enum class StringsError : std::uint8_t { missing, unreadable, shape };

inline constexpr std::size_t kStringsLimit = std::size_t{1} << 20;

// UTF-8 with an optional byte-order mark; escapes \" \\ \n \t \r \0 and
// \UXXXX / \uXXXX (surrogate pairs joined). A repeated key keeps its last
// value. Anything else, invalid UTF-8 included, is `shape`.
std::expected<StringsTable, StringsError> parse_strings(std::string_view text);

// Opened without following a link anywhere on the way.
std::expected<StringsTable, StringsError> read_strings(const std::string& path);

// The folder of a UI language code in the resources ("zh-CN" is
// "zh-Hans"); none unless it is a folder.
std::optional<std::string> language_folder(const std::string& resources, std::string_view code);

// The language of this process's messages (LC_ALL, LC_MESSAGES, LANG) as a
// folder code: "de_DE.UTF-8" gives "de", "pt_BR" "pt-BR", "zh_CN" "zh-Hans";
// "en" for C, POSIX and nothing.
std::string process_language();
std::string language_of_locale(std::string_view locale);

}  // namespace platform::desktop
