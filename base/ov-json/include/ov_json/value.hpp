#pragma once
// Generic JSON values from outside the process, and the canonical text form.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ov_json {

// Arrays and objects nest at most kMaxNesting - 1 deep: the value that would
// open level kMaxNesting is refused. Keeps every recursive walk bounded.
inline constexpr std::size_t kMaxNesting = 128;
inline constexpr std::size_t kDefaultMaxBytes = std::size_t{16} << 20;

// A generic value holds each key once. By default a key the text repeats keeps
// its last value; a text that will be read as a record refuses the repeat,
// with the record reader's "duplicate field" text, instead of losing it.
enum class RepeatedKeys { KeepLast, Refuse };

struct Limits {
    std::size_t max_bytes = kDefaultMaxBytes;
    std::size_t max_nesting = kMaxNesting;
    RepeatedKeys repeated_keys = RepeatedKeys::KeepLast;
};

// Parses exactly one JSON value (surrounding whitespace allowed). Never throws;
// the error text names the problem with its line and column.
std::expected<nlohmann::json, std::string> parse_value(std::string_view text, Limits limits = {});

// Checks that `text` is one well-formed value without building a tree.
std::expected<void, std::string> check_well_formed(std::string_view text, Limits limits = {});

// Compact canonical text: object members in ascending byte order (nlohmann's
// default object keeps them so), integers and floats kept apart. Fails on a
// string that is not valid UTF-8 or a value nested too deep.
std::expected<std::string, std::string> dump(const nlohmann::json& value);

// What dump() answers for `value` standing inside `depth` open containers,
// found without writing it: nothing, or the text dump() fails with.
std::expected<void, std::string> check_text_form(const nlohmann::json& value, std::size_t depth = 0);

// Appends `s` as a quoted JSON string. Returns false (appending nothing) when
// `s` is not valid UTF-8.
bool append_quoted(std::string& out, std::string_view s);

}  // namespace ov_json
