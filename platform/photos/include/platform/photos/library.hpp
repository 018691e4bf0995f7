#pragma once
// A photo library kept in a folder: an index file ("library.json") naming the
// assets, their resources and the albums, the resource files below the folder,
// and a "Recently Deleted" folder that deletions move files into. It answers
// the way the system library does: authorization, fetches with change
// details, local-only image and data requests delivered on library threads,
// change blocks with a completion. Tests drive its faults and its changes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vision/image.hpp"

namespace platform::photos {

inline constexpr std::string_view kErrorDomain = "tarnwell.photos";
inline constexpr std::string_view kIndexName = "library.json";
inline constexpr std::string_view kRecentlyDeletedName = "Recently Deleted";

enum class ErrorCode : std::int64_t {
    index_unreadable = 1,
    index_invalid = 2,
    not_local = 3,
    cancelled = 4,
    read_failed = 5,
    not_authorized = 6,
    change_failed = 7,
    injected = 8,
};

struct LibraryError {
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

LibraryError library_error(ErrorCode code, std::string message);

// Authorization of the read-write access level: 0 not determined,
// 1 restricted, 2 denied, 3 authorized, 4 limited.
inline constexpr int kNotDetermined = 0, kRestricted = 1, kDenied = 2, kAuthorized = 3, kLimited = 4;

inline constexpr std::int64_t kMediaImage = 1;
inline constexpr std::int64_t kMediaVideo = 2;
inline constexpr std::int64_t kResourceAdjustmentData = 7;

struct Resource {
    std::int64_t type = 1;
    std::string uniform_type_identifier;
    std::string original_filename;
    std::string file;  // relative to the library folder
    bool local = true;
    friend bool operator==(const Resource&, const Resource&) = default;
};

struct Asset {
    std::string local_identifier;
    std::int64_t media_type = kMediaImage;
    std::int64_t pixel_width = 0;
    std::int64_t pixel_height = 0;
    std::optional<double> creation_date;      // seconds since 1970
    std::optional<double> modification_date;
    bool favorite = false;
    std::uint64_t media_subtypes = 0;
    std::uint64_t source_type = 1;
    std::optional<std::string> burst_identifier;
    std::vector<Resource> resources;
    friend bool operator==(const Asset&, const Asset&) = default;
};

struct Album {
    std::string local_identifier;
    std::vector<std::string> members;
    friend bool operator==(const Album&, const Album&) = default;
};

struct Index {
    std::vector<Asset> assets;
    std::vector<Album> albums;
    std::optional<int> authorization_status;
};

struct IndexLimits {
    std::size_t max_bytes = std::size_t{64} << 20;
    std::size_t max_nesting = 16;
};

// The index text read strictly; every fault is an error naming it.
std::expected<Index, LibraryError> parse_index(std::string_view text, const IndexLimits& limits = {});
// The index as text, read back equal by parse_index.
std::string write_index(const Index& index);

class Library;
struct Snapshot;

// An ordered list of assets as they were when fetched.
class AssetFetch {
public:
    AssetFetch() = default;
    std::size_t count() const { return assets_.size(); }
    const Asset& at(std::size_t i) const { return *assets_.at(i); }
    bool contains(std::string_view identifier) const;

private:
    friend class Library;
    friend struct ChangeBuilder;
    std::vector<std::shared_ptr<const Asset>> assets_;
    // What was asked for, so a change can compute the list after it.
    std::optional<std::vector<std::string>> identifiers_;
    std::optional<std::int64_t> media_type_;
    std::optional<std::string> album_;
};

struct ChangeDetails {
    std::vector<std::string> changed, removed, inserted;
    bool has_incremental_changes = true;
    AssetFetch after;
};

// What a test says changed; `described` false is a change the library
// cannot describe for any fetch.
struct ChangeSpec {
    std::vector<std::string> changed = {}, removed = {}, inserted = {};
    bool incremental = true;
    bool described = true;
};

// One library change as observers see it.
class Change {
public:
    // Details of this change for a fetch: the changed and removed assets it
    // held, the inserted ones it now holds. None when undescribed.
    std::optional<ChangeDetails> details_for(const AssetFetch& fetch) const;

private:
    friend class Library;
    ChangeSpec spec_;
    std::shared_ptr<const Snapshot> after_;
};

struct ImageOptions {
    bool network_access_allowed = false;
    int delivery_mode = 1;  // high quality
    int version = 0;        // current
    int resize_mode = 2;    // exact
};

struct ImageInfo {
    bool degraded = false;
    bool cancelled = false;
    std::optional<LibraryError> error = {};
};

using RequestId = std::int64_t;
using ImageHandler = std::function<void(std::optional<vision::Image>, const ImageInfo&)>;
using DataHandler = std::function<void(std::span<const std::uint8_t>)>;
using DataCompletion = std::function<void(std::optional<LibraryError>)>;
using ObserverId = std::uint64_t;

// Inside a change block only.
class ChangeRequests {
public:
    void delete_assets(const AssetFetch& assets);

private:
    friend class Library;
    std::vector<std::string> deletions_;
};

enum class ChangeOutcome { apply, fail_without_error, fail_with_error };

// What tests make go wrong.
struct Faults {
    std::chrono::milliseconds delay{0};  // before each delivery
    bool images_never_answer = false;
    bool data_never_answer = false;
    std::optional<LibraryError> image_error;
    std::optional<LibraryError> data_error;
    bool degraded_first = false;
    // One more block after the completion, which a reader must drop.
    bool late_block = false;
    // Called on the library thread before each data block, with its offset.
    std::function<void(std::uint64_t)> before_block;
    ChangeOutcome change_outcome = ChangeOutcome::apply;
};

class Library : public std::enable_shared_from_this<Library> {
public:
    // A folder with its index; the index must read cleanly.
    static std::expected<std::shared_ptr<Library>, LibraryError> open(const std::string& folder,
                                                                      const IndexLimits& limits = {});
    // No folder set: restricted, and empty.
    static std::shared_ptr<Library> without_folder();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool has_folder() const;
    const std::string& folder() const;

    int authorization_status() const;
    void set_authorization_status(int status);
    // Answers the status on a library thread.
    void request_authorization(std::function<void(int)> callback);

    AssetFetch fetch_assets(const std::vector<std::string>& identifiers) const;  // existing only, no repeats
    AssetFetch fetch_assets(std::int64_t media_type) const;
    AssetFetch fetch_assets_in(const std::string& album) const;
    std::vector<Album> fetch_albums() const;
    std::vector<Album> fetch_albums_containing(const std::string& asset) const;
    std::vector<Resource> resources_of(const std::string& asset) const;

    ObserverId add_change_observer(std::function<void(const Change&)> observer);
    void remove_change_observer(ObserverId id);
    // Reads the index again (tests edit it) and tells every observer, on
    // the calling thread.
    std::expected<void, LibraryError> reload_and_publish(const ChangeSpec& spec);
    void publish(const ChangeSpec& spec);

    // Local only: the asset's photo decoded and fitted into the target.
    RequestId request_image(const Asset& asset, int target_width, int target_height, const ImageOptions& options,
                            ImageHandler handler);
    void cancel_image_request(RequestId id);
    // Local only: the resource's bytes in blocks, then one completion.
    RequestId request_data(const Resource& resource, DataHandler on_data, DataCompletion on_done);
    void cancel_data_request(RequestId id);
    void set_data_block_size(std::size_t bytes);

    // The block runs once on a library thread, the completion after it on one.
    void perform_changes(std::function<void(ChangeRequests&)> block,
                         std::function<void(bool, std::optional<LibraryError>)> completion);

    void set_faults(Faults faults);
    Faults faults() const;

    struct Core;

private:
    explicit Library(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The process's library: the one set last, else the folder named by
// TARNWELL_PHOTOS_LIBRARY, else one without a folder.
std::shared_ptr<Library> shared_library();
void set_shared_library(std::shared_ptr<Library> library);

}  // namespace platform::photos
