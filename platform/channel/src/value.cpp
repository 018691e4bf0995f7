/*
 * Implements a value of one of several kinds and an ordered map of such values. A map keeps its
 * values in a block and its keys in a separate table that maps of the same shape can share.
 * Changes go through Map::own(), which gives the map a block it may write to, and append_key()
 * decides whether a key table can be reused, extended or must be made anew. Larger contents of a
 * Value sit in counted boxes, copied when a holder asks to change them.
 */
#include "platform/channel/value.hpp"

#include <atomic>
#include <bit>
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace platform::channel {

// The keys of one or more maps, in order. A table held by one map alone
// may grow; one held by several is read only, and a map that appends a key
// other than the one its table has next takes a table of its own.
//
// Each thread keeps the last few tables its maps started: a map built entry
// by entry whose keys repeat those of a map made before it takes that map's
// table instead of one of its own. A kept table that only its map and its
// own thread's list hold is still that map's alone.
struct Map::Keys {
    std::atomic<std::uint32_t> references{1};
    // The list of recent tables that holds this one, or null. alone() needs it to tell a reference
    // held by this thread's list from one held by another map.
    std::atomic<const void*> kept_by{nullptr};
    // May be longer than a map that uses it. A map owns no more than its first size() keys here,
    // and the table must not have fewer than that.
    std::vector<Value> keys;

    struct Recent;

    static Keys* hold(Keys* keys) noexcept {
        // Relaxed is enough, since the caller already has a reference that keeps the table alive.
        if (keys != nullptr) keys->references.fetch_add(1, std::memory_order_relaxed);
        return keys;
    }
    static void drop(Keys* keys) noexcept {
        // The holder that takes the count from 1 to 0 deletes the table. The ordering makes the
        // other threads' earlier use of it visible before that.
        if (keys != nullptr && keys->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete keys;
    }
    bool alone() const noexcept;
};

// Trivially destructible, so that it can still be read while the thread's
// other objects go at its exit; `closed` then stops it keeping more.
struct Map::Keys::Recent {
    // Tables of more keys than this are no repeated shape: they are not kept.
    static constexpr std::size_t kMaxKeys = 64;
    std::array<Keys*, 8> tables;
    // The slot to fill next, which is also the oldest once all eight are in use.
    std::size_t next;
    bool closed;

    static Recent& mine() noexcept {
        thread_local constinit Recent recent{};
        return recent;
    }
    void forget(Keys*& table) noexcept {
        if (table == nullptr) return;
        // Cleared before the reference is given up, because after the drop the table may already
        // be deleted.
        table->kept_by.store(nullptr, std::memory_order_release);
        Keys::drop(std::exchange(table, nullptr));
    }
    void forget_table(const Keys* table) noexcept {
        for (Keys*& kept : tables)
            if (kept == table) forget(kept);
    }
    void keep(Keys* table) noexcept {
        // Its destructor runs at thread exit and gives back the list's references. Setting closed
        // first keeps maps destroyed later from adding tables that nobody would release.
        struct Closer {
            ~Closer() {
                Recent& recent = mine();
                recent.closed = true;
                for (Keys*& kept : recent.tables) recent.forget(kept);
            }
        };
        thread_local Closer closer;
        (void)&closer;
        if (closed) return;
        forget(tables[next]);
        // The list holds a reference of its own, so a kept table outlives the map that started it
        // and can serve the next one.
        tables[next] = hold(table);
        table->kept_by.store(this, std::memory_order_release);
        next = (next + 1) % tables.size();
    }
    // The newest kept table, other than `own`, whose first `at` keys are
    // those of `own` and whose next key is `key`; held for the caller.
    template <class Key>
    Keys* find(const Keys* own, std::size_t at, const Key& key) const noexcept {
        for (std::size_t n = 0; n < tables.size(); ++n) {
            // Walks back from the newest. With next at 3 the slots are tried as 2, 1, 0, 7, 6, 5,
            // 4, 3.
            Keys* table = tables[(next + tables.size() - 1 - n) % tables.size()];
            if (table == nullptr || table == own || table->keys.size() <= at || !same_key(table->keys[at], key))
                continue;
            // The next key was compared first, as one test rules out most tables before the whole
            // prefix is compared. At position 0 there is no prefix and own may be null.
            if (at != 0 && !std::equal(own->keys.begin(), own->keys.begin() + static_cast<std::ptrdiff_t>(at),
                                       table->keys.begin()))
                continue;
            return hold(table);
        }
        return nullptr;
    }

    static bool same_key(const Value& stored, const Value& key) noexcept { return stored == key; }
    // Compares text directly, without building a Value and its box for the search.
    static bool same_key(const Value& stored, std::string_view key) noexcept {
        const std::string* text = stored.get_string();
        return text != nullptr && *text == key;
    }
};

// Tells whether the calling map may change the table in place. A count of 2 passes if the second
// holder is this thread's own list. A table kept by another thread does not pass, since that
// thread could hand it to a new map at any moment.
bool Map::Keys::alone() const noexcept {
    const std::uint32_t held = references.load(std::memory_order_acquire);
    return held == 1 || (held == 2 && kept_by.load(std::memory_order_acquire) == &Recent::mine());
}

// A map's values, inline after the block, and its key table. A block of a
// shared map is held by each of its copies and never changed.
struct Map::Block {
    std::atomic<std::uint32_t> references{1};
    // Set by Map::shared(). Copies of such a map take a reference to the block; copies of other
    // maps get a block of their own.
    bool shared = false;
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    // Null until the first key is appended.
    Keys* keys = nullptr;

    Value* values() noexcept { return reinterpret_cast<Value*>(this + 1); }
    const Value* values() const noexcept { return reinterpret_cast<const Value*>(this + 1); }
    const Value* key_data() const noexcept { return keys != nullptr ? keys->keys.data() : nullptr; }

    static Block* make(std::size_t capacity) {
        static_assert(sizeof(Block) % alignof(Value) == 0, "the values follow the block");
        // Header and values are one allocation. The slots beyond size are raw memory, so values
        // are built there in place and just the first size of them are destroyed.
        void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Value));
        Block* block = new (memory) Block;
        block->capacity = static_cast<std::uint32_t>(capacity);
        return block;
    }
    // A block of its own with the same entries, room for `capacity`.
    static Block* copy(const Block& from, std::size_t capacity) {
        Block* block = make(std::max<std::size_t>(capacity, from.size));
        for (const Value* v = from.values(); v != from.values() + from.size; ++v) {
            new (block->values() + block->size) Value(*v);
            ++block->size;
        }
        // A copy has the same keys, so it takes a reference to the table and copies none of them.
        block->keys = Keys::hold(from.keys);
        return block;
    }
    // Moves the entries into a larger block and frees this one.
    Block* grown(std::size_t capacity) {
        Block* block = make(capacity);
        for (std::uint32_t i = 0; i < size; ++i) {
            new (block->values() + i) Value(std::move(values()[i]));
            values()[i].~Value();
        }
        // Leaves the old block with no entries and no table, so that destroy() frees its memory
        // without touching what has moved. The caller must store the returned pointer, as the old
        // block is gone.
        block->size = std::exchange(size, 0);
        block->keys = std::exchange(keys, nullptr);
        destroy(this);
        return block;
    }
    static void destroy(Block* block) noexcept {
        for (std::uint32_t i = 0; i < block->size; ++i) block->values()[i].~Value();
        Keys::drop(block->keys);
        block->~Block();
        ::operator delete(block);
    }
    static void drop(Block* block) noexcept {
        if (block != nullptr && block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(block);
    }
};

// A map is a single pointer, which lets a Value hold one in place and still stay at 16 bytes.
static_assert(sizeof(Map) == sizeof(void*));
static_assert(sizeof(Value) == 16);

Map::Map(std::initializer_list<MapEntry> entries) {
    reserve(entries.size());
    // Appended without a search, so repeated keys all stay, and a lookup by key finds the first.
    for (const MapEntry& entry : entries) append(entry.key, entry.value);
}

Map::Map(const Map& other) {
    if (other.block_ == nullptr) return;
    if (other.block_->shared) {
        other.block_->references.fetch_add(1, std::memory_order_relaxed);
        block_ = other.block_;
    } else if (other.block_->size != 0) {
        block_ = Block::copy(*other.block_, other.block_->size);
    }
}

Map& Map::operator=(const Map& other) {
    // The copy is made before the old entries are released, so if it throws this map is unchanged.
    if (this != &other) *this = Map(other);
    return *this;
}

Map& Map::operator=(Map&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

Map::~Map() { release(); }

void Map::release() noexcept { Block::drop(std::exchange(block_, nullptr)); }

Map Map::shared(Map entries) {
    // An empty map may have no block, and the flag needs one to be stored in.
    if (entries.block_ == nullptr) entries.block_ = Block::make(0);
    entries.block_->shared = true;
    return entries;
}

bool Map::is_shared() const noexcept { return block_ != nullptr && block_->shared; }

// Returns a block this map may change; code that writes calls it first. A shared block is copied
// even if no other map holds it any more, and the copy is not shared. Pointers to values taken
// before the call may then belong to the old block.
Map::Block& Map::own() {
    if (block_ == nullptr) {
        block_ = Block::make(4);
    } else if (block_->shared) {
        Block* copy = Block::copy(*block_, block_->size);
        release();
        block_ = copy;
    }
    return *block_;
}

std::size_t Map::size() const noexcept { return block_ != nullptr ? block_->size : 0; }

void Map::reserve(std::size_t count) {
    Block& block = own();
    if (count > block.capacity) block_ = block.grown(count);
}

void Map::clear() noexcept { release(); }

// Returns size() when the key is missing. The search runs in order and skips keys that are not
// text.
std::size_t Map::index_of(std::string_view key) const noexcept {
    const std::size_t n = size();
    if (n == 0) return 0;
    const Value* keys = block_->key_data();
    for (std::size_t i = 0; i < n; ++i)
        if (const auto* text = keys[i].get_string(); text && *text == key) return i;
    return n;
}

const Value* Map::find(std::string_view key) const noexcept {
    const std::size_t i = index_of(key);
    return i < size() ? block_->values() + i : nullptr;
}

Value* Map::find(std::string_view key) {
    const std::size_t i = index_of(key);
    if (i >= size()) return nullptr;
    // The search comes before own(), so that a miss does not copy a shared block. The index stays
    // right because a copy keeps the order.
    return own().values() + i;
}

const Value* Map::find(const Value& key) const noexcept {
    const std::size_t n = size();
    for (std::size_t i = 0; i < n; ++i)
        if (block_->key_data()[i] == key) return block_->values() + i;
    return nullptr;
}

Value& Map::set(std::string_view key, Value value) {
    if (auto* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    return append_key(key, std::move(value));
}

Value& Map::set(Value key, Value value) {
    // The cast picks the const lookup. The position is kept as an index, since own() may replace
    // the block that existing points into.
    if (const Value* existing = static_cast<const Map*>(this)->find(key)) {
        const std::ptrdiff_t at = existing - block_->values();
        Value& slot = own().values()[at];
        slot = std::move(value);
        return slot;
    }
    return append(std::move(key), std::move(value));
}

const Value* Map::find(const char* key) const noexcept { return find(std::string_view(key)); }
Value* Map::find(const char* key) { return find(std::string_view(key)); }
const Value* Map::find(const std::string& key) const noexcept { return find(std::string_view(key)); }
Value* Map::find(const std::string& key) { return find(std::string_view(key)); }
Value& Map::set(const char* key, Value value) { return set(std::string_view(key), std::move(value)); }
Value& Map::set(const std::string& key, Value value) { return set(std::string_view(key), std::move(value)); }

namespace {

// Turns a key into a Value at the moment it is stored in a table. When an existing table already
// has the key, no Value is built from text.
Value key_value(Value&& key) { return std::move(key); }
Value key_value(std::string_view key) { return Value(key); }

}  // namespace

// Adds an entry without looking for a duplicate. Say one map gets x then y: it starts a table and
// extends it in place to x, y. A second map on the thread that gets x finds that table and shares
// it, and its y is already there, so just the value is stored. If the second map then adds z, the
// table is not its alone, and it takes a new table x, y, z.
template <class Key>
Value& Map::append_key(Key&& key, Value value) {
    Block* block = &own();
    // A full block at least doubles: 4, 8, 16. Both the member and the local pointer are updated,
    // because grown() frees the old block.
    if (block->size == block->capacity) block_ = block = block->grown(std::max<std::size_t>(4, block->size * 2));
    const std::size_t at = block->size;
    Keys* keys = block->keys;
    // the table's next key is this one (a copy of a map of the same shape): share it
    const bool next = keys != nullptr && keys->keys.size() > at && Keys::Recent::same_key(keys->keys[at], key);
    if (!next) {
        Keys::Recent& recent = Keys::Recent::mine();
        // A table that ends exactly here and is this map's alone can simply be extended, which
        // saves searching the recent ones.
        const bool growing = keys != nullptr && keys->keys.size() == at && keys->alone();
        // a map of a shape made before on this thread takes that map's table
        if (Keys* made = growing ? nullptr : recent.find(keys, at, key)) {
            // The found table has the same first keys and this key next, so exchanging the tables
            // changes none of the entries so far.
            Keys::drop(std::exchange(block->keys, made));
        } else {
            if (keys == nullptr || !keys->alone()) {
                auto* fresh = new Keys;
                fresh->keys.reserve(block->capacity);
                if (keys != nullptr) fresh->keys.assign(keys->keys.begin(), keys->keys.begin() + static_cast<std::ptrdiff_t>(at));
                Keys::drop(std::exchange(block->keys, fresh));
                keys = fresh;
                if (at < Keys::Recent::kMaxKeys) recent.keep(fresh);
            } else if (at == Keys::Recent::kMaxKeys) {
                // The 65th key is about to be added, which takes the table past the size worth
                // keeping, so the list lets go of it.
                recent.forget_table(keys);
            }
            // A table left to this map alone may still have keys of a longer map that is gone.
            // With keys a, b, c and a map of size 1 that adds d, b and c are cut and the table
            // becomes a, d.
            keys->keys.resize(at);
            keys->keys.push_back(key_value(std::forward<Key>(key)));
        }
    }
    // The value comes after its key and the size goes up last, so the size does not count an entry
    // whose key or value is not yet in place.
    new (block->values() + at) Value(std::move(value));
    ++block->size;
    return block->values()[at];
}

Value& Map::append(Value key, Value value) { return append_key(std::move(key), std::move(value)); }

Value& Map::operator[](std::string_view key) {
    if (auto* existing = find(key)) return *existing;
    // A missing key is added with a null value, so reading through this operator can change the
    // map.
    return append_key(key, Value());
}

bool Map::erase(std::string_view key) {
    const std::size_t at = index_of(key);
    if (at >= size()) return false;
    Block& block = own();
    Value* values = block.values();
    // Later values move down by one to keep the order, so pointers to them no longer name the same
    // entries.
    for (std::size_t i = at; i + 1 < block.size; ++i) values[i] = std::move(values[i + 1]);
    values[--block.size].~Value();
    if (!block.keys->alone()) {
        auto* fresh = new Keys;
        // The size has already gone down, so one more key is copied: the erased one, removed just
        // below. Erasing b from a, b, c copies three keys and leaves a, c, while other maps keep
        // their table.
        fresh->keys.assign(block.keys->keys.begin(), block.keys->keys.begin() + block.size + 1);
        Keys::drop(std::exchange(block.keys, fresh));
    }
    block.keys->keys.erase(block.keys->keys.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

Map::iterator Map::begin() {
    if (block_ == nullptr) return {};
    // Iterators that can write need a block of the map's own. Whichever of begin() and end() runs
    // first makes the copy, and the other then finds that same block.
    Block& block = own();
    return {block.key_data(), block.values()};
}

Map::iterator Map::end() {
    if (block_ == nullptr) return {};
    Block& block = own();
    return {block.key_data() + block.size, block.values() + block.size};
}

Map::const_iterator Map::begin() const noexcept {
    if (block_ == nullptr) return {};
    return {block_->key_data(), block_->values()};
}

Map::const_iterator Map::end() const noexcept {
    if (block_ == nullptr) return {};
    return {block_->key_data() + block_->size, block_->values() + block_->size};
}

// Order counts: maps with the same entries in a different order are not equal. Copies that share a
// block are equal without comparing entries.
bool operator==(const Map& a, const Map& b) {
    if (a.block_ == b.block_) return true;
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n == 0) return true;
    const Value* ak = a.block_->key_data();
    const Value* bk = b.block_->key_data();
    const Value* av = a.block_->values();
    const Value* bv = b.block_->values();
    for (std::size_t i = 0; i < n; ++i)
        if (!(ak[i] == bk[i]) || !(av[i] == bv[i])) return false;
    return true;
}

template <class T>
void Value::box(Kind kind, T&& value) {
    box_ = new BoxOf<std::remove_cvref_t<T>>(std::forward<T>(value));
    // Set after the allocation: if that throws, the value still has the null kind from the
    // constructor it delegates to, and its destructor has no box to drop.
    kind_ = kind;
}

Value::Value(std::string s) : Value() { box(Kind::string, std::move(s)); }
Value::Value(std::string_view s) : Value() { box(Kind::string, std::string(s)); }
Value::Value(const char* s) : Value() { box(Kind::string, std::string(s)); }
Value::Value(Bytes b) : Value() { box(Kind::bytes, std::move(b)); }
Value::Value(Int32List l) : Value() { box(Kind::int32_list, std::move(l)); }
Value::Value(Int64List l) : Value() { box(Kind::int64_list, std::move(l)); }
Value::Value(Float32List l) : Value() { box(Kind::float32_list, std::move(l)); }
Value::Value(Float64List l) : Value() { box(Kind::float64_list, std::move(l)); }
Value::Value(List l) : Value() { box(Kind::list, std::move(l)); }

namespace {

// Calls `f` with the boxed contents' type for a boxed kind.
template <class F>
decltype(auto) with_box_type(Kind kind, F&& f) {
    // Must be called with boxed kinds only, since the default branch treats whatever is left as a
    // list.
    switch (kind) {
    case Kind::string: return f(std::type_identity<std::string>{});
    case Kind::bytes: return f(std::type_identity<Bytes>{});
    case Kind::int32_list: return f(std::type_identity<Int32List>{});
    case Kind::int64_list: return f(std::type_identity<Int64List>{});
    case Kind::float32_list: return f(std::type_identity<Float32List>{});
    case Kind::float64_list: return f(std::type_identity<Float64List>{});
    default: return f(std::type_identity<List>{});
    }
}

}  // namespace

// Expects kind_ and box_ to be copied from the other value already. A box that was opened for
// changes gets a copy of its contents instead of another reference, as the pointer handed out by
// changing() could still alter it.
void Value::share(const Value& other) {
    if (!other.box_->changed) {
        box_->references.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    with_box_type(kind_, [&]<class T>(std::type_identity<T>) {
        box_ = new BoxOf<T>(static_cast<const BoxOf<T>*>(other.box_)->value);
    });
}

void Value::drop() noexcept {
    if (box_->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The box is held through its base type, so the kind is needed to delete it as what it really
    // is. The caller must then replace or abandon box_.
    with_box_type(kind_, [&]<class T>(std::type_identity<T>) { delete static_cast<BoxOf<T>*>(box_); });
}

// Gives a pointer for changing the contents, or null if the kind differs. T must be the type that
// belongs to the kind. If other values hold the box, this one first copies the contents and lets
// go of the old box, so the others do not see the change.
template <class T>
T* Value::changing(Kind kind) {
    if (kind_ != kind) return nullptr;
    auto* held = static_cast<BoxOf<T>*>(box_);
    if (held->references.load(std::memory_order_acquire) != 1) {
        auto* own = new BoxOf<T>(held->value);
        drop();
        box_ = held = own;
    }
    // Stays set for the life of the box, so later copies of this value do not share it.
    held->changed = true;
    return &held->value;
}

// The template's body is visible in this source alone, so each type that other code changes needs
// a line here.
template std::string* Value::changing<std::string>(Kind);
template List* Value::changing<List>(Kind);

std::optional<std::int64_t> Value::get_int() const noexcept {
    switch (kind_) {
    case Kind::int32: return int32_;
    case Kind::int64: return int64_;
    case Kind::uint64:
        // An unsigned number up to 9223372036854775807 fits; a larger one gives no result instead
        // of turning negative.
        if (uint64_ <= std::uint64_t{INT64_MAX}) return static_cast<std::int64_t>(uint64_);
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<double> Value::get_number() const noexcept {
    if (kind_ == Kind::real) return real_;
    if (auto n = get_int()) return static_cast<double>(*n);
    // Reached for unsigned numbers that get_int() refused. Whole numbers beyond 2^53 may be
    // rounded in a double: 9007199254740993 becomes 9007199254740992.
    if (kind_ == Kind::uint64) return static_cast<double>(uint64_);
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

// Compares bits and not numbers, so a NaN equals an identical NaN, while 0.0 and -0.0 differ. The
// empty case is split off because memcmp must not get null pointers.
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    // Kinds must match before contents are compared, so an int32 5 and an int64 5 are not equal,
    // nor do they match as map keys.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case Kind::null: return true;
    case Kind::boolean: return a.boolean_ == b.boolean_;
    case Kind::int32: return a.int32_ == b.int32_;
    case Kind::int64: return a.int64_ == b.int64_;
    case Kind::uint64: return a.uint64_ == b.uint64_;
    // Compared by bits as in same_bits(), which lets a NaN key be found again in a map.
    case Kind::real: return std::bit_cast<std::uint64_t>(a.real_) == std::bit_cast<std::uint64_t>(b.real_);
    case Kind::map: return a.map_ == b.map_;
    case Kind::float32_list: return a.box_ == b.box_ || same_bits(*a.get_float32_list(), *b.get_float32_list());
    case Kind::float64_list: return a.box_ == b.box_ || same_bits(*a.get_float64_list(), *b.get_float64_list());
    default:
        // Values that share a box are equal without looking inside; otherwise the contents are
        // compared, recursing for lists.
        return a.box_ == b.box_ || with_box_type(a.kind_, [&]<class T>(std::type_identity<T>) {
                   return static_cast<const Value::BoxOf<T>*>(a.box_)->value ==
                          static_cast<const Value::BoxOf<T>*>(b.box_)->value;
               });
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
    // Reached when the kind holds a number that is none of the named ones.
    return "unknown";
}

}  // namespace platform::channel
