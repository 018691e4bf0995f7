#include "libav.hpp"

#include <mutex>

namespace platform::media::detail {

Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) != 0) return Error{"Media error " + std::to_string(code)};
    return Error{text};
}

// Failures come back as values; libav's own log lines would only be noise.
void quiet_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// The container opened with both whitelists; `interrupt` stops blocking reads.
Result<FormatPtr> open_container(const std::string& path, const OpenOptions& options, AVIOInterruptCB interrupt) {
    quiet_log();
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(av_error(AVERROR(EINVAL)));
    const AVInputFormat* forced = nullptr;
    if (!options.format.empty()) {
        forced = av_find_input_format(options.format.c_str());
        if (forced == nullptr) return std::unexpected(av_error(AVERROR_DEMUXER_NOT_FOUND));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return std::unexpected(av_error(AVERROR(ENOMEM)));
    raw->interrupt_callback = interrupt;
    raw->format_whitelist = av_strdup(options.format_whitelist.c_str());
    raw->protocol_whitelist = av_strdup(options.protocol_whitelist.c_str());
    if (raw->format_whitelist == nullptr || raw->protocol_whitelist == nullptr) {
        avformat_free_context(raw);
        return std::unexpected(av_error(AVERROR(ENOMEM)));
    }
    AVDictionary* dictionary = nullptr;
    av_dict_set(&dictionary, "protocol_whitelist", options.protocol_whitelist.c_str(), 0);
    av_dict_set(&dictionary, "format_whitelist", options.format_whitelist.c_str(), 0);
    const std::string url = "file:" + path;
    // On failure avformat_open_input frees the context itself.
    const int opened = avformat_open_input(&raw, url.c_str(), forced, &dictionary);
    av_dict_free(&dictionary);
    if (opened < 0) return std::unexpected(av_error(opened));
    return FormatPtr(raw);
}

}  // namespace platform::media::detail
