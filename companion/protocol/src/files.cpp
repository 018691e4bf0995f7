// The companion's private folders and files, and the streaming digest.

#include <fcntl.h>
#include <sys/stat.h>

#include <QThreadPool>

#include <atomic>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "companion_protocol/shared.hpp"
#include "companion_protocol/testing.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_json/ordered.hpp"
#include "ov_json/value.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/ui/services.hpp"

namespace orvane::companion {

namespace fs = platform::fs;
namespace paths = ov_base::paths;

namespace testing {
namespace {
// The fault in force, owned by the innermost ScopedSaveFault; null when none is installed.
const SaveFault* g_save_fault = nullptr;
}
// Remembers the fault installed before, so scopes can nest. The global points into this object,
// which is why it cannot be copied.
ScopedSaveFault::ScopedSaveFault(SaveFault fault) : fault_(std::move(fault)), previous_(g_save_fault) {
    g_save_fault = &fault_;
}
// Puts the outer fault back, which is right only when scopes end in the reverse order of their
// creation.
ScopedSaveFault::~ScopedSaveFault() { g_save_fault = previous_; }

// Answers 0 (no fault) both without an installed fault and for an empty function, which would
// throw if called.
int injected(SaveStep step, const std::string& temporary) {
    return g_save_fault != nullptr && *g_save_fault ? (*g_save_fault)(step, temporary) : 0;
}
}  // namespace testing

namespace {

// Bounds both the read of a file and the parse of its text.
constexpr std::size_t kMaxJsonFileBytes = std::size_t{4} << 20;
// Also sets how often progress is reported: a file of 2.5 MiB gives three reports, at 1048576,
// 2097152 and 2621440 bytes.
constexpr std::size_t kDigestBlock = std::size_t{1} << 20;

// Only joins a relative path to the working folder, or to "/" when that cannot be determined; "."
// and ".." stay in the text.
std::string absolute_text(std::string_view path) {
    if (paths::is_absolute(path)) return std::string(path);
    std::error_code error;
    const auto here = std::filesystem::current_path(error);
    return paths::join(error ? std::string("/") : here.string(), path);
}

// mkdir -p, each new folder with `mode` (narrowed by the umask only).
fs::Result<void> make_each_folder(const std::string& absolute, unsigned mode) {
    // Each pass that reaches the end of a component creates the path up to there. For "/a//b", end
    // = 2 makes "/a", end = 3 is skipped as a doubled separator, and end = 5 makes "/a//b".
    for (std::size_t end = 1; end <= absolute.size(); ++end) {
        if (end != absolute.size() && absolute[end] != '/') continue;
        if (absolute[end - 1] == '/') continue;  // the root, or a doubled separator
        const std::string prefix = absolute.substr(0, end);
        auto made = fs::make_directory_at(AT_FDCWD, prefix, mode);
        // An entry that already exists counts as made and keeps its mode.
        if (!made && made.error().value != EEXIST) return std::unexpected(made.error());
    }
    return {};
}

// Links in the path are followed here, but O_DIRECTORY refuses anything that is not a folder in
// the end.
fs::Result<fs::UniqueFd> open_folder(const std::string& folder) {
    return fs::open_following(folder, O_RDONLY | O_DIRECTORY);
}

// The suffix is 9 characters long, so "host-key.json" matches and a bare "key.json" does not.
bool identity_file(std::string_view name) {
    return name == "paired-host.json" || (name.size() >= 9 && name.substr(name.size() - 9) == "-key.json");
}

}  // namespace

void make_folders(const std::string& folder, unsigned mode) {
    if (auto made = make_each_folder(absolute_text(folder), mode); !made)
        throw FileSystemException("Cannot create folder", folder, made.error().value);
}

std::string normalized_absolute(std::string_view path) { return paths::standardize(absolute_text(path)); }

// Creating is not enough: the umask may narrow a new folder's mode, and an existing folder keeps
// its old one. The mode is therefore set afterwards, through the open descriptor, so it applies to
// the very folder that was opened. Parents that already existed are left as they are.
void _privateDirectory(const std::string& folder) {
    const std::string absolute = absolute_text(folder);
    const auto refuse = [&](int error) { return FileSystemException("Cannot protect local companion storage.", folder, error); };
    if (auto made = make_each_folder(absolute, 0700); !made) throw refuse(made.error().value);
    auto fd = open_folder(absolute);
    if (!fd) throw refuse(fd.error().value);
    if (auto done = fs::change_mode_fd(fd->get(), 0700); !done) throw refuse(done.error().value);
}

void _saveJson(const std::string& file, const nlohmann::json& object) {
    const std::string absolute = absolute_text(file);
    const std::string name(paths::last_component(absolute));
    const auto parent = paths::lexical_parent(absolute);
    // Refused before any folder is created, so a path without a usable file name leaves nothing
    // behind.
    if (name.empty() || name == "." || name == ".." || !parent) throw FileSystemException("Cannot write file", file, EINVAL);
    const std::string folder = parent->empty() ? std::string("/") : std::string(*parent);

    if (auto made = make_each_folder(folder, 0700); !made) throw FileSystemException("Cannot create folder", folder, made.error().value);
    auto dir = open_folder(folder);
    if (!dir) throw FileSystemException("Cannot open folder", folder, dir.error().value);
    save_json_in(dir->get(), folder, name, object);
}

namespace {

void save_text_in(int folder_fd, const std::string& folder, const std::string& name,
                  const std::expected<std::string, std::string>& text, bool sync_folder) {
    // Thrown before the temporary exists, so an object that cannot be written as text leaves the
    // folder untouched.
    if (!text) throw FormatException(text.error());
    // The random part keeps two saves of the same target from sharing a temporary. It lies in the
    // target's own folder because a rename can replace a file atomically only within one file
    // system.
    const std::string temporary = name + "." + platform::ui::uuid_v4() + ".tmp";
    const std::string temporary_path = paths::join(folder, temporary);
    using testing::SaveStep;
    // Runs one step and returns 0 or its error number. An injected fault returns first, so the
    // real operation is then not carried out at all.
    const auto step = [&](SaveStep which, auto&& run) -> int {
        if (int error = testing::injected(which, temporary_path); error != 0) return error;
        auto done = run();
        return done ? 0 : done.error().value;
    };

    fs::UniqueFd fd;
    // A failure here throws directly instead of through `fail`: O_EXCL means this call has created
    // nothing that it would have to remove.
    if (int error = step(SaveStep::create, [&]() -> fs::Result<void> {
            auto opened = fs::open_no_follow(folder_fd, temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (!opened) return std::unexpected(opened.error());
            fd = std::move(*opened);
            return {};
        });
        error != 0)
        throw FileSystemException("Cannot create file", temporary_path, error);

    // From here on a failure removes the temporary, so nothing is left beside the target.
    const auto fail = [&](std::string message, int error) {
        // Closes the file, then removes it. The result of the removal is ignored so that the
        // caller sees the error of the step that failed.
        fd.reset();
        (void)fs::unlink_at(folder_fd, temporary);
        return FileSystemException(std::move(message), temporary_path, error);
    };
    if (int error = step(SaveStep::write, [&] { return fs::write_all(fd.get(), *text); }); error != 0)
        throw fail("Cannot write file", error);
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (int error = step(SaveStep::sync, [&] { return fs::sync_fd(fd.get()); }); error != 0)
        throw fail("Cannot flush file", error);
    // The 0600 given at creation is still subject to the umask; this makes it exact, and does so
    // before the file appears under its final name.
    if (identity_file(name)) {
        if (int error = step(SaveStep::protect, [&] { return fs::change_mode_fd(fd.get(), 0600); }); error != 0)
            throw fail("Cannot protect local identity.", error);
    }
    fd.reset();
    if (int error = step(SaveStep::rename, [&] { return fs::rename_replacing(folder_fd, temporary, folder_fd, name); });
        error != 0)
        throw fail("Cannot rename file", error);
    // The rename itself on disk; the content already is. Past the rename a
    // failure changes nothing: the new record is in place.
    if (sync_folder && testing::injected(SaveStep::folder_sync, temporary_path) == 0) (void)fs::sync_fd(folder_fd);
}

}  // namespace

void save_json_in(int folder_fd, const std::string& folder, const std::string& name, const nlohmann::json& object,
                  bool sync_folder) {
    save_text_in(folder_fd, folder, name, ov_json::dump(object), sync_folder);
}
void save_json_in(int folder_fd, const std::string& folder, const std::string& name,
                  const nlohmann::ordered_json& object, bool sync_folder) {
    save_text_in(folder_fd, folder, name, ov_json::dump(object), sync_folder);
}

// None means only that the file is missing; a missing folder throws.
std::optional<std::string> read_text_file(const std::string& folder, const std::string& name) {
    const std::string path = paths::join(folder, name);
    auto dir = open_folder(absolute_text(folder));
    if (!dir) throw FileSystemException("Cannot open folder", folder, dir.error().value);
    // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO; the
    // regular-file check below then refuses it.
    auto fd = fs::open_no_follow(dir->get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().value == ENOENT) return std::nullopt;
        throw FileSystemException("Cannot open file", path, fd.error().value);
    }
    auto status = fs::status_fd(fd->get());
    if (!status) throw FileSystemException("Cannot read file", path, status.error().value);
    if (!S_ISREG(status->mode)) throw FileSystemException("Cannot read file", path, EINVAL);
    auto text = fs::read_to_end(fd->get(), kMaxJsonFileBytes);
    if (!text) throw FileSystemException("Cannot read file", path, text.error().value);
    return std::move(*text);
}

// A missing file reads as none while a damaged one throws, so a caller can tell a first start from
// a broken record.
std::optional<nlohmann::json> read_json_file(const std::string& folder, const std::string& name) {
    auto text = read_text_file(folder, name);
    if (!text) return std::nullopt;
    auto value = ov_json::parse_value(*text, {.max_bytes = kMaxJsonFileBytes});
    if (!value) throw FormatException(value.error());
    return std::move(*value);
}

// Only a missing file gives false; a missing folder throws, as in read_text_file.
bool remove_file(const std::string& folder, const std::string& name) {
    auto dir = open_folder(absolute_text(folder));
    if (!dir) throw FileSystemException("Cannot open folder", folder, dir.error().value);
    auto removed = fs::unlink_at(dir->get(), name);
    if (!removed) {
        if (removed.error().value == ENOENT) return false;
        throw FileSystemException("Cannot delete file", paths::join(folder, name), removed.error().value);
    }
    return true;
}

// ---- digest ----------------------------------------------------------------------

namespace {

using Progress = std::shared_ptr<const std::function<void(std::int64_t)>>;

// Runs on the worker thread. Unlike read_text_file it follows links and sets no size limit, since
// it holds one block at a time.
std::string digest_file(const std::string& file, const Progress& progress) {
    auto fd = fs::open_following(file, O_RDONLY | O_NONBLOCK);
    if (!fd) throw FileSystemException("Cannot open file", file, fd.error().value);
    auto status = fs::status_fd(fd->get());
    if (!status) throw FileSystemException("Cannot read file", file, status.error().value);
    if (!S_ISREG(status->mode)) throw FileSystemException("Cannot read file", file, EINVAL);
    platform::crypto::Sha256 hash;
    std::vector<char> buffer(kDigestBlock);
    std::int64_t total = 0;
    for (;;) {
        auto got = fs::read_up_to(fd->get(), buffer);
        if (!got) throw FileSystemException("Cannot read file", file, got.error().value);
        if (*got == 0) break;
        if (auto fed = hash.update(std::string_view(buffer.data(), *got)); !fed) throw std::runtime_error(fed.error().message);
        total += static_cast<std::int64_t>(*got);
        // The total is copied into each post, so a report keeps its own number while the loop goes
        // on. The shared pointer keeps the callback alive until the last post has run.
        if (progress) platform::ui::post_to_main([progress, total] { (*progress)(total); });
        // A short block is taken as the end of the file. When the size is an exact multiple of the
        // block, a further read returns 0 and ends the loop without another report.
        if (*got < buffer.size()) break;
    }
    auto digest = hash.finish();
    if (!digest) throw std::runtime_error(digest.error().message);
    return ov_base::to_hex(*digest);
}

}  // namespace

// `work` must not let an exception escape into the thread pool; on_worker catches everything and
// passes it to its task.
void start_on_worker(std::function<void()> work) {
    // The pool's queue is invisible to the thread checker: an atomic handed
    // along orders what the poster wrote before the work that reads it. Only
    // the closure holds it, so it goes with the closure, after the work.
    auto sent = std::make_shared<std::atomic<bool>>();
    sent->store(true, std::memory_order_release);
    QThreadPool::globalInstance()->start([sent = std::move(sent), work = std::move(work)] {
        (void)sent->load(std::memory_order_acquire);
        work();
    });
}

platform::ui::Task<std::string> _fileDigest(std::string file, std::function<void(std::int64_t)> onProgress) {
    // An empty callback becomes a null pointer, and digest_file then posts nothing.
    Progress progress = onProgress ? std::make_shared<const std::function<void(std::int64_t)>>(std::move(onProgress)) : nullptr;
    // Progress and completion are both posted to the main thread, in order,
    // so every progress call runs before the awaiting caller resumes.
    return on_worker<std::string>([file = std::move(file), progress] { return digest_file(file, progress); });
}

}  // namespace orvane::companion
