/*
 * Makes test folders under a resolved parent and clears them away again, and picks or overrides
 * the place for temporary data. The constructor resolves the parent, compares it with the
 * account's home and then lets mkdtemp create the folder. The destructor first reopens locked
 * folders and then removes the tree, passing over errors.
 */
#include "test_support/temp_dir.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) throw std::runtime_error("cannot resolve " + path);
    return resolved;
}

bool inside(const std::string& folder, const std::string& path) {
    // The separator check keeps a shared beginning from counting: /home/u holds /home/u/x but not
    // /home/u2.
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// The home of the account, from the password database: HOME may already
// point at a test's own folder.
std::string real_home() {
    const passwd* entry = ::getpwuid(::getuid());
    // An empty answer means no usable home is known, and the constructor then skips its check.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return {};
    char resolved[PATH_MAX];
    return ::realpath(entry->pw_dir, resolved) ? std::string(resolved) : std::string(entry->pw_dir);
}

}  // namespace

// /tmp itself may be a link (it is on some systems): start from where it leads.
TempDir::TempDir(std::string_view prefix) : TempDir(prefix, "/tmp") {}

TempDir::TempDir(std::string_view prefix, const std::string& parent) {
    const std::string base = real_path(parent);
    const std::string home = real_home();
    // A home of / would contain every path and refuse even /tmp, so it is exempt.
    if (!home.empty() && home != "/" && inside(home, base))
        throw std::runtime_error("the temporary folder lies in the home: " + base);
    // mkdtemp replaces the six X characters in place, so the pattern becomes the folder's path.
    std::string pattern = base + "/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back what a test took away so that everything can go.
    ::chmod(path_.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // An entry is visited before increment descends into it, so the mode is restored in time
        // to open it. Links are left out because is_directory and chmod both follow them, which
        // would change a folder outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const {
    std::string out = path_;
    out += '/';
    out += relative;
    return out;
}

std::string tmpdir_or_tmp() {
    const char* chosen = std::getenv("TMPDIR");
    return chosen != nullptr && *chosen != '\0' ? std::string(chosen) : std::string("/tmp");
}

std::string memory_tmp() {
    struct stat st {};
    const bool usable = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK | X_OK) == 0;
    return usable ? std::string("/dev/shm") : std::string("/tmp");
}

ScopedTmpdir::ScopedTmpdir(const std::string& folder) {
    if (const char* old = std::getenv("TMPDIR")) {
        // Tells a variable that was unset from one set to empty text, so the destructor knows
        // whether to remove it or set it again.
        had_ = true;
        previous_ = old;
    }
    ::setenv("TMPDIR", folder.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
    if (had_)
        ::setenv("TMPDIR", previous_.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace test_support
