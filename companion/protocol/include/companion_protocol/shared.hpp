#pragma once
// What the companion host and the phone side share: the protocol's error,
// the progress event, the file-system and format errors, the checks on
// texts, the private files and the streaming file digest. The names with a
// leading underscore are the companion's internal routines; they are
// visible so that the host, the phone side and their tests reach them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ui/async.hpp"

namespace orvane::companion {

using Bytes = std::vector<std::uint8_t>;

// The protocol's refusal: a short code and a sentence for the user.
class CompanionException : public std::exception {
public:
    CompanionException(std::string error, std::string message);
    // "CompanionException(<code>): <message>".
    const char* what() const noexcept override { return text_.c_str(); }
    std::string error;
    std::string message;

private:
    std::string text_;
};

// A file-system step that failed: its sentence, the path it concerns and
// the operating system's error number (0 when there is none).
class FileSystemException : public std::exception {
public:
    FileSystemException(std::string message, std::string path, int os_error = 0);
    // "FileSystemException: <message>, path = '<path>'" and the OS error.
    const char* what() const noexcept override { return text_.c_str(); }
    std::string message;
    std::string path;
    int os_error = 0;

private:
    std::string text_;
};

// A text that does not decode as what it should be (JSON, base64).
class FormatException : public std::exception {
public:
    explicit FormatException(std::string message);
    const char* what() const noexcept override { return text_.c_str(); }
    std::string message;

private:
    std::string text_;
};

// An operation called at the wrong moment ("Bad state: " and the message).
class StateError : public std::exception {
public:
    explicit StateError(std::string message);
    const char* what() const noexcept override { return text_.c_str(); }
    std::string message;

private:
    std::string text_;
};

// One progress or status event of the host or the phone side.
struct CompanionEvent {
    std::string state;
    std::string id;  // the transfer or job; empty for the whole host
    std::int64_t completed = 0;
    std::int64_t total = 0;
    std::string message;
    friend bool operator==(const CompanionEvent&, const CompanionEvent&) = default;
};

// The bytes of base64url text (the standard alphabet's "+" and "/" too),
// with or without its padding; FormatException for anything else.
Bytes _unb64(std::string_view text);
// base64url with padding, as every writer in the companion writes it.
std::string _b64(std::span<const std::uint8_t> bytes);

// Equality of two texts in time that depends only on the longer length.
bool _constantEqual(std::string_view a, std::string_view b);

// The value when it is a text of 1 to 80 ASCII letters, digits, "_" and
// "-"; else CompanionException `invalid_id`.
std::string _checkedId(const nlohmann::json& value);
bool is_opaque_id(std::string_view text) noexcept;

// 64 lower-case hexadecimal digits: the SHA-256 of a device's public key.
std::string _peerId(std::span<const std::uint8_t> key);
bool is_peer_id(std::string_view text) noexcept;

// `count` bytes from the secure random source.
Bytes _randomBytes(std::size_t count);

// Creates the folder and its missing parents, each new one with mode 0700,
// then sets the folder itself to exactly 0700. FileSystemException
// "Cannot protect local companion storage." on failure.
void _privateDirectory(const std::string& folder);

// Replaces `file` with the object's JSON text: a new temporary beside it
// (O_EXCL, no link followed, mode 0600), written, flushed, then renamed over
// the target; the temporary is removed on any failure, leaving the target
// as it was. Identity files ("...-key.json", "paired-host.json") are set to
// exactly 0600 before the rename.
void _saveJson(const std::string& file, const nlohmann::json& object);
// The same for `name` in an open folder (`folder` names it in errors): for
// folders reached without following a link. Without `sync_folder` the
// rename reaches the disk with the file system's next commit instead of
// now: the new text is on disk before the rename either way, so the file
// holds the old record or the new one, never a part.
void save_json_in(int folder_fd, const std::string& folder, const std::string& name, const nlohmann::json& object,
                  bool sync_folder = true);
// The same with the object's members in the order they were inserted.
void save_json_in(int folder_fd, const std::string& folder, const std::string& name,
                  const nlohmann::ordered_json& object, bool sync_folder = true);

// A deep copy through the JSON text.
nlohmann::json _snapshot(const nlohmann::json& object);

// The lower-case hexadecimal SHA-256 of a file, read in blocks on a worker
// thread; `onProgress` gets the running byte total after each block, on
// the main thread, before the task completes.
platform::ui::Task<std::string> _fileDigest(std::string file,
                                            std::function<void(std::int64_t)> onProgress = {});

// Runs `work` on a worker thread; the task completes on the main thread
// with its result or failure.
void start_on_worker(std::function<void()> work);
template <class T>
platform::ui::Task<T> on_worker(std::function<T()> work) {
    platform::ui::Completer<T> done;
    start_on_worker([work = std::move(work), done]() mutable {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                done.complete();
            } else {
                done.complete(work());
            }
        } catch (...) {
            done.fail(std::current_exception());
        }
    });
    if constexpr (std::is_void_v<T>) {
        co_await done;
    } else {
        co_return co_await done;
    }
}

// Text length in UTF-16 code units, as the wire counts it.
std::size_t utf16_length(std::string_view text) noexcept;

// The file `name` in the folder `folder` decoded as JSON, or none when it
// does not exist; FileSystemException when it cannot be read,
// FormatException when it is no JSON. Links are not followed inside the
// folder.
std::optional<nlohmann::json> read_json_file(const std::string& folder, const std::string& name);
// The same, the text as it is.
std::optional<std::string> read_text_file(const std::string& folder, const std::string& name);
// Creates the folder and its missing parents with `mode` (narrowed by the
// umask); FileSystemException when one cannot be made.
void make_folders(const std::string& folder, unsigned mode);
// Removes `name` in `folder`; false when it did not exist.
bool remove_file(const std::string& folder, const std::string& name);
// `path` made absolute against the working folder, then without ".", ".."
// and doubled or trailing separators (links are not resolved).
std::string normalized_absolute(std::string_view path);

}  // namespace orvane::companion
