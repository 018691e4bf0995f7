/*
 * Lists the names in an open folder one at a time, without "." and "..", through either a bulk
 * record reader or a directory stream. Names::create picks the reader by trying a first bulk
 * batch, and Names::next forwards to the one chosen. An empty optional marks the end of the
 * listing, apart from errors.
 */
#include <ov_scan/names.hpp>

#include <platform/fs/fs.hpp>

#include <cerrno>
#include <memory>
#include <vector>

namespace ov_scan {
namespace {

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

}  // namespace

std::expected<PortableNames, Error> PortableNames::open(int descriptor) {
    auto stream = platform::fs::DirectoryStream::open(descriptor);
    if (!stream) return std::unexpected(Error::os(stream.error().value));
    return PortableNames(std::move(*stream));
}

std::expected<std::optional<std::string>, Error> PortableNames::next() {
    for (;;) {
        auto name = stream_.next();
        if (!name) return std::unexpected(Error::os(name.error().value));
        if (*name && is_dot_entry(**name)) continue;
        return std::move(*name);
    }
}

std::expected<void, Error> BulkNames::next_batch() {
    // One buffer per thread, reused: allocating, zeroing and returning 64 KiB
    // for every batch cost a walk more than its directory reads. Only the
    // bytes the system fills are decoded.
    thread_local const std::unique_ptr<std::byte[]> buffer = std::make_unique<std::byte[]>(kBulkBufferBytes);
    auto n = platform::fs::read_directory_records(descriptor_, std::span(buffer.get(), kBulkBufferBytes));
    if (!n) return std::unexpected(Error::os(n.error().value));
    if (*n == 0) {
        done_ = true;
        return {};
    }
    std::vector<std::string> names;
    // The size test comes first so that the span never reaches past the buffer.
    const bool well_formed =
        *n <= kBulkBufferBytes && platform::fs::decode_directory_records(std::span(buffer.get(), *n), names);
    for (auto& name : names)
        if (!is_dot_entry(name)) queue_.push_back(std::move(name));
    // Reported after queueing, so names decoded from this batch can still be handed out by later
    // calls to next.
    if (!well_formed) return std::unexpected(Error::make(ErrorKind::InvalidData, kInvalidBulkRecord));
    return {};
}

std::expected<std::optional<std::string>, Error> BulkNames::next() {
    // A batch with only dot entries leaves the queue empty without being the end, so fetching goes
    // on until a name arrives or done_ is set.
    while (queue_.empty() && !done_) {
        auto fetched = next_batch();
        if (!fetched) return std::unexpected(fetched.error());
    }
    if (queue_.empty()) return std::optional<std::string>{};
    std::string name = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<std::string>(std::move(name));
}

std::expected<Names, Error> Names::create(int descriptor, bool portable) {
    if (!portable) {
        BulkNames bulk(descriptor);
        auto first = bulk.next_batch();
        // The first batch is already queued inside bulk and moves along with it, so no names are
        // lost.
        if (first) return Names(std::move(bulk));
        const int code = first.error().os_code();
        // Only these codes lead to the stream; other failures go back to the caller.
        if (code != EINVAL && code != EOPNOTSUPP && code != ENOSYS) return std::unexpected(first.error());
        // The file system cannot list in bulk: start over with a stream.
        (void)platform::fs::rewind(descriptor);
    }
    auto stream = PortableNames::open(descriptor);
    if (!stream) return std::unexpected(stream.error());
    return Names(std::move(*stream));
}

std::expected<std::optional<std::string>, Error> Names::next() {
    return std::visit([](auto& reader) { return reader.next(); }, reader_);
}

}  // namespace ov_scan
