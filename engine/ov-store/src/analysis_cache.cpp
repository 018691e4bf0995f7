// The analysis cache: results per file or photo asset, dropped when the asset changes.
#include <nlohmann/json.hpp>

#include "ov_json/value.hpp"
#include "ov_store/cache_keys.hpp"
#include "store_impl.hpp"

namespace ov_store {

// All four parts must match. The cache table does not use this comparison: it finds rows by the
// written text of the key, so a field added to the key has to reach both this function and its
// JSON form.
bool AnalysisKey::eq(const AnalysisKey& a, const AnalysisKey& b) {
    return a.identity == b.identity && a.preprocessing_version == b.preprocessing_version && a.provider == b.provider &&
           a.vision_revision == b.vision_revision;
}

std::expected<std::string, std::string> key_text(const AnalysisKey& key) { return ov_json::write(key); }

namespace {

constexpr std::string_view kAnalysisByKey = "SELECT data FROM analysis_cache WHERE key=?1";

}  // namespace

// Keeps one result per key: putting the same key again replaces data and leaves asset_id as it
// was, which still fits because a photo key carries the asset id in its own text. The checks and
// both conversions to text come before the statement, so a refused input changes no row.
Result<void> Store::put_analysis(const AnalysisKey& key, const nlohmann::json& data) const {
    const auto* asset = key.identity.as_photo_asset();
    if (key.preprocessing_version.empty() || key.provider.empty() || key.vision_revision.empty() ||
        (asset && (asset->asset_id.empty() || asset->modification_signature.empty())))
        return std::unexpected(StoreError::invalid("empty identifier/version"));
    auto text = write_record(key);
    if (!text) return std::unexpected(text.error());
    auto data_text = canonical(data);
    if (!data_text) return std::unexpected(data_text.error());
    auto st = sql::prepare(impl_->db,
                           "INSERT INTO analysis_cache(key,asset_id,data) VALUES (?1,?2,?3) ON CONFLICT(key) DO UPDATE "
                           "SET data=excluded.data");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return r;
    // A file identity has no asset and stores NULL. SQL's asset_id=?1 does not match NULL, so
    // invalidate_assets passes over such rows, while invalidate_all_analysis drops them too.
    if (auto r = asset ? st->bind(2, asset->asset_id) : st->bind_null(2); !r) return r;
    if (auto r = st->bind(3, *data_text); !r) return r;
    return st->run();
}

// A key with no row gives an empty optional, not an error; errors are left for a failed read or
// for stored text that does not parse.
Result<std::optional<nlohmann::json>> Store::analysis(const AnalysisKey& key) const {
    auto text = write_record(key);
    if (!text) return std::unexpected(text.error());
    auto st = impl_->cached(kAnalysisByKey);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<nlohmann::json>();
    auto data = st->text(0);
    if (!data) return std::unexpected(data.error());
    auto value = ov_json::parse_value(*data, {.max_bytes = data->size()});
    if (!value) return std::unexpected(StoreError::serialization(value.error()));
    return std::optional<nlohmann::json>(std::move(*value));
}

// The commit comes only after the deletes for all the ids have succeeded, so on an error the
// function leaves without committing some of them.
Result<void> Store::invalidate_assets(const std::vector<std::string>& asset_ids) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = delete_keys(impl_->db, "DELETE FROM analysis_cache WHERE asset_id=?1", asset_ids); !r) return r;
    return tx->commit();
}

Result<void> Store::invalidate_all_analysis() const {
    auto st = sql::prepare(impl_->db, "DELETE FROM analysis_cache");
    if (!st) return std::unexpected(st.error());
    return st->run();
}

}  // namespace ov_store

// ---- the tagged identity --------------------------------------------------

namespace ov_json {

namespace {

// One member of the variant taken from the buffered members: exactly once.
template <class T>
T variant_member(Reader& r, const std::vector<std::pair<std::string, std::string_view>>& members,
                 std::string_view name) {
    const std::string_view* raw = nullptr;
    // The loop runs on after a match so that a second member of the same name is noticed. Names
    // nobody asks for are not checked here, so a file identity with a stray asset_id is still read
    // as a file.
    for (const auto& [k, v] : members) {
        if (k != name) continue;
        if (raw) r.fail("duplicate field `" + std::string(name) + "`");
        raw = &v;
    }
    if (!raw) r.fail("missing field `" + std::string(name) + "`");
    auto value = read<T>(*raw);
    if (!value) r.fail(value.error());
    return std::move(*value);
}

}  // namespace

// The tag decides the types of the other members, so decoding waits until the object has ended.
// For {"asset_id":"a","modification_signature":"m","kind":"photo_asset"} the loop buffers two raw
// values, then sets kind; only then are both decoded as strings into a PhotoAsset.
void Codec<ov_store::AnalysisIdentity>::read(Reader& r, ov_store::AnalysisIdentity& v) {
    constexpr std::string_view kName = "internally tagged enum AnalysisIdentity";
    r.push_context(kName);
    if (r.peek() != '{') r.fail_type(kName);
    r.begin_object();
    // The tag may come last, so the other members wait as raw text.
    std::optional<std::string> kind;
    std::vector<std::pair<std::string, std::string_view>> members;
    std::string key;
    while (r.next_member(key)) {
        if (key == "kind") {
            if (kind) r.fail("duplicate field `kind`");
            if (r.peek() != '"') r.fail_type("a variant name");
            kind = r.read_string();
        } else {
            members.emplace_back(key, r.raw_value());
        }
    }
    if (!kind) r.fail("missing field `kind`");
    if (*kind == "file") {
        v.value = ov_store::AnalysisIdentity::File{variant_member<ov_store::FileIdentity>(r, members, "identity")};
    } else if (*kind == "photo_asset") {
        ov_store::AnalysisIdentity::PhotoAsset asset;
        asset.asset_id = variant_member<std::string>(r, members, "asset_id");
        asset.modification_signature = variant_member<std::string>(r, members, "modification_signature");
        v.value = std::move(asset);
    } else {
        r.fail("unknown variant `" + *kind + "`, expected `file` or `photo_asset`");
    }
    r.pop_context();
}

// Writes the tag first and the members in a fixed order, so equal identities give the same text
// here; put_analysis and analysis depend on that, as they find a row by the key's text.
void Codec<ov_store::AnalysisIdentity>::write(Writer& w, const ov_store::AnalysisIdentity& v) {
    Writer::Scope scope(w);
    w.begin_object();
    w.key("kind");
    if (const auto* file = v.as_file()) {
        w.string("file");
        w.key("identity");
        Codec<ov_store::FileIdentity>::write(w, file->identity);
    } else {
        const auto& asset = std::get<ov_store::AnalysisIdentity::PhotoAsset>(v.value);
        w.string("photo_asset");
        w.key("asset_id");
        w.string(asset.asset_id);
        w.key("modification_signature");
        w.string(asset.modification_signature);
    }
    w.end_object();
}

}  // namespace ov_json
