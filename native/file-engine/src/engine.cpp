#include "ov_native/engine.hpp"

#include <fcntl.h>

#include <cerrno>

#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "paths.hpp"

namespace ov_native {
namespace {

// The application's bundle stands for the folder of the running program.
std::optional<std::string> default_worker_executable() {
    auto program = platform::fs::read_link_at(AT_FDCWD, "/proc/self/exe");
    if (!program || !program->starts_with('/')) return std::nullopt;
    return paths::join(paths::parent(*program), "Contents/Helpers/tarnwell-scan-worker");
}

Result<std::string> trash_unavailable(const std::string&) {
    // Moving to the Trash comes with the cleanup; nothing calls it before.
    return std::unexpected(SystemError{"trash", ENOSYS, nullptr});
}

}  // namespace

OVMacEngine::OVMacEngine(std::string_view home_argument, std::optional<std::string> history_argument,
                         TrashOperation trash_argument)
    : home(paths::standardize(home_argument)),
      history_directory(history_argument ? std::move(*history_argument)
                                         : paths::join(home, "Library/Application Support/Orvane/History")),
      history_path(history_directory),
      mobile_documents_path(paths::join(home, "Library/Mobile Documents")),
      cloud_storage_path(paths::join(home, "Library/CloudStorage")),
      trash_operation(trash_argument ? std::move(trash_argument) : TrashOperation(trash_unavailable)),
      accounting_root(home),
      worker_executable(default_worker_executable()),
      command_runner([](const std::string& executable, const std::vector<std::string>& arguments) {
          return run_command(executable, arguments);
      }) {}

OVMacEngine::~OVMacEngine() = default;

}  // namespace ov_native
