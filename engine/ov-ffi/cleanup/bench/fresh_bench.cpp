// fresh on a large folder at chain depth 30, against the one snapshot
// it takes; and one maximal running-owner submission.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/snapshot.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using nlohmann::json;

// 100,000 files at depth 30 exceed the snapshot walk's metadata budget
// ("Incomplete or changed snapshot"), so the tree holds 80,000
constexpr int kFiles = 80'000;

struct Tree {
    test_support::TempDir dir{"ovfb"};
    std::string base = dir.path();
    std::string root;
    std::string selection;
    json finding;

    Tree() {
        root = base + "/root";
        std::string path = root;
        // "/", "/tmp", the base and the root are 4 members; 26 more levels. Short
        // names: the snapshot walk budgets its metadata by path length.
        for (int level = 0; level < 26; ++level) path += "/" + std::string(1, static_cast<char>('a' + level));
        selection = path;
        // folders of 1,000 files each
        for (int folder = 0; folder < kFiles / 1000; ++folder)
            std::filesystem::create_directories(selection + "/g" + std::to_string(folder));
        for (int i = 0; i < kFiles; ++i) {
            const std::string file = selection + "/g" + std::to_string(i / 1000) + "/f" + std::to_string(i);
            const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error("cannot create " + file);
            ::close(fd);
        }
        json parents = json::array();
        for (auto p = ov_base::paths::lexical_parent(selection); p; p = ov_base::paths::lexical_parent(*p)) {
            const std::string at(*p);
            parents.push_back(ov_json::to_value(ov_scan::ScanFile{at, ov_scan::read_identity(at).value()}).value());
        }
        finding = json{{"id", "file-x"},      {"path", selection}, {"title", "t"},      {"category", "Developer"},
                       {"reason", "r"},       {"tier", "review"},  {"action", "trash"}, {"bytes", 0},
                       {"bytesKnown", false}, {"parents", parents}};
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_Snapshot(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        auto s =
            ov_scan::snapshot_path_with_policy(t.selection, ov_scan::Cancellation{}, std::nullopt, std::nullopt, {});
        if (!s) state.SkipWithError(s.error().text().c_str());
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_Fresh(benchmark::State& state) {
    Tree& t = tree();
    const std::vector<std::string> roots{t.root};
    const std::set<std::string> owners{"Finder"};
    for (auto _ : state) {
        auto r = ov_ffi::cleanup::fresh(t.finding, roots, owners, ov_scan::Cancellation{}, std::nullopt, std::nullopt);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Fresh)->Unit(benchmark::kMillisecond);

}  // namespace
