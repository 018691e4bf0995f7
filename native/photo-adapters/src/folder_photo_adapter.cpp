/*
 * Analyses one local picture named by a file URL and pushes its metadata and encoded signals to a
 * sink. The path is walked from the root one component at a time, each checked before and after
 * opening, and the final file must match the identity the caller expects. Decoding reads through
 * OVLocalImageReader, which repeats the checkpoint and the identity check around the reads. The
 * same check is repeated between the longer steps, so that results are not pushed for a file found
 * to have changed. The date, URL and JSON helpers above the adapter serve these steps.
 */
#include "ov_apple/folder_photo_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <vector>

#include "ov_apple/encoding.hpp"
#include "ov_apple/normalized_image.hpp"
#include "read_hook.hpp"

namespace ov_apple {

// Null unless set. The pointed-to function is not owned, so it must outlive every read that may
// have loaded the pointer.
std::atomic<const std::function<void(std::uint64_t, std::size_t)>*> read_hook{nullptr};

namespace {

namespace pfs = platform::fs;
namespace pv = platform::vision;
using nlohmann::json;

// The most bytes read between two checks, and so the limit on how much work follows a pause or a
// change of the file.
constexpr std::size_t kChunk = 65536;
constexpr std::int64_t kAnalysisDimension = 768;

std::unexpected<Failure> fail(OVAppleError error) { return std::unexpected(Failure(std::move(error))); }

bool is_folder(std::uint32_t mode) { return S_ISDIR(mode); }
bool is_regular(std::uint32_t mode) { return S_ISREG(mode); }
bool dataless(const pfs::Status& status) { return (status.flags & kDatalessFlag) != 0; }

// Compares times down to nanoseconds as well as device, inode and size, so a file rewritten in
// place with the same length is still noticed when its times move.
bool same_file(const pfs::Status& a, const pfs::Status& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified == b.modified &&
           a.modified_nanos == b.modified_nanos && a.changed == b.changed && a.changed_nanos == b.changed_nanos;
}

Result<pfs::Status> link_not_followed(int parent, const std::string& name) {
    auto status = pfs::status_at(parent, name);
    if (!status) return fail(OVAppleError::unavailable("component_metadata_unavailable"));
    return *status;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a file URL, its escapes decoded; none for anything else.
std::optional<std::string> url_path(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    std::string path;
    path.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] != '%') {
            path += url[i];
            continue;
        }
        // Both hex digits must be present; a text ending in %4 is refused, not taken literally.
        if (i + 2 >= url.size()) return std::nullopt;
        const int high = hex_value(url[i + 1]);
        const int low = hex_value(url[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

// Empty pieces are dropped, so /a//b/ gives a and b, and / gives none. The loop ends because a
// missing slash sets end to the size and start to one past it.
std::vector<std::string> pieces_of(std::string_view path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) pieces.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// --- strict date-time texts ---------------------------------------------------

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    // On failure value may hold a partial number, so callers must not use it then. Signs and
    // spaces are refused because every byte has to be a digit.
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be within 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, which puts the leap day at the end of the year. For 1970-01-01 the
    // year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is
    // 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Returns seconds since 1970-01-01 UTC, or nothing unless the whole text fits the format. With an
// offset, 1970:01:02 00:00:00+01:00 is 86400 - 3600 = 82800; without one the time is taken as UTC.
std::optional<double> parse_capture_instant(std::string_view text, CaptureFormat format) {
    // yyyy:MM:dd HH:mm:ss is 19 bytes.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test has to come before the direct indexing of the separators; digits() checks its
    // own range.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != ':' || !digits(text, 5, 2, month) ||
        text[7] != ':' || !digits(text, 8, 2, day) || text[10] != ' ' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    // The month is tested before days_in_month() uses it. A leap second, 60, is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    double fraction = 0;
    std::int64_t offset_seconds = 0;
    const std::string_view rest = text.substr(19);
    // The format decides what may follow the first 19 bytes; anything else there makes the text
    // invalid.
    switch (format) {
    case CaptureFormat::plain:
        if (!rest.empty()) return std::nullopt;
        break;
    case CaptureFormat::fraction: {
        int millis = 0;
        if (rest.size() != 4 || rest[0] != '.' || !digits(rest, 1, 3, millis)) return std::nullopt;
        fraction = millis / 1000.0;
        break;
    }
    case CaptureFormat::offset: {
        if (rest == "Z") break;
        int oh = 0, om = 0;
        if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !digits(rest, 1, 2, oh) || rest[3] != ':' ||
            !digits(rest, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The sign covers hours and minutes together, so -03:30 is -12600 seconds. Local time is
        // ahead of UTC for a positive offset, hence the subtraction at the end.
        offset_seconds = (rest[0] == '-' ? -1 : 1) * (std::int64_t(oh) * 3600 + om * 60);
        break;
    }
    }
    const std::int64_t local = days_from_civil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 +
                               minute * 60 + second;
    return double(local - offset_seconds) + fraction;
}

// Escapes byte by byte, so "a b" becomes a%20b and a percent sign becomes %25. url_path()
// therefore gets exactly the same bytes back.
std::string file_url(std::string_view path) {
    std::string url = "file://";
    url.reserve(url.size() + path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            url += c;
        } else {
            url += '%';
            url += "0123456789ABCDEF"[byte >> 4];
            url += "0123456789ABCDEF"[byte & 0xf];
        }
    }
    return url;
}

// Compact output; the keys come sorted because nlohmann::json keeps its objects in an ordered map.
// The strict handler throws on invalid UTF-8, which is turned into a failure here.
Result<std::string> sorted_json(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::unexpected(Failure(PlatformError{"NSCocoaErrorDomain", 3851,
                                                     "The data couldn't be written because it isn't valid UTF-8."}));
    }
}

// --- the reader -------------------------------------------------------------------

OVLocalImageReader::OVLocalImageReader(pfs::UniqueFd fd, OVFolderFileIdentity expected, Checkpoint checkpoint)
    : fd_(std::move(fd)), expected_(expected), checkpoint_(std::move(checkpoint)) {}

// A failing checkpoint is returned as it is, so a pause keeps its own error; a file that cannot be
// queried or no longer matches becomes changedAsset. An empty checkpoint is skipped.
Result<> OVLocalImageReader::validate() const {
    if (checkpoint_) {
        if (auto passed = checkpoint_(); !passed) return passed;
    }
    const auto status = pfs::status_fd(fd_.get());
    if (!status || !is_regular(status->mode) || dataless(*status) || !expected_.matches(*status))
        return fail(OVAppleError::changedAsset());
    return {};
}

// Copies up to count bytes from position and returns how many are valid. A check runs before each
// read and once after the last, so a change during the final read still discards everything. With
// full reads, 150000 bytes take reads of 65536, 65536 and 18928 and four checks.
std::size_t OVLocalImageReader::bytes(std::uint8_t* into, std::int64_t position, std::int64_t count) const {
    // Also ensures that the subtraction below cannot go negative. A position exactly at the end
    // passes and wants zero bytes.
    if (position < 0 || count < 0 || position > expected_.size) return 0;
    const auto wanted = static_cast<std::size_t>(std::min(count, expected_.size - position));
    std::size_t copied = 0;
    for (;;) {
        const bool valid = validate().has_value();
        // This test comes after the check on purpose: a complete copy counts only if the file is
        // still valid now.
        if (copied >= wanted) return valid ? copied : 0;
        if (!valid) return 0;
        const std::size_t length = std::min(kChunk, wanted - copied);
        const auto offset = static_cast<std::uint64_t>(position) + copied;
        if (const auto* hook = read_hook.load()) (*hook)(offset, length);
        const auto read = pfs::read_at(fd_.get(), std::span(reinterpret_cast<char*>(into) + copied, length), offset);
        // On a read error or an early end the shorter count is returned; the check just passed
        // covers the bytes copied so far.
        if (!read || *read == 0) return copied;
        copied += *read;
    }
}

// --- the adapter ------------------------------------------------------------------

Result<pfs::UniqueFd> OVFolderPhotoAdapter::openLocalComponent(int parent, const std::string& name, bool directory,
                                                               const std::optional<OVFolderFileIdentity>& expected,
                                                               const Inspect& inspect) {
    // A given inspect function replaces the status lookup, while the check after opening always
    // asks the descriptor itself.
    auto before = inspect ? inspect(parent, name) : link_not_followed(parent, name);
    if (!before) return std::unexpected(before.error());
    const bool right_type = directory ? is_folder(before->mode) : is_regular(before->mode);
    if (!right_type || dataless(*before) || (expected && !expected->matches(*before)))
        return fail(OVAppleError::unavailable("component_changed_symlink_or_dataless"));
    // O_NONBLOCK keeps the open from hanging if the name has meanwhile become a FIFO without a
    // writer.
    auto opened = directory ? pfs::open_directory_at(parent, name) : pfs::open_at(parent, name.c_str(), O_RDONLY | O_NONBLOCK);
    if (!opened) return fail(OVAppleError::unavailable("component_open_failed"));
    const auto after = pfs::status_fd(opened->get());
    // The name could have been replaced between the lookup and the open, so the descriptor must
    // show the same file as before. Times count for folders too: an entry added in between is
    // reported as a change.
    if (!after || (after->mode & S_IFMT) != (before->mode & S_IFMT) || dataless(*after) || !same_file(*after, *before))
        return fail(OVAppleError::changedAsset());
    return *std::move(opened);
}

// Prefers the EXIF date with its offset and falls back to the GPS date and time. For 2024:05:01
// 12:00:00 with +02:00 creationTime is 1714557600. An EXIF date without a usable offset is kept as
// captureTimeLocal, even when GPS then supplies the instant.
json OVFolderPhotoAdapter::captureMetadata(const pv::ImageProperties& properties) {
    json result = {{"captureTimeStatus", "unavailable"}};
    if (properties.exif_date_time_original) {
        const std::string& date = *properties.exif_date_time_original;
        result["captureTimeLocal"] = date;
        result["captureTimeStatus"] = "timezone_unknown";
        if (properties.exif_offset_time_original) {
            if (auto instant = parse_capture_instant(date + *properties.exif_offset_time_original, CaptureFormat::offset)) {
                result["creationTime"] = *instant;
                result["captureTimeStatus"] = "available_exif_offset";
                return result;
            }
        }
    }
    if (properties.gps_date_stamp && properties.gps_time_stamp) {
        const std::string text = *properties.gps_date_stamp + " " + *properties.gps_time_stamp;
        // GPS times may come with or without milliseconds, so both forms are tried; no offset is
        // read and the result counts as UTC.
        auto instant = parse_capture_instant(text, CaptureFormat::plain);
        if (!instant) instant = parse_capture_instant(text, CaptureFormat::fraction);
        if (instant) {
            result["creationTime"] = *instant;
            result["captureTimeStatus"] = "available_gps_utc";
        }
    }
    return result;
}

json OVFolderPhotoAdapter::refreshedMetadata(json metadata, const std::optional<std::string>& digest,
                                             std::int64_t size) {
    // Without a digest of exactly 64 hex digits nothing is claimed about completeness or size, and
    // the metadata goes back unchanged.
    if (!digest || digest->size() != 64 ||
        !std::all_of(digest->begin(), digest->end(), [](char c) { return hex_value(c) >= 0; }))
        return metadata;
    std::string lower = *digest;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    metadata["bundleDigest"] = lower;
    metadata["bundleComplete"] = true;
    metadata["bytes"] = size;
    metadata["bytesKnown"] = true;
    metadata["resourceCount"] = 1;
    return metadata;
}

Result<> OVFolderPhotoAdapter::analyze(const std::string& job, const std::string& identifier, const std::string& url,
                                       const OVFolderFileIdentity& expected, const OVApplePushSink& sink,
                                       const Checkpoint& checkpoint,
                                       const OVVisionAnalyzer::CurrentRequest& currentRequest, const json& metadata,
                                       const std::optional<std::string>& verifiedFullDigest) {
    return analyze(job, identifier, url, expected, sink, checkpoint, currentRequest, metadata, verifiedFullDigest,
                   pv::linux_requests(), platform::system::shared_system()->version());
}

Result<> OVFolderPhotoAdapter::analyze(const std::string& job, const std::string& identifier, const std::string& url,
                                       const OVFolderFileIdentity& expected, const OVApplePushSink& sink,
                                       const Checkpoint& checkpoint,
                                       const OVVisionAnalyzer::CurrentRequest& currentRequest, const json& metadata,
                                       const std::optional<std::string>& verifiedFullDigest,
                                       const pv::RequestFactory& requests, platform::system::SystemVersion version) {
    // Called without testing for emptiness, unlike in the reader, so the caller must pass a
    // callable checkpoint.
    if (auto passed = checkpoint(); !passed) return passed;
    const auto path = url_path(url);
    if (!path || !path->starts_with('/') || expected.size < 0) return fail(OVAppleError::invalidImage());
    const std::vector<std::string> pieces = pieces_of(*path);
    // Tested after decoding, so %2e%2e is caught as well. No pieces means that the URL named the
    // root itself.
    if (pieces.empty() || std::find(pieces.begin(), pieces.end(), "..") != pieces.end())
        return fail(OVAppleError::invalidImage());
    // A name holding a NUL byte could open something else than it names.
    for (const auto& piece : pieces) {
        if (piece.find('\0') != std::string::npos) return fail(OVAppleError::invalidImage());
    }

    auto root = pfs::open_directory_at(AT_FDCWD, "/");
    if (!root) return fail(OVAppleError::unavailable("open_root_failed"));
    pfs::UniqueFd parent = *std::move(root);
    // Stops before the last piece, which is the file. Each name is looked up inside the descriptor
    // checked just before, so renaming a folder higher up does not redirect the rest of the walk.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (auto passed = checkpoint(); !passed) return passed;
        auto folder = openLocalComponent(parent.get(), pieces[i], true, std::nullopt);
        if (!folder) return std::unexpected(folder.error());
        parent = *std::move(folder);
    }
    auto file = openLocalComponent(parent.get(), pieces.back(), false, expected);
    if (!file) return std::unexpected(file.error());

    // Shared because the decoder's callback holds a copy, while this function keeps its own for
    // the checks that follow decoding.
    const auto reader = std::make_shared<const OVLocalImageReader>(*std::move(file), expected, checkpoint);
    if (auto valid = reader->validate(); !valid) return valid;

    // When the sink needs no new analysis, only refreshed metadata is pushed and the picture is
    // not decoded. The file is checked again after the question, before anything is said about it.
    if (!sink.shouldAnalyze(job, identifier)) {
        if (auto valid = reader->validate(); !valid) return valid;
        json refreshed = refreshedMetadata(metadata, verifiedFullDigest, expected.size);
        refreshed["thumbnailAvailability"] = "cached_analysis";
        // Empty metadata from the caller means that no metadata is pushed, here and after a full
        // analysis.
        if (!metadata.empty()) {
            auto text = sorted_json(refreshed);
            if (!text) return std::unexpected(text.error());
            if (auto pushed = sink.metadata(job, identifier, *text); !pushed) return pushed;
        }
        return {};
    }

    // The decoder reads the file through the checked reader in pieces as it
    // needs them; a failed check makes that read come back empty, which fails
    // the source or the decode. The reader is let go before the analysis runs.
    pv::ImageProperties properties;
    std::optional<OVNormalizedImage> image;
    {
        auto source = pv::ImageSource::from_callback(
            [reader](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
                return reader->bytes(into.data(), static_cast<std::int64_t>(offset),
                                     static_cast<std::int64_t>(into.size()));
            },
            static_cast<std::uint64_t>(expected.size));
        if (!source) return fail(OVAppleError::invalidImage());
        properties = source->properties();
        auto decoded = OVNormalizedImage::decode(*source, kAnalysisDimension);
        if (!decoded) return std::unexpected(decoded.error());
        image = *std::move(decoded);
    }
    // Anything but an object is replaced, since setting a key on an array or a string would throw.
    json merged = metadata.is_object() ? metadata : json::object();
    const json captured = captureMetadata(properties);
    // Captured values replace the caller's. captureTimeStatus is always among them, while keys
    // that were not captured keep the caller's value.
    for (const auto& [key, value] : captured.items()) merged[key] = value;
    if (auto valid = reader->validate(); !valid) return valid;

    // Works on the decoded picture and no longer on the file, so it needs only the checkpoint; the
    // file is checked once more afterwards, before results leave this function.
    auto signals = OVVisionAnalyzer::analyze(image->image(), checkpoint, currentRequest, requests, version);
    if (!signals) return std::unexpected(signals.error());
    if (auto valid = reader->validate(); !valid) return valid;

    if (properties.pixel_width && properties.pixel_height) {
        std::int64_t width = *properties.pixel_width;
        std::int64_t height = *properties.pixel_height;
        // EXIF orientations 5 to 8 turn the picture by a quarter, so stored 4032 by 3024 with
        // orientation 6 is reported as 3024 by 4032.
        if (properties.orientation && *properties.orientation >= 5 && *properties.orientation <= 8)
            std::swap(width, height);
        merged["pixelWidth"] = width;
        merged["pixelHeight"] = height;
    }
    merged["analysisWidth"] = image->width();
    merged["analysisHeight"] = image->height();
    merged["thumbnailAvailability"] = "available";
    merged = refreshedMetadata(std::move(merged), verifiedFullDigest, expected.size);

    // Metadata goes out before the signals are encoded, so a failure below can leave it pushed
    // without an observation.
    if (!metadata.empty()) {
        auto text = sorted_json(merged);
        if (!text) return std::unexpected(text.error());
        if (auto pushed = sink.metadata(job, identifier, *text); !pushed) return pushed;
    }
    auto encoded = OVAppleEncoding::json(*signals);
    if (!encoded) return std::unexpected(Failure(PlatformError{"NSCocoaErrorDomain", 3851, encoded.error().message}));
    return sink.observation(job, identifier, image->rgba(), image->width(), image->height(), *encoded);
}

}  // namespace ov_apple
