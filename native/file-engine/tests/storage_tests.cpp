#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files.hpp"
#include "platform/fs/testing.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
namespace stdfs = std::filesystem;

TEST(Storage, TheRecordOfAFolderAndOfWhatCannotBeRead) {
    TempDir dir;
    stdfs::create_directories(dir / "home/folder");
    OVMacEngine engine(dir / "home");
    const auto record = engine.storage(dir / "home/folder");
    struct statvfs sv {};
    ASSERT_EQ(::statvfs((dir / "home/folder").c_str(), &sv), 0);
    // The record is const, and reading a missing key from a const JSON object is undefined, so the
    // test stops here if the key is absent.
    ASSERT_TRUE(record.contains("freeBytes"));
    // Free space can change between two calls, so that field is compared with itself; the last
    // check of this record asks only that it is above zero.
    EXPECT_EQ(record, (nlohmann::json{{"totalBytes", static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize},
                                      {"freeBytes", record["freeBytes"]},
                                      {"volumePath", dir / "home/folder"},
                                      {"bytesKnown", true},
                                      {"accountingScope", "singleVolume"},
                                      {"volumeId", OVIdentity::read(dir / "home/folder").value().device}}));
    EXPECT_TRUE(record["volumeId"].is_number_unsigned());
    EXPECT_GT(record["freeBytes"].get<std::uint64_t>(), 0u);

    // No identity, no figures: the key is missing and the bytes unknown.
    EXPECT_EQ(engine.storage(dir / "missing"), (nlohmann::json{{"totalBytes", 0},
                                                               {"freeBytes", 0},
                                                               {"volumePath", dir / "missing"},
                                                               {"bytesKnown", false},
                                                               {"accountingScope", "singleVolume"}}));
    // Without a folder it describes the accounting root, the home at first.
    EXPECT_EQ(engine.storage()["volumePath"], dir / "home");
}

// A file system that does not answer statfs reports no blocks at all: its
// room is unknown, not nothing.
TEST(Storage, AVolumeOfNoSizeHasUnknownBytes) {
    TempDir dir;
    stdfs::create_directories(dir / "home");
    OVMacEngine engine(dir / "home");
    const platform::fs::testing::ScopedVolumeAnswer stand_in(
        [](platform::fs::testing::VolumeBlocks& answer) { answer = {0, 0, 4096, 4096}; });
    const auto record = engine.storage();
    EXPECT_EQ(record["bytesKnown"], false);
    EXPECT_EQ(record["totalBytes"], 0);
}

TEST(MeasureStorage, MovesTheAccountingRootOnlyToAReadableFolder) {
    TempDir dir;
    stdfs::create_directories(dir / "home/chosen");
    stdfs::create_directories(dir / "home/other");
    ov_native::testing::write_file(dir / "home/file", "x");
    stdfs::create_directory_symlink(dir / "home/other", dir / "home/link");
    stdfs::create_directories(dir / "home/caf\xff");
    OVMacEngine engine(dir / "home");

    // The dot and the closing slash are there to be removed: the root is stored as home/chosen,
    // the form later answers report.
    const auto chosen = engine.measure_storage(dir / "home/./chosen/");
    ASSERT_TRUE(chosen.has_value()) << chosen.error().description();
    EXPECT_EQ(engine.settings.accounting_root, dir / "home/chosen");
    EXPECT_EQ((*chosen)["volumePath"], dir / "home/chosen");
    // Without a path the current root is measured again, and it stays where the call before put
    // it.
    EXPECT_EQ(engine.measure_storage(std::nullopt).value()["volumePath"], dir / "home/chosen");

    // The rows cover a system folder, the top folder, a plain file, a real folder whose name is
    // not UTF-8, a link to a real folder and a missing path. All run on one engine, so the root
    // chosen above has to survive each refusal.
    const struct {
        std::string path;
        std::string message;
    } refused[] = {
        {"/System/Library", "Protected location"},
        {"/", "Protected location"},
        {dir / "home/file", "Select a readable folder for volume measurement"},
        {dir / "home/caf\xff", "Select a readable folder for volume measurement"},
        {dir / "home/link", "Symbolic links are not eligible for cleanup"},
        {dir / "home/missing", "Cannot inspect missing: No such file or directory"},
    };
    for (const auto& r : refused) {
        const auto measured = engine.measure_storage(r.path);
        ASSERT_FALSE(measured.has_value()) << r.path;
        EXPECT_EQ(measured.error().description(), r.message) << r.path;
        EXPECT_EQ(engine.settings.accounting_root, dir / "home/chosen") << r.path;
    }
    // The home folder itself may be chosen.
    EXPECT_TRUE(engine.measure_storage(dir / "home").has_value());
    EXPECT_EQ(engine.settings.accounting_root, dir / "home");
}

// Root may read a folder whatever its mode, so the check runs in a child process under another
// user. Mode 0311 lets others enter the folder but not list it, and 0755 on the folders above lets
// the child get that far.
TEST(MeasureStorage, AFolderThisUserCannotReadIsRefused) {
    TempDir dir;
    stdfs::create_directories(dir / "home/locked");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "home").c_str(), 0755);
    ::chmod((dir / "home/locked").c_str(), 0311);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after giving up root the process may no longer
        // change it. Where the switch is not permitted the child ends with 3, which fails the last
        // check.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        OVMacEngine engine(dir / "home");
        const auto measured = engine.measure_storage(dir / "home/locked");
        // A failed expectation in the child would not reach the parent's test run, so the result
        // travels as the exit status. Leaving through _exit also skips the destructors, so the
        // child does not remove the temporary folder the parent still owns.
        const bool refused =
            !measured && measured.error().description() == "Select a readable folder for volume measurement";
        ::_exit(refused && engine.settings.accounting_root == dir / "home" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only if the child ended by itself; one killed by a signal
    // fails here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
