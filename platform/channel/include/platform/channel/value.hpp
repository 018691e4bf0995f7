#pragma once
// The values that travel over the channels between the user interface and
// the native side: null, Booleans, 32- and 64-bit integers, reals, text,
// byte and number lists, lists, and maps that keep their insertion order.
// Text is UTF-8 (the codec refuses anything else). Reals compare by their
// bits, so -0.0 differs from 0.0 and a NaN equals the same NaN.

#include <atomic>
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
#include <new>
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
// same keys in the same order goes on sharing, as does a map built entry by
// entry with the keys of one built shortly before it on the same thread), so
// that thousands of maps of one shape hold their keys once. Iteration gives entries that refer to the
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
    // Appends with `key` a Value or text; a text key becomes a Value only
    // when the key table cannot be shared.
    template <class Key>
    Value& append_key(Key&& key, Value value);
    // The block, made this map's own and unshared first.
    Block& own();
    void release() noexcept;

    Block* block_ = nullptr;  // null when empty and never reserved
};

// A value is 16 bytes: numbers and Booleans inline, a map as its one
// pointer, and text and lists in a box that the copies of a value share
// (maps of one shape repeat the same texts). A box is copied before it is
// changed, and once changing access was given out it is no longer shared:
// a pointer from a changing getter never sees another value's change.
class Value {
public:
    Value() noexcept : bits_(0), kind_(Kind::null) {}
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : Value() {
        boolean_ = b;
        kind_ = Kind::boolean;
    }
    // Signed integers of up to 32 bits (and unsigned up to 16) are int32;
    // wider ones and unsigned 32-bit are int64. Unsigned 64-bit is not
    // accepted implicitly: it may not fit.
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> &&
                 (std::is_signed_v<T> || sizeof(T) <= 4))
    Value(T n) noexcept : Value() {
        if constexpr ((std::is_signed_v<T> && sizeof(T) <= 4) || (!std::is_signed_v<T> && sizeof(T) <= 2)) {
            int32_ = static_cast<std::int32_t>(n);
            kind_ = Kind::int32;
        } else {
            int64_ = static_cast<std::int64_t>(n);
            kind_ = Kind::int64;
        }
    }
    Value(double d) noexcept : Value() {
        real_ = d;
        kind_ = Kind::real;
    }
    Value(float f) noexcept : Value(static_cast<double>(f)) {}
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Bytes b);
    Value(Int32List l);
    Value(Int64List l);
    Value(Float32List l);
    Value(Float64List l);
    Value(List l);
    Value(Map m) noexcept : map_(std::move(m)), kind_(Kind::map) {}

    Value(const Value& other) : bits_(other.bits_), kind_(other.kind_) {
        if (holds_box()) share(other);
        else if (kind_ == Kind::map) new (&map_) Map(other.map_);
    }
    Value(Value&& other) noexcept : bits_(0), kind_(other.kind_) { take(other); }
    Value& operator=(const Value& other) {
        if (this != &other) *this = Value(other);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            reset();
            kind_ = other.kind_;
            take(other);
        }
        return *this;
    }
    ~Value() { reset(); }

    // An int64 even when the number fits 32 bits (the codec still writes
    // it in 32 when it fits).
    static Value int64(std::int64_t n) noexcept {
        Value v;
        v.int64_ = n;
        v.kind_ = Kind::int64;
        return v;
    }

    // An unsigned 64-bit value of its own kind, whatever its size.
    static Value uint64(std::uint64_t n) noexcept {
        Value v;
        v.uint64_ = n;
        v.kind_ = Kind::uint64;
        return v;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind() == Kind::null; }
    bool is_bool() const noexcept { return kind() == Kind::boolean; }
    // int32 or int64.
    bool is_int() const noexcept { return kind() == Kind::int32 || kind() == Kind::int64; }
    bool is_real() const noexcept { return kind() == Kind::real; }
    bool is_string() const noexcept { return kind() == Kind::string; }
    bool is_list() const noexcept { return kind() == Kind::list; }
    bool is_map() const noexcept { return kind() == Kind::map; }

    // Each answers null (or none) when the value is of another kind.
    const bool* get_bool() const noexcept { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
    bool* get_bool() noexcept { return kind_ == Kind::boolean ? &boolean_ : nullptr; }
    // An int32 or int64, widened (or an unsigned 64-bit value that fits).
    std::optional<std::int64_t> get_int() const noexcept;
    // A real, or an integer as a real.
    std::optional<double> get_number() const noexcept;
    // The stored number of an int64 (not an int32), to change in place.
    std::int64_t* get_int64() noexcept { return kind_ == Kind::int64 ? &int64_ : nullptr; }
    const std::uint64_t* get_uint64() const noexcept { return kind_ == Kind::uint64 ? &uint64_ : nullptr; }
    const double* get_real() const noexcept { return kind_ == Kind::real ? &real_ : nullptr; }
    const std::string* get_string() const noexcept { return boxed<std::string>(Kind::string); }
    std::string* get_string() { return changing<std::string>(Kind::string); }
    const Bytes* get_bytes() const noexcept { return boxed<Bytes>(Kind::bytes); }
    const Int32List* get_int32_list() const noexcept { return boxed<Int32List>(Kind::int32_list); }
    const Int64List* get_int64_list() const noexcept { return boxed<Int64List>(Kind::int64_list); }
    const Float32List* get_float32_list() const noexcept { return boxed<Float32List>(Kind::float32_list); }
    const Float64List* get_float64_list() const noexcept { return boxed<Float64List>(Kind::float64_list); }
    const List* get_list() const noexcept { return boxed<List>(Kind::list); }
    List* get_list() { return changing<List>(Kind::list); }
    const Map* get_map() const noexcept { return kind_ == Kind::map ? &map_ : nullptr; }
    Map* get_map() noexcept { return kind_ == Kind::map ? &map_ : nullptr; }

    // The value of a text key when this is a map holding it.
    const Value* find(std::string_view key) const noexcept;
    // The text of a key when this is a map holding it as text.
    const std::string* find_string(std::string_view key) const noexcept;

    friend bool operator==(const Value& a, const Value& b);

private:
    struct Box;
    template <class T>
    struct BoxOf;
    template <class T>
    const T* boxed(Kind kind) const noexcept;
    template <class T>
    T* changing(Kind kind);
    template <class T>
    void box(Kind kind, T&& value);
    // Text and lists.
    bool holds_box() const noexcept { return kind_ >= Kind::string && kind_ <= Kind::list; }
    // Called with this value's bits and kind copied from `other`.
    void share(const Value& other);
    // Moves `other`'s contents here (kind already set), leaving it null.
    void take(Value& other) noexcept {
        if (kind_ == Kind::map) {
            new (&map_) Map(std::move(other.map_));
            other.map_.~Map();
        } else {
            bits_ = other.bits_;
        }
        other.bits_ = 0;
        other.kind_ = Kind::null;
    }
    void reset() noexcept {
        if (holds_box()) drop();
        else if (kind_ == Kind::map) map_.~Map();
        kind_ = Kind::null;
        bits_ = 0;
    }
    void drop() noexcept;

    union {
        std::uint64_t bits_;
        bool boolean_;
        std::int32_t int32_;
        std::int64_t int64_;
        std::uint64_t uint64_;
        double real_;
        Box* box_;
        Map map_;
    };
    Kind kind_;
};

struct MapEntry {
    Value key;
    Value value;
    friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

struct Value::Box {
    std::atomic<std::uint32_t> references{1};
    bool changed = false;  // changing access was given out: copies take their own
};

template <class T>
struct Value::BoxOf : Value::Box {
    explicit BoxOf(T v) : value(std::move(v)) {}
    T value;
};

template <class T>
const T* Value::boxed(Kind kind) const noexcept {
    return kind_ == kind ? &static_cast<const BoxOf<T>*>(box_)->value : nullptr;
}

// The name of a kind, for messages: "null", "int32", "map", ...
std::string_view kind_name(Kind kind) noexcept;

}  // namespace platform::channel
