/*
 * Creates files and folders for a test and reads back their content, mode or I/O counts.
 * write_sized and make_tree go through write_file, which replaces old content, while touch and
 * make_dir refuse a path that exists. The readers answer with a value where the writers throw: a
 * file that cannot be opened reads as empty text, a missing path has mode 0 and an unknown counter
 * is -1.
 */
#include "test_support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

void write_file(const std::string& path, const std::string& content, std::optional<mode_t> mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    // Set after creation, since the umask would cut a mode given at creation.
    if (mode && ::chmod(path.c_str(), *mode) != 0) throw std::runtime_error("cannot set the mode of " + path);
}

void write_sized(const std::string& path, std::size_t size, char fill) {
    write_file(path, std::string(size, fill));
}

void make_tree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [relative, content] : files) {
        const std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        write_file(path.string(), content);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void touch(const std::string& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

void make_dir(const std::string& path, mode_t mode) {
    // mkdir applies the umask, so chmod then sets the exact bits: 0711 under umask 077 starts out
    // as 0700.
    if (::mkdir(path.c_str(), mode) != 0 || ::chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("cannot create " + path);
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

HeldFolder::HeldFolder(const std::string& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    // The descriptor pins the folder itself, so this path still leads there after the folder is
    // renamed, as long as the object lives.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

HeldFolder::~HeldFolder() { ::close(fd_); }

long long process_io(const std::string& name) {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == name + ":") return value;
    return -1;
}

}  // namespace test_support
