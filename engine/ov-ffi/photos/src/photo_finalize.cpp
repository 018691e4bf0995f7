/*
 * Turns a json object of photo observations, keyed by asset id, into a list of review groups. One
 * pass skips videos and files each remaining photo by content digest, by feature print family, and
 * under utility or quality, so one photo can land in several groups. The later steps emit exact
 * copies, similar sets, utility and quality in that order. Exact groups have to come first,
 * because a similar set that lies wholly inside one of them is dropped. Only exact and similar
 * groups ask for removal suggestions.
 */
#include "ov_ffi/photo_finalize.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <blake3.h>

#include <ov_base/hex.hpp>
#include <ov_core/photo_distance.hpp>
#include <ov_core/photo_grouping.hpp>
#include <ov_core/photo_review.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_decisions {
namespace {

using nlohmann::json;
using ov_core::photo::SimilarityPhoto;
using photo_values::at;

constexpr std::string_view kExactReason =
    "Every original, Live Photo and relevant edit resource was fully hashed locally. Keep at least one copy; album "
    "membership and favourites may differ.";
constexpr std::string_view kMomentReason =
    "Capture times and compatible local Vision features are similar. Compare expression, subject sharpness and "
    "framing before choosing. Similarity does not prove identical originals.";
constexpr std::string_view kVisualReason =
    "Compatible local Vision features are similar. Capture time is unavailable for one or more photos, so this group "
    "does not establish the same moment. Compare the originals before choosing. Similarity does not prove identical "
    "originals.";
// Begins with a space because it is appended to one of the two reasons above.
constexpr std::string_view kAppearanceMissing =
    " Appearance evidence was unavailable for one or more photos; candidates used a bounded feature-vector index.";
constexpr std::string_view kUtilityReason =
    "Utility evidence is calibrated for this signal revision. Documents, receipts and screenshots can be valuable; "
    "utility status and aesthetics never recommend removal.";
constexpr std::string_view kQualityReason =
    "Possible blink, soft face or exposure issues. Intentional blur, silhouettes and artistic lighting can affect "
    "these signals. No removal is recommended.";

// NaN and infinity pass through here; capture_time_known is the stricter test.
std::optional<double> number_at(const json& record, const char* key) {
    const json* v = at(record, key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::string counted(std::size_t n, std::string_view rest) { return std::to_string(n).append(rest); }

// "similar-" and the BLAKE3 digest of the ids, one zero byte between each two.
std::string similar_id(const std::vector<std::string>& ids) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The separator keeps id boundaries in the digest: without it, "ab", "c" and "a", "bc"
        // would feed the same bytes. The order of the ids counts as well, so the same set in
        // another order gives another group id.
        if (i > 0) blake3_hasher_update(&hasher, "", 1);
        blake3_hasher_update(&hasher, ids[i].data(), ids[i].size());
    }
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    return "similar-" + ov_base::to_hex(digest);
}

bool capture_time_known(const json& record) {
    const auto t = number_at(record, "creationTime");
    return t && std::isfinite(*t);
}

bool appearance_known(const json& record) {
    const json* a = at(record, "appearance");
    return a && a->is_array() && a->size() == ov_core::photo::kAppearanceBytes;
}

}  // namespace

// The calibration may be null and is only passed on to the utility check. Input that is not an
// object gives no groups.
ReviewGroups finalize_photos_with_calibration(const json& observations,
                                              const ov_core::photo::UtilityCalibration* calibration,
                                              bool bypass_calibration) {
    ReviewGroups result;
    if (!observations.is_object()) return result;

    // An ordered map, so exact groups come out in ascending digest order on each run.
    std::map<std::string, std::vector<json>> digests;
    // Keyed by provider and revision, so feature prints are compared only with prints from the
    // same provider and revision.
    std::map<std::pair<std::string, std::uint32_t>, std::vector<SimilarityPhoto>> families;
    std::vector<json> utility;
    std::vector<json> quality;

    // A json object walks its keys in ascending byte order.
    for (const auto& [asset_id, observation] : observations.items()) {
        if (photo_values::is_video(observation)) continue;
        json record = member(asset_id, observation);

        const json* complete = at(observation, "bundleComplete");
        const json* digest = at(observation, "bundleDigest");
        // A digest counts only when the bundle is marked complete and the string passes the hex
        // digest check. Otherwise the photo cannot join an exact group, though it can still join
        // the others.
        if (photo_values::is_true(complete) && digest && digest->is_string() &&
            ov_base::is_hex_digest(digest->get_ref<const std::string&>()))
            digests[digest->get<std::string>()].push_back(record);

        std::optional<ov_core::photo::PhotoSignals> signals;
        // Signals that fail to parse leave the photo out of the similarity and utility steps only.
        if (const json* value = at(observation, "signals"))
            if (auto read = ov_core::photo::PhotoSignals::deserialize(*value)) signals = std::move(*read);
        if (signals) {
            if (const auto& print = signals->feature_print; print && print->usable()) {
                // Time and appearance come from the observation as submitted, not from the
                // normalised record.
                SimilarityPhoto photo{asset_id, number_at(observation, "creationTime"), *print,
                                      photo_values::byte_list(at(observation, "appearance"))};
                families[{print->provider, print->value->revision}].push_back(std::move(photo));
            }
            if (const auto& marked = signals->is_utility;
                marked && ov_core::photo::utility_review_visible(*marked, calibration, bypass_calibration))
                utility.push_back(record);
        }

        // The last use of the record in this pass, so it can be moved here, while the digest and
        // utility lists above had to take copies.
        if (const auto q = photo_values::quality_of(observation); q && photo_values::concerns(*q).any())
            quality.push_back(std::move(record));
    }

    std::vector<std::set<std::string>> exact_sets;
    for (auto& [digest, members] : digests) {
        // A digest held by a single photo is no duplicate.
        if (members.size() < 2) continue;
        std::set<std::string> ids;
        for (const json& m : members)
            if (const json* id = at(m, "assetId"); id && id->is_string()) ids.insert(id->get<std::string>());
        // Saved before the members are moved into their group; the similar step below tests
        // against these sets.
        exact_sets.push_back(std::move(ids));
        // Counted beforehand because the arguments of group may be evaluated in any order, and one
        // of them moves the members away.
        const std::size_t count = members.size();
        result.push_back(group("exact-" + digest, "duplicates", counted(count, " exact photo copies"),
                               std::move(members), kExactReason, true));
    }

    for (const auto& [family, photos] : families) {
        // The third value depends on the revision: 5.0 for revision 1 and 0.22 for the others. The
        // rest are the same for each family.
        const ov_core::photo::SimilarityThreshold threshold{
            family.first, "ported-native-v1-review-only", family.second == 1 ? 5.0 : 0.22, 0.15, 30.0, family.second};
        for (const std::vector<std::string>& ids : ov_core::photo::similar_photo_groups(photos, threshold)) {
            // Sorted sets are needed here, since std::ranges::includes expects both ranges in
            // order. With an exact group of a, b and c, a similar set of a and b is dropped, while
            // a, b and d is kept because d is not a copy.
            const std::set<std::string> set(ids.begin(), ids.end());
            if (std::ranges::any_of(
                    exact_sets, [&](const std::set<std::string>& exact) { return std::ranges::includes(exact, set); }))
                continue;
            // The families hold only what the comparison needs, so the full records are built
            // again from the observations.
            std::vector<json> members;
            for (const std::string& id : ids)
                if (const auto it = observations.find(id); it != observations.end()) members.push_back(member(id, *it));
            // Checked again after the lookup, because an id that is not found adds no member.
            if (members.size() < 2) continue;
            // One photo without a finite capture time is enough to switch the title and reason to
            // the wording that does not claim the same moment.
            const bool timed = std::ranges::all_of(members, capture_time_known);
            const bool appearance = std::ranges::all_of(members, appearance_known);
            std::string reason(timed ? kMomentReason : kVisualReason);
            if (!appearance) reason.append(kAppearanceMissing);
            const std::size_t count = members.size();
            result.push_back(group(similar_id(ids), "similar",
                                   counted(count, timed ? " shots from the same moment" : " visually similar photos"),
                                   std::move(members), reason, true));
        }
    }

    // A single photo is enough for this group and the quality group, as nothing is being compared.
    if (!utility.empty()) {
        const std::size_t count = utility.size();
        result.push_back(group("utility-review", "utility", counted(count, " utility photos to review"),
                               std::move(utility), kUtilityReason, false));
    }
    if (!quality.empty()) {
        const std::size_t count = quality.size();
        result.push_back(group("quality-review", "quality", counted(count, " photos with quality evidence to review"),
                               std::move(quality), kQualityReason, false));
    }
    return result;
}

// The plain entry point, with no calibration and no bypass of it.
ReviewGroups finalize_photos(const json& observations) {
    return finalize_photos_with_calibration(observations, nullptr, false);
}

}  // namespace ov_ffi::photo_decisions
