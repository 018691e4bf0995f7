#pragma once
// The values that travel over the channels between the user interface and
// the native side: null, Booleans, 32- and 64-bit integers, reals, text,
// byte and number lists, lists, and maps that keep their insertion order.
// Text is UTF-8 (the codec refuses anything else). Reals compare by their
// bits, so -0.0 differs from 0.0 and a NaN equals the same NaN.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::channel {

enum class Kind : std::uint8_t {
    null,
    boolean,
    int32,
    int64,
    real,
    string,
    bytes,
    int32_list,
    int64_list,
    float32_list,
    float64_list,
    list,
    map,
    // Unsigned 64-bit, kept exact in the user interface's maps; the codec
    // carries it only while it fits the signed range.
    uint64,
};

class Value;
struct MapEntry;
template <bool Const>
class MapIterator;

using Bytes = std::vector<std::uint8_t>;
using Int32List = std::vector<std::int32_t>;
using Int64List = std::vector<std::int64_t>;
using Float32List = std::vector<float>;
using Float64List = std::vector<double>;
using List = std::vector<Value>;

// Entries in insertion order. Lookup is a linear scan: channel maps are
// small, and order matters more than lookup speed. Keys may be any value;
// the text-keyed helpers see only text keys. A decoded map keeps repeated
// keys as sent; `find` answers the first.
//
// A map is one pointer to a block of its values; its keys are held apart,
// in a table that the copies of a map share (and that a map appending the
// same keys in the same order goes on sharing), so that thousands of maps of
// one shape hold their keys once. Iteration gives entries that refer to the
// key and the value in place; a key cannot be changed through them.
template <bool Const>
struct MapEntryRef {
    const Value& key;
    std::conditional_t<Const, const Value&, Value&> value;
};

template <bool Const>
class MapIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = MapEntryRef<Const>;
    using reference = MapEntryRef<Const>;
    using difference_type = std::ptrdiff_t;
    using ValuePointer = std::conditional_t<Const, const Value*, Value*>;
    struct pointer {
        MapEntryRef<Const> entry;
        const MapEntryRef<Const>* operator->() const noexcept { return &entry; }
    };

    MapIterator() noexcept = default;
    MapIterator(const Value* key, ValuePointer value) noexcept : key_(key), value_(value) {}
    // A changing iterator reads as a reading one.
    operator MapIterator<true>() const noexcept
        requires(!Const)
    {
        return {key_, value_};
    }

    reference operator*() const noexcept { return {*key_, *value_}; }
    pointer operator->() const noexcept { return {**this}; }
    reference operator[](difference_type n) const noexcept { return *(*this + n); }
    MapIterator& operator++() noexcept { return *this += 1; }
    MapIterator operator++(int) noexcept {
        MapIterator was = *this;
        ++*this;
        return was;
    }
    MapIterator& operator--() noexcept { return *this -= 1; }
    MapIterator operator--(int) noexcept {
        MapIterator was = *this;
        --*this;
        return was;
    }
    MapIterator& operator+=(difference_type n) noexcept {
        key_ += n;
        value_ += n;
        return *this;
    }
    MapIterator& operator-=(difference_type n) noexcept { return *this += -n; }
    friend MapIterator operator+(MapIterator it, difference_type n) noexcept { return it += n; }
    friend MapIterator operator+(difference_type n, MapIterator it) noexcept { return it += n; }
    friend MapIterator operator-(MapIterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const MapIterator& a, const MapIterator& b) noexcept {
        return a.value_ - b.value_;
    }
    friend bool operator==(const MapIterator& a, const MapIterator& b) noexcept { return a.value_ == b.value_; }
    friend auto operator<=>(const MapIterator& a, const MapIterator& b) noexcept { return a.value_ <=> b.value_; }

private:
    const Value* key_ = nullptr;
    ValuePointer value_ = nullptr;
};

class Map {
public:
    using iterator = MapIterator<false>;
    using const_iterator = MapIterator<true>;

    Map() noexcept = default;
    Map(std::initializer_list<MapEntry> entries);
    Map(const Map& other);
    Map(Map&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Map& operator=(const Map& other);
    Map& operator=(Map&& other) noexcept;
    ~Map();

    // A map whose entries its copies share until one of them changes: for
    // the same value repeated in many maps (a finding's parent folders).
    // A copy of any other map copies its values (and shares its keys).
    static Map shared(Map entries);
    bool is_shared() const noexcept;

    std::size_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    void reserve(std::size_t count);
    void clear() noexcept;

    const Value* find(std::string_view key) const noexcept;
    Value* find(std::string_view key);
    const Value* find(const Value& key) const noexcept;
    const Value* find(const char* key) const noexcept;
    Value* find(const char* key);
    const Value* find(const std::string& key) const noexcept;
    Value* find(const std::string& key);
    bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

    // Replaces the value of an existing key in place, or appends.
    Value& set(std::string_view key, Value value);
    Value& set(Value key, Value value);
    Value& set(const char* key, Value value);
    Value& set(const std::string& key, Value value);
    // Appends without looking for the key.
    Value& append(Value key, Value value);
    // The value of a text key, appended as null when absent.
    Value& operator[](std::string_view key);
    bool erase(std::string_view key);

    // Changing access to a shared map first takes a copy of its own.
    iterator begin();
    iterator end();
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;

    friend bool operator==(const Map& a, const Map& b);

private:
    struct Keys;
    struct Block;
    // The index of the first text key `key`, or size().
    std::size_t index_of(std::string_view key) const noexcept;
    // The block, made this map's own and unshared first.
    Block& own();
    void release() noexcept;

    Block* block_ = nullptr;  // null when empty and never reserved
};

class Value {
public:
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes,
                                 Int32List, Int64List, Float32List, Float64List, List, Map, std::uint64_t>;

    Value() noexcept = default;
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : storage_(b) {}
    // Signed integers of up to 32 bits (and unsigned up to 16) are int32;
    // wider ones and unsigned 32-bit are int64. Unsigned 64-bit is not
    // accepted implicitly: it may not fit.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
                 (std::is_signed_v<T> || sizeof(T) <= 4))
    Value(T n) noexcept {
        if constexpr ((std::is_signed_v<T> && sizeof(T) <= 4) || (!std::is_signed_v<T> && sizeof(T) <= 2))
            storage_.template emplace<std::int32_t>(static_cast<std::int32_t>(n));
        else
            storage_.template emplace<std::int64_t>(static_cast<std::int64_t>(n));
    }
    Value(double d) noexcept : storage_(d) {}
    Value(float f) noexcept : storage_(static_cast<double>(f)) {}
    Value(std::string s) noexcept : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(Bytes b) noexcept : storage_(std::move(b)) {}
    Value(Int32List l) noexcept : storage_(std::move(l)) {}
    Value(Int64List l) noexcept : storage_(std::move(l)) {}
    Value(Float32List l) noexcept : storage_(std::move(l)) {}
    Value(Float64List l) noexcept : storage_(std::move(l)) {}
    Value(List l) noexcept : storage_(std::move(l)) {}
    Value(Map m) noexcept : storage_(std::move(m)) {}

    // An int64 even when the number fits 32 bits (the codec still writes
    // it in 32 when it fits).
    static Value int64(std::int64_t n) noexcept {
        Value v;
        v.storage_.emplace<std::int64_t>(n);
        return v;
    }

    // An unsigned 64-bit value of its own kind, whatever its size.
    static Value uint64(std::uint64_t n) noexcept {
        Value v;
        v.storage_.emplace<std::uint64_t>(n);
        return v;
    }

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    // int32 or int64.
    bool is_int() const noexcept { return kind() == Kind::int32 || kind() == Kind::int64; }
    bool is_real() const noexcept { return kind() == Kind::real; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_list() const noexcept { return kind() == Kind::list; }
    bool is_map() const noexcept { return kind() == Kind::map; }

    // Each answers null (or none) when the value is of another kind.
    const bool* get_bool() const noexcept { return std::get_if<bool>(&storage_); }
    // An int32 or int64, widened (or an unsigned 64-bit value that fits).
    std::optional<std::int64_t> get_int() const noexcept;
    // A real, or an integer as a real.
    std::optional<double> get_number() const noexcept;
    const std::uint64_t* get_uint64() const noexcept { return std::get_if<std::uint64_t>(&storage_); }
    const double* get_real() const noexcept { return std::get_if<double>(&storage_); }
    const std::string* get_string() const noexcept { return std::get_if<std::string>(&storage_); }
    std::string* get_string() noexcept { return std::get_if<std::string>(&storage_); }
    const Bytes* get_bytes() const noexcept { return std::get_if<Bytes>(&storage_); }
    const Int32List* get_int32_list() const noexcept { return std::get_if<Int32List>(&storage_); }
    const Int64List* get_int64_list() const noexcept { return std::get_if<Int64List>(&storage_); }
    const Float32List* get_float32_list() const noexcept { return std::get_if<Float32List>(&storage_); }
    const Float64List* get_float64_list() const noexcept { return std::get_if<Float64List>(&storage_); }
    const List* get_list() const noexcept { return std::get_if<List>(&storage_); }
    List* get_list() noexcept { return std::get_if<List>(&storage_); }
    const Map* get_map() const noexcept { return std::get_if<Map>(&storage_); }
    Map* get_map() noexcept { return std::get_if<Map>(&storage_); }

    // The value of a text key when this is a map holding it.
    const Value* find(std::string_view key) const noexcept;
    // The text of a key when this is a map holding it as text.
    const std::string* find_string(std::string_view key) const noexcept;

    const Storage& storage() const noexcept { return storage_; }
    Storage& storage() noexcept { return storage_; }

    friend bool operator==(const Value& a, const Value& b);

private:
    Storage storage_;
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// The name of a kind, for messages: "null", "int32", "map", ...
std::string_view kind_name(Kind kind) noexcept;

}  // namespace platform::channel
