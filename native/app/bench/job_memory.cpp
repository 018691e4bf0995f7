// The window's memory through a folder photo scan and a video compression,
// as the program runs them: the real main window and its plugins on the
// offscreen platform, the photos analysed by the engine adapter's folder scan
// into the engine's photo job, the video compressed through the controller
// and the media plugin. Prints this process's resident size (its workers and
// tools are processes of their own) once the window is up, after the photo
// scan, after the compression and once the window has settled, with the
// peak, and how much of it is anonymous memory and how much pages of files.
// What only these jobs need (face models, decoders, their buffers) must be
// given back when they end.
//
// Usage: job_memory PHOTO_FOLDER VIDEO OUTPUT_FOLDER [SETTLE_SECONDS]   (default 5)

#include <malloc.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvane_app/app.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "platform/channel/channels.hpp"
#include "platform/ui/async.hpp"
#include "tarnwell_app/application.hpp"
#include "tarnwell_app/main_window.hpp"
#include "window_bench.hpp"

namespace {

using namespace std::chrono_literals;
namespace pc = platform::channel;

using window_bench::peak_kib;
using window_bench::resident_kib;
using window_bench::run_for;
using window_bench::run_until;

// The identity the engine recorded for a scanned file, as the window hands it on.
pc::Map identity_of(const std::string& path) {
    struct stat s {};
    ::stat(path.c_str(), &s);
    auto ns = [](const timespec& t) { return std::to_string(std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec); };
    return pc::Map{{"device", pc::Value::int64(std::int64_t(s.st_dev))},
                   {"inode", pc::Value::int64(std::int64_t(s.st_ino))},
                   {"mode", pc::Value::int64(s.st_mode)},
                   {"links", pc::Value::int64(std::int64_t(s.st_nlink))},
                   {"size", pc::Value::int64(s.st_size)},
                   {"modified_ns", ns(s.st_mtim)},
                   {"changed_ns", ns(s.st_ctim)}};
}

platform::ui::Task<> compress(orvane::OrvaneController& controller, QString input, QString output,
                              std::optional<std::string>& outcome) {
    try {
        orvane::OrvaneController::CompressRequest request;
        request.input = std::move(input);
        request.outputDirectory = std::move(output);
        const pc::Map result = co_await controller.compress(std::move(request));
        const pc::Value* state = result.find("state");
        outcome = state && state->get_string() ? *state->get_string() : std::string("done");
    } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
    }
}

// "RssAnon" or "RssFile" of /proc/self/status, in KiB: what the heap and
// the libraries' data hold apart from pages read from files.
long status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = 0;
    while (status >> name) {
        if (name == std::string(key) + ":" && status >> value) return value;
        status.ignore(4096, '\n');
    }
    return -1;
}

int fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "job_memory: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: job_memory PHOTO_FOLDER VIDEO OUTPUT_FOLDER [SETTLE_SECONDS]");
    const std::string photos = argv[1], video = argv[2], output = argv[3];
    const auto settle = std::chrono::seconds(argc > 4 ? std::atoi(argv[4]) : 5);
    window_bench::Window program(argc, argv);
    tarnwell_app::MainWindow& window = program.window;
    orvane::OrvaneApp* app = program.app;
    orvane::OrvaneShell& shell = app->shell();
    // the window is up once its storage card offers a scan
    auto* scan = shell.findChild<QAbstractButton*>(QStringLiteral("storage-scan"));
    if (!run_until([&] { return scan && scan->isVisible() && scan->isEnabled(); }, 60s))
        return fail("the window never came up");
    run_for(1s);
    const long before = resident_kib();
    const long before_anon = status_kib("RssAnon"), before_file = status_kib("RssFile");

    pc::List files;
    for (const auto& entry : std::filesystem::directory_iterator(photos))
        if (entry.is_regular_file())
            files.emplace_back(pc::Map{{"path", entry.path().string()}, {"identity", identity_of(entry.path().string())}});
    std::sort(files.begin(), files.end(), [](const pc::Value& a, const pc::Value& b) {
        return *a.get_map()->find("path")->get_string() < *b.get_map()->find("path")->get_string();
    });
    const std::size_t photo_count = files.size();
    pc::MethodChannel adapter(window.messenger().ui(), "orvane/engine_adapter");
    std::optional<pc::Reply> scanned;
    const auto start = std::chrono::steady_clock::now();
    adapter.invoke("scanFolderPhotos", pc::Map{{"jobId", "job-memory-photos"}, {"files", pc::Value(std::move(files))}},
                   [&](pc::Reply reply) { scanned = std::move(reply); });
    if (!run_until([&] { return scanned.has_value(); }, 1800s)) return fail("the photo scan never ended");
    if (!scanned->is_success())
        return fail("the photo scan failed", scanned->error() ? scanned->error()->message.value_or("") : "");
    const double photo_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run_for(1s);
    const long after_photos = resident_kib();

    std::optional<std::string> compressed;
    platform::ui::detach(compress(app->controller(), QString::fromStdString(video), QString::fromStdString(output),
                                  compressed));
    if (!run_until([&] { return compressed.has_value(); }, 1800s)) return fail("the compression never ended");
    if (compressed->starts_with("failed")) return fail("the compression failed", *compressed);
    run_for(1s);
    const long after_compression = resident_kib();
    run_for(settle);
    const long settled = resident_kib();
    const struct mallinfo2 heap = mallinfo2();

    std::printf(
        "job_memory photos=%zu photo_seconds=%.3f compression=%s before_kib=%ld after_photos_kib=%ld "
        "after_compression_kib=%ld settled_kib=%ld peak_kib=%ld growth_kib=%ld before_anon_kib=%ld settled_anon_kib=%ld "
        "before_file_kib=%ld settled_file_kib=%ld heap_used_kib=%zu heap_free_kib=%zu\n",
        photo_count, photo_seconds, compressed->c_str(), before, after_photos, after_compression, settled, peak_kib(),
        settled - before, before_anon, status_kib("RssAnon"), before_file, status_kib("RssFile"),
        (heap.uordblks + heap.hblkhd) / 1024, heap.fordblks / 1024);
    return 0;
}
