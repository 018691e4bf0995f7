// The Vision signals that the native analyser sends with each photo, the
// payloads inside their evidence envelopes, and the engine's quality record.
//
// Readers take a parsed value (so a key repeated in the submitted text has
// already kept its last value), skip unknown keys at every depth, and also
// read any record given as an array of its fields in declared order. A fault
// anywhere inside a record fails the whole record. Callers only act on
// success or failure; the failure text is for logs and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov_core::photo {

template <class T>
using ReadResult = std::expected<T, std::string>;

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static ReadResult<Rect> deserialize(const nlohmann::json& value);
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    double x = 0;
    double y = 0;

    static ReadResult<Point> deserialize(const nlohmann::json& value);
    friend bool operator==(const Point&, const Point&) = default;
};

struct FaceEvidence {
    Rect bounds;
    double confidence = 0;
    std::optional<double> capture_quality;
    std::optional<double> yaw;
    std::optional<double> roll;
    // An empty list (the landmark was looked for and has no points) is not an
    // absent one.
    std::optional<std::vector<Point>> left_eye;
    std::optional<std::vector<Point>> right_eye;
    std::optional<std::vector<Point>> left_pupil;
    std::optional<std::vector<Point>> right_pupil;

    static ReadResult<FaceEvidence> deserialize(const nlohmann::json& value);
    friend bool operator==(const FaceEvidence&, const FaceEvidence&) = default;
};

struct Exposure {
    double mean = 0;
    double dark_fraction = 0;
    double bright_fraction = 0;

    static ReadResult<Exposure> deserialize(const nlohmann::json& value);
    friend bool operator==(const Exposure&, const Exposure&) = default;
};

struct ClassificationLabel {
    std::string identifier;
    double confidence = 0;

    static ReadResult<ClassificationLabel> deserialize(const nlohmann::json& value);
    friend bool operator==(const ClassificationLabel&, const ClassificationLabel&) = default;
};

// The encoding of one feature element. A struct around the enumeration so the
// reader has its place beside the values: FeatureElementType::float32 and
// FeatureElementType::deserialize.
struct FeatureElementType {
    enum Value : std::uint8_t { float32 = 0, float64 = 1 };
    Value value = float32;

    constexpr FeatureElementType() = default;
    constexpr FeatureElementType(Value v) : value(v) {}  // implicit: an enumerator is a type

    // Bytes per element.
    constexpr std::size_t width() const { return value == float64 ? 8 : 4; }

    static ReadResult<FeatureElementType> deserialize(const nlohmann::json& value);
    friend bool operator==(FeatureElementType, FeatureElementType) = default;
};

// Base64 of the standard alphabet with canonical padding and zero leftover
// bits; whitespace, the URL-safe symbols and '=' before the padding fail.
namespace base64_bytes {
ReadResult<std::vector<std::uint8_t>> decode(std::string_view text);
ReadResult<std::vector<std::uint8_t>> deserialize(const nlohmann::json& value);
}  // namespace base64_bytes

struct FeaturePrint {
    std::vector<std::uint8_t> bytes;  // as decoded; matched to the count only by elements()
    FeatureElementType element_type;
    std::uint64_t element_count = 0;
    std::uint32_t revision = 0;  // the print's own, not its envelope's

    static ReadResult<FeaturePrint> deserialize(const nlohmann::json& value);

    friend bool operator==(const FeaturePrint&, const FeaturePrint&) = default;
};

}  // namespace ov_core::photo
