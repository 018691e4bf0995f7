/*
 * Keeps secrets in a map keyed by service and account; each operation counts itself, then answers
 * an injected status if one is set, and only then touches the map.
 */
#include "platform/secrets/secrets.hpp"

namespace platform::secrets {

ReadResult MemorySecretStore::read(const Query& query) {
    ++reads;
    if (fail_read) return {*fail_read, {}};
    auto it = items.find(query);
    if (it == items.end()) return {item_not_found, {}};
    return {success, it->second};
}

Status MemorySecretStore::update(const Query& query, std::span<const std::uint8_t> data) {
    ++updates;
    if (fail_update) return *fail_update;
    auto it = items.find(query);
    if (it == items.end()) return item_not_found;
    it->second.assign(data.begin(), data.end());
    return success;
}

Status MemorySecretStore::add(const Query& query, std::span<const std::uint8_t> data) {
    ++adds;
    if (fail_add) return *fail_add;
    // The stored value stays as it was; only update replaces it.
    if (items.contains(query)) return duplicate_item;
    items.emplace(query, Bytes(data.begin(), data.end()));
    return success;
}

Status MemorySecretStore::remove(const Query& query) {
    ++removes;
    if (fail_remove) return *fail_remove;
    // erase returns how many items went, 0 or 1 since keys are unique.
    return items.erase(query) ? success : item_not_found;
}

}  // namespace platform::secrets
