/*
 * Describes a media file and decodes one of its tracks. Asset::open opens the file once, lets
 * libav list the streams, and adds the duration and edit lists read from the file's own boxes.
 * Reader::create opens another container over the same descriptor; the caller then goes through
 * add_output, start_reading and repeated next_sample calls until no sample comes back, and status
 * tells why. The decoding state is used without a lock, so those calls belong to one thread at a
 * time, while status and error sit behind status_lock_ and cancellation is an atomic flag.
 */
#include <platform/media/media.hpp>

#include "libav.hpp"


#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string_view>

#include <ov_base/os_error.hpp>
#include <platform/fs/files.hpp>
#include <platform/fs/fs.hpp>

namespace platform::media {

using namespace detail;

namespace {

TrackKind kind_of(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: return TrackKind::video;
        case AVMEDIA_TYPE_AUDIO: return TrackKind::audio;
        default: return TrackKind::other;
    }
}

// Asset::open has nothing to cancel it, so its callback answers "go on".
int no_interrupt(void*) { return 0; }

// Takes the lowest byte first, the order in which libav packs a tag: 0x31637661 becomes "avc1". A
// zero tag gives an empty string rather than four NUL characters.
std::string tag_text(std::uint32_t tag) {
    std::string out;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((tag >> shift) & 0xff));
    return tag == 0 ? std::string() : out;
}

void add_word(std::string& text, std::string_view word) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
}

// Colour, side data and sample entries a plain re-encode would lose.
void describe_stream(const AVStream& stream, Track& track) {
    const AVCodecParameters& p = *stream.codecpar;
    std::string& text = track.format_text;
    // Named by hand because libav's own name for this curve is "arib-std-b67".
    if (p.color_trc == AVCOL_TRC_ARIB_STD_B67) {
        add_word(text, "transfer=hlg");
    } else if (p.color_trc != AVCOL_TRC_UNSPECIFIED) {
        // The name lookups return null for values libav doesn't know, and the word is then left
        // out.
        if (const char* name = av_color_transfer_name(p.color_trc)) add_word(text, std::string("transfer=") + name);
    }
    if (p.color_primaries != AVCOL_PRI_UNSPECIFIED)
        if (const char* name = av_color_primaries_name(p.color_primaries))
            add_word(text, std::string("primaries=") + name);
    if (p.color_space != AVCOL_SPC_UNSPECIFIED)
        if (const char* name = av_color_space_name(p.color_space)) add_word(text, std::string("matrix=") + name);
    for (int i = 0; i < stream.nb_side_data; ++i) {
        const AVPacketSideData& side = stream.side_data[i];
        switch (side.type) {
            case AV_PKT_DATA_MASTERING_DISPLAY_METADATA: add_word(text, "masteringdisplay"); break;
            case AV_PKT_DATA_CONTENT_LIGHT_LEVEL: add_word(text, "contentlightlevel"); break;
            case AV_PKT_DATA_DOVI_CONF: add_word(text, "dolby"); break;
            case AV_PKT_DATA_STEREO3D: add_word(text, "stereoscopic"); break;
            case AV_PKT_DATA_ENCRYPTION_INIT_INFO:
            case AV_PKT_DATA_ENCRYPTION_INFO: track.protected_content = true; break;
            case AV_PKT_DATA_DISPLAYMATRIX:
                // The size is checked before nine values are copied out, and memcpy avoids
                // assuming that the bytes are aligned for int32.
                if (side.size >= static_cast<int>(9 * sizeof(std::int32_t))) {
                    std::int32_t m[9];
                    std::memcpy(m, side.data, sizeof m);
                    // The entries are 16.16 fixed point, so 65536 becomes 1.0. Of the 3x3 matrix,
                    // entries 0, 1, 3 and 4 are kept, the part that rotates and scales; the
                    // translation is dropped. A quarter turn stored as 0, 65536, 0, -65536, 0
                    // comes out as 0, 1, -1, 0.
                    track.transform[0] = m[0] / 65536.0;
                    track.transform[1] = m[1] / 65536.0;
                    track.transform[2] = m[3] / 65536.0;
                    track.transform[3] = m[4] / 65536.0;
                }
                break;
            default: break;
        }
    }
    // The sample entry can reveal what the side data didn't. Both may report Dolby, in which case
    // the word stands in the text twice.
    const std::string& tag = track.codec_tag;
    if (tag == "dvh1" || tag == "dvhe" || tag == "dva1" || tag == "dvav") add_word(text, "dolby");
    if (tag == "encv" || tag == "enca" || tag == "drms" || tag == "drmi") track.protected_content = true;
    // A data stream counts as timed metadata unless it is a timecode track, whose tag is "tmcd".
    track.timed_metadata = p.codec_type == AVMEDIA_TYPE_DATA && tag != "tmcd";
}

// Bytes are widened to 32 bits before the shift, so a first byte of 0x80 or more doesn't overflow
// a signed int. The caller must make sure that four bytes are there.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

// Walks the boxes in [begin, end), calling `visit(type, body, body_end)`.
template <class Visit>
void each_box(const unsigned char* begin, const unsigned char* end, Visit&& visit) {
    const unsigned char* at = begin;
    // Anything malformed ends the walk quietly; boxes visited before it keep their effect.
    while (end - at >= 8) {
        std::uint64_t size = be32(at);
        const std::string_view type(reinterpret_cast<const char*>(at + 4), 4);
        std::size_t header = 8;
        // A size of 1 means the real size follows the type as 64 bits, which makes the header 16
        // bytes long.
        if (size == 1) {
            if (end - at < 16) return;
            size = be64(at + 8);
            header = 16;
        } else if (size == 0) {
            // A size of 0 means the box runs to the end of its parent.
            size = static_cast<std::uint64_t>(end - at);
        }
        // The size includes the header, so a box of 24 has a 16-byte body. A smaller size than the
        // header would put the body's start behind its end, and a size of 0 from the 64-bit field
        // would keep the loop in place; a larger one than the bytes left would run past the
        // buffer.
        if (size < header || size > static_cast<std::uint64_t>(end - at)) return;
        visit(type, at + header, at + size);
        at += size;
    }
}

// One edit list entry as stored; read_movie_boxes turns it into seconds once the time scale is
// known, since the movie header may come after the track.
struct RawEdit {
    std::uint64_t segment = 0;  // in the movie's time scale
    bool empty = false;
    double rate = 1;
};

std::vector<RawEdit> read_elst(const unsigned char* p, const unsigned char* end) {
    std::vector<RawEdit> out;
    if (end - p < 8) return out;
    const int version = p[0];
    const std::uint32_t count = be32(p + 4);
    // An entry holds a duration, a media time and a rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4
    // otherwise.
    const std::size_t entry = version == 1 ? 20 : 12;
    p += 8;
    // The count comes from the file, so the bytes left bound the loop as well. A count of 1000
    // with 30 bytes remaining in version 0 yields two entries.
    for (std::uint32_t i = 0; i < count && static_cast<std::size_t>(end - p) >= entry; ++i, p += entry) {
        RawEdit edit;
        if (version == 1) {
            edit.segment = be64(p);
            // A media time of -1 marks an empty edit, a stretch of the movie in which the track
            // shows nothing.
            edit.empty = static_cast<std::int64_t>(be64(p + 8)) == -1;
        } else {
            edit.segment = be32(p);
            edit.empty = static_cast<std::int32_t>(be32(p + 4)) == -1;
        }
        const unsigned char* rate = p + entry - 4;
        // The rate is the last four bytes in both layouts, signed 16.16 fixed point: 0x00018000 is
        // 1.5.
        edit.rate = static_cast<std::int32_t>(be32(rate)) / 65536.0;
        out.push_back(edit);
    }
    return out;
}

}  // namespace

Result<MovieBoxes> read_movie_boxes(const std::string& path, std::size_t limit) {
    auto file = open_media_file(path);
    if (!file) return std::unexpected(file.error());
    return read_movie_boxes((*file)->get(), limit);
}

// Steps over the top-level boxes by their headers and loads the body of "moov" alone, so large
// media data is skipped. Reads are positioned and leave containers on the same descriptor
// undisturbed. A file without a usable "moov" is not an error: the result has a NaN duration and
// no edit lists.
Result<MovieBoxes> read_movie_boxes(int fd, std::size_t limit) {
    auto status = platform::fs::status_fd(fd);
    if (!status) return std::unexpected(Error{ov_base::os_error_description(status.error().value)});
    const std::uint64_t file_size = status->size;
    std::uint64_t offset = 0;
    std::string moov;
    while (offset + 8 <= file_size) {
        unsigned char head[16];
        // Sixteen bytes cover the long header form; close to the end of the file fewer may come,
        // and eight are enough for the short form.
        auto got = platform::fs::read_at(fd, std::span(reinterpret_cast<char*>(head), sizeof head), offset);
        if (!got) return std::unexpected(Error{ov_base::os_error_description(got.error().value)});
        if (*got < 8) break;
        std::uint64_t size = be32(head);
        std::uint64_t header = 8;
        if (size == 1) {
            if (*got < 16) break;
            size = be64(head + 8);
            header = 16;
        } else if (size == 0) {
            size = file_size - offset;
        }
        // The loop condition keeps offset within the file, so the subtraction can't wrap, and a
        // size that passes keeps the next offset within it too.
        if (size < header || size > file_size - offset) break;
        if (std::memcmp(head + 4, "moov", 4) == 0) {
            // Checked before the resize, so a huge size claimed by the file doesn't turn into a
            // huge allocation.
            if (size - header > limit) return std::unexpected(Error{"The movie header is too large."});
            moov.resize(static_cast<std::size_t>(size - header));
            auto body = platform::fs::read_at(fd, std::span(moov.data(), moov.size()), offset + header);
            if (!body) return std::unexpected(Error{ov_base::os_error_description(body.error().value)});
            // Keeps the bytes that really arrived; after a short read each_box stops at the box
            // that was cut.
            moov.resize(*body);
            break;
        }
        offset += size;
    }
    MovieBoxes out;
    // NaN stands for "unknown" and makes Asset::open fall back to libav's duration.
    out.duration = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    std::vector<std::vector<RawEdit>> raw;
    const auto* begin = reinterpret_cast<const unsigned char*>(moov.data());
    each_box(begin, begin + moov.size(), [&](std::string_view type, const unsigned char* p, const unsigned char* end) {
        // Version 0 stores the two dates before the time scale in 4 bytes each, version 1 in 8,
        // which moves the time scale from offset 12 to 20 and the duration from 16 to 24.
        if (type == "mvhd" && end - p >= 20) {
            if (p[0] == 1 && end - p >= 32) {
                timescale = be32(p + 20);
                duration = be64(p + 24);
            } else {
                timescale = be32(p + 12);
                duration = be32(p + 16);
            }
        } else if (type == "trak") {
            std::vector<RawEdit> edits;
            each_box(p, end, [&](std::string_view inner, const unsigned char* q, const unsigned char* qend) {
                if (inner != "edts") return;
                each_box(q, qend, [&](std::string_view leaf, const unsigned char* r, const unsigned char* rend) {
                    if (leaf == "elst") edits = read_elst(r, rend);
                });
            });
            // A track without an edit list still adds an empty one, so positions here follow the
            // order of the tracks and Asset::open can look them up by stream index.
            raw.push_back(std::move(edits));
        }
    });
    // 3000 units at a time scale of 600 are 5 seconds. A zero time scale leaves the NaN in place.
    if (timescale > 0) out.duration = static_cast<double>(duration) / timescale;
    for (const auto& list : raw) {
        std::vector<Edit> edits;
        for (const auto& e : list) {
            const double target = timescale > 0 ? static_cast<double>(e.segment) / timescale : 0;
            // A segment of 1200 at a time scale of 600 fills 2 seconds of the movie; at rate 1.5
            // it uses up 3 seconds of media.
            edits.push_back(Edit{e.empty, target * e.rate, target});
        }
        out.edits.push_back(std::move(edits));
    }
    return out;
}


Result<std::shared_ptr<const Asset>> Asset::open(const std::string& path, const OpenOptions& options) {
    auto file = open_media_file(path);
    if (!file) return std::unexpected(file.error());
    auto container = open_container(*file, options, AVIOInterruptCB{no_interrupt, nullptr});
    if (!container) return std::unexpected(container.error());
    AVFormatContext* context = container->get();
    // Reads some packets to fill in parameters that the headers leave open, so it has to come
    // before the streams are described.
    if (const int found = avformat_find_stream_info(context, nullptr); found < 0)
        return std::unexpected(av_error(found));
    auto asset = std::shared_ptr<Asset>(new Asset());
    asset->path_ = path;
    // The asset keeps the descriptor, so a Reader made later reads this same file even if the path
    // has come to name another.
    asset->file_ = *file;
    asset->options_ = options;
    Description& description = asset->description_;
    // Every container the whitelist admits is ISO media, so its own boxes
    // give the movie's duration and the edit lists libav keeps to itself.
    auto boxes = read_movie_boxes((*file)->get());
    // Boxes that can't be read don't fail the open. libav counts in AV_TIME_BASE units, so 5000000
    // is 5 seconds, and a duration that isn't positive counts as unknown.
    if (boxes && !std::isnan(boxes->duration))
        description.duration = boxes->duration;
    else
        description.duration = context->duration > 0 ? static_cast<double>(context->duration) / AV_TIME_BASE
                                                     : std::numeric_limits<double>::quiet_NaN();
    const AVDictionaryEntry* entry = nullptr;
    // Passing the previous entry back continues the walk after it, until null ends it.
    while ((entry = av_dict_get(context->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const std::string_view key = entry->key;
        // The file-type box and the movie header, not metadata items.
        if (key == "major_brand" || key == "minor_version" || key == "compatible_brands" || key == "creation_time")
            continue;
        description.metadata_values.emplace_back(entry->value);
    }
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
        track.codec_tag = tag_text(parameters->codec_tag);
        // Both parts must be positive, which also rules out a division by zero; 30000/1001 gives
        // about 29.97. Otherwise the track keeps its default.
        if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) track.frame_rate = av_q2d(stream->avg_frame_rate);
        track.bit_rate = parameters->bit_rate > 0 ? static_cast<double>(parameters->bit_rate) : 0;
        // The container's aspect ratio wins over the codec's when it is set.
        const AVRational aspect = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio
                                                                         : parameters->sample_aspect_ratio;
        if (aspect.num > 0 && aspect.den > 0) track.sample_aspect = av_q2d(aspect);
        // Must follow the assignment of codec_tag, which describe_stream reads.
        describe_stream(*stream, track);
        // libav may list more streams than the movie header has tracks, hence the bounds check.
        if (boxes && i < boxes->edits.size()) track.edits = boxes->edits[i];
        description.tracks.push_back(std::move(track));
    }
    return std::shared_ptr<const Asset>(std::move(asset));
}

std::vector<Track> Asset::tracks(TrackKind kind) const {
    std::vector<Track> out;
    for (const auto& track : description_.tracks)
        if (track.kind == kind) out.push_back(track);
    return out;
}

// What one decoding run works with. Reader::create sets the container, add_output the decoder,
// packet and frame; the converters are made when the first frame needs them and kept for later
// ones.
struct Reader::State {
    FormatPtr container;
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVFrame, FrameDeleter> converted;  // the NV12 picture, reused
    std::unique_ptr<SwsContext, ScaleDeleter> scaler;
    std::unique_ptr<SwrContext, ResampleDeleter> resampler;
    std::vector<std::uint8_t> pcm;  // one frame of packed samples, reused
    // Stays -1 until add_output succeeds; can_add_output uses it to refuse a second output.
    int stream = -1;
    SampleFormat format = SampleFormat::nv12_video_range;
    // Zero means the container gave no count, which turns off the check for a file cut short.
    std::int64_t expected_packets = 0;
    std::int64_t packets = 0;
    bool flushing = false;
    // Parameters the resampler was made for.
    int pcm_rate = 0;
    int pcm_format = -1;
    AVChannelLayout pcm_layout{};

    // A channel layout can own heap memory for a custom channel map, so it needs an explicit
    // release.
    ~State() { av_channel_layout_uninit(&pcm_layout); }

    // Converts to NV12 at the same size. The picture stays in `converted` and is overwritten by
    // the next frame; next_sample takes just the success flag.
    bool convert_video(const AVFrame& source) {
        if (source.width <= 0 || source.height <= 0) return false;
        if (!converted || converted->width != source.width || converted->height != source.height) {
            converted.reset(av_frame_alloc());
            if (!converted) return false;
            converted->format = AV_PIX_FMT_NV12;
            converted->width = source.width;
            converted->height = source.height;
            if (av_frame_get_buffer(converted.get(), 0) < 0) {
                // Without this, a frame with the right size but no buffer would pass the check
                // above next time.
                converted.reset();
                return false;
            }
        }
        // sws_getCachedContext either returns the old context or frees it and makes another, so
        // ownership is given up first; keeping it in `scaler` would free it twice.
        SwsContext* next = sws_getCachedContext(scaler.release(), source.width, source.height,
                                                static_cast<AVPixelFormat>(source.format), source.width, source.height,
                                                AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
        scaler.reset(next);
        if (!scaler) return false;
        const int rows = sws_scale(scaler.get(), source.data, source.linesize, 0, source.height, converted->data,
                                   converted->linesize);
        return rows == source.height;
    }

    // Converts to packed 16-bit samples at the source's own rate and layout, into `pcm`.
    bool convert_audio(const AVFrame& source) {
        if (source.nb_samples <= 0 || source.sample_rate <= 0 || source.ch_layout.nb_channels <= 0) return false;
        // Rate, format or layout may change in mid-stream, and a resampler set up for the old
        // values would misread the new samples.
        if (!resampler || pcm_rate != source.sample_rate || pcm_format != source.format ||
            av_channel_layout_compare(&pcm_layout, &source.ch_layout) != 0) {
            SwrContext* made = nullptr;
            // This libswresample takes the layouts without const; it only reads them.
            auto* layout = const_cast<AVChannelLayout*>(&source.ch_layout);
            if (swr_alloc_set_opts2(&made, layout, AV_SAMPLE_FMT_S16, source.sample_rate,
                                    layout, static_cast<AVSampleFormat>(source.format),
                                    source.sample_rate, 0, nullptr) < 0)
                return false;
            // Owned before swr_init runs, so a failure there still frees it.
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
        // An upper bound that also counts samples the resampler still holds.
        const int room = swr_get_out_samples(resampler.get(), source.nb_samples);
        if (room < 0) return false;
        // Two bytes per sample and channel: room for 1024 stereo samples takes 4096 bytes.
        pcm.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(source.ch_layout.nb_channels) * 2);
        std::uint8_t* out = pcm.data();
        // extended_data reaches all planes, even when planar audio has more channels than the
        // fixed `data` array has entries.
        const int made = swr_convert(resampler.get(), &out, room, const_cast<const std::uint8_t**>(source.extended_data),
                                     source.nb_samples);
        return made >= 0;
    }
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

// libav calls this with the Reader as `self`, and nonzero means stop. Relaxed order is enough,
// since the flag doesn't publish other data.
int Reader::interrupt(void* self) {
    return static_cast<const Reader*>(self)->cancelled_.load(std::memory_order_relaxed) ? 1 : 0;
}

Result<std::shared_ptr<Reader>> Reader::create(const Asset& asset) {
    auto reader = std::shared_ptr<Reader>(new Reader());
    // The container holds a plain pointer to the Reader. That pointer stays valid because the
    // container lives in the Reader's own state and is closed along with it.
    auto container = open_container(asset.file(), asset.options(), AVIOInterruptCB{&Reader::interrupt, reader.get()});
    if (!container) return std::unexpected(container.error());
    reader->state_->container = std::move(*container);
    return reader;
}

// Accepts one output per Reader, for a stream that exists, whose type fits the format and whose
// codec this libav can decode.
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
    // Zero lets libavcodec choose the number of threads. With several, more packets may go in
    // before the first frame comes out, which the loop in next_sample allows for.
    decoder->thread_count = 0;
    // Every damage the decoder can see is an error, never concealed.
    decoder->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
    state_->packet.reset(av_packet_alloc());
    state_->frame.reset(av_frame_alloc());
    if (!state_->packet || !state_->frame) return false;
    // Tells the demuxer to drop the other streams' packets early.
    for (unsigned i = 0; i < state_->container->nb_streams; ++i)
        state_->container->streams[i]->discard = static_cast<int>(i) == track.index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    // Stored after the steps that can fail, so a failed attempt leaves `stream` at -1 and another
    // track can still be tried.
    state_->decoder = std::move(decoder);
    state_->stream = track.index;
    state_->format = format;
    state_->expected_packets = stream->nb_frames > 0 ? stream->nb_frames : 0;
    return true;
}

// Succeeds once, and only after add_output. Starting without an output marks the Reader as failed;
// a later call returns false and changes nothing.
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
    // The first outcome stands: once reading has ended, a later one can't replace it.
    if (status_ != ReaderStatus::reading) return;
    status_ = status;
    error_ = std::move(error);
}

// Asks the decoder for a frame first and feeds it a packet when it wants more input. No value
// means the run is over and status holds the reason; a default Sample reports a decoding failure
// while the status stays at reading, so the caller may go on.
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
            // Converting proves that the decoded data can really be used; a damaged frame skips
            // it. It has to happen before the unref below drops the frame's buffers.
            sample.data_ready = sample.valid && (s.format == SampleFormat::nv12_video_range ? s.convert_video(frame)
                                                                                          : s.convert_audio(frame));
            av_frame_unref(s.frame.get());
            return sample;
        }
        // With 300 packets promised and 280 read, the run fails; with no count given it completes.
        if (received == AVERROR_EOF) {
            // The index promised more than the file held: cut short.
            if (s.expected_packets > 0 && s.packets < s.expected_packets)
                finish(ReaderStatus::failed);
            else
                finish(ReaderStatus::completed);
            return std::nullopt;
        }
        if (received != AVERROR(EAGAIN)) return Sample{};
        // The demuxer is done, so a decoder still asking for input would keep this loop turning
        // forever.
        if (s.flushing) {
            finish(ReaderStatus::completed);
            return std::nullopt;
        }
        const int read = av_read_frame(s.container.get(), s.packet.get());
        if (read == AVERROR_EOF) {
            s.flushing = true;
            // A null packet starts draining: frames the decoder held back for reordering still
            // come out before it reports the end.
            if (avcodec_send_packet(s.decoder.get(), nullptr) < 0) return Sample{};
            continue;
        }
        // An interrupted read may surface under another error code, so the flag is checked too,
        // ahead of the general failure below.
        if (read == AVERROR_EXIT || cancelled_.load(std::memory_order_relaxed)) {
            av_packet_unref(s.packet.get());
            finish(ReaderStatus::cancelled);
            return std::nullopt;
        }
        if (read < 0) {
            finish(ReaderStatus::failed, av_error(read));
            return std::nullopt;
        }
        // Discarding is a request to the demuxer, so packets of other streams are still filtered
        // here.
        if (s.packet->stream_index != s.stream) {
            av_packet_unref(s.packet.get());
            continue;
        }
        // Counted before the damage check, so a corrupt packet isn't mistaken for a missing one.
        ++s.packets;
        const bool corrupt = (s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
        const int sent = corrupt ? AVERROR_INVALIDDATA : avcodec_send_packet(s.decoder.get(), s.packet.get());
        // Needed whether or not the packet was accepted; the decoder holds its own reference to
        // data it still uses.
        av_packet_unref(s.packet.get());
        if (sent < 0) return Sample{};
    }
}

// Just raises the flag, so it may be called from another thread. The status turns to cancelled
// when next_sample notices, at its next round or after an interrupted read.
void Reader::cancel_reading() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

ReaderStatus Reader::status() const {
    const std::lock_guard lock(status_lock_);
    return status_;
}

std::optional<Error> Reader::error() const {
    const std::lock_guard lock(status_lock_);
    // Returns a copy made under the lock, so finish can't change it while the caller looks at it.
    return error_;
}

}  // namespace platform::media
