// Encodes and decodes 100,000 finding events with the standard message codec
// and, in the same run, the same values with nlohmann's MessagePack; prints
// both times and their ratio (target: at most 1.2).
//
//   platform_channel_bench [events] [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/channel/codec.hpp"
#include "platform/channel/value_json.hpp"

namespace pc = platform::channel;
using Clock = std::chrono::steady_clock;

namespace {

nlohmann::json finding_event(std::size_t i) {
    // Adding to a 12-digit base keeps the ids 36 characters long, so only the digits vary between
    // events.
    const std::string id = "6F1C2A4B-0D3E-4F5A-8B9C-" + std::to_string(100000000000 + i);
    const std::string path = "/home/user/Downloads/archive-" + std::to_string(i) + "/installer image.dmg";
    // Every third event is recommended and every second an estimate. With the default 100,000
    // events `bytes` peaks at 1,500,000,000 + 99,999 * 4096 = 1,909,595,904, still within 32 bits,
    // so the codec writes it in its 4-byte form.
    return {{"jobId", "9A8B7C6D-5E4F-4A3B-2C1D-0E9F8A7B6C5D"},
            {"type", "finding"},
            {"item",
             {{"id", id},
              {"title", "installer image.dmg"},
              {"subtitle", "~/Downloads/archive-" + std::to_string(i)},
              {"path", path},
              {"bytes", 1'500'000'000 + static_cast<std::int64_t>(i) * 4096},
              {"logicalBytes", 1'499'000'000 + static_cast<std::int64_t>(i)},
              {"category", "Installers"},
              {"tier", i % 3 ? "review" : "recommended"},
              {"recovery", "trash"},
              {"reason", "Installer left in Downloads after the app was installed."},
              {"action", "trash"},
              {"volumeId", 66306},
              {"bytesKnown", true},
              {"estimate", i % 2 == 0},
              {"score", 0.5 + static_cast<double>(i % 100) / 1000.0},
              {"fileCount", static_cast<std::int64_t>(i % 50 + 1)}}}};
}

// Returns the shortest round, as the one least disturbed by other load. `rounds` must be at least
// 1, or `work` never runs and 1e30 comes back.
template <class F>
double best_seconds(int rounds, F&& work) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    std::vector<nlohmann::json> jsons;
    std::vector<pc::Value> values;
    jsons.reserve(count);
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        jsons.push_back(finding_event(i));
        // Both forms come from the same JSON and are built before the clock starts, so conversion
        // is not timed.
        values.push_back(pc::from_json(jsons.back()));
    }

    // One buffer per event outlives the rounds: the decode passes read what the last encode round
    // left here, so encoding has to come first.
    std::vector<pc::Bytes> ours(count);
    std::vector<std::vector<std::uint8_t>> theirs(count);
    std::size_t sink = 0;

    const double encode_ours = best_seconds(rounds, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            // `encode_into` appends and aligns from the buffer's first byte, so bytes of the
            // previous round would end up in front of the new message.
            ours[i].clear();
            if (!pc::encode_into(values[i], ours[i])) std::abort();
        }
    });
    const double encode_theirs = best_seconds(rounds, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            theirs[i].clear();
            nlohmann::json::to_msgpack(jsons[i], theirs[i]);
        }
    });
    const double decode_ours = best_seconds(rounds, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            auto v = pc::decode(ours[i]);
            if (!v) std::abort();
            // An event has three top-level entries, so both decoders add 3 for it. Using the
            // result keeps the work from being optimized away; freeing the decoded value is timed
            // on both sides.
            sink += v->get_map()->size();
        }
    });
    const double decode_theirs = best_seconds(rounds, [&] {
        for (std::size_t i = 0; i < count; ++i) {
            auto j = nlohmann::json::from_msgpack(theirs[i]);
            sink += j.size();
        }
    });

    std::size_t bytes_ours = 0, bytes_theirs = 0;
    for (std::size_t i = 0; i < count; ++i) bytes_ours += ours[i].size(), bytes_theirs += theirs[i].size();

    std::printf("events %zu, best of %d rounds\n", count, rounds);
    std::printf("encode: codec %.1f ms, msgpack %.1f ms, ratio %.2f\n", encode_ours * 1e3, encode_theirs * 1e3,
                encode_ours / encode_theirs);
    std::printf("decode: codec %.1f ms, msgpack %.1f ms, ratio %.2f\n", decode_ours * 1e3, decode_theirs * 1e3,
                decode_ours / decode_theirs);
    // Sums the times before dividing, so the slower stage weighs more: 30 against 30 ms and 90
    // against 60 ms give 120 / 90 = 1.33, not the mean 1.25.
    std::printf("both:   ratio %.2f (target <= 1.20)\n", (encode_ours + decode_ours) / (encode_theirs + decode_theirs));
    std::printf("bytes per event: codec %.1f, msgpack %.1f\n", double(bytes_ours) / double(count),
                double(bytes_theirs) / double(count));
    // Exits 0 once something was decoded and 1 when no event or round ran; missing the target does
    // not change it.
    return sink == 0;
}
