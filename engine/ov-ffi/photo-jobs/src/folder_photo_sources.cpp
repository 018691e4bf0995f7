/*
 * Picks the photographs out of one job's stored findings and returns them as a JSON array. The
 * findings are read and filtered in store order under the engine lock, and the kept records are
 * encoded after it is released. A record passes on its own JSON alone: an object snapshot, a mode
 * that says regular file and a known extension. The disk is not consulted.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/utf8.hpp>
#include <ov_ffi/photo_jobs.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_queries.hpp"
#include "ov_ffi/queries.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 8> kPhotoExtensions = {"jpg",  "jpeg", "png",  "heic",
                                                              "heif", "tif",  "tiff", "webp"};

// JSON integers may be held signed or unsigned, so both forms are accepted: 5 passes either way,
// while -1, 5.0 and "5" give nothing.
std::optional<std::uint64_t> whole_non_negative(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

bool regular_file(const json& finding) {
    const auto identity = finding.find("identity");
    if (identity == finding.end() || !identity->is_object()) return false;
    const auto mode = identity->find("mode");
    if (mode == identity->end()) return false;
    const auto m = whole_non_negative(*mode);
    return m && (*m & ov_base::kFileTypeMask) == ov_base::kRegularFile;
}

// The text after the last dot of the last component; a name whose only dot
// leads it ("/a/.jpg") has none, and an empty one ("/a/x.") matches nothing.
bool photo_extension(std::string_view path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || !ov_base::valid_utf8(extension)) return false;
    std::string lowered(extension);
    // Only ASCII letters are folded, whatever the locale: "JPG" becomes "jpg", and other bytes
    // stay as they are.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::ranges::find(kPhotoExtensions, lowered) != kPhotoExtensions.end();
}

bool folder_photo(const json& finding) {
    if (!finding.is_object()) return false;
    const auto snapshot = finding.find("snapshot");
    if (snapshot == finding.end() || !snapshot->is_object() || !regular_file(finding)) return false;
    const auto path = finding.find("path");
    return path != finding.end() && path->is_string() && photo_extension(path->get_ref<const std::string&>());
}

}  // namespace

Outcome<std::string> folder_photo_sources(std::string_view job_id) {
    std::vector<json> kept;
    {
        // The inner block bounds the lock's life, so encoding a long list does not hold up the
        // engine.
        auto lock = take_engine();
        if (!lock) return std::unexpected(lock.error());
        auto findings = (*lock)->store.findings(job_id);
        if (!findings) return store_error(findings.error());
        for (json& finding : *findings)
            if (folder_photo(finding)) kept.push_back(std::move(finding));
    }
    return encode(kept);
}

}  // namespace ov_ffi::runtime
