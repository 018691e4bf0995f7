// Byte paths compared component by component, never resolved against the disk.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_core::paths {

enum class ComponentKind : unsigned char { Root, Current, Parent, Normal };

struct Component {
    ComponentKind kind;
    std::string_view name;  // the bytes of a Normal component; "/", "." or ".." otherwise

    friend bool operator==(const Component& a, const Component& b) {
        return a.kind == b.kind && a.name == b.name;
    }
};

// Splits a path: a leading "/" gives Root; repeated and trailing separators give
// nothing; "." is kept only as the first component of a relative path.
// The views point into `path`.
std::vector<Component> components(std::string_view path);

bool is_absolute(std::string_view path);
bool has_parent_component(std::span<const Component> parts);

bool equal(std::string_view a, std::string_view b);
// True when `base`'s components lead `path`'s (the path lies under or at base).
bool under_or_at(std::string_view path, std::string_view base);
bool starts_with(std::span<const Component> parts, std::span<const Component> base);
bool ends_with(std::span<const Component> parts, std::span<const Component> tail);

// The components left after removing `base` from the front, or none when the
// path does not lie under or at base.
std::optional<std::vector<Component>> strip_prefix(std::string_view path, std::string_view base);

// Names joined by "/" (no leading separator), the text form of a relative remainder.
std::string join_names(std::span<const Component> parts);

bool valid_utf8(std::string_view bytes);
// UTF-8 decoding with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ov_core::paths
