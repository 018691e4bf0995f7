#pragma once
// For other components' tests only (library ov_store_testing): the store's
// connection stays private, and this is the one way past it.

#include <string_view>

#include "ov_store/store.hpp"

namespace ov_store::testing {

// Runs `sql` straight on the store's connection, for damage no store call can
// make (a row the store would never write).
Result<void> exec(const Store& store, std::string_view sql);

}  // namespace ov_store::testing
