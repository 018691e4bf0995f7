#pragma once
// The one error vocabulary of the engine runtime's components: every
// operation answers a value or one sentence for the user.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ov_store/error.hpp"

namespace ov_ffi {

template <class T = void>
using Outcome = std::expected<T, std::string>;

// A refusal in the caller's own words.
inline std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The one place a store failure becomes the text the caller passes on.
inline std::unexpected<std::string> store_error(const ov_store::StoreError& error) {
    return std::unexpected(error.display());
}

// The same, but a full disk under the database answers `when_full`: the
// caller's own sentence for what that stopped.
inline std::unexpected<std::string> store_error(const ov_store::StoreError& error, std::string_view when_full) {
    return std::unexpected(error.disk_full() ? std::string(when_full) : error.display());
}

namespace detail {
// What OV_TRY and OV_ASSIGN_OR_RETURN return for an error of either kind.
inline std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }
inline std::unexpected<std::string> failure(const ov_store::StoreError& error) { return store_error(error); }
}  // namespace detail

}  // namespace ov_ffi

namespace ov_ffi::runtime {

inline constexpr std::string_view kLockPoisoned = "Engine lock poisoned";
inline constexpr std::string_view kNotInitialized = "Initialize the local engine first";
}  // namespace ov_ffi::runtime

#define OV_CONCAT_INNER_(a, b) a##b
#define OV_CONCAT_(a, b) OV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Outcome or a store answer) as text.
#define OV_TRY(expr)                                                                   \
    do {                                                                               \
        if (auto ov_try_answer_ = (expr); !ov_try_answer_)                             \
            return ::ov_ffi::detail::failure(std::move(ov_try_answer_).error());       \
    } while (false)

// `lhs = *expr`, or returns the error of `expr` as text.
#define OV_ASSIGN_OR_RETURN(lhs, expr) OV_ASSIGN_OR_RETURN_(OV_CONCAT_(ov_answer_, __LINE__), lhs, expr)
#define OV_ASSIGN_OR_RETURN_(answer, lhs, expr)                                          \
    auto answer = (expr);                                                              \
    if (!answer) return ::ov_ffi::detail::failure(std::move(answer).error());          \
    lhs = std::move(*answer)
