#pragma once
// The file engine's errors. Its own sentences travel as OVError, failures
// that need a reason class as OVInspectionIssue, and failures of the system
// as SystemError with their error number and, where one travels, the error
// they wrap.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ov_native {

// `protected` is a keyword, hence the underscore; its raw text stays "protected".
enum class OVInspectionKind : std::uint8_t { permission, protected_, unsupported, failed };

std::string_view raw_text(OVInspectionKind kind) noexcept;
// Exactly the four raw texts, case-sensitive; anything else is no kind.
std::optional<OVInspectionKind> inspection_kind_from_raw(std::string_view text) noexcept;

struct OVError {
    std::string message;
};

struct OVInspectionIssue {
    OVInspectionKind kind = OVInspectionKind::failed;
    std::string message;
};

class Error;

struct SystemError {
    std::string operation;  // "open", "spawn /usr/bin/git", ...
    int code = 0;           // the error number
    std::shared_ptr<const Error> underlying;
};

class Error {
public:
    using Value = std::variant<OVError, OVInspectionIssue, SystemError>;

    Error(OVError e) : value_(std::move(e)) {}
    Error(OVInspectionIssue e) : value_(std::move(e)) {}
    Error(SystemError e) : value_(std::move(e)) {}

    const Value& value() const noexcept { return value_; }
    template <class T>
    const T* as() const noexcept {
        return std::get_if<T>(&value_);
    }
    // The user-facing text: the message alone, or for a system error its
    // standard description, "Permission denied (os error 13)".
    std::string description() const;

private:
    Value value_;
};

template <class T>
using Result = std::expected<T, Error>;

// Why an error keeps something from being inspected: an issue's own kind;
// EACCES or EPERM from the system; else the kind of the error it wraps;
// else failed.
OVInspectionKind inspection_kind(const Error& error) noexcept;

}  // namespace ov_native
