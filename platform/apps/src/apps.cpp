/*
 * Finds applications and what they declare by combining path text, property lists and the process
 * table. A process's exe link is cut down to a bundle path by text alone, and that bundle's
 * Info.plist then supplies the identifier and name. Files are opened first and handed on as
 * descriptors to read_plist_fd, which checks kind and size before parsing and returns an owning
 * Plist. Nodes looked up in a list belong to that tree, so the owner has to stay alive while they
 * are used. Nothing is cached between calls, so each answer reflects the files and processes at
 * that moment.
 */
#include <platform/apps/apps.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <plist/plist.h>

namespace platform::apps {
namespace {

namespace pfs = platform::fs;

// "/A/b" gives "/A", while "/b" and a path with no slash both give an empty view. The result
// points into the argument's storage.
std::string_view parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

bool ends_with_app(std::string_view name) {
    if (name.size() <= 4) return false;  // ".app" alone is a hidden name
    const std::string_view tail = name.substr(name.size() - 4);
    static constexpr std::string_view app = ".app";
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = tail[i];
        // Folds ASCII capitals only, so the answer doesn't depend on the locale: "Foo.APP" and
        // "Foo.app" both match.
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != app[i]) return false;
    }
    return true;
}

// An empty name is refused here because the loop alone would accept it.
bool all_digits(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// Lets unique_ptr release a whole libplist tree through its root. Child nodes must not be freed
// separately.
struct PlistFree {
    void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};

}  // namespace

std::optional<std::string> bundle_of_executable(std::string_view executable) {
    if (!executable.starts_with('/')) return std::nullopt;
    const std::string_view macos = parent(executable);
    // The second test refuses a path with no file name: "/A/Foo.app/Contents/MacOS/" has 26
    // characters and its parent 25, so 25 + 1 >= 26. A program one folder deeper, such as
    // MacOS/sub/foo, already fails the first test because its parent ends in "/sub".
    if (!macos.ends_with("/Contents/MacOS") || macos.size() + 1 >= executable.size()) return std::nullopt;
    const std::string_view bundle = parent(parent(macos));
    // For "/Contents/MacOS/foo" the bundle view is empty; rfind then gives npos, npos + 1 wraps to
    // 0, and the empty name is refused.
    if (!ends_with_app(bundle.substr(bundle.rfind('/') + 1))) return std::nullopt;
    return std::string(bundle);
}

namespace {

using Plist = std::unique_ptr<void, PlistFree>;

// The property list in the file, read without following a link and under
// the size limit; never throws and never aborts on a damaged list.
std::expected<Plist, PlistError> read_plist_fd(int fd) {
    auto status = pfs::status_fd(fd);
    // Checked before the buffer is made, so the file's size can't force a large allocation, and
    // the later cast to 32 bits can't lose anything.
    if (!status || !S_ISREG(status->mode) || status->size > kInfoPlistLimit)
        return std::unexpected(PlistError::unreadable);
    // One byte more than the status tells a file that grew meanwhile.
    std::string text(status->size + 1, '\0');
    auto read = pfs::read_at(fd, text);
    // With a status size of 10 the buffer holds 11 bytes; reading 11 means the file grew, and its
    // content is refused. A file that shrank is still parsed, using only the bytes actually read.
    if (!read || *read > status->size) return std::unexpected(PlistError::unreadable);
    if (*read == 0) return std::unexpected(PlistError::malformed);
    plist_t raw = nullptr;
    plist_from_memory(text.data(), static_cast<std::uint32_t>(*read), &raw);
    // Ownership is taken before the type check, so the not_dictionary return below also frees the
    // tree.
    Plist root(raw);
    if (raw == nullptr) return std::unexpected(PlistError::malformed);
    if (plist_get_node_type(raw) != PLIST_DICT) return std::unexpected(PlistError::not_dictionary);
    return root;
}

std::expected<Plist, PlistError> read_plist(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. With it the open
    // returns, and the regular-file check in read_plist_fd turns the FIFO away.
    auto file = pfs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(PlistError::unreadable);
    return read_plist_fd(file->get());
}

// The text under a key, or none when the key is absent or holds another type. The dict must be a
// dictionary node, which read_plist_fd has already established for each root it returns. libplist
// hands out an allocated copy of the string, which is why it is freed here after being copied.
std::optional<std::string> text_item(plist_t dict, const char* key) {
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(item, &value);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    ::free(value);
    return text;
}

// Strict about type: an integer 1 or the text "YES" counts as false, just like a missing key.
bool true_item(plist_t dict, const char* key) {
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_BOOLEAN) return false;
    std::uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

}  // namespace

std::string information_path_of(std::string_view program) {
    if (auto bundle = bundle_of_executable(program)) return *bundle + "/Contents/Info.plist";
    return std::string(program) + ".plist";
}

LaunchInformation launch_information(std::string_view program) {
    auto root = read_plist(information_path_of(program));
    if (!root) return {};
    LaunchInformation info;
    info.background_only = true_item(root->get(), "LSBackgroundOnly");
    // Background-only is tested first, so a program that sets both keys gets 2, not 1.
    info.activation_policy = info.background_only ? 2 : true_item(root->get(), "LSUIElement") ? 1 : 0;
    return info;
}

std::optional<BundleInfo> bundle_info(const std::string& bundle) {
    auto root = read_plist(bundle + "/Contents/Info.plist");
    if (!root) return std::nullopt;
    auto identifier = text_item(root->get(), "CFBundleIdentifier");
    // An empty identifier is refused here, which is what lets callers use BundleInfo::identifier
    // as a key without testing it.
    if (!identifier || identifier->empty()) return std::nullopt;
    return BundleInfo{std::move(*identifier), text_item(root->get(), "CFBundleDisplayName"),
                      text_item(root->get(), "CFBundleName")};
}

std::optional<std::string> bundle_identifier(const std::string& bundle) {
    auto info = bundle_info(bundle);
    if (!info) return std::nullopt;
    return std::move(info->identifier);
}

std::expected<StartupEntry, PlistError> read_startup_entry(const std::string& path) {
    auto root = read_plist(path);
    if (!root) return std::unexpected(root.error());
    StartupEntry entry;
    entry.program = text_item(root->get(), "Program");
    entry.label = text_item(root->get(), "Label");
    plist_t arguments = plist_dict_get_item(root->get(), "ProgramArguments");
    // A missing or differently typed value leaves program_arguments unset, whereas an empty array
    // sets it to an empty vector, so the two cases stay distinguishable.
    if (arguments != nullptr && plist_get_node_type(arguments) == PLIST_ARRAY) {
        std::vector<std::string> texts;
        const std::uint32_t count = plist_array_get_size(arguments);
        bool all_text = true;
        for (std::uint32_t i = 0; i < count && all_text; ++i) {
            plist_t element = plist_array_get_item(arguments, i);
            char* value = nullptr;
            if (element != nullptr && plist_get_node_type(element) == PLIST_STRING)
                plist_get_string_val(element, &value);
            // Reached with null for an element that isn't text. One such element discards the
            // entire list, because dropping it alone would shift the later arguments: ["a", 5,
            // "b"] gives none, not ["a", "b"].
            if (value == nullptr) {
                all_text = false;
                break;
            }
            texts.emplace_back(value);
            ::free(value);
        }
        if (all_text) entry.program_arguments = std::move(texts);
    }
    return entry;
}

std::optional<std::string> verified_identifier(const std::string& bundle) {
    std::vector<std::string> pieces;
    // Splits on slashes and drops empty pieces, so "/A//Foo.app/" gives "A" and "Foo.app". A final
    // piece with no slash after it ends at size(), and start then becomes size() + 1, which stops
    // the loop.
    for (std::size_t start = 0; start <= bundle.size();) {
        std::size_t slash = bundle.find('/', start);
        if (slash == std::string::npos) slash = bundle.size();
        if (slash > start) pieces.emplace_back(bundle, start, slash - start);
        start = slash + 1;
    }
    if (pieces.empty()) return std::nullopt;
    // Only whole pieces are compared, so a name like "..foo" passes. A ".." piece would step back
    // up out of the folder just opened.
    for (const auto& piece : pieces)
        if (piece == "." || piece == "..") return std::nullopt;
    pieces.emplace_back("Contents");
    // One component at a time from "/": a link anywhere on the way fails.
    auto folder = pfs::open_at(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!folder) return std::nullopt;
    for (const auto& piece : pieces) {
        auto next = pfs::open_at(folder->get(), piece.c_str(), O_RDONLY | O_DIRECTORY);
        if (!next) return std::nullopt;
        *folder = std::move(*next);
    }
    // Opened relative to the Contents folder reached by the walk, not by its full path, so
    // renaming a parent folder meanwhile can't redirect this step.
    auto file = pfs::open_at(folder->get(), "Info.plist", O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    auto root = read_plist_fd(file->get());
    if (!root) return std::nullopt;
    auto identifier = text_item(root->get(), "CFBundleIdentifier");
    auto type = text_item(root->get(), "CFBundlePackageType");
    if (!identifier || !type) return std::nullopt;
    // "FNDR" paired with any identifier other than the Finder's is refused, as is every other
    // package type.
    if (*type != "APPL" && !(*type == "FNDR" && *identifier == "com.apple.finder")) return std::nullopt;
    return identifier;
}

namespace {

// The entries of an open folder, with what each is, never following a link.
std::vector<std::pair<std::string, std::uint32_t>> folder_entries(int folder) {
    std::vector<std::string> names;
    std::array<std::byte, 32768> batch;
    for (;;) {
        auto filled = pfs::read_directory_records(folder, batch);
        // A read failure ends the listing like the end of the folder does, keeping the names
        // gathered so far. process_numbers reports such a failure instead.
        if (!filled || *filled == 0) break;
        if (!pfs::decode_directory_records(std::span(batch.data(), *filled), names)) break;
    }
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (auto& name : names) {
        if (name.starts_with('.')) continue;  // hidden, and "." and ".."
        auto status = pfs::status_at(folder, name);
        if (status) out.emplace_back(std::move(name), status->mode);
    }
    // Directory order is arbitrary. Sorting by name makes the bundle that wins a duplicate
    // identifier in index_folder the same on each run over the same tree.
    std::sort(out.begin(), out.end());
    return out;
}

// Application folders are shallow; a deeper tree is not a place for them.
constexpr int kApplicationDepth = 8;

// Walks depth first in name order, adding bundles to out. The path must name the folder that the
// descriptor refers to, since entries are listed through the descriptor but bundles are read and
// recorded by path.
void index_folder(int folder, const std::string& path, int depth, std::map<std::string, std::string, std::less<>>& out) {
    for (const auto& [name, mode] : folder_entries(folder)) {
        if (!S_ISDIR(mode)) continue;
        // The root is special-cased so that its children become "/name" rather than "//name".
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        if (ends_with_app(name)) {
            // Nothing inside an application is looked at.
            if (auto info = bundle_info(child)) out.try_emplace(info->identifier, child);
            continue;
        }
        // Placed after the bundle test, so bundles sitting in a folder at depth 8 are still
        // recorded, while its plain subfolders are not entered. The starting folder has depth 0.
        if (depth >= kApplicationDepth) continue;
        if (auto below = pfs::open_directory_at(folder, name)) index_folder(below->get(), child, depth + 1, out);
    }
}

}  // namespace

// All folders share one map and try_emplace never replaces an entry, so an earlier folder wins
// over a later one. A folder that can't be opened is skipped.
std::map<std::string, std::string, std::less<>> application_locations(const std::vector<std::string>& folders) {
    std::map<std::string, std::string, std::less<>> out;
    for (const auto& folder : folders) {
        auto opened = pfs::open_no_follow(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY);
        if (!opened) continue;
        std::string path = folder;
        while (path.size() > 1 && path.ends_with('/')) path.pop_back();
        index_folder(opened->get(), path, 0, out);
    }
    return out;
}

namespace {

// The names in <proc_root> that are process numbers.
pfs::Result<std::vector<std::string>> process_numbers(int folder) {
    std::vector<std::string> names;
    std::array<std::byte, 32768> batch;
    for (;;) {
        auto filled = pfs::read_directory_records(folder, batch);
        if (!filled) return std::unexpected(filled.error());
        if (*filled == 0) break;
        if (!pfs::decode_directory_records(std::span(batch.data(), *filled), names))
            return std::unexpected(pfs::Errno{EIO});
    }
    // Drops the entries of the process folder that are not processes, such as "self" or "meminfo".
    std::erase_if(names, [](const std::string& name) { return !all_digits(name); });
    return names;
}

// Many processes run from one bundle; its Info.plist is read once.
class ApplicationSet {
public:
    void add(const std::string& executable) {
        auto bundle = bundle_of_executable(executable);
        // The path is marked as seen before its Info.plist is read, so a bundle without a usable
        // list is also tried only once. Uniqueness is by path: two copies of an application in
        // different folders give two entries with the same identifier.
        if (!bundle || !seen_.insert(*bundle).second) return;
        auto info = bundle_info(*bundle);
        if (!info) return;
        std::optional<std::string> shown = info->display_name ? info->display_name : info->name;
        // An empty name is turned into none, so a name that is present always has text.
        if (shown && shown->empty()) shown.reset();
        out_.push_back({std::move(info->identifier), std::move(shown)});
    }
    // Moves the list out while seen_ keeps its paths, so call it once, after the last add.
    std::vector<RunningApplication> take() { return std::move(out_); }

private:
    std::set<std::string, std::less<>> seen_;
    std::vector<RunningApplication> out_;
};

}  // namespace

pfs::Result<std::vector<RunningApplication>> running_applications(const std::string& proc_root) {
    auto folder = pfs::open_directory_at(AT_FDCWD, proc_root);
    if (!folder) return std::unexpected(folder.error());
    auto numbers = process_numbers(folder->get());
    if (!numbers) return std::unexpected(numbers.error());
    ApplicationSet applications;
    for (const auto& number : *numbers) {
        // Resolved relative to the open process folder, so the listing and the links come from the
        // same directory.
        auto executable = pfs::read_link_at(folder->get(), number + "/exe");
        if (executable) applications.add(*executable);  // else ended, a kernel thread, or another user's
    }
    return applications.take();
}

pfs::Result<std::vector<RunningProcess>> running_processes(const std::string& proc_root) {
    auto folder = pfs::open_directory_at(AT_FDCWD, proc_root);
    if (!folder) return std::unexpected(folder.error());
    auto numbers = process_numbers(folder->get());
    if (!numbers) return std::unexpected(numbers.error());
    std::vector<RunningProcess> out;
    out.reserve(numbers->size());
    // The kernel's short name is at most 64 bytes with its line feed.
    std::array<char, 128> text;
    for (const auto& number : *numbers) {
        RunningProcess process;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), process.pid);
        // The name is already known to be all digits, so this only rejects a number too large for
        // 64 bits.
        if (error != std::errc{} || end != number.data() + number.size()) continue;
        auto file = pfs::open_at(folder->get(), (number + "/comm").c_str(), O_RDONLY | O_NOFOLLOW);
        if (!file) continue;  // ended meanwhile
        auto read = pfs::read_some(file->get(), text);
        if (!read) continue;
        std::string_view name(text.data(), *read);
        // Removes just the one line feed the kernel appends; a process name may itself contain
        // others.
        if (name.ends_with('\n')) name.remove_suffix(1);
        process.name = name;
        // A failed link read leaves executable empty but keeps the process in the list, unlike a
        // failed read of comm, which drops it.
        if (auto executable = pfs::read_link_at(folder->get(), number + "/exe")) process.executable = std::move(*executable);
        out.push_back(std::move(process));
    }
    return out;
}

// Works from a list already taken, so a caller needing both processes and applications reads the
// process table once and gets two views that agree.
std::vector<RunningApplication> applications_of(const std::vector<RunningProcess>& processes) {
    ApplicationSet applications;
    for (const auto& process : processes)
        if (process.executable) applications.add(*process.executable);
    return applications.take();
}

pfs::Result<std::set<std::string, std::less<>>> running_bundle_identifiers(const std::string& proc_root) {
    auto applications = running_applications(proc_root);
    if (!applications) return std::unexpected(applications.error());
    std::set<std::string, std::less<>> out;
    // Inserting into the set merges bundles that share an identifier, which running_applications
    // lists separately.
    for (auto& application : *applications) out.insert(std::move(application.identifier));
    return out;
}

}  // namespace platform::apps
