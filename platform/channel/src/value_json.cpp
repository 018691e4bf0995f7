/*
 * Turns JSON trees into channel Values and back, walking arrays and objects by recursion. Reading
 * has an answer for every JSON type, while writing can fail, because a Value map may have keys
 * that are not text. The first failure ends the whole conversion, and its message passes up
 * unchanged through the outer calls. A round trip can change the kind: bytes and typed number
 * lists become plain arrays of numbers, which read back as ordinary lists.
 */
#include "platform/channel/value_json.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace platform::channel {

Value from_json(const nlohmann::json& json) {
    switch (json.type()) {
    case nlohmann::json::value_t::null: return Value();
    case nlohmann::json::value_t::boolean: return Value(json.get<bool>());
    // Whole numbers take the narrowest kind that holds them: -5 becomes int32, -2147483649 becomes
    // int64.
    case nlohmann::json::value_t::number_integer: {
        const auto n = json.get<std::int64_t>();
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
            return Value(static_cast<std::int32_t>(n));
        return Value::int64(n);
    }
    // The library's parser stores integers without a minus sign as unsigned, so a plain 5 arrives
    // here. The limits are cast to uint64 to keep the comparisons unsigned.
    case nlohmann::json::value_t::number_unsigned: {
        const auto n = json.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return Value(static_cast<std::int32_t>(n));
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Value::int64(static_cast<std::int64_t>(n));
        // From 2^63 up no signed kind fits, and a double carries only 53 significant bits: 2^64 -
        // 1 comes out as 2^64.
        return Value(static_cast<double>(n));
    }
    case nlohmann::json::value_t::number_float: return Value(json.get<double>());
    case nlohmann::json::value_t::string: return Value(json.get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
        const auto& b = json.get_binary();
        return Value(Bytes(b.begin(), b.end()));
    }
    case nlohmann::json::value_t::array: {
        List list;
        list.reserve(json.size());
        for (const auto& item : json) list.push_back(from_json(item));
        return Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
        Map map;
        map.reserve(json.size());
        // nlohmann::json keeps object keys sorted, so entries are appended in key order, not in
        // the order of the source text.
        for (auto it = json.begin(); it != json.end(); ++it) map.append(Value(it.key()), from_json(it.value()));
        return Value(std::move(map));
    }
    case nlohmann::json::value_t::discarded: return Value();
    }
    return Value();
}

namespace {

template <class T>
nlohmann::json numbers(const std::vector<T>& list) {
    auto out = nlohmann::json::array();
    for (auto n : list) out.push_back(n);
    return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> to_json(const Value& value) {
    switch (value.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return *value.get_bool();
    case Kind::int32:
    case Kind::int64: return *value.get_int();
    case Kind::uint64: return *value.get_uint64();
    case Kind::real: return *value.get_real();
    case Kind::string: return *value.get_string();
    case Kind::bytes: return numbers(*value.get_bytes());
    case Kind::int32_list: return numbers(*value.get_int32_list());
    case Kind::int64_list: return numbers(*value.get_int64_list());
    case Kind::float32_list: return numbers(*value.get_float32_list());
    case Kind::float64_list: return numbers(*value.get_float64_list());
    case Kind::list: {
        auto out = nlohmann::json::array();
        for (const auto& item : *value.get_list()) {
            auto j = to_json(item);
            if (!j) return j;
            out.push_back(std::move(*j));
        }
        return out;
    }
    case Kind::map: {
        auto out = nlohmann::json::object();
        for (const auto& entry : *value.get_map()) {
            const auto* key = entry.key.get_string();
            if (!key) return std::unexpected("a map key is a " + std::string(kind_name(entry.key.kind())) + ", not text");
            auto j = to_json(entry.value);
            if (!j) return j;
            // Assigning by key means that a repeated key keeps its last value.
            out[*key] = std::move(*j);
        }
        return out;
    }
    }
    return nullptr;
}

}  // namespace platform::channel
