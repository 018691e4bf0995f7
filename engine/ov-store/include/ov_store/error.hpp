#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov_store {

// The one error of the store. Callers pass display() on as their message, so
// the texts are part of the interface.
class StoreError {
public:
    enum Kind {
        Database,
        Serialization,
        UnsupportedSchemaVersion,
        InvalidOperation,
        NotFound,
        NotAcceptingObservations
    };

    Kind kind = Database;
    std::string detail;         // the failure text or the missing key
    std::uint32_t version = 0;  // UnsupportedSchemaVersion only
    int code = 0;               // Database only: SQLite's extended result code, 0 when it gave none

    static StoreError database(std::string text) { return {Database, std::move(text), 0}; }
    static StoreError serialization(std::string text) { return {Serialization, std::move(text), 0}; }
    static StoreError unsupported_schema(std::uint32_t v) { return {UnsupportedSchemaVersion, {}, v}; }
    static StoreError invalid(std::string text) { return {InvalidOperation, std::move(text), 0}; }
    static StoreError not_found(std::string key) { return {NotFound, std::move(key), 0}; }
    static StoreError not_accepting() { return {NotAcceptingObservations, {}, 0}; }

    std::string display() const;
    // The disk refused the database: SQLite's full-disk or I/O error.
    bool disk_failure() const;
    // Whether `text` is what display() gives for such an error, for callers
    // that hold only the text.
    static bool disk_failure_text(std::string_view text);
    // The volume under the database had no room left for a write; the
    // transaction it hit was rolled back.
    bool disk_full() const;
    // Whether `text` is what display() gives for a full disk.
    static bool disk_full_text(std::string_view text);
};

}  // namespace ov_store
