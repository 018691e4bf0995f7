#pragma once
// The memory of an open observation batch.

#include <map>
#include <string>

#include "ov_store/job.hpp"

namespace ov_store {

struct ObservationState {
    // Jobs read or written inside the batch, newest copy first.
    std::map<std::string, Job, std::less<>> jobs;
};

}  // namespace ov_store
