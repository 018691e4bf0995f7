#pragma once
// The bytes of one photo file, read on demand: from memory, or through the
// caller's read callback in pieces of at most 64 KiB, so a file that is only
// reachable through a checked reader is never gathered whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/vision/image.hpp"

namespace platform::vision::detail {

inline constexpr std::size_t kReadPiece = 64 * 1024;

class Input {
public:
    static std::shared_ptr<const Input> over(std::vector<std::uint8_t> bytes);
    static std::shared_ptr<const Input> over(ReadCallback read, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    // Up to into.size() bytes from `offset`; fewer at the end of the data or
    // when a read fails (a failed read stops there).
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) const;
    // All of into, or false.
    bool read_exact(std::uint64_t offset, std::span<std::uint8_t> into) const;
    // `count` bytes from `offset`, or none when they cannot all be read.
    std::optional<std::vector<std::uint8_t>> bytes_at(std::uint64_t offset, std::size_t count) const;

private:
    std::vector<std::uint8_t> memory_;
    ReadCallback read_;
    std::uint64_t size_ = 0;
};

// Sequential reads with one piece of read-ahead, for decoders that ask for a
// few bytes at a time; a request of a whole piece or more bypasses the buffer.
class BufferedReader {
public:
    explicit BufferedReader(const Input& input) : input_(input) {}
    std::uint64_t position() const { return position_; }
    std::uint64_t size() const { return input_.size(); }
    void seek(std::uint64_t position) { position_ = position; }
    // Up to into.size() bytes at the position, which moves past them.
    std::size_t read(std::span<std::uint8_t> into);
    // The next piece as the buffer holds it (empty at the end or on a failed read).
    std::span<const std::uint8_t> next_piece();
    // All of into from `offset`: from the piece held when it holds them,
    // else read on their own, leaving the piece as it is.
    bool read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into);

private:
    const Input& input_;
    std::uint64_t position_ = 0;
    std::uint64_t start_ = 0;  // file offset of buffer_[0]
    std::vector<std::uint8_t> buffer_;
};

}  // namespace platform::vision::detail
