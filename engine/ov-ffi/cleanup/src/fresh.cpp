/*
 * Proves that a recorded finding still matches the disk and gathers the evidence for acting on it.
 * fresh picks the deepest approved root, walks from "/" to the selection's parent comparing each
 * folder with its recorded identity, and takes the costly snapshot last. Descent carries that walk
 * when the path is plain; otherwise each member is read by its own path. owner_running adds
 * whether a related process is active. The two check_durable_parent forms later repeat the folder
 * comparison for parents in the store's form.
 */
#include <algorithm>

#include <nlohmann/json.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/utf8.hpp"
#include "ov_core/json.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/cleanup_generated.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/snapshot.hpp"
#include "identity_forms.hpp"

namespace ov_ffi::cleanup {

namespace {

namespace paths = ov_base::paths;
using ov_core::models::FileIdentity;

constexpr std::string_view kAncestorReplaced = "Original ancestor was replaced or became unsafe";

// A recorded folder still stands when it is the same non-dataless directory;
// its times, size and link count may change with its contents.
bool same_folder(const ov_scan::FileIdentity& recorded, const ov_scan::FileIdentity& now) {
    // The mode is compared whole, so a folder whose mode changed in any bit counts as replaced,
    // not only one that turned into another kind of entry.
    return recorded.device == now.device && recorded.inode == now.inode && ov_base::is_directory(recorded.mode) &&
           recorded.mode == now.mode && ov_base::is_directory(now.mode) && !recorded.dataless() && !now.dataless();
}

// Only A-Z fold: process names are compared as bytes otherwise.
bool ascii_equal_folded(std::string_view a, std::string_view b) {
    // Equal lengths are required first, which also keeps b[i] in range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // 'P' becomes 'P' - 'A' + 'a' = 'p', so "Photos" equals "PHOTOS". Bytes outside A-Z,
        // including those of multibyte UTF-8 characters, pass through unchanged.
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Walks the whole set because its order is by exact bytes: a lookup with find would miss a name
// that differs only in case.
bool any_member(const std::set<std::string>& set, std::string_view name) {
    for (const std::string& member : set)
        if (ascii_equal_folded(member, name)) return true;
    return false;
}

// The deepest approved root holding `path`; the later one on a tie.
std::optional<std::string_view> approved_root(std::string_view path, const std::vector<std::string>& roots) {
    // The result is a view into `roots`, so that vector must outlive it. For /a/b/c with roots /a
    // and /a/b the depths are 1 and 2, and /a/b wins whichever comes first.
    std::optional<std::string_view> best;
    std::size_t best_depth = 0;
    for (const std::string& root : roots) {
        if (!paths::under_or_at(path, root)) continue;
        const std::size_t depth = paths::names(root).size();
        if (!best || depth >= best_depth) {
            best = root;
            best_depth = depth;
        }
    }
    return best;
}

// The folders from "/" down to a path, read in one descent: each member's
// identity is read inside the member above it, which is opened (as
// open_absolute_with_parents opens it) only when the next member is read.
// For a plain absolute path this sees what read_identity of each member sees,
// without walking again from "/" for every member.
class Descent {
public:
    // Whether `path` and the chain built from its names can be read this way;
    // a path that read_identity refuses on its shape is left to read_identity.
    static bool fits(std::string_view path, const std::vector<std::string_view>& names) {
        // A system call would end the name at an embedded NUL, and ".." would lead out of the
        // folder above, so neither can be read step by step.
        if (!paths::is_absolute(path) || path.find('\0') != std::string_view::npos) return false;
        return std::none_of(names.begin(), names.end(), [](std::string_view n) { return n == ".."; });
    }

    // The identity of the next member: "/" first, then `name` inside the last one read.
    ov_scan::Result<ov_scan::FileIdentity> next(std::string_view name) {
        // The first call opens "/" and ignores `name`. For /a/b the second call reads "a" inside
        // "/", and the third opens "a" and reads "b" inside it. Names must therefore come in path
        // order, one per call.
        if (!folder_.valid()) {
            auto root = ov_scan::open_absolute_with_parents("/");
            if (!root) return std::unexpected(root.error());
            folder_ = std::move(root->descriptor);
            return ov_scan::identity_fd(folder_.get());
        }
        // Opening is put off until a deeper name is asked for, so the last member of the chain is
        // read but never opened.
        if (!pending_.empty()) {
            auto opened = ov_scan::openat(folder_.get(), pending_);
            if (!opened) return std::unexpected(opened.error());
            folder_ = std::move(*opened);
        }
        pending_ = name;
        return ov_scan::identity_at(folder_.get(), name);
    }

private:
    // The open folder that the last read name lies in; after the first call it is "/" itself.
    ov_base::UniqueFd folder_;
    // The last name read and not yet opened, empty until the second call. It is a view, so the
    // text behind the names must outlive the descent.
    std::string_view pending_;
};

// When a path was recorded twice, the first entry counts. The pointer lives as long as `parents`
// does.
const ov_scan::ScanFile* recorded_parent(const std::vector<ov_scan::ScanFile>& parents, std::string_view path) {
    for (const ov_scan::ScanFile& entry : parents)
        if (paths::equal(entry.path, path)) return &entry;
    return nullptr;
}

}  // namespace

// The model form has no place for file flags, so whether an entry is dataless has to be asked of
// the scan identity before converting.
ov_core::models::FileIdentity model_identity(const ov_scan::FileIdentity& id) {
    return FileIdentity{.device = id.device,
                        .inode = id.inode,
                        .mode = id.mode,
                        .links = id.links,
                        .size = id.size,
                        .modified = id.modified,
                        .nanos = id.nanos,
                        .changed = id.changed,
                        .change_nanos = id.change_nanos};
}

// Refusals come in order of cost: the shape of the finding, the approved scope, the recorded
// parents, the walk over the ancestors, and then the snapshot. On success the caller gets the
// parsed finding, the proof, the parents in stored form and the approved scope.
Outcome<FreshSelection> fresh(const nlohmann::json& finding, const std::vector<std::string>& approved_roots,
                              const std::set<std::string>& running_owners, const ov_scan::Cancellation& cancel,
                              const std::optional<std::string>& home, const std::optional<std::string>& history) {
    auto parsed = ov_core::read_json<ov_core::models::Finding>(finding);
    if (!parsed) return std::unexpected(parsed.error());
    const std::string path = parsed->path;  // the finding moves into the result

    auto generated = validated_generated_roots(finding, path);
    if (!generated) return std::unexpected(generated.error());

    const auto root = approved_root(path, approved_roots);
    if (!root) return refuse("Selection is outside approved scope");

    static const nlohmann::json kNull;
    const auto parents_member = finding.is_object() ? finding.find("parents") : finding.end();
    auto recorded_parents = ov_json::from_value<std::vector<ov_scan::ScanFile>>(
        finding.is_object() && parents_member != finding.end() ? *parents_member : kNull);
    if (!recorded_parents) return std::unexpected(recorded_parents.error());

    if (!paths::lexical_parent(path)) return refuse("Missing parent");
    // "/" down to the immediate parent, then the selection when it is its root.
    std::vector<std::string> chain{"/"};
    // These names are views into `path`, which stays in place for the whole call; Descent relies
    // on that as well.
    const auto names = paths::names(path);
    // For /a/b/c this gives "/", "/a", "/a/b". The last name is left out because the selection
    // itself is covered by the snapshot.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) chain.push_back(paths::join(chain.back(), names[i]));
    // A selection that is its own approved root joins the chain, since the scope needs the root's
    // identity. It then has to pass same_folder too, so a plain file chosen as its own root is
    // refused.
    const bool selection_is_root = paths::equal(path, *root);
    if (selection_is_root) chain.push_back(path);

    const bool one_descent = Descent::fits(path, names);
    Descent descent;

    FreshSelection selection{.finding = std::move(*parsed), .proof = {}, .parents = {}, .scope = {}};
    // Filled when the walk reaches the approved root; still empty afterwards if no chain member
    // equals it, which is refused after the loop.
    std::optional<std::uint64_t> root_device;
    std::vector<FileIdentity> proven;
    proven.reserve(chain.size());
    selection.parents.reserve(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::string& member = chain[i];
        const bool is_selection = selection_is_root && i + 1 == chain.size();
        ov_scan::FileIdentity recorded;
        // The selection is not among its own recorded parents, so its identity comes from the
        // finding itself.
        if (is_selection) {
            auto own =
                ov_json::from_value<ov_scan::FileIdentity>(finding.contains("identity") ? finding["identity"] : kNull);
            if (!own) return std::unexpected(own.error());
            recorded = *own;
        } else {
            const ov_scan::ScanFile* entry = recorded_parent(*recorded_parents, member);
            if (!entry) return refuse("Scan did not record this ancestor identity");
            recorded = entry->identity;
        }
        // member i > 0 is names[i - 1] inside member i - 1
        auto observed = one_descent ? descent.next(i == 0 ? std::string_view("/") : names[i - 1])
                                    : ov_scan::read_identity(member);
        if (!observed) return std::unexpected(error(observed.error()));
        if (!same_folder(recorded, *observed)) return refuse(kAncestorReplaced);

        if (paths::equal(member, *root)) {
            // The id is text made valid as UTF-8, while `root` keeps the exact bytes of the path.
            selection.scope = ov_core::safety::ApprovedScope{.id = ov_base::lossy_utf8(*root),
                                                             .root = std::string(*root),
                                                             .identity = model_identity(*observed),
                                                             .kind = ov_core::policy::LocationKind::Unclassified};
            root_device = observed->device;
        }
        // Only true ancestors become stored parents, listed from "/" downwards. A selection that
        // is its own root goes into `proven` below but not into this list.
        if (!is_selection) {
            if (!ov_base::valid_utf8(member)) return refuse("Non UTF-8 ancestor");
            selection.parents.push_back(ov_store::ParentIdentity{member, store_identity(*observed)});
        }
        // device, inode and mode are the recorded ones, equal to what was just seen
        proven.push_back(model_identity(*observed));
    }
    if (!root_device) return refuse("Approved root identity unavailable");

    // The one expensive step, after every cheap check.
    auto snapshot = ov_scan::snapshot_path_with_policy(path, cancel, home, history, std::move(*generated));
    if (!snapshot) return std::unexpected(error(snapshot.error()));
    // Catches a selection that is a mount point: its own device then differs from that of the
    // approved root, even though its path lies below it.
    if (snapshot->root.device != *root_device) return refuse("Mounted-volume boundary changed");

    ov_core::safety::FreshFileProof& proof = selection.proof;
    proof.snapshot = ov_core::models::Snapshot{.root = model_identity(snapshot->root),
                                               .fingerprint = std::move(snapshot->fingerprint),
                                               .bytes = snapshot->bytes,
                                               .count = snapshot->count};
    // Copy first, move second: in the other order expected_parents would receive an emptied list.
    proof.expected_parents = proven;
    proof.parents = std::move(proven);
    // Read from the scan snapshot, because the model snapshot built above no longer has the flag.
    proof.dataless = snapshot->root.dataless();
    proof.owner_running = owner_running(path, running_owners, finding);
    return selection;
}

// One match among three sources is enough: the owner recorded in the finding, the tool names the
// policy gives for the path, and the last name of the path. A finding that is no object still gets
// the two checks on the path.
bool owner_running(std::string_view path, const std::set<std::string>& running_owners, const nlohmann::json& finding) {
    if (running_owners.empty()) return false;
    if (finding.is_object()) {
        if (const auto owner = finding.find("owner"); owner != finding.end() && owner->is_string() &&
                                                      any_member(running_owners, owner->get_ref<const std::string&>()))
            return true;
    }
    const auto proof = finding.is_object() ? finding.find("generatedProof") : finding.end();
    // A "generatedProof" of JSON null counts the same as an absent one.
    const bool generated = finding.is_object() && proof != finding.end() && !proof->is_null();
    for (const std::string& name : ov_core::policy::active_tool_names(path, generated))
        if (any_member(running_owners, name)) return true;
    // With "foo" running, a path ending in "Foo" counts as owned. A last name that is not valid
    // UTF-8 matches nothing.
    const std::string_view last = paths::last_component(path);
    return ov_base::valid_utf8(last) && any_member(running_owners, last);
}

namespace {

// Shared by both forms of check_durable_parent, which differ only in how `observed` was read. The
// stored identity has no flags, so dataless is asked of the observed folder alone; size, links and
// times are left out because they change with the contents.
Outcome<void> check_durable_parent_seen(const ov_store::ParentIdentity& parent,
                                        const ov_scan::Result<ov_scan::FileIdentity>& observed) {
    if (!observed) return std::unexpected(error(observed.error()));
    const ov_store::FileIdentity& recorded = parent.identity;
    if (!ov_base::is_directory(observed->mode) || observed->dataless() || observed->device != recorded.device ||
        observed->inode != recorded.inode || observed->mode != recorded.mode)
        return refuse("Cleanup ancestor was replaced or became unsafe");
    return {};
}

}  // namespace

Outcome<void> check_durable_parent(const ov_store::ParentIdentity& parent) {
    return check_durable_parent_seen(parent, ov_scan::read_identity(parent.path));
}

// For several parents in a row: the caller keeps `walk` across the calls.
Outcome<void> check_durable_parent(const ov_store::ParentIdentity& parent, ov_scan::IdentityWalk& walk) {
    return check_durable_parent_seen(parent, walk.read(parent.path));
}

}  // namespace ov_ffi::cleanup
