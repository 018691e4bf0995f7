#include "ov_base/paths.hpp"
#include "ov_json/shallow.hpp"
#include "ov_json/tree.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_store {

std::string_view state_name(CleanupState s) { return ov_json::enum_name(s); }

std::optional<CleanupState> state_from_name(std::string_view name) {
    for (const auto& [n, s] : ov_json::EnumTraits<CleanupState>::values)
        if (n == name) return s;
    return std::nullopt;
}

std::string_view decision_name(RestoreDecision d) {
    switch (d) {
        case RestoreDecision::Ready: return "Ready";
        case RestoreDecision::Collision: return "Collision";
        case RestoreDecision::Changed: return "Changed";
        case RestoreDecision::Missing: return "Missing";
        case RestoreDecision::Unavailable: return "Unavailable";
        case RestoreDecision::InvalidState: return "InvalidState";
    }
    return {};
}

// The record writer counts the entry's own levels around the proof, so a proof
// that would make the text unreadable is refused here rather than stored.
std::expected<std::string, std::string> CleanupEntry::serialize() const { return ov_json::write(*this); }

std::expected<nlohmann::json, std::string> CleanupEntry::to_value() const { return ov_json::to_value(*this); }

std::expected<nlohmann::json, std::string> CleanupEntry::to_raw_value() const {
    auto text = serialize();
    if (!text) return std::unexpected(std::move(text.error()));
    return ov_json::parse_whole(*text, {.max_bytes = text->size()});
}

std::expected<CleanupEntry, std::string> CleanupEntry::deserialize(std::string_view text) {
    return ov_json::read<CleanupEntry>(text);
}

std::expected<CleanupEntry, std::string> CleanupEntry::deserialize_value(const nlohmann::json& value) {
    return ov_json::from_value<CleanupEntry>(value);
}

namespace {

// The components of a path up to and including one, joined so that two paths
// give one key exactly when their components are the same: the root as "/",
// every other component as its name and "/" (a name never holds "/").
template <class Visit>
void for_each_prefix_key(std::string_view path, Visit&& visit) {
    std::string key;
    if (visit(key)) return;
    bool stop = false;
    ov_base::paths::for_each_component(path, [&](ov_base::paths::ComponentKind kind, std::string_view name) {
        if (stop) return;
        if (kind == ov_base::paths::ComponentKind::Root) {
            key.push_back('/');
        } else {
            key.append(name);
            key.push_back('/');
        }
        stop = visit(key);
    });
}

}  // namespace

void CleanupOriginals::add(std::string_view original) {
    std::string whole;
    for_each_prefix_key(original, [&](const std::string& key) {
        whole = key;
        return false;
    });
    keys_.insert(std::move(whole));
}

bool CleanupOriginals::covers(std::string_view path) const {
    bool found = false;
    for_each_prefix_key(path, [&](const std::string& key) { return found = keys_.contains(key); });
    return found;
}

}  // namespace ov_store
