// The test phone's transfer figures, each beside a reference from the same
// run:
//   companion_phone_bench FOLDER [MiB]
// uploads a file of MiB (2048 unless given) with companion-phone in its own
// process to a host in this one over 127.0.0.1 and downloads it again, and
// copies the same bytes over a plain loopback socket into a file synced
// every 256 KiB. Prints each speed, its ratio to the copy (target: at least
// 0.25) and the host's longest stall of its event loop while the phone ran
// (target: below 50 ms), apart from the one until the phone was paired,
// with the loop thread's own processor time between two ticks, which tells
// work on the loop from waiting for a processor. Everything it writes goes
// below FOLDER and is removed at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <malloc.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion_host/host.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/process/environment.hpp"
#include "platform/process/process.hpp"

namespace {

// The calling thread's processor time so far.
double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace pc = platform::channel;
using namespace orvane::companion;

constexpr std::size_t kSyncEvery = 262144;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
T run(platform::ui::Task<T>&& task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto settle = [](platform::ui::Task<T> t, decltype(value)* out, std::exception_ptr* err, bool* d,
                     QEventLoop* l) -> platform::ui::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(t);
                out->emplace(true);
            } else {
                out->emplace(co_await std::move(t));
            }
        } catch (...) {
            *err = std::current_exception();
        }
        *d = true;
        l->quit();
    };
    auto settled = settle(std::move(task), &value, &error, &done, &loop);
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

void write_source(const std::string& file, std::size_t mib) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(66);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::size_t i = 0; i < mib; ++i) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

// The reference: the file's bytes over a loopback socket into a new file,
// synced every 256 KiB; its seconds.
double loopback_copy(const std::string& from, const std::string& to) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const auto start = Clock::now();
    std::thread sender([&] {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(kSyncEvery);
        for (ssize_t got; (got = ::read(in, buffer.data(), buffer.size())) > 0;)
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t n = ::send(socket, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
        ::close(in);
        ::close(socket);
    });
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::vector<char> buffer(kSyncEvery);
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = ::recv(peer, buffer.data() + filled, buffer.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
        if (filled == buffer.size() || (n <= 0 && filled > 0)) {
            if (::write(out, buffer.data(), filled) != static_cast<ssize_t>(filled)) break;
            ::fsync(out);
            filled = 0;
        }
        if (n <= 0) break;
    }
    sender.join();
    ::close(out);
    ::close(peer);
    ::close(listener);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    // Chunks pass through buffers of a few hundred KiB: keep them in the heap
    // rather than mapping and unmapping pages for every one.
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: companion_phone_bench FOLDER [MiB]\n", stderr);
        return 2;
    }
    const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 2048;
    const std::string folder = std::string(argv[1]) + "/companion-phone-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string source = folder + "/source.bin";
    write_source(source, mib);
    const double bytes = static_cast<double>(mib) * 1048576.0;

    pc::QtMainQueue queue;
    pc::Messenger messenger{queue};
    std::map<std::string, std::string> secrets;
    pc::MethodChannel native(messenger.native(), "orvane/native");
    native.set_handler([&](const pc::MethodCall& call, pc::Responder responder) {
        const std::string* key = call.arguments.find_string("key");
        if (call.method == "readSecret") {
            auto found = key ? secrets.find(*key) : secrets.end();
            return responder.success(pc::Map{{"value", found == secrets.end() ? pc::Value() : pc::Value(found->second)}});
        }
        if (call.method == "writeSecret" && key) {
            secrets[*key] = *call.arguments.find_string("value");
            return responder.success(pc::Map{{"stored", true}});
        }
        responder.success(pc::Map{{"deleted", true}});
    });
    CompanionHost host{orvane::NativeSecretStore(messenger.ui())};
    host._interfaces = [] { return std::vector<platform::http::InterfaceAddress>{}; };
    run(host.start(folder + "/archive"));

    // The longest gap between ticks of a 1 ms timer on the host's loop.
    // Pairing writes the trust index on the loop; the transfers are measured
    // from the pairing on.
    // Beside each gap, the loop thread's own processor time in it: a long
    // gap the thread spent waiting for a processor is the machine's load,
    // not work on the loop.
    double stall_ms = 0, pairing_stall_ms = 0, busiest_ms = 0, stall_busy_ms = 0;
    std::size_t over_frame = 0, over_frame_busy = 0;
    auto paired = host.events().listen([&](const CompanionEvent& e) {
        if (e.state != "paired") return;
        pairing_stall_ms = stall_ms;
        stall_ms = busiest_ms = stall_busy_ms = 0;
        over_frame = over_frame_busy = 0;
    });
    auto last = Clock::now();
    double last_cpu = thread_cpu_ms();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double cpu = thread_cpu_ms();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        const double busy = cpu - last_cpu;
        if (gap > stall_ms) {
            stall_ms = gap;
            stall_busy_ms = busy;
        }
        busiest_ms = std::max(busiest_ms, busy);
        over_frame += gap > 16;
        over_frame_busy += busy > 16;
        last = now;
        last_cpu = cpu;
    });

    platform::process::SpawnOptions options;
    options.program = COMPANION_PHONE;
    options.arguments = {"--dir", folder + "/phone", "--uri", host.pairingPayload(), "pair", "upload", source, "bench",
                         "download", "bench", folder + "/received.bin"};
    options.environment = platform::process::helper_environment();
    options.errors = platform::process::Stdio::Pipe;
    std::function<platform::process::RunResult()> phone = [options] {
        platform::process::RunLimits limits;
        limits.deadline = std::chrono::hours(2);
        limits.output_cap = 1 << 20;
        auto result = platform::process::run(options, limits);
        if (!result) throw std::runtime_error("companion-phone did not start");
        return std::move(*result);
    };
    last = Clock::now();
    ticker.start(1);
    const platform::process::RunResult result = run(on_worker<platform::process::RunResult>(std::move(phone)));
    ticker.stop();
    if (result.status.status() != 0) {
        std::fprintf(stderr, "companion-phone failed: %s\n", result.errors.kept.c_str());

        return 1;
    }
    std::map<std::string, double> seconds;
    std::size_t at = 0;
    const std::string& out = result.output.kept;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const json line = json::parse(out.substr(at, end - at));
        seconds[line["step"].get<std::string>()] = line["seconds"].get<double>();
        at = end == std::string::npos ? out.size() : end + 1;
    }
    run(host.stop());

    const double reference = loopback_copy(source, folder + "/copied.bin");
    const auto mb_s = [&](double s) { return bytes / s / 1e6; };
    std::printf("bytes                %zu MiB\n", mib);
    std::printf("loopback copy        %8.1f MB/s (%.2f s)\n", mb_s(reference), reference);
    std::printf("upload               %8.1f MB/s (%.2f s)  ratio %.3f (target >= 0.25)\n", mb_s(seconds["upload"]),
                seconds["upload"], reference / seconds["upload"]);
    std::printf("download             %8.1f MB/s (%.2f s)  ratio %.3f (target >= 0.25)\n", mb_s(seconds["download"]),
                seconds["download"], reference / seconds["download"]);
    std::printf("host loop stall      %8.1f ms during the transfers (target < 50); %.1f ms until paired\n", stall_ms,
                pairing_stall_ms);
    std::printf("host loop busy       %8.1f ms at most between two ticks (%.1f ms in the longest gap); gaps over "
                "16 ms: %zu, over 16 ms busy: %zu\n",
                busiest_ms, stall_busy_ms, over_frame, over_frame_busy);
    std::filesystem::remove_all(folder);
    native.set_handler({});
    return 0;
}
