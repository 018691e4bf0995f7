// The member record and the group finding of the photo review.

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include <ov_base/saturating.hpp>
#include <ov_core/photo_distance.hpp>
#include <ov_core/photo_removals.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_decisions {

namespace {

using nlohmann::json;
using photo_values::at;

constexpr std::string_view kGroupSubtitle = "Compare before removing. Favourites and manual keeps stay protected.";

// The first of the two keys that holds a boolean decides, even when it holds false: {"favorite":
// false, "isFavorite": true} gives false. A value of another type, such as 1 or "true", is passed
// over, and with neither key usable the photo counts as no favourite.
bool favourite_of(const json& source) {
    if (const json* f = at(source, "favorite"); f && f->is_boolean()) return f->get<bool>();
    if (const json* f = at(source, "isFavorite"); f && f->is_boolean()) return f->get<bool>();
    return false;
}

// Entries that are not strings are passed over, so a list that came in with mixed types can still
// be searched.
bool listed(const json& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [&](const json& e) { return e.is_string() && e == name; });
}

// A name already present stays where it is, so running member over its own output does not make
// the list grow.
void append_once(json& list, std::string_view name) {
    if (!listed(list, name)) list.push_back(name);
}

// Protection reasons come before the quality ones, and both kinds can apply to one photo. Without
// a readable quality record only the protection reasons can appear, and the result may be an empty
// array.
json reasons_of(const json& source, bool favourite, bool manual_keep) {
    json reasons = json::array();
    if (favourite) reasons.push_back("Favourite \u2014 protected");
    if (manual_keep) reasons.push_back("Manual keep \u2014 protected");
    if (const auto quality = photo_values::quality_of(source)) {
        const auto c = photo_values::concerns(*quality);
        if (c.blink) reasons.push_back("Possible blink; inspect the eyes before deciding");
        if (c.face) reasons.push_back("Lower face capture quality; inspect lighting and sharpness");
        if (c.soft) reasons.push_back("Face may be soft; intentional blur can affect this score");
        if (c.dark) reasons.push_back("Possibly very dark; check whether the silhouette is intentional");
        if (c.bright) reasons.push_back("Possible highlight clipping; review the original");
    }
    return reasons;
}

std::optional<double> number_of(const json* v) {
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// Orders reals as the IEEE total order does (so +0 above -0).
std::int64_t total_order_key(double d) {
    // Positive doubles already sort correctly as signed integers. Negative ones sort backwards, so
    // their lower 63 bits are flipped: -0.0 becomes -1, just below the 0 of +0.0, and a larger
    // magnitude gives a smaller key. A NaN also gets a fixed place, which a plain comparison of
    // doubles could not give it.
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// One member with its sort keys read out beforehand, so the sort compares plain values and does
// not search the json again. The key is empty when the member has no numeric score.
struct Ranked {
    bool favourite;
    std::optional<std::int64_t> score_key;
    json record;
};

bool ranks_before(const Ranked& a, const Ranked& b) {
    if (a.favourite != b.favourite) return a.favourite;
    if (a.score_key.has_value() != b.score_key.has_value()) return a.score_key.has_value();
    return a.score_key && *a.score_key > *b.score_key;
}

}  // namespace

// Starts from a copy of the source, so fields not named here pass through unchanged, then
// overwrites the ones that group reads with values of a known type. Later code can test "favorite"
// alone, whichever key the source used.
json member(std::string_view asset_id, const json& source) {
    json out = source.is_object() ? source : json::object();
    const bool favourite = favourite_of(source);
    const bool manual_keep = photo_values::is_true(at(source, "manualKeep"));
    out["id"] = asset_id;
    out["assetId"] = asset_id;
    out["favorite"] = favourite;
    out["protected"] = favourite || manual_keep;
    const json* thumbnail = at(source, "thumbnailPath");
    out["thumbnailPath"] = thumbnail && thumbnail->is_string() ? *thumbnail : json("");
    const json* known = at(source, "bytesKnown");
    out["bytesKnown"] = known && known->is_boolean() ? *known : json(false);

    const json* listed_before = at(source, "unavailableEvidence");
    // Evidence found missing earlier is kept and only added to. Anything but an array is dropped
    // and the list starts empty.
    json missing = listed_before && listed_before->is_array() ? *listed_before : json::array();
    const json* capture = at(source, "creationTime");
    if (!capture || !capture->is_number()) append_once(missing, "captureTime");
    const json* signature = at(source, "appearance");
    // Only the type and the length are checked, not the entries.
    if (!signature || !signature->is_array() || signature->size() != ov_core::photo::kAppearanceBytes)
        append_once(missing, "appearance");
    out["unavailableEvidence"] = std::move(missing);
    out["reasons"] = reasons_of(source, favourite, manual_keep);
    return out;
}

// The members are consumed: each record moves into the ranking and from there into the finding.
// With suggest false the finding still carries order, diversity and totals, but each member is
// marked as a keep.
std::pair<std::string, json> group(std::string id, std::string_view category, std::string title,
                                   std::vector<json> members, std::string_view reason, bool suggest) {
    std::vector<Ranked> ranked;
    ranked.reserve(members.size());
    for (json& m : members) {
        const auto score = number_of(at(m, "score"));
        // Braces fix the evaluation order from left to right, so the favourite flag is read before
        // the record is moved away. The score was read above for the same reason.
        ranked.push_back(Ranked{photo_values::is_true(at(m, "favorite")),
                                score ? std::optional(total_order_key(*score)) : std::nullopt, std::move(m)});
    }
    std::stable_sort(ranked.begin(), ranked.end(), ranks_before);

    // The best-ranked member is the reference for diversity. If its appearance cannot be read,
    // every member gets a null diversity, even one with an appearance of its own.
    const std::optional<std::vector<std::uint8_t>> anchor =
        ranked.empty() ? std::nullopt : photo_values::byte_list(at(ranked.front().record, "appearance"));

    std::set<std::string> manual_keeps;
    std::vector<ov_core::photo::PhotoMember> inputs;
    inputs.reserve(ranked.size());
    for (Ranked& r : ranked) {
        json& m = r.record;
        std::optional<double> diversity;
        if (anchor) {
            if (const auto signature = photo_values::byte_list(at(m, "appearance")))
                diversity = ov_core::photo::appearance_distance(*anchor, *signature);
        }
        m["diversity"] = diversity ? json(*diversity) : json(nullptr);
        const json* asset = at(m, "assetId");
        const std::string asset_id = asset && asset->is_string() ? asset->get<std::string>() : std::string();
        if (asset && asset->is_string() && photo_values::is_true(at(m, "manualKeep"))) manual_keeps.insert(asset_id);
        // One entry for each ranked member, in the same order; the output loop relies on this when
        // it pairs inputs[i] with ranked[i].
        inputs.push_back(ov_core::photo::PhotoMember{asset_id, r.favourite, number_of(at(m, "score")), diversity});
    }

    const std::set<std::string> removals =
        suggest ? ov_core::photo::suggested_photo_removals(inputs, manual_keeps, true) : std::set<std::string>{};

    std::uint64_t bytes = 0;
    std::uint64_t savings = 0;
    bool bytes_known = true;
    bool all_protected = true;
    json asset_ids = json::array();
    json thumbnails = json::array();
    json out_members = json::array();
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        json& m = ranked[i].record;
        const bool remove = removals.contains(inputs[i].id);
        m["suggestedKeep"] = !remove;
        m["suggestedRemove"] = remove;
        // A size that does not read as a non-negative integer counts as 0 in both totals.
        const std::uint64_t size = photo_values::non_negative_integer(at(m, "bytes")).value_or(0);
        // The sum stops at the largest 64-bit value instead of wrapping round to a small total.
        bytes = ov_base::saturating_add(bytes, size);
        if (remove) savings = ov_base::saturating_add(savings, size);
        // One member without a true bytesKnown makes the whole total unknown.
        bytes_known = bytes_known && photo_values::is_true(at(m, "bytesKnown"));
        all_protected = all_protected && photo_values::is_true(at(m, "protected"));
        if (const json* a = at(m, "assetId"); a && a->is_string()) asset_ids.push_back(*a);
        if (const json* t = at(m, "thumbnailPath"); t && t->is_string()) thumbnails.push_back(*t);
        // The move has to come last, because the lines above still read the record through m.
        out_members.push_back(std::move(m));
    }

    json finding = json::object();
    finding["action"] = "photoDelete";
    finding["assetIds"] = std::move(asset_ids);
    finding["bytes"] = bytes;
    finding["bytesKnown"] = bytes_known;
    finding["category"] = category;
    finding["deletionSyncsThroughICloud"] = true;
    finding["estimatedSavings"] = savings;
    finding["id"] = id;
    finding["members"] = std::move(out_members);
    finding["reason"] = reason;
    finding["recovery"] = "none";
    finding["requiresConfirmation"] = true;
    finding["reviewOnly"] = true;
    finding["subtitle"] = kGroupSubtitle;
    // These ids are in the ascending order of the set, while assetIds follows the ranking.
    finding["suggestedAssetIds"] = json(std::vector<std::string>(removals.begin(), removals.end()));
    finding["thumbnailPaths"] = std::move(thumbnails);
    finding["tier"] = all_protected ? "protected" : "review";
    finding["title"] = std::move(title);
    return {std::move(id), std::move(finding)};
}

}  // namespace ov_ffi::photo_decisions
