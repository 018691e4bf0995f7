/*
 * Groups photos that look alike, without testing every pair. Eligible photos are sorted, then each
 * one looks up earlier photos in hash indexes by capture time, colour or feature projection, and
 * only the latest candidates go through the full test in similar(). Matches are joined in a
 * union-find forest held in parent, so a group may link photos that are not directly similar. A
 * photo enters the indexes only after its own search, so a pair is met once, from its later
 * member.
 */
#include "ov_core/photo_grouping.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>

#include <ov_base/saturating.hpp>

#include "ov_core/photo_distance.hpp"

namespace ov_core::photo {
namespace {

constexpr std::size_t kPositionsPerKey = 128;
// Caps the work at 128 full tests per photo, so the total grows with the number of photos and not
// with its square.
constexpr std::size_t kPairTestsPerPhoto = 128;
constexpr std::size_t kProjectedElements = 8;
constexpr int kLevels = 4;

using Position = std::size_t;

// 0 for no colour bucket, else 1 + the three levels in base 4, so keys order
// with the empty key first.
using ColourKey = std::uint8_t;
constexpr ColourKey kNoColour = 0;
// Levels run from 0 to 3, so keys run from 1 to 64 and never meet kNoColour: levels 1, 2, 3 give 1
// + (1 * 4 + 2) * 4 + 3 = 28.
constexpr ColourKey colour_key(int l0, int l1, int l2) {
    return static_cast<ColourKey>(1 + (l0 * kLevels + l1) * kLevels + l2);
}

struct CaptureKey {
    std::int64_t bucket;
    ColourKey colour;
    friend bool operator==(const CaptureKey&, const CaptureKey&) = default;
};

// One square of a grid laid over two neighbouring elements of a feature print. Element count and
// type are part of the key, so prints that cannot be compared never share a cell.
struct Cell {
    std::uint64_t element_count;
    std::uint8_t element_type;
    // Which two head elements the cell covers, from 0 for elements 0 and 1 up to 3 for elements 6
    // and 7.
    std::uint8_t pair;
    std::int64_t q1;
    std::int64_t q2;
    friend bool operator==(const Cell&, const Cell&) = default;
};

inline std::size_t mix(std::size_t h, std::uint64_t v) {
    // boost::hash_combine's step on 64 bits
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

struct CaptureHash {
    std::size_t operator()(const CaptureKey& k) const { return mix(std::hash<std::int64_t>{}(k.bucket), k.colour); }
};

struct CellHash {
    std::size_t operator()(const Cell& c) const {
        std::size_t h = std::hash<std::uint64_t>{}(c.element_count);
        h = mix(h, c.element_type);
        h = mix(h, c.pair);
        // The cast wraps negative values round, which is well defined and keeps distinct cells
        // distinct.
        h = mix(h, static_cast<std::uint64_t>(c.q1));
        return mix(h, static_cast<std::uint64_t>(c.q2));
    }
};

// The 128 most recent positions filed under one key, oldest first.
struct Recent {
    std::vector<Position> positions;
    void add(Position p) {
        positions.push_back(p);
        if (positions.size() > kPositionsPerKey) positions.erase(positions.begin());
    }
};

template <class Key, class Hash>
class Index {
public:
    void add(const Key& key, Position p) { map_[key].add(p); }
    void find(const Key& key, std::vector<Position>& out) const {
        if (auto it = map_.find(key); it != map_.end())
            out.insert(out.end(), it->second.positions.begin(), it->second.positions.end());
    }

private:
    std::unordered_map<Key, Recent, Hash> map_;
};

struct Eligible {
    // Points into the caller's span, which must outlive the grouping call.
    const SimilarityPhoto* photo;
    std::optional<double> time;  // finite capture times only
    std::vector<double> head;    // the first elements of the feature print
};

// Zero has to be refused too, since two of the limits are used as divisors.
bool valid_limit(double x) { return std::isfinite(x) && x > 0; }

std::optional<std::array<int, 3>> colour_bucket(const SimilarityPhoto& p) {
    if (!p.appearance || p.appearance->size() != kAppearanceBytes) return std::nullopt;
    std::array<unsigned, 3> sums{};
    for (std::size_t i = 0; i < kAppearanceBytes; ++i) sums[i % 3] += (*p.appearance)[i];
    // Each channel has 64 samples, so a sum is at most 64 * 255 = 16320 and the level at most 3. A
    // channel averaging 100 sums to 6400 and gets level 1.
    return std::array<int, 3>{static_cast<int>(sums[0] / 4096), static_cast<int>(sums[1] / 4096),
                              static_cast<int>(sums[2] / 4096)};
}

// The cell side is the largest allowed feature distance. Prints within that distance differ by no
// more than it in any single element, so their cells are the same or adjacent in every pair.
std::vector<Cell> projection_cells(const Eligible& e, double cell_size) {
    const FeaturePrint& print = *e.photo->feature.value;
    std::vector<Cell> cells;
    for (std::size_t i = 0; i < e.head.size(); i += 2) {
        const std::int64_t q1 = ov_base::saturating_floor(e.head[i] / cell_size);
        // An odd last element has no partner and gets 0, so a print of 5 elements fills three
        // cells.
        const std::int64_t q2 = i + 1 < e.head.size() ? ov_base::saturating_floor(e.head[i + 1] / cell_size) : 0;
        cells.push_back({print.element_count, static_cast<std::uint8_t>(print.element_type.value),
                         static_cast<std::uint8_t>(i / 2), q1, q2});
    }
    return cells;
}

// The colour keys to look up: the empty key, then the bucket's neighbours
// (or every bucket when the photo has none).
std::vector<ColourKey> key_list(const std::optional<std::array<int, 3>>& bucket) {
    std::vector<ColourKey> keys{kNoColour};
    if (!bucket) {
        for (int l0 = 0; l0 < kLevels; ++l0)
            for (int l1 = 0; l1 < kLevels; ++l1)
                for (int l2 = 0; l2 < kLevels; ++l2) keys.push_back(colour_key(l0, l1, l2));
        return keys;
    }
    const auto clamp = [](int l) { return std::clamp(l, 0, kLevels - 1); };
    for (int d0 = -1; d0 <= 1; ++d0)
        for (int d1 = -1; d1 <= 1; ++d1)
            for (int d2 = -1; d2 <= 1; ++d2) {
                const ColourKey k =
                    colour_key(clamp((*bucket)[0] + d0), clamp((*bucket)[1] + d1), clamp((*bucket)[2] + d2));
                // Clamping at the edges repeats keys. Levels 0, 0, 0 leave 8 distinct neighbours
                // and levels 1, 1, 1 leave 27, each list with the empty key in front.
                if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
            }
    return keys;
}

template <class CellIndex>
void find_neighbour_cells(const CellIndex& index, const std::vector<Cell>& cells, std::vector<Position>& out) {
    for (const Cell& c : cells)
        for (std::int64_t d = -1; d <= 1; ++d)
            for (std::int64_t e = -1; e <= 1; ++e) {
                Cell n = c;
                n.q1 = ov_base::saturating_add(c.q1, d);
                n.q2 = ov_base::saturating_add(c.q2, e);
                index.find(n, out);
            }
}

// Runs the cheap tests first. A capture time or appearance missing on one side skips that test,
// but a usable feature print is required on both.
bool similar(const Eligible& p, const Eligible& c, const SimilarityThreshold& t) {
    if (p.time && c.time && std::fabs(*p.time - *c.time) > t.capture_window_seconds) return false;
    const SimilarityPhoto &a = *p.photo, &b = *c.photo;
    if (a.appearance && b.appearance) {
        const auto d = appearance_distance(*a.appearance, *b.appearance);
        // An appearance of the wrong size gives no distance and rules the pair out, unlike an
        // absent one.
        if (!d || !(*d <= t.max_appearance_distance)) return false;
    }
    if (a.feature.provider != b.feature.provider || a.feature.revision != b.feature.revision) return false;
    if (!a.feature.usable() || !b.feature.usable()) return false;
    const auto d = feature_print_distance(*a.feature.value, *b.feature.value);
    return d && *d <= t.max_feature_distance;  // false for NaN
}

// Walks up without shortening the path, so the parent links stay as they were joined and
// longest_chain can measure them.
Position root(const std::vector<Position>& parent, Position i) {
    while (parent[i] != i) i = parent[i];
    return i;
}

}  // namespace

std::vector<std::vector<std::string>> similar_photo_groups(std::span<const SimilarityPhoto> photo_records,
                                                           const SimilarityThreshold& threshold) {
    GroupingTrace trace;
    return similar_photo_groups(photo_records, threshold, trace);
}

std::vector<std::vector<std::string>> similar_photo_groups(std::span<const SimilarityPhoto> photo_records,
                                                           const SimilarityThreshold& threshold, GroupingTrace& trace) {
    trace = {};
    std::vector<std::vector<std::string>> groups;
    if (!valid_limit(threshold.max_feature_distance) || !valid_limit(threshold.max_appearance_distance) ||
        !valid_limit(threshold.capture_window_seconds))
        return groups;

    std::vector<Eligible> photos;
    for (const SimilarityPhoto& p : photo_records) {
        const auto& f = p.feature;
        // Only prints from the provider and revision the thresholds are meant for take part; the
        // rest appear in no group.
        if (f.provider != threshold.provider || !f.usable() || f.value->revision != threshold.revision) continue;
        auto elements = f.value->elements();
        if (!elements) continue;
        // Reading all elements above checks that each is finite; only the first 8 are kept for the
        // projection.
        elements->resize(std::min(elements->size(), kProjectedElements));
        std::optional<double> time;
        if (p.capture_time && std::isfinite(*p.capture_time)) time = p.capture_time;
        photos.push_back({&p, time, std::move(*elements)});
    }
    // Timed photos come first in time order, then untimed ones by id. The capture search relies on
    // this: whatever precedes a timed photo is also timed and no later than it.
    std::stable_sort(photos.begin(), photos.end(), [](const Eligible& a, const Eligible& b) {
        if (a.time && b.time) return std::strong_order(*a.time, *b.time) < 0;
        if (a.time || b.time) return a.time.has_value();
        return a.photo->asset_id < b.photo->asset_id;
    });

    const std::size_t n = photos.size();
    std::vector<Position> parent(n);
    for (Position i = 0; i < n; ++i) parent[i] = i;

    Index<CaptureKey, CaptureHash> capture;
    Index<ColourKey, std::hash<ColourKey>> colour;
    Index<Cell, CellHash> projection;
    Index<Cell, CellHash> colourless;
    std::vector<Position> candidates;
    std::vector<Position> found_by(n, 0);  // 1 + the last position whose candidates held it

    for (Position i = 0; i < n; ++i) {
        const Eligible& p = photos[i];
        const auto bucket = colour_bucket(*p.photo);
        const ColourKey own = bucket ? colour_key((*bucket)[0], (*bucket)[1], (*bucket)[2]) : kNoColour;
        const std::vector<Cell> cells = projection_cells(p, threshold.max_feature_distance);
        const std::vector<ColourKey> keys = key_list(bucket);

        candidates.clear();
        std::int64_t b = 0;
        if (p.time) {
            b = ov_base::saturating_floor(*p.time / threshold.capture_window_seconds);
            // The bucket after b needs no lookup, since earlier photos cannot lie there. With a
            // window of 10, time 25 falls in bucket 2, and a match at 15 is in bucket 1.
            for (const std::int64_t at : {ov_base::saturating_add(b, std::int64_t{-1}), b})
                for (const ColourKey k : keys) capture.find({at, k}, candidates);
        } else if (!bucket) {
            // Without time or colour only the projection can narrow the search, and it holds every
            // earlier photo.
            find_neighbour_cells(projection, cells, candidates);
        } else {
            for (const ColourKey k : keys)
                if (k != kNoColour) colour.find(k, candidates);
            // Photos without a colour bucket are missing from the colour index, so they are sought
            // by projection here.
            find_neighbour_cells(colourless, cells, candidates);
        }
        // A position found under several keys counts once; only the latest
        // 128 are tested, so only they need sorting.
        std::erase_if(candidates, [&](Position c) { return std::exchange(found_by[c], i + 1) == i + 1; });
        if (candidates.size() > kPairTestsPerPhoto) {
            // Moves the 128 highest positions to the front without a full sort.
            std::nth_element(candidates.begin(), candidates.begin() + kPairTestsPerPhoto - 1, candidates.end(),
                             std::greater<>());
            candidates.resize(kPairTestsPerPhoto);
        }
        std::sort(candidates.begin(), candidates.end(), std::greater<>());

        for (const Position c : candidates) {
            ++trace.pair_tests;
            if (!similar(p, photos[c], threshold)) continue;
            const Position ri = root(parent, i);
            const Position rc = root(parent, c);
            // Both ends are roots, so no cycle can form, and if they are already the same root
            // this changes nothing. The root of a group need not be its earliest member.
            parent[ri] = rc;
        }

        if (p.time) capture.add({b, own}, i);
        if (bucket) colour.add(own, i);
        for (const Cell& c : cells) {
            projection.add(c, i);
            // Kept apart from projection so that a photo with a colour bucket does not collect
            // coloured photos again through their cells.
            if (!bucket) colourless.add(c, i);
        }
    }

    // Group by final root, in ascending root order, members in position order.
    std::vector<Position> roots(n);
    std::vector<std::size_t> sizes(n, 0);
    for (Position i = 0; i < n; ++i) {
        Position r = i;
        std::size_t depth = 0;
        while (parent[r] != r) {
            r = parent[r];
            ++depth;
        }
        trace.longest_chain = std::max(trace.longest_chain, depth);
        roots[i] = r;
        ++sizes[r];
    }
    constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
    std::vector<std::size_t> slot(n, kNoGroup);
    for (Position r = 0; r < n; ++r) {
        // A photo that matched nothing is its own root with size 1 and is left out of the result.
        if (sizes[r] < 2) continue;
        slot[r] = groups.size();
        groups.emplace_back().reserve(sizes[r]);
    }
    // With roots 0, 1, 2, 0, 2 the slots are 0, none, 1, which gives the groups {0, 3} and {2, 4}.
    for (Position i = 0; i < n; ++i)
        if (slot[roots[i]] != kNoGroup) groups[slot[roots[i]]].push_back(photos[i].photo->asset_id);
    return groups;
}

}  // namespace ov_core::photo
