/*
 * Converts one opened media file into a new MP4 with HEVC-style video and AAC audio, on a thread
 * of its own. Creation opens the input and its decoders and finds the encoders, so an unsuitable
 * asset is refused before any output exists. The run then creates the file, sets up encoders and
 * streams, writes the header, and pulls packets through decoder, scaler or resampler, encoder and
 * muxer. At the end of input each stage is flushed in that same order before the trailer is
 * written. Other threads touch only the atomic cancel flag and progress, and the status and error
 * under their lock; the rest belongs to the export thread once it runs.
 */
#include <fcntl.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

#include <ov_base/os_error.hpp>
#include <platform/fs/fs.hpp>
#include <platform/media/media.hpp>

#include "libav.hpp"

namespace platform::media {

using namespace detail;

namespace {

struct FifoDeleter {
    void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
struct OutputDeleter {
    // After a completed export pb is already null. After a failed or cancelled one it may still be
    // open, and is closed here when the Exporter goes.
    void operator()(AVFormatContext* context) const noexcept {
        if (context->pb != nullptr) avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

// Even sides that fit the box, long side against its long side; never larger.
std::pair<int, int> fitted(int width, int height, int box_width, int box_height) {
    // Without a box only the parity changes: 853x480 becomes 852x480. The 4:2:0 output stores
    // colour at half size each way, hence even sides.
    if (box_width <= 0 || box_height <= 0) return {width & ~1, height & ~1};
    const int long_box = std::max(box_width, box_height);
    const int short_box = std::min(box_width, box_height);
    const bool wide = width >= height;
    // The box turns with the picture: 1080x1920 in a 1280x720 box compares 720/1080 with
    // 1280/1920, both 0.667, and gives 720x1280. The smaller ratio wins, so 1920x1080 in a 640x640
    // box takes 0.333 and gives 640x360. The 1.0 stops a small picture from being scaled up.
    const double scale = std::min({1.0, static_cast<double>(wide ? long_box : short_box) / width,
                                   static_cast<double>(wide ? short_box : long_box) / height});
    const auto even = [](double side) { return std::max(2, static_cast<int>(std::lround(side / 2)) * 2); };
    return {even(width * scale), even(height * scale)};
}

}  // namespace

// What the export works with between calls. The input, decoders and codec choices are filled by
// create; the output, encoders and fifo by run; the scaler and resampler when the first decoded
// frame needs them.
struct Exporter::State {
    FormatPtr input;
    std::unique_ptr<AVFormatContext, OutputDeleter> output;
    int video_in = -1;
    // Stays -1 when the input has no audio; the audio stages are then skipped.
    int audio_in = -1;
    // Both output streams belong to the output context and are freed with it.
    AVStream* video_out = nullptr;
    AVStream* audio_out = nullptr;
    std::unique_ptr<AVCodecContext, CodecDeleter> video_decoder;
    std::unique_ptr<AVCodecContext, CodecDeleter> audio_decoder;
    std::unique_ptr<AVCodecContext, CodecDeleter> video_encoder;
    std::unique_ptr<AVCodecContext, CodecDeleter> audio_encoder;
    const AVCodec* video_codec = nullptr;
    const AVCodec* audio_codec = nullptr;
    std::unique_ptr<SwsContext, ScaleDeleter> scaler;
    std::unique_ptr<SwrContext, ResampleDeleter> resampler;
    std::unique_ptr<AVAudioFifo, FifoDeleter> fifo;
    // The packets and frames here are reused for the whole export, so each is unreferenced or
    // handed on before its next use.
    std::unique_ptr<AVPacket, PacketDeleter> packet{av_packet_alloc()};
    std::unique_ptr<AVPacket, PacketDeleter> encoded{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
    std::unique_ptr<AVFrame, FrameDeleter> scaled{av_frame_alloc()};
    int width = 0;
    int height = 0;
    // In the video stream's time base; AV_NOPTS_VALUE until the first picture has been scaled.
    std::int64_t last_video_pts = AV_NOPTS_VALUE;
    std::int64_t audio_samples = 0;  // written so far, in the encoder's rate
    double duration = 0;
};

Exporter::Exporter() : state_(std::make_unique<State>()) {}

Exporter::~Exporter() {
    // The thread uses this object throughout, so it is told to stop and then waited for, its
    // completion callback included.
    cancel();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Exporter> Exporter::create(std::shared_ptr<const Asset> asset, ExportSettings settings) {
    if (!asset) return nullptr;
    auto exporter = std::shared_ptr<Exporter>(new Exporter());
    State& s = *exporter->state_;
    // The callback lets libavformat give up a blocked read once cancel is called. It holds a plain
    // pointer to the exporter, which stays valid because the exporter owns the input and is never
    // copied or moved.
    auto container = open_container(asset->file(), asset->options(),
                                     AVIOInterruptCB{[](void* self) -> int {
                                                         return static_cast<Exporter*>(self)->cancelled_.load() ? 1 : 0;
                                                     },
                                                     exporter.get()});
    if (!container || avformat_find_stream_info(container->get(), nullptr) < 0) return nullptr;
    s.input = std::move(*container);
    // Video is chosen by libavformat's own ranking of the streams, while audio is simply the first
    // such stream in container order. No video at all refuses the asset.
    s.video_in = av_find_best_stream(s.input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s.video_in < 0) return nullptr;
    for (unsigned i = 0; i < s.input->nb_streams; ++i)
        if (s.input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            s.audio_in = static_cast<int>(i);
            break;
        }
    const auto open_decoder = [](const AVStream* stream) -> std::unique_ptr<AVCodecContext, CodecDeleter> {
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr) return nullptr;
        std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return nullptr;
        // Tells the decoder the unit of the packets' timestamps, so frames come out with times in
        // the stream's time base.
        decoder->pkt_timebase = stream->time_base;
        // Zero lets libavcodec choose the number of threads.
        decoder->thread_count = 0;
        if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return nullptr;
        return decoder;
    };
    const AVStream* video = s.input->streams[s.video_in];
    s.video_decoder = open_decoder(video);
    s.video_codec = avcodec_find_encoder_by_name(settings.video_encoder.c_str());
    // The encoder comes by name from the settings, so the type check is what rejects the name of
    // an audio encoder.
    if (!s.video_decoder || s.video_codec == nullptr || s.video_codec->type != AVMEDIA_TYPE_VIDEO) return nullptr;
    if (s.audio_in >= 0) {
        s.audio_decoder = open_decoder(s.input->streams[s.audio_in]);
        s.audio_codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!s.audio_decoder || s.audio_codec == nullptr) return nullptr;
        const int channels = s.audio_decoder->ch_layout.nb_channels;
        // Audio with more than two channels makes the whole creation fail; the track is not
        // silently left out.
        if (channels < 1 || channels > 2 || s.audio_decoder->sample_rate <= 0) return nullptr;
    }
    if (video->codecpar->width <= 0 || video->codecpar->height <= 0) return nullptr;
    std::tie(s.width, s.height) =
        fitted(video->codecpar->width, video->codecpar->height, settings.fit_width, settings.fit_height);
    // The container's duration counts microseconds: 2,500,000 becomes 2.5 seconds. When it is
    // unknown, 0 is kept and progress stays at 0 until the export completes.
    s.duration = s.input->duration > 0 ? static_cast<double>(s.input->duration) / AV_TIME_BASE : 0;
    exporter->asset_ = std::move(asset);
    exporter->settings_ = std::move(settings);
    return exporter;
}

void Exporter::start(std::function<void()> completion) {
    {
        // Only the first call gets past this check. A later one returns without starting anything,
        // and its completion is never called.
        const std::lock_guard lock(status_lock_);
        if (status_ != ExportStatus::waiting) return;
        status_ = ExportStatus::exporting;
    }
    // Stored before the thread is created, which is what lets the thread read it without a lock.
    completion_ = std::move(completion);
    thread_ = std::thread([this] {
        run();
        if (completion_) completion_();
    });
}

double Exporter::progress() const noexcept { return progress_.load(); }

ExportStatus Exporter::status() const {
    const std::lock_guard lock(status_lock_);
    return status_;
}

std::optional<Error> Exporter::error() const {
    const std::lock_guard lock(status_lock_);
    return error_;
}

// Only raises the flag. The status changes when the export thread notices it, between packets or
// through an interrupted read, so a cancel that comes after the last check can still end as
// completed.
void Exporter::cancel() noexcept { cancelled_.store(true); }

void Exporter::run() {
    State& s = *state_;
    // One failure ends the export; the partial file stays for the caller to remove.
    bool ended = false;
    // Sets the final state of an export that did not complete. An interrupted read comes back as
    // an ordinary libav error, so the flag is consulted here: a cancelled export reports cancelled
    // and carries no error.
    const auto fail = [&](std::optional<Error> error) {
        ended = true;
        const std::lock_guard lock(status_lock_);
        status_ = cancelled_.load() ? ExportStatus::cancelled : ExportStatus::failed;
        error_ = cancelled_.load() ? std::nullopt : std::move(error);
    };
    // Turns a libav return code into true or a recorded failure. After a false the caller has only
    // to return.
    const auto check = [&](int code) {
        if (code >= 0) return true;
        fail(av_error(code));
        return false;
    };

    // Made anew here, never over an existing file, then written by libav.
    {
        // O_EXCL makes creation fail when the name is already taken, so a file that was there
        // before is left untouched. Mode 0600 keeps the new file to its owner.
        auto made = platform::fs::open_no_follow(AT_FDCWD, settings_.output_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!made) return fail(Error{ov_base::os_error_description(made.error().value)});
    }
    AVFormatContext* raw = nullptr;
    // The prefix keeps a path that contains a colon from being read as another protocol.
    const std::string url = "file:" + settings_.output_path;
    if (!check(avformat_alloc_output_context2(&raw, nullptr, "mp4", url.c_str()))) return;
    s.output.reset(raw);

    const AVStream* video = s.input->streams[s.video_in];
    s.video_encoder.reset(avcodec_alloc_context3(s.video_codec));
    if (!s.video_encoder) return fail(av_error(AVERROR(ENOMEM)));
    AVCodecContext& venc = *s.video_encoder;
    venc.width = s.width;
    venc.height = s.height;
    venc.pix_fmt = AV_PIX_FMT_YUV420P;
    // The encoder counts in the source stream's own time base, so picture timestamps pass from
    // decoder to encoder without conversion.
    venc.time_base = video->time_base;
    venc.framerate = video->avg_frame_rate;
    venc.sample_aspect_ratio = video->codecpar->sample_aspect_ratio;
    venc.color_range = AVCOL_RANGE_MPEG;
    // MP4 keeps codec parameters in the track's header rather than in the stream, so the encoder
    // has to hand them over when it is opened.
    if (s.output->oformat->flags & AVFMT_GLOBALHEADER) venc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "crf", std::to_string(settings_.quality).c_str(), 0);
    av_dict_set(&options, "preset", "fast", 0);
    av_dict_set(&options, "x265-params", "log-level=error", 0);
    // The result is kept aside so that the dictionary, which still holds the options the encoder
    // did not take, is freed on failure as well.
    const int opened = avcodec_open2(&venc, s.video_codec, &options);
    av_dict_free(&options);
    if (!check(opened)) return;
    s.video_out = avformat_new_stream(s.output.get(), nullptr);
    if (s.video_out == nullptr || !check(avcodec_parameters_from_context(s.video_out->codecpar, &venc))) return;
    // This tag says that the parameter sets are in the sample description, which the global header
    // flag above provides for.
    s.video_out->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    s.video_out->time_base = venc.time_base;
    s.video_out->sample_aspect_ratio = venc.sample_aspect_ratio;
    // The rotation stays as the source showed it.
    for (int i = 0; i < video->nb_side_data; ++i) {
        const AVPacketSideData& side = video->side_data[i];
        if (side.type != AV_PKT_DATA_DISPLAYMATRIX) continue;
        std::uint8_t* copy = av_stream_new_side_data(s.video_out, side.type, side.size);
        if (copy != nullptr) std::copy(side.data, side.data + side.size, copy);
    }

    if (s.audio_in >= 0) {
        const AVCodecContext& adec = *s.audio_decoder;
        s.audio_encoder.reset(avcodec_alloc_context3(s.audio_codec));
        if (!s.audio_encoder) return fail(av_error(AVERROR(ENOMEM)));
        AVCodecContext& aenc = *s.audio_encoder;
        aenc.sample_fmt = AV_SAMPLE_FMT_FLTP;
        aenc.sample_rate = adec.sample_rate;
        if (!check(av_channel_layout_copy(&aenc.ch_layout, &adec.ch_layout))) return;
        aenc.bit_rate = settings_.audio_bit_rate;
        aenc.time_base = AVRational{1, adec.sample_rate};
        if (s.output->oformat->flags & AVFMT_GLOBALHEADER) aenc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (!check(avcodec_open2(&aenc, s.audio_codec, nullptr))) return;
        s.audio_out = avformat_new_stream(s.output.get(), nullptr);
        if (s.audio_out == nullptr || !check(avcodec_parameters_from_context(s.audio_out->codecpar, &aenc))) return;
        s.audio_out->time_base = aenc.time_base;
        // 4,096 samples is only the starting size; the fifo grows when a write needs more room.
        s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, aenc.ch_layout.nb_channels, 4096));
        if (!s.fifo) return fail(av_error(AVERROR(ENOMEM)));
    }

    // The given items first, then the input's own.
    for (const auto& [key, value] : settings_.metadata)
        av_dict_set(&s.output->metadata, key.c_str(), value.c_str(), AV_DICT_MULTIKEY);
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(s.input->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const std::string_view key = entry->key;
        // These describe the input's container and the program that wrote it; the muxer supplies
        // its own for the new file.
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" || key == "encoder") continue;
        av_dict_set(&s.output->metadata, entry->key, entry->value, AV_DICT_MULTIKEY);
    }

    AVDictionary* protocol = nullptr;
    av_dict_set(&protocol, "protocol_whitelist", "file", 0);
    const int io = avio_open2(&s.output->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &protocol);
    av_dict_free(&protocol);
    if (!check(io)) return;
    AVDictionary* muxing = nullptr;
    // faststart moves the index to the front of the file when the trailer is written;
    // use_metadata_tags lets keys outside the muxer's fixed set be stored.
    av_dict_set(&muxing, "movflags", "+faststart+use_metadata_tags", 0);
    const int header = avformat_write_header(s.output.get(), &muxing);
    av_dict_free(&muxing);
    if (!check(header)) return;

    // Empties the encoder after each frame it is given. EAGAIN means it wants more input and EOF
    // that it is flushed; both are normal ends here, and draining this far is what lets the next
    // send be accepted.
    const auto write_packets = [&](AVCodecContext& encoder, AVStream* out) {
        for (;;) {
            const int got = avcodec_receive_packet(&encoder, s.encoded.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (!check(got)) return false;
            // A frame's length, so the track ends where its last frame does.
            if (s.encoded->duration <= 0 && encoder.codec_type == AVMEDIA_TYPE_VIDEO && encoder.framerate.num > 0 &&
                encoder.framerate.den > 0)
                s.encoded->duration = av_rescale_q(1, av_inv_q(encoder.framerate), encoder.time_base);
            // Writing the header may have changed the stream's time base, so it is read from the
            // stream here instead of assuming the encoder's.
            av_packet_rescale_ts(s.encoded.get(), encoder.time_base, out->time_base);
            s.encoded->stream_index = out->index;
            if (!check(av_interleaved_write_frame(s.output.get(), s.encoded.get()))) return false;
        }
    };
    // A null picture flushes the encoder, which then gives out the packets it held back.
    const auto encode_video = [&](AVFrame* picture) {
        if (!check(avcodec_send_frame(s.video_encoder.get(), picture))) return false;
        return write_packets(*s.video_encoder, s.video_out);
    };
    const auto scale = [&](AVFrame& source) {
        // The call takes over the old context and returns either the same one or a replacement,
        // freeing the old. Ownership is released first so that it is not freed twice.
        SwsContext* next = sws_getCachedContext(s.scaler.release(), source.width, source.height,
                                                static_cast<AVPixelFormat>(source.format), s.width, s.height,
                                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        s.scaler.reset(next);
        if (!s.scaler) return false;
        // A fresh buffer for each picture, because the encoder may still hold a reference to the
        // one before.
        av_frame_unref(s.scaled.get());
        s.scaled->format = AV_PIX_FMT_YUV420P;
        s.scaled->width = s.width;
        s.scaled->height = s.height;
        if (av_frame_get_buffer(s.scaled.get(), 0) < 0) return false;
        sws_scale(s.scaler.get(), source.data, source.linesize, 0, source.height, s.scaled->data, s.scaled->linesize);
        std::int64_t pts = source.best_effort_timestamp;
        // Timestamps must rise strictly for the encoder. A missing or repeated one becomes the
        // last plus one tick: 0, 512, 512 is sent as 0, 512, 513. A first picture without a time
        // starts at 0.
        if (pts == AV_NOPTS_VALUE || (s.last_video_pts != AV_NOPTS_VALUE && pts <= s.last_video_pts))
            pts = s.last_video_pts == AV_NOPTS_VALUE ? 0 : s.last_video_pts + 1;
        s.last_video_pts = pts;
        s.scaled->pts = pts;
        return true;
    };
    const auto encode_audio_frames = [&](bool flush) {
        AVCodecContext& aenc = *s.audio_encoder;
        const int size = aenc.frame_size > 0 ? aenc.frame_size : 1024;
        // The encoder takes frames of a fixed size and only the last may be shorter, so leftovers
        // wait in the fifo until flush. With 2,500 samples and a size of 1,024, two frames go out
        // and 452 samples remain.
        while (av_audio_fifo_size(s.fifo.get()) >= size || (flush && av_audio_fifo_size(s.fifo.get()) > 0)) {
            const int count = std::min(size, av_audio_fifo_size(s.fifo.get()));
            std::unique_ptr<AVFrame, FrameDeleter> chunk(av_frame_alloc());
            if (!chunk) return false;
            chunk->nb_samples = count;
            chunk->format = aenc.sample_fmt;
            chunk->sample_rate = aenc.sample_rate;
            if (av_channel_layout_copy(&chunk->ch_layout, &aenc.ch_layout) < 0 || av_frame_get_buffer(chunk.get(), 0) < 0)
                return false;
            if (av_audio_fifo_read(s.fifo.get(), reinterpret_cast<void**>(chunk->data), count) < count) return false;
            // Audio time is the count of samples sent so far, as the encoder's time base is one
            // sample: 0, 1,024, 2,048. The source's audio timestamps are not used.
            chunk->pts = s.audio_samples;
            s.audio_samples += count;
            if (!check(avcodec_send_frame(&aenc, chunk.get()))) return false;
            if (!write_packets(aenc, s.audio_out)) return false;
        }
        return true;
    };
    const auto take_audio = [&](AVFrame& source) {
        AVCodecContext& aenc = *s.audio_encoder;
        // Made at the first decoded frame, whose sample format and layout it is built for.
        if (!s.resampler) {
            SwrContext* made = nullptr;
            if (swr_alloc_set_opts2(&made, &aenc.ch_layout, aenc.sample_fmt, aenc.sample_rate, &source.ch_layout,
                                    static_cast<AVSampleFormat>(source.format), source.sample_rate, 0, nullptr) < 0)
                return false;
            s.resampler.reset(made);
            if (swr_init(s.resampler.get()) < 0) return false;
        }
        // An upper bound that includes samples the resampler still holds. Only the count that
        // swr_convert returns goes into the fifo.
        const int room = swr_get_out_samples(s.resampler.get(), source.nb_samples);
        if (room < 0) return false;
        std::unique_ptr<AVFrame, FrameDeleter> converted(av_frame_alloc());
        converted->nb_samples = room;
        converted->format = aenc.sample_fmt;
        converted->sample_rate = aenc.sample_rate;
        if (av_channel_layout_copy(&converted->ch_layout, &aenc.ch_layout) < 0 ||
            av_frame_get_buffer(converted.get(), 0) < 0)
            return false;
        const int made = swr_convert(s.resampler.get(), converted->data, room,
                                     const_cast<const std::uint8_t**>(source.extended_data), source.nb_samples);
        if (made < 0) return false;
        if (av_audio_fifo_write(s.fifo.get(), reinterpret_cast<void**>(converted->data), made) < made) return false;
        return encode_audio_frames(false);
    };
    // Decodes what the decoder has ready and passes it on.
    const auto drain_decoder = [&](AVCodecContext& decoder, bool is_video) {
        for (;;) {
            const int got = avcodec_receive_frame(&decoder, s.frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (!check(got)) return false;
            bool ok = true;
            if (is_video) {
                ok = scale(*s.frame) && encode_video(s.scaled.get());
                if (s.duration > 0 && s.frame->best_effort_timestamp != AV_NOPTS_VALUE) {
                    const double at = s.frame->best_effort_timestamp * av_q2d(s.input->streams[s.video_in]->time_base);
                    // Follows the pictures only. A timestamp of 15,360 at 1/15360 is 1 second,
                    // which in a 4 second file gives 0.25.
                    progress_.store(std::clamp(at / s.duration, 0.0, 1.0));
                }
            } else {
                ok = take_audio(*s.frame);
            }
            av_frame_unref(s.frame.get());
            if (!ok) {
                // Some steps record their own libav error and others just return false. The flag
                // keeps this general message from replacing a more exact one.
                if (!ended) fail(Error{"The media could not be converted."});
                return false;
            }
        }
    };

    for (;;) {
        // Checked before each packet, so a cancel takes effect even when no read is blocked.
        if (cancelled_.load()) return fail(std::nullopt);
        const int read = av_read_frame(s.input.get(), s.packet.get());
        if (read == AVERROR_EOF) break;
        if (!check(read)) return;
        const int index = s.packet->stream_index;
        // Packets of streams other than the two chosen get no decoder and are dropped.
        AVCodecContext* decoder = index == s.video_in   ? s.video_decoder.get()
                                  : index == s.audio_in ? s.audio_decoder.get()
                                                        : nullptr;
        if (decoder != nullptr) {
            const int sent = avcodec_send_packet(decoder, s.packet.get());
            av_packet_unref(s.packet.get());
            if (!check(sent) || !drain_decoder(*decoder, index == s.video_in)) return;
        } else {
            av_packet_unref(s.packet.get());
        }
    }
    // A null packet makes the decoder give out the pictures it still holds. Only then can the
    // encoder be flushed, since it accepts no frame afterwards.
    if (!check(avcodec_send_packet(s.video_decoder.get(), nullptr)) || !drain_decoder(*s.video_decoder, true)) return;
    if (!encode_video(nullptr)) return;
    if (s.audio_decoder) {
        if (!check(avcodec_send_packet(s.audio_decoder.get(), nullptr)) || !drain_decoder(*s.audio_decoder, false)) return;
        // The short last frame has to go in before the null frame that closes the audio encoder.
        if (!encode_audio_frames(true)) return;
        if (!check(avcodec_send_frame(s.audio_encoder.get(), nullptr)) || !write_packets(*s.audio_encoder, s.audio_out))
            return;
    }
    if (cancelled_.load()) return fail(std::nullopt);
    if (!check(av_write_trailer(s.output.get()))) return;
    // Closing writes out what is still buffered, so a full disk may show only here. It also clears
    // pb, which keeps the deleter from closing it again.
    if (!check(avio_closep(&s.output->pb))) return;
    progress_.store(1.0);
    const std::lock_guard lock(status_lock_);
    status_ = ExportStatus::completed;
}

}  // namespace platform::media
