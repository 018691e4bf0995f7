#pragma once
// Keys of the digest and analysis caches. A key is stored as its compact JSON
// text and lookups compare those texts, so the writers below are the format.

#include <string>
#include <variant>

#include "ov_json/record.hpp"
#include "ov_store/identity.hpp"

namespace ov_store {

struct DigestKey {
    FileIdentity identity;
    std::string digest_version;

    bool operator==(const DigestKey&) const = default;
};

// What a cached analysis describes: a file, or an asset of the photo library.
struct AnalysisIdentity {
    struct File {
        FileIdentity identity;
        bool operator==(const File&) const = default;
    };
    struct PhotoAsset {
        std::string asset_id;
        std::string modification_signature;
        bool operator==(const PhotoAsset&) const = default;
    };
    std::variant<File, PhotoAsset> value;

    static AnalysisIdentity file(FileIdentity id) { return {File{id}}; }
    static AnalysisIdentity photo_asset(std::string asset_id, std::string signature) {
        return {PhotoAsset{std::move(asset_id), std::move(signature)}};
    }
    const File* as_file() const { return std::get_if<File>(&value); }
    const PhotoAsset* as_photo_asset() const { return std::get_if<PhotoAsset>(&value); }

    bool operator==(const AnalysisIdentity&) const = default;
};

struct AnalysisKey {
    AnalysisIdentity identity;
    std::string preprocessing_version;
    std::string provider;
    std::string vision_revision;

    static bool eq(const AnalysisKey& a, const AnalysisKey& b);
    bool operator==(const AnalysisKey& o) const { return eq(*this, o); }
};

// The key texts; they fail only for a text that is not UTF-8.
std::expected<std::string, std::string> key_text(const DigestKey&);
std::expected<std::string, std::string> key_text(const AnalysisKey&);

}  // namespace ov_store

template <>
struct ov_json::RecordTraits<ov_store::DigestKey> {
    using T = ov_store::DigestKey;
    static constexpr std::string_view name = "struct DigestKey";
    static constexpr auto fields =
        std::make_tuple(field("identity", &T::identity), field("digest_version", &T::digest_version));
};

// Tagged by "kind", which comes first when written and may stand anywhere when read.
template <>
struct ov_json::Codec<ov_store::AnalysisIdentity> {
    static void read(Reader& r, ov_store::AnalysisIdentity& v);
    static void write(Writer& w, const ov_store::AnalysisIdentity& v);
};

template <>
struct ov_json::RecordTraits<ov_store::AnalysisKey> {
    using T = ov_store::AnalysisKey;
    static constexpr std::string_view name = "struct AnalysisKey";
    static constexpr auto fields =
        std::make_tuple(field("identity", &T::identity), field("preprocessing_version", &T::preprocessing_version),
                        field("provider", &T::provider), field("vision_revision", &T::vision_revision));
};
