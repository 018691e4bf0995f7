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

enum class PhotoError : std::uint8_t {
    IncompatibleFeaturePrint = 0,
    InvalidFeaturePrint = 1,
    InvalidPixels = 2,
};

std::string_view text(PhotoError error);  // the display form
std::string_view name(PhotoError error);  // the debug form: the variant's name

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
    constexpr FeatureElementType(Value v) : value(v) {}  // implicit, so an enumerator stands for the type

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

    // The elements as 64-bit reals (little-endian in the bytes). Fails with
    // InvalidFeaturePrint on a count of 0, a byte size that does not fit in 64
    // bits or differs from the bytes held, or an element that is not finite.
    std::expected<std::vector<double>, PhotoError> elements() const;

    friend bool operator==(const FeaturePrint&, const FeaturePrint&) = default;
};

enum class EvidenceStatus : std::uint8_t { available = 0, unavailable = 1, unsupported = 2, error = 3 };

// One Vision signal: who produced it, at which revision, whether it could be
// computed, and its value. Read in six payload forms (explicitly instantiated):
// bool, double, FeaturePrint and lists of ClassificationLabel, Rect and
// FaceEvidence. "apiRevision" is another key for "revision"; both at once fail.
template <class T>
struct VisionEvidence {
    std::string provider;
    std::optional<std::uint32_t> revision;
    EvidenceStatus status = EvidenceStatus::unavailable;
    std::optional<T> value;
    std::optional<std::string> error;

    // Evidence only when available and carrying a value (an empty list counts:
    // the analyser ran and found nothing).
    bool usable() const { return status == EvidenceStatus::available && value.has_value(); }

    // Null gives no envelope for the list and real forms; the flag and
    // feature-print forms refuse it.
    static ReadResult<std::optional<VisionEvidence>> deserialize(const nlohmann::json& value);

    friend bool operator==(const VisionEvidence&, const VisionEvidence&) = default;
};

extern template struct VisionEvidence<bool>;
extern template struct VisionEvidence<double>;
extern template struct VisionEvidence<FeaturePrint>;
extern template struct VisionEvidence<std::vector<ClassificationLabel>>;
extern template struct VisionEvidence<std::vector<Rect>>;
extern template struct VisionEvidence<std::vector<FaceEvidence>>;

// The whole signals record of one photo. Every key may be missing; a null
// envelope is an absent one.
struct PhotoSignals {
    std::uint32_t preprocessing_version = 1;
    std::optional<std::string> pixel_format;
    std::optional<VisionEvidence<FeaturePrint>> feature_print;
    std::optional<VisionEvidence<std::vector<FaceEvidence>>> faces;
    std::optional<VisionEvidence<std::vector<FaceEvidence>>> face_quality;
    std::optional<VisionEvidence<std::vector<Rect>>> text_regions;
    std::optional<VisionEvidence<std::vector<Rect>>> document_regions;
    std::optional<VisionEvidence<std::vector<Rect>>> saliency;
    std::optional<VisionEvidence<std::vector<ClassificationLabel>>> classification;
    std::optional<VisionEvidence<bool>> is_utility;
    std::optional<VisionEvidence<double>> aesthetics;

    static ReadResult<PhotoSignals> deserialize(const nlohmann::json& value);
    friend bool operator==(const PhotoSignals&, const PhotoSignals&) = default;
};

// The engine's quality signals of one member.
struct PhotoQuality {
    std::optional<double> sharpness;
    std::optional<double> subject_sharpness;
    std::optional<double> face_quality;  // a real, unlike the signals' face envelope
    std::optional<Exposure> exposure;
    std::optional<Exposure> subject_exposure;
    std::optional<bool> likely_blink;
    std::optional<bool> framing_review;

    static ReadResult<PhotoQuality> deserialize(const nlohmann::json& value);

    // The keeper-ranking score in 0..1 (larger is better): sharpness and face
    // quality, less the costs of closed eyes, a face at the border and a bad
    // exposure. None without a finite sharpness or face quality.
    std::optional<double> selection_score() const;

    // Compact text with all seven keys in declared order; an absent or
    // non-finite real is null, and so is an exposure holding a non-finite
    // real, so that the text always reads back.
    ReadResult<std::string> serialize() const;

    friend bool operator==(const PhotoQuality&, const PhotoQuality&) = default;
};

}  // namespace ov_core::photo
