// The push sink of the photo adapters: metadata enriched with the analysis
// provenance and the preview path, previews written when the pixels arrive,
// cached-analysis marks and announced resource counts. The plugin lock guards
// the three maps and is never held across an engine call, a folder creation,
// hashing or a file write.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <png.h>
#include <nlohmann/json.hpp>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/shim.h"
#include "ov_base/hex.hpp"
#include "ov_base/os_error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/files.hpp"

namespace orvane_engine {

namespace {

using nlohmann::json;
using ov_apple::Failure;
using ov_apple::OVAppleError;
using ov_apple::PlatformError;
namespace pfs = platform::fs;

constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";
// At four bytes a pixel the largest picture let in is 4096 × 4096 × 4 = 67108864 bytes.
// sinkObservation checks both sides against this before it multiplies them.
constexpr std::int64_t kMaximumSide = 4096;
// The folder under the home, one component at a time, never through a link.
constexpr const char* kPreviewFolder[] = {"Library", "Application Support", "Orvane", "Engine", "Thumbnails"};

std::unexpected<Failure> posix(int error) {
    return std::unexpected(Failure(PlatformError{std::string(kPosixDomain), error, ov_base::os_error_description(error)}));
}

// One failure for three cases: text that does not parse, a bare value such as `3` at the top, and
// a record that cannot be written back as text.
std::unexpected<Failure> unreadable_json() {
    return std::unexpected(Failure(PlatformError{"NSCocoaErrorDomain", 3840,
                                                 "The data couldn't be read because it isn't in the correct format."}));
}

// An object or an array at the top; anything else is a parse failure.
ov_apple::Result<json> parse_top_level(std::string_view text) {
    // The last argument turns exceptions off, so bad text comes back as a discarded value and has
    // to be tested for.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return unreadable_json();
    return value;
}

// Works on the text alone and touches no disk. It has to walk the same component list as
// open_preview_folder, or the path told to the engine would not be the folder written to. A home
// of "/Users/a/" gets no second slash before "Library".
std::string folder_path(const std::string& home) {
    std::string path = home;
    for (const char* name : kPreviewFolder) {
        if (!path.ends_with('/')) path += '/';
        path += name;
    }
    return path;
}

// The preview folder, made private (0700) where it is new.
ov_apple::Result<pfs::UniqueFd> open_preview_folder(const std::string& home) {
    // The home itself may sit behind a link of the system's; below it nothing is followed.
    auto folder = pfs::open_following(home, O_RDONLY | O_DIRECTORY);
    if (!folder) return posix(folder.error().value);
    // Each component is made and then opened relative to the descriptor of the one above it, so
    // the path is never resolved again from the root on the way down.
    for (const char* name : kPreviewFolder) {
        // EEXIST is the usual case after the first preview. An existing folder keeps the mode it
        // has, and what the name stands for is left to the open that follows.
        if (auto made = pfs::make_directory_at(folder->get(), name, 0700); !made && made.error().value != EEXIST)
            return posix(made.error().value);
        auto next = pfs::open_directory_at(folder->get(), name);
        if (!next) return posix(next.error().value);
        folder = std::move(next);
    }
    return std::move(*folder);
}

// Straight-alpha RGBA PNG of premultiplied pixels.
ov_apple::Result<std::string> encode_png(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
    // Stays empty for an opaque picture. `pixels` then still points at the caller's buffer, which
    // must outlive both libpng calls.
    std::vector<std::uint8_t> straight;
    const std::uint8_t* pixels = rgba.data();
    // Starts at 3, the alpha byte of the first pixel. The first alpha below 255 converts the whole
    // picture from its start, and the loop then ends.
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] == 255) continue;
        // Only a picture with some transparency pays for the copy.
        straight.assign(rgba.begin(), rgba.end());
        for (std::size_t p = 0; p + 3 < straight.size(); p += 4) {
            // Adding a / 2 rounds to the nearest value: a channel of 64 under alpha 128 gives
            // (16320 + 64) / 128 = 128. A channel above its alpha, say 200 under 100, would give
            // 510 and is held at 255. Alpha 0 would divide by zero, so those pixels become black.
            const unsigned a = straight[p + 3];
            for (int c = 0; c < 3; ++c)
                straight[p + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (straight[p + c] * 255u + a / 2) / a));
        }
        pixels = straight.data();
        break;
    }
    png_image image;
    // libpng's simplified interface expects a zeroed structure with the version set before the
    // first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    // A preview is rewritten with every analysis; speed over the last bytes.
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    // With no buffer this call only measures and leaves the needed bytes in `size`. The row stride
    // of 0 means rows packed without padding, so `rgba` must hold exactly width × height × 4
    // bytes, which sinkObservation has checked.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, nullptr) || size == 0) {
        png_image_free(&image);
        return std::unexpected(Failure(OVAppleError::invalidImage()));
    }
    std::string png(size, '\0');
    const bool written = png_image_write_to_memory(&image, png.data(), &size, 0, pixels, 0, nullptr);
    // Released before the result is looked at, so both outcomes free it.
    png_image_free(&image);
    if (!written) return std::unexpected(Failure(OVAppleError::invalidImage()));
    png.resize(size);
    return png;
}

// Takes an entry only if both fields are integers, the index from 0 to INT64_MAX and the type
// within 32 signed bits. A number such as 1.0 is refused. On false the outputs mean nothing: the
// index may already be set when the type is refused.
bool valid_manifest_entry(const json& entry, std::int64_t& index, std::int32_t& type) {
    const auto i = entry.find("index");
    const auto t = entry.find("type");
    if (i == entry.end() || t == entry.end() || !i->is_number_integer() || !t->is_number_integer()) return false;
    // The parser stores a number without a minus sign as unsigned, so 9223372036854775808 arrives
    // here and must be refused before the cast would turn it negative.
    if (i->is_number_unsigned()) {
        if (i->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
        index = std::int64_t(i->get<std::uint64_t>());
    } else {
        index = i->get<std::int64_t>();
    }
    if (index < 0) return false;
    if (t->is_number_unsigned()) {
        if (t->get<std::uint64_t>() > std::uint64_t(INT32_MAX)) return false;
        type = std::int32_t(t->get<std::uint64_t>());
        return true;
    }
    // Only negative types from parsed text get this far, and they are accepted down to INT32_MIN.
    const std::int64_t wide = t->get<std::int64_t>();
    if (wide < INT32_MIN || wide > INT32_MAX) return false;
    type = std::int32_t(wide);
    return true;
}

// The one key for previewPaths, manifests and cachedAssets: job "j1" and asset "a1" give "j1|a1".
std::string asset_key(const std::string& job, const std::string& asset) { return job + "|" + asset; }

}  // namespace

std::string OrvaneEnginePlugin::previewFolder() const { return folder_path(environment_.home_path); }

// The first successful call for a job and asset settles the path, and later calls get it back
// whatever signature they pass. That is how sinkObservation, which has no signature, reaches the
// file that sinkMetadata named. The job is not part of the hash, so another job with the same
// asset and signature shares the preview.
ov_apple::Result<std::string> OrvaneEnginePlugin::previewURL(const std::string& job, const std::string& asset,
                                                             const std::optional<std::string>& signature) {
    const std::string key = asset_key(job, asset);
    {
        std::lock_guard guard(lock);
        if (const auto found = previewPaths.find(key); found != previewPaths.end()) return found->second;
    }
    // Opened only so that the folder exists before a path into it is remembered; a failure here
    // leaves the map untouched.
    if (auto folder = open_preview_folder(environment_.home_path); !folder) return std::unexpected(folder.error());
    const auto digest = platform::crypto::sha256(asset + "|" + signature.value_or("unknown"));
    if (!digest) return std::unexpected(Failure(PlatformError{"OrvaneEngine.Preview", 1, digest.error().message}));
    std::string path = previewFolder() + "/" + ov_base::to_hex(*digest) + ".png";
    std::lock_guard guard(lock);
    previewPaths[key] = path;
    return path;
}

ov_apple::OVApplePushSink OrvaneEnginePlugin::sink() {
    namespace oa = ov_apple;
    using Bytes = oa::OVApplePushSink::Bytes;
    // The callbacks that need the plugin hold a plain `this`, so the sink must not be called once
    // the plugin is gone.
    return oa::OVApplePushSink(
        [this](const std::string& job, const std::string& asset, std::string_view metadata) {
            return sinkMetadata(job, asset, metadata);
        },
        [this](const std::string& job, const std::string& asset, Bytes rgba, std::int64_t width, std::int64_t height,
               std::string_view signal_json) { return sinkObservation(job, asset, rgba, width, height, signal_json); },
        [this](const std::string& job, const std::string& asset, std::string_view manifest) {
            return sinkBeginResources(job, asset, manifest);
        },
        [](const std::string& job, const std::string& asset, std::int64_t index, Bytes chunk) -> oa::Result<> {
            return status(resource(job, asset, index,
                                   [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* a, std::size_t al,
                                       const std::uint8_t* k, std::size_t kl) {
                                       return ovp_resource_chunk(j, jl, a, al, k, kl, chunk.data(), chunk.size());
                                   }));
        },
        [](const std::string& job, const std::string& asset, std::int64_t index) -> oa::Result<> {
            return status(resource(job, asset, index, ovp_resource_end));
        },
        [this](const std::string& job, const std::string& asset, bool complete) -> oa::Result<> {
            std::int64_t count = 0;
            {
                std::lock_guard guard(lock);
                // The count is read and removed in one hold of the lock, also for an incomplete
                // asset. A second finish without a new begin therefore sends 0.
                if (auto found = manifests.find(asset_key(job, asset)); found != manifests.end()) {
                    count = found->second;
                    manifests.erase(found);
                }
            }
            if (!complete) return status(pair(job, asset, ovp_abort_asset_resources));
            // The engine is told how many resources the manifest announced, not how many arrived.
            return status(pair(job, asset, [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* a, std::size_t al) {
                return ovp_finish_asset_resources(j, jl, a, al, static_cast<std::uint32_t>(count));
            }));
        },
        [this](const std::vector<std::string>& assets, bool full) {
            // A full change is sent as the single mark "*" in place of the ids, and the listed
            // assets are then ignored. Results are dropped, so one refused id does not hold up the
            // rest.
            const std::vector<std::string> targets = full ? std::vector<std::string>{"*"} : assets;
            for (const auto& id : targets) (void)data(id, ovp_submit_invalidation);
            if (!full) return;
            std::shared_ptr<PausableAdapter> adapter;
            {
                // The pointer is copied under the lock and used after it. The shared ownership
                // keeps the adapter alive through the pause even if the member is replaced
                // meanwhile.
                std::lock_guard guard(lock);
                adapter = libraryAdapter;
            }
            if (adapter) adapter->pause("library_changed_revalidation_required");
        },
        [](const std::string& job, const std::string& reason) { (void)submitPause(job, reason); },
        [this](const std::string& job, const std::string& asset) {
            // False only for a pair that sinkMetadata has marked, so the answer is of use once the
            // metadata has been submitted.
            std::lock_guard guard(lock);
            return !cachedAssets.contains(asset_key(job, asset));
        });
}

ov_apple::Result<> OrvaneEnginePlugin::sinkMetadata(const std::string& job, const std::string& asset,
                                                    std::string_view metadata) {
    auto record = parse_top_level(metadata);
    if (!record) return std::unexpected(record.error());
    // Fields can only be set by name on an object, so an array is replaced by an empty one and its
    // contents are dropped.
    if (record->is_array()) *record = json::object();
    std::optional<std::string> signature;
    if (const auto found = record->find("modificationSignature"); found != record->end() && found->is_string())
        signature = found->get<std::string>();
    auto preview = previewURL(job, asset, signature);
    if (!preview) return std::unexpected(preview.error());

    const int major = environment_.system ? environment_.system->version().major : 14;
    // Without a system the major version counts as 14. Version 13 gives revision "1" and the mark
    // "os-13-vision-1-adapter-2".
    const std::string revision = major >= 14 ? "2" : "1";
    (*record)["thumbnailPath"] = *preview;
    (*record)["analysisProvider"] = "apple_vision";
    (*record)["preprocessingVersion"] = "imageio-srgb-orientation-v1";
    (*record)["visionRevision"] = revision;
    (*record)["analysisApiRevision"] = "os-" + std::to_string(major) + "-vision-" + revision + "-adapter-2";
    std::string text;
    try {
        // The strict handler throws on a string that is not valid UTF-8, which a home path could
        // bring in through thumbnailPath.
        text = record->dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return unreadable_json();
    }

    const std::int32_t code = pair(job, asset, [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* a, std::size_t al) {
        return data(text, [&](const std::uint8_t* m, std::size_t ml) { return ovp_submit_metadata(j, jl, a, al, m, ml); });
    });
    // Codes 0 and 4 both go on; any other is returned with the cached mark left as it was. A later
    // 0 for the same pair clears an earlier mark.
    if (code != 0 && code != 4) return status(code);
    const std::string key = asset_key(job, asset);
    std::lock_guard guard(lock);
    // The analysis is reused only while its preview is still on disk.
    if (code == 4 && pfs::status_followed(*preview).has_value()) cachedAssets.insert(key);
    else cachedAssets.erase(key);
    return {};
}

ov_apple::Result<> OrvaneEnginePlugin::sinkObservation(const std::string& job, const std::string& asset,
                                                       std::span<const std::uint8_t> rgba, std::int64_t width,
                                                       std::int64_t height, std::string_view signals) {
    // The sides are bounded first, so the product cannot overflow and both fit the 32-bit casts
    // below.
    if (width < 1 || width > kMaximumSide || height < 1 || height > kMaximumSide ||
        rgba.size() != std::size_t(width) * std::size_t(height) * 4)
        return std::unexpected(Failure(OVAppleError::invalidImage()));
    auto png = encode_png(rgba, width, height);
    if (!png) return std::unexpected(png.error());
    auto preview = previewURL(job, asset, std::nullopt);
    if (!preview) return std::unexpected(preview.error());
    auto folder = open_preview_folder(environment_.home_path);
    if (!folder) return std::unexpected(folder.error());
    const std::string name = preview->substr(preview->rfind('/') + 1);
    // A private temporary beside it, renamed over the old preview. A preview
    // is made again by the next analysis, so it is not flushed to disk.
    if (auto written = pfs::replace_file_contents(folder->get(), name, *png, false); !written)
        return posix(written.error().value);
    // Submitted only after the file is in place, so a failed write means the engine never hears of
    // this observation. It gets the pixels as they came, still premultiplied, not the converted
    // copy.
    return status(pair(job, asset, [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* a, std::size_t al) {
        return data(signals, [&](const std::uint8_t* s, std::size_t sl) {
            return ovp_submit_observation(j, jl, a, al, rgba.data(), rgba.size(), static_cast<std::uint32_t>(width),
                                          static_cast<std::uint32_t>(height), 4, s, sl);
        });
    }));
}

ov_apple::Result<> OrvaneEnginePlugin::sinkBeginResources(const std::string& job, const std::string& asset,
                                                          std::string_view manifest) {
    auto entries = parse_top_level(manifest);
    if (!entries) return std::unexpected(entries.error());
    // One element that is not an object empties the whole list, so it is reported as
    // "empty_manifest" and nothing is begun.
    if (!entries->is_array() ||
        std::any_of(entries->begin(), entries->end(), [](const json& e) { return !e.is_object(); }))
        *entries = json::array();
    if (entries->empty()) return std::unexpected(Failure(OVAppleError::unavailable("empty_manifest")));
    const std::string key = asset_key(job, asset);
    {
        std::lock_guard guard(lock);
        // Stored before the first begin, for the finish callback to read. Every entry counts, a
        // repeated index too.
        manifests[key] = static_cast<std::int64_t>(entries->size());
    }
    std::optional<Failure> failure;
    for (const json& entry : *entries) {
        std::int64_t index = 0;
        std::int32_t type = 0;
        // Entries are checked one by one as they are sent, so earlier ones may already be begun
        // when a later one fails. The abort below takes care of those.
        if (!valid_manifest_entry(entry, index, type)) {
            failure = OVAppleError::unavailable("invalid_manifest");
            break;
        }
        const auto begun = status(resource(job, asset, index,
                                           [&](const std::uint8_t* j, std::size_t jl, const std::uint8_t* a,
                                               std::size_t al, const std::uint8_t* k, std::size_t kl) {
                                               return ovp_resource_begin(j, jl, a, al, k, kl, type);
                                           }));
        if (!begun) {
            failure = begun.error();
            break;
        }
    }
    if (!failure) return {};
    {
        // The count goes before the abort, which runs outside the lock. The abort's own result is
        // dropped so that the caller sees the first failure.
        std::lock_guard guard(lock);
        manifests.erase(key);
    }
    (void)pair(job, asset, ovp_abort_asset_resources);
    return std::unexpected(*failure);
}

}  // namespace orvane_engine
