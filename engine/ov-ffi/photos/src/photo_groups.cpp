// Review groups and sections: one staged group becomes one review finding,
// or review sections of at most 126 members, each shown with the group's
// keeper anchors.

#include <blake3.h>

#include <cmath>
#include <set>

#include <ov_base/hex.hpp>
#include <ov_base/saturating.hpp>
#include <ov_core/photo_distance.hpp>
#include <ov_json/value.hpp>
#include <ov_store/error.hpp>
#include <ov_store/photo.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "photo_values.hpp"

namespace ov_ffi::photo_jobs {

namespace {

using nlohmann::json;
using ov_store::PhotoGroupKind;
using photo_values::at;

// Rows per page for the ranking walks, which keep just a few candidates between pages.
constexpr std::int64_t kRankPage = 16;
// Both the page size of the writing walk and the size of a section, so one page becomes one
// section. Borrowed anchors come on top: with two of them a section can hold 128 members.
constexpr std::int64_t kSectionSize = 126;
constexpr std::uint64_t kSecondAnchorFrom = 6;

// A NaN or infinite score counts as no score, so the comparisons below only meet ordinary numbers.
std::optional<double> finite_score(const json& m) {
    const json* s = at(m, "score");
    if (!s || !s->is_number()) return std::nullopt;
    const double v = s->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

bool favourite(const json& m) { return photo_values::is_true(at(m, "favorite")); }

std::string asset_of(const json& m) {
    const json* a = at(m, "assetId");
    return a && a->is_string() ? a->get<std::string>() : std::string();
}

// Favourite-first order: a favourite beats a non-favourite, then score.
bool replaces_favourite_first(const json& member, const json& held) {
    if (favourite(member) != favourite(held)) return favourite(member);
    // better is strict, so on a tie the member already held stays, and the earliest in walk order
    // wins.
    return better(member, held);
}

// The category is a view and must refer to text that outlives this value; texts_of fills it from
// string literals.
struct Texts {
    std::string id;
    std::string_view category;
    std::string title;
    std::string reason;
};

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// The key is used only in exact ids and the hash only in similar ones. Quality and utility have
// fixed ids, so each names one group.
Texts texts_of(PhotoGroupKind kind, std::string_view key, std::uint64_t count, const std::string& hash,
               bool capture_times, bool appearance) {
    const std::string n = count_text(count);
    switch (kind) {
        case PhotoGroupKind::Exact:
            return {"exact-" + std::string(key), "duplicates", n + " exact photo copies",
                    "Every original, Live Photo and relevant edit resource was fully hashed locally. Keep at least one "
                    "copy; album membership and favourites may differ."};
        case PhotoGroupKind::Similar: {
            Texts t{"similar-" + hash, "similar", {}, {}};
            if (capture_times) {
                t.title = n + " shots from the same moment";
                t.reason =
                    "Capture times and compatible local Vision features are similar. Compare expression, subject "
                    "sharpness and framing before choosing. Similarity does not prove identical originals.";
            } else {
                t.title = n + " visually similar photos";
                t.reason =
                    "Compatible local Vision features are similar. Capture time is unavailable for one or more photos, "
                    "so this group does not establish the same moment. Compare the originals before choosing. "
                    "Similarity does not prove identical originals.";
            }
            if (!appearance)
                t.reason +=
                    " Appearance evidence was unavailable for one or more photos; candidates used a bounded "
                    "feature-vector index.";
            return t;
        }
        case PhotoGroupKind::Quality:
            return {"quality-review", "quality", n + " photos with quality evidence to review",
                    "Possible blink, soft face or exposure issues. Intentional blur, silhouettes and artistic lighting "
                    "can affect these signals. No removal is recommended."};
        // Leaves the switch for the return below, so the function returns a value on every path.
        case PhotoGroupKind::Utility: break;
    }
    return {"utility-review", "utility", n + " utility photos to review",
            "Utility evidence is covered by an accepted real, consented scene/source-held-out evaluation for these "
            "exact provider and API versions. Documents, receipts and screenshots can be valuable. Utility status and "
            "aesthetics never recommend removal; compare the original before deciding."};
}

// Reads the group in pages of `limit` from the start, checking the job's
// interruption before each page and, when `per_member`, before each member.
// `per_member` visits each row and cannot fail; otherwise each page is
// visited whole and a failure ends the walk.
template <bool per_member, class Visit>
Outcome<> walk(const ov_store::Store& store, std::string_view job_id, PhotoGroupKind kind, std::string_view key,
             std::int64_t limit, Visit visit) {
    // The walk starts from an empty cursor, and an empty page is the only normal end.
    std::string cursor;
    while (true) {
        OV_TRY(check(job_id));
        auto page = store.photo_group_members(job_id, kind, key, cursor, limit);
        if (!page) return store_error(page.error());
        if (page->empty()) return {};
        // Copied before the visits, which get the rows by mutable reference and may move parts of
        // them away.
        cursor = page->back().asset;
        // The branch is chosen at compile time because the two kinds of visitor differ: the one
        // for rows returns nothing, so OV_TRY around it would not compile.
        if constexpr (per_member) {
            for (auto& row : *page) {
                OV_TRY(check(job_id));
                visit(row);
            }
        } else {
            OV_TRY(visit(*page));
        }
    }
}

std::optional<double> finite_or_none(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace

// A member without a finite score is not better than anything, and one with a score beats one
// without. Equal scores give false both ways, so a tie has to be settled by the caller.
bool better(const json& a, const json& b) {
    const auto sa = finite_score(a);
    if (!sa) return false;
    const auto sb = finite_score(b);
    return !sb || *sa > *sb;
}

// Score comes first here and the favourite flag only breaks ties, unlike in
// replaces_favourite_first. A plain photo at 0.9 beats a favourite at 0.8 in this order, but loses
// to it in the other.
bool ranked_before(const json& a, const json& b) {
    if (better(a, b)) return true;
    const auto sa = finite_score(a);
    const auto sb = finite_score(b);
    const bool tie = (sa && sb && *sa == *sb) || (!sa && !sb);
    return tie && favourite(a) && !favourite(b);
}

// Without both appearances there is no distance, and the callers treat that as unknown, not as
// zero.
std::optional<double> diversity(const json& a, const json& b) {
    const auto sa = appearance(a);
    const auto sb = appearance(b);
    if (!sa || !sb) return std::nullopt;
    return ov_core::photo::appearance_distance(*sa, *sb);
}

// Writes one staged group and returns how many sections were recorded, which is 0 for a similar
// group skipped as a subset of an exact one. The group is read in up to three walks, so that large
// groups need not be held in memory: one to rank, one to find a second anchor, and one to write a
// page at a time. The first failure ends the work and is returned.
std::expected<std::uint64_t, std::string> emit_group(const ov_store::Store& store, std::string_view job_id,
                                                     PhotoGroupKind kind, std::string_view group_key,
                                                     std::uint64_t member_count) {
    // Only these two kinds get keeper anchors and removal suggestions; quality and utility groups
    // are for looking through.
    const bool keepers = kind == PhotoGroupKind::Exact || kind == PhotoGroupKind::Similar;
    if (kind == PhotoGroupKind::Similar) {
        auto subset = store.photo_group_is_exact_subset(job_id, group_key);
        if (!subset) return store_error(subset.error());
        if (*subset) return 0;  // already written as an exact-copy group
    }

    // Ranking pass: the similar id, the top-ranked member, the diversity
    // reference and whether every member has a capture time and appearance.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    // The two are chosen by different orders: top by score first, reference by favourite first.
    // Top becomes the first anchor, while reference is what diversity is measured against, so they
    // can be different photos.
    std::optional<json> top;
    std::optional<json> reference;
    bool capture_times = true;
    bool appearances = true;
    auto ranked = walk<true>(store, job_id, kind, group_key, kRankPage, [&](ov_store::PhotoMemberEntry& row) {
        const std::uint8_t zero = 0;
        blake3_hasher_update(&hasher, row.asset.data(), row.asset.size());
        // A zero byte after each asset keeps the boundaries in the digest, so "ab", "c" and "a",
        // "bc" give different ids.
        blake3_hasher_update(&hasher, &zero, 1);
        json m = compact(row.asset, row.review);
        const json* t = at(row.review, "creationTime");
        // One member without a finite time clears the flag for the whole group, which changes the
        // title and reason.
        capture_times = capture_times && t && t->is_number() && std::isfinite(t->get<double>());
        const json* a = at(row.review, "appearance");
        appearances = appearances && a && a->is_array() && a->size() == ov_core::photo::kAppearanceBytes;
        // Takes a copy, because the next line may move m into reference.
        if (!top || ranked_before(m, *top)) top = m;
        if (!reference || replaces_favourite_first(m, *reference)) reference = std::move(m);
    });
    if (!ranked) return std::unexpected(ranked.error());
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);

    // Keeper anchors: the top-ranked member and, in groups of six or more, a
    // second one that looks different enough or else the next best.
    std::vector<json> anchors;
    // A group without rows has no top and so gets no anchors.
    if (keepers && top) {
        anchors.push_back(*top);
        if (member_count >= kSecondAnchorFrom) {
            const std::string first_id = asset_of(*top);
            const auto first_score = finite_score(*top);
            // The fallback is simply the best of the rest, while a diverse candidate must also
            // pass the score and distance tests below. Both are gathered in the same walk, and the
            // fallback is used only if no candidate passed.
            std::optional<json> fallback;
            std::optional<json> diverse;
            std::optional<double> held_diversity;
            auto second = walk<true>(store, job_id, kind, group_key, kRankPage, [&](ov_store::PhotoMemberEntry& row) {
                if (row.asset == first_id) return;
                json m = compact(row.asset, row.review);
                // Manual keeps are already excluded from removal in the sections below, so they do
                // not take up the second anchor.
                if (photo_values::is_true(at(m, "manualKeep"))) return;
                if (!fallback || ranked_before(m, *fallback)) fallback = m;
                const auto score = finite_score(m);
                // A different look must not cost too much quality: with a first score of 0.8 the
                // bar is 0.65 * 0.8 = 0.52. If the top member has no score, nobody passes and the
                // fallback is used.
                if (!first_score || !score || *score < 0.65 * *first_score) return;
                // The first row of the ranking walk sets both top and reference, so reference is
                // present whenever this walk runs.
                const auto d = diversity(m, *reference);
                // The negated test also turns away a NaN distance.
                if (!d || !(*d > 0.0)) return;
                if (!diverse || *d > *held_diversity || (*d == *held_diversity && !ranked_before(m, *diverse))) {
                    diverse = std::move(m);
                    // Set together with diverse, so the comparison above can read it whenever
                    // diverse is present.
                    held_diversity = d;
                }
            });
            if (!second) return std::unexpected(second.error());
            if (diverse)
                anchors.push_back(std::move(*diverse));
            else if (fallback)
                anchors.push_back(std::move(*fallback));
        }
    }
    std::set<std::string> anchor_ids;
    for (const json& a : anchors) anchor_ids.insert(asset_of(a));

    Texts texts = texts_of(kind, group_key, member_count, ov_base::to_hex(digest), capture_times, appearances);
    // Division rounded up: 126 members give 1 section, 127 give 2 and 253 give 3. Adding the
    // remainder as 0 or 1 avoids the overflow that adding 125 first could cause.
    const std::uint64_t sections = member_count / kSectionSize + (member_count % kSectionSize != 0 ? 1 : 0);
    if (sections > 1) {
        texts.reason += " This large group is divided into review sections.";
        texts.reason += keepers ? " Global keeper anchors appear in every section and stay protected."
                                : " No removals are recommended.";
    }
    const json anchor_id_list(std::vector<std::string>(anchor_ids.begin(), anchor_ids.end()));

    std::uint64_t written = 0;
    // Each page is turned into a finding and stored before the next one is read, so at most one
    // page of members is held at a time.
    auto sectioned = walk<false>(
        store, job_id, kind, group_key, kSectionSize, [&](std::vector<ov_store::PhotoMemberEntry>& page) -> Outcome<> {
            // Written grows only after a section is stored, so it doubles as the zero-based index
            // of the current one.
            const std::uint64_t index = written;
            // The ids that belong to this page, which tell its own members from anchors borrowed
            // from other pages.
            std::set<std::string> own;
            std::vector<json> members;
            members.reserve(page.size() + anchors.size());
            for (auto& row : page) {
                own.insert(row.asset);
                members.push_back(compact(row.asset, row.review));
            }
            // An anchor that falls in this page is already among the members and must not be added
            // twice.
            if (sections > 1)
                for (const json& a : anchors)
                    if (!own.contains(asset_of(a))) members.push_back(a);

            // A group that fits in one section keeps the plain group id without a suffix.
            std::string id = sections > 1 ? texts.id + "-section-" + std::to_string(index) : texts.id;
            // Removals are asked for only when the whole group is in one section. In a divided
            // group this call sees a single page, so its choice would ignore the rest of the
            // group; the loop below decides from the global anchors instead.
            auto [unused, record] = photo_decisions::group(id, texts.category, texts.title, std::move(members),
                                                           texts.reason, keepers && sections == 1);
            (void)unused;

            // The totals are counted afresh because those from group include borrowed anchors. An
            // anchor's size goes only to the section it belongs to, so a photo repeated in three
            // sections is counted once across them.
            std::uint64_t bytes = 0;
            std::uint64_t savings = 0;
            bool bytes_known = true;
            json suggested = json::array();
            for (json& m : record["members"]) {
                if (kind == PhotoGroupKind::Quality) {
                    m["reviewOnly"] = true;
                    m["qualityOnly"] = true;
                } else if (kind == PhotoGroupKind::Utility) {
                    m["reviewOnly"] = true;
                    m["utilityOnly"] = true;
                }
                const std::string asset = asset_of(m);
                const bool anchor = anchor_ids.contains(asset);
                // With one section the choice made by group stands. In a divided group each member
                // of a keeper kind is suggested for removal unless it is an anchor, a favourite or
                // a manual keep; quality and utility groups suggest none.
                const bool removable =
                    sections == 1 ? photo_values::is_true(at(m, "suggestedRemove"))
                                  : keepers && !anchor && !favourite(m) && !photo_values::is_true(at(m, "manualKeep"));
                m["suggestedKeep"] = !removable;
                m["suggestedRemove"] = removable;
                // Replaces the distance set by group, which was measured against the first member
                // of this page, with one against the reference of the whole group. That makes the
                // values comparable between sections.
                const auto d = reference ? finite_or_none(diversity(m, *reference)) : std::nullopt;
                m["diversity"] = d ? json(*d) : json(nullptr);
                if (sections > 1 && anchor) {
                    m["protected"] = true;
                    m["globalKeeperAnchor"] = true;
                }
                const std::uint64_t size = photo_values::non_negative_integer(at(m, "bytes")).value_or(0);
                if (removable) {
                    suggested.push_back(asset);
                    savings = ov_base::saturating_add(savings, size);
                }
                if (own.contains(asset)) {
                    bytes = ov_base::saturating_add(bytes, size);
                    bytes_known = bytes_known && photo_values::is_true(at(m, "bytesKnown"));
                }
            }
            // These overwrite the figures that group worked out for the page.
            record["bytes"] = bytes;
            record["bytesKnown"] = bytes_known;
            record["estimatedSavings"] = savings;
            record["suggestedAssetIds"] = std::move(suggested);
            record["globalGroupId"] = texts.id;
            record["globalMemberCount"] = member_count;
            record["sectionIndex"] = index;
            record["sectionCount"] = sections;
            record["globalKeeperAssetIds"] = anchor_id_list;
            // The title counts sections from one, while sectionIndex counts from zero, so index 0
            // of 3 reads as section 1 of 3.
            if (sections > 1)
                record["title"] =
                    texts.title + " \u00b7 section " + std::to_string(index + 1) + " of " + std::to_string(sections);

            auto text = ov_json::dump(record);
            if (!text) return std::unexpected(std::move(text.error()));
            // The limit applies to the finished text, as the size of the records is not known
            // before. A section over it ends the walk with an error before that section is stored.
            if (text->size() > kTransportBudget) return std::unexpected(std::string(kSectionTooLarge));
            const json event = {{"type", "photoReviewSection"},
                                {"groupId", texts.id},
                                {"sectionIndex", index},
                                {"sectionCount", sections}};
            // The event and the finding go to the store in one call, and a failure there leaves
            // written unchanged.
            OV_TRY(store.record_photo_section(job_id, event, id, *text));
            ++written;
            return {};
        });
    if (!sectioned) return std::unexpected(sectioned.error());
    return written;
}

}  // namespace ov_ffi::photo_jobs
