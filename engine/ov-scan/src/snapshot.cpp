/*
 * Computes a fingerprint, a byte total and an entry count for a file or a folder tree. A file's
 * fingerprint is a BLAKE3 hash of its identity; file contents are not hashed here. A folder's
 * covers its own identity and the name, identity and fingerprint of each entry, so a change lower
 * down carries upwards. snapshot_internal checks the root, takes the snapshot and compares the
 * root's identity again before returning it. The public path functions differ in the policy they
 * pass to it and in what they demand of the path.
 */
#include <ov_scan/snapshot.hpp>
#include <ov_scan/walk.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/paths.hpp>
#include <ov_base/saturating.hpp>

#include "digest.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace ov_scan {
namespace {

template <class Int>
void append_number(std::string& out, Int value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 24 bytes hold any 64-bit number
    out.append(buf, end);
}

void hash_text(blake3_hasher& hasher, const std::string& text) {
    blake3_hasher_update(&hasher, text.data(), text.size());
}

Error invalid_snapshot(const char* sentence) { return Error::make(ErrorKind::InvalidData, sentence); }

// Builds a request to carry the path rules into the protection check and the walk, with the
// snapshot path as its only root. minimum_bytes is the largest 64-bit value, so no file size can
// exceed it.
ScanRequest policy_request(std::string_view path, std::optional<std::string> home, std::optional<std::string> history,
                           std::vector<std::string> generated_roots, std::optional<std::string> recovery_root) {
    ScanRequest request;
    request.protocol_version = 1;
    request.job_id = "snapshot";
    request.roots = {std::string(path)};
    request.hash_concurrency = 1;
    request.queue_capacity = 1;
    request.minimum_bytes = std::numeric_limits<std::uint64_t>::max();
    request.force_portable_walker = false;
    request.home = std::move(home);
    request.history = std::move(history);
    request.generated_roots = std::move(generated_roots);
    request.recovery_root = std::move(recovery_root);
    return request;
}

}  // namespace

// This text is hashed, so renaming, reordering or reformatting a member changes every fingerprint.
void append_identity_json(std::string& out, const FileIdentity& id) {
    out.append("{\"device\":");
    append_number(out, id.device);
    out.append(",\"inode\":");
    append_number(out, id.inode);
    out.append(",\"mode\":");
    append_number(out, id.mode);
    out.append(",\"links\":");
    append_number(out, id.links);
    out.append(",\"size\":");
    append_number(out, id.size);
    out.append(",\"modified\":");
    append_number(out, id.modified);
    out.append(",\"nanos\":");
    append_number(out, id.nanos);
    out.append(",\"changed\":");
    append_number(out, id.changed);
    out.append(",\"changeNanos\":");
    append_number(out, id.change_nanos);
    out.append(",\"flags\":");
    append_number(out, id.flags);
    out.push_back('}');
}

Result<TreeSnapshot> file_snapshot(const FileIdentity& identity, std::uint64_t allocated_bytes) {
    std::string text;
    text.reserve(192);
    append_identity_json(text, identity);
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    hash_text(hasher, text);
    return TreeSnapshot{identity, detail::finish_hex(hasher), allocated_bytes, 1};
}

Result<TreeSnapshot> folder_snapshot(const FileIdentity& folder, std::vector<SnapshotEntry>& entries) {
    // Sorting makes the fingerprint independent of the order in which the entries were gathered.
    // The caller's vector itself is reordered.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.name < b.name; });
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);

    // The folder's own status-change time moves whenever an entry is added or
    // removed; those changes show through the entries, so it is left out here.
    FileIdentity own = folder;
    own.changed = 0;
    own.change_nanos = 0;
    std::string text;
    text.reserve(512);
    append_identity_json(text, own);
    hash_text(hasher, text);

    // Returns the folder's full identity, change time included; only the hashed copy has it
    // zeroed. The count starts at 1 for the folder and the bytes at 0, so two files of 4096 and
    // 8192 bytes give 12288 bytes and a count of 3.
    TreeSnapshot out{folder, {}, 0, 1};
    for (const auto& entry : entries) {
        text.clear();
        text.append("[[");
        for (std::size_t i = 0; i < entry.name.size(); ++i) {
            if (i != 0) text.push_back(',');
            // Names go in as byte values, so "ab" becomes 97,98 and quotes or invalid UTF-8 need
            // no escaping. The unsigned char cast keeps bytes above 127 from turning negative.
            append_number(text, static_cast<unsigned>(static_cast<unsigned char>(entry.name[i])));
        }
        text.append("],");
        append_identity_json(text, entry.identity);
        text.append(",\"");
        text.append(entry.snapshot.fingerprint);
        text.append("\"]");
        std::uint8_t length[8];
        std::uint64_t n = text.size();
        // The length goes first, lowest byte whatever the machine's byte order, and marks where
        // each entry ends. A text of 300 bytes is preceded by 44, 1 and six zeros.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(n >> (8 * i));
        blake3_hasher_update(&hasher, length, sizeof length);
        hash_text(hasher, text);
        // Totals stop at the maximum instead of wrapping round to a small number.
        out.bytes = ov_base::saturating_add(out.bytes, entry.snapshot.bytes);
        out.count = ov_base::saturating_add(out.count, entry.snapshot.count);
    }
    out.fingerprint = detail::finish_hex(hasher);
    return out;
}

Result<TreeSnapshot> snapshot_internal(std::string_view path, const Cancellation& cancellation,
                                       const ScanRequest& policy) {
    auto first = read_identity(path);
    if (!first) return std::unexpected(first.error());
    const FileIdentity& root = *first;
    // The link test is limited to regular files, since folders commonly have a link count of 2 or
    // more without being hard-linked.
    if (root.dataless() || ov_base::is_symbolic_link(root.mode) ||
        (ov_base::is_regular_file(root.mode) && root.links >= 2))
        return std::unexpected(invalid_snapshot("Unsafe snapshot root"));
    if (is_protected(protection_of(policy), path))
        return std::unexpected(Error::make(ErrorKind::PermissionDenied, "Protected snapshot root"));

    if (ov_base::is_regular_file(root.mode)) {
        auto allocated = allocated_bytes(path);
        if (!allocated) return std::unexpected(allocated.error());
        auto snapshot = file_snapshot(root, *allocated);
        if (!snapshot) return snapshot;
        // Read again after the allocated size, so that size and identity are known to describe the
        // same state of the file.
        auto again = read_identity(path);
        if (!again) return std::unexpected(again.error());
        if (*again != root) return std::unexpected(invalid_snapshot("Snapshot file changed"));
        return snapshot;
    }
    if (!ov_base::is_directory(root.mode)) return std::unexpected(invalid_snapshot("Non-regular snapshot root"));

    auto opened = open_absolute_with_parents(path);
    if (!opened) return std::unexpected(opened.error());
    auto opened_identity = identity_fd(opened->descriptor.get());
    if (!opened_identity) return std::unexpected(opened_identity.error());
    // The path was looked up twice, once for the identity and once to open it; a difference means
    // that it now leads to something else.
    if (*opened_identity != root) return std::unexpected(invalid_snapshot("Snapshot root replaced"));

    auto anchor = std::make_shared<Anchor>();
    anchor->path = std::string(path);
    anchor->device = root.device;
    // The anchor owns the descriptor from here on. Only that member is moved out of opened, so its
    // parents can still be used below.
    anchor->descriptor = std::move(opened->descriptor);
    std::optional<TreeSnapshot> snapshot;
    {
        WalkShared shared(policy, cancellation, /*parallel=*/false, discarding_sender());
        auto walked = walk(shared, anchor, anchor->descriptor.get(), "", ParentChain(opened->parents));
        if (!walked) return std::unexpected(walked.error());
        snapshot = std::move(*walked);
    }
    // Checked before the missing snapshot below, so a cancelled walk is reported as cancelled and
    // not as incomplete.
    if (cancellation.is_cancelled()) return std::unexpected(Error::make(ErrorKind::Interrupted, "Cancelled"));
    auto again = read_identity(path);
    if (!again) return std::unexpected(again.error());
    if (*again != root) return std::unexpected(invalid_snapshot("Snapshot root changed"));
    // The walk can succeed without yielding a snapshot; a partial result is never returned.
    if (!snapshot) return std::unexpected(invalid_snapshot("Incomplete or changed snapshot"));
    return std::move(*snapshot);
}

Result<TreeSnapshot> snapshot_path(std::string_view path, const Cancellation& cancellation) {
    return snapshot_internal(path, cancellation, policy_request(path, std::nullopt, std::nullopt, {}, std::nullopt));
}

Result<TreeSnapshot> snapshot_path_with_policy(std::string_view path, const Cancellation& cancellation,
                                               std::optional<std::string> home, std::optional<std::string> history,
                                               std::vector<std::string> generated_roots) {
    return snapshot_internal(
        path, cancellation,
        policy_request(path, std::move(home), std::move(history), std::move(generated_roots), std::nullopt));
}

// Accepts only paths that lie inside a trash folder, then snapshots them with the path itself as
// recovery root, which the other entry points leave unset.
Result<TreeSnapshot> snapshot_recovery_path(std::string_view path, const Cancellation& cancellation) {
    namespace paths = ov_base::paths;
    std::vector<std::string_view> names;
    for (const auto& c : paths::components(path))
        if (c.kind == paths::ComponentKind::Normal) names.push_back(c.name);
    const std::size_t n = names.size();
    bool qualifies = false;
    for (std::size_t i = 1; i <= n && !qualifies; ++i) {
        const auto name = names[i - 1];
        // i counts from 1, so i < n asks for one more name and i + 1 < n for two.
        // "/home/u/.Trash/x" and "/.Trashes/501/x" qualify, while "/home/u/.Trash" and
        // "/.Trashes/501" do not.
        qualifies = (name == ".Trashes" && i + 1 < n) || (name == ".Trash" && i < n);
    }
    if (!qualifies)
        return std::unexpected(Error::make(ErrorKind::PermissionDenied, "Exact recorded Trash item required"));
    return snapshot_internal(path, cancellation,
                             policy_request(path, std::nullopt, std::nullopt, {}, std::string(path)));
}

}  // namespace ov_scan
