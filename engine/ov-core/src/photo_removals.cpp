/*
 * Suggests which photos of a group could be removed, and reads its members from JSON. Members are
 * ranked by score, a set of ids to keep is built from the manual keeps, the best member and
 * perhaps a varied one, and the others are suggested unless they are favorites or have no id.
 * Keeping goes by id, so members that share an id are kept together.
 */
#include "ov_core/photo_removals.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <numeric>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_core/json.hpp"

namespace ov_core::json_detail {

template <>
struct Layout<ov_core::photo::PhotoMember> {
    using M = ov_core::photo::PhotoMember;
    static constexpr std::string_view name = "struct PhotoMember";
    static constexpr auto fields =
        std::make_tuple(field("id", &M::id), field("favorite", &M::favorite, kMayBeMissing),
                        field("score", &M::score, kMayBeMissing), field("diversity", &M::diversity, kMayBeMissing));
    // The 1 is the position of "favorite" in fields, counted from 0, so a field put before it
    // would shift the alias to another member.
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 1> aliases{{{"isFavorite", 1}}};
};

}  // namespace ov_core::json_detail

// Has to follow the Layout above and come before the first read_json<PhotoMember>, because a
// specialization must be declared before its first use.
template <>
struct ov_json::Codec<ov_core::photo::PhotoMember> : ov_core::json_detail::ArrayOrObject<ov_core::photo::PhotoMember> {
};

namespace ov_core::photo {
namespace {

constexpr std::size_t kVariedMinMembers = 6;
constexpr double kVariedScoreShare = 0.65;

bool ranks(const PhotoMember& m) { return m.score && std::isfinite(*m.score); }

// Best first: valid scores before the rest, larger first in IEEE total order
// (+0 before -0); the sort is stable, so ties keep the input order.
std::vector<std::size_t> ranking(std::span<const PhotoMember> members) {
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const PhotoMember &x = members[a], &y = members[b];
        // Checked first so that two members without a valid score compare as equal, as a strict
        // ordering requires.
        if (!ranks(x)) return false;
        if (!ranks(y)) return true;
        return std::strong_order(*x.score, *y.score) > 0;
    });
    return order;
}

// The varied keeper: the most different member scoring at least 0.65 of the
// top score, else the best-ranked member not yet kept.
std::optional<std::size_t> varied_keeper(std::span<const PhotoMember> members, const std::vector<std::size_t>& order,
                                         const std::set<std::string>& kept) {
    std::optional<std::size_t> first, chosen;
    // Needs at least one member, which the size check in the caller ensures.
    const std::optional<double>& top = members[order.front()].score;
    // A top score of 0.8 sets the bar at 0.52, so a member at 0.5 cannot be chosen for its
    // diversity.
    const std::optional<double> threshold = top ? std::optional(kVariedScoreShare * *top) : std::nullopt;
    for (const std::size_t i : order) {
        const PhotoMember& m = members[i];
        if (kept.contains(m.id)) continue;
        // Remembers the fallback; if every member is already kept, the result is empty and nothing
        // is added.
        if (!first) first = i;
        const bool qualifies = threshold && m.score && *m.score >= *threshold && m.diversity &&
                               std::isfinite(*m.diversity) && *m.diversity > 0;
        // On equal diversity the later in ranking order wins.
        if (qualifies && (!chosen || *m.diversity >= *members[*chosen].diversity)) chosen = i;
    }
    return chosen ? chosen : first;
}

}  // namespace

ReadResult<PhotoMember> PhotoMember::deserialize(const nlohmann::json& value) { return read_json<PhotoMember>(value); }

std::set<std::string> suggested_photo_removals(std::span<const PhotoMember> members,
                                               const std::set<std::string>& manual_keeps, bool varied) {
    std::set<std::string> suggested;
    if (members.size() < 2) return suggested;
    const std::vector<std::size_t> order = ranking(members);

    std::set<std::string> kept = manual_keeps;
    // The best member is kept even when there are manual keeps. With scores a 0.9, b 0.7, c 0.5
    // and b kept by hand, only c is suggested, provided it is not a favorite.
    kept.insert(members[order.front()].id);
    if (varied && members.size() >= kVariedMinMembers) {
        if (const auto keeper = varied_keeper(members, order, kept)) kept.insert(members[*keeper].id);
    }

    for (const PhotoMember& m : members)
        if (!m.id.empty() && !m.favorite && !kept.contains(m.id)) suggested.insert(m.id);
    return suggested;
}

}  // namespace ov_core::photo
