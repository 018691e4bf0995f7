#pragma once
// The error values of the native photo and cleanup code: the adapters' own
// cases, and the platform error form that every other failure (an engine
// refusal, a system error) takes on its way to the user interface.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace ov_apple {

class OVAppleError {
public:
    // Case numbers are the error codes of the platform form.
    enum class Case : int {
        unavailable = 0,
        paused = 1,
        timeout = 2,
        invalidImage = 3,
        changedAsset = 4,
        unsupportedMedia = 5,
    };

    static constexpr std::string_view domain = "OrvaneApple.OVAppleError";

    static OVAppleError unavailable(std::string reason) { return {Case::unavailable, std::move(reason)}; }
    static OVAppleError paused(std::string reason) { return {Case::paused, std::move(reason)}; }
    static OVAppleError timeout() { return {Case::timeout, {}}; }
    static OVAppleError invalidImage() { return {Case::invalidImage, {}}; }
    static OVAppleError changedAsset() { return {Case::changedAsset, {}}; }
    static OVAppleError unsupportedMedia() { return {Case::unsupportedMedia, {}}; }

    Case kind() const { return kind_; }
    // Empty for the cases without a reason.
    const std::string& reason() const { return reason_; }
    int code() const { return static_cast<int>(kind_); }

    // `timeout`, or `unavailable("thumbnail_not_local")`; a quote, backslash or
    // control character inside the reason is escaped so the quotes still close.
    std::string description() const;
    // It has no message of its own: the generic sentence for its domain and code.
    std::string localized_description() const;

    friend bool operator==(const OVAppleError&, const OVAppleError&) = default;

private:
    OVAppleError(Case kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Case kind_;
    std::string reason_;
};

// Any other failure, as a domain, a code and the sentence shown to the user.
struct PlatformError {
    std::string domain;
    std::int64_t code = 0;
    std::string localized_description;

    // Error Domain=<domain> Code=<code> "<sentence>"
    std::string description() const;
    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The generic sentence of an error that carries no message of its own.
std::string generic_localized_description(std::string_view domain, std::int64_t code);

// What a failing sink callback or adapter step hands back, unchanged.
using Failure = std::variant<OVAppleError, PlatformError>;

template <class T = void>
using Result = std::expected<T, Failure>;

std::string description(const Failure& failure);
std::string localized_description(const Failure& failure);
// The adapter's own case, when it is one.
const OVAppleError* apple_error(const Failure& failure);

}  // namespace ov_apple
