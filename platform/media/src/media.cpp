#include <platform/media/media.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <mutex>
#include <string_view>

namespace platform::media {
namespace {

Error av_error(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) != 0) return Error{"Media error " + std::to_string(code)};
    return Error{text};
}

struct FormatDeleter {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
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

TrackKind kind_of(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: return TrackKind::video;
        case AVMEDIA_TYPE_AUDIO: return TrackKind::audio;
        default: return TrackKind::other;
    }
}

int no_interrupt(void*) { return 0; }

}  // namespace

Result<std::shared_ptr<const Asset>> Asset::open(const std::string& path, const OpenOptions& options) {
    auto container = open_container(path, options, AVIOInterruptCB{no_interrupt, nullptr});
    if (!container) return std::unexpected(container.error());
    AVFormatContext* context = container->get();
    if (const int found = avformat_find_stream_info(context, nullptr); found < 0)
        return std::unexpected(av_error(found));
    auto asset = std::shared_ptr<Asset>(new Asset());
    asset->path_ = path;
    asset->options_ = options;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream* stream = context->streams[i];
        const AVCodecParameters* parameters = stream->codecpar;
        Track track;
        track.index = static_cast<int>(i);
        track.kind = kind_of(parameters->codec_type);
        track.sample_count = stream->nb_frames > 0 ? stream->nb_frames : 0;
        track.width = parameters->width;
        track.height = parameters->height;
        track.channels = parameters->ch_layout.nb_channels;
        asset->tracks_.push_back(track);
    }
    return std::shared_ptr<const Asset>(std::move(asset));
}

std::vector<Track> Asset::tracks(TrackKind kind) const {
    std::vector<Track> out;
    for (const auto& track : tracks_)
        if (track.kind == kind) out.push_back(track);
    return out;
}

struct Reader::State {
    FormatPtr container;
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVFrame, FrameDeleter> converted;  // the NV12 picture, reused
    std::unique_ptr<SwsContext, ScaleDeleter> scaler;
    std::unique_ptr<SwrContext, ResampleDeleter> resampler;
    std::vector<std::uint8_t> pcm;  // one frame of packed samples, reused
    int stream = -1;
    SampleFormat format = SampleFormat::nv12_video_range;
    std::int64_t expected_packets = 0;
    std::int64_t packets = 0;
    bool flushing = false;
    // Parameters the resampler was made for.
    int pcm_rate = 0;
    int pcm_format = -1;
    AVChannelLayout pcm_layout{};

    ~State() { av_channel_layout_uninit(&pcm_layout); }

    bool convert_video(const AVFrame& source) {
        if (source.width <= 0 || source.height <= 0) return false;
        if (!converted || converted->width != source.width || converted->height != source.height) {
            converted.reset(av_frame_alloc());
            if (!converted) return false;
            converted->format = AV_PIX_FMT_NV12;
            converted->width = source.width;
            converted->height = source.height;
            if (av_frame_get_buffer(converted.get(), 0) < 0) {
                converted.reset();
                return false;
            }
        }
        SwsContext* next = sws_getCachedContext(scaler.release(), source.width, source.height,
                                                static_cast<AVPixelFormat>(source.format), source.width, source.height,
                                                AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
        scaler.reset(next);
        if (!scaler) return false;
        const int rows = sws_scale(scaler.get(), source.data, source.linesize, 0, source.height, converted->data,
                                   converted->linesize);
        return rows == source.height;
    }

    bool convert_audio(const AVFrame& source) {
        if (source.nb_samples <= 0 || source.sample_rate <= 0 || source.ch_layout.nb_channels <= 0) return false;
        if (!resampler || pcm_rate != source.sample_rate || pcm_format != source.format ||
            av_channel_layout_compare(&pcm_layout, &source.ch_layout) != 0) {
            SwrContext* made = nullptr;
            // This libswresample takes the layouts without const; it only reads them.
            auto* layout = const_cast<AVChannelLayout*>(&source.ch_layout);
            if (swr_alloc_set_opts2(&made, layout, AV_SAMPLE_FMT_S16, source.sample_rate,
                                    layout, static_cast<AVSampleFormat>(source.format),
                                    source.sample_rate, 0, nullptr) < 0)
                return false;
            resampler.reset(made);
            if (swr_init(resampler.get()) < 0) {
                resampler.reset();
                return false;
            }
            av_channel_layout_uninit(&pcm_layout);
            if (av_channel_layout_copy(&pcm_layout, &source.ch_layout) < 0) return false;
            pcm_rate = source.sample_rate;
            pcm_format = source.format;
        }
        const int room = swr_get_out_samples(resampler.get(), source.nb_samples);
        if (room < 0) return false;
        pcm.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(source.ch_layout.nb_channels) * 2);
        std::uint8_t* out = pcm.data();
        const int made = swr_convert(resampler.get(), &out, room, const_cast<const std::uint8_t**>(source.extended_data),
                                     source.nb_samples);
        return made >= 0;
    }
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

int Reader::interrupt(void* self) {
    return static_cast<const Reader*>(self)->cancelled_.load(std::memory_order_relaxed) ? 1 : 0;
}

Result<std::shared_ptr<Reader>> Reader::create(const Asset& asset) {
    auto reader = std::shared_ptr<Reader>(new Reader());
    auto container = open_container(asset.path(), asset.options(), AVIOInterruptCB{&Reader::interrupt, reader.get()});
    if (!container) return std::unexpected(container.error());
    reader->state_->container = std::move(*container);
    return reader;
}

bool Reader::can_add_output(const Track& track, SampleFormat format) const {
    const AVFormatContext* context = state_->container.get();
    if (state_->stream >= 0 || track.index < 0 || static_cast<unsigned>(track.index) >= context->nb_streams)
        return false;
    const AVCodecParameters* parameters = context->streams[track.index]->codecpar;
    const bool kind_fits = (format == SampleFormat::nv12_video_range && parameters->codec_type == AVMEDIA_TYPE_VIDEO) ||
                           (format == SampleFormat::linear_pcm && parameters->codec_type == AVMEDIA_TYPE_AUDIO);
    return kind_fits && avcodec_find_decoder(parameters->codec_id) != nullptr;
}

bool Reader::add_output(const Track& track, SampleFormat format) {
    if (!can_add_output(track, format)) return false;
    AVStream* stream = state_->container->streams[track.index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return false;
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = 0;
    // Every damage the decoder can see is an error, never concealed.
    decoder->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
    state_->packet.reset(av_packet_alloc());
    state_->frame.reset(av_frame_alloc());
    if (!state_->packet || !state_->frame) return false;
    for (unsigned i = 0; i < state_->container->nb_streams; ++i)
        state_->container->streams[i]->discard = static_cast<int>(i) == track.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    state_->decoder = std::move(decoder);
    state_->stream = track.index;
    state_->format = format;
    state_->expected_packets = stream->nb_frames > 0 ? stream->nb_frames : 0;
    return true;
}

bool Reader::start_reading() {
    const std::lock_guard lock(status_lock_);
    if (status_ != ReaderStatus::unknown || !state_->decoder) {
        if (status_ == ReaderStatus::unknown) {
            status_ = ReaderStatus::failed;
            error_ = Error{"No output to read"};
        }
        return false;
    }
    status_ = ReaderStatus::reading;
    return true;
}

void Reader::finish(ReaderStatus status, std::optional<Error> error) {
    const std::lock_guard lock(status_lock_);
    if (status_ != ReaderStatus::reading) return;
    status_ = status;
    error_ = std::move(error);
}

std::optional<Sample> Reader::next_sample() {
    if (status() != ReaderStatus::reading) return std::nullopt;
    State& s = *state_;
    for (;;) {
        if (cancelled_.load(std::memory_order_relaxed)) {
            finish(ReaderStatus::cancelled);
            return std::nullopt;
        }
        const int received = avcodec_receive_frame(s.decoder.get(), s.frame.get());
        if (received == 0) {
            const AVFrame& frame = *s.frame;
            Sample sample;
            sample.valid = frame.decode_error_flags == 0 && (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0;
            sample.data_ready = sample.valid && (s.format == SampleFormat::nv12_video_range ? s.convert_video(frame)
                                                                                          : s.convert_audio(frame));
            av_frame_unref(s.frame.get());
            return sample;
        }
        if (received == AVERROR_EOF) {
            // The index promised more than the file held: cut short.
            if (s.expected_packets > 0 && s.packets < s.expected_packets)
                finish(ReaderStatus::failed);
            else
                finish(ReaderStatus::completed);
            return std::nullopt;
        }
        if (received != AVERROR(EAGAIN)) return Sample{};
        if (s.flushing) {
            finish(ReaderStatus::completed);
            return std::nullopt;
        }
        const int read = av_read_frame(s.container.get(), s.packet.get());
        if (read == AVERROR_EOF) {
            s.flushing = true;
            if (avcodec_send_packet(s.decoder.get(), nullptr) < 0) return Sample{};
            continue;
        }
        if (read == AVERROR_EXIT || cancelled_.load(std::memory_order_relaxed)) {
            av_packet_unref(s.packet.get());
            finish(ReaderStatus::cancelled);
            return std::nullopt;
        }
        if (read < 0) {
            finish(ReaderStatus::failed, av_error(read));
            return std::nullopt;
        }
        if (s.packet->stream_index != s.stream) {
            av_packet_unref(s.packet.get());
            continue;
        }
        ++s.packets;
        const bool corrupt = (s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const int sent = corrupt ? AVERROR_INVALIDDATA : avcodec_send_packet(s.decoder.get(), s.packet.get());
        av_packet_unref(s.packet.get());
        if (sent < 0) return Sample{};
    }
}

void Reader::cancel_reading() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

ReaderStatus Reader::status() const {
    const std::lock_guard lock(status_lock_);
    return status_;
}

std::optional<Error> Reader::error() const {
    const std::lock_guard lock(status_lock_);
    return error_;
}

}  // namespace platform::media
