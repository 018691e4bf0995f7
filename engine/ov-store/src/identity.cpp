#include <nlohmann/json.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_json/tree.hpp"
#include "ov_store/identity.hpp"

namespace ov_store {

bool Snapshot::same_moved_object(const Snapshot& observed) const {
    FileIdentity a = identity;
    a.changed_ns = observed.identity.changed_ns;
    if (a != observed.identity || allocated_bytes != observed.allocated_bytes || entries != observed.entries)
        return false;
    // A single file's fingerprint digests its own identity, change time
    // included, so the rename changes it along with the change time; a
    // folder's leaves its own change time out and must stay the same.
    if (ov_base::is_regular_file(identity.mode) && entries == 1 && identity.changed_ns != observed.identity.changed_ns)
        return true;
    return fingerprint == observed.fingerprint;
}

namespace nanoseconds {
std::string serialize(__int128 value) {
    std::string out;
    ov_json::append_quoted(out, ov_json::to_decimal(value));
    return out;
}
std::expected<__int128, std::string> deserialize(std::string_view text) { return ov_json::read<__int128>(text); }
}  // namespace nanoseconds

namespace {
template <class T>
std::string json_text_of(const T& v) {
    auto t = ov_json::write(v);
    return t ? std::move(*t) : std::string();
}
template <class T>
nlohmann::json tree_of(const T& v) {
    auto t = ov_json::to_value(v);
    return t ? std::move(*t) : nlohmann::json();
}
}  // namespace

std::string to_json(const FileIdentity& v) { return json_text_of(v); }
std::string to_json(const Snapshot& v) { return json_text_of(v); }
std::string to_json(const ParentIdentity& v) { return json_text_of(v); }
nlohmann::json to_tree(const FileIdentity& v) { return tree_of(v); }
nlohmann::json to_tree(const Snapshot& v) { return tree_of(v); }
nlohmann::json to_tree(const ParentIdentity& v) { return tree_of(v); }

}  // namespace ov_store
