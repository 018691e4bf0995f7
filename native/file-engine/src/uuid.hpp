#pragma once

#include <ov_base/uuid.hpp>

namespace ov_native {

using ov_base::is_uuid_text;
using ov_base::new_uuid;

}  // namespace ov_native
