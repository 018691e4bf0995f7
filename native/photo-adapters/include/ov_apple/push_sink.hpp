/*
 * Bundles the adapters' outgoing calls into one copyable value of std::function members, so that
 * they depend on signatures alone. Seven callbacks name both job and asset, while pause names only
 * the job and invalidate names assets without a job. The calls that return Result<> can stop their
 * caller, and the other three cannot report a failure. Copying the struct copies the callables, so
 * state that copies must share has to sit behind a pointer or reference.
 */
#pragma once
// The one road out of the photo adapters: nine callbacks that the engine
// adapter supplies. The first six may fail; the adapters pass a failure on
// unchanged. Every callback may be called from several threads at once.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov_apple/error.hpp"

namespace ov_apple {

struct OVApplePushSink {
    using Bytes = std::span<const std::uint8_t>;

    using Metadata = std::function<Result<>(const std::string& job, const std::string& asset, std::string_view json)>;
    using Observation = std::function<Result<>(const std::string& job, const std::string& asset, Bytes rgba,
                                               std::int64_t width, std::int64_t height, std::string_view signal_json)>;
    using BeginResources =
        std::function<Result<>(const std::string& job, const std::string& asset, std::string_view manifest)>;
    using ResourceChunk =
        std::function<Result<>(const std::string& job, const std::string& asset, std::int64_t index, Bytes chunk)>;
    using EndResource = std::function<Result<>(const std::string& job, const std::string& asset, std::int64_t index)>;
    using FinishResources = std::function<Result<>(const std::string& job, const std::string& asset, bool complete)>;
    using Invalidate = std::function<void(const std::vector<std::string>& assets, bool full)>;
    using Pause = std::function<void(const std::string& job, const std::string& reason)>;
    using ShouldAnalyze = std::function<bool(const std::string& job, const std::string& asset)>;

    // Demands all nine callbacks at once, so no sink can be default-built. An empty std::function
    // is accepted here but throws std::bad_function_call when called.
    OVApplePushSink(Metadata metadata, Observation observation, BeginResources beginResources,
                    ResourceChunk resourceChunk, EndResource endResource, FinishResources finishResources,
                    Invalidate invalidate, Pause pause, ShouldAnalyze shouldAnalyze)
        : metadata(std::move(metadata)),
          observation(std::move(observation)),
          beginResources(std::move(beginResources)),
          resourceChunk(std::move(resourceChunk)),
          endResource(std::move(endResource)),
          finishResources(std::move(finishResources)),
          invalidate(std::move(invalidate)),
          pause(std::move(pause)),
          shouldAnalyze(std::move(shouldAnalyze)) {}

    Metadata metadata;
    // The pixels and the JSON text are views that own no memory, so a receiver that needs them
    // later must copy them.
    Observation observation;
    BeginResources beginResources;
    // Carries the resource's index but no byte offset, so a receiver can place a chunk only by its
    // order of arrival. At the 65536-byte limit, 150000 bytes need at least three calls: 65536,
    // 65536 and 18928.
    ResourceChunk resourceChunk;
    EndResource endResource;
    FinishResources finishResources;
    Invalidate invalidate;
    Pause pause;
    ShouldAnalyze shouldAnalyze;
};

// The largest chunk a sink receives per resourceChunk call.
inline constexpr std::size_t kMaximumResourceChunk = 65536;

}  // namespace ov_apple
