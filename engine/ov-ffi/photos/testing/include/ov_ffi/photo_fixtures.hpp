// Fixtures of the photo review tests: records, signals and a store with a
// running photo job.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ov_store/job.hpp>
#include <ov_store/store.hpp>

namespace photo_support {

using nlohmann::json;

// Builds the JSON records and the store that photo tests start from. Floats are copied to raw
// bytes, turned into padded base64 text, wrapped as a print value, then in a provider's envelope
// and at last in a whole record, so each helper feeds the next. The store helper stands apart: it
// creates a job, moves it to Running and then sets up photo staging.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One or two bytes are left over here. A single 0xFF gives v = 0xFF0000, so the indexes are 63
    // and 48 and the text is "/w==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A float32 feature print value.
inline json print_value(const std::vector<float>& values, std::uint32_t revision = 2) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return {
        {"bytes", base64(bytes)}, {"elementType", "float32"}, {"elementCount", values.size()}, {"revision", revision}};
}

inline json envelope(const std::string& provider, const json& value, std::uint32_t revision = 2) {
    return {{"provider", provider}, {"revision", revision}, {"status", "available"}, {"value", value}};
}

// A photo record with a usable feature print.
inline json photo_record(const std::string& provider = "apple_vision") {
    return {{"mediaType", 1}, {"signals", {{"featurePrint", envelope(provider, print_value({0.5f, -0.25f, 1.0f}))}}}};
}

// An in-memory store with the photo job "p1" running.
inline ov_store::Store running_store(const std::string& job = "p1") {
    auto store = ov_store::Store::open_in_memory();
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE(store->create_job(job, "photos").has_value());
    EXPECT_TRUE(store->transition_job(job, ov_store::JobStatus::Running, false).has_value());
    EXPECT_TRUE(store->initialize_photo_staging().has_value());
    // The value inside the optional-like result is not a plain local, so a return would not move
    // it by itself.
    return std::move(*store);
}

}  // namespace photo_support
