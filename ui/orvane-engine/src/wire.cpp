/*
 * Bounds-checked reading and writing of binary replies and arguments. The Reader moves one
 * position forward through its bytes, and finish proves at the end that nothing is left over. The
 * Writer appends to a buffer that a callback may enlarge. A text crosses as a 32-bit count
 * followed by its UTF-8 bytes.
 */
#include "orvane_engine/wire.hpp"

#include <algorithm>
#include <limits>

#include "ov_base/utf8.hpp"

namespace orvane_engine::wire {

const std::uint8_t* Reader::take(std::size_t n, std::string_view what) {
    if (remaining() < n)
        throw WireError("reply ended early: " + std::string(what) + " needs " + std::to_string(n) + " bytes at " +
                        std::to_string(position_) + ", " + std::to_string(remaining()) + " left");
    const std::uint8_t* at = bytes_.data() + position_;
    position_ += n;
    return at;
}

// Zero and negative counts both read as an empty collection. Dividing the bytes left, rather than
// multiplying the count, cannot overflow: with 10 bytes left and min_bytes 4, a count of 2 passes
// and 3 throws.
std::size_t Reader::count(std::size_t min_bytes, std::string_view what) {
    const auto n = number<std::int32_t>("a count");
    if (n <= 0) return 0;
    const auto wanted = static_cast<std::size_t>(n);
    if (min_bytes > 0 && wanted > remaining() / min_bytes)
        throw WireError(std::string(what) + " count " + std::to_string(n) + " cannot fit in the " +
                        std::to_string(remaining()) + " bytes left");
    return wanted;
}

void Reader::finish() const {
    if (position_ != bytes_.size())
        throw WireError("reply has " + std::to_string(bytes_.size() - position_) + " bytes after its value");
}

void Writer::count(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw WireError("a count of " + std::to_string(n) + " does not fit the wire's 32-bit count");
    number(static_cast<std::int32_t>(n));
}

void Writer::reserve(std::size_t more) {
    const std::size_t need = static_cast<std::size_t>(size_) + more;
    if (need <= static_cast<std::size_t>(capacity_)) return;
    constexpr std::size_t limit = std::numeric_limits<std::int32_t>::max();
    if (need > limit) throw WireError("the arguments do not fit a 32-bit buffer");
    // Doubling spares repeated small writes a growth each time: capacity 8, size 6 and 5 more
    // bytes need 11, so 16 is asked for.
    const std::size_t wanted = std::min(limit, std::max(static_cast<std::size_t>(capacity_) * 2, need));
    std::uint8_t* grown = grow_ ? grow_(data_, capacity_, static_cast<std::int32_t>(wanted)) : nullptr;
    if (grown == nullptr) throw WireError("no memory for " + std::to_string(wanted) + " argument bytes");
    data_ = grown;
    capacity_ = static_cast<std::int32_t>(wanted);
}

MemoryWriter::MemoryWriter()
    : memory_(8),
      writer_(memory_.data(), 8, [this](std::uint8_t*, std::int32_t, std::int32_t capacity) {
          // resize keeps the bytes already written but may move them, so the new address goes back
          // to the writer.
          memory_.resize(static_cast<std::size_t>(capacity));
          return memory_.data();
      }) {}

std::vector<std::uint8_t> MemoryWriter::bytes() const {
    return std::vector<std::uint8_t>(memory_.begin(), memory_.begin() + writer_.size());
}

void read(Reader& r, std::string& v) {
    const std::size_t n = r.count(1, "text byte");
    const auto* at = reinterpret_cast<const char*>(r.take(n, "a text"));
    const std::string_view text(at, n);
    // Checked before the assign, so v keeps its old text when this throws.
    if (const auto bad = ov_base::utf8_error(text))
        throw WireError("text is not UTF-8 from byte " + std::to_string(bad->valid_up_to));
    v.assign(text);
}

void write(Writer& w, std::string_view v) {
    w.count(v.size());
    w.bytes(v.data(), v.size());
}

}  // namespace orvane_engine::wire
