#pragma once
// File-type tests on a `mode` as the file system reports it (st_mode, stx_mode).

#include <cstdint>

namespace ov_base {

inline constexpr std::uint32_t kFileTypeMask = 0170000;
inline constexpr std::uint32_t kRegularFile = 0100000;
inline constexpr std::uint32_t kDirectory = 0040000;
inline constexpr std::uint32_t kSymbolicLink = 0120000;

constexpr std::uint32_t file_type(std::uint32_t mode) noexcept { return mode & kFileTypeMask; }
constexpr bool is_regular_file(std::uint32_t mode) noexcept { return file_type(mode) == kRegularFile; }
constexpr bool is_directory(std::uint32_t mode) noexcept { return file_type(mode) == kDirectory; }
constexpr bool is_symbolic_link(std::uint32_t mode) noexcept { return file_type(mode) == kSymbolicLink; }

}  // namespace ov_base
