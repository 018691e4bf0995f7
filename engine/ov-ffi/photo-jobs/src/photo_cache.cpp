// The analysis-cache rules of the photo intake: version texts, the key, the
// reuse test, the folder identity and the merge of a cached analysis.

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <ov_core/json.hpp>
#include <ov_json/value.hpp>
#include <ov_scan/records.hpp>
#include <ov_store/cache_keys.hpp>
#include <platform/fs/fs.hpp>

#include "ov_ffi/photo_intake.hpp"

namespace ov_ffi::runtime::photo_cache {

namespace {

using nlohmann::json;

// An inclusive limit: a version text of 1024 bytes still counts, one of 1025 is treated as no
// version, which in turn can leave the photo without a cache key.
constexpr std::size_t kMaxVersionBytes = 1024;
constexpr std::size_t kMaxSignatureBytes = 4096;

// merge_analysis lets these overwrite the member's own values, unlike the dimensions, the capture
// fields and a text thumbnail path, which only fill gaps.
constexpr const char* kCopiedKeys[] = {"signals",
                                       "quality",
                                       "score",
                                       "sharpness",
                                       "exposure",
                                       "appearance",
                                       "unavailableEvidence",
                                       "utilityReviewEnabled",
                                       "analysisWidth",
                                       "analysisHeight"};

// Null means a missing key or a non-object; a key holding JSON null still gives a pointer. The
// pointer leads into the object, so it must not be used after that key is erased or the object
// destroyed.
const json* at(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> version_at(const json* object, const char* key) {
    const json* v = object ? at(*object, key) : nullptr;
    return v ? version(*v) : std::nullopt;
}

// A null pointer is simply not equal, so the result of at() can be passed straight in.
bool is_text(const json* v, std::string_view text) { return v && v->is_string() && *v == text; }

std::optional<std::string> nonempty_text(const json* v) {
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
}

// The identity with all ten fields; the scanner's reader lets "flags" be missing.
std::optional<ov_scan::FileIdentity> identity_of(const json& record) {
    // The check for "flags" has to come before the reader, which would accept a record without it
    // and so let two incomplete identities compare equal.
    const json* v = at(record, "identity");
    if (!v || !v->is_object() || !v->contains("flags")) return std::nullopt;
    auto read = ov_core::read_json<ov_scan::FileIdentity>(*v);
    if (!read) return std::nullopt;
    return *read;
}

// A thumbnail is checked without opening it and without following a link.
bool thumbnail_usable(const json& metadata, const json& cached) {
    // The fresh metadata's path wins whenever it is a string, even an empty one, which then fails
    // below. The cached path is tried only when the metadata has no string, and with neither there
    // is nothing to check.
    const json* path = at(metadata, "thumbnailPath");
    if (!path || !path->is_string()) path = at(cached, "thumbnailPath");
    if (!path || !path->is_string()) return true;
    const std::string& text = path->get_ref<const std::string&>();
    // A relative path would depend on the working directory, and a NUL would end the name early in
    // a system call, so another file than the one recorded could be tested.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return false;
    auto status = platform::fs::status_at(AT_FDCWD, text);
    return status && S_ISREG(status->mode);
}

// The two statuses without a usable time stand alone, but an "available" one must come with a
// finite creationTime. Any other status text makes the cached entry unusable.
bool capture_status_usable(const json& cached) {
    const json* status = at(cached, "captureTimeStatus");
    if (!status || !status->is_string()) return false;
    const std::string& s = status->get_ref<const std::string&>();
    if (s == "unavailable" || s == "timezone_unknown") return true;
    if (s != "available_gps_utc" && s != "available_exif_offset") return false;
    const json* time = at(cached, "creationTime");
    return time && time->is_number() && std::isfinite(time->get<double>());
}

// A signal this platform can never give would defeat the cache for ever: the
// aesthetics of a system before macOS 15, and on Linux the requests that have
// no equivalent there (the analyser's text of the vision layer's unsupported
// error). Any other unavailable signal may come with a new analysis.
constexpr const char* kPermanentlyUnavailable[] = {
    "requires_macos_15_or_ios_18",
    R"(Error Domain=tarnwell.vision Code=2 "unsupported_on_linux")",
};

// An entry without an error text matches nothing here, so it counts as a signal that a new
// analysis might still supply.
bool permanently_unavailable(const json* error) {
    for (const char* text : kPermanentlyUnavailable)
        if (is_text(error, text)) return true;
    return false;
}

// The feature print must be available, whatever the reason it is not. Among the other signals only
// an entry marked "unavailable" for a reason that may pass rejects the cache; entries that are not
// objects or have another status are ignored.
bool signals_usable(const json& signals) {
    const json* print = at(signals, "featurePrint");
    if (!print || !is_text(at(*print, "status"), "available")) return false;
    for (const auto& [name, entry] : signals.items()) {
        if (!entry.is_object() || !is_text(at(entry, "status"), "unavailable")) continue;
        if (!permanently_unavailable(at(entry, "error"))) return false;
    }
    return true;
}

}  // namespace

// Numbers and strings share one text form, so revision 2 and revision "2" lead to the same cache
// key. Booleans, null, arrays and objects give no version.
std::optional<std::string> version(const json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_number()) {
        auto written = ov_json::dump(value);
        if (!written) return std::nullopt;
        text = std::move(*written);
    } else {
        return std::nullopt;
    }
    if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
    return text;
}

// Builds the key from the signature and three versions, each read from the record first and from
// the signals only as a fallback. If one of them cannot be found there is no key, and the callers
// then neither look up nor store an analysis.
std::optional<ov_store::AnalysisKey> key(std::string_view asset_id, const json& record, const json* signals) {
    const json* signature = at(record, "modificationSignature");
    if (!signature || !signature->is_string()) return std::nullopt;
    const std::string& sig = signature->get_ref<const std::string&>();
    if (sig.empty() || sig.size() > kMaxSignatureBytes) return std::nullopt;

    const json* print = signals ? at(*signals, "featurePrint") : nullptr;
    auto provider = version_at(&record, "analysisProvider");
    if (!provider && signals) provider = version_at(print, "provider");
    if (!provider) return std::nullopt;
    auto preprocessing = version_at(&record, "preprocessingVersion");
    if (!preprocessing && signals) preprocessing = version_at(signals, "preprocessingVersion");
    if (!preprocessing) return std::nullopt;
    auto revision = version_at(&record, "visionRevision");
    if (!revision && signals) revision = version_at(print, "revision");
    if (!revision) return std::nullopt;
    // The record and the signals must agree where both name a revision or provider: a record
    // saying "2" with a print saying "1" gets no key, so the analysis is not filed under the wrong
    // version.
    if (signals) {
        if (auto r = version_at(print, "revision"); r && *r != *revision) return std::nullopt;
        if (auto p = version_at(print, "provider"); p && *p != *provider) return std::nullopt;
    }
    // Added after the comparison above, since the print's revision carries no such suffix.
    // Revision "2" with API revision "3" becomes "2;api:3"; without one it stays "2".
    if (auto api = version_at(&record, "analysisApiRevision")) *revision += ";api:" + *api;
    return ov_store::AnalysisKey{ov_store::AnalysisIdentity::photo_asset(std::string(asset_id), sig),
                                 std::move(*preprocessing), std::move(*provider), std::move(*revision)};
}

// Both records must come from a folder and agree on a nonempty signature and on the full identity.
// A missing field on either side means no match, so two records that both lack a signature are not
// the same file.
bool same_folder_identity(const json& first, const json& second) {
    if (!is_text(at(first, "source"), "folder") || !is_text(at(second, "source"), "folder")) return false;
    const auto signature = nonempty_text(at(first, "modificationSignature"));
    const json* other = at(second, "modificationSignature");
    if (!signature || !other || *other != *signature) return false;
    const auto a = identity_of(first);
    const auto b = identity_of(second);
    if (!a || !b || !(*a == *b)) return false;
    // The identities are equal by now, so testing one covers both. The top four mode bits give the
    // file type: 0x81A4 (octal 100644) masks to 0x8000, a regular file, while a directory's 0x41ED
    // masks to 0x4000.
    return (a->mode & 0xF000) == 0x8000 && !a->dataless();
}

// Each test can only reject, and the thumbnail comes last because it alone asks the file system.
bool cache_usable(const json& metadata, const json& cached) {
    const json* complete = at(cached, "analysisCacheComplete");
    if (!complete || !complete->is_boolean() || !complete->get<bool>()) return false;
    const auto signature = nonempty_text(at(metadata, "modificationSignature"));
    const json* cached_signature = at(cached, "modificationSignature");
    if (!signature || !cached_signature || *cached_signature != *signature) return false;
    const json* quality = at(cached, "quality");
    const json* signals = at(cached, "signals");
    if (!quality || !quality->is_object() || !signals || !signals->is_object()) return false;
    const json* face_quality = at(*signals, "faceQuality");
    if (!face_quality || !face_quality->is_object()) return false;
    // Folder photos must also match in file identity and carry a capture status, while other
    // sources rely on the signature alone.
    if (is_text(at(metadata, "source"), "folder")) {
        if (!same_folder_identity(metadata, cached) || !capture_status_usable(cached)) return false;
    }
    if (!signals_usable(*signals)) return false;
    // Only an explicit false or "revoked" bars reuse; a missing or oddly typed field does not.
    const json* authorized = at(metadata, "authorized");
    if (authorized && authorized->is_boolean() && !authorized->get<bool>()) return false;
    if (is_text(at(metadata, "access"), "revoked")) return false;
    return thumbnail_usable(metadata, cached);
}

// Lays a cached analysis over a member and returns the result. It does not test the cache itself,
// so cache_usable must have accepted the entry first.
json merge_analysis(json member, const json& cached) {
    if (!member.is_object()) member = json::object();
    if (same_folder_identity(member, cached)) {
        for (const char* dimension : {"pixelWidth", "pixelHeight"}) {
            const json* v = at(cached, dimension);
            // A dimension the member already has stays, and only whole numbers from 1 to
            // 4294967295 are taken over: 4032 is copied, 0 and 4294967296 are not. The two integer
            // forms are read separately so that a negative value is not taken for a huge one.
            if (member.contains(dimension) || !v || !v->is_number_integer()) continue;
            const bool in_range = v->is_number_unsigned()
                                      ? v->get<std::uint64_t>() >= 1 && v->get<std::uint64_t>() <= 4294967295u
                                      : v->get<std::int64_t>() >= 1 && v->get<std::int64_t>() <= 4294967295;
            if (in_range) member[dimension] = *v;
        }
        // The capture fields go over as a set, and only if the member has none of them; otherwise
        // a time from one record could end up beside a status from the other.
        const char* capture[] = {"creationTime", "captureTimeLocal", "captureTimeStatus"};
        if (std::none_of(std::begin(capture), std::end(capture), [&](const char* k) { return member.contains(k); })) {
            for (const char* k : capture)
                if (const json* v = at(cached, k)) member[k] = *v;
        }
    }
    for (const char* k : kCopiedKeys)
        if (const json* v = at(cached, k)) member[k] = *v;
    // A string path in the member is kept, the same preference thumbnail_usable applied when it
    // chose which file to check.
    const json* thumbnail = at(member, "thumbnailPath");
    if (!(thumbnail && thumbnail->is_string())) {
        if (const json* v = at(cached, "thumbnailPath")) member["thumbnailPath"] = *v;
    }
    member["analysisCacheUsed"] = true;
    member["analysisCacheComplete"] = true;
    return member;
}

}  // namespace ov_ffi::runtime::photo_cache
