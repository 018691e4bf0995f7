// The photo-folder review over small generated pictures; the cases that
// hinge on exact measures replace one stage of the analysis.

#include <ov_native/photo_review.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>

#include <ov_native/engine.hpp>
#include <platform/vision/testing.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using nlohmann::json;
namespace pv = platform::vision;
namespace pvt = platform::vision::testing;
using test_support::TempDir;
using ov_native::testing::write_file;

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// All four channels, alpha included, get the same value.
pv::Image grey_image(std::uint8_t value) {
    std::vector<std::uint8_t> rgba(16 * 16 * 4, value);
    return pv::from_rgba(16, 16, rgba);
}

// Hashes, sharpness and faces by the order the images are analysed in;
// the picture itself is the real decoder's unless `decode` is off.
class StagedAnalyser : public PhotoAnalyser {
public:
    using PhotoAnalyser::PhotoAnalyser;
    // While off, thumbnail returns a flat grey image without opening the file, so tests can use
    // one-byte files as pictures.
    bool decode = false;
    std::map<std::size_t, DifferenceHash> hashes;  // by analysis index; else a random one
    // High enough to raise no concern about edge detail, so by default a picture gets a finding
    // only through similarity.
    double sharpness_value = 100;
    FaceReadings face_readings;
    // Called with the path before anything is decoded, which lets a test record the order or
    // cancel in the middle of a review.
    std::function<void(const std::string&)> on_thumbnail;
    // Stays empty unless a test's on_thumbnail fills it.
    mutable std::vector<std::string> order;

    std::optional<pv::Image> thumbnail(const std::string& path) const override {
        if (on_thumbnail) on_thumbnail(path);
        if (decode) return PhotoAnalyser::thumbnail(path);
        return grey_image(128);
    }
    // The index counts calls, so it equals the position in the analysis only as long as each image
    // is hashed once. Unlisted images get 64 random bits, which differ from any other hash in
    // about 32 places, far beyond the similarity bound. The fixed seed keeps runs repeatable.
    std::optional<DifferenceHash> difference_hash(const pv::Image&) const override {
        const std::size_t index = hash_calls_++;
        if (const auto given = hashes.find(index); given != hashes.end()) return given->second;
        return DifferenceHash{random_(), 128.0};
    }
    double sharpness(const pv::Image&) const override { return sharpness_value; }
    FaceReadings faces(const pv::Image&) const override { return face_readings; }

private:
    // Mutable because the overridden methods are const, yet have to advance the counter and the
    // generator.
    mutable std::size_t hash_calls_ = 0;
    mutable std::mt19937_64 random_{7};
};

// Gives each test a fresh home with an empty Pictures folder and an engine whose events are
// collected in order. Tests write pictures, call review, and then read the events or the engine's
// scan_state.
class PhotoReview : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        folder = home + "/Pictures";
        std::filesystem::create_directories(folder);
        engine = std::make_unique<OVMacEngine>(home);
        engine->settings.emitter = [this](const json& event) { events.push_back(event); };
    }

    // Clears the events but not the engine, so a test can review repeatedly and look at the latest
    // run alone. Without an analyser the pictures go through the real decoder and must be valid
    // images.
    Result<void> review(std::shared_ptr<const PhotoAnalyser> analyser = nullptr, const std::string& path = {}) {
        events.clear();
        return scan_photo_folder(*engine, "job", path.empty() ? folder : path, {.analyser = std::move(analyser)});
    }
    std::vector<json> of_type(const std::string& type) const {
        std::vector<json> out;
        for (const auto& event : events)
            if (event["type"] == type) out.push_back(event);
        return out;
    }
    std::vector<json> finding_items() const {
        std::vector<json> out;
        for (const auto& event : of_type("finding")) out.push_back(event["item"]);
        return out;
    }
    std::string previews() const { return home + "/Library/Application Support/Orvane/PhotoPreviews"; }

    TempDir dir;
    std::string home, folder;
    std::unique_ptr<OVMacEngine> engine;
    std::vector<json> events;
};

TEST_F(PhotoReview, AnEmptyFolderOnlyCompletes) {
    ASSERT_TRUE(review());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["label"], "Reviewing photos");
    EXPECT_EQ(events.front()["phaseCount"], 2);
    const json& complete = events.back();
    EXPECT_EQ(complete["type"], "complete");
    EXPECT_EQ(complete["jobId"], "job");
    EXPECT_EQ(complete["processed"], 0);
    EXPECT_EQ(complete["volumePath"], folder);
    EXPECT_EQ(complete["accountingScope"], "singleVolume");
    EXPECT_EQ(complete["limitations"],
              "Local folder photos only. Similarity compares recent 300 images. Blink/blur hints are uncertain; "
              "manual review is required. Mac Photos libraries remain protected.");
    EXPECT_TRUE(finding_items().empty());
    EXPECT_EQ(engine->settings.accounting_root, folder);
}

TEST_F(PhotoReview, RefusesTheHomeFolderAndAFile) {
    write_file(folder + "/one.jpg", "x");
    // The home folder is refused for where it is, the file for what it is. Either way the caller
    // gets an error and no complete event follows.
    const struct {
        std::string path, message;
    } cases[] = {{home, "Protected location"}, {folder + "/one.jpg", "Select a photo folder"}};
    for (const auto& c : cases) {
        const auto result = review(nullptr, c.path);
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().description(), c.message);
        EXPECT_TRUE(of_type("complete").empty());
    }
}

TEST_F(PhotoReview, ASecondShotOfTheSameSceneIsSimilar) {
    const auto scene = pvt::scene(320, 240, 3);
    // Two encodings of one scene: alike, but no exact duplicates.
    write_bytes(folder + "/a.jpg", pvt::encode(scene, pvt::Encoding::jpeg, 95));
    write_bytes(folder + "/b.jpg", pvt::encode(scene, pvt::Encoding::jpeg, 90));
    ASSERT_TRUE(review());
    const auto items = finding_items();
    ASSERT_EQ(items.size(), 1u);
    const json& item = items[0];
    const std::string second = item["path"];
    // The test does not fix which file is analysed first. The reported one is the later, so the
    // other must be the one it was compared with.
    const std::string first = second == folder + "/a.jpg" ? folder + "/b.jpg" : folder + "/a.jpg";
    const std::string first_name = first.substr(first.rfind('/') + 1);
    EXPECT_EQ(item["title"], "Similar photo: " + second.substr(second.rfind('/') + 1));
    EXPECT_EQ(item["category"], "Similar photos");
    EXPECT_EQ(item["reason"], "Visually similar to " + first_name + "; compare expressions and framing");
    ASSERT_EQ(item["members"].size(), 2u);
    // The earlier picture has no finding of its own, so its member entry carries an id built from
    // its path, a neutral 0.5 and no reasons.
    EXPECT_EQ(item["members"][0]["id"], "keep:" + first);
    EXPECT_EQ(item["members"][0]["score"], 0.5);
    EXPECT_EQ(item["members"][0]["reasons"], json::array());
    EXPECT_EQ(item["members"][1]["id"], item["id"]);
    EXPECT_EQ(item["members"][1]["reasons"], json::array({item["reason"]}));
    // The exact field count catches a field that is added or dropped without a check here.
    EXPECT_EQ(item.size(), 16u);
    EXPECT_EQ(item["tier"], "review");
    EXPECT_EQ(item["scores"]["confidence"], "heuristic");
    // Without a measured face the key is left out altogether, not sent as null or zero.
    EXPECT_FALSE(item["scores"].contains("faceQuality"));
    EXPECT_EQ(engine->scan_state.findings.at(item["id"]).json, item);
    // Only the reported picture counts as scanned; the one it resembles does not.
    EXPECT_EQ(engine->scan_state.scanned_paths, TextSet{second});
    EXPECT_EQ(of_type("complete").at(0)["processed"], 2 + 2);  // two analysed, two sized for duplicates
}

TEST_F(PhotoReview, SimilarityStopsPastFiveBitsOrEighteenLevels) {
    // Measured against hash 0 at brightness 100. Five differing bits and 18.0 levels still match;
    // six bits fail even at equal brightness; 118.1 and 81.9 are each 18.1 away, so the distance
    // counts in both directions.
    const struct {
        std::uint64_t bits;
        double brightness;
        bool similar;
    } cases[] = {{0b11111, 118.0, true}, {0b111111, 100.0, false}, {0, 118.1, false}, {0, 81.9, false}};
    for (const auto& c : cases) {
        // The two files are equally long but differ in content, so the duplicate pass adds no
        // finding to the count.
        write_file(folder + "/x.png", "x");
        write_file(folder + "/y.png", "y");
        auto analyser = std::make_shared<StagedAnalyser>();
        // Index 0 is whichever file is analysed first. The comparison is symmetric, so it does not
        // matter whether that is x or y.
        analyser->hashes = {{0, {0, 100.0}}, {1, {c.bits, c.brightness}}};
        ASSERT_TRUE(review(analyser));
        EXPECT_EQ(finding_items().size(), c.similar ? 1u : 0u) << c.bits << " " << c.brightness;
    }
}

TEST_F(PhotoReview, AnImageIsComparedWithTheThreeHundredBeforeIt) {
    auto analyser = std::make_shared<StagedAnalyser>();
    analyser->on_thumbnail = [&](const std::string& path) { analyser->order.push_back(path); };
    // Image 300 has 0's hash: 0 is still in its window. Image 302 has 1's: 1 left the window.
    analyser->hashes = {{0, {1, 50.0}}, {300, {1, 50.0}}, {1, {~0ull, 200.0}}, {302, {~0ull, 200.0}}};
    // Image 300 looks back on 0 to 299, image 302 on 2 to 301. Every file holds its own number, so
    // none are exact duplicates. The planted brightnesses 50 and 200 lie more than 18 levels from
    // the 128 of all other images, which rules out chance matches.
    for (int i = 0; i < 303; ++i) write_file(folder + "/" + std::to_string(i) + ".jpg", std::to_string(i));
    ASSERT_TRUE(review(analyser));
    const auto items = finding_items();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(analyser->order.size(), 303u);
    // Hash indexes follow the analysis order, which need not be the order of the names, so the
    // recorded order translates them to paths.
    EXPECT_EQ(items[0]["path"], analyser->order[300]);
    EXPECT_EQ(items[0]["members"][0]["path"], analyser->order[0]);
}

TEST_F(PhotoReview, ConcernsStartBelowTheirBounds) {
    // The expected scores follow one pattern: the face quality if there is one, otherwise
    // sharpness / 1000 capped at 1. So 20 gives 0.02, 2000 gives 1.0, and the last row gives 0.2
    // although its sharpness is only 10. A quality of exactly 0.35 is still accepted, 0.349 is
    // not. Several concerns are joined into one reason in a fixed order: edges, blink, face
    // quality.
    const struct {
        double sharpness;
        std::optional<double> quality;
        bool blink;
        std::string reason;  // empty: no finding
        double score;
    } cases[] = {
        {45.0, std::nullopt, false, "", 0},
        {20.0, std::nullopt, false, "Low edge detail; may be soft or intentionally blurred", 0.02},
        {2000.0, 0.35, false, "", 0},
        {2000.0, 0.349, false, "Low face capture quality; inspect lighting and face sharpness", 0.349},
        {2000.0, std::nullopt, true, "Possible blink from face landmarks; review the eyes", 1.0},
        {10.0, 0.2, true,
         "Low edge detail; may be soft or intentionally blurred. Possible blink from face landmarks; review the eyes. "
         "Low face capture quality; inspect lighting and face sharpness",
         0.2},
    };
    // A single picture has nothing to be similar to or a duplicate of, so any item must come from
    // the quality checks.
    write_file(folder + "/face.webp", "x");
    for (const auto& c : cases) {
        auto analyser = std::make_shared<StagedAnalyser>();
        analyser->sharpness_value = c.sharpness;
        // The order is lowest quality, then possible blink.
        analyser->face_readings = {c.quality, c.blink};
        ASSERT_TRUE(review(analyser));
        const auto items = finding_items();
        if (c.reason.empty()) {
            EXPECT_TRUE(items.empty()) << c.sharpness;
            continue;
        }
        ASSERT_EQ(items.size(), 1u) << c.reason;
        EXPECT_EQ(items[0]["title"], "Review face.webp");
        EXPECT_EQ(items[0]["category"], "Photo quality");
        EXPECT_EQ(items[0]["reason"], c.reason);
        EXPECT_EQ(items[0]["scores"]["possibleBlink"], c.blink);
        EXPECT_EQ(items[0]["scores"].contains("faceQuality"), c.quality.has_value());
        // The score is kept twice, by path in photo_scores and in the item's own member entry, and
        // the two must agree.
        EXPECT_DOUBLE_EQ(engine->scan_state.photo_scores.at(folder + "/face.webp"), c.score);
        EXPECT_DOUBLE_EQ(items[0]["members"][0]["score"].get<double>(), c.score);
    }
}

TEST_F(PhotoReview, AFlatPictureHasNoEdgeDetail) {
    // Every pixel is 200, so each one equals its neighbours, the Laplacian is 0 everywhere and so
    // is its variance.
    pvt::Picture flat{120, 90, std::vector<std::uint8_t>(120 * 90 * 4, 200)};
    write_bytes(folder + "/flat.png", pvt::encode(flat, pvt::Encoding::png));
    // The same picture under a name that cannot travel as JSON text is passed over.
    write_bytes(folder + "/flat\xff.png", pvt::encode(flat, pvt::Encoding::png));
    ASSERT_TRUE(review());
    // dump throws on text that is not valid UTF-8, so this covers every event, progress labels
    // included, and not just the findings.
    for (const auto& event : events) EXPECT_NO_THROW((void)event.dump());
    const auto items = finding_items();
    // The two files have the same bytes. Had the second been taken in, it would appear as a
    // further item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["reason"], "Low edge detail; may be soft or intentionally blurred");
    EXPECT_EQ(items[0]["scores"]["sharpness"], 0.0);
    // A measured sharpness of zero is stored as a real score of 0.
    EXPECT_EQ(engine->scan_state.photo_scores.at(folder + "/flat.png"), 0.0);
}

TEST(PhotoFaces, BlinkAndQualityBounds) {
    // The points span a box of width 1 and the given height, so the height passed in is also the
    // eye's height-to-width ratio.
    auto eye = [](double height) {
        return std::vector<pv::PointD>{{0, 0}, {1, height}, {0.5, 0}};
    };
    // Only one eye gets points, which shows that a single narrow eye is enough for a blink.
    auto face = [&](double height, std::optional<double> yaw, float confidence) {
        pv::FaceObservation observation;
        observation.confidence = confidence;
        observation.yaw = yaw;
        observation.landmarks = pv::FaceLandmarks{eye(height), std::nullopt, std::nullopt, std::nullopt};
        return observation;
    };
    // The three bounds are strict: ratio below 0.12, yaw less than 0.3 to either side, confidence
    // above 0.8. A value exactly on a bound gives no blink. A face without a yaw is judged as if
    // it looked straight ahead.
    const struct {
        const char* name;
        pv::FaceObservation face;
        bool blink;
    } cases[] = {
        {"ratio at the bound", face(0.12, std::nullopt, 1.0f), false},
        {"ratio below", face(0.11, std::nullopt, 1.0f), true},
        {"turned at the bound", face(0.01, 0.3, 1.0f), false},
        {"turned the other way", face(0.01, -0.3, 1.0f), false},
        {"turned less", face(0.01, 0.29, 1.0f), true},
        {"confidence at the bound", face(0.01, std::nullopt, 0.8f), false},
        {"confidence above", face(0.01, std::nullopt, 0.81f), true},
    };
    // Qualities and landmarks come in as two separate lists, and either may be absent. Only the
    // landmark list is given here.
    for (const auto& c : cases)
        EXPECT_EQ(read_faces(std::nullopt, std::vector{c.face}).possible_blink, c.blink) << c.name;

    // A zero-width eye is passed over; quality counts whatever the pose.
    auto flat_eye = face(0.5, std::nullopt, 1.0f);
    // Both points have x = 0.5, so the width is 0 and a ratio would mean dividing by zero. The
    // empty right eye has no box at all.
    flat_eye.landmarks->left_eye = std::vector<pv::PointD>{{0.5, 0}, {0.5, 1}};
    flat_eye.landmarks->right_eye = std::vector<pv::PointD>{};
    EXPECT_FALSE(read_faces(std::nullopt, std::vector{flat_eye}).possible_blink);
    // One face without a quality sits between two that have one. It must be ignored, not read as
    // 0, which would otherwise become the lowest.
    pv::FaceObservation turned, none, good;
    turned.capture_quality = 0.3f;
    turned.yaw = 0.9;
    good.capture_quality = 0.7f;
    const auto readings = read_faces(std::vector{good, none, turned}, std::nullopt);
    ASSERT_TRUE(readings.lowest_quality);
    EXPECT_FLOAT_EQ(*readings.lowest_quality, 0.3f);
    // When no face has a quality the result stays empty, so callers can tell "not measured" from
    // "poor".
    EXPECT_FALSE(read_faces(std::vector{none}, std::nullopt).lowest_quality);
}

TEST(PhotoMeasures, HashBitsAndEdgeVariance) {
    // Eight rows of nine values. Each row gives eight comparisons of a value with its right
    // neighbour, 64 bits in all, and the bit number is row * 8 + column.
    std::uint8_t grey[72] = {};
    grey[0] = 10;         // (0,0) > (0,1): bit 0
    grey[9 + 8] = 90;     // (1,8) is only ever a right neighbour: no bit
    grey[7 * 9 + 7] = 1;  // (7,7) > (7,8): bit 63
    const auto hash = difference_hash_of(grey);
    EXPECT_EQ(hash.bits, (1ull << 0) | (1ull << 63));
    // Brightness is the mean over all 72 values, including the last column that sets no bit: 10 +
    // 90 + 1 = 101.
    EXPECT_DOUBLE_EQ(hash.brightness, 101.0 / 72.0);

    EXPECT_EQ(laplacian_variance(std::vector<std::uint8_t>(64 * 64, 77)), 0.0);
    std::vector<std::uint8_t> dot(64 * 64, 0);
    dot[10 * 64 + 10] = 1;  // Laplacian -4 there, 1 at its four neighbours, 0 elsewhere
    // Only the 62 * 62 inner pixels have four neighbours. The responses -4 and 4 * 1 sum to 0, so
    // the mean is 0 and the variance is just the squares, 16 + 4 = 20, over 3844.
    EXPECT_DOUBLE_EQ(laplacian_variance(dot), (16.0 + 4 * 1.0) / (62 * 62));
}

TEST_F(PhotoReview, APreviewIsUprightReducedAndOwnerOnly) {
    // Exif orientation 6 asks for a quarter turn on display, so this wide picture is really an
    // upright one of 3000 x 4000.
    const auto picture = pvt::scene(4000, 3000, 5);
    write_bytes(folder + "/turned.jpg", pvt::jpeg_with_exif(picture, 6));
    auto analyser = std::make_shared<StagedAnalyser>();
    // The real decoder is needed here, since the turn and the reduction are what is tested.
    // Sharpness 1 then guarantees a finding, and with it a preview.
    analyser->decode = true;
    analyser->sharpness_value = 1;
    ASSERT_TRUE(review(analyser));
    const auto items = finding_items();
    ASSERT_EQ(items.size(), 1u);
    const std::string preview = previews() + "/" + items[0]["id"].get<std::string>() + ".jpg";
    EXPECT_EQ(items[0]["thumbnailPaths"], json::array({preview}));
    EXPECT_EQ(items[0]["members"][0]["thumbnailPath"], preview);
    // lstat reads the entry itself, so a symbolic link in either place would show its own mode and
    // fail the checks.
    struct stat file {}, holder {};
    ASSERT_EQ(::lstat(preview.c_str(), &file), 0);
    ASSERT_EQ(::lstat(previews().c_str(), &holder), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(holder.st_mode & 07777, 0700u);
    const auto source = pv::ImageSource::from_bytes(pvt::read_file(preview));
    ASSERT_TRUE(source);
    // 4096 is above both expected sides, so the measured size is that of the preview and not a
    // result of this decode.
    const auto decoded = pv::decode(*source, 4096);
    ASSERT_TRUE(decoded);
    // The longer side comes down to 768: 4000 becomes 768 and 3000 * 768 / 4000 = 576. Width below
    // height shows that the turn was applied to the pixels.
    EXPECT_EQ(decoded->width, 576);
    EXPECT_EQ(decoded->height, 768);
}

TEST_F(PhotoReview, ALinkedPreviewFolderEndsTheReviewWithoutWritingThroughIt) {
    // Only the parents are made, which leaves the name PhotoPreviews free for the link.
    std::filesystem::create_directories(home + "/Library/Application Support/Orvane");
    const std::string elsewhere = dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, previews());
    write_file(folder + "/soft.png", "x");
    auto analyser = std::make_shared<StagedAnalyser>();
    // Low sharpness forces a finding, so the review has to try to write a preview.
    analyser->sharpness_value = 1;
    // The error ends the whole review; it does not go on with an item that lacks its preview.
    EXPECT_FALSE(review(analyser));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(of_type("complete").empty());
}

TEST_F(PhotoReview, PicturesThatCannotBeDecodedAreOnlyCounted) {
    write_file(folder + "/broken.jpg", "not a picture");
    // 100 x 100 is 10,000 pixels, one more than the limit of 9999 set below, so a valid file is
    // refused for its size alone.
    pvt::Picture big{100, 100, std::vector<std::uint8_t>(100 * 100 * 4, 10)};
    write_bytes(folder + "/big.png", pvt::encode(big, pvt::Encoding::png));
    write_file(folder + "/notes.txt", "not an image");
    auto analyser = std::make_shared<PhotoAnalyser>(pv::linux_requests(), pv::DecodeLimits{.max_pixels = 9999});
    ASSERT_TRUE(review(analyser));
    EXPECT_TRUE(finding_items().empty());
    EXPECT_TRUE(engine->scan_state.findings.empty());
    EXPECT_EQ(of_type("complete").at(0)["processed"], 2 + 3);  // two images analysed, three entries sized
}

TEST_F(PhotoReview, AnEarlierHeicMemberHasNoThumbnail) {
    write_file(folder + "/one.heic", "1");
    write_file(folder + "/two.heic", "2");
    auto analyser = std::make_shared<StagedAnalyser>();
    // Equal hash and brightness make the pair similar whatever the files contain.
    analyser->hashes = {{0, {9, 10.0}}, {1, {9, 10.0}}};
    ASSERT_TRUE(review(analyser));
    const auto items = finding_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["members"][0]["thumbnailPath"], "");
    // The second member is the finding itself and points to the preview made for it.
    EXPECT_EQ(items[0]["members"][1]["thumbnailPath"], items[0]["thumbnailPaths"][0]);
}

TEST_F(PhotoReview, TheDuplicatePassRewritesTheCopyButKeepsItsIdentity) {
    // A flat picture has no edge detail, so both copies already have a review finding when the
    // duplicate pass starts.
    pvt::Picture flat{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 90)};
    const auto bytes = pvt::encode(flat, pvt::Encoding::png);
    write_bytes(folder + "/a.png", bytes);
    write_bytes(folder + "/b.png", bytes);
    ASSERT_TRUE(review());
    // Items are added in the order they were sent, so for b.png entry 0 is the review's version
    // and entry 1 the duplicate pass's.
    std::map<std::string, std::vector<json>> by_path;
    for (const auto& item : finding_items()) by_path[item["path"]].push_back(item);
    ASSERT_EQ(by_path[folder + "/a.png"].size(), 1u);  // the keeper stays as reviewed
    ASSERT_EQ(by_path[folder + "/b.png"].size(), 2u);
    const json& reviewed = by_path[folder + "/b.png"][0];
    const json& rewritten = by_path[folder + "/b.png"][1];
    EXPECT_EQ(rewritten["category"], "Exact duplicates");
    // With the id unchanged, the later item replaces the earlier one instead of standing beside
    // it, and the preview named after that id stays valid.
    EXPECT_EQ(rewritten["id"], reviewed["id"]);
    EXPECT_EQ(rewritten["title"], reviewed["title"]);
    EXPECT_EQ(rewritten["thumbnailPaths"], reviewed["thumbnailPaths"]);
    // The engine stores the version sent last.
    EXPECT_EQ(engine->scan_state.findings.at(reviewed["id"]).json, rewritten);
    EXPECT_EQ(events.back()["type"], "complete");
}

TEST_F(PhotoReview, ACancelledReviewSendsNoCompletion) {
    write_file(folder + "/a.jpg", "a");
    write_file(folder + "/b.jpg", "b");
    auto analyser = std::make_shared<StagedAnalyser>();
    // The cancel arrives while the first picture is being analysed, so the review has to notice it
    // in mid-run.
    analyser->on_thumbnail = [&](const std::string&) { engine->cancel("job"); };
    const auto result = review(analyser);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), "Cancelled");
    EXPECT_TRUE(of_type("complete").empty());
    EXPECT_TRUE(finding_items().empty());
}

}  // namespace
