#pragma once
// Tree snapshots: a file or folder tree condensed into its root identity, a
// BLAKE3 fingerprint over every identity below it, its allocated bytes and
// its entry count. No file content is read.

#include <ov_scan/error.hpp>
#include <ov_scan/identity.hpp>
#include <ov_scan/records.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

// One file or subfolder as it enters its folder's fingerprint.
struct SnapshotEntry {
    std::string name;
    FileIdentity identity;
    TreeSnapshot snapshot;
};

// Appends the compact JSON text of an identity (the bytes fingerprints hash).
void append_identity_json(std::string& out, const FileIdentity& identity);

Result<TreeSnapshot> file_snapshot(const FileIdentity& identity, std::uint64_t allocated_bytes);

// The snapshot of a complete folder from its own identity and its entries;
// sorts `entries` by name bytes.
Result<TreeSnapshot> folder_snapshot(const FileIdentity& folder, std::vector<SnapshotEntry>& entries);

Result<TreeSnapshot> snapshot_path(std::string_view path, const Cancellation& cancellation);
Result<TreeSnapshot> snapshot_path_with_policy(std::string_view path, const Cancellation& cancellation,
                                               std::optional<std::string> home, std::optional<std::string> history,
                                               std::vector<std::string> generated_roots);
// An item inside a Trash folder, its contents judged as recovery contents.
Result<TreeSnapshot> snapshot_recovery_path(std::string_view path, const Cancellation& cancellation);

// The one operation behind the three above; `policy` carries home, history,
// generated roots and the recovery root.
Result<TreeSnapshot> snapshot_internal(std::string_view path, const Cancellation& cancellation,
                                       const ScanRequest& policy);

}  // namespace ov_scan
