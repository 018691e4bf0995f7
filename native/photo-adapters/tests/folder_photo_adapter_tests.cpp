/*
 * Runs the folder photo adapter on real files in a temporary directory and checks what reaches its
 * push sink. analyze() takes a file URL and the identity recorded for that file, and asks the sink
 * whether to analyse. On a no it can push refreshed metadata alone; on a yes it decodes the image
 * and pushes metadata and an observation. Tests change the file before the call, during the sink's
 * question or from a read hook, and expect a refusal. The last tests call the metadata helpers
 * without a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "ov_apple/folder_photo_adapter.hpp"
#include "ov_apple/testing.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/testing.hpp"
#include "platform/vision/testing.hpp"
#include "test_support/temp_dir.hpp"

using namespace ov_apple;
using nlohmann::json;
namespace pfs = platform::fs;
namespace pt = platform::vision::testing;
namespace stdfs = std::filesystem;

namespace {

// Records what the adapter pushes, so a test can see that a refused file delivered nothing. The
// sink's other callbacks succeed and keep nothing.
struct Pushes {
    std::vector<json> metadata;
    std::vector<std::pair<std::int64_t, std::int64_t>> observations;
    bool analyze = true;
    // Runs inside the sink's question, before the answer, which lets a test change the file while
    // analyze() is under way.
    std::function<void()> on_should_analyze;

    // The callbacks hold this, so the object must stay in place and outlive the sink.
    OVApplePushSink sink() {
        return OVApplePushSink(
            [this](const std::string&, const std::string&, std::string_view text) -> Result<> {
                metadata.push_back(json::parse(text));
                return {};
            },
            [this](const std::string&, const std::string&, OVApplePushSink::Bytes rgba, std::int64_t w, std::int64_t h,
                   std::string_view signals) -> Result<> {
                EXPECT_EQ(rgba.size(), std::size_t(w * h * 4));
                EXPECT_TRUE(json::parse(signals).contains("featurePrint"));
                observations.emplace_back(w, h);
                return {};
            },
            [](auto&&...) -> Result<> { return {}; }, [](auto&&...) -> Result<> { return {}; },
            [](auto&&...) -> Result<> { return {}; }, [](auto&&...) -> Result<> { return {}; },
            [](auto&&...) {}, [](auto&&...) {},
            [this](const std::string&, const std::string&) {
                if (on_should_analyze) on_should_analyze();
                return analyze;
            });
    }
};

// Gives each test its own directory and recording sink. Members are built in order of declaration:
// root_ reads dir_ and sink_ is made from pushes_, so they must follow them.
class FolderPhoto : public ::testing::Test {
protected:
    test_support::TempDir dir_{"ov-folder-photo"};  // first made, last gone


    // Creates missing folders and overwrites an existing file. The temporary stream closes at the
    // end of its statement, so the bytes are written out before a caller can take the file's
    // status.
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = root_ + "/" + name;
        stdfs::create_directories(stdfs::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    static OVFolderFileIdentity identity(const std::string& path) {
        return OVFolderFileIdentity::of(pfs::status_followed(path).value()).value();
    }
    Result<> run(const std::string& path, const OVFolderFileIdentity& expected,
                 json metadata = json{{"assetId", "a"}}, std::optional<std::string> digest = std::nullopt) {
        return OVFolderPhotoAdapter::analyze("job", "a", file_url(path), expected, sink_, [] { return Result<>(); },
                                             {}, metadata, digest);
    }
    static std::string reason(const Result<>& r) {
        return r ? "ok" : description(r.error());
    }

    std::string root_ = dir_.path();
    Pushes pushes_;
    OVApplePushSink sink_ = pushes_.sink();
};

std::vector<std::uint8_t> photo(int w = 40, int h = 30) { return pt::encode(pt::scene(w, h, 7), pt::Encoding::jpeg); }

}  // namespace

// A URL that does not give a plain absolute path is an invalidImage, and so is a negative recorded
// size.
TEST_F(FolderPhoto, RefusedPathsOpenNothing) {
    const std::string path = write("a.jpg", photo());
    const auto expected = identity(path);
    auto negative = expected;
    negative.size = -1;
    // The second URL leaves the folder and comes back, so it names the same existing file and is
    // refused for its ".." alone. In the fourth, "relative" stands where a host belongs; "%4" is a
    // percent escape cut short.
    const std::vector<std::pair<std::string, OVFolderFileIdentity>> cases = {
        {"file:///", expected},
        {"file://" + root_ + "/../" + stdfs::path(root_).filename().string() + "/a.jpg", expected},
        {"http://host" + path, expected},
        {"file://relative/a.jpg", expected},
        {file_url(path) + "%4", expected},
        {file_url(path), negative},
    };
    for (const auto& [url, identity] : cases) {
        const auto r = OVFolderPhotoAdapter::analyze("job", "a", url, identity, sink_, [] { return Result<>(); }, {},
                                                     json{{"k", 1}}, std::nullopt);
        EXPECT_EQ(reason(r), "invalidImage") << url;
    }
    EXPECT_TRUE(pushes_.metadata.empty());
    // Doubled slashes are empty pieces, skipped.
    std::string doubled = path;
    doubled.insert(doubled.rfind('/'), "/");
    EXPECT_EQ(reason(OVFolderPhotoAdapter::analyze("job", "a", "file://" + doubled, expected, sink_,
                                                   [] { return Result<>(); }, {}, json{{"k", 1}}, std::nullopt)),
              "ok");
}

// A link is refused both as a folder on the way and as the file itself, although each leads to the
// very file whose identity was recorded. A missing file has its own reason.
TEST_F(FolderPhoto, LinksDatalessFilesAndChangedIdentitiesAreRefusedBeforeOpening) {
    const std::string path = write("real/a.jpg", photo());
    const auto expected = identity(path);
    stdfs::create_directory_symlink(root_ + "/real", root_ + "/linked");
    stdfs::create_symlink(path, root_ + "/real/b.jpg");
    EXPECT_EQ(reason(run(root_ + "/linked/a.jpg", expected)), "unavailable(\"component_changed_symlink_or_dataless\")");
    EXPECT_EQ(reason(run(root_ + "/real/b.jpg", expected)), "unavailable(\"component_changed_symlink_or_dataless\")");
    EXPECT_EQ(reason(run(root_ + "/real/missing.jpg", expected)), "unavailable(\"component_metadata_unavailable\")");

    auto touched = expected;
    touched.modificationNanoseconds += 1;
    EXPECT_EQ(reason(run(path, touched)), "unavailable(\"component_changed_symlink_or_dataless\")");
    {
        // Flags only regular files, so the folders on the way still look normal. The provider ends
        // with the block, and the same call then succeeds.
        pfs::testing::ScopedStatusProvider placeholder([](pfs::testing::StatusCall call, pfs::Status& s) {
            if (call == pfs::testing::StatusCall::at && S_ISREG(s.mode)) s.flags |= kDatalessFlag;
        });
        EXPECT_EQ(reason(run(path, expected)), "unavailable(\"component_changed_symlink_or_dataless\")");
    }
    EXPECT_TRUE(pushes_.metadata.empty());
    EXPECT_EQ(reason(run(path, expected)), "ok");
}

// The file still matches when analyze() starts and changes during the sink's question. As the
// answer is no, an identity check has to catch it before the metadata goes out, not a failed
// decode.
TEST_F(FolderPhoto, AChangeAfterTheReaderExistsIsAChangedAsset) {
    const std::string path = write("a.jpg", photo());
    pushes_.analyze = false;
    pushes_.on_should_analyze = [&] {
        // UTIME_OMIT leaves the access time alone. Size and content stay the same, so only the
        // file's times give the change away.
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 1}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    EXPECT_EQ(reason(run(path, identity(path))), "changedAsset");
    EXPECT_TRUE(pushes_.metadata.empty());
}

// With the answer no, the picture is not decoded. Empty metadata without a digest leads to no
// push; metadata with a digest gives one record.
TEST_F(FolderPhoto, TheCachedPathPushesOnlyTheRefreshedRecord) {
    const std::string path = write("a.jpg", pt::jpeg_with_exif(pt::scene(40, 30, 1), 6, "2023:07:14 09:12:55", "+02:00"));
    pushes_.analyze = false;
    EXPECT_EQ(reason(run(path, identity(path), json::object())), "ok");
    EXPECT_TRUE(pushes_.metadata.empty());

    // Capital digits come out in lower case, and a valid digest turns the bundleComplete passed in
    // as false to true.
    const std::string digest(64, 'A');
    EXPECT_EQ(reason(run(path, identity(path), json{{"assetId", "a"}, {"bundleComplete", false}}, digest)), "ok");
    ASSERT_EQ(pushes_.metadata.size(), 1u);
    const json& record = pushes_.metadata[0];
    EXPECT_EQ(record["thumbnailAvailability"], "cached_analysis");
    EXPECT_EQ(record["bundleDigest"], std::string(64, 'a'));
    EXPECT_EQ(record["bundleComplete"], true);
    // The file does hold a capture time and a size, so their absence from such a record does not
    // mean that the file lacks them.
    EXPECT_FALSE(record.contains("captureTimeStatus"));
    EXPECT_FALSE(record.contains("pixelWidth"));
    EXPECT_TRUE(pushes_.observations.empty());
}

// The picture is stored 40 wide and 30 high. Its orientation turns it by a quarter, so the sizes
// in the record and the observation are 30 by 40. The stale status passed in gives way to the one
// from the file.
TEST_F(FolderPhoto, AnAnalysedFileCarriesItsCaptureTimeAndUprightPixelSizes) {
    const std::string path =
        write("a.jpg", pt::jpeg_with_exif(pt::scene(40, 30, 1), 6, "2023:07:14 09:12:55", "+02:00"));
    const auto expected = identity(path);
    EXPECT_EQ(reason(run(path, expected, json{{"assetId", "a"}, {"captureTimeStatus", "stale"}})), "ok");
    ASSERT_EQ(pushes_.metadata.size(), 1u);
    const json& record = pushes_.metadata[0];
    EXPECT_EQ(record["captureTimeStatus"], "available_exif_offset");
    EXPECT_EQ(record["captureTimeLocal"], "2023:07:14 09:12:55");
    EXPECT_DOUBLE_EQ(record["creationTime"].get<double>(), 1689318775.0);
    EXPECT_EQ(record["pixelWidth"], 30);
    EXPECT_EQ(record["pixelHeight"], 40);
    EXPECT_EQ(record["analysisWidth"], 30);
    EXPECT_EQ(record["analysisHeight"], 40);
    EXPECT_EQ(record["thumbnailAvailability"], "available");
    EXPECT_FALSE(record.contains("bundleDigest"));
    ASSERT_EQ(pushes_.observations.size(), 1u);
    EXPECT_EQ(pushes_.observations[0], (std::pair<std::int64_t, std::int64_t>(30, 40)));
}

TEST_F(FolderPhoto, AFileChangedMidDecodeDeliversNoByte) {
    // Big enough for several chunks.
    const std::string path = write("a.png", pt::encode(pt::scene(900, 700, 3), pt::Encoding::tiff));
    // More than two chunks of 65536 bytes, so a change before the second read still has data
    // behind it.
    ASSERT_GT(stdfs::file_size(path), 2u * 65536);
    enum class Change { grow, truncate, replace };
    for (const Change change : {Change::grow, Change::truncate, Change::replace}) {
        const auto expected = identity(path);
        bool changed = false;
        // Acts once, before the first read past offset 0, when the first chunk is already in the
        // buffer. Resetting the flag further down arms it again for the whole analysis.
        ov_apple::testing::ScopedReadHook hook([&](std::uint64_t offset, std::size_t) {
            if (changed || offset == 0) return;
            changed = true;
            if (change == Change::grow) {
                std::ofstream(path, std::ios::app) << 'x';
            } else if (change == Change::truncate) {
                // 1000 lies below the second chunk's offset of 65536, so that read finds the end
                // of the file.
                ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
            } else {
                std::ofstream(path + ".new") << "other";
                // The open descriptor keeps the old file with its old bytes, so the data alone
                // would not show the replacement.
                stdfs::rename(path + ".new", path);
            }
        });
        std::vector<std::uint8_t> buffer(std::size_t(expected.size));
        auto file = pfs::open_following(path, O_RDONLY).value();
        const OVLocalImageReader reader(std::move(file), expected, [] { return Result<>(); });
        // A truncation ends the read short with the bytes read before it;
        // whatever comes after the change is refused.
        const std::size_t got = reader.bytes(buffer.data(), 0, expected.size);
        // After growth or replacement the first chunk has been read, but the count 0 tells the
        // caller to use none of it.
        EXPECT_EQ(got, change == Change::truncate ? 65536u : 0u) << int(change);
        EXPECT_EQ(reader.bytes(buffer.data() + got, std::int64_t(got), expected.size - std::int64_t(got)), 0u);
        // Put the original back for the next case and run the whole analysis.
        changed = false;
        write("a.png", pt::encode(pt::scene(900, 700, 3), pt::Encoding::tiff));
        // The identity is taken after the restore and before analyze() starts, so the refusal
        // comes from the hook's new change.
        EXPECT_EQ(reason(run(path, identity(path))), "invalidImage") << int(change);
        write("a.png", pt::encode(pt::scene(900, 700, 3), pt::Encoding::tiff));
    }
    EXPECT_TRUE(pushes_.metadata.empty());
    EXPECT_TRUE(pushes_.observations.empty());
}

// libheif reads a HEIF file through the checked reader where it needs it:
// chunks of at most 64 KiB, each behind an identity check, and nothing of
// the content of a box after the image that no decoder needs.
TEST_F(FolderPhoto, AHeifFileIsReadOnDemandInCheckedChunks) {
    // Noise does not compress: an image item of several chunks.
    pt::Picture noise{400, 300, std::vector<std::uint8_t>(400 * 300 * 4, 255)};
    // The fixed seed gives the same noise in each run; each fourth byte, the alpha, stays 255.
    std::mt19937 random(84);
    for (std::size_t i = 0; i < noise.rgba.size(); ++i)
        if (i % 4 != 3) noise.rgba[i] = std::uint8_t(random());
    auto bytes = pt::encode(noise, pt::Encoding::heic);
    ASSERT_GT(bytes.size(), 2u * 65536);
    const std::uint64_t image_end = bytes.size();
    constexpr std::uint32_t padding = 512 * 1024;
    // A box header is a 32-bit size, high byte first, and a four-letter type. The size counts the
    // header too: 524288 gives the bytes 0, 8, 0, 0, followed by 524280 bytes of content.
    const std::uint8_t free_box[] = {std::uint8_t(padding >> 24), std::uint8_t(padding >> 16), std::uint8_t(padding >> 8),
                                     std::uint8_t(padding), 'f', 'r', 'e', 'e'};
    bytes.insert(bytes.end(), std::begin(free_box), std::end(free_box));
    bytes.resize(bytes.size() + padding - sizeof free_box);
    const std::string path = write("a.heic", bytes);

    struct Read {
        std::uint64_t offset;
        std::size_t length;
    };
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "touched after the third read" : "unchanged");
        std::vector<Read> reads;
        // Counts checkpoint calls since the last read; a read that finds zero was made unchecked.
        int checks = 0;
        bool unchecked_read = false;
        ov_apple::testing::ScopedReadHook hook([&](std::uint64_t offset, std::size_t length) {
            reads.push_back({offset, length});
            unchecked_read = unchecked_read || checks == 0;
            checks = 0;
            // The hook runs before its read, so the third read is already counted when the file is
            // touched, and no fourth may follow.
            if (change && reads.size() == 3)
                stdfs::last_write_time(path, stdfs::last_write_time(path) + std::chrono::seconds(1));
        });
        const auto result = OVFolderPhotoAdapter::analyze(
            "job", "a", file_url(path), identity(path), sink_,
            [&] {
                ++checks;
                return Result<>();
            },
            {}, json{{"assetId", "a"}}, std::nullopt);
        EXPECT_EQ(reason(result), change ? "invalidImage" : "ok");
        EXPECT_FALSE(unchecked_read);
        ASSERT_FALSE(reads.empty());
        for (const Read& read : reads) {
            EXPECT_GT(read.length, 0u);
            EXPECT_LE(read.length, 65536u);
            // The unneeded box's header is read, never its content.
            EXPECT_LE(read.offset + read.length, image_end + sizeof free_box)
                << "read " << read.offset << "+" << read.length;
        }
        // After the change nothing more is read.
        if (change) {
            EXPECT_EQ(reads.size(), 3u);
        }
    }
    // The list spans both rounds: one observation from the unchanged file, none from the touched
    // one.
    EXPECT_EQ(pushes_.observations.size(), 1u);
}

// bytes() can only answer with a count, so a bad range, the end of the file and a stopped job all
// give 0; validate() tells the reason.
TEST_F(FolderPhoto, TheReaderAnswersZeroOutsideTheFileAndStopsAtACheckpoint) {
    const std::string path = write("a.jpg", photo());
    const auto expected = identity(path);
    bool stop = false;
    const OVLocalImageReader reader(pfs::open_following(path, O_RDONLY).value(), expected, [&]() -> Result<> {
        if (stop) return std::unexpected(OVAppleError::paused("user_cancelled"));
        return {};
    });
    std::vector<std::uint8_t> buffer(std::size_t(expected.size) + 10);
    EXPECT_EQ(reader.bytes(buffer.data(), -1, 4), 0u);
    EXPECT_EQ(reader.bytes(buffer.data(), 0, -1), 0u);
    EXPECT_EQ(reader.bytes(buffer.data(), expected.size + 1, 4), 0u);
    EXPECT_EQ(reader.bytes(buffer.data(), expected.size, 4), 0u);
    // The length asked for exceeds the buffer, so the reader has to cut it at the file's end: from
    // offset 2 that leaves size - 2 bytes.
    EXPECT_EQ(reader.bytes(buffer.data(), 2, 1000000), std::size_t(expected.size - 2));
    stop = true;
    EXPECT_EQ(reader.bytes(buffer.data(), 0, 4), 0u);
    EXPECT_EQ(reason(reader.validate()), "paused(\"user_cancelled\")");
}

// Rows compare the complete object, so an extra key fails too. creationTime appears only when the
// instant is known, from EXIF with an offset or from GPS, which is in UTC.
TEST(CaptureMetadata, EachCaptureTimeStatus) {
    struct Case {
        std::string name;
        platform::vision::ImageProperties properties;
        json expected;
    };
    auto props = [](std::optional<std::string> date, std::optional<std::string> offset, std::optional<std::string> gd,
                    std::optional<std::string> gt) {
        platform::vision::ImageProperties p;
        p.exif_date_time_original = date;
        p.exif_offset_time_original = offset;
        p.gps_date_stamp = gd;
        p.gps_time_stamp = gt;
        return p;
    };
    const std::string date = "2023:07:14 09:12:55";
    // The offset "+2:00" lacks a digit, so the instant comes from GPS while the local text stays
    // that of EXIF. 2023 had no 29 February, so that GPS date gives no time.
    const std::vector<Case> cases = {
        {"nothing", props({}, {}, {}, {}), {{"captureTimeStatus", "unavailable"}}},
        {"exif with offset", props(date, "+02:00", {}, {}),
         {{"captureTimeStatus", "available_exif_offset"}, {"captureTimeLocal", date}, {"creationTime", 1689318775.0}}},
        {"exif with Z", props(date, "Z", {}, {}),
         {{"captureTimeStatus", "available_exif_offset"}, {"captureTimeLocal", date}, {"creationTime", 1689325975.0}}},
        {"exif without offset", props(date, {}, {}, {}),
         {{"captureTimeStatus", "timezone_unknown"}, {"captureTimeLocal", date}}},
        {"exif with a bad offset, gps", props(date, "+2:00", "2023:07:14", "07:12:55"),
         {{"captureTimeStatus", "available_gps_utc"}, {"captureTimeLocal", date}, {"creationTime", 1689318775.0}}},
        {"gps with fraction", props({}, {}, "2023:07:14", "07:12:55.500"),
         {{"captureTimeStatus", "available_gps_utc"}, {"creationTime", 1689318775.5}}},
        {"gps impossible", props({}, {}, "2023:02:29", "07:12:55"), {{"captureTimeStatus", "unavailable"}}},
        {"gps without time", props({}, {}, "2023:07:14", {}), {{"captureTimeStatus", "unavailable"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(OVFolderPhotoAdapter::captureMetadata(c.properties), c.expected) << c.name;
}

TEST(CaptureMetadata, TheDateParserIsStrict) {
    using F = CaptureFormat;
    EXPECT_EQ(parse_capture_instant("1970:01:01 00:00:00", F::plain), 0.0);
    EXPECT_EQ(parse_capture_instant("2024:02:29 23:59:59", F::plain), 1709251199.0);
    // The offset is subtracted: 09:12:55 at -05:30 is 14:42:55 UTC.
    EXPECT_EQ(parse_capture_instant("2023:07:14 09:12:55-05:30", F::offset), 1689345775.0);
    // The faults are dates that do not exist, values one past their range, wrong widths or
    // separators, a trailing space, no text at all, and a sign that a lenient number parser would
    // accept.
    for (const char* bad : {"2023:02:29 00:00:00", "2023:13:01 00:00:00", "2023:07:14 24:00:00",
                            "2023:07:14 09:60:00", "2023:07:14 09:12:60", "2023:7:14 09:12:55", "2023-07-14 09:12:55",
                            "2023:07:14 09:12:55 ", "2023:07:14T09:12:55", "", "+023:07:14 09:12:55"})
        EXPECT_FALSE(parse_capture_instant(bad, F::plain)) << bad;
    // The offset must be there, with its colon, minutes below 60 and a capital Z, and nothing may
    // follow it.
    for (const char* bad : {"2023:07:14 09:12:55", "2023:07:14 09:12:55+0200", "2023:07:14 09:12:55+02:60",
                            "2023:07:14 09:12:55z", "2023:07:14 09:12:55+02:00x"})
        EXPECT_FALSE(parse_capture_instant(bad, F::offset)) << bad;
    // One and four digits are refused, and so is a comma; the GPS row above passes with three
    // digits after a dot.
    for (const char* bad : {"2023:07:14 09:12:55.5", "2023:07:14 09:12:55.5000", "2023:07:14 09:12:55,500"})
        EXPECT_FALSE(parse_capture_instant(bad, F::fraction)) << bad;
}

// A digest counts only as 64 hexadecimal digits. It is stored in lower case and brings the size
// fields with it, here 12 bytes.
TEST(RefreshedMetadata, TheDigestRules) {
    const json incoming = {{"bundleComplete", false}};
    const std::string lower(64, 'f');
    EXPECT_EQ(OVFolderPhotoAdapter::refreshedMetadata(incoming, std::string(64, 'F'), 12),
              (json{{"bundleComplete", true}, {"bundleDigest", lower}, {"bytes", 12}, {"bytesKnown", true},
                    {"resourceCount", 1}}));
    // Missing, one short, one long, and the right length with a g. Each returns the input
    // unchanged, without even the byte count.
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>(), std::optional<std::string>(std::string(63, 'a')),
          std::optional<std::string>(std::string(65, 'a')), std::optional<std::string>(std::string(63, 'a') + "g")})
        EXPECT_EQ(OVFolderPhotoAdapter::refreshedMetadata(incoming, bad, 12), incoming);
}
