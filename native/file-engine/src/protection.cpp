/*
 * Decides whether a path counts as protected. The path is brought to its standard form, its
 * components are tested against excluded names and extensions, and then the whole path is compared
 * with the history, mobile documents and cloud storage locations; the first match settles it. The
 * two flags relax the trash names and the configurable extensions, but not the fixed list of
 * library and disk image extensions.
 */
#include <array>

#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {
namespace {

// Entries must be lower case and without a dot, because they are compared with the folded
// extension.
constexpr std::array<std::string_view, 4> kAlwaysProtected{"photoslibrary", "photolibrary", "sparsebundle",
                                                           "sparseimage"};

bool is_trash(std::string_view component) { return component == ".Trash" || component == ".Trashes"; }

// The path itself or one of its ancestors is in `roots`.
bool within_any(std::string_view path, const TextSet& roots) {
    if (roots.empty()) return false;
    if (roots.contains(path)) return true;
    // Walks up one ancestor at a time: "/a/b/c" tries "/a/b", then "/a". The loop stops at the
    // leading slash, which is why the root is tested separately afterwards.
    for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1))
        if (roots.contains(path.substr(0, slash))) return true;
    return roots.contains(std::string_view("/")) && path.starts_with('/');
}

}  // namespace

bool OVMacEngine::is_protected(std::string_view raw, bool ignoring_trash, bool allowing_generated) const {
    // Judged on the standard form, so ".." can neither step into nor out of
    // a protected place unseen.
    const ov_base::paths::StandardPath standard(raw);
    const std::string_view path = standard.view();
    const bool by_component = ov_base::paths::any_component(path, [&](std::string_view component) {
        // A listed name settles the component at once, without a look at its extension.
        if (settings.excluded_components.contains(component)) return !(ignoring_trash && is_trash(component));
        const std::size_t dot = component.rfind('.');
        // A dot in first place marks a hidden name, not an extension: ".sparseimage" has none,
        // while "Disk.SparseImage" gives "sparseimage".
        if (dot == std::string_view::npos || dot == 0) return false;
        const std::string_view extension = component.substr(dot + 1);
        // Extensions compare lower-cased; on the stack unless absurdly long.
        char stack[64];
        std::string heap;
        char* lower = stack;
        if (extension.size() > sizeof stack) {
            heap.resize(extension.size());
            lower = heap.data();
        }
        for (std::size_t i = 0; i < extension.size(); ++i) {
            const char c = extension[i];
            lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        const std::string_view folded(lower, extension.size());
        for (const auto always : kAlwaysProtected)
            if (folded == always) return true;
        // The fixed list has been tested by now, so neither the flag nor a generated root can lift
        // it. A configurable extension is forgiven if the whole path lies in a generated root.
        if (allowing_generated || !settings.excluded_extensions.contains(folded)) return false;
        return !within_any(path, scan_state.generated_roots);
    });
    if (by_component) return true;
    if (ov_base::paths::inside(path, ov_base::paths::StandardPath(settings.history_path).view())) return true;
    const ov_base::paths::StandardPath mobile(settings.mobile_documents_path);
    // The test for emptiness is needed because every string starts with the empty one, so an empty
    // setting would protect every path.
    if (!mobile.view().empty() && path.starts_with(mobile.view())) return true;
    const ov_base::paths::StandardPath cloud(settings.cloud_storage_path);
    return !cloud.view().empty() && path.starts_with(cloud.view());
}

}  // namespace ov_native
