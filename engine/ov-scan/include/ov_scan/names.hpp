#pragma once
// Directory readers: the entry names of an open folder as bytes, without
// "." and "..", in the order the file system gives them.

#include <ov_scan/error.hpp>

#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <platform/fs/fs.hpp>

namespace ov_scan {

inline constexpr std::size_t kBulkBufferBytes = 65536;
inline constexpr const char* kInvalidBulkRecord = "Invalid getattrlistbulk record";

// A directory stream over a duplicate of the caller's descriptor.
class PortableNames {
public:
    static std::expected<PortableNames, Error> open(int descriptor);

    std::expected<std::optional<std::string>, Error> next();

private:
    explicit PortableNames(platform::fs::DirectoryStream stream) : stream_(std::move(stream)) {}
    platform::fs::DirectoryStream stream_;
};

// Many entries per system call; borrows the caller's descriptor.
class BulkNames {
public:
    explicit BulkNames(int descriptor) : descriptor_(descriptor) {}
    // Fetches one batch into the queue.
    std::expected<void, Error> next_batch();
    std::expected<std::optional<std::string>, Error> next();

private:
    std::deque<std::string> queue_;
    int descriptor_;
    bool done_ = false;
};

class Names {
public:
    // `portable` forces the directory stream; otherwise the bulk reader,
    // falling back to the stream where the file system cannot read in bulk.
    static std::expected<Names, Error> create(int descriptor, bool portable);
    // The next name, nothing at the end of the folder, or an error.
    std::expected<std::optional<std::string>, Error> next();
    bool is_bulk() const noexcept { return std::holds_alternative<BulkNames>(reader_); }

private:
    explicit Names(std::variant<PortableNames, BulkNames> reader) : reader_(std::move(reader)) {}
    std::variant<PortableNames, BulkNames> reader_;
};

}  // namespace ov_scan
