/*
 * Reduces a file or a folder tree to the root's identity, a SHA-256 digest, an entry count and the
 * allocated bytes. Walk turns every entry into a line of text, a folder before its contents and
 * names in a fixed order, so that an unchanged tree gives the same digest again. Folders are
 * opened relative to their parent and matched against the status read just before. A protected,
 * linked, special or unreadable entry ends the walk with an error, and no partial snapshot is
 * returned. A Walk serves one run, since its counters and digest are not reset.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <platform/crypto/crypto.hpp>
#include <ov_base/hex.hpp>
#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <utf8proc.h>

#include "directory.hpp"
#include "inspect.hpp"
#include "ov_native/engine.hpp"
#include "ov_native/snapshot.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {
namespace {

namespace pfs = platform::fs;

constexpr const char* kUnsupportedObject = "Unsupported filesystem object";
constexpr const char* kProtectedInside = "Contains protected files; review manually";
constexpr const char* kLinkInside = "Contains a symbolic link or another mounted volume; review manually";
constexpr const char* kSpecialInside = "Contains a special file; review manually";

Error issue(OVInspectionKind kind, const char* message) { return OVInspectionIssue{kind, message}; }

bool ascii(std::string_view text) noexcept {
    // Read as unsigned char, because a plain char may be signed and would then never reach 0x80.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// What a name sorts by: its NFC form, or its own bytes when it is ASCII
// (its own NFC form) or not UTF-8 (it has none).
struct OrderKey {
    std::string normal;  // empty: the raw text itself
    const std::string* raw;
    // An empty normal form stands for the raw text, which also covers a name that utf8proc failed
    // to map.
    std::string_view primary() const noexcept { return normal.empty() ? std::string_view(*raw) : normal; }
    friend bool operator<(const OrderKey& a, const OrderKey& b) noexcept {
        // Two spellings of one name tie on the NFC form and are then ordered by their own bytes.
        // For "é", the decomposed 65 CC 81 comes before the composed C3 A9. Without this second
        // step their order would depend on the listing.
        const int c = a.primary().compare(b.primary());
        return c != 0 ? c < 0 : *a.raw < *b.raw;
    }
};

// The key keeps a pointer to the text, so the text must outlive the key and stay unmoved until the
// sort is over.
OrderKey order_key(const std::string& text) {
    OrderKey key{{}, &text};
    if (ascii(text) || !ov_base::valid_utf8(text)) return key;
    utf8proc_uint8_t* mapped = nullptr;
    const auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // On failure the length is negative and the key falls back to the raw bytes, so the name still
    // gets a fixed place.
    if (length >= 0 && mapped != nullptr) key.normal.assign(reinterpret_cast<const char*>(mapped), length);
    // utf8proc allocates the result with malloc, so it is released with free; after a failure the
    // pointer is null and free does nothing.
    std::free(mapped);
    return key;
}

// Sorts `texts` into snapshot order; cheap when every text is ASCII.
void sort_in_snapshot_order(std::vector<std::string>& texts) {
    // ASCII text is its own NFC form, so plain byte order gives the same result as the keys would.
    if (std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return ascii(t); })) {
        std::stable_sort(texts.begin(), texts.end());
        return;
    }
    std::vector<OrderKey> keys;
    keys.reserve(texts.size());
    for (const auto& text : texts) keys.push_back(order_key(text));
    std::stable_sort(keys.begin(), keys.end());
    std::vector<std::string> sorted;
    sorted.reserve(texts.size());
    // The strings are moved only after the sort, as the comparisons read them through raw. The
    // cast removes a const that OrderKey added; the strings themselves are elements of the
    // non-const texts.
    for (const auto& key : keys) sorted.push_back(std::move(*const_cast<std::string*>(key.raw)));
    texts = std::move(sorted);
}

template <class Integer>
void append_number(std::string& out, Integer value) {
    // A 64-bit value needs at most 20 characters, sign included, so to_chars cannot run out of
    // room and its error code is not looked at.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// The walk of one snapshot: hashes entry lines in batches, counts entries
// and the allocated bytes of each file once.
class Walk {
public:
    Walk(OVMacEngine& engine, const std::string& job, bool count_progress, bool allow_trash)
        : engine_(engine), job_(job), count_progress_(count_progress), allow_trash_(allow_trash) {}

    Result<OVSnapshot> run(const std::string& root_path) {
        if (root_path.find('\0') != std::string::npos) return std::unexpected(cannot_inspect(root_path, EINVAL));
        // Reads the entry itself without following it, so a root that is a symbolic link is
        // refused by the type check below.
        auto root_status = pfs::status_at(AT_FDCWD, root_path);
        if (!root_status) return std::unexpected(cannot_inspect(root_path, root_status.error().value));
        const OVIdentity root = identity_of(*root_status);
        if (!S_ISREG(root.mode) && !S_ISDIR(root.mode))
            return std::unexpected(issue(OVInspectionKind::unsupported, kUnsupportedObject));
        if (!digest_.valid()) return std::unexpected(system_failure("sha256", ENOMEM));
        device_ = root.device;
        stack_ = FolderStack(ov_base::paths::standardize(root_path));
        // The path of "/" already ends in the slash that starts a relative path, hence 0. For root
        // "/a/b", length 4, the entry "/a/b/c" becomes "/c"; for root "/", the entry "/c" stays
        // "/c".
        root_length_ = stack_.path() == "/" ? 0 : stack_.path().size();
        // The batch is flushed after the line that passes the limit, so some slack for that last
        // line avoids a regrowth in the usual case.
        buffer_.reserve(kBatch + 512);

        if (auto visited = visit_root(*root_status); !visited) return std::unexpected(std::move(visited.error()));
        if (S_ISDIR(root.mode)) {
            if (auto walked = walk_folder(root); !walked) return std::unexpected(std::move(walked.error()));
        }
        // Hashes what is left since the last full batch. SHA-256 gives the same digest however its
        // input is divided, so kBatch can change without changing any digest.
        if (!buffer_.empty() && !digest_.update(buffer_)) return std::unexpected(system_failure("sha256", EIO));
        auto digest = digest_.finish();
        if (!digest) return std::unexpected(system_failure("sha256", EIO));
        return OVSnapshot{root, ov_base::to_hex(*digest), bytes_, count_};
    }

private:
    static constexpr std::size_t kBatch = 1u << 16;

    // Works on stack_.path(), so it must run after the stack has moved on to the entry. An empty
    // job turns off the cancellation check.
    Result<void> admit() {
        if (!job_.empty())
            if (auto checked = engine_.check_cancellation(job_); !checked) return checked;
        if (engine_.is_protected(stack_.path(), allow_trash_, allow_trash_))
            return std::unexpected(issue(OVInspectionKind::protected_, kProtectedInside));
        return {};
    }

    // Feeds the entry's line, counts it and offers progress.
    Result<void> record(const OVIdentity& identity, bool root) {
        const std::string_view relative =
            root ? std::string_view() : std::string_view(stack_.path()).substr(root_length_);
        buffer_.append(relative);
        buffer_.append(":OVIdentity(device: ");
        append_number(buffer_, identity.device);
        buffer_.append(", inode: ");
        append_number(buffer_, identity.inode);
        buffer_.append(", mode: ");
        append_number(buffer_, identity.mode);
        buffer_.append(", links: ");
        append_number(buffer_, identity.links);
        buffer_.append(", size: ");
        append_number(buffer_, identity.size);
        buffer_.append(", modified: ");
        append_number(buffer_, identity.modified);
        buffer_.append(", nanos: ");
        append_number(buffer_, identity.nanos);
        // A move or rename of the root changes only its status-change time.
        buffer_.append(", changed: ");
        append_number(buffer_, root ? 0 : identity.changed);
        buffer_.append(", changeNanos: ");
        append_number(buffer_, root ? 0 : identity.change_nanos);
        buffer_.push_back(')');
        if (buffer_.size() >= kBatch) {
            if (!digest_.update(buffer_)) return std::unexpected(system_failure("sha256", EIO));
            buffer_.clear();
        }
        ++count_;
        if (count_progress_) {
            ++engine_.progress_state.processed;
            engine_.progress(job_, ov_base::paths::display_name(stack_.path()), false);
        }
        return {};
    }

    void count_bytes(std::uint64_t inode, std::uint64_t blocks) {
        // Blocks are units of 512 bytes, so 8 blocks add 4096. This is the space occupied, not the
        // file's length, and a file with several hard links in the tree is added once.
        if (seen_.insert(inode).second) bytes_ += static_cast<std::int64_t>(blocks * 512);
    }

    Result<void> visit_root(const pfs::Status& root) {
        if (auto admitted = admit(); !admitted) return admitted;
        // The root's line has an empty relative path, so the digest does not depend on where the
        // tree lies.
        if (auto recorded = record(identity_of(root), true); !recorded) return recorded;
        // Only regular files add bytes; the blocks of folders are left out here and in
        // walk_folder.
        if (S_ISREG(root.mode)) count_bytes(root.inode, root.blocks);
        return {};
    }

    // Opens a folder relative to its parent, checks it is the one whose
    // status was read, and lists it in snapshot order.
    Result<void> enter(int parent, const std::string& name, std::uint64_t inode) {
        const std::string& path = stack_.path();
        auto folder = pfs::open_directory_at(parent, name);
        if (!folder) return std::unexpected(system_failure("open " + path, folder.error().value));
        auto opened = pfs::status_fd(folder->get());
        if (!opened) return std::unexpected(system_failure("stat " + path, opened.error().value));
        // The folder may have been replaced between reading its status and opening it. Comparing
        // the open descriptor catches that, and the snapshot fails with ESTALE instead of mixing
        // two trees.
        if (opened->device != device_ || opened->inode != inode)
            return std::unexpected(system_failure("open " + path, ESTALE));
        std::vector<std::string> names;
        if (auto listed = list_names(folder->get(), names); !listed)
            return std::unexpected(system_failure("read folder " + path, listed.error().value));
        sort_in_snapshot_order(names);
        stack_.push(std::move(*folder), std::move(names));
        return {};
    }

    // Depth-first and pre-order, on a stack of its own: no depth limit.
    Result<void> walk_folder(const OVIdentity& root) {
        if (auto entered = enter(AT_FDCWD, stack_.path(), root.inode); !entered) return entered;
        while (auto step = stack_.next()) {
            // Comes before the status call, so a protected entry is refused without being looked
            // at.
            if (auto admitted = admit(); !admitted) return admitted;
            auto status = pfs::status_at(step->folder, step->name);
            if (!status) return std::unexpected(cannot_inspect(stack_.path(), status.error().value));
            // A mount point shows the device of the volume mounted on it, so the comparison stops
            // the walk before it enters another file system.
            if (S_ISLNK(status->mode) || status->device != device_)
                return std::unexpected(issue(OVInspectionKind::unsupported, kLinkInside));
            if (!S_ISREG(status->mode) && !S_ISDIR(status->mode))
                return std::unexpected(issue(OVInspectionKind::unsupported, kSpecialInside));
            // Recorded before its contents are entered; this order is part of the digest.
            if (auto recorded = record(identity_of(*status), false); !recorded) return recorded;
            if (S_ISREG(status->mode)) {
                count_bytes(status->inode, status->blocks);
            } else if (auto entered = enter(step->folder, step->name, status->inode); !entered) {
                return entered;
            }
        }
        return {};
    }

    OVMacEngine& engine_;
    // Held by reference, so the job string must outlive the walk.
    const std::string& job_;
    const bool count_progress_;
    const bool allow_trash_;
    platform::crypto::Sha256 digest_;
    std::uint64_t device_ = 0;
    FolderStack stack_{std::string()};
    std::size_t root_length_ = 0;
    std::string buffer_;
    // Every entry shares the root's device, so the inode alone names a file.
    std::unordered_set<std::uint64_t> seen_;
    std::int64_t count_ = 0;
    std::int64_t bytes_ = 0;
};

}  // namespace

// Gives other code the same name order that the walk uses.
void sort_entries_for_snapshot(std::vector<std::string>& paths) { sort_in_snapshot_order(paths); }

Result<OVSnapshot> OVMacEngine::snapshot(const std::string& path, const std::string& job, bool count_progress,
                                         bool allow_trash) {
    return Walk(*this, job, count_progress, allow_trash).run(path);
}

}  // namespace ov_native
