#pragma once
// Between channel values and nlohmann::json, for code whose records are JSON.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/channel/value.hpp"

namespace platform::channel {

// Integers that fit 32 bits become int32, other signed ones int64; an
// unsigned number past the signed 64-bit range becomes a real (the codec
// has no unsigned 64-bit type). Objects keep the order they iterate in.
Value from_json(const nlohmann::json& json);

// Maps need text keys; byte and number lists become arrays of numbers.
// Fails naming the first key that is not text.
std::expected<nlohmann::json, std::string> to_json(const Value& value);

}  // namespace platform::channel
