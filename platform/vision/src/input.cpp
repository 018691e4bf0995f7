/*
 * Serves byte ranges of a photo from memory or through a callback, and adds a read-ahead buffer
 * for decoders that read in small steps. Input::read does the bounded copying and the other Input
 * reads build on it. BufferedReader keeps a position and one piece of the file, refilled when the
 * position leaves it.
 */
#include "input.hpp"

#include <algorithm>
#include <cstring>

namespace platform::vision::detail {

std::shared_ptr<const Input> Input::over(std::vector<std::uint8_t> bytes) {
    auto input = std::make_shared<Input>();
    input->size_ = bytes.size();
    input->memory_ = std::move(bytes);
    return input;
}

std::shared_ptr<const Input> Input::over(ReadCallback read, std::uint64_t size) {
    auto input = std::make_shared<Input>();
    input->read_ = std::move(read);
    input->size_ = size;
    return input;
}

std::size_t Input::read(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= size_) return 0;
    // Cannot wrap, since offset is below size_ here. With 100 bytes, offset 90 and room for 64,
    // wanted is 10.
    const std::size_t wanted = std::size_t(std::min<std::uint64_t>(into.size(), size_ - offset));
    if (!read_) {
        std::memcpy(into.data(), memory_.data() + offset, wanted);
        return wanted;
    }
    std::size_t filled = 0;
    try {
        while (filled < wanted) {
            // A request for 150000 bytes asks for 65536, 65536 and 18928. A short answer is
            // continued from where it ended; 0, or more than was asked for, ends the read.
            const std::size_t piece = std::min(wanted - filled, kReadPiece);
            const std::size_t got = read_(offset + filled, into.subspan(filled, piece));
            if (got == 0 || got > piece) break;
            filled += got;
        }
    } catch (...) {
        // A reader that throws has failed its read like one that answers 0.
    }
    return filled;
}

bool Input::read_exact(std::uint64_t offset, std::span<std::uint8_t> into) const {
    return read(offset, into) == into.size();
}

std::optional<std::vector<std::uint8_t>> Input::bytes_at(std::uint64_t offset, std::size_t count) const {
    // Compared by subtraction so that offset + count cannot overflow, and before allocating, so a
    // huge count costs no memory.
    if (offset > size_ || count > size_ - offset) return std::nullopt;
    std::vector<std::uint8_t> out(count);
    if (!read_exact(offset, out)) return std::nullopt;
    return out;
}

// Does not move the position: without a seek or read, the next call returns the same bytes. The
// span is valid until the buffer is refilled.
std::span<const std::uint8_t> BufferedReader::next_piece() {
    if (position_ < start_ || position_ >= start_ + buffer_.size()) {
        buffer_.resize(kReadPiece);
        start_ = position_;
        // Shrunk to what was really read, so a failed read leaves the buffer empty and the next
        // call tries again.
        buffer_.resize(input_.read(position_, buffer_));
    }
    const auto held = std::span<const std::uint8_t>(buffer_).subspan(std::size_t(position_ - start_));
    return held;
}

bool BufferedReader::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset >= start_ && offset - start_ <= buffer_.size() && into.size() <= buffer_.size() - (offset - start_)) {
        std::memcpy(into.data(), buffer_.data() + (offset - start_), into.size());
        return true;
    }
    return input_.read_exact(offset, into);
}

std::size_t BufferedReader::read(std::span<std::uint8_t> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const std::size_t left = into.size() - filled;
        const bool held = position_ >= start_ && position_ < start_ + buffer_.size();
        // Reads straight into the caller's memory, sparing a copy. Input::read has already gone as
        // far as it could, so there is no further round.
        if (!held && left >= kReadPiece) {
            const std::size_t got = input_.read(position_, into.subspan(filled));
            filled += got;
            position_ += got;
            break;
        }
        const auto piece = next_piece();
        if (piece.empty()) break;
        const std::size_t n = std::min(left, piece.size());
        std::memcpy(into.data() + filled, piece.data(), n);
        filled += n;
        position_ += n;
    }
    return filled;
}

}  // namespace platform::vision::detail
