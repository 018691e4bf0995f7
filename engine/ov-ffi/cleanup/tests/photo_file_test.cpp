/*
 * Checks which photos validate_photo_file lets through just before cleanup. Each case creates a
 * photo, records a finding for it, disturbs the file, the finding or the surrounding scope, and
 * compares the answer with an expected text. The finding has to be made before the disturbance,
 * because the function judges the present state against what the finding recorded.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ov_ffi/plan_fixture.hpp"

namespace {

using nlohmann::json;
using ov_ffi::testing::PlanFixture;

constexpr std::string_view kUnsafe = "Photo or retained keeper changed or became unsafe";

class PhotoFile : public PlanFixture {
protected:
    // Flattens the result to one string, so a pass and each refusal can sit in the same table
    // column.
    std::string check(const json& finding) {
        auto r = ov_ffi::cleanup::validate_photo_file(finding, roots_, owners_, ov_scan::Cancellation{}, home_opt_,
                                                      history_opt_);
        return r ? "ok" : r.error();
    }
};

TEST_F(PhotoFile, OnlyAnUnchangedSingleLinkFileWithAnIdleOwnerPasses) {
    struct Case {
        const char* name;
        std::function<void(PhotoFile&, const std::string& photo, json& finding)> arrange;
        std::string text;
    };
    // The rewrite keeps the inode but grows the file from 6 to 12 bytes. The replacement writes
    // the same 6 bytes under a new inode, so equal contents alone do not pass.
    const Case cases[] = {
        {"unchanged", [](PhotoFile&, const std::string&, json&) {}, "ok"},
        {"rewritten after the scan",
         [](PhotoFile&, const std::string& photo, json&) { std::ofstream(photo) << "other pixels"; },
         std::string(kUnsafe)},
        // the scanner's snapshot refuses a file with two links before the link count is looked at here
        {"a second hard link made after the scan",
         [](PhotoFile&, const std::string& photo, json&) {
             ASSERT_EQ(::link(photo.c_str(), (photo + ".link").c_str()), 0);
         },
         "Unsafe snapshot root"},
        {"replaced by a new inode at the same path",
         [](PhotoFile&, const std::string& photo, json&) {
             std::filesystem::rename(photo, photo + ".old");
             std::ofstream(photo) << "pixels";
         },
         std::string(kUnsafe)},
        {"no recorded snapshot", [](PhotoFile&, const std::string&, json& finding) { finding["snapshot"] = nullptr; },
         std::string(kUnsafe)},
        {"a folder, unchanged",
         [](PhotoFile& t, const std::string&, json& finding) {
             // The finding is rebuilt for the folder after it exists, so its record matches the
             // disk and the refusal is due to its being a folder.
             std::filesystem::create_directories(t.root_ + "/album/sub");
             finding = PlanFixture::finding(t.root_ + "/album/sub");
         },
         std::string(kUnsafe)},
        {"its owner is running",
         [](PhotoFile& t, const std::string&, json& finding) {
             // The names differ in case, yet the running owner is still matched.
             finding["owner"] = "Viewer";
             t.owners_ = {"viewer"};
         },
         std::string(kUnsafe)},
        {"the freshness proof refuses first",
         [](PhotoFile& t, const std::string&, json&) { t.roots_ = {t.dir_ / "elsewhere"}; },
         "Selection is outside approved scope"},
    };
    // Every case gets its own file, p0.jpg, p1.jpg and so on, so leftover .link and .old files
    // cannot affect a later one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases may alter the owners and roots, so both are restored before the next finding is
        // made.
        owners_.clear();
        roots_ = {root_};
        const std::string photo = file("album/p" + std::to_string(n++) + ".jpg", "pixels");
        json f = finding(photo);
        c.arrange(*this, photo, f);
        EXPECT_EQ(check(f), c.text);
    }
}

}  // namespace
