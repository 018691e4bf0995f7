/*
 * Lists the direct children of one folder as full paths, and returns them only if the folder kept
 * its identity throughout. The identity is read by path, compared with that of the opened
 * descriptor, and read by path again after the listing. A mismatch at either point fails the whole
 * probe, so a caller gets a full list or an error.
 */
#include <ov_scan/probe.hpp>

#include <ov_scan/identity.hpp>
#include <ov_scan/names.hpp>

#include <ov_base/file_mode.hpp>
#include <ov_base/paths.hpp>
#include <ov_base/utf8.hpp>

#include <sys/stat.h>

#include "ov_scan/exclusions.hpp"

namespace ov_scan {

std::expected<std::vector<std::string>, Error> probe_directory(std::string_view path) {
    if (excluded(path))
        return std::unexpected(
            Error::make(ErrorKind::PermissionDenied, "Cloud-provider or Photos-library contents are excluded"));
    auto before = read_identity(path);
    if (!before) return std::unexpected(before.error());
    if (!ov_base::is_directory(before->mode) || before->dataless())
        return std::unexpected(Error::make(ErrorKind::PermissionDenied, "Unsafe scan root"));

    auto opened = open_absolute_with_parents(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->descriptor.get();
    auto current = identity_fd(fd);
    if (!current) return std::unexpected(current.error());
    const Error changed = Error::make(ErrorKind::InvalidData, "Probe root changed");
    if (*current != *before) return std::unexpected(changed);

    auto names = Names::create(fd, false);
    if (!names) return std::unexpected(names.error());
    std::vector<std::string> children;
    for (;;) {
        auto name = names->next();
        if (!name) return std::unexpected(name.error());
        // An empty name marks the end of the listing; read errors have already returned above.
        if (!*name) break;
        // Tested before the push, so exactly kProbeMaxChildren entries pass, and one more fails
        // the probe instead of cutting the list short.
        if (children.size() >= kProbeMaxChildren)
            return std::unexpected(Error::make(ErrorKind::OutOfMemory, "Folder probe exceeds metadata budget"));
        if (!ov_base::valid_utf8(**name))
            return std::unexpected(Error::make(ErrorKind::InvalidData, "A filename has unsupported text encoding"));
        children.push_back(ov_base::paths::join(path, **name));
    }

    auto after = read_identity(path);
    if (!after) return std::unexpected(after.error());
    if (*after != *before) return std::unexpected(changed);
    return children;
}

}  // namespace ov_scan
