/*
 * Gives a test its own folder under /tmp, removed with everything in it when the object goes out
 * of scope, and reads permission bits.
 */
#pragma once
// Temporary folders for the tests of the engine runtime's components.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace ov_ffi::testing {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/ov-ffi-test-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // Two copies would both delete the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // a test may have taken the write bit from a folder
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // The iterator yields a folder before entering it, so access is restored in time to
            // descend. Links are skipped because chmod would change their target.
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

private:
    std::string path_;
};

// Reads a link's own mode; 0100644 gives 0644. A failed lstat gives 0, the same as a file without
// permissions.
inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace ov_ffi::testing
