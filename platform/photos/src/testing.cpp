/*
 * Makes a temporary folder that holds a photo library for the life of one object. Files and an
 * index are written into it and open then loads it through Library::open, so write_index must come
 * before open. Failures to create, write or open are thrown as exceptions.
 */
#include "platform/photos/testing.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platform::photos::testing {

LibraryFolder::LibraryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwell-photos-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

LibraryFolder::~LibraryFolder() {
    // A destructor must not throw, so a failed removal is ignored.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void LibraryFolder::write_file(const std::string& relative, std::string_view bytes) const {
    auto full = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
}

void LibraryFolder::write_file(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
    write_file(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A missing file reads as an empty string, like an empty file; exists tells the two apart.
std::string LibraryFolder::read_file(const std::string& relative) const {
    std::ifstream in(std::filesystem::path(path_) / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool LibraryFolder::exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::path(path_) / relative);
}

void LibraryFolder::write_index(const Index& index) const {
    write_file(std::string(kIndexName), photos::write_index(index));
}

std::shared_ptr<Library> LibraryFolder::open() const {
    auto library = Library::open(path_);
    if (!library) throw std::runtime_error(library.error().message);
    return *library;
}

// Describes an asset but writes no file: "A/1" lists "files/A_1.jpg", which write_file must
// create.
Asset image_asset(const std::string& id, std::int64_t width, std::int64_t height) {
    Asset a;
    a.local_identifier = id;
    a.pixel_width = width;
    a.pixel_height = height;
    a.creation_date = 1'700'000'000.5;
    a.modification_date = 1'700'000'100.25;
    std::string file = id;
    for (auto& c : file)
        if (c == '/') c = '_';
    a.resources.push_back({1, "public.jpeg", "IMG_" + file + ".JPG", "files/" + file + ".jpg", true});
    return a;
}

}  // namespace platform::photos::testing
