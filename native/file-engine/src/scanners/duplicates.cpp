/*
 * Finds files with equal content by narrowing down in steps. detect_duplicates walks a tree and
 * groups files by size; compare_duplicate_candidates merges these groups into the scan state,
 * hashes the first MiB of each file, then the whole of those that still match. In each group of
 * equal digests one file is kept and the others become findings, or have their present finding
 * updated. sha256 refuses a file that changes under it, and full digests are cached with the
 * file's identity for reuse.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <platform/crypto/crypto.hpp>
#include <ov_base/hex.hpp>
#include <platform/fs/fs.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "names.hpp"
#include "ov_native/engine.hpp"
#include "scanners/operations.hpp"
#include "ov_native/snapshot.hpp"
#include <ov_base/paths.hpp>

namespace ov_native::scanners {
namespace {

namespace pfs = platform::fs;

// Serves as the read size, as the length of the stage 1 prefix and as the divisor in mebibytes, so
// a change here affects all three.
constexpr std::size_t kChunk = 1'048'576;
constexpr const char* kCategory = "Exact duplicates";

// One chunk buffer per thread: a scan hashes thousands of files one after
// the other, and a fresh mebibyte each time would be mapped and faulted in
// again for every file.
std::span<char> chunk_buffer() {
    // The span refers to storage that the next call on the same thread hands out again, so only
    // one hash per thread may use it at a time.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    return {buffer.get(), kChunk};
}

// Rounds down: 1,572,864 bytes give "1".
std::string mebibytes(std::uint64_t bytes) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, bytes / kChunk).ptr);
}

std::string reason_for(const std::string& keeper) {
    return "SHA-256 content matches " + keeper + ". Review both copies; file metadata may differ.";
}

}  // namespace

// Returns the digest as hex, of the first chunk or of the whole file. The identity is read before
// and after, and the open descriptor is matched to it in between, so the digest belongs to one
// unchanged file or the call fails. An empty job turns off progress and cancellation.
Result<std::string> sha256(ScanOperations& ops, const std::string& path, const std::string& job, bool prefix_only) {
    if (auto checked = ops.check_path(path, false, false); !checked) return std::unexpected(std::move(checked.error()));
    auto before = OVIdentity::read(path);
    if (!before) return std::unexpected(std::move(before.error()));
    if (!S_ISREG(before->mode)) return std::unexpected(OVError{"Cannot hash this file"});
    // O_NONBLOCK: a FIFO swapped in after the identity read must not hang
    // the scan; the descriptor check below then refuses it.
    auto file = pfs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!file) return std::unexpected(OVError{"Unable to open original"});
    // The path may name another file by the time it is opened; device and inode show whether this
    // is the one whose identity was read.
    auto opened = pfs::status_fd(file->get());
    if (!opened || opened->device != before->device || opened->inode != before->inode)
        return std::unexpected(OVError{"File changed while hashing"});

    platform::crypto::Sha256 context;
    if (!context.valid()) return std::unexpected(system_failure("sha256", ENOMEM));
    const std::span<char> buffer = chunk_buffer();
    const std::string label =
        job.empty() ? std::string() : "Verifying " + std::string(ov_base::paths::display_name(path));
    std::uint64_t total = 0;
    for (;;) {
        auto read = pfs::read_up_to(file->get(), buffer);
        if (!read) return std::unexpected(system_failure("read " + path, read.error().value));
        // An empty file ends here at once and gets the digest of empty input.
        if (*read == 0) break;
        if (!job.empty()) {
            if (auto checked = ops.check_cancellation(job); !checked)
                return std::unexpected(std::move(checked.error()));
            total += *read;
            ops.progress(job, label + ": " + mebibytes(total) + " MB", false);
        }
        if (!context.update(std::string_view(buffer.data(), *read)))
            return std::unexpected(system_failure("sha256", EIO));
        // A chunk that is not full is the end of the file, which saves one more read. For a file
        // below 1 MiB the prefix digest therefore equals the full one.
        if (prefix_only || *read < buffer.size()) break;
    }
    // Read by path again, so a file that was edited or replaced during the hash is refused.
    auto after = OVIdentity::read(path);
    if (!after || *after != *before) return std::unexpected(OVError{"File changed while hashing"});
    auto digest = context.finish();
    if (!digest) return std::unexpected(system_failure("sha256", EIO));
    return ov_base::to_hex(*digest);
}

// Builds the record of one copy in a group. The id is the one passed in, else that of the first
// finding for the path, else "keep:" and the path, which marks a copy without a finding. A file
// whose identity cannot be read has 0 bytes, and one without a photo score gets 0.5.
nlohmann::json photo_member(const ScanState& state, const std::string& path,
                            const std::optional<std::string>& current_id, const std::optional<std::string>& thumbnail,
                            const std::vector<std::string>& reasons) {
    std::string id;
    if (current_id) {
        id = *current_id;
    } else {
        for (const auto& [finding_id, finding] : state.findings)
            if (finding.url == path) {
                id = finding_id;
                break;
            }
        if (id.empty()) id = "keep:" + path;
    }
    const std::string_view name = ov_base::paths::display_name(path);
    std::string thumbnail_path;
    if (thumbnail) {
        thumbnail_path = *thumbnail;
    } else {
        // Only these image types serve as their own thumbnail; for others the path stays empty.
        const std::string extension = lower_extension(name);
        if (extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp")
            thumbnail_path = path;
    }
    const auto identity = OVIdentity::read(path);
    const auto score = state.photo_scores.find(path);
    return nlohmann::json{{"id", std::move(id)},
                          {"title", std::string(name)},
                          {"path", path},
                          {"thumbnailPath", std::move(thumbnail_path)},
                          {"bytes", identity ? identity->size : std::int64_t{0}},
                          {"score", score != state.photo_scores.end() ? score->second : 0.5},
                          {"favorite", false},
                          {"reasons", reasons}};
}

Result<void> detect_duplicates(ScanOperations& ops, ProgressState& progress, const std::string& root,
                               const std::string& job, std::int64_t minimum_bytes) {
    // Keyed by size, as files of different length cannot be equal. The map is ordered, so groups
    // are later compared from the smallest size up.
    std::map<std::int64_t, std::vector<std::string>> buckets;
    // Entries that cannot be listed are left out; the walk goes on.
    Enumerator entries(ov_base::paths::standardize(root), {.skip_hidden = true, .skip_package_descendants = true},
                       [](std::string_view, int) { return true; });
    while (auto entry = entries.next()) {
        if (auto checked = ops.check_cancellation(job); !checked) return checked;
        ++progress.processed;
        ops.progress(job, "Sizing " + std::string(entry->name), false);
        // A protected folder is left with everything below it.
        if (ops.is_protected(entry->path, false, false)) {
            entries.skip_descendants();
            continue;
        }
        const OVIdentity identity = identity_of(entry->status);
        // Links are never entered by the walk; folders are.
        if (!S_ISREG(identity.mode)) continue;
        // A file with several hard links shares its storage with the other names, so removing one
        // of them would free nothing.
        if (identity.size < minimum_bytes || identity.links != 1) continue;
        // No cloud placeholders on Linux; iCloud folders are protected above.
        buckets[identity.size].emplace_back(entry->path);
    }
    return ops.compare_duplicate_candidates(buckets, job);
}

Result<void> compare_duplicate_candidates(ScanOperations& ops, ScanState& state,
                                          const std::map<std::int64_t, std::vector<std::string>>& buckets,
                                          const std::string& job) {
    // Merges the new files into the lists of the state, which may already hold paths from a
    // request or an earlier walk; a path that is listed already is not added twice.
    for (const auto& [size, files] : buckets) {
        auto& listed = state.duplicate_candidates[size];
        std::unordered_set<std::string_view> known(listed.begin(), listed.end());
        // New paths are gathered here first because `known` holds views into the strings of
        // `listed`. Appending to that list inside the loop could move them and leave the views
        // dangling.
        std::vector<std::string> added;
        for (const auto& file : files)
            if (known.insert(file).second) added.push_back(file);
        listed.insert(listed.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    }

    // The first finding of each path, in the order of `findings`. Built once
    // a group is found; a path that gains a finding here is not asked again.
    std::optional<std::unordered_map<std::string, std::string>> finding_of_path;
    // Goes through the sizes of this call only, but compares the merged list of each. One new file
    // is thus matched against files found before.
    for (const auto& [size, unused] : buckets) {
        const std::vector<std::string>& candidates = state.duplicate_candidates[size];
        if (candidates.size() < 2) continue;

        // Stage 1: the first MiB.
        std::unordered_map<std::string, std::vector<const std::string*>> prefixes;
        // The hash map has no fixed order, so first sight is recorded here to keep the results
        // repeatable. The pointers to its keys stay valid, since a rehash does not move the
        // elements.
        std::vector<const std::string*> prefix_order;
        for (const auto& candidate : candidates) {
            if (auto checked = ops.check_cancellation(job); !checked) return checked;
            auto digest = ops.sha256(candidate, job, true);
            // A file that cannot be hashed drops out and the rest go on. A cancellation during the
            // hash also lands here and is left to the next check_cancellation.
            if (!digest) continue;
            auto [slot, fresh] = prefixes.try_emplace(std::move(*digest));
            if (fresh) prefix_order.push_back(&slot->first);
            slot->second.push_back(&candidate);
        }

        // Stage 2: the whole content, for files whose first MiB matches another's.
        std::unordered_map<std::string, std::vector<std::string>> groups;
        std::vector<const std::string*> group_order;
        for (const std::string* prefix : prefix_order) {
            const auto& members = prefixes.at(*prefix);
            // A prefix seen once has no possible partner, so that file is spared the full read.
            if (members.size() < 2) continue;
            for (const std::string* file : members) {
                if (auto checked = ops.check_cancellation(job); !checked) return checked;
                ops.progress(job, "Comparing " + std::string(ov_base::paths::display_name(*file)), false);
                // Read before the hash on purpose. If the file is edited in between, the cache
                // holds the old identity and a later lookup rejects the entry.
                auto identity = OVIdentity::read(*file);
                if (!identity) continue;
                std::string digest;
                const auto cached = state.digest_cache.find(*file);
                // The cached digest counts only while the identity is unchanged; otherwise the
                // file is hashed again and the entry replaced.
                if (cached != state.digest_cache.end() && cached->second.first == *identity) {
                    digest = cached->second.second;
                } else {
                    auto full = ops.sha256(*file, job, false);
                    if (!full) continue;
                    digest = *full;
                    state.digest_cache.insert_or_assign(*file, std::pair{*identity, std::move(*full)});
                }
                auto [slot, fresh] = groups.try_emplace(std::move(digest));
                if (fresh) group_order.push_back(&slot->first);
                slot->second.push_back(*file);
            }
        }

        // Stage 3: the keeper is the first in path order and gets no finding.
        for (const std::string* digest : group_order) {
            // A copy, so that sorting leaves the group itself untouched. With members A, B and C
            // in path order, A is the keeper, while B and C each get a finding whose reason names
            // A.
            std::vector<std::string> members = groups.at(*digest);
            if (members.size() < 2) continue;
            sort_entries_for_snapshot(members);
            if (!finding_of_path) {
                finding_of_path.emplace();
                for (const auto& [id, finding] : state.findings)
                    finding_of_path->try_emplace(ov_base::paths::standardize(finding.url), id);
            }
            // The keeper is entered too, so the full group can be looked up from any of its paths.
            for (const auto& member : members) state.duplicate_groups[member] = members;
            const std::string& keeper = members.front();
            for (std::size_t i = 1; i < members.size(); ++i) {
                const std::string& member = members[i];
                OVFinding* existing = nullptr;
                if (const auto found = finding_of_path->find(member); found != finding_of_path->end()) {
                    // The index holds ids, not pointers, so the finding is looked up in the state
                    // again and may turn out to be gone.
                    const auto stored = state.findings.find(found->second);
                    if (stored != state.findings.end()) existing = &stored->second;
                }
                // A finding that already has a snapshot is turned into a duplicate in place and
                // keeps its id; its changed item is then sent again. Without a finding, or with
                // one that has no snapshot, the file goes through ops.add below.
                if (existing != nullptr && existing->snapshot) {
                    nlohmann::json records = nlohmann::json::array();
                    // The file's own id is passed in for its own record, so the record and the
                    // finding agree; the other copies have theirs looked up by path.
                    for (const auto& other : members)
                        records.push_back(photo_member(
                            state, other, other == member ? std::optional<std::string>(existing->id) : std::nullopt,
                            std::nullopt, {}));
                    existing->json["category"] = kCategory;
                    existing->json["reason"] = reason_for(keeper);
                    existing->json["members"] = std::move(records);
                    existing->json["scores"] = nlohmann::json{{"sha256", *digest}};
                    ops.emit(nlohmann::json{{"jobId", job}, {"type", "finding"}, {"item", existing->json}});
                    continue;
                }
                if (auto added = ops.add(member, "Duplicate: " + std::string(ov_base::paths::display_name(member)),
                                         kCategory, reason_for(keeper), "review", std::nullopt, "trash", job);
                    !added)
                    return added;
            }
        }
    }
    return {};
}

}  // namespace ov_native::scanners
