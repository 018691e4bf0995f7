/*
 * Turns the library's JSON index into assets and albums, and back into text. parse_index limits
 * and parses the text, then index_of walks the tree, building the assets through asset_of and
 * resource_of before the albums, whose members are checked against the asset identifiers. Small
 * readers each check one key and return its value or a Fault; the first Fault goes up unchanged
 * and ends the parse, so no partial index gets out. write_index uses the same keys and leaves out
 * unset optional ones. Keys the readers do not ask for are ignored, so a parse followed by a write
 * drops them.
 */
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "ov_json/value.hpp"
#include "platform/photos/library.hpp"

namespace platform::photos {
namespace {

using json = nlohmann::json;

// Only the text of what is wrong; parse_index adds the error code and the leading sentence once,
// at the end.
struct Fault {
    std::string text;
};

template <class T>
using Read = std::expected<T, Fault>;

// For example "asset 0 (A1)", "pixelWidth" and "is missing" give: asset 0 (A1): "pixelWidth" is
// missing.
Fault fault(const std::string& where, std::string_view key, std::string_view what) {
    return {where + ": \"" + std::string(key) + "\" " + std::string(what)};
}

// Null means the key is absent; a key holding JSON null still gives a pointer, so callers decide
// what null means. The pointer goes into the parsed tree and lasts only as long as that does.
const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Read<std::string> text(const json& o, std::string_view key, const std::string& where, bool allow_empty = false) {
    const json* v = member(o, key);
    if (!v) return std::unexpected(fault(where, key, "is missing"));
    if (!v->is_string()) return std::unexpected(fault(where, key, "must be a string"));
    if (!allow_empty && v->get_ref<const std::string&>().empty())
        return std::unexpected(fault(where, key, "must not be empty"));
    return v->get<std::string>();
}

// The fallback stands in for a missing key only; a null, a fraction or a negative number is a
// fault even when there is one.
Read<std::int64_t> integer(const json& o, std::string_view key, const std::string& where,
                           std::optional<std::int64_t> fallback = std::nullopt) {
    const json* v = member(o, key);
    if (!v) {
        if (fallback) return *fallback;
        return std::unexpected(fault(where, key, "is missing"));
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) return v->get<std::int64_t>();
    // is_number_integer is true for unsigned values too, so one above INT64_MAX also gets here.
    // Converted, it turns negative and is refused: 9223372036854775808 becomes
    // -9223372036854775808.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
    return std::unexpected(fault(where, key, "must be a non-negative integer"));
}

Read<std::optional<double>> date(const json& o, std::string_view key, const std::string& where) {
    const json* v = member(o, key);
    // A missing date and a null one both mean no date. Negative values pass, as times before 1970.
    if (!v || v->is_null()) return std::optional<double>{};
    if (!v->is_number() || !std::isfinite(v->get<double>()))
        return std::unexpected(fault(where, key, "must be a number of seconds"));
    return std::optional<double>(v->get<double>());
}

Read<bool> flag(const json& o, std::string_view key, const std::string& where) {
    const json* v = member(o, key);
    if (!v) return false;
    if (!v->is_boolean()) return std::unexpected(fault(where, key, "must be true or false"));
    return v->get<bool>();
}

// A file below the library folder: relative, no "." or ".." step, no empty step.
bool contained(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing slash is caught. For "a/" the first step
    // is "a" and start becomes 2, equal to the size; one more round finds an empty step and
    // refuses it. For "a/b" start ends at 4, past the size of 3, and the path passes.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

Read<Resource> resource_of(const json& o, const std::string& where) {
    if (!o.is_object()) return std::unexpected(Fault{where + " must be an object"});
    Resource r;
    auto type = integer(o, "type", where);
    if (!type) return std::unexpected(type.error());
    r.type = *type;
    auto uti = text(o, "uniformTypeIdentifier", where);
    if (!uti) return std::unexpected(uti.error());
    r.uniform_type_identifier = *uti;
    auto name = text(o, "originalFilename", where);
    if (!name) return std::unexpected(name.error());
    r.original_filename = *name;
    auto file = text(o, "file", where);
    if (!file) return std::unexpected(file.error());
    // Checked before it is stored, so a parsed resource never holds an absolute path or one that
    // climbs out with "..".
    if (!contained(*file)) return std::unexpected(fault(where, "file", "must be a path inside the library folder"));
    r.file = *file;
    auto not_local = flag(o, "notLocal", where);
    if (!not_local) return std::unexpected(not_local.error());
    // The file stores the opposite of the field, so a resource without "notLocal" counts as local.
    r.local = !*not_local;
    return r;
}

Read<Asset> asset_of(const json& o, const std::string& where) {
    if (!o.is_object()) return std::unexpected(Fault{where + " must be an object"});
    Asset a;
    auto id = text(o, "localIdentifier", where);
    if (!id) return std::unexpected(id.error());
    a.local_identifier = *id;
    // Once the identifier is known, later faults carry it with the position, as in "asset 2 (A1)",
    // so the entry can be found in the file.
    const std::string named = where + " (" + a.local_identifier + ")";
    auto media = integer(o, "mediaType", named);
    if (!media) return std::unexpected(media.error());
    a.media_type = *media;
    auto width = integer(o, "pixelWidth", named);
    if (!width) return std::unexpected(width.error());
    a.pixel_width = *width;
    auto height = integer(o, "pixelHeight", named);
    if (!height) return std::unexpected(height.error());
    a.pixel_height = *height;
    auto created = date(o, "creationDate", named);
    if (!created) return std::unexpected(created.error());
    a.creation_date = *created;
    auto modified = date(o, "modificationDate", named);
    if (!modified) return std::unexpected(modified.error());
    a.modification_date = *modified;
    auto favorite = flag(o, "favorite", named);
    if (!favorite) return std::unexpected(favorite.error());
    a.favorite = *favorite;
    auto subtypes = integer(o, "mediaSubtypes", named, 0);
    if (!subtypes) return std::unexpected(subtypes.error());
    // integer never returns a negative value, so the cast keeps the number as it is.
    a.media_subtypes = std::uint64_t(*subtypes);
    auto source = integer(o, "sourceType", named, 1);
    if (!source) return std::unexpected(source.error());
    a.source_type = std::uint64_t(*source);
    // Null counts as absent here, as for dates. An empty string is kept, unlike the strings read
    // through text().
    if (const json* burst = member(o, "burstIdentifier"); burst && !burst->is_null()) {
        if (!burst->is_string()) return std::unexpected(fault(named, "burstIdentifier", "must be a string"));
        a.burst_identifier = burst->get<std::string>();
    }
    const json* resources = member(o, "resources");
    if (!resources) return std::unexpected(fault(named, "resources", "is missing"));
    if (!resources->is_array()) return std::unexpected(fault(named, "resources", "must be an array"));
    for (std::size_t i = 0; i < resources->size(); ++i) {
        auto r = resource_of((*resources)[i], named + " resource " + std::to_string(i));
        if (!r) return std::unexpected(r.error());
        a.resources.push_back(*std::move(r));
    }
    return a;
}

Read<Index> index_of(const json& root) {
    if (!root.is_object()) return std::unexpected(Fault{"the index must be an object"});
    Index index;
    const json* assets = member(root, "assets");
    if (!assets || !assets->is_array()) return std::unexpected(Fault{"\"assets\" must be an array"});
    // Serves twice: it finds repeated assets now, and tells below whether an album member exists.
    // All assets must therefore be read before any album.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < assets->size(); ++i) {
        auto a = asset_of((*assets)[i], "asset " + std::to_string(i));
        if (!a) return std::unexpected(a.error());
        if (!ids.insert(a->local_identifier).second)
            return std::unexpected(Fault{"asset " + std::to_string(i) + ": \"" + a->local_identifier +
                                         "\" is listed twice"});
        index.assets.push_back(*std::move(a));
    }
    // The key may be left out, which gives no albums, but a null is a fault because it is not an
    // array.
    if (const json* albums = member(root, "albums")) {
        if (!albums->is_array()) return std::unexpected(Fault{"\"albums\" must be an array"});
        // Separate from the asset identifiers, so an album may share one with an asset but not
        // with another album.
        std::set<std::string> album_ids;
        for (std::size_t i = 0; i < albums->size(); ++i) {
            const json& o = (*albums)[i];
            const std::string where = "album " + std::to_string(i);
            if (!o.is_object()) return std::unexpected(Fault{where + " must be an object"});
            Album album;
            auto id = text(o, "localIdentifier", where);
            if (!id) return std::unexpected(id.error());
            album.local_identifier = *id;
            if (!album_ids.insert(album.local_identifier).second)
                return std::unexpected(Fault{where + ": \"" + album.local_identifier + "\" is listed twice"});
            const json* members = member(o, "members");
            if (!members || !members->is_array()) return std::unexpected(fault(where, "members", "must be an array"));
            // Members keep their listed order, and one listed twice stays twice.
            for (const auto& m : *members) {
                if (!m.is_string()) return std::unexpected(fault(where, "members", "must hold strings"));
                if (!ids.contains(m.get_ref<const std::string&>()))
                    return std::unexpected(Fault{where + ": member \"" + m.get<std::string>() + "\" is no asset"});
                album.members.push_back(m.get<std::string>());
            }
            index.albums.push_back(std::move(album));
        }
    }
    if (const json* status = member(root, "authorizationStatus")) {
        // An unsigned value too big for int64 converts to a negative one and fails the lower
        // bound. After this check the cast to int cannot lose anything.
        if (!status->is_number_integer() || status->get<std::int64_t>() < 0 || status->get<std::int64_t>() > 4)
            return std::unexpected(Fault{"\"authorizationStatus\" must be 0 to 4"});
        index.authorization_status = int(status->get<std::int64_t>());
    }
    return index;
}

}  // namespace

LibraryError library_error(ErrorCode code, std::string message) {
    return {static_cast<std::int64_t>(code), std::move(message)};
}

std::expected<Index, LibraryError> parse_index(std::string_view text, const IndexLimits& limits) {
    // Measured before parsing, so an oversized text costs no parsing work. A text of exactly
    // max_bytes is still accepted.
    if (text.size() > limits.max_bytes)
        return std::unexpected(library_error(ErrorCode::index_invalid, "The photo library index is larger than " +
                                                                           std::to_string(limits.max_bytes) + " bytes"));
    // Repeated keys are refused because a JSON object keeps one value per key, and the other would
    // be lost without notice.
    auto root = ov_json::parse_value(text, {.max_bytes = limits.max_bytes,
                                            .max_nesting = limits.max_nesting,
                                            .repeated_keys = ov_json::RepeatedKeys::Refuse});
    if (!root)
        return std::unexpected(library_error(ErrorCode::index_invalid, "The photo library index is damaged: " + root.error()));
    auto index = index_of(*root);
    if (!index)
        return std::unexpected(library_error(ErrorCode::index_invalid, "The photo library index is damaged: " +
                                                                           index.error().text));
    return *std::move(index);
}

std::string write_index(const Index& index) {
    json root = json::object();
    json assets = json::array();
    for (const auto& a : index.assets) {
        // A braced list made up of pairs that start with a string becomes a JSON object, not an
        // array of arrays.
        json o = {{"localIdentifier", a.local_identifier}, {"mediaType", a.media_type},
                  {"pixelWidth", a.pixel_width},           {"pixelHeight", a.pixel_height},
                  {"favorite", a.favorite},                {"mediaSubtypes", a.media_subtypes},
                  {"sourceType", a.source_type}};
        // Optional values are left out when unset, and the reader takes a missing key as unset
        // again.
        if (a.creation_date) o["creationDate"] = *a.creation_date;
        if (a.modification_date) o["modificationDate"] = *a.modification_date;
        if (a.burst_identifier) o["burstIdentifier"] = *a.burst_identifier;
        json resources = json::array();
        for (const auto& r : a.resources) {
            json ro = {{"type", r.type},
                       {"uniformTypeIdentifier", r.uniform_type_identifier},
                       {"originalFilename", r.original_filename},
                       {"file", r.file}};
            // Written only when it differs from what flag() gives for a missing key, so local
            // resources carry no such key.
            if (!r.local) ro["notLocal"] = true;
            resources.push_back(std::move(ro));
        }
        o["resources"] = std::move(resources);
        assets.push_back(std::move(o));
    }
    root["assets"] = std::move(assets);
    json albums = json::array();
    for (const auto& album : index.albums) albums.push_back({{"localIdentifier", album.local_identifier}, {"members", album.members}});
    root["albums"] = std::move(albums);
    // Left out when unset, so that reading it back keeps "no status given" apart from status 0.
    if (index.authorization_status) root["authorizationStatus"] = *index.authorization_status;
    // Texts came from a parsed index or a caller's strings; replace what is not UTF-8.
    return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace platform::photos
