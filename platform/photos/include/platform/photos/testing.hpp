#pragma once
// Library folders for tests: a private temporary folder, resource files and
// the index written into it, removed with everything in it at the end.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/photos/library.hpp"

namespace platform::photos::testing {

class LibraryFolder {
public:
    LibraryFolder();
    ~LibraryFolder();
    LibraryFolder(const LibraryFolder&) = delete;
    LibraryFolder& operator=(const LibraryFolder&) = delete;

    const std::string& path() const { return path_; }
    void write_file(const std::string& relative, std::string_view bytes) const;
    void write_file(const std::string& relative, const std::vector<std::uint8_t>& bytes) const;
    std::string read_file(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    void write_index(const Index& index) const;
    // Opens the folder as a library; an unreadable index aborts the test run.
    std::shared_ptr<Library> open() const;

private:
    std::string path_;
};

// An image asset with one local photo resource named after it ("<id>.jpg").
Asset image_asset(const std::string& id, std::int64_t width = 64, std::int64_t height = 48);

}  // namespace platform::photos::testing
