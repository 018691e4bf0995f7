#pragma once
// A job row as stored, for the callers that must get past a damaged record.

#include <string>

#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_store {

struct JobRow {
    std::string id;      // the row's key, readable even when its record is not
    Result<Job> record;  // the record, or why it cannot be read
};

}  // namespace ov_store
