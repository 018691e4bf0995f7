// The cleanup of one large folder against two snapshots of it (the checks
// before the move and the record after it), and its restore against one,
// in the same run; medians of interleaved rounds.
//
//   ov_native_cleanup_bench [files (default 100000)] [runs (default 3)]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <ov_native/engine.hpp>

#include "median.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using ov_native::bench::Clock;
using ov_native::bench::median;
using ov_native::bench::Seconds;

// Files are dealt out over a hundred subfolders by i % 100, so file 205 lands in d5. A subfolder
// is made when its number first comes up, and i passes 0 to 99 before any repeat, so each exists
// before a file is opened in it. O_EXCL makes a leftover file of the same name a failure instead
// of reusing it.
bool make_folder(const std::string& root, long files) {
    std::filesystem::create_directories(root);
    for (long i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i % 100);
        if (i < 100) std::filesystem::create_directory(folder);
        const std::string file = folder + "/file-" + std::to_string(i);
        const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // One file in eight holds six bytes and the rest are empty, so the walk meets both kinds.
        // The `!` is there because GCC still warns about an ignored result behind a plain void
        // cast.
        if (i % 8 == 0) (void)!::write(fd, "bytes\n", 6);
        ::close(fd);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 100'000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Text that is not a number comes out of atol and atoi as 0 and is turned away here as well.
    // At least one round is needed because median() indexes into its vector.
    if (files < 1 || runs < 1) return 2;
    const test_support::TempDir scratch("ov-cleanup-bench", test_support::tmpdir_or_tmp());
    const std::string home = scratch.path();
    std::filesystem::create_directories(home + "/.Trash");
    const std::string folder = home + "/Projects/large";
    if (!make_folder(folder, files)) return 1;

    ov_native::OVMacEngine engine(home);
    engine.settings.owners_provider = [] { return ov_native::TextSet{}; };
    std::string session;
    // The session id is handed over only through the "complete" event; the restore below needs it
    // to name what to bring back.
    engine.settings.emitter = [&](const nlohmann::json& event) {
        if (event["type"] == "complete" && event.contains("sessionId")) session = event["sessionId"];
    };
    std::vector<double> cleanups, restores, two_snapshots, one_snapshot;
    int status = 0;
    for (int round = 0; round < runs && status == 0; ++round) {
        // Each round starts from a fresh scan holding this folder alone. The size check makes
        // begin() below valid and its key the id to pass to cleanup().
        engine.reset_scan("scan");
        if (!engine.add(folder, "large", "Developer", "bench", "review", std::nullopt, "trash", "scan") ||
            engine.scan_state.findings.size() != 1) {
            status = 1;
            break;
        }
        const std::string id = engine.scan_state.findings.begin()->first;

        auto start = Clock::now();
        // The reference has to be timed first: after the cleanup the folder is no longer at this
        // path.
        for (int i = 0; i < 2; ++i)
            if (!engine.snapshot(folder, "bench", false, false)) status = 1;
        two_snapshots.push_back(Seconds(Clock::now() - start).count());

        // Cleared so that an id left over from the previous round cannot pass for this round's.
        session.clear();
        start = Clock::now();
        // A round counts only if the call succeeds, an id arrived with the completion and the
        // folder has left its place. The exists() call falls inside the timing, but is a single
        // lookup beside a walk of the whole tree.
        if (!engine.cleanup("bench", {id}, true) || session.empty() || std::filesystem::exists(folder)) status = 1;
        cleanups.push_back(Seconds(Clock::now() - start).count());
        if (status != 0) break;

        start = Clock::now();
        // The folder is looked for in the Trash under its own name. That name is free again in
        // every round because the restore at the end of the previous one moved the folder out.
        if (!engine.snapshot(home + "/.Trash/large", "", false, true)) status = 1;
        one_snapshot.push_back(Seconds(Clock::now() - start).count());

        start = Clock::now();
        // Besides being measured, the restore puts the folder back where the next round's add()
        // and snapshots expect it. Its result is checked after the clock has stopped.
        auto restored = engine.restore(session, std::nullopt);
        restores.push_back(Seconds(Clock::now() - start).count());
        if (!restored || (*restored)["restored"] != 1) status = 1;
    }
    // With status still 0 every round ran to its end, so all four vectors hold one value per run.
    if (status == 0) {
        std::printf("folder of %ld files\n", files);
        std::printf("cleanup %8.3f s  two snapshots %8.3f s  ratio %.3f\n", median(cleanups), median(two_snapshots),
                    median(cleanups) / median(two_snapshots));
        // The cleanup walks the tree three times (its checks, the Trash
        // record, the completion's verified presentation): its floor.
        std::printf("cleanup %8.3f s  three walks   %8.3f s  ratio %.3f\n", median(cleanups),
                    median(two_snapshots) + median(one_snapshot),
                    median(cleanups) / (median(two_snapshots) + median(one_snapshot)));
        std::printf("restore %8.3f s  one snapshot  %8.3f s  ratio %.3f\n", median(restores), median(one_snapshot),
                    median(restores) / median(one_snapshot));
    } else {
        std::fprintf(stderr, "a round failed\n");
    }
    return status;
}
