/*
 * Adds up the disk space under one path without changing it, inside a time budget that calls share
 * through scan_state.read_only_measurement_remaining. The path is identified once, looked at
 * again, and then either counted as a single file or walked with an Enumerator. Entries that are
 * excluded, unlistable or past a limit clear the complete flag, so the caller gets a partial total
 * instead of an error. An unreadable root and a cancelled job are what end the call with an error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {
namespace {

namespace pfs = platform::fs;

constexpr double kMeasurementSeconds = 2.0;
constexpr std::int64_t kMeasuredEntries = 20'000;
constexpr const char* kMeasuringLabel = "Measuring protected contents";

// The last dot starts the extension, so "Trip.PhotosLibrary" folds to "photoslibrary" and matches.
// A leading dot counts here too: ".sparseimage" matches.
bool never_measured_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension(name.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == "photoslibrary" || extension == "photolibrary" || extension == "sparsebundle" ||
           extension == "sparseimage";
}

}  // namespace

Result<ReadOnlyMeasurement> OVMacEngine::measure_read_only(const std::string& raw, const std::string& job) {
    if (scan_state.read_only_measurement_remaining <= 0) return ReadOnlyMeasurement{0, 0, false};
    const auto start = settings.clock();
    // Charges the time since start to the shared budget. Each return below must call this first,
    // or its time would not be counted; the budget may drop below zero, which the <= 0 test above
    // covers.
    auto spend = [&] {
        scan_state.read_only_measurement_remaining -= std::chrono::duration<double>(settings.clock() - start).count();
    };
    const std::string path = ov_base::paths::standardize(raw);
    auto root = OVIdentity::read(path);
    if (!root) {
        spend();
        return std::unexpected(std::move(root.error()));
    }
    if (S_ISLNK(root->mode)) {
        spend();
        return ReadOnlyMeasurement{0, 0, false};
    }

    // The count starts at 1 because the root itself is the first entry.
    ReadOnlyMeasurement out{0, 1, true};
    // With 5 seconds left in the budget the deadline is 2 seconds after start; with 0.5 left it is
    // 0.5.
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      std::min(scan_state.read_only_measurement_remaining, kMeasurementSeconds)));
    auto cancelled = [&] { return workers_.cancelled(job); };
    // Places that are never measured, whatever their contents.
    const ov_base::paths::StandardPath history(settings.history_path), cloud(settings.cloud_storage_path),
        mobile(settings.mobile_documents_path);
    // The empty tests matter because any text starts with the empty string, so an unset cloud
    // folder would exclude everything. Entries on another device are left out because inode
    // numbers are unique only within one device.
    auto excluded = [&](std::string_view entry, const pfs::Status& status) {
        return never_measured_name(ov_base::paths::display_name(entry)) ||
               ov_base::paths::inside(entry, history.view()) ||
               (!cloud.view().empty() && entry.starts_with(cloud.view())) ||
               (!mobile.view().empty() && entry.starts_with(mobile.view())) || S_ISLNK(status.mode) ||
               status.device != root->device;
    };
    std::unordered_set<std::uint64_t> seen;  // one device, so inodes name files
    // A file with two hard links is added once, at the first name met. Blocks are units of 512
    // bytes, so 8 blocks add 4096.
    auto count_file = [&](const pfs::Status& status) {
        if (seen.insert(status.inode).second) out.bytes += static_cast<std::int64_t>(status.blocks * 512);
    };

    if (auto checked = check_cancellation(job); !checked) {
        spend();
        return std::unexpected(std::move(checked.error()));
    }
    ++progress_state.processed;
    progress(job, kMeasuringLabel, false);

    // The second look catches a root replaced since its identity was read. The outer optional is
    // empty when the deadline has passed, the inner result when the status call failed.
    const auto again = settings.clock() > deadline ? std::nullopt : std::optional(pfs::status_at(AT_FDCWD, path));
    if (!again || !*again || excluded(path, **again) || (!S_ISREG((*again)->mode) && !S_ISDIR((*again)->mode))) {
        out.complete = false;
    } else if (S_ISREG((*again)->mode)) {
        count_file(**again);
    } else {
        Enumerator entries(path, {}, [&](std::string_view, int) {
            out.complete = false;
            return true;
        });
        while (auto entry = entries.next()) {
            if (out.count > kMeasuredEntries || settings.clock() > deadline) {
                out.complete = false;
                break;
            }
            if (auto checked = check_cancellation(job); !checked) {
                // The check can fail while the job is not cancelled; then only this entry and what
                // lies below it are dropped.
                if (cancelled()) {
                    spend();
                    return std::unexpected(std::move(checked.error()));
                }
                out.complete = false;
                entries.skip_descendants();
                continue;
            }
            // The value before the increment marks the limit: entry 20,000 below the root sees
            // 20,000 here and is not added, the count becomes 20,001, and the next round breaks
            // off.
            const std::int64_t before = out.count++;
            ++progress_state.processed;
            progress(job, kMeasuringLabel, false);
            const bool folder = S_ISDIR(entry->status.mode);
            if (before == kMeasuredEntries || settings.clock() > deadline || excluded(entry->path, entry->status) ||
                (!folder && !S_ISREG(entry->status.mode))) {
                out.complete = false;
                if (folder) entries.skip_descendants();
                continue;
            }
            if (!folder) count_file(entry->status);
        }
    }
    spend();
    return out;
}

}  // namespace ov_native
