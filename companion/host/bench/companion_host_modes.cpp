// The companion host's figures (modes of the companion bench), each beside a
// reference from the same run:
//   sealed [count]    sealed "list" requests per second over loopback HTTP
//                     (four phones at once, a key derivation each) against
//                     the same requests through the host's request steps
//                     in-process (target: at least half)
//   transfer [MiB]    the UI loop's longest gap (a 1 ms timer) while one
//                     phone uploads that many MiB over loopback in sealed
//                     256 KiB chunks, beside an idle loop's over the same
//                     time (target: under 16 ms), and the UI thread's
//                     processor time per chunk
//   replay [entries]  the replay cache's cost per request with that many
//                     live entries (50 a second for 300 s is 15,000), beside
//                     a tenth as many (target: flat, under 10 µs)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion_host/host.hpp"
#include "gap_probe.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/http/test_client.hpp"
#include "platform/ui/services.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace pc = platform::channel;
using namespace orvane::companion;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

template <class T>
platform::ui::Task<> settle(platform::ui::Task<T> task, Slot<T>* out, bool* done, QEventLoop* loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->emplace(co_await std::move(task));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        std::exit(1);
    }
    *done = true;
    loop->quit();
}
// Runs the loop until the task ends.
template <class T>
T run(platform::ui::Task<T>&& task) {
    Slot<T> value;
    bool done = false;
    QEventLoop loop;
    auto settled = settle<T>(std::move(task), &value, &done, &loop);
    if (!done) loop.exec();
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// A phone's sealed "list" requests, made before anything is timed.
struct Phone {
    platform::crypto::KeyPair key = *platform::crypto::x25519_generate();
    std::vector<std::string> bodies;
    EnvelopeKey envelope_key{};
};

// The secret store's native side, in memory.
void serve_secrets(pc::MethodChannel& native, std::map<std::string, std::string>& secrets) {
    native.set_handler([&secrets](const pc::MethodCall& call, pc::Responder responder) {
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
}

// A host started on `folder`/archive, its secret store in memory.
struct RunningHost {
    pc::QtMainQueue queue;
    pc::Messenger messenger{queue};
    std::map<std::string, std::string> secrets;
    pc::MethodChannel native{messenger.native(), "orvane/native"};
    CompanionHost host{orvane::NativeSecretStore(messenger.ui())};

    explicit RunningHost(const std::string& folder) {
        serve_secrets(native, secrets);
        host._interfaces = [] { return std::vector<platform::http::InterfaceAddress>{}; };
        run(host.start(folder + "/archive"));
    }
};

int sealed_mode(const std::string& folder, std::size_t count) {
    RunningHost running(folder);
    CompanionHost& host = running.host;

    constexpr int kPhones = 4;
    std::vector<Phone> phones(kPhones);
    std::string session;
    for (auto& phone : phones) {
        phone.envelope_key = _shared(phone.key, host._key->public_key);
        const std::string key_text = _b64(phone.key.public_key);
        const auto envelope = [&](json message) {
            json sealed = _seal(phone.envelope_key, message, kRequestLabel);
            sealed["key"] = key_text;
            return sealed.dump();
        };
        const auto paired = run(host._handle(platform::http::Request{
            "POST", "/v1", "127.0.0.1",
            envelope({{"requestId", "pair"}, {"time", host._nowMs()}, {"op", "pair"}, {"token", *host._pairingToken}})}));
        if (paired.status != 200) return 1;
        session = *host._session;
        for (std::size_t i = 0; i < 2 * count; ++i)
            phone.bodies.push_back(envelope({{"requestId", "q" + std::to_string(i)}, {"time", host._nowMs()},
                                             {"op", "list"}, {"session", session}}));
    }

    // In-process: the host's steps from the body on, and the phone opening
    // each reply.
    const auto start_in = Clock::now();
    std::size_t in_ok = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Phone& phone = phones[i % kPhones];
        const auto answer = run(host._handle(platform::http::Request{"POST", "/v1", "127.0.0.1", phone.bodies[i / kPhones]}));
        in_ok += answer.status == 200 && _open(phone.envelope_key, json::parse(answer.body), kReplyLabel).contains("result");
    }
    const double in_rate = static_cast<double>(count) / seconds_since(start_in);

    // Over loopback: four phones at once, one connection per request.
    const int port = host._server->port();
    std::atomic<std::size_t> net_ok{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    const auto start_net = Clock::now();
    for (int p = 0; p < kPhones; ++p)
        clients.emplace_back([&, p] {
            const std::string source = "127.0.0." + std::to_string(20 + p);
            for (std::size_t i = count / kPhones; i < 2 * (count / kPhones); ++i) {
                platform::http::testing::RawClient client(port, source.c_str());
                if (!client.send(platform::http::testing::RawClient::post("/v1", phones[p].bodies[i]))) continue;
                const auto answer = client.read_all();
                if (platform::http::testing::RawClient::status_of(answer) != 200) continue;
                const json reply = _open(phones[p].envelope_key,
                                         json::parse(platform::http::testing::RawClient::body_of(*answer)), kReplyLabel);
                net_ok += reply.contains("result") && !reply["result"].contains("error");
            }
            ++finished;
        });
    QEventLoop loop;
    while (finished.load() < kPhones) loop.processEvents(QEventLoop::AllEvents, 5);
    const double net_seconds = seconds_since(start_net);
    for (auto& c : clients) c.join();
    const std::size_t net_count = kPhones * (count / kPhones);
    const double net_rate = static_cast<double>(net_count) / net_seconds;
    std::printf("sealed requests: %.0f/s over loopback (%zu of %zu answered), %.0f/s in-process (%zu of %zu): "
                "%.2fx (target >= 0.5x)\n",
                net_rate, net_ok.load(), net_count, in_rate, in_ok, count, net_rate / in_rate);
    run(host.stop());
    return net_ok.load() == net_count && in_ok == count ? 0 : 1;
}

// The longest gap between the ticks of a 1 ms timer while the loop runs
// until `done`, and in `busiest` the most processor time between two. The
// loop waits for its events, as the window's does, so the thread's
// processor time is the work it was given.
double longest_gap_until(const std::atomic<bool>& done, double* busiest = nullptr) {
    GapProbe probe;
    QEventLoop loop;
    while (!done.load()) loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    if (busiest) *busiest = probe.busiest_ms();
    return probe.longest_ms();
}

int transfer_mode(const std::string& folder, std::size_t mib) {
    RunningHost running(folder);
    CompanionHost& host = running.host;

    Phone phone;
    phone.envelope_key = _shared(phone.key, host._key->public_key);
    const std::string key_text = _b64(phone.key.public_key);
    std::atomic<std::int64_t> request_number{0};
    const auto envelope = [&](json message) {
        message["requestId"] = std::string("t").append(std::to_string(++request_number));
        message["time"] = host._nowMs();
        json sealed = _seal(phone.envelope_key, message, kRequestLabel);
        sealed["key"] = key_text;
        return sealed.dump();
    };
    const auto paired = run(host._handle(
        platform::http::Request{"POST", "/v1", "127.0.0.1", envelope({{"op", "pair"}, {"token", *host._pairingToken}})}));
    if (paired.status != 200) return 1;
    const std::string session = *host._session;

    // One chunk's bytes, repeated: the whole file's digest is taken first.
    std::string block(kMaxChunkBytes, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    const std::size_t chunks = mib * (std::size_t{1} << 20) / kMaxChunkBytes;
    platform::crypto::Sha256 whole;
    for (std::size_t i = 0; i < chunks; ++i) (void)whole.update(block);
    const auto whole_digest = whole.finish();
    const auto block_digest = platform::crypto::sha256(block);
    const auto hex = [](const auto& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
        return out;
    };
    const std::string block_text = platform::crypto::base64url_encode(block, true);
    const int port = host._server->port();

    std::atomic<bool> done{false};
    std::atomic<bool> ok{true};
    const auto start = Clock::now();
    std::thread uploader([&] {
        const auto send = [&](json message) -> json {
            message["session"] = session;
            platform::http::testing::RawClient client(port, "127.0.0.1");
            if (!client.send(platform::http::testing::RawClient::post("/v1", envelope(std::move(message))))) return json();
            const auto answer = client.read_all(std::chrono::seconds(60));
            if (platform::http::testing::RawClient::status_of(answer) != 200) return json();
            return _open(phone.envelope_key, json::parse(platform::http::testing::RawClient::body_of(*answer)),
                         kReplyLabel)["result"];
        };
        const std::int64_t size = static_cast<std::int64_t>(chunks * kMaxChunkBytes);
        json begun = send({{"op", "uploadBegin"},
                           {"args", {{"id", "big"}, {"name", "big.mov"}, {"size", size}, {"sha256", hex(*whole_digest)}}}});
        ok = begun.value("state", "") == "uploading";
        for (std::size_t i = 0; ok && i < chunks; ++i) {
            const json stored = send({{"op", "uploadChunk"},
                                      {"args", {{"id", "big"}, {"offset", i * kMaxChunkBytes}, {"bytes", block_text},
                                                {"sha256", hex(*block_digest)}}}});
            ok = stored.value("offset", std::int64_t{-1}) == static_cast<std::int64_t>((i + 1) * kMaxChunkBytes);
        }
        if (ok) ok = send({{"op", "uploadFinish"}, {"args", {{"id", "big"}}}}).value("state", "") == "ready";
        done = true;
    });
    const double loop_cpu_start = GapProbe::thread_cpu_ms();
    double busiest = 0;
    const double stall = longest_gap_until(done, &busiest);
    const double loop_cpu = GapProbe::thread_cpu_ms() - loop_cpu_start;
    const double took = seconds_since(start);
    uploader.join();

    std::atomic<bool> idle_done{false};
    std::thread idle_clock([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(took, 10.0)));
        idle_done = true;
    });
    const double idle = longest_gap_until(idle_done);
    idle_clock.join();
    std::printf("transfer of %zu MiB in %.1f s (%.0f MiB/s, %s): longest UI stall %.1f ms (target < 16 ms; "
                "an idle loop's %.1f ms); the UI thread's processor time %.0f µs per chunk, at most %.1f ms "
                "between two ticks\n",
                mib, took, static_cast<double>(mib) / took, ok ? "verified" : "FAILED", stall, idle,
                loop_cpu * 1000.0 / static_cast<double>(chunks), busiest);
    run(host.stop());
    return ok ? 0 : 1;
}

// Steady state: one request every 20 ms of host time, each pruning what
// expired and inserting itself, with `live` entries held.
double replay_cost_ns(std::size_t live, std::size_t rounds) {
    ReplayCache cache;
    const std::string peer(64, 'a');
    const std::int64_t step = 300'000 / static_cast<std::int64_t>(live);
    std::int64_t now = 1'765'000'000'000;
    std::size_t id = 0;
    for (std::size_t i = 0; i < live; ++i, now += step) {
        cache.prune(now);
        cache.insert(peer + ":" + std::to_string(id++), now, now);
    }
    std::vector<std::string> keys;
    keys.reserve(rounds);
    for (std::size_t i = 0; i < rounds; ++i) keys.push_back(peer + ":" + std::to_string(id++));
    const auto start = Clock::now();
    for (std::size_t i = 0; i < rounds; ++i, now += step) {
        cache.prune(now);
        if (!cache.insert(keys[i], now, now)) return -1;
    }
    const double ns = seconds_since(start) * 1e9 / static_cast<double>(rounds);
    if (cache.size() < live - 2 || cache.size() > live + 2) return -1;
    return ns;
}

int replay_mode(std::size_t live) {
    // The best of five: on a loaded machine the others measure the waiting.
    double full = 1e12, tenth = 1e12;
    for (int round = 0; round < 5; ++round) {
        full = std::min(full, replay_cost_ns(live, 200'000));
        tenth = std::min(tenth, replay_cost_ns(live / 10, 200'000));
    }
    std::printf("replay cache per request: %.0f ns at %zu live entries, %.0f ns at %zu (target flat, < 10000 ns)\n", full,
                live, tenth, live / 10);
    return full > 0 && full < 10'000 ? 0 : 1;
}

}  // namespace

int companion_host_bench(const std::string& mode, std::uint64_t number, const std::string& folder) {
    if (mode == "replay") return replay_mode(number == 0 ? 15'000 : number);
    if (mode == "transfer") return transfer_mode(folder, number == 0 ? 2048 : number);
    return sealed_mode(folder, number == 0 ? 2000 : number);
}
