/*
 * Exercises the file helpers on real files in a temporary folder: making private directories,
 * saving JSON through a temporary and a rename, and reading and removing by name. A scoped hook
 * sees each step of a save and can make it fail with an errno, which lets the tests look at the
 * temporary just before the rename and break the save at a chosen point. Modes are read with
 * lstat, so a link is seen as itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "companion_fixture.hpp"
#include "companion_protocol/shared.hpp"
#include "companion_protocol/testing.hpp"

namespace orvane::test {
namespace {

using orvane::companion::testing::SaveStep;
using orvane::companion::testing::ScopedSaveFault;

// The umask belongs to the whole process, so it must be put back even when a test leaves its scope
// early; otherwise later tests would create files under it.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

private:
    mode_t previous_;
};

class CompanionFiles : public CompanionFixture {};

TEST_F(CompanionFiles, PrivateDirectoryMakesMissingFoldersPrivateAndNarrowsAnExistingOne) {
    const std::string nested = path("a/b/archive");
    _privateDirectory(nested);
    EXPECT_EQ(mode_of(nested), 0700u);
    EXPECT_EQ(mode_of(path("a")), 0700u);  // new parents were never wider
    EXPECT_EQ(mode_of(path("a/b")), 0700u);

    // A folder that already exists with wider access is narrowed, and the trailing slash must
    // still lead to the same folder.
    ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
    _privateDirectory(nested + "/");
    EXPECT_EQ(mode_of(nested), 0700u);

    write_file(path("plain"), "x");
    // The first path is a file where a folder should be, the second has a file as its parent. Both
    // must report the path as it was passed in, with a system error.
    for (const std::string& bad : {path("plain"), path("plain/inside")}) {
        try {
            _privateDirectory(bad);
            ADD_FAILURE() << bad;
        } catch (const FileSystemException& e) {
            EXPECT_EQ(e.message, "Cannot protect local companion storage.");
            EXPECT_EQ(e.path, bad);
            EXPECT_NE(e.os_error, 0);
        }
    }
}

TEST_F(CompanionFiles, SaveJsonWritesTemporariesPrivateAndIdentitiesExactly0600BeforeTheRename) {
    const struct {
        const char* name;
        // A umask of 0277 takes owner write from 0600 and leaves 0400, while 022 takes nothing
        // from it. An expected 0600 under 0277 therefore shows that the mode was set explicitly
        // after creation.
        unsigned umask_0277;  // the temporary's mode at the rename under a narrow umask
    } cases[] = {
        {"host-key.json", 0600},
        {"paired-host.json", 0600},
        {"other-key.json", 0600},
        {"peers.json", 0400},  // not an identity: created 0600, narrowed by the umask, left so
    };
    for (const auto& c : cases) {
        for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
            ScopedUmask umask(mask);
            std::string temporary;
            unsigned mode_at_rename = 0;
            // Returning 0 lets each step go ahead, so this hook only watches. At the rename step
            // the temporary still has its own name and its final mode.
            ScopedSaveFault watch([&](SaveStep step, const std::string& tmp) {
                if (step == SaveStep::rename) {
                    temporary = tmp;
                    mode_at_rename = mode_of(tmp);
                }
                return 0;
            });
            const std::string target = path(c.name);
            _saveJson(target, nlohmann::json{{"peers", {"b", "a"}}});
            EXPECT_EQ(mode_at_rename, mask == 022 ? 0600u : c.umask_0277) << c.name << " umask " << mask;
            EXPECT_TRUE(temporary.starts_with(target + ".") && temporary.ends_with(".tmp")) << temporary;
            // The name is the target, a dot, 36 characters and ".tmp".
            EXPECT_EQ(temporary.size(), target.size() + 1 + 36 + 4);
            // The array keeps its order "b", "a"; saving must not sort it.
            EXPECT_EQ(read_file(target), R"({"peers":["b","a"]})");
            EXPECT_FALSE(exists(temporary));
            ::unlink(target.c_str());
        }
    }
}

TEST_F(CompanionFiles, AFailedSaveLeavesTheOldContentAndNoTemporary) {
    const SaveStep steps[] = {SaveStep::create, SaveStep::write, SaveStep::sync, SaveStep::protect, SaveStep::rename};
    // Each round puts "old" back first, so a step that wrongly replaced the file cannot hide
    // behind the round before it.
    for (SaveStep failing : steps) {
        const std::string target = path("host-key.json");
        write_file(target, "old");
        // Only the chosen step reports a full disk, so the steps before it really run and leave
        // something to clean up.
        ScopedSaveFault fault([&](SaveStep step, const std::string&) { return step == failing ? ENOSPC : 0; });
        try {
            _saveJson(target, nlohmann::json{{"private", "p"}, {"public", "q"}});
            ADD_FAILURE() << "step " << static_cast<int>(failing) << " did not fail";
        } catch (const FileSystemException& e) {
            EXPECT_EQ(e.os_error, ENOSPC);
            // Only this step has its message checked; the others are told by their errno.
            if (failing == SaveStep::protect) {
                EXPECT_EQ(e.message, "Cannot protect local identity.");
            }
        }
        EXPECT_EQ(read_file(target), "old") << static_cast<int>(failing);
        // Lists the whole folder, so a leftover temporary would show under whatever name it has.
        EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"host-key.json"}) << static_cast<int>(failing);
    }
}

TEST_F(CompanionFiles, SaveJsonMakesItsFolderAndReplacesALinkWithoutFollowingIt) {
    const std::string outside = path("outside.json");
    write_file(outside, "theirs");
    ASSERT_EQ(::mkdir(path("archive").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(outside.c_str(), path("archive/peers.json").c_str()), 0);
    // The rename replaces the link itself. Writing through the link would have changed
    // outside.json, which is checked next.
    _saveJson(path("archive/peers.json"), nlohmann::json{{"peers", nlohmann::json::array()}});
    EXPECT_EQ(read_file(outside), "theirs");
    EXPECT_EQ(read_file(path("archive/peers.json")), R"({"peers":[]})");

    // Two levels of folders are missing here, and the upper one must come out private as well.
    _saveJson(path("new/deeper/m.json"), nlohmann::json::object());
    EXPECT_EQ(read_file(path("new/deeper/m.json")), "{}");
    EXPECT_EQ(mode_of(path("new")), 0700u);
}

TEST_F(CompanionFiles, ReadJsonFileTellsAbsentFromDamagedAndFollowsNoLinkInside) {
    // An absent file is an empty result, not an exception, so a caller can tell a first start from
    // damage.
    EXPECT_FALSE(read_json_file(temp.path(), "missing.json"));
    write_file(path("bad.json"), "{not json");
    EXPECT_THROW(read_json_file(temp.path(), "bad.json"), FormatException);
    write_file(path("good.json"), R"({"a":[1]})");
    // The inner braces build a one-element array, matching the [1] in the file.
    EXPECT_EQ(*read_json_file(temp.path(), "good.json"), (nlohmann::json{{"a", {1}}}));
    ASSERT_EQ(::symlink(path("good.json").c_str(), path("link.json").c_str()), 0);
    // The link's target is valid JSON, so the failure can only come from the link.
    EXPECT_THROW(read_json_file(temp.path(), "link.json"), FileSystemException);
    // The result tells whether there was a file to remove; a second removal returns false without
    // throwing.
    EXPECT_TRUE(remove_file(temp.path(), "good.json"));
    EXPECT_FALSE(remove_file(temp.path(), "good.json"));
}

}  // namespace
}  // namespace orvane::test
