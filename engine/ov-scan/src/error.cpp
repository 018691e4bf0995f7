/*
 * Builds errors from a system error number or from a kind with its own sentence, and gives their
 * text.
 */
#include <ov_scan/error.hpp>

#include <ov_base/os_error.hpp>

#include <cerrno>

namespace ov_scan {

Error Error::os(int error_number) {
    Error e;
    e.os_code_ = error_number;
    switch (error_number) {
        case ENOENT: e.kind_ = ErrorKind::NotFound; break;
        case EACCES:
        case EPERM: e.kind_ = ErrorKind::PermissionDenied; break;
        case EEXIST: e.kind_ = ErrorKind::AlreadyExists; break;
        case EINVAL: e.kind_ = ErrorKind::InvalidInput; break;
        case EINTR: e.kind_ = ErrorKind::Interrupted; break;
        case ENOMEM: e.kind_ = ErrorKind::OutOfMemory; break;
        case ENOTDIR: e.kind_ = ErrorKind::NotADirectory; break;
        case ELOOP: e.kind_ = ErrorKind::FilesystemLoop; break;
        // The number is kept as well, so text() still describes an error that has no kind of its
        // own.
        default: e.kind_ = ErrorKind::Other; break;
    }
    return e;
}

Error Error::make(ErrorKind kind, std::string message) {
    Error e;
    e.kind_ = kind;
    e.message_ = std::move(message);
    return e;
}

std::string Error::text() const {
    // A code of 0 stands for an error that carries its own sentence; other texts are looked up at
    // each call.
    if (os_code_ == 0) return message_;
    return ov_base::os_error_text(os_code_);
}

}  // namespace ov_scan
