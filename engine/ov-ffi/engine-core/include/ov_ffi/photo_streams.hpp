#pragma once
// The engine's table of open original-resource streams, keyed by (photo job,
// asset): at most 128 asset entries of at most 32 streams. Only touched under
// the engine lock; nothing of it reaches the store before a finish.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

inline constexpr std::size_t kMaxStreamAssets = 128;
inline constexpr std::size_t kMaxStreamsPerAsset = 32;

// One stream as the finish sees it.
struct FinishedResource {
    std::string key;
    std::int32_t resource_type = 0;
    std::uint64_t byte_count = 0;
    bool completed = false;
    std::string digest;  // hex BLAKE3 of the bytes; set only when completed
};

class ResourceStreams {
public:
    ResourceStreams();
    ResourceStreams(ResourceStreams&&) noexcept;
    ResourceStreams& operator=(ResourceStreams&&) noexcept;
    ~ResourceStreams();

    Outcome<void> begin(std::string_view job, std::string_view asset, std::string_view key, std::int32_t type);
    Outcome<void> chunk(std::string_view job, std::string_view asset, std::string_view key,
                        std::span<const std::uint8_t> bytes);
    Outcome<void> end(std::string_view job, std::string_view asset, std::string_view key);
    // Removes the asset's entry; none when it had none.
    std::optional<std::vector<FinishedResource>> take(std::string_view job, std::string_view asset);

    void drop_asset(std::string_view job, std::string_view asset);
    void drop_job(std::string_view job);
    void drop_asset_in_every_job(std::string_view asset);
    void clear();
    std::size_t asset_entries() const;

    // For tests: the byte count of an open stream.
    void set_byte_count_for_tests(std::string_view job, std::string_view asset, std::string_view key,
                                  std::uint64_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov_ffi::runtime
