/*
 * Walks a chosen folder for images and reports those that resemble a recent earlier one, look soft
 * or show a poor face reading, each with a small JPEG preview. scan_photo_folder checks the
 * folder, gives each image to one Review, then has the engine look for duplicates and emits the
 * closing record. PhotoAnalyser does the pixel work on a single thumbnail per image, and free
 * functions turn pixels and face observations into numbers. Findings collect in the engine's
 * scan_state, recent hashes in the Review. An image that cannot be decoded is passed over, but a
 * failed path check or snapshot ends the scan.
 */
#include "ov_native/photo_review.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <exception>
#include <string_view>

#include <ov_base/paths.hpp>
#include <ov_base/utf8.hpp>
#include <platform/fs/fs.hpp>
#include <platform/vision/faces.hpp>
#include <platform/vision/reduce.hpp>

#include "directory.hpp"
#include "inspect.hpp"
#include "names.hpp"
#include "ov_native/engine.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
namespace pv = platform::vision;
using ov_base::paths::display_name;

constexpr int kPreviewQuality = 80;
constexpr const char* kLimitations =
    "Local folder photos only. Similarity compares recent 300 images. Blink/blur hints are uncertain; manual "
    "review is required. Mac Photos libraries remain protected.";

// The extension is folded first, so "IMG.JPG" is an image. A file named just ".png" has no
// extension by that rule and is not.
bool image_extension(std::string_view name) {
    const std::string extension = lower_extension(name);
    for (const char* taken : {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "webp"})
        if (extension == taken) return true;
    return false;
}

struct WindowEntry {
    std::string path;
    DifferenceHash hash;
};

// The preview folder, reached from "/" one component at a time without
// following a link and made (0700) where missing; owner-only every time.
Result<pfs::UniqueFd> preview_folder(const std::string& folder) {
    // Each open is relative to the folder already held, so renaming a parent during the walk
    // cannot lead it elsewhere.
    auto current = pfs::open_directory_at(AT_FDCWD, "/");
    if (!current) return std::unexpected(system_failure("open /", current.error().value));
    int error = 0;
    ov_base::paths::any_component(folder, [&](std::string_view component) {
        const std::string name(component);
        auto next = pfs::open_directory_at(current->get(), name);
        // Only a missing folder is made; other errors end the walk. EEXIST means somebody made it
        // in between, and the second open then decides whether it is a folder that can be used.
        if (!next && next.error().value == ENOENT) {
            if (auto made = pfs::make_directory_at(current->get(), name, 0700); !made && made.error().value != EEXIST) {
                error = made.error().value;
                return true;
            }
            next = pfs::open_directory_at(current->get(), name);
        }
        if (!next) {
            error = next.error().value;
            return true;
        }
        *current = std::move(*next);
        return false;
    });
    if (error != 0) return std::unexpected(system_failure("open " + folder, error));
    // The mode given at creation reaches only new folders and is cut by the umask, so one that
    // existed before is narrowed here.
    if (auto owner_only = pfs::change_mode_fd(current->get(), 0700); !owner_only)
        return std::unexpected(system_failure("chmod " + folder, owner_only.error().value));
    return std::move(*current);
}

// Written in one go into a fresh file that nothing else may have made: a
// name taken by anything, a link included, is left alone.
Result<void> write_preview(int folder, const std::string& name, const std::optional<std::vector<std::uint8_t>>& jpeg) {
    // A missing JPEG or a file that cannot be created counts as success, because a finding is
    // worth having without its picture. Only a failed mode change is an error.
    if (!jpeg) return {};
    auto file = pfs::open_no_follow(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!file) return {};
    (void)pfs::write_all(file->get(),
                         std::string_view(reinterpret_cast<const char*>(jpeg->data()), jpeg->size()));
    if (auto owner_only = pfs::change_mode_fd(file->get(), 0600); !owner_only)
        return std::unexpected(system_failure("chmod " + name, owner_only.error().value));
    return {};
}

// Holds references to the engine, the job and the analyser, which must outlive it. One object
// serves a whole scan, because its window links each image to those before it.
class Review {
public:
    Review(OVMacEngine& engine, const std::string& job, const PhotoAnalyser& analyser)
        : engine_(engine), job_(job), analyser_(analyser) {}

    Result<void> analyse(const std::string& path);

private:
    OVMacEngine& engine_;
    const std::string& job_;
    const PhotoAnalyser& analyser_;
    // Oldest at the front, newest at the back; trimmed to kPhotoWindow entries after each push.
    std::deque<WindowEntry> window_;
};

// The thumbnail comes first, so a file that does not decode costs no snapshot. Images arrive in
// walk order, so of two similar photos only the later one is reported, naming the earlier. A
// returned error ends the scan; an image with nothing to report returns success.
Result<void> Review::analyse(const std::string& path) {
    const auto thumbnail = analyser_.thumbnail(path);
    if (!thumbnail) return {};
    auto identity = eligible_object(engine_, path);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto snapshot = engine_.snapshot(path, job_, false, false);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));

    const auto hash = analyser_.difference_hash(*thumbnail);
    if (!hash) return {};
    std::optional<std::string> earlier;
    // Searches from the newest entry back, so the most recent match is named. This happens before
    // the push, or the image would match itself.
    for (auto entry = window_.rbegin(); entry != window_.rend(); ++entry)
        if (similar(entry->hash, *hash)) {
            earlier = entry->path;
            break;
        }
    // Pushed before any reason is known: an image without faults is still one that later images
    // are compared with.
    window_.push_back({path, *hash});
    if (window_.size() > kPhotoWindow) window_.pop_front();

    const double sharpness = analyser_.sharpness(*thumbnail);
    const FaceReadings faces = analyser_.faces(*thumbnail);

    std::vector<std::string> reasons;
    if (earlier)
        reasons.push_back("Visually similar to " + std::string(display_name(*earlier)) +
                          "; compare expressions and framing");
    if (sharpness < kPhotoSharpnessFloor) reasons.emplace_back("Low edge detail; may be soft or intentionally blurred");
    if (faces.possible_blink) reasons.emplace_back("Possible blink from face landmarks; review the eyes");
    if (faces.lowest_quality && *faces.lowest_quality < kPhotoQualityFloor)
        reasons.emplace_back("Low face capture quality; inspect lighting and face sharpness");
    // Nothing is stored or emitted for an image without a reason, and no preview is written.
    if (reasons.empty()) return {};

    // One id serves as the key of the finding, the name of the preview file and the id of the
    // photo's member entry.
    auto id = new_uuid();
    if (!id) return std::unexpected(system_failure("uuid", EIO));
    // Without a face quality the sharpness stands in, scaled to at most 1: a sharpness of 250
    // scores 0.25, and 1000 or more scores 1.
    engine_.scan_state.photo_scores[path] = faces.lowest_quality ? *faces.lowest_quality : std::min(sharpness / 1000.0, 1.0);

    nlohmann::json scores{{"sharpness", sharpness}, {"possibleBlink", faces.possible_blink}, {"confidence", "heuristic"}};
    if (faces.lowest_quality) scores["faceQuality"] = *faces.lowest_quality;

    const std::string previews = photo_preview_folder(engine_);
    const std::string preview_name = *id + ".jpg";
    const std::string preview_path = ov_base::paths::join(previews, preview_name);
    auto folder = preview_folder(previews);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (auto written = write_preview(folder->get(), preview_name, analyser_.preview(*thumbnail)); !written)
        return written;

    nlohmann::json members = nlohmann::json::array();
    // The earlier photo goes first, without an id, a preview or reasons, since those belong to the
    // photo under review.
    if (earlier) members.push_back(engine_.photo_member(*earlier, std::nullopt, std::nullopt, {}));
    members.push_back(engine_.photo_member(path, *id, preview_path, reasons));

    std::string reason;
    for (const auto& text : reasons) reason += (reason.empty() ? "" : ". ") + text;
    const std::string name(display_name(path));
    nlohmann::json item{{"id", *id},
                        {"title", (earlier ? "Similar photo: " : "Review ") + name},
                        {"subtitle", path},
                        {"path", path},
                        {"bytes", snapshot->bytes},
                        {"bytesKnown", true},
                        {"estimate", true},
                        {"category", earlier ? "Similar photos" : "Photo quality"},
                        {"tier", "review"},
                        {"recovery", "trash"},
                        {"action", "trash"},
                        {"reason", std::move(reason)},
                        {"scores", std::move(scores)},
                        {"members", std::move(members)},
                        {"thumbnailPaths", nlohmann::json::array({preview_path})},
                        {"volumeId", identity->device}};
    // The snapshot is moved away here, so the item had to take its bytes before. The item is
    // copied here because the emit below moves it.
    engine_.scan_state.findings[*id] = OVFinding{*id, path, std::move(*snapshot), std::nullopt, item};
    engine_.scan_state.scanned_paths.insert(path);
    engine_.settings.emitter(nlohmann::json{{"jobId", job_}, {"type", "finding"}, {"item", std::move(item)}});
    return {};
}

}  // namespace

// Each row of nine grey values gives eight bits, set where a pixel is brighter than its right
// neighbour: a first row starting 10, 20, 15 leaves bit 0 clear and sets bit 1. The bits keep only
// the order of neighbours, so an even black and an even white picture both give 0; the mean of the
// 72 values tells them apart.
DifferenceHash difference_hash_of(const std::uint8_t (&grey)[72]) {
    DifferenceHash out;
    unsigned sum = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 9; ++c) {
            sum += grey[r * 9 + c];
            // The ninth column has no right neighbour and serves only as one, which the test on c
            // guards.
            if (c < 8 && grey[r * 9 + c] > grey[r * 9 + c + 1]) out.bits |= std::uint64_t{1} << (r * 8 + c);
        }
    out.brightness = static_cast<double>(sum) / 72.0;
    return out;
}

// Measures edge detail: each inner pixel is compared with its four neighbours, and the spread of
// the results is the answer. An even picture gives 0. One pixel of 100 on black, away from the
// border, gives -400 once and 100 four times with mean 0, so 200,000 / 3844, about 52.
double laplacian_variance(const std::vector<std::uint8_t>& grey64) {
    // A grid of another size answers 0, the same as a picture without edges, and protects the
    // indexing below.
    if (grey64.size() != 64 * 64) return 0;
    std::vector<std::int64_t> values;
    values.reserve(62 * 62);
    auto at = [&](int r, int c) { return static_cast<std::int64_t>(grey64[std::size_t(r) * 64 + std::size_t(c)]); };
    // Rows and columns 1 to 62 keep all four neighbours inside the 64 by 64 grid.
    for (int r = 1; r <= 62; ++r)
        for (int c = 1; c <= 62; ++c)
            values.push_back(at(r - 1, c) + at(r + 1, c) + at(r, c - 1) + at(r, c + 1) - 4 * at(r, c));
    double mean = 0;
    for (auto v : values) mean += static_cast<double>(v);
    mean /= static_cast<double>(values.size());
    double variance = 0;
    for (auto v : values) variance += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
    return variance / static_cast<double>(values.size());
}

// The XOR leaves a 1 for each differing bit: 1011 and 0010 give 1001, a distance of 2. Brightness
// must agree too, because the bits say nothing about it.
bool similar(const DifferenceHash& a, const DifferenceHash& b) {
    return std::popcount(a.bits ^ b.bits) <= kPhotoHashBits &&
           std::fabs(a.brightness - b.brightness) <= kPhotoBrightnessSpread;
}

// The two lists are read independently: quality keeps the lowest value of any face, and the blink
// flag needs one narrow eye on one face. A missing list leaves its reading at the default.
FaceReadings read_faces(const std::optional<std::vector<pv::FaceObservation>>& quality,
                        const std::optional<std::vector<pv::FaceObservation>>& landmarks) {
    FaceReadings out;
    if (quality)
        for (const auto& face : *quality)
            if (face.capture_quality && (!out.lowest_quality || *face.capture_quality < *out.lowest_quality))
                out.lowest_quality = *face.capture_quality;
    if (!landmarks) return out;
    for (const auto& face : *landmarks) {
        // An eye on a turned head looks narrow from the side and would distort the ratio. A face
        // without a yaw value is kept.
        if (face.yaw && std::fabs(*face.yaw) >= 0.3) continue;
        if (face.confidence <= 0.8f) continue;
        if (!face.landmarks) continue;
        for (const auto* eye : {&face.landmarks->left_eye, &face.landmarks->right_eye}) {
            if (!*eye) continue;
            double width = 0, height = 0;
            // For an empty range minmax_element returns the end iterator, which must not be read.
            // Such an eye keeps width 0 and is skipped below.
            if (!(*eye)->empty()) {
                const auto [min_x, max_x] = std::minmax_element((*eye)->begin(), (*eye)->end(),
                                                                [](auto& p, auto& q) { return p.x < q.x; });
                const auto [min_y, max_y] = std::minmax_element((*eye)->begin(), (*eye)->end(),
                                                                [](auto& p, auto& q) { return p.y < q.y; });
                width = max_x->x - min_x->x;
                height = max_y->y - min_y->y;
            }
            // Also keeps the division below from dividing by zero.
            if (width <= 0) continue;
            // An eye 0.2 wide and 0.03 high has the ratio 0.15; the lower the ratio, the more
            // closed the eye.
            if (height / width < kPhotoEyeRatioFloor) out.possible_blink = true;
        }
    }
    return out;
}

// Only the address of the factory is kept, so it must outlive the analyser.
PhotoAnalyser::PhotoAnalyser(const pv::RequestFactory& requests, pv::DecodeLimits limits)
    : requests_(&requests), limits_(limits) {}

// Failures of any sort, thrown exceptions included, become nullopt, so one damaged file does not
// stop a scan.
std::optional<pv::Image> PhotoAnalyser::thumbnail(const std::string& path) const {
    try {
        // O_NONBLOCK: a FIFO put in the image's place must not hang the review.
        auto file = pfs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
        if (!file) return std::nullopt;
        // The type and size are taken from the open descriptor, not the path, so they describe the
        // very file that is decoded.
        auto status = pfs::status_fd(file->get());
        if (!status || !S_ISREG(status->mode) || status->size > limits_.max_file_bytes) return std::nullopt;
        const int fd = file->get();
        // The callback holds only the number of the descriptor, so file must stay open until
        // decode has finished. A failed read answers 0 bytes.
        auto source = pv::ImageSource::from_callback(
            [fd](std::uint64_t offset, std::span<std::uint8_t> into) -> std::size_t {
                auto read = pfs::read_at(fd, std::span<char>(reinterpret_cast<char*>(into.data()), into.size()), offset);
                return read ? *read : 0;
            },
            status->size, limits_);
        if (!source) return std::nullopt;
        auto image = pv::decode(*source, kPhotoThumbnailSide);
        if (!image) return std::nullopt;
        return std::move(*image);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DifferenceHash> PhotoAnalyser::difference_hash(const pv::Image& image) const {
    auto grey = pv::grey_reduction(image, 9, 8);
    // The size test guards the copy into the fixed array of 72.
    if (!grey || grey->size() != 72) return std::nullopt;
    std::uint8_t pixels[72];
    std::copy(grey->begin(), grey->end(), pixels);
    return difference_hash_of(pixels);
}

double PhotoAnalyser::sharpness(const pv::Image& image) const {
    auto grey = pv::grey_reduction(image, 64, 64);
    // If the reduction fails, an all-zero grid stands in and the sharpness is 0.
    return laplacian_variance(grey ? *grey : std::vector<std::uint8_t>(64 * 64, 0));
}

// Both requests run on the same image and are judged by their results, either of which may be
// absent. An exception gives empty readings: no quality and no blink.
FaceReadings PhotoAnalyser::faces(const pv::Image& image) const {
    try {
        auto quality = requests_->face_capture_quality();
        auto landmarks = requests_->face_landmarks();
        (void)quality->perform(image);
        (void)landmarks->perform(image);
        return read_faces(quality->results, landmarks->results);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::vector<std::uint8_t>> PhotoAnalyser::preview(const pv::Image& image) const {
    return pv::encode_jpeg(image, kPreviewQuality);
}

// The previews lie beside the history folder, not in it: "/h/App/History" gives
// "/h/App/PhotoPreviews".
std::string photo_preview_folder(const OVMacEngine& engine) {
    return ov_base::paths::join(
        ov_base::paths::parent_or_root(ov_base::paths::standardize(engine.settings.history_directory)),
        "PhotoPreviews");
}

// Runs in two phases, the review and then the search for duplicates. The closing record is emitted
// only when both have succeeded; an error or a cancellation returns without it.
Result<void> scan_photo_folder(OVMacEngine& engine, const std::string& job, const std::string& path,
                               const PhotoReviewOptions& options) {
    static const PhotoAnalyser default_analyser;
    const PhotoAnalyser& analyser = options.analyser ? *options.analyser : default_analyser;

    engine.reset_scan(job);
    const std::string folder = ov_base::paths::standardize(path);
    if (auto checked = engine.check_path(folder, false, false); !checked) return checked;
    auto identity = OVIdentity::read(folder);
    if (!identity) return std::unexpected(std::move(identity.error()));
    if (!S_ISDIR(identity->mode)) return std::unexpected(OVError{"Select a photo folder"});

    engine.settings.accounting_root = folder;
    engine.begin_phases(2);
    engine.progress_state.phase_index = 1;
    engine.progress_state.phase_name = "Reviewing photos";
    engine.progress(job, "Reviewing photos", true);

    // Opened only to test access. The walk below passes over what it cannot list, so an unreadable
    // folder would otherwise look like an empty one.
    if (!pfs::open_directory_at(AT_FDCWD, folder)) return std::unexpected(OVError{"Cannot read selected folder"});
    Review review(engine, job, analyser);
    // loaded once for the review, freed when it ends
    const pv::FaceModelHold models;
    {
        // Entries that cannot be listed are passed over.
        Enumerator entries(folder, {.skip_hidden = true, .skip_package_descendants = true},
                           [](std::string_view, int) { return true; });
        while (auto entry = entries.next()) {
            if (auto checked = engine.check_cancellation(job); !checked) return checked;
            // Skipping the descendants matters for a folder: the walk would otherwise go on inside
            // it.
            if (engine.is_protected(entry->path, false, false)) {
                entries.skip_descendants();
                continue;
            }
            // Name and type must both fit. A folder named "a.png" is no image, and a link with an
            // image name is not a regular file.
            if (!image_extension(entry->name) || !S_ISREG(entry->status.mode)) continue;
            // A finding's path must travel as JSON text, which a name that is not UTF-8 cannot.
            if (!ov_base::valid_utf8(entry->path)) continue;
            // Linux keeps nothing in iCloud: every image is local.
            const std::string image(entry->path);
            // Counted before the analysis, so an image that cannot be decoded is counted too.
            ++engine.progress_state.processed;
            engine.progress(job, "Analysing " + std::string(entry->name), false);
            if (auto analysed = review.analyse(image); !analysed) return analysed;
        }
    }

    engine.progress_state.phase_index = 2;
    engine.progress_state.phase_name = "Looking for duplicates";
    engine.progress(job, "Looking for duplicates", true);
    if (auto duplicates = engine.detect_duplicates(folder, job, 1); !duplicates) return duplicates;
    // Asked once more after the long search, so a job cancelled by now sends no closing record.
    if (auto checked = engine.check_cancellation(job); !checked) return checked;

    // The engine's storage record for the folder is the base; the fields below turn it into the
    // closing event of the job.
    StorageRecord complete = engine.storage(folder);
    complete["jobId"] = job;
    complete["type"] = "complete";
    complete["processed"] = engine.progress_state.processed;
    complete["limitations"] = kLimitations;
    engine.settings.emitter(complete);
    return {};
}

}  // namespace ov_native
