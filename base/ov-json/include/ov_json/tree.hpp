#pragma once
// Records to and from parsed documents, through their one text form.

#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"

namespace ov_json {

template <class T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
    auto text = dump(value);
    if (!text) return std::unexpected(text.error());
    return read<T>(*text);
}

template <class T>
std::expected<nlohmann::json, std::string> to_value(const T& record) {
    auto text = write(record);
    if (!text) return std::unexpected(text.error());
    return parse_value(*text, {.max_bytes = text->size()});
}

}  // namespace ov_json
