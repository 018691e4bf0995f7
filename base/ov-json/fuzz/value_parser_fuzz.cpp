// The generic parser on any text. Invariants: nothing escapes or crashes; no
// accepted text holds a raw NUL byte; the tree-less check agrees with the
// parse, message included; refusing repeated keys only ever adds a "duplicate
// field" refusal; an accepted value dumps to a canonical text that parses back
// to the same value and the same text.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ov_json::Limits refuse{.repeated_keys = ov_json::RepeatedKeys::Refuse};

    auto value = ov_json::parse_value(text);
    auto checked = ov_json::check_well_formed(text);
    FUZZ_CHECK(value.has_value() == checked.has_value(), value ? checked.error() : value.error());
    if (!value) {
        FUZZ_CHECK(checked.error() == value.error(), value.error() + "\n  check: " + checked.error());
    }
    auto strict = ov_json::parse_value(text, refuse);
    if (strict) {
        FUZZ_CHECK(value.has_value() && *strict == *value, strict->dump());
    } else if (value) {
        FUZZ_CHECK(strict.error().starts_with("duplicate field `"), strict.error());
    }
    if (!value) return 0;
    FUZZ_CHECK(text.find('\0') == text.npos, "accepted a raw NUL byte");

    auto dumped = ov_json::dump(*value);
    FUZZ_CHECK(dumped.has_value(), dumped.error());
    auto back = ov_json::parse_value(*dumped, refuse);
    FUZZ_CHECK(back.has_value(), back.error() + "\n  text: " + *dumped);
    FUZZ_CHECK(*back == *value, *dumped);
    auto again = ov_json::dump(*back);
    FUZZ_CHECK(again.has_value() && *again == *dumped, *dumped + "\n  then: " + (again ? *again : again.error()));
    return 0;
}
