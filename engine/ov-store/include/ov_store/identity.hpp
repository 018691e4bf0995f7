#pragma once
// Identities, snapshots and recorded parents, as stored inside other records.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ov_json/record.hpp"

namespace ov_store {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    __int128 modified_ns = 0;
    __int128 changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct Snapshot {
    FileIdentity identity;
    std::string fingerprint;  // opaque; compared byte for byte
    std::uint64_t allocated_bytes = 0;
    std::uint64_t entries = 0;

    bool operator==(const Snapshot&) const = default;

    // A rename into or out of the Trash sets a new change time and nothing else.
    bool same_moved_object(const Snapshot& observed) const;
};

struct ParentIdentity {
    std::string path;
    FileIdentity identity;

    bool operator==(const ParentIdentity&) const = default;
};

// What was found at a path when it was last looked at. Never stored.
struct Presence {
    enum Kind { Present, Absent, VolumeUnavailable, Unknown };
    Kind kind = Unknown;
    Snapshot snapshot;  // Present only

    static Presence present(Snapshot s) { return {Present, std::move(s)}; }
    static Presence absent() { return {Absent, {}}; }
    static Presence volume_unavailable() { return {VolumeUnavailable, {}}; }
    static Presence unknown() { return {Unknown, {}}; }
    // VolumeUnavailable and Unknown mean alike: the place cannot be checked now.
    bool checkable() const { return kind == Present || kind == Absent; }
};

// The field adapter of the two times: decimal text of a signed 128-bit count.
namespace nanoseconds {
std::string serialize(__int128 value);
std::expected<__int128, std::string> deserialize(std::string_view text);
}  // namespace nanoseconds

template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
    return ov_json::read<T>(text);
}
// Writing these records cannot fail: every field is a number or a caller's text,
// and a text that is not UTF-8 is refused long before it reaches a record.
std::string to_json(const FileIdentity&);
std::string to_json(const Snapshot&);
std::string to_json(const ParentIdentity&);
nlohmann::json to_tree(const FileIdentity&);
nlohmann::json to_tree(const Snapshot&);
nlohmann::json to_tree(const ParentIdentity&);

}  // namespace ov_store

template <>
struct ov_json::RecordTraits<ov_store::FileIdentity> {
    using T = ov_store::FileIdentity;
    static constexpr std::string_view name = "struct FileIdentity";
    static constexpr auto fields = std::make_tuple(
        field("device", &T::device), field("inode", &T::inode), field("mode", &T::mode), field("links", &T::links),
        field("size", &T::size), field("modified_ns", &T::modified_ns), field("changed_ns", &T::changed_ns));
};
template <>
struct ov_json::RecordTraits<ov_store::Snapshot> {
    using T = ov_store::Snapshot;
    static constexpr std::string_view name = "struct Snapshot";
    static constexpr auto fields =
        std::make_tuple(field("identity", &T::identity), field("fingerprint", &T::fingerprint),
                        field("allocated_bytes", &T::allocated_bytes), field("entries", &T::entries));
};
template <>
struct ov_json::RecordTraits<ov_store::ParentIdentity> {
    using T = ov_store::ParentIdentity;
    static constexpr std::string_view name = "struct ParentIdentity";
    static constexpr auto fields = std::make_tuple(field("path", &T::path), field("identity", &T::identity));
};
