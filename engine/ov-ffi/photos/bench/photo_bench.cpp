// Enrichment of one observation against the whole-picture analysis alone,
// and candidate-key lookups in stores of growing size.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_core/photo_pixels.hpp>
#include <ov_store/job.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "ov_ffi/photo_jobs.hpp"

namespace {

using nlohmann::json;
// Side of the square test picture. picture() sizes its buffer from it and both picture benchmarks
// pass it on, so bytes and dimensions stay in step: 768 * 768 * 4 is 2,359,296 bytes.
constexpr std::uint32_t kSide = 768;

// The fixed seed gives the same noise on every call, so the two picture benchmarks time identical
// bytes. The cast keeps the low eight bits of each draw, alpha included.
std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> rgba(std::size_t{kSide} * kSide * 4);
    std::mt19937 rng(7);
    for (auto& b : rgba) b = static_cast<std::uint8_t>(rng());
    return rgba;
}

// Faces stand in one row without overlap: the tenth spans x 0.86 to 0.94, while an eleventh would
// end at 1.03, past 1. With 0 the list is empty but still marked available.
json faces_signals(int faces) {
    json list = json::array();
    for (int i = 0; i < faces; ++i)
        list.push_back(
            {{"bounds", {{"x", 0.05 + 0.09 * i}, {"y", 0.3}, {"width", 0.08}, {"height", 0.2}}}, {"confidence", 0.95}});
    return {{"faces", {{"provider", "apple_vision"}, {"revision", 1}, {"status", "available"}, {"value", list}}}};
}

void BM_AnalyzeWholePicture(benchmark::State& state) {
    const auto rgba = picture();
    for (auto _ : state) benchmark::DoNotOptimize(ov_core::photo::analyze_pixels(rgba, kSide, kSide));
}
BENCHMARK(BM_AnalyzeWholePicture)->Unit(benchmark::kMillisecond);

// Each pass starts from an empty record, so none sees fields that an earlier pass set.
void BM_EnrichObservation(benchmark::State& state) {
    const auto rgba = picture();
    const json signals = faces_signals(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ov_ffi::photo_decisions::enrich_observation(json::object(), rgba, kSide, kSide, signals));
}
BENCHMARK(BM_EnrichObservation)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

// Padded base64 of the floats in host byte order: 8 floats are 32 bytes, so ten full triples and a
// last one of two bytes, 44 characters in all.
std::string base64_floats(const std::vector<float>& values) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = bytes[i] << 16;
        if (n > 1) v |= bytes[i + 1] << 8;
        if (n > 2) v |= bytes[i + 2];
        // A triple of n bytes fills n + 1 characters: with n = 2, k 0 to 2 give alphabet
        // characters and k 3 gives '='.
        for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

ov_core::photo::SimilarityPhoto photo(std::mt19937& rng, std::string id, std::optional<double> capture,
                                      bool with_appearance) {
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> print(8);
    for (auto& v : print) v = value(rng);
    json source = {
        {"signals",
         {{"featurePrint",
           {{"provider", "apple_vision"},
            {"revision", 2},
            {"status", "available"},
            {"value",
             {{"bytes", base64_floats(print)}, {"elementType", "float32"}, {"elementCount", 8}, {"revision", 2}}}}}}}};
    if (capture) source["creationTime"] = *capture;
    if (with_appearance) {
        // one colour over the whole signature, so the levels spread over the buckets
        const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                     static_cast<std::uint8_t>(rng())};
        // 64 cells of three bytes make 192, the length diversity() needs.
        std::vector<std::uint8_t> signature;
        for (int cell = 0; cell < 64; ++cell) signature.insert(signature.end(), rgb, rgb + 3);
        source["appearance"] = signature;
    }
    // evidence() answers none for a print it cannot use, so elementCount must be kept in step with
    // the size of the print above.
    return *ov_ffi::photo_jobs::evidence(id, source);
}

// A store whose job has `members` photos filed, ten seconds apart, with
// appearance signatures.
ov_store::Store filed_store(std::int64_t members) {
    auto store = ov_store::Store::open_in_memory();
    (void)store->create_job("p", "photos");
    (void)store->initialize_photo_staging();
    (void)store->begin_photo_grouping();
    std::mt19937 rng(11);
    for (std::int64_t i = 0; i < members; ++i) {
        // Captures fall on multiples of ten, the same grid the dated lookups draw from, and the
        // keys are the filing kind, not the lookup kind.
        const auto p = photo(rng, "a" + std::to_string(i), static_cast<double>(i) * 10.0, true);
        (void)store->index_photo_node("p", p.asset_id, i, ov_ffi::photo_jobs::index_keys(p, false));
    }
    (void)store->commit_photo_grouping();
    return std::move(*store);
}

// The store is filled before the timed loop. Needs at least one member, because the capture draw
// below runs from 0 to members - 1.
void BM_CandidateLookup(benchmark::State& state) {
    const std::int64_t members = state.range(0);
    const bool dated = state.range(1) != 0;
    const auto store = filed_store(members);
    // Seeded differently from filed_store(), so the lookups do not replay the prints filed there.
    std::mt19937 rng(13);
    std::uniform_int_distribution<std::int64_t> at(0, members - 1);
    std::size_t found = 0;
    for (auto _ : state) {
        // Building the photo and its keys happens inside the loop and counts towards the measured
        // time. A dated photo takes the exact capture time of some filed member.
        const auto p =
            photo(rng, "x", dated ? std::optional(static_cast<double>(at(rng)) * 10.0) : std::nullopt, false);
        // 128 time keys when dated, else 64 appearance and 36 feature keys
        const auto keys = ov_ffi::photo_jobs::index_keys(p, true);
        auto candidates = store.photo_candidates("p", keys);
        // A failed lookup adds nothing to the total, which the counter below divides by the
        // iterations to give the mean per lookup.
        found += candidates ? candidates->size() : 0;
        benchmark::DoNotOptimize(candidates);
    }
    state.counters["candidates"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CandidateLookup)
    ->ArgsProduct({{1000, 10000, 50000}, {1, 0}})
    ->ArgNames({"members", "dated"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
