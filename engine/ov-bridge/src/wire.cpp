/*
 * Carries values across the bridge as flat bytes. The writer appends to a block it owns and
 * enlarges when needed, until release() hands the block over; the reader checks what it takes
 * against the bytes left. Variable-length data is preceded by a signed 32-bit count. Input that
 * breaks a rule ends in a WireFault holding a full sentence, and finish() belongs after the last
 * argument has been decoded.
 */
#include "ov_bridge/wire.hpp"

#include <new>
#include <string>

#include "ov_base/utf8.hpp"
#include "platform/bridge_runtime/bridge_runtime.hpp"

namespace ov_bridge::wire {

namespace br = platform::bridge_runtime;

// Without the self check, a writer assigned to itself would release the block it is about to keep.
WireWriter& WireWriter::operator=(WireWriter&& other) noexcept {
    if (this != &other) {
        br::release(data_, capacity_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

WireWriter::~WireWriter() { br::release(data_, capacity_); }

void WireWriter::grow(std::size_t more) {
    std::size_t wanted = std::max<std::size_t>(capacity_ * 2, 64);
    // Doubling may not be enough for one large write: with capacity 64, size 60 and 100 more
    // bytes, 128 leaves room for 68, so the block becomes exactly 160. The members change only
    // once the allocation has succeeded.
    if (wanted - size_ < more) wanted = size_ + more;
    std::uint8_t* grown = data_ ? br::reallocate(data_, capacity_, wanted) : br::allocate(wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = wanted;
}

void WireWriter::count(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw WireFault{"a count of " + std::to_string(n) + " does not fit the wire's 32-bit count"};
    number(static_cast<std::int32_t>(n));
}

// Gives the block to the caller together with its used size and leaves the writer empty, so its
// destructor no longer holds that memory.
std::pair<std::uint8_t*, std::size_t> WireWriter::release() noexcept {
    auto out = std::make_pair(std::exchange(data_, nullptr), std::exchange(size_, 0));
    capacity_ = 0;
    return out;
}

void WireReader::ended_early(std::size_t n, std::string_view what) const {
    throw WireFault{"argument buffer ended early: " + std::string(what) + " needs " + std::to_string(n) +
                    " bytes at position " + std::to_string(position_) + ", " + std::to_string(remaining()) + " left"};
}

std::size_t WireReader::count(std::size_t min_bytes, std::string_view what) {
    const auto n = number<std::int32_t>("a count");
    if (n < 0)
        throw WireFault{"impossible capacity: " + std::string(what) + " count " + std::to_string(n) + " is negative"};
    const auto wanted = static_cast<std::size_t>(n);
    // Dividing avoids the overflow a multiplication could have. With 10 bytes left and 4 per
    // element, 10 / 4 is 2, so a count of 3 is refused before the caller reserves for it. A
    // min_bytes of 0 skips the check.
    if (min_bytes > 0 && wanted > remaining() / min_bytes)
        throw WireFault{"impossible capacity: " + std::string(what) + " count " + std::to_string(n) +
                        " cannot fit in the " + std::to_string(remaining()) + " bytes left"};
    return wanted;
}

void WireReader::finish() const {
    // The sign is tested first, since the cast would turn a negative length into a huge position.
    // Unread bytes are a fault too.
    if (data_length_ < 0 || position_ != static_cast<std::size_t>(data_length_))
        throw WireFault{"arguments end at read position " + std::to_string(position_) + " but the data length is " +
                        std::to_string(data_length_)};
}

void WireDecode<std::string>::decode(WireReader& r, std::string& v) {
    const std::size_t n = r.count(1, "text byte");
    const auto* at = reinterpret_cast<const char*>(r.take(n, "a text"));
    const std::string_view bytes(at, n);
    if (const auto bad = ov_base::utf8_error(bytes)) {
        if (bad->length == 0)
            throw WireFault{"text is not UTF-8: incomplete sequence from index " + std::to_string(bad->valid_up_to)};
        throw WireFault{"text is not UTF-8: invalid sequence of " + std::to_string(bad->length) + " bytes from index " +
                        std::to_string(bad->valid_up_to)};
    }
    v.assign(bytes);
}

void enum_fault(std::string_view name, std::int32_t value) {
    throw WireFault{"value " + std::to_string(value) + " is outside the enum " + std::string(name)};
}

}  // namespace ov_bridge::wire
