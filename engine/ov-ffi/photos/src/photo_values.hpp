#pragma once
// Readings of record values shared by the photo review files.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_core/photo_signals.hpp>

namespace ov_ffi::photo_values {

using nlohmann::json;

// The member `key` of an object; null for a missing key or a non-object.
inline const json* at(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Only the JSON integer 2 marks a video; 2.0 and "2" do not.
inline bool is_video(const json& record) {
    const json* v = at(record, "mediaType");
    if (!v) return false;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() == 2;
    if (v->is_number_integer()) return v->get<std::int64_t>() == 2;
    return false;
}

inline std::optional<std::uint64_t> non_negative_integer(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// An array of integers 0 to 255, of any length.
inline std::optional<std::vector<std::uint8_t>> byte_list(const json* v) {
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        const auto n = non_negative_integer(&e);
        if (!n || *n > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*n));
    }
    return out;
}

// floor(x) as a signed 64-bit integer, stopping at the limits (NaN gives 0):
// converting a real outside the range is undefined.
inline std::int64_t floor_to_i64(double x) {
    if (std::isnan(x)) return 0;
    const double f = std::floor(x);
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

inline std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The quality concerns that flag a member and give its review reasons; every
// comparison strict, an absent value never counts.
struct QualityConcerns {
    bool blink = false;
    bool face = false;
    bool soft = false;
    bool dark = false;
    bool bright = false;

    bool any() const { return blink || face || soft || dark || bright; }
};

inline QualityConcerns concerns(const ov_core::photo::PhotoQuality& q) {
    QualityConcerns c;
    c.blink = q.likely_blink.value_or(false);
    c.face = q.face_quality && *q.face_quality < 0.3;
    c.soft = q.subject_sharpness && *q.subject_sharpness < 0.006;
    // The subject's exposure stands in for the whole frame's when known.
    const auto& e = q.subject_exposure ? q.subject_exposure : q.exposure;
    if (e) {
        c.dark = e->dark_fraction > 0.8 && e->mean < 0.04;
        c.bright = e->bright_fraction > 0.8;
    }
    return c;
}

// The record's "quality" read as a quality record; none when missing or unreadable.
inline std::optional<ov_core::photo::PhotoQuality> quality_of(const json& record) {
    const json* q = at(record, "quality");
    if (!q) return std::nullopt;
    auto read = ov_core::photo::PhotoQuality::deserialize(*q);
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace ov_ffi::photo_values
