/*
 * Takes the descriptor out of the source before closing the old one, and leaves it open when both
 * numbers match.
 */
#include "ov_base/unique_fd.hpp"

#include <unistd.h>

namespace ov_base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

}  // namespace ov_base
