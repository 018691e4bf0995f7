#pragma once
// JSON forms of the file engine's records, read and written by the record
// layer: every field required, unknown members skipped.

#include <ov_json/record.hpp>

#include "ov_native/model.hpp"

template <>
struct ov_json::RecordTraits<ov_native::OVIdentity> {
    using T = ov_native::OVIdentity;
    static constexpr std::string_view name = "struct OVIdentity";
    static constexpr auto fields = std::make_tuple(
        field("device", &T::device), field("inode", &T::inode), field("mode", &T::mode), field("links", &T::links),
        field("size", &T::size), field("modified", &T::modified), field("nanos", &T::nanos),
        field("changed", &T::changed), field("changeNanos", &T::change_nanos));
};

template <>
struct ov_json::RecordTraits<ov_native::OVSnapshot> {
    using T = ov_native::OVSnapshot;
    static constexpr std::string_view name = "struct OVSnapshot";
    static constexpr auto fields = std::make_tuple(field("root", &T::root), field("fingerprint", &T::fingerprint),
                                                   field("bytes", &T::bytes), field("count", &T::count));
};

template <>
struct ov_json::RecordTraits<ov_native::OVAccessLocation> {
    using T = ov_native::OVAccessLocation;
    static constexpr std::string_view name = "struct OVAccessLocation";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("title", &T::title), field("path", &T::path),
                        field("kind", &T::kind), field("advanced", &T::advanced));
};

#include "ov_native/history.hpp"

template <>
struct ov_json::RecordTraits<ov_native::OVHistoryItem> {
    using T = ov_native::OVHistoryItem;
    static constexpr std::string_view name = "struct OVHistoryItem";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("original", &T::original), field("trash", &T::trash), field("bytes", &T::bytes),
        field("state", &T::state), field("trashIdentity", &T::trash_identity, kMayBeMissing | kOmitWhenEmpty),
        field("tree", &T::tree, kMayBeMissing | kOmitWhenEmpty));
};

template <>
struct ov_json::RecordTraits<ov_native::OVHistorySession> {
    using T = ov_native::OVHistorySession;
    static constexpr std::string_view name = "struct OVHistorySession";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("created", &T::created), field("items", &T::items),
                        field("kind", &T::kind, kMayBeMissing | kOmitWhenEmpty));
};
