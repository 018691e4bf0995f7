/*
 * Opens media files and hands them to libav as containers that read through a shared descriptor
 * instead of a path. open_media_file yields the checked descriptor; open_container wraps it in a
 * FileInput, plugs read_file and seek_file into a custom AVIOContext and lets avformat_open_input
 * probe the data. Since a FileInput keeps its own position, containers over one descriptor don't
 * move each other. Ownership ends in FormatPtr, whose deleter releases the container first and the
 * reading context after it.
 */
#include "libav.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <span>

#include <platform/fs/fs.hpp>

namespace platform::media::detail {

Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // A code av_strerror has no description for still yields a usable message, with the bare
    // number in it.
    if (av_strerror(code, text, sizeof text) != 0) return Error{"Media error " + std::to_string(code)};
    return Error{text};
}

// Failures come back as values; libav's own log lines would only be noise.
void quiet_log() {
    // The log level is process-wide, so setting it once covers later containers too; call_once
    // lets several threads arrive here together.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

constexpr int kReadBuffer = 64 * 1024;

// What a reading context reads from: the shared descriptor at its own
// position.
struct FileInput {
    std::shared_ptr<const ov_base::UniqueFd> file;
    // Taken when the container is opened; seeks from the end rely on it, so later growth of the
    // file goes unnoticed.
    std::int64_t size = 0;
    std::int64_t position = 0;
    AVIOInterruptCB interrupt{};
};

int read_file(void* opaque, std::uint8_t* buffer, int size) {
    auto& input = *static_cast<FileInput*>(opaque);
    // Polled before the read, so a cancelled Reader stops at the next buffer refill.
    if (input.interrupt.callback != nullptr && input.interrupt.callback(input.interrupt.opaque) != 0)
        return AVERROR_EXIT;
    if (size <= 0) return 0;
    auto got = platform::fs::read_at(input.file->get(),
                                     std::span(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(size)),
                                     static_cast<std::uint64_t>(input.position));
    if (!got) return AVERROR(got.error().value);
    // libav expects AVERROR_EOF at the end of the data, not a count of zero.
    if (*got == 0) return AVERROR_EOF;
    input.position += static_cast<std::int64_t>(*got);
    return static_cast<int>(*got);
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    auto& input = *static_cast<FileInput*>(opaque);
    // AVSEEK_FORCE is a flag mixed into whence; left in, it would keep the cases below from
    // matching.
    whence &= ~AVSEEK_FORCE;
    std::int64_t base = 0;
    switch (whence) {
        case AVSEEK_SIZE: return input.size;
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = input.position; break;
        case SEEK_END: base = input.size; break;
        default: return AVERROR(EINVAL);
    }
    std::int64_t target = 0;
    // A refused seek leaves the position as it was. With a size of 1000, SEEK_END and -8 give 992;
    // a target past the end is accepted, and the next read reports the end of file.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return AVERROR(EINVAL);
    input.position = target;
    return target;
}

void free_reading(AVIOContext* io) noexcept {
    if (io == nullptr) return;
    delete static_cast<FileInput*>(io->opaque);
    // libav may have replaced the buffer it was given, so the one to free is the context's current
    // one.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

}  // namespace

void FormatDeleter::operator()(AVFormatContext* context) const noexcept {
    if (context == nullptr) return;
    // Fetched before the close, which frees the context but leaves a custom pb to its owner.
    AVIOContext* io = (context->flags & AVFMT_FLAG_CUSTOM_IO) != 0 ? context->pb : nullptr;
    avformat_close_input(&context);
    free_reading(io);
}

Result<std::shared_ptr<const ov_base::UniqueFd>> open_media_file(const std::string& path) {
    // An embedded NUL would end the path early for the system call and name a different file.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(av_error(AVERROR(EINVAL)));
    // Non-blocking, so a FIFO or a device answers at once instead of waiting.
    auto file = platform::fs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::unexpected(av_error(AVERROR(file.error().value)));
    auto status = platform::fs::status_fd(file->get());
    if (!status) return std::unexpected(av_error(AVERROR(status.error().value)));
    // Checked on the open descriptor, so the answer holds for the very file that will be read.
    if (!S_ISREG(status->mode)) return std::unexpected(Error{"Not a regular file"});
    return std::make_shared<const ov_base::UniqueFd>(std::move(*file));
}

Result<FormatPtr> open_container(std::shared_ptr<const ov_base::UniqueFd> file, const OpenOptions& options,
                                 AVIOInterruptCB interrupt) {
    quiet_log();
    if (!file || !file->valid()) return std::unexpected(av_error(AVERROR(EBADF)));
    auto status = platform::fs::status_fd(file->get());
    if (!status) return std::unexpected(av_error(AVERROR(status.error().value)));
    const AVInputFormat* forced = nullptr;
    if (!options.format.empty()) {
        forced = av_find_input_format(options.format.c_str());
        if (forced == nullptr) return std::unexpected(av_error(AVERROR_DEMUXER_NOT_FOUND));
    }
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBuffer));
    if (buffer == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
    auto* input = new FileInput{std::move(file), static_cast<std::int64_t>(status->size), 0, interrupt};
    // From here the reading context carries both buffer and input, and free_reading releases all
    // three together.
    AVIOContext* io = avio_alloc_context(buffer, kReadBuffer, 0, input, read_file, nullptr, seek_file);
    if (io == nullptr) {
        delete input;
        av_free(buffer);
        return std::unexpected(av_error(AVERROR(ENOMEM)));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        free_reading(io);
        return std::unexpected(av_error(AVERROR(ENOMEM)));
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->interrupt_callback = interrupt;
    // A reference inside the file is opened through these, never followed
    // to a URL or to a format outside the list.
    raw->format_whitelist = av_strdup(options.format_whitelist.c_str());
    raw->protocol_whitelist = av_strdup(options.protocol_whitelist.c_str());
    if (raw->format_whitelist == nullptr || raw->protocol_whitelist == nullptr) {
        // This frees the copied whitelists with the context but not pb, hence the separate call.
        avformat_free_context(raw);
        free_reading(io);
        return std::unexpected(av_error(AVERROR(ENOMEM)));
    }
    AVDictionary* dictionary = nullptr;
    av_dict_set(&dictionary, "protocol_whitelist", options.protocol_whitelist.c_str(), 0);
    av_dict_set(&dictionary, "format_whitelist", options.format_whitelist.c_str(), 0);
    // On failure avformat_open_input frees the context, but not a reading
    // context it was given.
    const int opened = avformat_open_input(&raw, nullptr, forced, &dictionary);
    av_dict_free(&dictionary);
    if (opened < 0) {
        free_reading(io);
        return std::unexpected(av_error(opened));
    }
    return FormatPtr(raw);
}

}  // namespace platform::media::detail
