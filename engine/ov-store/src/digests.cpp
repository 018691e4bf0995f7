#include <nlohmann/json.hpp>

#include "ov_base/hex.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cache_keys.hpp"
#include "store_impl.hpp"

namespace ov_store {

bool AnalysisKey::eq(const AnalysisKey& a, const AnalysisKey& b) {
    return a.identity == b.identity && a.preprocessing_version == b.preprocessing_version && a.provider == b.provider &&
           a.vision_revision == b.vision_revision;
}

std::expected<std::string, std::string> key_text(const DigestKey& key) { return ov_json::write(key); }
std::expected<std::string, std::string> key_text(const AnalysisKey& key) { return ov_json::write(key); }

namespace {

constexpr std::string_view kPutDigest =
    "INSERT INTO digest_cache(key,identity,digest) VALUES (?1,?2,?3) ON CONFLICT(key) DO UPDATE SET "
    "digest=excluded.digest";
constexpr std::string_view kDigestByKey = "SELECT digest FROM digest_cache WHERE key=?1";
constexpr std::string_view kDigestEntries =
    "SELECT key,digest FROM digest_cache WHERE json_extract(key,'$.digest_version')=?1 ORDER BY rowid DESC LIMIT ?2";
// The full record's key is the partial key with its version replaced; SQLite
// renders JSON in the same compact form as our key writer.
constexpr std::string_view kDigestPairs =
    "\n    SELECT partial.key,partial.digest,full.digest FROM digest_cache AS partial"
    "\n    LEFT JOIN digest_cache AS full ON full.key=json_set(partial.key,'$.digest_version',?2)"
    "\n    WHERE json_extract(partial.key,'$.digest_version')=?1"
    "\n    ORDER BY partial.rowid DESC LIMIT ?3";
constexpr std::string_view kAnalysisByKey = "SELECT data FROM analysis_cache WHERE key=?1";
constexpr std::string_view kDigestScan = "SELECT key,identity FROM digest_cache";
constexpr std::string_view kAnalysisScan = "SELECT key FROM analysis_cache";

const StoreError kEmptyVersion = StoreError::invalid("empty identifier/version");

template <class K>
Result<std::string> text_of(const K& key) {
    auto t = key_text(key);
    if (!t) return std::unexpected(StoreError::serialization(t.error()));
    return std::move(*t);
}

// Deletes each key with a statement prepared for it.
Result<void> delete_keys(sqlite3* db, const char* sql, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        auto st = sql::prepare(db, sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, key); !r) return r;
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

}  // namespace

Result<void> Store::put_digest(const DigestKey& key, std::string_view digest) const {
    if (key.digest_version.empty()) return std::unexpected(kEmptyVersion);
    if (!ov_base::is_hex_digest(digest))
        return std::unexpected(StoreError::invalid("expected full BLAKE3 digest"));
    auto text = text_of(key);
    if (!text) return std::unexpected(text.error());
    auto identity = write_record(key.identity);
    if (!identity) return std::unexpected(identity.error());
    auto st = impl_->cached(kPutDigest);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return r;
    if (auto r = st->bind(2, *identity); !r) return r;
    if (auto r = st->bind(3, digest); !r) return r;
    return st->run();
}

Result<std::optional<std::string>> Store::digest(const DigestKey& key) const {
    auto text = text_of(key);
    if (!text) return std::unexpected(text.error());
    auto st = impl_->cached(kDigestByKey);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto digest = st->text(0);
    if (!digest) return std::unexpected(digest.error());
    return std::optional<std::string>(std::string(*digest));
}

Result<std::int64_t> Store::digest_entry_count(std::string_view digest_version) const {
    auto st = sql::prepare(impl_->db, "SELECT count(*) FROM digest_cache WHERE json_extract(key,'$.digest_version')=?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, digest_version); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(StoreError::database("query returned no rows"));
    return st->integer(0);
}

Result<std::vector<std::pair<DigestKey, std::string>>> Store::digest_entries(std::string_view digest_version,
                                                                            std::uint32_t limit) const {
    auto st = impl_->cached(kDigestEntries);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, digest_version); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, static_cast<std::int64_t>(limit)); !r) return std::unexpected(r.error());
    std::vector<std::pair<DigestKey, std::string>> out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto key_text = st->text(0);
        if (!key_text) return std::unexpected(key_text.error());
        auto key = decode_record<DigestKey>(*key_text);
        if (!key) return std::unexpected(key.error());
        auto digest = st->text(1);
        if (!digest) return std::unexpected(digest.error());
        out.emplace_back(std::move(*key), std::string(*digest));
    }
    return out;
}

Result<void> Store::visit_digest_pairs(std::string_view partial_version, std::string_view full_version,
                                       std::uint32_t limit, const DigestPairVisitor& visitor) const {
    auto st = impl_->cached(kDigestPairs);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, partial_version); !r) return r;
    if (auto r = st->bind(2, full_version); !r) return r;
    if (auto r = st->bind(3, static_cast<std::int64_t>(limit)); !r) return r;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        auto key_text = st->text(0);
        if (!key_text) return std::unexpected(key_text.error());
        auto key = decode_record<DigestKey>(*key_text);
        if (!key) return std::unexpected(key.error());
        auto partial = st->text(1);
        if (!partial) return std::unexpected(partial.error());
        std::optional<std::string_view> full;
        if (!st->is_null(2)) {
            auto f = st->text(2);
            if (!f) return std::unexpected(f.error());
            full = *f;
        }
        visitor(*key, *partial, full);
    }
}

Result<void> Store::put_analysis(const AnalysisKey& key, const nlohmann::json& data) const {
    const auto* asset = key.identity.as_photo_asset();
    if (key.preprocessing_version.empty() || key.provider.empty() || key.vision_revision.empty() ||
        (asset && (asset->asset_id.empty() || asset->modification_signature.empty())))
        return std::unexpected(kEmptyVersion);
    auto text = text_of(key);
    if (!text) return std::unexpected(text.error());
    auto data_text = canonical(data);
    if (!data_text) return std::unexpected(data_text.error());
    auto st = sql::prepare(impl_->db,
                           "INSERT INTO analysis_cache(key,asset_id,data) VALUES (?1,?2,?3) ON CONFLICT(key) DO UPDATE "
                           "SET data=excluded.data");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, *text); !r) return r;
    if (auto r = asset ? st->bind(2, asset->asset_id) : st->bind_null(2); !r) return r;
    if (auto r = st->bind(3, *data_text); !r) return r;
    return st->run();
}

Result<std::optional<nlohmann::json>> Store::analysis(const AnalysisKey& key) const {
    auto text = text_of(key);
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

Result<void> Store::invalidate_file(std::uint64_t device, std::uint64_t inode) const {
    auto tx = sql::Transaction::begin(impl_->db);
    if (!tx) return std::unexpected(tx.error());
    std::vector<std::string> keys;
    {
        auto st = impl_->cached(kDigestScan);
        if (!st) return std::unexpected(st.error());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto text = st->text(1);
            if (!text) return std::unexpected(text.error());
            auto identity = decode_record<FileIdentity>(*text);
            if (!identity) return std::unexpected(identity.error());
            if (identity->device != device || identity->inode != inode) continue;
            auto key = st->text(0);
            if (!key) return std::unexpected(key.error());
            keys.emplace_back(*key);
        }
    }
    if (auto r = delete_keys(impl_->db, "DELETE FROM digest_cache WHERE key=?1", keys); !r) return r;
    keys.clear();
    {
        auto st = impl_->cached(kAnalysisScan);
        if (!st) return std::unexpected(st.error());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            auto text = st->text(0);
            if (!text) return std::unexpected(text.error());
            auto key = decode_record<AnalysisKey>(*text);
            if (!key) return std::unexpected(key.error());
            const auto* file = key->identity.as_file();
            if (file && file->identity.device == device && file->identity.inode == inode) keys.emplace_back(*text);
        }
    }
    if (auto r = delete_keys(impl_->db, "DELETE FROM analysis_cache WHERE key=?1", keys); !r) return r;
    return tx->commit();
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
