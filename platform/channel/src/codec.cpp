/*
 * Turns a Value into tagged bytes and back. Writer and Reader mirror each other: a type byte, then
 * for sized kinds a count, then padding where numbers need it, then the contents, with lists and
 * maps recursing through value(). Padding counts from the start of the whole buffer, so both sides
 * must see the same start. Errors carry the offset at which work stopped, and both sides refuse
 * lists and maps nested past a limit.
 */
#include "platform/channel/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "ov_base/utf8.hpp"

namespace platform::channel {
namespace {

static_assert(std::endian::native == std::endian::little, "the codec writes host order");

// The writer and the reader share these numbers, so changing one changes the byte format. There is
// no 5: the reader refuses it as an unknown type.
enum Type : std::uint8_t {
    t_null = 0,
    t_true = 1,
    t_false = 2,
    t_int32 = 3,
    t_int64 = 4,
    t_real = 6,
    t_string = 7,
    t_bytes = 8,
    t_int32_list = 9,
    t_int64_list = 10,
    t_float64_list = 11,
    t_list = 12,
    t_map = 13,
    t_float32_list = 14,
};

// Most channel text is ASCII: check eight bytes at a time before the full
// sequence rules.
bool valid_text(const char* data, std::size_t size) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        // One test covers the top bits of all eight bytes. On a hit, i still points at the start
        // of this word, and the loop below finds the exact byte.
        if (word & 0x8080808080808080ULL) break;
    }
    // Bytes before i are all ASCII, so the first byte with its top bit set begins a character and
    // the full check can start there. The same loop handles the last few bytes that do not fill a
    // word.
    for (; i < size; ++i)
        if (static_cast<unsigned char>(data[i]) & 0x80) return ov_base::valid_utf8(std::string_view(data + i, size - i));
    return true;
}

class Writer {
public:
    Writer(Bytes& out, std::size_t limit) : out_(out), limit_(limit) {}

    // Appends one value to the output. On failure, bytes already written stay there, so a caller
    // must not use the buffer after an error. The depth rises by one for each list or map around
    // the value.
    std::expected<void, CodecError> value(const Value& v, std::size_t depth) {
        switch (v.kind()) {
        case Kind::null: out_.push_back(t_null); return {};
        case Kind::boolean: out_.push_back(*v.get_bool() ? t_true : t_false); return {};
        case Kind::int32:
        case Kind::int64: {
            const auto n = *v.get_int();
            // The number's size picks the type, not its kind: 5 held as an int64 is written as an
            // int32, while 2147483648 needs the int64 form.
            if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
                out_.push_back(t_int32);
                put(static_cast<std::int32_t>(n));
            } else {
                out_.push_back(t_int64);
                put(n);
            }
            return {};
        }
        case Kind::uint64: {
            const std::uint64_t n = *v.get_uint64();
            // the codec has no unsigned type: past the signed range the value would change
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return fail("Native presentation cannot represent this unsigned value.");
            // Goes through the signed case, so a small unsigned number also takes the four byte
            // form.
            return value(Value::int64(static_cast<std::int64_t>(n)), depth);
        }
        case Kind::real:
            out_.push_back(t_real);
            // The type byte comes before the padding. At the start of a buffer that gives one type
            // byte, seven zero bytes and the number at offset 8.
            align(8);
            put(*v.get_real());
            return {};
        case Kind::string: {
            const auto& s = *v.get_string();
            // Checked before the type byte is written, so the error offset is where this value
            // would have begun.
            if (!valid_text(s.data(), s.size())) return fail("text is not UTF-8");
            out_.push_back(t_string);
            if (auto r = size(s.size()); !r) return r;
            raw(s.data(), s.size());
            return {};
        }
        case Kind::bytes: {
            const auto& b = *v.get_bytes();
            out_.push_back(t_bytes);
            if (auto r = size(b.size()); !r) return r;
            raw(b.data(), b.size());
            return {};
        }
        case Kind::int32_list: return numbers(t_int32_list, *v.get_int32_list(), 4);
        case Kind::int64_list: return numbers(t_int64_list, *v.get_int64_list(), 8);
        case Kind::float32_list: return numbers(t_float32_list, *v.get_float32_list(), 4);
        case Kind::float64_list: return numbers(t_float64_list, *v.get_float64_list(), 8);
        case Kind::list: {
            // Just lists and maps test the limit. With a limit of 2, a list in a list passes and
            // may hold plain values at depth 2, but a third list inside is refused.
            if (depth >= limit_) return fail("values nest too deeply");
            const auto& list = *v.get_list();
            out_.push_back(t_list);
            if (auto r = size(list.size()); !r) return r;
            for (const auto& item : list)
                if (auto r = value(item, depth + 1); !r) return r;
            return {};
        }
        case Kind::map: {
            if (depth >= limit_) return fail("values nest too deeply");
            const auto& map = *v.get_map();
            out_.push_back(t_map);
            if (auto r = size(map.size()); !r) return r;
            // Keys are written as full values, so they need not be text. Entries keep the map's
            // order.
            for (const auto& entry : map) {
                if (auto r = value(entry.key, depth + 1); !r) return r;
                if (auto r = value(entry.value, depth + 1); !r) return r;
            }
            return {};
        }
        }
        return fail("unknown value kind");
    }

private:
    std::unexpected<CodecError> fail(const char* message) const {
        return std::unexpected(CodecError{message, out_.size()});
    }

    template <class T>
    void put(T n) {
        raw(&n, sizeof n);
    }

    void raw(const void* data, std::size_t count) {
        const auto at = out_.size();
        out_.resize(at + count);
        // The data pointer of an empty vector may be null, which memcpy does not allow even for
        // zero bytes.
        if (count) std::memcpy(out_.data() + at, data, count);
    }

    // Pads with zeros up to a multiple of the given size: with 10 bytes written and 8 asked for,
    // the remainder is 2 and 6 zeros follow.
    void align(std::size_t to) {
        const auto mod = out_.size() % to;
        if (mod) out_.resize(out_.size() + (to - mod), 0);
    }

    // Counts below 254 take one byte. 254 announces two more bytes and 255 four more: 300 becomes
    // 254, 44, 1. Reader::size() must use the same bounds.
    std::expected<void, CodecError> size(std::size_t n) {
        if (n < 254) {
            out_.push_back(static_cast<std::uint8_t>(n));
        } else if (n <= 0xFFFF) {
            out_.push_back(254);
            put(static_cast<std::uint16_t>(n));
        } else if (n <= 0xFFFFFFFFULL) {
            out_.push_back(255);
            put(static_cast<std::uint32_t>(n));
        } else {
            return fail("a size passes 2^32 - 1");
        }
        return {};
    }

    template <class T>
    std::expected<void, CodecError> numbers(std::uint8_t type, const std::vector<T>& list, std::size_t alignment) {
        out_.push_back(type);
        if (auto r = size(list.size()); !r) return r;
        // The padding is written for an empty list too, because the reader skips it before it
        // looks at the count.
        align(alignment);
        raw(list.data(), list.size() * sizeof(T));
        return {};
    }

    Bytes& out_;
    std::size_t limit_;
};

// Reads values from a span, moving at_ forward. It relies on at_ not passing the end of the span:
// decode_at() checks the starting offset, and the reads below check what is left before they move.
class Reader {
public:
    Reader(std::span<const std::uint8_t> in, std::size_t at, std::size_t limit) : in_(in), at_(at), limit_(limit) {}

    std::expected<Value, CodecError> value(std::size_t depth) {
        if (at_ >= in_.size()) return fail("truncated: a value is missing");
        const auto type = in_[at_++];
        switch (type) {
        case t_null: return Value();
        case t_true: return Value(true);
        case t_false: return Value(false);
        case t_int32: {
            std::int32_t n;
            if (!get(n)) return fail("truncated int32");
            return Value(n);
        }
        case t_int64: {
            std::int64_t n;
            if (!get(n)) return fail("truncated int64");
            return Value::int64(n);
        }
        case t_real: {
            double d;
            // The order matters: the padding must be skipped before the number is read, and get()
            // must not run when the padding itself is cut short.
            if (!skip_alignment(8) || !get(d)) return fail("truncated real");
            return Value(d);
        }
        case t_string: {
            auto n = size();
            if (!n) return std::unexpected(n.error());
            // Checked before the text is looked at, because the count comes from the input and may
            // be larger than what is left.
            if (!has(*n)) return fail("a string runs past the end");
            const auto* data = reinterpret_cast<const char*>(in_.data() + at_);
            if (!valid_text(data, *n)) return fail("text is not UTF-8");
            std::string s(data, *n);
            at_ += *n;
            return Value(std::move(s));
        }
        case t_bytes: {
            auto n = size();
            if (!n) return std::unexpected(n.error());
            if (!has(*n)) return fail("bytes run past the end");
            Bytes b(in_.begin() + static_cast<std::ptrdiff_t>(at_), in_.begin() + static_cast<std::ptrdiff_t>(at_ + *n));
            at_ += *n;
            return Value(std::move(b));
        }
        case t_int32_list: return numbers<std::int32_t>(4);
        case t_int64_list: return numbers<std::int64_t>(8);
        case t_float32_list: return numbers<float>(4);
        case t_float64_list: return numbers<double>(8);
        case t_list: {
            if (depth >= limit_) return fail("values nest too deeply");
            auto n = size();
            if (!n) return std::unexpected(n.error());
            // Every value takes at least one byte.
            if (!has(*n)) return fail("a list runs past the end");
            List list;
            list.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto item = value(depth + 1);
                // The inner error is passed up unchanged, so its offset points into the nested
                // value and not at the list.
                if (!item) return item;
                list.push_back(std::move(*item));
            }
            return Value(std::move(list));
        }
        case t_map: {
            if (depth >= limit_) return fail("values nest too deeply");
            auto n = size();
            if (!n) return std::unexpected(n.error());
            // An entry takes at least two bytes, one for the key and one for the value, so 5 bytes
            // left allow at most 2 entries.
            if (*n > (in_.size() - at_) / 2) return fail("a map runs past the end");
            Map map;
            map.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto key = value(depth + 1);
                if (!key) return key;
                auto item = value(depth + 1);
                if (!item) return item;
                // Appended without a search for the key. If the input repeats a key, both entries
                // stay and a lookup by key finds the first.
                map.append(std::move(*key), std::move(*item));
            }
            return Value(std::move(map));
        }
        default:
            // Steps back so that the error offset names the unknown byte itself.
            --at_;
            return fail("unknown type byte");
        }
    }

    std::size_t offset() const noexcept { return at_; }

private:
    std::unexpected<CodecError> fail(const char* message) const {
        return std::unexpected(CodecError{message, at_});
    }

    // Subtracting from the size cannot wrap, since at_ stays within the input, whereas adding n to
    // at_ could overflow.
    bool has(std::size_t n) const noexcept { return n <= in_.size() - at_; }

    template <class T>
    bool get(T& n) {
        if (!has(sizeof n)) return false;
        // A copy instead of a cast, because plain int32 and int64 values are not padded and may
        // lie at any address.
        std::memcpy(&n, in_.data() + at_, sizeof n);
        at_ += sizeof n;
        return true;
    }

    // Mirrors Writer::align(), counting from the start of the span and not from where this reader
    // began. The padding bytes are skipped without looking at their contents.
    bool skip_alignment(std::size_t to) {
        const auto mod = at_ % to;
        if (!mod) return true;
        if (!has(to - mod)) return false;
        at_ += to - mod;
        return true;
    }

    std::expected<std::size_t, CodecError> size() {
        if (!has(1)) return fail("truncated size");
        const auto first = in_[at_++];
        if (first < 254) return first;
        if (first == 254) {
            std::uint16_t n;
            if (!get(n)) return fail("truncated size");
            return n;
        }
        std::uint32_t n;
        if (!get(n)) return fail("truncated size");
        return n;
    }

    template <class T>
    std::expected<Value, CodecError> numbers(std::size_t alignment) {
        auto n = size();
        if (!n) return std::unexpected(n.error());
        if (!skip_alignment(alignment)) return fail("a number list runs past the end");
        // Dividing what is left avoids an overflow in count times element size. With 20 bytes
        // left, at most 2 doubles are accepted.
        if (*n > (in_.size() - at_) / sizeof(T)) return fail("a number list runs past the end");
        std::vector<T> list(*n);
        if (*n) std::memcpy(list.data(), in_.data() + at_, *n * sizeof(T));
        at_ += *n * sizeof(T);
        return Value(std::move(list));
    }

    std::span<const std::uint8_t> in_;
    std::size_t at_;
    std::size_t limit_;
};

}  // namespace

// Appends to what the buffer already holds, and the padding counts those earlier bytes. That is
// how several values share one message.
std::expected<void, CodecError> encode_into(const Value& value, Bytes& out, std::size_t nesting_limit) {
    return Writer(out, nesting_limit).value(value, 0);
}

std::expected<Bytes, CodecError> encode(const Value& value, std::size_t nesting_limit) {
    Bytes out;
    if (auto r = encode_into(value, out, nesting_limit); !r) return std::unexpected(r.error());
    return out;
}

std::expected<Value, CodecError> decode_at(std::span<const std::uint8_t> bytes, std::size_t& offset,
                                           std::size_t nesting_limit) {
    // The reader subtracts its position from the size, which would wrap for an offset past the
    // end. An offset equal to the size passes here and is reported by the reader as a missing
    // value.
    if (offset > bytes.size()) return std::unexpected(CodecError{"offset past the end", offset});
    Reader reader(bytes, offset, nesting_limit);
    auto value = reader.value(0);
    // The offset moves past the value on success and stays put on failure.
    if (value) offset = reader.offset();
    return value;
}

std::expected<Value, CodecError> decode(std::span<const std::uint8_t> bytes, std::size_t nesting_limit) {
    std::size_t offset = 0;
    auto value = decode_at(bytes, offset, nesting_limit);
    // A buffer must hold exactly one value here; decode_at() is for several in a row.
    if (value && offset != bytes.size()) return std::unexpected(CodecError{"bytes left after the value", offset});
    return value;
}

}  // namespace platform::channel
