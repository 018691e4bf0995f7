// Expands the definition file with the OV_ macros the includer defined (the
// others expand to nothing), then undefines them all. Include it once per
// expansion; it has no include guard on purpose.

#ifndef OV_ENUM
#define OV_ENUM(...)
#endif
#ifndef OV_ENUM_VALUE
#define OV_ENUM_VALUE(...)
#endif
#ifndef OV_ENUM_END
#define OV_ENUM_END(...)
#endif
#ifndef OV_RECORD
#define OV_RECORD(...)
#endif
#ifndef OV_FIELD
#define OV_FIELD(...)
#endif
#ifndef OV_RECORD_END
#define OV_RECORD_END(...)
#endif
#ifndef OV_FUNCTION
#define OV_FUNCTION(...)
#endif
#ifndef OV_CONSTANT
#define OV_CONSTANT(...)
#endif

#include "ov_bridge/api/interface.def"

#undef OV_ENUM
#undef OV_ENUM_VALUE
#undef OV_ENUM_END
#undef OV_RECORD
#undef OV_FIELD
#undef OV_RECORD_END
#undef OV_FUNCTION
#undef OV_CONSTANT
