// Events per second from a worker thread to the listener of orvane/events:
// the engine's emitter on the worker, the main queue, the sink, the
// messenger and the listening side, as values and through the codec.
//
//   ov_native_channel_events_bench [events]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine_access.hpp"
#include "ov_native/orvane_native.hpp"

namespace pc = platform::channel;
using Clock = std::chrono::steady_clock;

namespace {

// The index varies the id, path and size: i = 2 gives an id ending in 100000000002 and 1500008192
// bytes. Starting at 100000000000 keeps the last id group at twelve digits.
nlohmann::json finding_event(std::size_t i) {
    return {{"jobId", "9A8B7C6D-5E4F-4A3B-2C1D-0E9F8A7B6C5D"},
            {"type", "finding"},
            {"item",
             {{"id", "6F1C2A4B-0D3E-4F5A-8B9C-" + std::to_string(100000000000 + i)},
              {"title", "installer image.dmg"},
              {"path", "/home/user/Downloads/archive-" + std::to_string(i) + "/installer image.dmg"},
              {"bytes", 1'500'000'000 + static_cast<std::int64_t>(i) * 4096},
              {"category", "Installers"},
              {"tier", "review"},
              {"recovery", "trash"},
              {"reason", "Installer left in Downloads after the app was installed."},
              {"action", "trash"},
              {"bytesKnown", true},
              {"fileCount", 1}}}};
}

// Returns events per second for one fresh engine and channel pair. The calling thread plays the
// main thread by pumping the queue itself.
double run(std::size_t count, bool through_codec) {
    pc::PumpedQueue queue;
    pc::Messenger messenger(queue);
    messenger.set_through_codec(through_codec);
    ov_native::OVMacEngine* engine = nullptr;
    ov_native::NativeOptions options;
    options.home = "/nonexistent-home";
    options.secrets = std::make_shared<platform::secrets::MemorySecretStore>();
    // Keeps a pointer to the engine that native owns, so it is usable only while native lives.
    options.configure_engine = [&](ov_native::OVMacEngine& e) { engine = &e; };
    auto native = ov_native::OrvaneNative::create(messenger.native(), std::move(options));
    pc::EventChannel events(messenger.ui(), std::string(ov_native::events_channel_name));
    std::size_t received = 0;
    events.listen({}, {[&](pc::Value) { ++received; }, {}, {}});
    // Runs the work queued by listen before the clock starts, so that the subscription is not part
    // of the measured time.
    queue.run_pending();

    // Built ahead of time so that the cost of making the JSON stays out of the result.
    std::vector<nlohmann::json> prepared;
    prepared.reserve(count);
    for (std::size_t i = 0; i < count; ++i) prepared.push_back(finding_event(i));

    const auto start = Clock::now();
    std::thread worker([&] {
        for (const auto& event : prepared) ov_native::channel_access::emit(*engine, event);
    });
    // The listener runs on this thread while it pumps, so the plain counter needs no atomic. The
    // wait ends when the last event arrives or after five minutes.
    queue.run_until([&] { return received == count; }, std::chrono::minutes(5));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Joined after the time is taken, and before prepared, which the worker reads by reference, is
    // destroyed.
    worker.join();
    // A rate over an incomplete run would mislead, so a timeout ends the program instead.
    if (received != count) std::abort();
    return double(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses to 0, and run then emits nothing.
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    std::printf("events %zu from one worker thread to the listener\n", count);
    std::printf("as values:         %.0f events/s\n", run(count, false));
    std::printf("through the codec: %.0f events/s\n", run(count, true));
    return 0;
}
