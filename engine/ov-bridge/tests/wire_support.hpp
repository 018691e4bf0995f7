#pragma once
// Byte helpers for the codec's tests.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ov_bridge/api/types.hpp"

namespace ov_bridge::testing {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes encoded(const T& v) {
    wire::WireWriter w;
    wire::encode(w, v);
    return Bytes(w.data(), w.data() + w.size());
}

// Decodes one T from `bytes` and runs the end check against `data_length`
// (all of the bytes unless given); the fault's text on failure.
template <class T>
std::expected<T, std::string> decoded(const Bytes& bytes, std::int32_t data_length = -1) {
    try {
        wire::WireReader r(bytes.data(), static_cast<std::int32_t>(bytes.size()),
                           data_length < 0 ? static_cast<std::int32_t>(bytes.size()) : data_length);
        T v{};
        wire::decode(r, v);
        r.finish();
        return v;
    } catch (const wire::WireFault& f) {
        return std::unexpected(f.text);
    }
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace ov_bridge::testing
