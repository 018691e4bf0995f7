// The engine's own measurements of a submitted observation: the whole
// picture, the confident faces, and the evidence that is missing.

#include <algorithm>
#include <cmath>

#include <ov_core/photo_faces.hpp>
#include <ov_core/photo_pixels.hpp>
#include <ov_json/value.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_decisions {

namespace {

using nlohmann::json;
namespace ph = ov_core::photo;

// A face at exactly this confidence is still measured. Faces below it are left out of the crops
// only; interpret_faces_with_size gets the full list.
constexpr double kCropConfidence = 0.7;

// NaN needs its own test because std::clamp would hand it back unchanged, both of its comparisons
// being false.
double clamp01(double v) {
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

// Whole pixels of a fraction of a side, the fraction dropped.
std::int64_t pixel_at(double fraction, std::uint32_t side) {
    // A fraction of 0.25 on a side of 1001 gives 250.25 and so pixel 250. A fraction of 1 gives
    // the side itself, which is one past the last pixel and therefore fits only as an exclusive
    // end.
    return photo_values::floor_to_i64(clamp01(fraction) * static_cast<double>(side));
}

// The measurements kept from one face; the cropped pixels themselves are dropped.
struct Crop {
    double sharpness;
    ph::Exposure exposure;
};

// Copies one face out of the picture and measures it as a picture of its own. The caller must have
// checked that pixels holds width * height * 4 bytes, since the row copies below do not test the
// length. A face that cannot be measured gives nullopt and is simply skipped.
std::optional<Crop> analyse_face(const ph::FaceEvidence& face, std::span<const std::uint8_t> pixels,
                                 std::uint32_t width, std::uint32_t height) {
    // Written as a negation so that a NaN confidence is refused too.
    if (!(face.confidence >= kCropConfidence)) return std::nullopt;
    const ph::Rect& b = face.bounds;
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height))
        return std::nullopt;
    // Bounds have their origin at the bottom left; rows run top first.
    const std::int64_t first_column = pixel_at(b.x, width);
    const std::int64_t end_column = pixel_at(b.x + b.width, width);
    // With y 0.5, height 0.25 and a picture 400 rows high, the top edge is 1 - 0.5 - 0.25 = 0.25,
    // so the crop runs from row 100 up to but not including row 200.
    const std::int64_t first_row = pixel_at(1 - b.y - b.height, height);
    const std::int64_t end_row = pixel_at(1 - b.y, height);
    // A crop needs at least three columns and three rows. This also stops empty or reversed
    // ranges, whose negative differences would become huge sizes in the unsigned casts below.
    if (end_column <= first_column + 2 || end_row <= first_row + 2) return std::nullopt;

    const auto columns = static_cast<std::size_t>(end_column - first_column);
    const auto rows = static_cast<std::size_t>(end_row - first_row);
    // Four bytes for each pixel, packed without gaps between rows. Both ranges were clamped to the
    // picture, so the crop cannot be larger than it.
    std::vector<std::uint8_t> crop(columns * rows * 4);
    const std::size_t stride = std::size_t{width} * 4;
    for (std::size_t r = 0; r < rows; ++r) {
        // Rows are copied one by one because a source row spans the full picture width while a
        // crop row spans only the face.
        const std::uint8_t* from = pixels.data() + (static_cast<std::size_t>(first_row) + r) * stride +
                                   static_cast<std::size_t>(first_column) * 4;
        std::copy_n(from, columns * 4, crop.data() + r * columns * 4);
    }
    auto analysis = ph::analyze_pixels(crop, columns, rows);
    if (!analysis) return std::nullopt;
    return Crop{analysis->sharpness, analysis->exposure};
}

template <class T>
bool usable(const std::optional<ph::VisionEvidence<T>>& e) {
    return e && e->usable();
}

json exposure_json(const ph::Exposure& e) {
    return {{"mean", e.mean}, {"darkFraction", e.dark_fraction}, {"brightFraction", e.bright_fraction}};
}

// Goes through the type's own serializer and parses the text again, so the stored shape is the one
// that serializer defines.
json quality_json(const ph::PhotoQuality& q) {
    auto text = q.serialize();
    if (text) {
        if (auto value = ov_json::parse_value(*text)) return std::move(*value);
    }
    // Only a broken writer gets here: keep the shape, values unknown.
    return {{"sharpness", nullptr},    {"subjectSharpness", nullptr}, {"faceQuality", nullptr},
            {"exposure", nullptr},     {"subjectExposure", nullptr},  {"likelyBlink", nullptr},
            {"framingReview", nullptr}};
}

json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

}  // namespace

// Adds the measurements to the submitted record and returns it, overwriting fields of the same
// name. Signals and pixels are handled apart: if one of them cannot be read, the other still
// contributes, and the failure is listed in unavailableEvidence.
json enrich_observation(json record, std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        const json& signals) {
    auto read = ph::PhotoSignals::deserialize(signals);
    auto whole = ph::analyze_pixels(pixels, width, height);

    ph::PhotoQuality quality;
    json unavailable = json::array();
    if (!read) {
        unavailable.push_back("malformed native signals");
    } else {
        const ph::PhotoSignals& s = *read;
        if (usable(s.faces)) {
            const auto& faces = *s.faces->value;
            // This replaces the whole quality value, so the crop results and the whole-picture
            // results have to be written after it.
            quality = ph::interpret_faces_with_size(faces, width, height);
            // Widening before the product matters: 70,000 by 70,000 is 4.9 billion pixels, which
            // would wrap in 32 bits.
            const bool buffer_fits =
                width >= 3 && height >= 3 && pixels.size() == std::uint64_t{width} * std::uint64_t{height} * 4;
            std::optional<Crop> darkest;
            std::optional<double> softest;
            if (buffer_fits) {
                for (const auto& face : faces) {
                    const auto crop = analyse_face(face, pixels, width, height);
                    if (!crop) continue;
                    // The softest and the darkest face are picked independently and may differ.
                    // With face A at sharpness 0.2 and mean 0.6, and face B at 0.5 and 0.3, the
                    // subject gets sharpness 0.2 from A and the exposure of B.
                    if (!softest || crop->sharpness < *softest) softest = crop->sharpness;
                    if (!darkest || crop->exposure.mean < darkest->exposure.mean) darkest = crop;
                }
            }
            if (softest) {
                quality.subject_sharpness = softest;
                // The first measured crop sets both values, so darkest is present whenever softest
                // is.
                quality.subject_exposure = darkest->exposure;
            }
        }
        const std::pair<bool, const char*> signal_use[] = {
            {usable(s.feature_print), "featurePrint"},
            {usable(s.faces), "faces"},
            {usable(s.face_quality), "faceQuality"},
            {usable(s.text_regions), "textRegions"},
            {usable(s.document_regions), "documentRegions"},
            {usable(s.classification), "classification"},
            {usable(s.saliency), "saliency"},
            {usable(s.is_utility), "isUtility"},
            {usable(s.aesthetics), "aesthetics"},
        };
        for (const auto& [ok, name] : signal_use)
            if (!ok) unavailable.push_back(name);
    }

    // Anything but an object is replaced, because the keyed writes below would throw on other json
    // types.
    if (!record.is_object()) record = json::object();
    if (!whole) {
        unavailable.push_back("normalized pixels");
    } else {
        quality.sharpness = whole->sharpness;
        quality.exposure = whole->exposure;
        // Stored as an array of numbers, the form whose length member and the review groups check.
        record["appearance"] = json(std::vector<std::uint8_t>(whole->appearance.begin(), whole->appearance.end()));
    }

    // Kept as submitted, even when it could not be read above.
    record["signals"] = signals;
    record["quality"] = quality_json(quality);
    // Taken only after the face and whole-picture values are in place. A missing or non-finite
    // score becomes null, which the ranking treats as unscored.
    record["score"] = finite_or_null(quality.selection_score());
    record["sharpness"] = finite_or_null(quality.sharpness);
    record["exposure"] = quality.exposure ? exposure_json(*quality.exposure) : json(nullptr);
    // Replaces a list that came in with the record; member may later append to this one.
    record["unavailableEvidence"] = std::move(unavailable);
    record["utilityReviewEnabled"] = false;
    return record;
}

}  // namespace ov_ffi::photo_decisions
