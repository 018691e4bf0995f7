// The Photos adapter's two costs that grow with the library, one mode per
// process so that each peak resident size is its own:
//
//   ov_apple_photo_library_bench stream [MiB]   a resource streamed into a
//       counting sink against plain 64 KiB reads of the same file
//   ov_apple_photo_library_bench scan [assets]  a scan with cached analyses and
//       originals off against its first pass alone
//
// Each prints its figures and the peak resident size.

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "ov_apple/photo_library_adapter.hpp"
#include "platform/fs/files.hpp"
#include "platform/photos/testing.hpp"
#include "platform/system/testing.hpp"

namespace {

namespace pp = platform::photos;
using namespace ov_apple;
using Clock = std::chrono::steady_clock;

// VmHWM is the highest resident size so far and does not fall when memory is freed, so a rise
// between two calls is growth beyond the earlier peak. "VmHWM:" is six characters long; stol skips
// the blanks after it and stops before the unit, so "VmHWM:  5120 kB" gives 5120. Without such a
// line the result is -1.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The callbacks update the atomic members. The two plain ones are only read there and must be set
// before the scan starts.
struct Counts {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> metadata{0};
    std::atomic<std::int64_t> first_pass_done_ns{0};
    // Left at 0 in the stream mode, where no incremented count can equal it, so no first-pass time
    // is taken.
    std::uint64_t expected_metadata = 0;
    Clock::time_point start;
};

// Counts and drops what it receives, so the time measured holds no storage cost. The callbacks
// keep a reference to counts, which must outlive the sink and the adapter that owns it.
OVApplePushSink counting_sink(Counts& counts, bool analyze) {
    return OVApplePushSink(
        [&counts](const std::string&, const std::string&, std::string_view) -> Result<> {
            // The increment returns the new value, so just one call matches: with 10000 assets,
            // the 10000th. The second pass counts on to 20000 and leaves the time alone.
            if (++counts.metadata == counts.expected_metadata)
                counts.first_pass_done_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - counts.start).count();
            return {};
        },
        [](const std::string&, const std::string&, OVApplePushSink::Bytes, std::int64_t, std::int64_t,
           std::string_view) -> Result<> { return {}; },
        [](const std::string&, const std::string&, std::string_view) -> Result<> { return {}; },
        [&counts](const std::string&, const std::string&, std::int64_t, OVApplePushSink::Bytes chunk) -> Result<> {
            counts.bytes += chunk.size();
            return {};
        },
        [](const std::string&, const std::string&, std::int64_t) -> Result<> { return {}; },
        [](const std::string&, const std::string&, bool) -> Result<> { return {}; },
        [](const std::vector<std::string>&, bool) {}, [](const std::string&, const std::string&) {},
        [analyze](const std::string&, const std::string&) { return analyze; });
}

int stream(std::uint64_t mib) {
    pp::testing::LibraryFolder folder;
    auto asset = pp::testing::image_asset("BIG");
    asset.resources[0].file = "files/big.bin";
    pp::Index index;
    index.assets = {asset};
    folder.write_index(index);
    {
        // One block of 1 MiB is written over and over, so even a file of 1 GiB adds little to the
        // peak measured later. The braces close and flush the file before it is read.
        std::string block(1 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131);
        std::filesystem::create_directories(folder.path() + "/files");
        std::ofstream out(folder.path() + "/files/big.bin", std::ios::binary);
        for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), std::streamsize(block.size()));
    }
    const double total = double(mib) * (1 << 20);

    // The reference: the file read in 64 KiB chunks (a warm-up pass first, so both read the page cache).
    auto read_all = [&] {
        auto fd = platform::fs::open_following(folder.path() + "/files/big.bin", O_RDONLY);
        std::vector<char> buffer(64 * 1024);
        std::uint64_t sum = 0;
        for (;;) {
            // A read error ends the loop like the end of the file does, with the sum so far.
            auto n = platform::fs::read_some(fd->get(), buffer);
            if (!n || *n == 0) break;
            sum += *n;
        }
        return sum;
    };
    read_all();
    auto start = Clock::now();
    const auto read_bytes = read_all();
    const double read_seconds = seconds_since(start);
    // Taken after the reference reads and before the library is opened, so their buffer is already
    // in the figure.
    const long rss_before = peak_rss_kib();

    auto library = folder.open();
    Counts counts;
    auto adapter = OVPhotoLibraryAdapter::make(counting_sink(counts, false), library,
                                               {.system = std::make_shared<platform::system::FakeSystem>()});
    auto fetched = library->fetch_assets(std::vector<std::string>{"BIG"}).at(0);
    auto expected = OVPhotoLibraryAdapter::metadata(fetched, {});
    adapter->setRequestTimeout(600);
    // Restarted after the setup, so opening the library and building the metadata are not timed.
    start = Clock::now();
    auto streamed = adapter->streamResources("bench", fetched, *expected);
    const double stream_seconds = seconds_since(start);
    // A stream that reports success but delivered another number of bytes than the plain reads is
    // a failure too.
    if (!streamed || counts.bytes != read_bytes) {
        std::fprintf(stderr, "stream failed: %s\n", streamed ? "short" : description(streamed.error()).c_str());
        return 1;
    }
    // Both runs move the same bytes, so the ratio of times is the stream's share of the plain
    // speed: 1.0 s against 1.25 s gives 0.80. The target is only printed; missing it does not
    // change the exit status.
    std::printf("read(2) 64 KiB: %.0f MiB/s\nstreamResources: %.0f MiB/s\nratio: %.2f (target >= 0.80)\n"
                "peak RSS: %ld KiB before the stream, %ld KiB after\n",
                total / read_seconds / (1 << 20), total / stream_seconds / (1 << 20), read_seconds / stream_seconds,
                rss_before, peak_rss_kib());
    return 0;
}

int scan(std::uint64_t assets) {
    pp::testing::LibraryFolder folder;
    pp::Index index;
    for (std::uint64_t i = 0; i < assets; ++i) index.assets.push_back(pp::testing::image_asset("asset-" + std::to_string(i)));
    // Album a takes the assets a, a + 10, a + 20 and so on, so each asset is in exactly one album:
    // asset-25 is in album-5. With 10000 assets each album has 1000 members; with fewer than ten
    // assets some albums stay empty.
    for (int a = 0; a < 10; ++a) {
        pp::Album album{"album-" + std::to_string(a), {}};
        for (std::uint64_t i = std::uint64_t(a); i < assets; i += 10) album.members.push_back("asset-" + std::to_string(i));
        index.albums.push_back(std::move(album));
    }
    folder.write_index(index);
    auto library = folder.open();
    Counts counts;
    counts.expected_metadata = assets;
    auto adapter = OVPhotoLibraryAdapter::make(counting_sink(counts, false), library,
                                               {.system = std::make_shared<platform::system::FakeSystem>()});
    std::promise<Result<>> done;
    // The library and its index are the caller's; the scan's own growth is what follows.
    const long rss_before = peak_rss_kib();
    // Set before the scan because the sink measures the first pass from it.
    counts.start = Clock::now();
    adapter->scan("bench", std::nullopt, false, [&](Result<> r) { done.set_value(r); });
    // Blocks until the scan's callback delivers the result, so the counts are read after the end.
    auto outcome = done.get_future().get();
    const double whole = seconds_since(counts.start);
    // Each asset's metadata arrives once in each of two passes, so 10000 assets must give 20000
    // calls.
    if (!outcome || counts.metadata != 2 * assets) {
        std::fprintf(stderr, "scan failed\n");
        return 1;
    }
    const double first = double(counts.first_pass_done_ns.load()) / 1e9;
    // A first pass of 40 ms in a scan of 90 ms gives 2.25, within the target, which is printed and
    // not enforced.
    std::printf("assets: %llu\nfirst pass: %.1f ms\nwhole scan: %.1f ms\nratio: %.2f (target <= 2.5)\n"
                "peak RSS: %ld KiB with the library loaded, %ld KiB after the scan\n",
                static_cast<unsigned long long>(assets), first * 1e3, whole * 1e3, whole / first, rss_before,
                peak_rss_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Without a size the file is 1024 MiB.
    if (mode == "stream") return stream(argc > 2 ? std::stoull(argv[2]) : 1024);
    if (mode == "scan") return scan(argc > 2 ? std::stoull(argv[2]) : 10000);
    std::fprintf(stderr, "usage: %s stream [MiB] | scan [assets]\n", argv[0]);
    return 2;
}
