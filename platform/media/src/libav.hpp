#pragma once
// libav pieces shared by the reader and the exporter.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

#include <ov_base/unique_fd.hpp>
#include <string>

#include <platform/media/media.hpp>

namespace platform::media::detail {

Error av_error(int code);

// Closes the container and the reading context it was given over its file.
struct FormatDeleter {
    void operator()(AVFormatContext* context) const noexcept;
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatDeleter>;

struct CodecDeleter {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct ScaleDeleter {
    void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
struct ResampleDeleter {
    void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};

void quiet_log();

// The media file opened once: its last component never a link, never a
// wait for a FIFO's writer or a device, and a regular file on that very
// descriptor.
Result<std::shared_ptr<const ov_base::UniqueFd>> open_media_file(const std::string& path);

// The container read through `file` (positioned reads, so several
// containers may share it), with both whitelists; `interrupt` stops reads.
Result<FormatPtr> open_container(std::shared_ptr<const ov_base::UniqueFd> file, const OpenOptions& options,
                                 AVIOInterruptCB interrupt);

}  // namespace platform::media::detail
