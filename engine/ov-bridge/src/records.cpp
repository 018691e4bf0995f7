// The wire operations of every record, generated from the definition file.

#include "ov_bridge/api/types.hpp"
#include "ov_bridge/api/engine.hpp"
#include "interface_hash.hpp"

// Turns the definition file's field list into encoders: each field becomes one encode call, in the
// order the file lists it, and that order alone is the record's wire layout.
#define OV_RECORD(ns, Name)     \
    namespace ov_bridge::wire { \
    void WireEncode<api::ns::Name>::encode(WireWriter& w, const api::ns::Name& v) {
#define OV_FIELD(Type, field) WireEncode<decltype(v.field)>::encode(w, v.field);
#define OV_RECORD_END(ns, Name) \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"

// Reads the same list back. A record writes no names or separators of its own, so both passes must
// see the fields in one order.
#define OV_RECORD(ns, Name)     \
    namespace ov_bridge::wire { \
    void WireDecode<api::ns::Name>::decode(WireReader& r, api::ns::Name& v) {
#define OV_FIELD(Type, field) WireDecode<decltype(v.field)>::decode(r, v.field);
#define OV_RECORD_END(ns, Name) \
    }                           \
    }
#include "ov_bridge/api/interface_each.hpp"

namespace ov_bridge::api {

std::int32_t content_hash() noexcept { return kInterfaceHash; }

}  // namespace ov_bridge::api
