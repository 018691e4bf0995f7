// A thread that swaps things on disk between the engine's approval of a move
// and the native rename: the move is refused, or exactly the proven object
// lands in the Trash, and nothing the swaps put in the way is touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ov_ffi/move_fixture.hpp"
#include "ov_ffi/swap_support.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_ffi::testing::drive;
using ov_ffi::testing::DriveHooks;
using ov_ffi::testing::put_back;
using ov_ffi::testing::Swap;
using ov_ffi::testing::swap_for_link;
using ov_store::CleanupState;

constexpr int kRounds = 500;  // per kind of swap

// A file that is missing or can't be opened reads as an empty string, so comparing with a
// non-empty text also fails when the file is gone.
std::string content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat doesn't follow a final symbolic link, so a link put at the path shows its own inode and
// not that of its target. The result 0 stands for "nothing found here", which the race relies on
// when it looks into the Trash.
std::uint64_t inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string parent_of(const json& e) { return stdfs::path(e["original"].get<std::string>()).parent_path(); }

class MoveRace : public ov_ffi::testing::MoveFixture {
protected:
    // The inodes are taken before any race starts. Content alone would miss a bystander replaced
    // by another file with the same text; content and inode together catch it.
    void SetUp() override {
        MoveFixture::SetUp();
        victim_ = file("outside/victim", "victim");
        decoy_ = file("outside/decoy", "decoy");
        look_ = file("outside/look/f", "look-alike");
        elsewhere_ = root_ + "/outside/elsewhere";
        stdfs::create_directories(elsewhere_);
        victim_inode_ = inode(victim_);
        decoy_inode_ = inode(decoy_);
    }

    // Every place the swaps point at ends unchanged where it was.
    void expect_bystanders_unchanged() {
        EXPECT_EQ(content(victim_), "victim");
        EXPECT_EQ(inode(victim_), victim_inode_);
        EXPECT_EQ(content(decoy_), "decoy");
        EXPECT_EQ(inode(decoy_), decoy_inode_);
        EXPECT_EQ(content(look_), "look-alike");
        EXPECT_TRUE(stdfs::is_empty(elsewhere_));
    }

    // All rounds are planned in one go, each file in its own folder, so swapping one file or its
    // parent leaves the other rounds' paths alone. Entries then run one after the other: approval
    // releases the racer, the swap is undone, and only then is the disk judged.
    void race(const std::string& kind, const Swap& swap) {
        std::vector<std::string> paths;
        for (int i = 0; i < kRounds; ++i) paths.push_back(file(kind + "/r" + std::to_string(i) + "/f", "real"));
        const std::vector<json> entries = plan(paths);
        ASSERT_EQ(entries.size(), paths.size());
        // The fixed seed repeats the same delays on each run; how they fall against the mover
        // still depends on thread scheduling.
        std::mt19937 random(20261215);
        int moved = 0, refused = 0, natively_refused = 0;
        for (const json& entry : entries) {
            const std::string original = entry["original"], trash = entry["trash"];
            const std::uint64_t proven = entry["expected"]["identity"]["inode"];
            // the racer waits spinning, so its swap lands at a fine-grained
            // instant after the approval: before the walk, between the checks
            // and the rename, or after it
            const int delay = static_cast<int>(random() % 30000);
            test_support::DelayedRacer racer(delay, [&] { swap.swap(entry); });
            const DriveHooks hooks{
                .validated = {},
                .approved = [&] { racer.release(); },
                .renamed =
                    [&] {
                        racer.finish();
                        swap.undo(entry);
                    },
                .reported = {},
            };
            const auto outcome = drive(entry, false, hooks);
            // A drive that stops before the rename may not reach the renamed hook, so the undo is
            // also offered here. The swap has to be reversed before the checks below, which look
            // at the original paths.
            if (racer.finish()) swap.undo(entry);
            if (outcome.step == ov_ffi::testing::DriveResult::RenameFailed) ++natively_refused;

            const bool in_trash = inode(trash) == proven;
            const bool in_place = inode(original) == proven;
            // Exactly one of the two places must hold the planned inode. If both are false the
            // object was lost or left somewhere else, for example behind a link.
            EXPECT_NE(in_trash, in_place) << swap.name << " " << original;
            if (inode(trash) != 0) {
                EXPECT_TRUE(in_trash) << swap.name << ": something else is in the Trash";
            }
            const CleanupState state = stored(entry).state;
            // Checked in one direction only: a stored Trashed state demands the object in the
            // Trash, but an object there with another stored state doesn't fail this check.
            if (state == CleanupState::Trashed) {
                EXPECT_TRUE(in_trash) << swap.name;
            }
            in_trash ? ++moved : ++refused;
            if (::testing::Test::HasFailure()) break;
        }
        expect_bystanders_unchanged();
        std::printf("%s: %d moved, %d left in place (%d refused by the native move)\n", swap.name, moved, refused,
                    natively_refused);
        // If each move were refused, the checks above could all pass without a single rename, so
        // at least one round has to succeed.
        EXPECT_GT(moved, 0) << swap.name;
    }

    std::string victim_, decoy_, look_, elsewhere_;
    std::uint64_t victim_inode_ = 0, decoy_inode_ = 0;
};

TEST_F(MoveRace, SourceSwappedForALinkToAVictim) {
    race("link", {"source -> link to victim", [&](const json& e) { swap_for_link(e["original"], victim_); },
                  [&](const json& e) { put_back(e["original"]); }});
}

TEST_F(MoveRace, SourceExchangedWithADecoy) {
    // RENAME_EXCHANGE swaps both names in one step, so the source path isn't empty in between, and
    // a second call reverses the first. The result is ignored because the source may already be in
    // the Trash; the call then fails and the decoy stays where it is.
    const auto exchange = [&](const json& e) {
        const std::string p = e["original"];
        (void)::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, decoy_.c_str(), RENAME_EXCHANGE);
    };
    race("decoy", {"source <-> decoy", exchange, [&](const json& e) {
                       // back only while the decoy is away from its place
                       if (inode(decoy_) != decoy_inode_) exchange(e);
                   }});
}

// The look-alike folder holds a file with the same name "f", so the original path still resolves
// through the link, but to a different inode.
TEST_F(MoveRace, ParentSwappedForALinkToALookAlikeTree) {
    race("parent", {"parent -> link to look-alike",
                    [&](const json& e) { swap_for_link(parent_of(e), stdfs::path(look_).parent_path()); },
                    [&](const json& e) { put_back(parent_of(e)); }});
}

// One Trash folder serves all rounds, so each swap must be undone before the next entry. The
// bystander check that the link's target is still empty shows that no move went through it.
TEST_F(MoveRace, TrashFolderSwappedForALink) {
    const std::string trash = home_ + "/.Trash";
    race("trash", {"Trash -> link elsewhere", [&](const json&) { swap_for_link(trash, elsewhere_); },
                   [&](const json&) { put_back(trash); }});
}

}  // namespace
}  // namespace ov_ffi::runtime
