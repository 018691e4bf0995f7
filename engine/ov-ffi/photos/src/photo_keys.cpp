// Similarity candidate keys: each photo is filed under a handful of coarse
// keys, and a newly grouped photo meets only the photos filed under its
// lookup keys, so no job compares every pair.

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include <ov_core/photo_distance.hpp>
#include <ov_json/value.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_jobs {

namespace {

namespace ph = ov_core::photo;
using Levels = std::array<int, 3>;

// Only the first eight print values make keys, taken two at a time, so a photo has at most four
// pairs.
constexpr std::size_t kPrintValues = 8;

template <class T>
void append_number(std::string& out, T v) {
    // Enough for any 64-bit integer: the longest, -9223372036854775808, takes 20 characters.
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

// ["provider",revision]: the feature-print family.
std::string family_prefix(const ph::SimilarityPhoto& photo) {
    // The caller must have checked feature.value. Provider and revision lead every key, so photos
    // of different families never meet. The fallback dump replaces invalid UTF-8 instead of
    // throwing.
    std::string out = "[";
    if (!ov_json::append_quoted(out, photo.feature.provider))
        out += nlohmann::json(photo.feature.provider).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ',';
    append_number(out, photo.feature.value->revision);
    out += "]:";
    return out;
}

// Mean colour level 0..3 of each channel, from a 192-byte signature only.
std::optional<Levels> levels_of(const std::optional<std::vector<std::uint8_t>>& appearance) {
    if (!appearance || appearance->size() != ph::kAppearanceBytes) return std::nullopt;
    Levels sums{};
    for (std::size_t i = 0; i < appearance->size(); ++i) sums[i % 3] += (*appearance)[i];
    // Each channel has 64 of the 192 bytes, so its sum is at most 64 * 255 = 16320 and the level
    // at most 3. A mean of 130 sums to 8320 and gives level 2.
    return Levels{sums[0] / 4096, sums[1] / 4096, sums[2] / 4096};
}

std::string bucket_text(const Levels& l) {
    return {static_cast<char>('0' + l[0]), static_cast<char>('0' + l[1]), static_cast<char>('0' + l[2])};
}

// Buckets in ascending order: by the third level, then the second, then the first.
std::vector<Levels> neighbourhood(const std::optional<Levels>& own) {
    // Levels {0, 1, 3} span 0..1, 0..2 and 2..3, which makes 2 * 3 * 2 = 12 buckets. Without
    // levels of its own a photo gets all 64.
    std::vector<Levels> out;
    auto range = [&](int c) {
        if (!own) return std::pair{0, 3};
        return std::pair{std::max((*own)[c] - 1, 0), std::min((*own)[c] + 1, 3)};
    };
    const auto [lo2, hi2] = range(2);
    const auto [lo1, hi1] = range(1);
    const auto [lo0, hi0] = range(0);
    for (int l2 = lo2; l2 <= hi2; ++l2)
        for (int l1 = lo1; l1 <= hi1; ++l1)
            for (int l0 = lo0; l0 <= hi0; ++l0) out.push_back({l0, l1, l2});
    return out;
}

}  // namespace

// The index side files a photo under its own values, and the lookup side asks for the values
// around its own. Two photos meet only when the key texts are equal, so a change to the key format
// must reach both sides and any keys already filed. A photo without a feature value has no keys.
std::vector<std::string> index_keys(const ph::SimilarityPhoto& photo, bool lookup) {
    std::vector<std::string> keys;
    if (!photo.feature.value) return keys;
    const ph::FeaturePrint& print = *photo.feature.value;
    const std::string prefix = family_prefix(photo);
    // Width of one print-value cell; at 0.22 a value of 0.5 falls into cell 2.
    const double step = print.revision == 1 ? 5.0 : 0.22;
    const std::optional<Levels> levels = levels_of(photo.appearance);

    // Lookup: the neighbourhood; index: the photo's own bucket, or "none".
    std::vector<std::optional<Levels>> buckets;
    if (lookup) {
        for (const Levels& l : neighbourhood(levels)) buckets.emplace_back(l);
    } else {
        buckets.push_back(levels);
    }

    if (photo.capture_time) {
        // Slots of 30 seconds: a capture time of 95 is slot 3, and its lookup asks for slots 2 and
        // 3, not for the later slot 4.
        const std::int64_t t = photo_values::floor_to_i64(*photo.capture_time / 30.0);
        const auto offsets = lookup ? std::vector<std::int64_t>{-1, 0} : std::vector<std::int64_t>{0};
        for (const std::int64_t offset : offsets) {
            for (const auto& bucket : buckets) {
                std::string key = prefix + "t:";
                append_number(key, photo_values::add_saturating(t, offset));
                key += ':';
                key += bucket ? bucket_text(*bucket) : "none";
                keys.push_back(std::move(key));
            }
        }
        // A dated photo looks only among time keys. When indexed it goes on to the "a:" and "f:"
        // keys below, where the lookup of an undated photo can find it.
        if (lookup) return keys;
    }

    for (const auto& bucket : buckets)
        if (bucket) keys.push_back(prefix + "a:" + bucket_text(*bucket));

    auto elements = print.elements();
    if (!elements) return keys;
    const std::size_t count = std::min(elements->size(), kPrintValues);
    std::vector<const char*> words;
    // Every indexed photo with a readable print is filed under "all", and those without levels
    // also under "missing". A lookup with levels asks for "missing" only, since photos that have
    // levels are reached through the "a:" keys.
    if (lookup) {
        words.push_back(levels ? "missing" : "all");
    } else {
        words.push_back("all");
        if (!levels) words.push_back("missing");
    }
    // A lookup tries 3 * 3 cells around each pair, so eight values give 36 "f:" keys. Indexing
    // makes one key per pair and word.
    const auto offsets = lookup ? std::vector<std::int64_t>{-1, 0, 1} : std::vector<std::int64_t>{0};
    std::string family = prefix + "f:";
    for (std::size_t pair = 0; pair * 2 < count; ++pair) {
        const std::int64_t qa = photo_values::floor_to_i64((*elements)[pair * 2] / step);
        // With an odd count the last value is paired with cell 0: five values make three pairs,
        // the third being the fifth value and 0.
        const std::int64_t qb = pair * 2 + 1 < count ? photo_values::floor_to_i64((*elements)[pair * 2 + 1] / step) : 0;
        for (const char* word : words) {
            std::string head = family + word + ':';
            append_number(head, print.element_count);
            head += ':';
            head += print.element_type == ph::FeatureElementType::float64 ? '1' : '0';
            head += ':';
            append_number(head, pair);
            head += ':';
            for (const std::int64_t da : offsets) {
                for (const std::int64_t db : offsets) {
                    std::string key = head;
                    // At the 64-bit limits the sum stays put, so a lookup can hold the same key
                    // twice.
                    append_number(key, photo_values::add_saturating(qa, da));
                    key += ':';
                    append_number(key, photo_values::add_saturating(qb, db));
                    keys.push_back(std::move(key));
                }
            }
        }
    }
    return keys;
}

}  // namespace ov_ffi::photo_jobs
