// Inputs shared by the photo signal and distance tests.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ov_json/value.hpp>

#include "ov_core/photo_signals.hpp"

namespace photo_fixtures {

// Parsed the way an entry point parses a submitted text.
inline nlohmann::json parse(std::string_view text) {
    // EXPECT is used because ASSERT needs a function that returns void. On bad text the test is
    // marked as failed and carries on with a null JSON value.
    auto v = ov_json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
    return v ? *v : nlohmann::json();
}

// Canonical standard base64, to check the decoder against.
inline std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap round for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes are promoted to int before shifting, so three of them fill 24 bits without
        // loss.
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        // Takes the four 6-bit groups from the top down. The counter has to be signed, since the
        // loop ends when it reaches -6.
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One or two bytes are left over. The missing bits are filled with zeros, which keeps the text
    // canonical: the single byte 77 gives the groups 19 and 16, and so TQ==.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Lays the values out back to back in their in-memory form, the layout the prints carry. E decides
// the element width, so callers pass float or double explicitly or through a typed list.
template <class E>
std::vector<std::uint8_t> element_bytes(std::initializer_list<E> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(E));
    std::size_t at = 0;
    for (const E v : values) {
        // Copying with memcpy avoids writing a wider type through a byte buffer that may not be
        // aligned for it.
        std::memcpy(out.data() + at, &v, sizeof v);  // the test hosts are little-endian
        at += sizeof v;
    }
    return out;
}

// Takes the count from the list, so bytes and count agree until a test changes one of them. The
// revision is the print's own and not that of an envelope around it.
inline ov_core::photo::FeaturePrint print32(std::initializer_list<float> values, std::uint32_t revision = 1) {
    return {element_bytes(values), ov_core::photo::FeatureElementType::float32, values.size(), revision};
}

// The float64 twin of print32, with eight bytes an element. The same numbers through both helpers
// give prints that differ in element type.
inline ov_core::photo::FeaturePrint print64(std::initializer_list<double> values, std::uint32_t revision = 1) {
    return {element_bytes(values), ov_core::photo::FeatureElementType::float64, values.size(), revision};
}

// A signals record with every key given, as the native writer sends it.
inline std::string full_signals_text() {
    // Three floats make 12 bytes, so the base64 text has 16 characters and no padding. The
    // elementCount of 3 in the text below has to be kept in step with this list.
    const std::string bytes = encode_base64(element_bytes<float>({0.25f, -1.5f, 3.0f}));
    // The text mixes shapes on purpose of coverage: available, unavailable, unsupported and error
    // statuses, envelopes with and without a revision, boxes as objects and as arrays, an empty
    // eye list, a null pupil, and an error that still carries a value. Adjacent raw strings are
    // joined before the bytes are added.
    return R"({"preprocessingVersion":2,"pixelFormat":"rgba8",)"
           R"("featurePrint":{"provider":"apple_vision","revision":2,"status":"available","value":)"
           R"({"bytes":")" +
           bytes +
           R"(","elementType":"float32","elementCount":3,"revision":2}},)"
           R"("faces":{"provider":"apple_vision","revision":3,"status":"available","value":[)"
           R"({"bounds":{"x":0.1,"y":0.2,"width":0.3,"height":0.4},"confidence":0.9,"captureQuality":0.5,)"
           R"("yaw":0.1,"roll":-0.2,"leftEye":[{"x":0.1,"y":0.1},{"x":0.2,"y":0.1}],"rightEye":[],)"
           R"("leftPupil":[[0.15,0.1]],"rightPupil":null}]},)"
           R"("faceQuality":{"provider":"apple_vision","status":"unavailable","error":"no faces"},)"
           R"("textRegions":{"provider":"apple_vision","revision":1,"status":"available","value":[[0,0,1,0.5]]},)"
           R"("documentRegions":{"provider":"apple_vision","status":"unsupported"},)"
           R"("saliency":{"provider":"apple_vision","status":"available","value":[{"x":0.2,"y":0.2,"width":0.5,"height":0.5}]},)"
           R"("classification":{"provider":"apple_vision","status":"available","value":[{"identifier":"document","confidence":0.75}]},)"
           R"("isUtility":{"provider":"engine","status":"available","value":false},)"
           R"("aesthetics":{"provider":"apple_vision","status":"error","value":0.5,"error":"model"}})";
}

}  // namespace photo_fixtures
