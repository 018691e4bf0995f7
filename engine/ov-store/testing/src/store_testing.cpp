/*
 * Runs SQL text directly on a store's own database connection, reporting failure through the
 * Result.
 */
#include "ov_store/testing.hpp"

#include <string>

#include "store_impl.hpp"

namespace ov_store::testing {

Result<void> exec(const Store& store, std::string_view sql) {
    return sql::exec(StoreAccess::db(store), std::string(sql).c_str());
}

}  // namespace ov_store::testing
