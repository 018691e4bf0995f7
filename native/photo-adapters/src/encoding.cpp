/*
 * Turns analysis results into compact JSON text with sorted keys. Each encoder fills an
 * OVJsonObject member by member and then consumes it with close(); nested values are encoded first
 * and inserted as finished text. The object's add functions return nothing and only remember the
 * first failure, so a bad value shows up when close() is called. The string, base64 and real
 * helpers further down hold the escaping and number rules that the encoders share.
 */
#include "ov_apple/encoding.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ov_base/utf8.hpp"

namespace ov_apple {
namespace {

// Writes the shortest decimal that reads back as the same value of type T. That is why float and
// double are kept apart: 0.1f gives 0.1, but widened to double first it would give
// 0.10000000149011612.
template <class T>
std::expected<std::string, EncodingError> shortest(T value) {
    // JSON has no form for infinity or NaN, while to_chars would write them as words.
    if (!std::isfinite(value)) return std::unexpected(EncodingError{"a real that is not finite cannot be written"});
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return std::unexpected(EncodingError{"a real could not be written"});
    return std::string(buffer, end);
}

std::expected<std::string, EncodingError> point_json(const OVPoint& p) {
    OVJsonObject o;
    o.real64("x", p.x);
    o.real64("y", p.y);
    return std::move(o).close();
}

std::expected<std::string, EncodingError> label_json(const OVLabel& l) {
    OVJsonObject o;
    o.real32("confidence", l.confidence);
    o.text("identifier", l.identifier);
    return std::move(o).close();
}

std::expected<std::string, EncodingError> print_json(const OVFeaturePrint& f) {
    OVJsonObject o;
    o.bytes("bytes", f.bytes);
    o.integer("elementCount", f.elementCount);
    o.text("elementType", f.elementType);
    o.integer("revision", f.revision);
    return std::move(o).close();
}

// One overload per value type lets evidence_json stay a single template. The bool and float
// overloads must stay declared above it, since plain types bring no argument-dependent lookup at
// instantiation.
std::expected<std::string, EncodingError> value_json(const OVFeaturePrint& v) { return print_json(v); }
std::expected<std::string, EncodingError> value_json(bool v) { return std::string(v ? "true" : "false"); }
std::expected<std::string, EncodingError> value_json(float v) { return json_real32(v); }
std::expected<std::string, EncodingError> value_json(const std::vector<OVFace>& v) {
    return array_of(v, [](const OVFace& f) { return OVAppleEncoding::json(f); });
}
std::expected<std::string, EncodingError> value_json(const std::vector<OVRect>& v) {
    return array_of(v, [](const OVRect& r) { return OVAppleEncoding::json(r); });
}
std::expected<std::string, EncodingError> value_json(const std::vector<OVLabel>& v) { return array_of(v, label_json); }

template <class T>
std::expected<std::string, EncodingError> evidence_json(const OVEvidence<T>& e) {
    OVJsonObject o;
    // An absent optional leaves its key out; null is not written.
    if (e.error) o.text("error", *e.error);
    o.text("provider", e.provider);
    if (e.revision) o.integer("revision", *e.revision);
    o.text("status", e.status);
    if (e.value) {
        auto value = value_json(*e.value);
        if (!value) return std::unexpected(value.error());
        o.raw("value", std::move(*value));
    }
    return std::move(o).close();
}

// A missing list leaves the key out, while an empty list is still written under its key.
void put_points(OVJsonObject& o, std::string_view key, const std::optional<std::vector<OVPoint>>& points) {
    if (!points) return;
    auto text = array_of(*points, point_json);
    // A failing point leaves its failure in the object.
    if (text) o.raw(key, std::move(*text));
    else o.real64(key, std::nan(""));
}

}  // namespace

// The json argument is inserted unchanged and so must already be complete JSON; the key is escaped
// later, in close(). A key added twice is written twice.
void OVJsonObject::raw(std::string_view key, std::string json) { members_.emplace_back(key, std::move(json)); }

void OVJsonObject::text(std::string_view key, std::string_view value) {
    // Only the first failure is kept. The member is still added, which does not matter because
    // close() then returns the failure and no text.
    if (!ov_base::valid_utf8(value) && !failure_) failure_ = EncodingError{"a text is not valid UTF-8"};
    raw(key, json_string(value));
}

void OVJsonObject::integer(std::string_view key, std::int64_t value) { raw(key, std::to_string(value)); }
void OVJsonObject::boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }

void OVJsonObject::real32(std::string_view key, float value) {
    auto text = json_real32(value);
    if (!text && !failure_) failure_ = text.error();
    // The 0 merely fills the place of a value that could not be written; the recorded failure
    // stops it from being returned.
    raw(key, text.value_or("0"));
}

void OVJsonObject::real64(std::string_view key, double value) {
    auto text = json_real64(value);
    if (!text && !failure_) failure_ = text.error();
    raw(key, text.value_or("0"));
}

void OVJsonObject::bytes(std::string_view key, const std::vector<std::uint8_t>& value) {
    raw(key, json_string(base64(value)));
}

// Callable only on an expiring object, hence std::move(o).close() in the encoders. Without members
// the result is {}.
std::expected<std::string, EncodingError> OVJsonObject::close() && {
    if (failure_) return std::unexpected(*failure_);
    // Sorting by key makes the output independent of the order of the add calls: the signals
    // encoder adds pixelFormat after textRegions, yet it is written before saliency.
    std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        out += json_string(members_[i].first);
        out += ':';
        out += members_[i].second;
    }
    out += '}';
    return out;
}

// Returns the text with its quotes. Iterating as unsigned char keeps the bytes of multi-byte UTF-8
// characters at 0x80 and above, so they are copied and not mistaken for control characters.
std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
    return out;
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters, padding a short last
// group with =. A single byte 0x4D gives n = 0x4D0000, indexes 19 and 16, and thus TQ==.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t n = std::uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

std::expected<std::string, EncodingError> json_real32(float value) { return shortest(value); }
std::expected<std::string, EncodingError> json_real64(double value) { return shortest(value); }

std::expected<std::string, EncodingError> OVAppleEncoding::json(const OVRect& r) {
    OVJsonObject o;
    o.real64("height", r.height);
    o.real64("width", r.width);
    o.real64("x", r.x);
    o.real64("y", r.y);
    return std::move(o).close();
}

std::expected<std::string, EncodingError> OVAppleEncoding::json(const OVFace& f) {
    OVJsonObject o;
    // Encoded before being added, so that its own failure can be returned directly.
    auto bounds = json(f.bounds);
    if (!bounds) return bounds;
    o.raw("bounds", std::move(*bounds));
    if (f.captureQuality) o.real32("captureQuality", *f.captureQuality);
    o.real32("confidence", f.confidence);
    put_points(o, "leftEye", f.leftEye);
    put_points(o, "leftPupil", f.leftPupil);
    put_points(o, "rightEye", f.rightEye);
    put_points(o, "rightPupil", f.rightPupil);
    if (f.roll) o.real64("roll", *f.roll);
    if (f.yaw) o.real64("yaw", *f.yaw);
    return std::move(o).close();
}

std::expected<std::string, EncodingError> OVAppleEncoding::json(const OVAppleSignals& s) {
    OVJsonObject o;
    auto put = [&](std::string_view key, const auto& evidence) -> std::optional<EncodingError> {
        auto text = evidence_json(evidence);
        if (!text) return text.error();
        o.raw(key, std::move(*text));
        return std::nullopt;
    };
    // The braced list runs all the put calls, left to right, before the loop looks at the first
    // result; the earliest failure in that order is returned.
    for (auto failure : {put("aesthetics", s.aesthetics), put("classification", s.classification),
                         put("documentRegions", s.documentRegions), put("faceQuality", s.faceQuality),
                         put("faces", s.faces), put("featurePrint", s.featurePrint), put("isUtility", s.isUtility),
                         put("saliency", s.saliency), put("textRegions", s.textRegions)})
        if (failure) return std::unexpected(*failure);
    o.text("pixelFormat", s.pixelFormat);
    o.integer("preprocessingVersion", s.preprocessingVersion);
    return std::move(o).close();
}

}  // namespace ov_apple
