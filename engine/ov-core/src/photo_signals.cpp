/*
 * Turns JSON into the photo evidence types and writes a photo's quality record back out. The
 * Layout tables pair JSON keys with members, the Codec specializations hook those tables and the
 * word lists into the JSON reader, and the deserialize functions at the end are thin entries into
 * that machinery. Feature bytes travel as base64 text and go through a strict decoder, which
 * reports the offset of a bad symbol. Failures come back as error text in the result.
 */
#include "ov_core/photo_signals.hpp"

#include <array>
#include <cmath>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ov_core/json.hpp"

namespace ov_core::photo {
namespace {

// Words of the enumerations that also come as a one-key object whose value
// is null ({"float64": null}), the form some writers give a unit variant.
template <class T>
struct Words;

// The order of the values is also the order in which an error message lists them, and the
// spellings are the ones accepted in the JSON.
template <>
struct Words<EvidenceStatus> {
    static constexpr std::string_view name = "enum EvidenceStatus";
    static constexpr std::array<std::pair<std::string_view, EvidenceStatus>, 4> values{{
        {"available", EvidenceStatus::available},
        {"unavailable", EvidenceStatus::unavailable},
        {"unsupported", EvidenceStatus::unsupported},
        {"error", EvidenceStatus::error},
    }};
};

template <>
struct Words<FeatureElementType> {
    static constexpr std::string_view name = "enum FeatureElementType";
    static constexpr std::array<std::pair<std::string_view, FeatureElementType>, 2> values{{
        {"float32", FeatureElementType::float32},
        {"float64", FeatureElementType::float64},
    }};
};

// Reads an enumeration in either of its two forms, so "float64" and {"float64": null} give the
// same value. Both forms end in lookup, so they accept the same words and give the same error for
// an unknown one.
template <class T>
struct WordCodec {
    // Compares the exact bytes, so "Float32" does not match "float32". No return follows r.fail,
    // so this function depends on that call not coming back.
    static T lookup(ov_json::Reader& r, std::string_view word) {
        for (const auto& [n, e] : Words<T>::values)
            if (n == word) return e;
        // For the word "int8" as an element type the text becomes: unknown variant `int8`,
        // expected one of `float32`, `float64`.
        std::string msg = "unknown variant `" + std::string(word) + "`, expected one of ";
        for (std::size_t i = 0; i < Words<T>::values.size(); ++i) {
            if (i) msg += ", ";
            msg += '`';
            msg += Words<T>::values[i].first;
            msg += '`';
        }
        r.fail(std::move(msg));
    }

    static void read(ov_json::Reader& r, T& v) {
        // The context names the enumeration in errors raised while it is being read. It has to be
        // popped again on the success path, or later errors would carry it as well.
        r.push_context(Words<T>::name);
        // Peeking leaves the character in place, so read_string or begin_object can still read the
        // value from its start.
        const char c = r.peek();
        if (c == '"') {
            v = lookup(r, r.read_string());
        } else if (c == '{') {
            r.begin_object();
            std::string key;
            if (!r.next_member(key)) r.fail("expected a variant name, found an empty map");
            v = lookup(r, key);
            if (!r.take_null()) r.fail_type("null after a variant name");
            // The second next_member call must find the end of the object; a further key is
            // refused instead of being ignored.
            if (r.next_member(key)) r.fail("expected a map with a single key");
        } else {
            r.fail_type(Words<T>::name);
        }
        r.pop_context();
    }
};

// The bytes of a feature print: one base64 text.
struct Base64Text {
    // Replaces the target vector only after the whole text has decoded, so a bad text leaves no
    // partial bytes in it.
    static void read(ov_json::Reader& r, std::vector<std::uint8_t>& out) {
        if (r.peek() != '"') r.fail_type("a base64 string");
        auto bytes = base64_bytes::decode(r.read_string());
        if (!bytes) r.fail(std::move(bytes.error()));
        out = std::move(*bytes);
    }
};

}  // namespace
}  // namespace ov_core::photo

namespace ov_core::json_detail {

namespace ph = ov_core::photo;

template <>
struct Layout<ph::Rect> {
    static constexpr std::string_view name = "struct Rect";
    static constexpr auto fields =
        std::make_tuple(field("x", &ph::Rect::x), field("y", &ph::Rect::y), field("width", &ph::Rect::width),
                        field("height", &ph::Rect::height));
};

template <>
struct Layout<ph::Point> {
    static constexpr std::string_view name = "struct Point";
    static constexpr auto fields = std::make_tuple(field("x", &ph::Point::x), field("y", &ph::Point::y));
};

// Bounds and confidence are required. The pose, eye, pupil and capture quality fields carry
// kMayBeMissing, so a face without them can still be read.
template <>
struct Layout<ph::FaceEvidence> {
    using F = ph::FaceEvidence;
    static constexpr std::string_view name = "struct FaceEvidence";
    static constexpr auto fields = std::make_tuple(
        field("bounds", &F::bounds), field("confidence", &F::confidence),
        field("captureQuality", &F::capture_quality, kMayBeMissing), field("yaw", &F::yaw, kMayBeMissing),
        field("roll", &F::roll, kMayBeMissing), field("leftEye", &F::left_eye, kMayBeMissing),
        field("rightEye", &F::right_eye, kMayBeMissing), field("leftPupil", &F::left_pupil, kMayBeMissing),
        field("rightPupil", &F::right_pupil, kMayBeMissing));
};

template <>
struct Layout<ph::Exposure> {
    static constexpr std::string_view name = "struct Exposure";
    static constexpr auto fields =
        std::make_tuple(field("mean", &ph::Exposure::mean), field("darkFraction", &ph::Exposure::dark_fraction),
                        field("brightFraction", &ph::Exposure::bright_fraction));
};

template <>
struct Layout<ph::ClassificationLabel> {
    static constexpr std::string_view name = "struct ClassificationLabel";
    static constexpr auto fields = std::make_tuple(field("identifier", &ph::ClassificationLabel::identifier),
                                                   field("confidence", &ph::ClassificationLabel::confidence));
};

// The bytes field names its own codec, Base64Text, because its JSON form is one string and not a
// list of numbers.
template <>
struct Layout<ph::FeaturePrint> {
    using F = ph::FeaturePrint;
    static constexpr std::string_view name = "struct FeaturePrint";
    static constexpr auto fields =
        std::make_tuple(coded_field<ph::Base64Text>("bytes", &F::bytes), field("elementType", &F::element_type),
                        field("elementCount", &F::element_count), field("revision", &F::revision));
};

// One layout serves each payload type T; the type of the value member selects how the payload
// itself is read.
template <class T>
struct Layout<ph::VisionEvidence<T>> {
    using E = ph::VisionEvidence<T>;
    static constexpr std::string_view name = "struct VisionEvidence";
    static constexpr auto fields = std::make_tuple(
        field("provider", &E::provider), field("revision", &E::revision, kMayBeMissing), field("status", &E::status),
        field("value", &E::value, kMayBeMissing), field("error", &E::error, kMayBeMissing));
    // The first four fields are provider, revision, status and value; error is the fifth, so it
    // must stay last for this count to hold.
    static constexpr std::size_t min_elements = 4;  // the error text may be left off
    // The 1 is a position in the fields tuple above, counted from 0, and points at revision.
    // Inserting or moving a field before it means changing this number too.
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 1> aliases{{{"apiRevision", 1}}};
};

// Each field may be missing, so a record that holds just some of the signals still reads.
template <>
struct Layout<ph::PhotoSignals> {
    using S = ph::PhotoSignals;
    static constexpr std::string_view name = "struct PhotoSignals";
    static constexpr auto fields = std::make_tuple(
        field("preprocessingVersion", &S::preprocessing_version, kMayBeMissing),
        field("pixelFormat", &S::pixel_format, kMayBeMissing), field("featurePrint", &S::feature_print, kMayBeMissing),
        field("faces", &S::faces, kMayBeMissing), field("faceQuality", &S::face_quality, kMayBeMissing),
        field("textRegions", &S::text_regions, kMayBeMissing),
        field("documentRegions", &S::document_regions, kMayBeMissing), field("saliency", &S::saliency, kMayBeMissing),
        field("classification", &S::classification, kMayBeMissing), field("isUtility", &S::is_utility, kMayBeMissing),
        field("aesthetics", &S::aesthetics, kMayBeMissing));
};

// Used in both directions: deserialize reads by these keys and serialize writes by them. Renaming
// a key therefore affects records that were already written.
template <>
struct Layout<ph::PhotoQuality> {
    using Q = ph::PhotoQuality;
    static constexpr std::string_view name = "struct PhotoQuality";
    static constexpr auto fields = std::make_tuple(field("sharpness", &Q::sharpness, kMayBeMissing),
                                                   field("subjectSharpness", &Q::subject_sharpness, kMayBeMissing),
                                                   field("faceQuality", &Q::face_quality, kMayBeMissing),
                                                   field("exposure", &Q::exposure, kMayBeMissing),
                                                   field("subjectExposure", &Q::subject_exposure, kMayBeMissing),
                                                   field("likelyBlink", &Q::likely_blink, kMayBeMissing),
                                                   field("framingReview", &Q::framing_review, kMayBeMissing));
};

}  // namespace ov_core::json_detail

namespace ov_json {

namespace ph = ov_core::photo;
using ov_core::json_detail::ArrayOrObject;

// These specializations must be seen before anything instantiates the codecs for the types, so
// they stand ahead of the deserialize functions that call read_json.
template <>
struct Codec<ph::Rect> : ArrayOrObject<ph::Rect> {};
template <>
struct Codec<ph::Point> : ArrayOrObject<ph::Point> {};
template <>
struct Codec<ph::FaceEvidence> : ArrayOrObject<ph::FaceEvidence> {};
template <>
struct Codec<ph::Exposure> : ArrayOrObject<ph::Exposure> {};
template <>
struct Codec<ph::ClassificationLabel> : ArrayOrObject<ph::ClassificationLabel> {};
template <>
struct Codec<ph::FeaturePrint> : ArrayOrObject<ph::FeaturePrint> {};
template <class T>
struct Codec<ph::VisionEvidence<T>> : ArrayOrObject<ph::VisionEvidence<T>> {};
template <>
struct Codec<ph::PhotoSignals> : ArrayOrObject<ph::PhotoSignals> {};
template <>
struct Codec<ph::PhotoQuality> : ArrayOrObject<ph::PhotoQuality> {};
template <>
struct Codec<ph::EvidenceStatus> : ph::WordCodec<ph::EvidenceStatus> {};
template <>
struct Codec<ph::FeatureElementType> : ph::WordCodec<ph::FeatureElementType> {};

}  // namespace ov_json

namespace ov_core::photo {

// The switch has no default, so a compiler can warn when a new enumerator is not handled. A value
// outside the enumeration gives an empty view.
std::string_view text(PhotoError error) {
    switch (error) {
        case PhotoError::IncompatibleFeaturePrint: return "feature revisions, element types or dimensions differ";
        case PhotoError::InvalidFeaturePrint: return "feature data has an invalid length or nonfinite element";
        case PhotoError::InvalidPixels: return "pixel data has an invalid size or layout";
    }
    return {};
}

// Returns the enumerator's own spelling, for places that need a stable word; text gives the
// sentence for the same error.
std::string_view name(PhotoError error) {
    switch (error) {
        case PhotoError::IncompatibleFeaturePrint: return "IncompatibleFeaturePrint";
        case PhotoError::InvalidFeaturePrint: return "InvalidFeaturePrint";
        case PhotoError::InvalidPixels: return "InvalidPixels";
    }
    return {};
}

namespace base64_bytes {
namespace {

// Maps a byte to its 6-bit value, computed at compile time: 'A' is 0, 'a' is 26, '0' is 52, '+' is
// 62 and '/' is 63. Other bytes, '=' included, hold -1, which lets decode detect them by sign.
constexpr std::array<std::int8_t, 256> kSextet = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    std::int8_t v = 0;
    for (char c = 'A'; c <= 'Z'; ++c) t[static_cast<unsigned char>(c)] = v++;
    for (char c = 'a'; c <= 'z'; ++c) t[static_cast<unsigned char>(c)] = v++;
    for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = v++;
    t['+'] = v++;
    t['/'] = v;
    return t;
}();

// The cast keeps bytes from 0x80 upward at indexes 128 to 255; a signed char would turn them into
// negative values and then into huge indexes.
int sextet(std::string_view text, std::size_t i) { return kSextet[static_cast<unsigned char>(text[i])]; }

// Gives the byte as a number because it may not be printable: a '*' is reported as 42. A misplaced
// '=' gets a message about padding instead.
std::unexpected<std::string> bad_symbol(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') return std::unexpected("invalid base64 padding at offset " + std::to_string(i));
    return std::unexpected("invalid base64 symbol " + std::to_string(c) + " at offset " + std::to_string(i));
}

// The first bad symbol of text[from, to).
std::unexpected<std::string> first_bad(std::string_view text, std::size_t from, std::size_t to) {
    // The loop stops at the last position without testing it, so the caller must already know that
    // the range holds a bad symbol. If the earlier ones are good, the last one is the culprit.
    std::size_t i = from;
    while (i + 1 < to && sextet(text, i) >= 0) ++i;
    return bad_symbol(text, i);
}

}  // namespace

// Accepts one exact form: length a multiple of 4, no white space, '=' only as final padding,
// unused bits zero. Full groups are decoded in the loop, and a padded last group is handled
// separately after it.
ReadResult<std::vector<std::uint8_t>> decode(std::string_view text) {
    const std::size_t n = text.size();
    // Missing padding is an error and is not filled in: "TWE" with 3 characters is refused, while
    // "TWE=" decodes.
    if (n % 4 != 0) return std::unexpected("invalid base64 length " + std::to_string(n) + ", expected a multiple of 4");
    std::vector<std::uint8_t> out;
    if (n == 0) return out;
    // Here n is at least 4, so reading n - 2 stays in range. "TWFu" gives 0, "TWE=" gives 1 and
    // "TQ==" gives 2.
    const std::size_t pad = text[n - 1] != '=' ? 0 : text[n - 2] == '=' ? 2 : 1;
    try {
        // Eight characters with one '=' give 8 / 4 * 3 - 1 = 5 bytes. The exact size matters
        // because the writes below go through a raw pointer without a bounds check.
        out.resize(n / 4 * 3 - pad);
    } catch (const std::bad_alloc&) {
        return std::unexpected("base64 text of " + std::to_string(n) + " bytes does not fit in memory");
    }
    std::uint8_t* o = out.data();
    // A padded last group stays out of the main loop, since its '=' would count as a bad symbol
    // there. The same rule makes the loop refuse a '=' in any earlier group.
    const std::size_t whole = pad ? n - 4 : n;
    std::size_t i = 0;
    for (; i < whole; i += 4) {
        const int a = sextet(text, i), b = sextet(text, i + 1), c = sextet(text, i + 2), d = sextet(text, i + 3);
        // Valid values are 0 to 63 and a bad one is -1, so the combined value is negative exactly
        // when at least one of the four is bad. One test per group suffices, and the offset is
        // searched only on failure. The test must come before the shifts.
        if ((a | b | c | d) < 0) return first_bad(text, i, i + 4);
        // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E and give the bytes 77, 97
        // and 110.
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    if (pad == 0) return out;
    // The last group: two symbols for one byte, three for two; the bits the
    // bytes do not use must be zero, so every byte list has one text.
    const std::size_t used = 4 - pad;
    // Checks just the symbols before the padding. For "A===" pad is 2, so the second symbol is
    // tested, found to be '=' and reported as invalid padding at its offset.
    for (std::size_t k = 0; k < used; ++k)
        if (sextet(text, i + k) < 0) return bad_symbol(text, i + k);
    const int a = sextet(text, i), b = sextet(text, i + 1);
    if (pad == 2) {
        // Two symbols carry 12 bits for one byte, so the low four bits of the second are spare.
        // "TQ==" has 19 and 16 and gives 19 << 2 | 16 >> 4 = 77; "TR==" has 17, whose lowest bit
        // is set, and is refused.
        if (b & 0x0F)
            return std::unexpected("invalid last base64 symbol " +
                                   std::to_string(static_cast<unsigned char>(text[i + 1])) + " at offset " +
                                   std::to_string(i + 1));
        *o = static_cast<std::uint8_t>(a << 2 | b >> 4);
        return out;
    }
    const int c = sextet(text, i + 2);
    // Three symbols carry 18 bits for two bytes, which leaves two spare bits. "TWE=" ends in 4 and
    // gives 77 and 97; "TWF=" ends in 5 and is refused.
    if (c & 0x03)
        return std::unexpected("invalid last base64 symbol " + std::to_string(static_cast<unsigned char>(text[i + 2])) +
                               " at offset " + std::to_string(i + 2));
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    return out;
}

// The type test comes first because get_ref throws on a value of another type. The reference
// avoids a copy of a text that may be long.
ReadResult<std::vector<std::uint8_t>> deserialize(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(std::string("invalid type: expected a base64 string"));
    return decode(value.get_ref<const std::string&>());
}

}  // namespace base64_bytes

ReadResult<Rect> Rect::deserialize(const nlohmann::json& value) { return read_json<Rect>(value); }
ReadResult<Point> Point::deserialize(const nlohmann::json& value) { return read_json<Point>(value); }
ReadResult<FaceEvidence> FaceEvidence::deserialize(const nlohmann::json& value) {
    return read_json<FaceEvidence>(value);
}
ReadResult<Exposure> Exposure::deserialize(const nlohmann::json& value) { return read_json<Exposure>(value); }
ReadResult<ClassificationLabel> ClassificationLabel::deserialize(const nlohmann::json& value) {
    return read_json<ClassificationLabel>(value);
}
ReadResult<FeatureElementType> FeatureElementType::deserialize(const nlohmann::json& value) {
    return read_json<FeatureElementType>(value);
}
ReadResult<FeaturePrint> FeaturePrint::deserialize(const nlohmann::json& value) {
    return read_json<FeaturePrint>(value);
}
ReadResult<PhotoSignals> PhotoSignals::deserialize(const nlohmann::json& value) {
    return read_json<PhotoSignals>(value);
}
ReadResult<PhotoQuality> PhotoQuality::deserialize(const nlohmann::json& value) {
    return read_json<PhotoQuality>(value);
}

ReadResult<std::string> PhotoQuality::serialize() const {
    // A null inside an exposure would make the whole record unreadable; an
    // exposure that cannot be written whole is written as no exposure.
    const auto whole = [](const std::optional<Exposure>& e) {
        return e && std::isfinite(e->mean) && std::isfinite(e->dark_fraction) && std::isfinite(e->bright_fraction);
    };
    // The resets are made on a copy, so writing a record leaves the object itself unchanged.
    // Resetting an exposure that is already absent does nothing.
    PhotoQuality out = *this;
    if (!whole(out.exposure)) out.exposure.reset();
    if (!whole(out.subject_exposure)) out.subject_exposure.reset();
    return ov_json::write(out);
}

// For bool and FeaturePrint the envelope itself is read, so success comes with a value. For the
// other payloads the optional is read, so a successful result may also be empty, and callers have
// to test both layers.
template <class T>
ReadResult<std::optional<VisionEvidence<T>>> VisionEvidence<T>::deserialize(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, FeaturePrint>) {
        auto envelope = read_json<VisionEvidence<T>>(value);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        return std::optional<VisionEvidence<T>>(std::move(*envelope));
    } else {
        return read_json<std::optional<VisionEvidence<T>>>(value);
    }
}

// The body of deserialize stands in this source file, so other sources can link only against the
// payload types instantiated here. A new payload type needs its own line.
template struct VisionEvidence<bool>;
template struct VisionEvidence<double>;
template struct VisionEvidence<FeaturePrint>;
template struct VisionEvidence<std::vector<ClassificationLabel>>;
template struct VisionEvidence<std::vector<Rect>>;
template struct VisionEvidence<std::vector<FaceEvidence>>;

}  // namespace ov_core::photo
