// Reading the history and presenting every session against snapshotting
// the same trees directly, in the same run on the same warm trees.
//
//   ov_native_history_bench [sessions (default 500)] [folders each (10)] [files each (100)]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <ov_native/engine.hpp>
#include "test_support/temp_dir.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

// The number fills the last group as twelve upper-case hex digits, so session 255 ends in
// 0000000000FF. The text is then 36 characters long and fits the buffer with its terminator.
std::string session_id(long n) {
    char text[48];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012lX", n);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long sessions = argc > 1 ? std::atol(argv[1]) : 500;
    const long folders = argc > 2 ? std::atol(argv[2]) : 10;
    const long files = argc > 3 ? std::atol(argv[3]) : 100;
    // Zero files is allowed and gives empty folders; without a session or a folder there would be
    // no tree to compare.
    if (sessions < 1 || folders < 1 || files < 0) return 2;
    const test_support::TempDir scratch("ov-history-bench", test_support::tmpdir_or_tmp());
    const std::string root = scratch.path();
    const std::string home = root + "/home";
    std::filesystem::create_directories(home + "/.Trash");
    ov_native::OVMacEngine engine(home, home + "/history");

    std::vector<std::string> trees;
    for (long s = 0; s < sessions; ++s) {
        ov_native::OVHistorySession session{session_id(s), static_cast<double>(s), {}, std::nullopt};
        for (long f = 0; f < folders; ++f) {
            // The trees are made straight in the Trash, with no cleanup run to put them there.
            // Session and folder number together keep the names apart, as in s3-f7.
            const std::string tree = home + "/.Trash/s" + std::to_string(s) + "-f" + std::to_string(f);
            std::filesystem::create_directory(tree);
            for (long i = 0; i < files; ++i) {
                const int fd = ::open((tree + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) return 1;
                ::close(fd);
            }
            // Identity and snapshot are read once the folder has all its files, so the record
            // describes the tree as the presentation will find it later.
            auto identity = ov_native::OVIdentity::read(tree);
            auto snapshot = engine.snapshot(tree, "", false, true);
            if (!identity || !snapshot) return 1;
            // Nothing was moved, so the one path stands in all three path fields.
            session.items.push_back({tree, tree, tree, snapshot->bytes, "trashed", *identity, *snapshot});
            trees.push_back(tree);
        }
        if (!engine.save(session)) return 1;
    }

    // The setup has already taken a snapshot of each tree, so neither of the two timed passes pays
    // for a first look at them.
    auto start = std::chrono::steady_clock::now();
    for (const auto& tree : trees)
        if (!engine.snapshot(tree, "", false, true)) return 1;
    const double direct = Seconds(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    // The second timing covers reading the stored sessions as well as presenting them, which is
    // why the ratio is expected somewhat above 1.
    auto history = engine.history();
    if (!history) return 1;
    long verified = 0;
    for (const auto& session : *history) {
        const auto presented_session = engine.history_presentation(session);
        for (const auto& item : presented_session["items"]) {
            // Reasons are printed only until the first verified item turns up. If none verifies,
            // each item gives its reason; once one has, later misses show only in the count.
            if (item["trashVerified"] == true)
                ++verified;
            else if (verified == 0)
                std::fprintf(stderr, "unverified: %s\n", item.value("presenceReason", "").c_str());
        }
    }
    const double presented = Seconds(std::chrono::steady_clock::now() - start).count();

    std::printf("sessions %ld, trees %zu (%ld verified)\n", sessions, trees.size(), verified);
    std::printf("snapshots alone: %.3f s; history and presentation: %.3f s; ratio %.2f (target <= 1.2)\n", direct,
                presented, presented / direct);
    // The exit status depends on verification and not on the ratio: with the defaults all 500 * 10
    // = 5000 trees must come back verified, while a ratio above the target is only printed.
    return verified == static_cast<long>(trees.size()) ? 0 : 1;
}
