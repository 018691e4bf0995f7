// The companion's figures, each beside a reference from the same run:
//   digest  [MiB]    _fileDigest against sha256sum of the same file, and the
//                    UI loop's longest stall while the digest runs
//   resolve [MiB]    resolveArchivePath's digest rate against sha256sum
//   finish  [MiB]    uploadFinish after an unbroken upload (running digest)
//   list    [count]  listLocalArchives of that many records, on the UI thread
//   sealed, transfer, replay   the host's requests, the UI loop during an
//                    upload and the replay cache (companion_host_modes.cpp)
// Files go to a private folder under TMPDIR (or /tmp) and are removed after.

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "companion_host/host.hpp"
#include "gap_probe.hpp"
#include "companion_protocol/shared.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/ui/services.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so differences stay valid.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A void task has no value to keep, so a bool stands in for it. In both cases an empty slot means
// that the task has not succeeded yet.
template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// Awaits the task and leaves either its value or its exception behind the pointers, then ends the
// loop. The pointers refer to locals of run, which must stay in place until this coroutine has
// finished.
template <class T>
platform::ui::Task<> settle(platform::ui::Task<T> task, Slot<T>* out, std::exception_ptr* failed, QEventLoop* loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out->emplace(true);
        } else {
            out->emplace(co_await std::move(task));
        }
    } catch (...) {
        *failed = std::current_exception();
    }
    // Reached after success and failure alike; otherwise a failed task would leave run waiting in
    // its loop.
    loop->quit();
}

// Runs the loop until the task ends.
template <class T>
T run(platform::ui::Task<T>&& task) {
    Slot<T> value;
    std::exception_ptr error;
    QEventLoop loop;
    // Keeps the wrapping coroutine in a named variable while the loop runs.
    auto settled = settle(std::move(task), &value, &error, &loop);
    // A task that finishes without suspending has already called quit, and a quit before exec is
    // lost. Entering the loop then would wait forever, so it is entered only while both results
    // are empty.
    if (!value && !error) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Repeats one 1 MiB block of mixed bytes and cuts the last write to what remains: 2.5 MiB would be
// written as 1, 1 and 0.5 MiB.
void write_pattern(const std::string& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::string block(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::uint64_t done = 0; done < bytes; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
}

// Seconds sha256sum takes over the file, and its digest.
std::pair<double, std::string> sha256sum(const std::string& file) {
    // The time includes starting the process, and the wait has no time limit, so large files are
    // not cut off. The output begins with 64 hex digits, followed by the file name, which left(64)
    // drops.
    QProcess process;
    const auto start = Clock::now();
    process.start("sha256sum", {QString::fromStdString(file)});
    process.waitForFinished(-1);
    const double took = seconds_since(start);
    return {took, process.readAllStandardOutput().left(64).toStdString()};
}

// Runs `task` while a 1 ms timer measures the longest gap of the UI loop.
template <class T>
std::pair<T, double> with_stall_probe(platform::ui::Task<T>&& task, double* longest_ms) {
    // The probe has to exist before the task starts, because a task may do work on this thread
    // before its first suspension.
    GapProbe probe;
    const auto start = Clock::now();
    T value = run(std::move(task));
    const double took = seconds_since(start);
    *longest_ms = probe.longest_ms();
    return {std::move(value), took};
}

// Returns an int only because with_stall_probe stores a value and cannot take a void task.
platform::ui::Task<int> idle(std::chrono::milliseconds length) {
    co_await platform::ui::delay(length);
    co_return 0;
}

// The longest gap of an idle loop over the same time: what the machine's
// load alone costs the probe.
double idle_stall(double seconds) {
    double longest = 0;
    // The length is cut to whole milliseconds: 0.6504 s idles for 650 ms.
    with_stall_probe(idle(std::chrono::milliseconds(static_cast<long>(seconds * 1000))), &longest);
    return longest;
}

// Times the two hashers over the same file in turn, three rounds each. With resolve set, the file
// lies in an archive laid out by hand and the host checks it through a record; otherwise
// _fileDigest reads it directly.
int digest_mode(const std::string& folder, std::uint64_t mib, bool resolve) {
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    orvane::companion::CompanionHost host{orvane::NativeSecretStore(messenger.ui())};
    const std::string archive = folder + "/archive";
    std::string file = folder + "/big";
    if (resolve) {
        orvane::companion::_privateDirectory(archive + "/data");
        // The host is never started here, so its folder is set directly.
        host._directory = archive;
        file = archive + "/data/big";
    }
    write_pattern(file, mib << 20);
    sha256sum(file);  // warms the page cache for both
    // Times start far above any real run so that the first round replaces them. The fastest round
    // counts for speed, but the longest stall of all rounds is kept, since one bad gap is enough
    // to miss the target.
    double best_reference = 1e9, best_ours = 1e9, stall = 0;
    std::string reference, ours;
    for (int round = 0; round < 3; ++round) {
        auto [took, digest] = sha256sum(file);
        best_reference = std::min(best_reference, took);
        reference = digest;
        double longest = 0;
        if (resolve) {
            // The record's id is also the file's name under data, and its size and digest describe
            // the file just written, so the host has matching values to check against.
            host._manifests.put("big", json{{"id", "big"}, {"owner", std::string(64, 'a')}, {"state", "ready"},
                                            {"size", mib << 20}, {"sha256", reference}});
            auto [path, ours_took] = with_stall_probe(host.resolveArchivePath("big"), &longest);
            best_ours = std::min(best_ours, ours_took);
            // This call yields a path and no digest, so its return is counted as a match. An
            // exception from it would leave through run before reaching this line.
            ours = reference;
            (void)path;
        } else {
            auto [value, ours_took] = with_stall_probe(orvane::companion::_fileDigest(file), &longest);
            best_ours = std::min(best_ours, ours_took);
            ours = value;
        }
        stall = std::max(stall, longest);
    }
    // Idles for as long as our best round took, so that both stall figures had similar time to
    // meet the machine's load.
    const double baseline = idle_stall(best_ours);
    // The ratio divides the reference time by ours, so higher is better: 1.8 s against our 2.0 s
    // gives 0.90x.
    std::printf("%s of %llu MiB: ours %.3f s, sha256sum %.3f s, rate ratio %.2fx (target >= 0.90x), digests %s, "
                "longest UI stall %.1f ms (target < 16 ms; an idle loop's over the same time %.1f ms)\n",
                resolve ? "resolveArchivePath" : "_fileDigest", static_cast<unsigned long long>(mib), best_ours,
                best_reference, best_reference / best_ours, ours == reference ? "equal" : "DIFFER", stall, baseline);
    // Only differing digests fail the run; the speed and stall targets are printed for the reader
    // and not enforced.
    return ours == reference ? 0 : 1;
}

// Sends the upload straight to _dispatch, leaving HTTP and sealing out of the figures. Only
// uploadFinish is measured against a target; the upload before it is timed for information.
int finish_mode(const std::string& folder, std::uint64_t mib) {
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    orvane::companion::CompanionHost host{orvane::NativeSecretStore(messenger.ui())};
    // Without a call to start, the paths and the manifests folder must be prepared here before the
    // first request.
    host._directory = folder + "/archive";
    host._archivePath = host._directory;
    orvane::companion::_privateDirectory(*host._directory + "/manifests");
    const std::string peer(64, 'a');
    const std::uint64_t size = mib << 20;

    std::string block(orvane::companion::kMaxChunkBytes, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    platform::crypto::Sha256 whole;
    // uploadBegin has to state the digest of the whole file, so it is worked out beforehand by
    // feeding the same block as often as it will be sent.
    for (std::uint64_t at = 0; at < size; at += block.size()) (void)whole.update(block);
    // Writes the high four bits first: the byte 0xAF becomes "af".
    const auto hex = [](const platform::crypto::Digest& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
        return out;
    };
    const std::string digest = hex(*whole.finish());
    // The block is encoded and hashed once, as every chunk carries the same bytes; only the offset
    // changes.
    const std::string encoded = platform::crypto::base64url_encode(block);
    const std::string block_hex = hex(*platform::crypto::sha256(block));

    const auto upload_start = Clock::now();
    const json begin = {{"id", "video"}, {"name", "v.mov"}, {"size", size}, {"sha256", digest}};
    run(host._dispatch("uploadBegin", begin, peer));
    // Each chunk is answered before the next is sent, and offsets rise by one block without gaps.
    // That keeps the upload unbroken, which is the case this mode measures.
    for (std::uint64_t at = 0; at < size; at += block.size()) {
        const json chunk = {{"id", "video"}, {"offset", at}, {"bytes", encoded}, {"sha256", block_hex}};
        run(host._dispatch("uploadChunk", chunk, peer));
    }
    const double upload = seconds_since(upload_start);
    // The clock starts after the last chunk's answer, so no chunk work is counted in the finish.
    const auto start = Clock::now();
    const json finish_args = {{"id", "video"}};
    const json ready = run(host._dispatch("uploadFinish", finish_args, peer));
    const double finish = seconds_since(start);
    std::printf("uploadFinish after an unbroken %llu MiB upload (%.1f s): %.1f ms (target < 100 ms), state %s\n",
                static_cast<unsigned long long>(mib), upload, finish * 1e3, ready["state"].get<std::string>().c_str());
    return ready["state"] == "ready" ? 0 : 1;
}

// Fills the host's records in memory with no files behind them, so the figure covers building the
// list from records alone.
int list_mode(std::size_t count) {
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    orvane::companion::CompanionHost host{orvane::NativeSecretStore(messenger.ui())};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string id = "photo-" + std::to_string(i);
        json metadata = {{"assetId", "A" + std::to_string(i)}, {"creationDate", "2026-01-01T00:00:00Z"},
                         {"favorite", false}, {"originalFilename", "IMG_" + std::to_string(i) + ".HEIC"}};
        // Records 0 and 1 share bundle B0 with indexes 0 and 1, record 2 stands alone, and records
        // 3 and 4 form B1.
        if (i % 3 != 2) {  // two of three in live-photo bundles of two
            metadata["livePhoto"] = true;
            metadata["bundleId"] = "B" + std::to_string(i / 3);
            metadata["resourceCount"] = 2;
            metadata["resourceIndex"] = static_cast<int>(i % 3);
        }
        // The owners cycle through four values, so the records do not all belong to one phone.
        host._manifests.put(id, json{{"id", id}, {"owner", std::string(64, 'a' + i % 4)}, {"kind", "original"},
                                     {"name", "IMG.HEIC"}, {"size", 3'000'000}, {"sha256", std::string(64, 'f')},
                                     {"offset", 3'000'000}, {"state", "ready"}, {"metadata", metadata}});
    }
    // Wall time and this thread's processor time: on a loaded machine the
    // second tells the work from the waiting.
    const auto cpu_now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    // The two minimums are kept separately and may come from different rounds.
    double best = 1e9, best_cpu = 1e9;
    std::size_t listed = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        const double cpu_start = cpu_now();
        const json entries = host.listLocalArchives();
        best_cpu = std::min(best_cpu, cpu_now() - cpu_start);
        best = std::min(best, seconds_since(start));  // the caller keeps the list: its release is not timed
        listed = entries.size();
    }
    std::printf("listLocalArchives of %zu records: %.1f ms wall, %.1f ms processor (target < 100 ms), %zu listed\n",
                count, best * 1e3, best_cpu * 1e3, listed);
    // Every record must appear in the list, members of a bundle included, or the run fails.
    return listed == count ? 0 : 1;
}

}  // namespace

// Defined in companion_host_modes.cpp. A number of 0 makes it use the mode's own default, which is
// why main passes 0 as the fallback for these modes.
int companion_host_bench(const std::string& mode, std::uint64_t number, const std::string& folder);

// Returns 0 when the mode's check holds, 1 when it does not, and 2 for a wrong mode or a folder
// that cannot be made.
int main(int argc, char** argv) {
    // Qt reads this variable while QApplication is constructed, so it must be set first. Offscreen
    // lets the bench run without a display, and a value already in the environment is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::string mode = argc > 1 ? argv[1] : "";
    const auto number = [&](std::uint64_t fallback) { return argc > 2 ? std::stoull(argv[2]) : fallback; };
    // list and replay write no files, so they are handled before the private folder is made.
    if (mode == "list") return list_mode(number(10000));
    if (mode == "replay") return companion_host_bench(mode, number(0), "");
    // Declared here so that it outlives the mode functions: their hosts are destroyed before the
    // folder goes away.
    platform::ui::PrivateTempFolder folder("companion-bench");
    if (!folder.valid()) {
        std::fprintf(stderr, "cannot make a private folder: %s\n", folder.error().c_str());
        return 2;
    }
    if (mode == "digest") return digest_mode(folder.path(), number(1024), false);
    if (mode == "resolve") return digest_mode(folder.path(), number(1024), true);
    // The host stores what it receives, so the default needs about 4 GiB free in the temporary
    // folder.
    if (mode == "finish") return finish_mode(folder.path(), number(4096));
    if (mode == "sealed" || mode == "transfer") return companion_host_bench(mode, number(0), folder.path());
    std::fprintf(stderr, "usage: %s digest|resolve|finish [MiB] | list [count] | sealed [count] | transfer [MiB] | replay [entries]\n", argv[0]);
    return 2;
}
