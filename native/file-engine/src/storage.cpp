#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>

#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>

namespace ov_native {

StorageRecord OVMacEngine::storage(const std::optional<std::string>& path) const {
    const std::string& target = path ? *path : settings.accounting_root;
    const auto space = platform::fs::volume_space(AT_FDCWD, target);
    StorageRecord record = StorageRecord::object();
    record["totalBytes"] = space ? space->total_bytes : 0;
    record["freeBytes"] = space ? space->available_bytes : 0;
    record["volumePath"] = target;
    // a volume of no size (a file system that does not answer statfs) tells nothing of its room
    record["bytesKnown"] = space.has_value() && space->total_bytes != 0;
    record["accountingScope"] = "singleVolume";
    if (const auto identity = OVIdentity::read(target)) record["volumeId"] = identity->device;
    return record;
}

Result<StorageRecord> OVMacEngine::measure_storage(const std::optional<std::string>& path) {
    if (!path) return storage();
    const std::string folder = ov_base::paths::standardize(*path);
    if (auto checked = check_path(folder, true, false); !checked) return std::unexpected(std::move(checked.error()));
    auto identity = OVIdentity::read(folder);
    if (!identity) return std::unexpected(std::move(identity.error()));
    // The folder's path travels in the record; one that is not UTF-8 would not arrive intact.
    if (!S_ISDIR(identity->mode) || !platform::fs::access_at(AT_FDCWD, folder, R_OK) || !ov_base::valid_utf8(folder))
        return std::unexpected(OVError{"Select a readable folder for volume measurement"});
    settings.accounting_root = folder;
    return storage();
}

}  // namespace ov_native
