/*
 * Gives errors their two readings: a kind with a fixed raw text, and a sentence to show. The kind
 * is found by walking a chain of wrapped system errors from the outside in, where the first
 * inspection issue or permission code decides.
 */
#include "ov_native/error.hpp"

#include <cerrno>

#include <platform/process/process.hpp>

namespace ov_native {

std::string_view raw_text(OVInspectionKind kind) noexcept {
    switch (kind) {
        case OVInspectionKind::permission: return "permission";
        case OVInspectionKind::protected_: return "protected";
        case OVInspectionKind::unsupported: return "unsupported";
        case OVInspectionKind::failed: break;
    }
    return "failed";
}

std::optional<OVInspectionKind> inspection_kind_from_raw(std::string_view text) noexcept {
    // Comparing against raw_text keeps one spelling for both directions; a kind left out of this
    // list could be written but not read back.
    for (auto kind : {OVInspectionKind::permission, OVInspectionKind::protected_, OVInspectionKind::unsupported,
                      OVInspectionKind::failed})
        if (raw_text(kind) == text) return kind;
    return std::nullopt;
}

std::string Error::description() const {
    if (const auto* e = as<OVError>()) return e->message;
    if (const auto* e = as<OVInspectionIssue>()) return e->message;
    const auto& system = std::get<SystemError>(value_);
    return platform::process::Error{system.operation, system.code}.text();
}

OVInspectionKind inspection_kind(const Error& error) noexcept {
    // A chain of wrapped errors is built from the inside out, so it ends.
    for (const Error* current = &error; current != nullptr;) {
        if (const auto* issue = current->as<OVInspectionIssue>()) return issue->kind;
        const auto* system = current->as<SystemError>();
        if (system == nullptr) break;
        // An EIO that wraps an EACCES still answers permission: the first code does not match, so
        // the loop moves on to the underlying error.
        if (system->code == EACCES || system->code == EPERM) return OVInspectionKind::permission;
        current = system->underlying.get();
    }
    return OVInspectionKind::failed;
}

}  // namespace ov_native
