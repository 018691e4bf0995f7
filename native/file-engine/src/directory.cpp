/*
 * Walks a folder tree depth first, one entry per call, holding a descriptor open for each folder
 * on the way down. FolderStack keeps those folders, their remaining names and a single path string
 * that is cut and extended in place. Enumerator reads the status of each name, answers it, and
 * enters a folder only on the call after the one that answered it, which gives the caller time to
 * decline. Failures go to the caller's handler, whose answer decides whether the walk goes on.
 */
#include "directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace ov_native {
namespace pfs = platform::fs;

pfs::Result<void> list_names(int folder, std::vector<std::string>& names) {
    alignas(8) std::array<std::byte, 32768> batch;
    const std::size_t first = names.size();
    for (;;) {
        auto filled = pfs::read_directory_records(folder, batch);
        if (!filled) return std::unexpected(filled.error());
        if (*filled == 0) break;
        if (!pfs::decode_directory_records(std::span(batch.data(), *filled), names))
            return std::unexpected(pfs::Errno{EIO});
    }
    std::erase_if(names, [first, i = std::size_t{0}](const std::string& name) mutable {
        return i++ >= first && (name == "." || name == "..");
    });
    return {};
}

// Only the part after the last dot counts: "Foo.APP" is a package, "x.app.bak" is not, and neither
// is ".app", whose only dot comes first.
bool is_package_name(std::string_view name) noexcept {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    char lower[16];
    // Keeps the copy within the buffer; the longest listed extension has 13 letters, so nothing
    // that could match is refused.
    if (extension.size() > sizeof lower) return false;
    for (std::size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, extension.size());
    for (const std::string_view package :
         {"app", "bundle", "framework", "plugin", "kext", "photoslibrary", "photolibrary", "sparsebundle", "xcarchive"})
        if (folded == package) return true;
    return false;
}

void FolderStack::push(pfs::UniqueFd folder, std::vector<std::string> names) {
    // The path length at entry is where the names of this level get appended, so path_ must still
    // be the folder's own path here.
    levels_.push_back(Level{std::move(folder), std::move(names), 0, path_.size()});
}

// With root "/a" holding "b" and "d", the path goes "/a/b", then "/a/b/c" inside b, and is cut
// back to "/a" to give "/a/d". A finished level is popped only on the following call, so the
// parent of the last name is still on top when that name is entered.
std::optional<FolderStack::Step> FolderStack::next() {
    while (!levels_.empty()) {
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            levels_.pop_back();
            continue;
        }
        const std::string& name = level.names[level.next++];
        path_.resize(level.path_length);
        // A root of "/" already ends in a slash and gets no second one.
        if (path_.empty() || path_.back() != '/') path_.push_back('/');
        path_.append(name);
        return Step{level.folder.get(), name};
    }
    return std::nullopt;
}

Enumerator::Enumerator(std::string root, EnumeratorOptions options, ErrorHandler on_error)
    : stack_(std::move(root)), options_(options), on_error_(std::move(on_error)) {}

Enumerator::~Enumerator() = default;

// Answers whether to go on. With no handler set, the first failure ends the walk; clearing the
// stack closes the folders still open.
bool Enumerator::fail(int error) {
    if (on_error_ && on_error_(stack_.path(), error)) return true;
    stopped_ = true;
    stack_.clear();
    return false;
}

// Runs while the stack's path is still that of the folder being entered, so failures are reported
// under the right path.
bool Enumerator::enter(int parent, const std::string& name, const pfs::Status& expected) {
    auto folder = pfs::open_directory_at(parent, name);
    if (!folder) return fail(folder.error().value);
    auto opened = pfs::status_fd(folder->get());
    if (!opened) return fail(opened.error().value);
    if (opened->device != expected.device || opened->inode != expected.inode) return fail(ESTALE);
    std::vector<std::string> names;
    const auto listed = list_names(folder->get(), names);
    // What was read before a failure is still walked.
    stack_.push(std::move(*folder), std::move(names));
    return listed ? true : fail(listed.error().value);
}

std::optional<Enumerator::Entry> Enumerator::next() {
    if (stopped_) return std::nullopt;
    if (!started_) {
        started_ = true;
        auto root = pfs::status_at(AT_FDCWD, stack_.path());
        if (!root) {
            fail(root.error().value);
            return std::nullopt;
        }
        // A root that is not a folder ends the walk without a word to the handler.
        if (!S_ISDIR(root->mode)) return std::nullopt;
        if (!enter(AT_FDCWD, stack_.path(), *root)) return std::nullopt;
    }
    if (pending_) {
        const pfs::Status folder = *pending_;
        pending_.reset();
        // The parent is still the top level, since nothing has moved the stack since the folder
        // was answered.
        if (descend_ && !enter(stack_.top(), pending_name_, folder)) return std::nullopt;
    }
    while (auto step = stack_.next()) {
        if (options_.skip_hidden && step->name.front() == '.') continue;
        auto status = pfs::status_at(step->folder, step->name);
        if (!status) {
            if (status.error().value == ENOENT) continue;  // gone since the listing
            if (!fail(status.error().value)) return std::nullopt;
            continue;
        }
        if (S_ISDIR(status->mode)) {
            pending_ = *status;
            pending_name_ = step->name;
            // A package folder is itself answered; only its contents are left out. Setting the
            // flag anew for each folder also undoes an earlier skip_descendants().
            descend_ = !(options_.skip_package_descendants && is_package_name(step->name));
        }
        const std::string_view path = stack_.path();
        // The name is the tail of the path: for "/a/bcd" the view starts at 6 - 3. Both views
        // point into the stack's path, which the next call changes.
        return Entry{path, path.substr(path.size() - step->name.size()), *status, stack_.depth()};
    }
    return std::nullopt;
}

}  // namespace ov_native
