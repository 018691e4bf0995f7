/*
 * Runs an external tool with a trimmed environment and a time limit, and hands back its exit
 * status and a bounded amount of its output. The child writes standard output and standard error
 * into one freshly created file instead of a pipe, so the parent only polls for the exit and reads
 * the file afterwards. The file's owner is a local object whose destructor removes it, which is
 * why the error paths simply return. A child still running at the deadline, or one that cannot be
 * polled, is stopped and reaped before the error is returned.
 */
#include "ov_base/utf8.hpp"
#include "ov_native/command_runner.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/process.hpp>

#include "uuid.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ov_native {
namespace {

namespace pfs = platform::fs;
namespace pp = platform::process;

Error system_error(std::string operation, int code) { return SystemError{std::move(operation), code, nullptr}; }
Error system_error(const pp::Error& error) { return SystemError{error.operation, error.code, nullptr}; }

// What the tool may see of our environment; nothing else of it reaches it.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Builds the environment in three layers: inherited variables from a short list, fixed settings,
// then the caller's entries, which win over both. PATH is not inherited, so tools are looked up
// the same way whatever started the program.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = variable_name(text);
        if (name == "HOME" || name == "USER" || name == "LANG" || name == "TMPDIR" || name.starts_with("LC_"))
            out.emplace_back(text);
    }
    for (const char* fixed :
         {"PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null", "PIP_DISABLE_PIP_VERSION_CHECK=1", "UV_NO_PROGRESS=1"})
        out.emplace_back(fixed);
    for (const auto& entry : extra) {
        // Dropping the earlier entry first keeps one value per name: an extra "PATH=/x" replaces
        // the fixed PATH, and of two extras with the same name the later one stays.
        std::erase_if(out, [&](const std::string& e) { return variable_name(e) == variable_name(entry); });
        out.push_back(entry);
    }
    return out;
}

// The output file, removed (by name, relative to its folder) on every way
// out, unless the name no longer leads to the file that was created.
struct OutputFile {
    pfs::UniqueFd folder;
    pfs::UniqueFd file;
    std::string name;
    ~OutputFile() {
        // Without a file nothing was created here, so a failed exclusive create leaves the
        // existing file of that name alone.
        if (!file.valid()) return;
        // Both statuses are taken while the descriptor is still open: that keeps the inode from
        // being freed and its number given to another file.
        const auto created = pfs::status_fd(file.get());
        const auto named = pfs::status_at(folder.get(), name);
        file.reset();
        if (created && named && created->device == named->device && created->inode == named->inode)
            (void)pfs::unlink_at(folder.get(), name);
    }
};

// SIGTERM to the group, the grace for the child to end, then SIGKILL to the
// group (descendants included) and the reap.
void stop(pp::Child& child, const CommandOptions& options) {
    (void)child.signal_group(SIGTERM);
    const auto until = std::chrono::steady_clock::now() + options.terminate_grace;
    for (;;) {
        auto exit = child.poll_exit();
        // Leaves the loop when polling fails, the child has ended or the grace is over; in all
        // three cases the group is still killed below.
        if (!exit || *exit || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::milliseconds>(options.poll_interval, std::chrono::milliseconds(10)));
    }
    child.kill();
    (void)child.wait();
}

}  // namespace

std::string temporary_folder() {
    const char* value = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (value != nullptr && *value != '\0') return value;
    return "/tmp";
}

Result<CommandOutput> run_command(const std::string& executable, const std::vector<std::string>& arguments,
                                  const CommandOptions& options) {
    OutputFile output;
    const std::string folder = options.temporary_folder.empty() ? temporary_folder() : options.temporary_folder;
    auto opened = pfs::open_directory_at(AT_FDCWD, folder);
    if (!opened) return std::unexpected(system_error("open " + folder, opened.error().value));
    output.folder = std::move(*opened);
    std::string name = options.output_name;
    if (name.empty()) {
        auto uuid = new_uuid();
        if (!uuid) return std::unexpected(system_error("RAND_bytes", EIO));
        name = "orvane-tool-" + *uuid;
    }
    // Others may write to the folder: never reuse or follow what is there.
    auto created =
        pfs::open_no_follow(output.folder.get(), name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!created) return std::unexpected(system_error("create " + name, created.error().value));
    output.file = std::move(*created);
    output.name = std::move(name);

    pp::SpawnOptions spawn;
    spawn.program = executable;
    spawn.arguments = arguments;
    spawn.environment = child_environment(options.environment);
    spawn.input = pp::Stdio::Null;
    spawn.output = pp::Stdio::Descriptor;
    spawn.errors = pp::Stdio::Descriptor;
    spawn.descriptor = output.file.get();
    auto child = pp::spawn(spawn);
    if (!child) return std::unexpected(system_error(child.error()));

    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    pp::ExitStatus status;
    for (;;) {
        // Polled before the deadline is looked at, so a child that has already ended is reported
        // by its status even if the time has run out meanwhile.
        auto exit = child->poll_exit();
        if (!exit) {
            stop(*child, options);
            return std::unexpected(system_error(exit.error()));
        }
        if (*exit) {
            // A descendant left running would keep writing into the file.
            (void)child->signal_group(SIGKILL);
            auto reaped = child->wait();
            if (!reaped) return std::unexpected(system_error(reaped.error()));
            status = *reaped;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop(*child, options);
            return std::unexpected(OVError{kCommandTimedOut});
        }
        std::this_thread::sleep_for(options.poll_interval);
    }

    // At most kCommandOutputLimit bytes are taken, read from offset 0 whatever position the
    // child's writes left behind.
    std::string text(kCommandOutputLimit, '\0');
    auto read = pfs::read_at(output.file.get(), text, 0);
    if (!read) return std::unexpected(system_error("read " + output.name, read.error().value));
    text.resize(*read);
    // Output that is not valid UTF-8 is returned as empty text, while the byte count below still
    // tells how much was read.
    if (!ov_base::valid_utf8(text)) text.clear();
    return CommandOutput{status.exited ? status.code : status.signal, std::move(text), *read};
}

}  // namespace ov_native
