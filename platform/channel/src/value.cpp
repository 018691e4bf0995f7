#include "platform/channel/value.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

namespace platform::channel {

struct Map::Shared {
    std::atomic<std::size_t> references{1};
    std::vector<MapEntry> entries;
};

Map::Map(std::initializer_list<MapEntry> entries) : entries_(entries) {}

Map::Map(const Map& other) : entries_(other.entries_), shared_(other.shared_) {
    if (shared_ != nullptr) shared_->references.fetch_add(1, std::memory_order_relaxed);
}

Map::Map(Map&& other) noexcept : entries_(std::move(other.entries_)), shared_(std::exchange(other.shared_, nullptr)) {}

Map& Map::operator=(const Map& other) {
    if (this != &other) *this = Map(other);
    return *this;
}

Map& Map::operator=(Map&& other) noexcept {
    if (this != &other) {
        release();
        entries_ = std::move(other.entries_);
        shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
}

Map::~Map() { release(); }

void Map::release() noexcept {
    Shared* shared = std::exchange(shared_, nullptr);
    if (shared != nullptr && shared->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared;
}

Map Map::shared(Map entries) {
    if (entries.shared_ != nullptr) return entries;
    Map out;
    out.shared_ = new Shared{{1}, std::move(entries.entries_)};
    return out;
}

const std::vector<MapEntry>& Map::entries() const noexcept { return shared_ != nullptr ? shared_->entries : entries_; }

std::vector<MapEntry>& Map::own() {
    if (shared_ != nullptr) {
        std::vector<MapEntry> copy = shared_->entries;
        release();
        entries_ = std::move(copy);
    }
    return entries_;
}

std::size_t Map::size() const noexcept { return entries().size(); }
bool Map::empty() const noexcept { return entries().empty(); }
void Map::reserve(std::size_t count) { own().reserve(count); }
void Map::clear() noexcept {
    release();
    entries_.clear();
}

const Value* Map::find(std::string_view key) const noexcept {
    for (const auto& entry : entries())
        if (const auto* text = entry.key.get_string(); text && *text == key) return &entry.value;
    return nullptr;
}

Value* Map::find(std::string_view key) {
    if (shared_ != nullptr && static_cast<const Map*>(this)->find(key) == nullptr) return nullptr;
    own();
    return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}

const Value* Map::find(const Value& key) const noexcept {
    for (const auto& entry : entries())
        if (entry.key == key) return &entry.value;
    return nullptr;
}

Value& Map::set(std::string_view key, Value value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return append(Value(key), std::move(value));
}

Value& Map::set(Value key, Value value) {
    for (auto& entry : own())
        if (entry.key == key) {
            entry.value = std::move(value);
            return entry.value;
        }
    return append(std::move(key), std::move(value));
}

const Value* Map::find(const char* key) const noexcept { return find(std::string_view(key)); }
Value* Map::find(const char* key) { return find(std::string_view(key)); }
const Value* Map::find(const std::string& key) const noexcept { return find(std::string_view(key)); }
Value* Map::find(const std::string& key) { return find(std::string_view(key)); }
Value& Map::set(const char* key, Value value) { return set(std::string_view(key), std::move(value)); }
Value& Map::set(const std::string& key, Value value) { return set(std::string_view(key), std::move(value)); }

Value& Map::append(Value key, Value value) {
    std::vector<MapEntry>& entries = own();
    entries.push_back(MapEntry{std::move(key), std::move(value)});
    return entries.back().value;
}

Value& Map::operator[](std::string_view key) {
    if (auto* existing = find(key)) return *existing;
    return append(Value(key), Value());
}

bool Map::erase(std::string_view key) {
    if (shared_ != nullptr && static_cast<const Map*>(this)->find(key) == nullptr) return false;
    std::vector<MapEntry>& entries = own();
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (const auto* text = it->key.get_string(); text && *text == key) {
            entries.erase(it);
            return true;
        }
    return false;
}

Map::iterator Map::begin() { return own().begin(); }
Map::iterator Map::end() { return own().end(); }
Map::const_iterator Map::begin() const noexcept { return entries().begin(); }
Map::const_iterator Map::end() const noexcept { return entries().end(); }

bool operator==(const Map& a, const Map& b) {
    return (a.shared_ != nullptr && a.shared_ == b.shared_) || a.entries() == b.entries();
}

std::optional<std::int64_t> Value::get_int() const noexcept {
    if (const auto* n = std::get_if<std::int32_t>(&storage_)) return *n;
    if (const auto* n = std::get_if<std::int64_t>(&storage_)) return *n;
    if (const auto* n = std::get_if<std::uint64_t>(&storage_); n && *n <= std::uint64_t{INT64_MAX})
        return static_cast<std::int64_t>(*n);
    return std::nullopt;
}

std::optional<double> Value::get_number() const noexcept {
    if (const auto* d = std::get_if<double>(&storage_)) return *d;
    if (auto n = get_int()) return static_cast<double>(*n);
    if (const auto* n = std::get_if<std::uint64_t>(&storage_)) return static_cast<double>(*n);
    return std::nullopt;
}

const Value* Value::find(std::string_view key) const noexcept {
    const auto* map = get_map();
    return map ? map->find(key) : nullptr;
}

const std::string* Value::find_string(std::string_view key) const noexcept {
    const auto* value = find(key);
    return value ? value->get_string() : nullptr;
}

namespace {

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.storage_.index() != b.storage_.index()) return false;
    switch (a.kind()) {
    case Kind::real:
        return std::bit_cast<std::uint64_t>(std::get<double>(a.storage_)) ==
               std::bit_cast<std::uint64_t>(std::get<double>(b.storage_));
    case Kind::float32_list:
        return same_bits(std::get<Float32List>(a.storage_), std::get<Float32List>(b.storage_));
    case Kind::float64_list:
        return same_bits(std::get<Float64List>(a.storage_), std::get<Float64List>(b.storage_));
    default:
        return a.storage_ == b.storage_;
    }
}

std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return "bool";
    case Kind::int32: return "int32";
    case Kind::int64: return "int64";
    case Kind::real: return "real";
    case Kind::string: return "string";
    case Kind::bytes: return "bytes";
    case Kind::int32_list: return "int32 list";
    case Kind::int64_list: return "int64 list";
    case Kind::float32_list: return "float32 list";
    case Kind::float64_list: return "float64 list";
    case Kind::list: return "list";
    case Kind::map: return "map";
    case Kind::uint64: return "uint64";
    }
    return "unknown";
}

}  // namespace platform::channel
