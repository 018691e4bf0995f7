#pragma once
// The secret store: small secrets kept as items named by a service and an
// account, with the value as bytes. Every operation answers one status from
// the table below; callers show failures by their number.
//
// On Linux the store is the Secret Service (gnome-keyring and others) over
// D-Bus, through libsecret, with the schema "com.orvane.storage" and the
// attributes "service" and "account". Without a Secret Service every call
// answers `not_available`; nothing falls back to a file.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::secrets {

using Status = std::int32_t;

// The status table.
inline constexpr Status success = 0;
inline constexpr Status item_not_found = -25300;
inline constexpr Status duplicate_item = -25299;
// No Secret Service could be reached (no session bus, nobody owns the name).
inline constexpr Status not_available = -25291;
// The collection is locked and could not be unlocked without the user.
inline constexpr Status interaction_not_allowed = -25308;
// The user dismissed an unlock prompt.
inline constexpr Status user_canceled = -128;
// Any other failure of the service.
inline constexpr Status io_failure = -36;

using Bytes = std::vector<std::uint8_t>;

struct Query {
    std::string service;
    std::string account;
    friend auto operator<=>(const Query&, const Query&) = default;
};

struct ReadResult {
    Status status = success;
    Bytes data;  // when status is success
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The one item of the query, or item_not_found.
    virtual ReadResult read(const Query& query) = 0;
    // Replaces the value of the existing item in place (its other
    // attributes stay), or item_not_found.
    virtual Status update(const Query& query, std::span<const std::uint8_t> data) = 0;
    // Creates the item.
    virtual Status add(const Query& query, std::span<const std::uint8_t> data) = 0;
    // Removes the item, or item_not_found.
    virtual Status remove(const Query& query) = 0;
};

// The Secret Service of the session bus. Blocking calls: run them off the
// main thread.
std::unique_ptr<SecretStore> make_secret_service_store();

// A store in memory for tests, with failures to inject per operation.
class MemorySecretStore final : public SecretStore {
public:
    ReadResult read(const Query& query) override;
    Status update(const Query& query, std::span<const std::uint8_t> data) override;
    Status add(const Query& query, std::span<const std::uint8_t> data) override;
    Status remove(const Query& query) override;

    // A status to answer instead of doing the operation, once set.
    std::optional<Status> fail_read, fail_update, fail_add, fail_remove;
    // What the store holds, and how often each operation ran.
    std::map<Query, Bytes> items;
    int reads = 0, updates = 0, adds = 0, removes = 0;
};

}  // namespace platform::secrets
