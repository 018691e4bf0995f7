#pragma once
// One photo file found by a folder scan, analysed and pushed: the path is
// walked from "/" without following a link, every component checked before
// and after it is opened, and the file read only through a descriptor whose
// identity is checked again before every chunk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ov_apple/error.hpp"
#include "ov_apple/folder_identity.hpp"
#include "ov_apple/push_sink.hpp"
#include "ov_apple/vision_analyzer.hpp"
#include "platform/fs/fs.hpp"
#include "platform/vision/image.hpp"

namespace ov_apple {

using Checkpoint = std::function<Result<>()>;

// The content of a local file is not on this machine (a cloud placeholder).
inline constexpr std::uint32_t kDatalessFlag = 0x40000000;

// The bytes of one opened photo file, each request checked against the
// identity the file must keep. Shared by the decoder while it reads.
class OVLocalImageReader {
public:
    OVLocalImageReader(platform::fs::UniqueFd fd, OVFolderFileIdentity expected, Checkpoint checkpoint);

    // The checkpoint, then the descriptor still a local regular file of the
    // expected identity (else changedAsset).
    Result<> validate() const;
    // Copies up to `count` bytes from `position` in chunks of at most 64 KiB,
    // each after a validate; any failed check answers 0 for the whole request.
    std::size_t bytes(std::uint8_t* into, std::int64_t position, std::int64_t count) const;

    const OVFolderFileIdentity& expected() const { return expected_; }

private:
    platform::fs::UniqueFd fd_;
    OVFolderFileIdentity expected_;
    Checkpoint checkpoint_;
};

struct OVFolderPhotoAdapter {
    using Inspect = std::function<Result<platform::fs::Status>(int parent, const std::string& name)>;

    OVFolderPhotoAdapter() = delete;

    static Result<> analyze(const std::string& job, const std::string& identifier, const std::string& url,
                            const OVFolderFileIdentity& expected, const OVApplePushSink& sink,
                            const Checkpoint& checkpoint, const OVVisionAnalyzer::CurrentRequest& currentRequest,
                            const nlohmann::json& metadata, const std::optional<std::string>& verifiedFullDigest);
    // With the analysis requests and system version given (tests, benchmarks).
    static Result<> analyze(const std::string& job, const std::string& identifier, const std::string& url,
                            const OVFolderFileIdentity& expected, const OVApplePushSink& sink,
                            const Checkpoint& checkpoint, const OVVisionAnalyzer::CurrentRequest& currentRequest,
                            const nlohmann::json& metadata, const std::optional<std::string>& verifiedFullDigest,
                            const platform::vision::RequestFactory& requests, platform::system::SystemVersion version);

    // One component below `parent`, a folder or a regular file as asked,
    // never a link, never dataless, the same before and after the open.
    static Result<platform::fs::UniqueFd> openLocalComponent(int parent, const std::string& name, bool directory,
                                                             const std::optional<OVFolderFileIdentity>& expected,
                                                             const Inspect& inspect = {});

    // captureTimeStatus, and captureTimeLocal and creationTime where found.
    static nlohmann::json captureMetadata(const platform::vision::ImageProperties& properties);

    // The digest keys added for a valid 64-digit hex digest; else unchanged.
    static nlohmann::json refreshedMetadata(nlohmann::json metadata, const std::optional<std::string>& digest,
                                            std::int64_t size);
};

// "file://" and the path, every byte but unreserved ones and "/" escaped.
std::string file_url(std::string_view path);

// Compact JSON with keys in byte order; a text that is not UTF-8 fails.
Result<std::string> sorted_json(const nlohmann::json& value);

// Seconds since 1970 UTC of a date-time text in exactly one of the forms
// "yyyy:MM:dd HH:mm:ss", "yyyy:MM:dd HH:mm:ss.SSS" (fraction) or
// "yyyy:MM:dd HH:mm:ss" followed by "Z", "+hh:mm" or "-hh:mm" (offset); none
// for anything else, an impossible date or time included.
enum class CaptureFormat { plain, fraction, offset };
std::optional<double> parse_capture_instant(std::string_view text, CaptureFormat format);

}  // namespace ov_apple
