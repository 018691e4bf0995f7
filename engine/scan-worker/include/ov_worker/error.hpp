#pragma once
// The worker's failure value: one message, written as the error line.

#include <string>

namespace ov_worker {

struct Error {
    std::string message;
};

// The operating system's description of an error number, in the scanner's form.
Error os_error(int error_number);

}  // namespace ov_worker
