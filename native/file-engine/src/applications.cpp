/*
 * Walks the given folders for application bundles and answers with two ways to look one up: a set
 * of bundle identifiers and a map keyed by lower-cased name. The map's keys come from the
 * lower-casing function here, so a caller has to pass its own text through the same function
 * before searching. A bundle whose information cannot be read adds to neither.
 */
#include "applications.hpp"

#include <sys/stat.h>

#include <ov_base/utf8.hpp>
#include <platform/apps/apps.hpp>
#include <utf8proc.h>

#include "directory.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {

std::string lower_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    // Plain ASCII and malformed text take the byte loop, which changes only A to Z and copies
    // other bytes as they are, so the output keeps its length.
    if (ascii || !ov_base::valid_utf8(text)) {
        for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return out;
    }
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    for (utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size()); at < size;) {
        utf8proc_int32_t code = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &code);
        if (used <= 0) break;  // cannot happen for valid UTF-8
        utf8proc_uint8_t encoded[4];
        // The two forms may differ in length: the Kelvin sign takes three bytes, its lower case
        // "k" one. The input therefore advances by the bytes read, not by those written.
        const utf8proc_ssize_t length = utf8proc_encode_char(utf8proc_tolower(code), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
        at += used;
    }
    return out;
}

InstalledApplications installed_applications(const std::vector<std::string>& folders) {
    InstalledApplications out;
    for (const auto& folder : folders) {
        Enumerator entries(ov_base::paths::standardize(folder), {.skip_hidden = true},
                           [](std::string_view, int) { return true; });
        while (auto entry = entries.next()) {
            const std::string_view name = entry->name;
            const std::size_t dot = name.rfind('.');
            // Only the last dot counts: "Foo.app" passes with dot at 3, "Foo.app.bak" fails, and a
            // bare ".app" is refused because no name precedes it.
            if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "app") continue;
            // Nothing inside an application is examined.
            entries.skip_descendants();
            const std::string bundle(entry->path);
            auto info = platform::apps::bundle_info(bundle);
            if (!info) continue;
            out.identifiers.insert(info->identifier);
            const std::string shown = info->display_name ? *info->display_name
                                      : info->name       ? *info->name
                                                         : std::string(name.substr(0, dot));
            out.by_name.insert_or_assign(lower_case(shown), std::pair{info->identifier, bundle});
        }
    }
    return out;
}

}  // namespace ov_native
