/*
 * Hashes the resources of an asset while their bytes arrive in chunks, keeping a running BLAKE3
 * state and a byte count but none of the bytes. A stream is opened by begin, fed by chunk and
 * closed by end; take then removes the whole asset and answers its streams, with a digest for the
 * closed ones. The drop methods and clear discard streams without a result. All state sits in one
 * map keyed by job and asset, and no lock is taken here, so callers must serialize their calls.
 */
#include "ov_ffi/photo_streams.hpp"

#include <map>
#include <utility>

#include <blake3.h>

#include <ov_base/hex.hpp>

namespace ov_ffi::runtime {

namespace {

struct Resource {
    std::uint64_t byte_count = 0;
    // Has no initializer of its own, so begin runs blake3_hasher_init before any bytes reach it.
    blake3_hasher hasher;
    std::int32_t resource_type = 0;
    bool completed = false;
};

using AssetKey = std::pair<std::string, std::string>;
using Streams = std::map<std::string, Resource, std::less<>>;

AssetKey asset_key(std::string_view job, std::string_view asset) { return {std::string(job), std::string(asset)}; }

}  // namespace

struct ResourceStreams::Impl {
    std::map<AssetKey, Streams> entries;

    // Null when the asset or the key is unknown. The pointer leads into a map node, so opening
    // other streams leaves it valid; erasing its entry does not.
    Resource* find(std::string_view job, std::string_view asset, std::string_view key) {
        auto entry = entries.find(asset_key(job, asset));
        if (entry == entries.end()) return nullptr;
        auto stream = entry->second.find(key);
        return stream == entry->second.end() ? nullptr : &stream->second;
    }
};

ResourceStreams::ResourceStreams() : impl_(std::make_unique<Impl>()) {}
// A moved-from object has no Impl left: it may be destroyed or assigned to, but not called.
ResourceStreams::ResourceStreams(ResourceStreams&&) noexcept = default;
ResourceStreams& ResourceStreams::operator=(ResourceStreams&&) noexcept = default;
ResourceStreams::~ResourceStreams() = default;

Outcome<void> ResourceStreams::begin(std::string_view job, std::string_view asset, std::string_view key,
                                     std::int32_t type) {
    const AssetKey id = asset_key(job, asset);
    auto entry = impl_->entries.find(id);
    if (entry == impl_->entries.end()) {
        // The bound counts assets, not streams, so a known asset can still open further streams
        // when it is reached.
        if (impl_->entries.size() >= kMaxStreamAssets) return refuse("Too many concurrent resource streams");
        entry = impl_->entries.emplace(id, Streams{}).first;
    }
    Streams& streams = entry->second;
    // Tested before operator[] below, which would hand back an existing stream and let the init
    // wipe its hash.
    if (streams.size() >= kMaxStreamsPerAsset || streams.contains(key))
        return refuse("Duplicate/oversized resource manifest");
    Resource& r = streams[std::string(key)];
    blake3_hasher_init(&r.hasher);
    r.resource_type = type;
    return {};
}

Outcome<void> ResourceStreams::chunk(std::string_view job, std::string_view asset, std::string_view key,
                                     std::span<const std::uint8_t> bytes) {
    Resource* r = impl_->find(job, asset, key);
    if (!r) return refuse("Unknown resource");
    if (r->completed) return refuse("Resource already completed");
    std::uint64_t count;
    // The sum goes to a separate variable, so a refused chunk changes neither hash nor count. At a
    // count of 18446744073709551615 one more byte is refused, while an empty chunk still passes.
    if (__builtin_add_overflow(r->byte_count, std::uint64_t{bytes.size()}, &count)) return refuse("Resource too large");
    blake3_hasher_update(&r->hasher, bytes.data(), bytes.size());
    r->byte_count = count;
    return {};
}

Outcome<void> ResourceStreams::end(std::string_view job, std::string_view asset, std::string_view key) {
    Resource* r = impl_->find(job, asset, key);
    if (!r) return refuse("Unknown resource");
    if (r->completed) return refuse("Resource already completed");
    r->completed = true;
    return {};
}

std::optional<std::vector<FinishedResource>> ResourceStreams::take(std::string_view job, std::string_view asset) {
    auto entry = impl_->entries.find(asset_key(job, asset));
    if (entry == impl_->entries.end()) return std::nullopt;
    Streams streams = std::move(entry->second);
    impl_->entries.erase(entry);
    std::vector<FinishedResource> out;
    out.reserve(streams.size());
    for (auto& [key, r] : streams) {
        // A stream that was never ended is reported too, with its count so far and no digest, so
        // the caller can tell it from a finished one.
        FinishedResource f{key, r.resource_type, r.byte_count, r.completed, {}};
        if (r.completed) {
            std::uint8_t digest[BLAKE3_OUT_LEN];
            blake3_hasher_finalize(&r.hasher, digest, sizeof digest);
            f.digest = ov_base::to_hex(digest);
        }
        out.push_back(std::move(f));
    }
    return out;
}

void ResourceStreams::drop_asset(std::string_view job, std::string_view asset) {
    impl_->entries.erase(asset_key(job, asset));
}

void ResourceStreams::drop_job(std::string_view job) {
    std::erase_if(impl_->entries, [&](const auto& e) { return e.first.first == job; });
}

void ResourceStreams::drop_asset_in_every_job(std::string_view asset) {
    std::erase_if(impl_->entries, [&](const auto& e) { return e.first.second == asset; });
}

void ResourceStreams::clear() { impl_->entries.clear(); }

std::size_t ResourceStreams::asset_entries() const { return impl_->entries.size(); }

void ResourceStreams::set_byte_count_for_tests(std::string_view job, std::string_view asset, std::string_view key,
                                               std::uint64_t count) {
    if (Resource* r = impl_->find(job, asset, key)) r->byte_count = count;
}

}  // namespace ov_ffi::runtime
