/*
 * Holds the results of one analysis as plain values without pointers to shared state, so a copy is
 * independent. OVAppleSignals gathers one OVEvidence per signal, and each envelope carries either
 * a value or an error text when built through its two factories. Equality is memberwise
 * throughout, so a NaN in a real field makes a record unequal even to itself.
 */
#pragma once
// What the analysis saw in one photo: plain value records, one evidence
// envelope per signal, written to JSON by OVAppleEncoding::json.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov_apple {

struct OVRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const OVRect&, const OVRect&) = default;
};

struct OVPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const OVPoint&, const OVPoint&) = default;
};

struct OVLabel {
    std::string identifier;
    float confidence = 0;
    friend bool operator==(const OVLabel&, const OVLabel&) = default;
};

// The bytes mean nothing without elementType: the same 16 bytes are four float32 elements or two
// float64 ones.
struct OVFeaturePrint {
    std::vector<std::uint8_t> bytes;
    std::string elementType;  // "float32" or "float64"
    std::int64_t elementCount = 0;
    std::int64_t revision = 0;
    friend bool operator==(const OVFeaturePrint&, const OVFeaturePrint&) = default;
};

struct OVFace {
    OVRect bounds;
    // Kept as float so that JSON gets the short form: 0.1f is written as 0.1, where widening it to
    // double first would give 0.10000000149011612.
    float confidence = 0;
    std::optional<float> captureQuality;
    std::optional<double> yaw;
    std::optional<double> roll;
    // An absent optional and an empty list are different states: they compare unequal, and only
    // the absent one is left out of the JSON.
    std::optional<std::vector<OVPoint>> leftEye;
    std::optional<std::vector<OVPoint>> rightEye;
    std::optional<std::vector<OVPoint>> leftPupil;
    std::optional<std::vector<OVPoint>> rightPupil;
    friend bool operator==(const OVFace&, const OVFace&) = default;
};

inline constexpr const char* kVisionProvider = "apple_vision";

template <class T>
struct OVEvidence {
    // The factories below fill these fields by position, so their order matters; provider and
    // status are both strings, and swapping them would still compile.
    std::string provider = kVisionProvider;
    std::optional<std::int64_t> revision;
    std::string status;  // "available" or "unavailable"
    std::optional<T> value;
    std::optional<std::string> error;

    static OVEvidence available(std::int64_t revision, T value) {
        return {kVisionProvider, revision, "available", std::move(value), std::nullopt};
    }
    // The revision may be none here, whereas available always requires one.
    static OVEvidence unavailable(std::optional<std::int64_t> revision, std::string error) {
        return {kVisionProvider, revision, "unavailable", std::nullopt, std::move(error)};
    }
    friend bool operator==(const OVEvidence&, const OVEvidence&) = default;
};

struct OVAppleSignals {
    // OVNormalizedImage and OVPhotoMetadata hold this number as separate literals, so raising one
    // does not raise the others.
    std::int64_t preprocessingVersion = 1;
    std::string pixelFormat = "rgba8_srgb_premultiplied";
    // A default-built envelope has an empty status and neither value nor error, so it counts as
    // neither outcome until assigned.
    OVEvidence<OVFeaturePrint> featurePrint;
    OVEvidence<std::vector<OVFace>> faces;
    OVEvidence<std::vector<OVFace>> faceQuality;
    OVEvidence<std::vector<OVRect>> textRegions;
    OVEvidence<std::vector<OVRect>> documentRegions;
    OVEvidence<std::vector<OVLabel>> classification;
    OVEvidence<std::vector<OVRect>> saliency;
    // Testing the optional value asks only whether there is an answer; a stored false still tests
    // as present and must be dereferenced.
    OVEvidence<bool> isUtility;
    OVEvidence<float> aesthetics;
    friend bool operator==(const OVAppleSignals&, const OVAppleSignals&) = default;
};

}  // namespace ov_apple
