#pragma once
// The scanner's error value: an operating-system error with its number, or
// one of the scanner's own sentences with a category.

#include <string>

namespace ov_scan {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Interrupted,
    OutOfMemory,
    NotADirectory,
    FilesystemLoop,
    Other,
};

class Error {
public:
    // An operating-system failure; its kind follows from the number.
    static Error os(int error_number);
    static Error make(ErrorKind kind, std::string message);

    ErrorKind kind() const noexcept { return kind_; }
    // The OS error number, 0 for the scanner's own errors.
    int os_code() const noexcept { return os_code_; }
    bool is_os() const noexcept { return os_code_ != 0; }
    // "No such file or directory (os error 2)" for an OS error, the sentence otherwise.
    std::string text() const;

private:
    ErrorKind kind_ = ErrorKind::Other;
    int os_code_ = 0;
    std::string message_;
};

}  // namespace ov_scan
