// The Secret Service store over libsecret. libsecret's blocking calls run
// their own main context, so they are safe on any one worker thread.

#include <libsecret/secret.h>

#include "platform/secrets/secrets.hpp"

namespace platform::secrets {
namespace {

// The entry with a null name ends the attribute list. With SECRET_SCHEMA_NONE the schema's name
// takes part in matching, so items stored under another schema are not found.
const SecretSchema schema = {
    "com.orvane.storage",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Lends a query to libsecret as a hash table. The table holds the query's own string pointers and
// frees none of them, so the Query must outlive it unchanged.
struct Attributes {
    explicit Attributes(const Query& query) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    // A copy would drop the same table reference twice.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
};

// Frees the error on every return path. GLib wants the pointer null when a call starts, so one
// holder can serve several calls only while none has failed.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

// The error must not be null. Domains are compared along with codes because each domain numbers
// its codes anew. Cancellation comes before the general G_IO_ERROR test, which would otherwise
// turn it into not_available.
Status status_of(const GError* error) {
    if (error->domain == SECRET_ERROR) {
        if (error->code == SECRET_ERROR_IS_LOCKED) return interaction_not_allowed;
        if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) return item_not_found;
        if (error->code == SECRET_ERROR_ALREADY_EXISTS) return duplicate_item;
        return io_failure;
    }
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return user_canceled;
    // No bus, or nobody owning the service's name on it.
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return not_available;
    return io_failure;
}

// An empty span may carry a null pointer, so a static byte gives a valid address while the length
// stays 0. The caller owns the result and must unref it.
SecretValue* value_of(std::span<const std::uint8_t> data) {
    static const char empty = 0;
    const auto* bytes = data.empty() ? &empty : reinterpret_cast<const char*>(data.data());
    return secret_value_new(bytes, static_cast<gssize>(data.size()), "application/octet-stream");
}

class SecretServiceStore final : public SecretStore {
public:
    ReadResult read(const Query& query) override {
        Attributes attributes(query);
        ErrorHolder e;
        SecretValue* value = secret_password_lookupv_binary_sync(&schema, attributes.table, nullptr, &e.error);
        // The error is checked first because a null value alone means that the lookup worked and
        // matched nothing.
        if (e.error) return {status_of(e.error), {}};
        if (!value) return {item_not_found, {}};
        gsize length = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value, &length));
        // The bytes are copied before the unref, since data points into value. The explicit length
        // keeps zero bytes inside a secret.
        ReadResult result{success, Bytes(data, data + length)};
        secret_value_unref(value);
        return result;
    }

    Status update(const Query& query, std::span<const std::uint8_t> data) override {
        ErrorHolder e;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
        if (!service) return e.error ? status_of(e.error) : not_available;
        Attributes attributes(query);
        GList* items = secret_service_search_sync(service, &schema, attributes.table,
                                                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                                  nullptr, &e.error);
        // Stays the answer when the search succeeds with an empty list, as the loop below then
        // never runs.
        Status status = item_not_found;
        if (e.error) {
            status = status_of(e.error);
        } else {
            // One value serves all matches and is made only when there is something to write.
            SecretValue* value = items ? value_of(data) : nullptr;
            for (GList* at = items; at; at = at->next) {
                // The first failure ends the loop. With three matches and an error on the second,
                // the first already holds the new secret and the third keeps its old one.
                if (!secret_item_set_secret_sync(SECRET_ITEM(at->data), value, nullptr, &e.error)) {
                    status = e.error ? status_of(e.error) : io_failure;
                    break;
                }
                status = success;
            }
            if (value) secret_value_unref(value);
        }
        // Drops the reference held on each item along with the list; a null list is an empty one
        // to GLib.
        g_list_free_full(items, g_object_unref);
        g_object_unref(service);
        return status;
    }

    Status add(const Query& query, std::span<const std::uint8_t> data) override {
        Attributes attributes(query);
        ErrorHolder e;
        SecretValue* value = value_of(data);
        // The label is text for people to read; lookups here go by the attributes.
        const std::string label = query.service + " " + query.account;
        const bool stored = secret_password_storev_binary_sync(&schema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), value, nullptr, &e.error);
        secret_value_unref(value);
        if (e.error) return status_of(e.error);
        return stored ? success : io_failure;
    }

    Status remove(const Query& query) override {
        Attributes attributes(query);
        ErrorHolder e;
        const bool removed = secret_password_clearv_sync(&schema, attributes.table, nullptr, &e.error);
        if (e.error) return status_of(e.error);
        // False with no error set means that nothing was removed.
        return removed ? success : item_not_found;
    }
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace platform::secrets
