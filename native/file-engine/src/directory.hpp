#pragma once
// Directory reads over the platform layer: the names of one folder, and a
// depth-first enumerator of a tree that never follows a symbolic link.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/fs/fs.hpp>

namespace ov_native {

// Appends the names in the open folder (no "." or ".."), in the order the
// file system gives them; answers the error number of a failed read.
platform::fs::Result<void> list_names(int folder, std::vector<std::string>& names);

// The folders open on the way down a tree, each with its remaining names,
// and the path of the entry in hand.
class FolderStack {
public:
    explicit FolderStack(std::string root) : path_(std::move(root)) {}
    // Enters the folder at path(), open as `folder`, whose entries are `names`.
    void push(platform::fs::UniqueFd folder, std::vector<std::string> names);
    // Moves to the next name, leaving folders that are done; path() is then
    // its path. Answers the folder that holds it and the name, or none at
    // the end of the tree.
    struct Step {
        int folder;
        const std::string& name;
    };
    std::optional<Step> next();
    const std::string& path() const noexcept { return path_; }
    std::size_t depth() const noexcept { return levels_.size(); }
    int top() const noexcept { return levels_.back().folder.get(); }
    void clear() noexcept { levels_.clear(); }

private:
    struct Level {
        platform::fs::UniqueFd folder;
        std::vector<std::string> names;
        std::size_t next = 0;
        std::size_t path_length = 0;
    };
    std::string path_;
    std::vector<Level> levels_;
};

struct EnumeratorOptions {
    bool skip_hidden = false;               // names beginning with "."
    bool skip_package_descendants = false;  // app, bundle, framework, ... folders are not entered
};

// Every entry below a folder, each before its descendants, with its status
// read without following a link. Folders are entered through descriptors
// opened with O_NOFOLLOW relative to their parent and checked against the
// status read for them, so a folder swapped for a link or another folder
// mid-walk is reported instead of entered.
class Enumerator {
public:
    struct Entry {
        std::string_view path;  // valid until the next call of next()
        std::string_view name;
        platform::fs::Status status;
        std::size_t depth;  // 1 for the root's children
    };
    // Told the path and error number of what could not be read or entered;
    // answers whether to go on.
    using ErrorHandler = std::function<bool(std::string_view path, int error)>;

    Enumerator(std::string root, EnumeratorOptions options, ErrorHandler on_error);
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;
    ~Enumerator();

    // The next entry; none at the end, or once the handler said stop.
    std::optional<Entry> next();
    // The folder last answered by next() is not entered.
    void skip_descendants() noexcept { descend_ = false; }
    bool stopped() const noexcept { return stopped_; }

private:
    bool enter(int parent, const std::string& name, const platform::fs::Status& expected);
    bool fail(int error);

    FolderStack stack_;
    EnumeratorOptions options_;
    ErrorHandler on_error_;
    std::optional<platform::fs::Status> pending_;  // the folder last answered
    std::string pending_name_;
    bool descend_ = false;
    bool started_ = false;
    bool stopped_ = false;
};

// Whether a folder name ends in one of the package extensions (compared
// lower-cased): app, bundle, framework, plugin, kext, photoslibrary,
// photolibrary, sparsebundle, xcarchive.
bool is_package_name(std::string_view name) noexcept;

}  // namespace ov_native
