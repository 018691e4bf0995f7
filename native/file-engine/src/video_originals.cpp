/*
 * Registers one chosen video as a finding, and later confirms that the file at its path is still
 * the registered one and has the digest a conversion was made from. inspect_video replaces
 * whatever finding held the path and notes its id in inspected_original_ids;
 * validate_compression_original accepts no other ids and stores a proven digest in
 * validated_original_digests. Both work on scan_state, so inspection has to come first, and
 * inspecting again drops a digest proven earlier.
 */
#include <sys/stat.h>

#include <cerrno>

#include <ov_base/hex.hpp>
#include <ov_base/paths.hpp>

#include "inspect.hpp"
#include "names.hpp"
#include "ov_native/engine.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

constexpr const char* kNotAVideo = "Choose an ordinary video file";
constexpr const char* kNotInspected = "Could not inspect original video";
constexpr const char* kChanged = "Original changed or is not the inspected video";
constexpr const char* kMismatch =
    "Original does not match the compression input. Keep it and prepare a new conversion.";
constexpr const char* kReason = "Original selected for compression. Remove only after reviewing a verified replacement.";

// The first finding at exactly this path text, in map order.
const OVFinding* finding_at(const std::map<std::string, OVFinding>& findings, std::string_view path) {
    // Findings are keyed by id, so a lookup by path walks the map. The returned pointer leads into
    // the map and ends with its entry.
    for (const auto& [id, finding] : findings)
        if (finding.url == path) return &finding;
    return nullptr;
}

Result<std::string> inspection_job() {
    auto uuid = new_uuid();
    if (!uuid) return std::unexpected(system_failure("RAND_bytes", EIO));
    return "inspection-" + *uuid;
}

}  // namespace

Result<nlohmann::json> OVMacEngine::inspect_video(const std::string& path) {
    const std::string extension = lower_extension(ov_base::paths::last_component(path));
    if (extension != "mov" && extension != "mp4" && extension != "m4v") return std::unexpected(OVError{kNotAVideo});
    auto identity = OVIdentity::read(path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!S_ISREG(identity->mode)) return std::unexpected(OVError{kNotAVideo});
    // An inspection may come before any scan, so the scan job gets an id here if it has none.
    if (scan_state.scan_job.empty()) {
        auto job = inspection_job();
        if (!job) return std::unexpected(std::move(job.error()));
        scan_state.scan_job = std::move(*job);
    }

    // The id is copied out because the erase below destroys the finding it belongs to.
    std::optional<std::string> earlier;
    if (const auto* found = finding_at(scan_state.findings, path)) earlier = found->id;
    std::erase_if(scan_state.findings, [&](const auto& entry) { return entry.second.url == path; });
    // The builder remembers paths in their standard form.
    scan_state.scanned_paths.erase(path);
    scan_state.scanned_paths.erase(ov_base::paths::standardize(path));

    // This job id covers the one add call and differs from the scan job set above.
    auto job = inspection_job();
    if (!job) return std::unexpected(std::move(job.error()));
    const std::string title(ov_base::paths::last_component(path));
    if (auto added = add(path, title, "Video original", kReason, "review", std::nullopt, "trash", *job); !added)
        return std::unexpected(std::move(added.error()));
    const OVFinding* made = finding_at(scan_state.findings, path);
    if (made == nullptr) return std::unexpected(OVError{kNotInspected});
    // For "/v/in/a.mov" the accounting root becomes "/v/in".
    settings.accounting_root = std::string(ov_base::paths::parent_or_root(ov_base::paths::standardize(path)));

    if (!earlier) {
        const std::string id = made->id;
        scan_state.inspected_original_ids.insert(id);
        // A digest proven for earlier contents must not vouch for the file as it is now.
        scan_state.validated_original_digests.erase(id);
        return made->json;
    }
    // `made` points into the map, so the finding and its id are copied before the erase. The
    // earlier id then has to go in three places that must agree: the map key, the finding's id and
    // the "id" in its JSON.
    OVFinding kept = *made;
    const std::string made_id = made->id;
    scan_state.findings.erase(made_id);
    kept.id = *earlier;
    kept.json["id"] = *earlier;
    // Copied before `kept` is moved into the map, since the caller gets this JSON.
    nlohmann::json item = kept.json;
    scan_state.findings[*earlier] = std::move(kept);
    scan_state.inspected_original_ids.insert(*earlier);
    scan_state.validated_original_digests.erase(*earlier);
    return item;
}

Result<nlohmann::json> OVMacEngine::validate_compression_original(const std::string& id, const std::string& path,
                                                                  const std::string& digest, const std::string& job) {
    const auto changed = [] { return std::unexpected(Error(OVError{kChanged})); };
    if (!ov_base::is_hex_digest(digest)) return changed();
    if (!scan_state.inspected_original_ids.contains(id)) return changed();
    const auto found = scan_state.findings.find(id);
    if (found == scan_state.findings.end()) return changed();
    const OVFinding& finding = found->second;
    if (finding.url != path || !finding.snapshot) return changed();
    // Copies, so that the later comparisons do not lean on the map entry while the file is being
    // read.
    const std::string url = finding.url;
    const OVSnapshot recorded = *finding.snapshot;

    // The file at the path now, which must still be the inspected one.
    auto unchanged = [&]() -> Result<bool> {
        if (auto object = eligible_object(*this, url); !object) return std::unexpected(std::move(object.error()));
        auto tree = snapshot(url, job, false, false);
        if (!tree) return std::unexpected(std::move(tree.error()));
        return *tree == recorded;
    };

    // The file is compared with the recorded snapshot on both sides of the hashing, which ties the
    // digest to the inspected state. A difference before hashing reports kChanged, one found
    // afterwards kMismatch.
    auto before = unchanged();
    if (!before) return std::unexpected(std::move(before.error()));
    if (!*before) return changed();
    auto computed = sha256(url, job, false);
    if (!computed) return std::unexpected(std::move(computed.error()));
    // The given digest is lowered first, so "AB" and "ab" count as equal.
    if (*computed != ascii_lower(digest)) return std::unexpected(OVError{kMismatch});
    auto after = unchanged();
    if (!after) return std::unexpected(std::move(after.error()));
    if (!*after) return std::unexpected(OVError{kMismatch});

    // Reached after all checks have passed; the digest is copied here because the answer below
    // moves it away.
    scan_state.validated_original_digests[id] = *computed;
    return nlohmann::json{{"verified", true}, {"id", id}, {"sha256", std::move(*computed)}};
}

}  // namespace ov_native
