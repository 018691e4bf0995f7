// Equality, hashes and the wire operations of every record, generated from
// the interface definition.

#include "orvane_engine/api/dto.hpp"

#include "orvane_engine/wire.hpp"

namespace orvane_engine::dto {
namespace {

template <class T>
std::size_t field_hash(const T& v) noexcept {
    return std::hash<T>{}(v);
}
template <class T>
std::size_t field_hash(const List<T>& v) noexcept {
    return v.identity_hash();
}
// An absent value gives a fixed non-zero hash, since a zero would leave no trace in the XOR that
// hash_value builds.
template <class T>
std::size_t field_hash(const std::optional<T>& v) noexcept {
    return v ? field_hash(*v) : 0x9e3779b97f4a7c15ull;
}

}  // namespace
}  // namespace orvane_engine::dto

// The included list expands to one function per record: OV_RECORD opens it, each OV_FIELD adds a
// term and OV_RECORD_END closes it. The leading true lets every field begin with && and makes a
// record without fields equal to any other of its type. The macros are defined anew for each pass,
// so the list must undefine them.
#define OV_RECORD(ns, Name)                                          \
    namespace orvane_engine::ns {                                    \
    bool fields_equal(const Name& a, const Name& b) noexcept {      \
        return true
#define OV_FIELD(Type, field) &&a.field == b.field
#define OV_RECORD_END(ns, Name) \
    ;                           \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"

#define OV_RECORD(ns, Name)                                \
    namespace orvane_engine::ns {                          \
    std::size_t hash_value(const Name& v) noexcept {       \
        using orvane_engine::dto::field_hash;              \
        return std::size_t{0}
#define OV_FIELD(Type, field) ^field_hash(v.field)
#define OV_RECORD_END(ns, Name) \
    ;                           \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"

// Fields are read in the order of the interface definition, with no names or tags between them, so
// this pass and the write pass below must expand the same list.
#define OV_RECORD(ns, Name)                                   \
    namespace orvane_engine::wire {                           \
    void read(Reader& r, orvane_engine::ns::Name& v) {
#define OV_FIELD(Type, field) read(r, v.field);
#define OV_RECORD_END(ns, Name) \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"

#define OV_RECORD(ns, Name)                                   \
    namespace orvane_engine::wire {                           \
    void write(Writer& w, const orvane_engine::ns::Name& v) {
#define OV_FIELD(Type, field) write(w, v.field);
#define OV_RECORD_END(ns, Name) \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"
