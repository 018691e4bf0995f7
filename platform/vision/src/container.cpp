#include "container.hpp"

#include <cstring>
#include <string>

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <zlib.h>

namespace platform::vision::detail {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be16(Bytes d, std::size_t at) { return (std::uint32_t(d[at]) << 8) | d[at + 1]; }
std::uint32_t be32(Bytes d, std::size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
std::uint32_t le16(Bytes d, std::size_t at) { return (std::uint32_t(d[at + 1]) << 8) | d[at]; }
std::uint32_t le24(Bytes d, std::size_t at) { return le16(d, at) | (std::uint32_t(d[at + 2]) << 16); }
std::uint32_t le32(Bytes d, std::size_t at) { return le16(d, at) | (le16(d, at + 2) << 16); }

bool starts_with(Bytes d, std::string_view magic, std::size_t at = 0) {
    return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
}

void read_jpeg(Bytes d, Container& c) {
    // ICC chunks carry their sequence number; they are joined in that order.
    std::vector<std::vector<std::uint8_t>> icc_chunks;
    std::size_t at = 2;
    while (at + 4 <= d.size()) {
        if (d[at] != 0xFF) return;
        std::uint8_t marker = d[at + 1];
        if (marker == 0xFF) { ++at; continue; }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { at += 2; continue; }
        if (marker == 0xD9) break;
        if (marker == 0xDA) {
            // Entropy-coded data stuffs every 0xFF, so the first FF D9 after
            // the scan starts is the end marker; without one the file was cut.
            bool ended = false;
            for (std::size_t i = at + 2; i + 1 < d.size(); ++i)
                if (d[i] == 0xFF && d[i + 1] == 0xD9) { ended = true; break; }
            c.truncated = !ended;
            break;
        }
        std::size_t length = be16(d, at + 2);
        if (length < 2 || at + 2 + length > d.size()) break;
        Bytes segment = d.subspan(at + 4, length - 2);
        bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && segment.size() >= 5 && !c.width) {
            c.height = be16(segment, 1);
            c.width = be16(segment, 3);
        } else if (marker == 0xE1 && starts_with(segment, std::string_view("Exif\0\0", 6)) && c.exif.empty()) {
            c.exif.assign(segment.begin() + 6, segment.end());
        } else if (marker == 0xE2 && starts_with(segment, std::string_view("ICC_PROFILE\0", 12)) && segment.size() > 14) {
            std::size_t seq = segment[12];
            if (seq >= 1) {
                if (icc_chunks.size() < seq) icc_chunks.resize(seq);
                icc_chunks[seq - 1].assign(segment.begin() + 14, segment.end());
            }
        }
        at += 2 + length;
    }
    for (auto& chunk : icc_chunks) c.icc.insert(c.icc.end(), chunk.begin(), chunk.end());
}

std::vector<std::uint8_t> inflate_all(Bytes compressed, std::size_t cap) {
    std::vector<std::uint8_t> out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    std::uint8_t buffer[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (out.size() > cap) { rc = Z_DATA_ERROR; break; }
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

void read_png(Bytes d, Container& c) {
    std::size_t at = 8;
    while (at + 12 <= d.size()) {
        std::size_t length = be32(d, at);
        if (length > d.size() - at - 12) return;
        Bytes type = d.subspan(at + 4, 4);
        Bytes body = d.subspan(at + 8, length);
        if (starts_with(type, "IHDR") && length >= 8) {
            c.width = be32(body, 0);
            c.height = be32(body, 4);
        } else if (starts_with(type, "iCCP")) {
            const void* nul = std::memchr(body.data(), 0, std::min<std::size_t>(body.size(), 80));
            if (nul) {
                std::size_t name_end = static_cast<const std::uint8_t*>(nul) - body.data();
                if (name_end + 2 <= body.size()) c.icc = inflate_all(body.subspan(name_end + 2), 16u << 20);
            }
        } else if (starts_with(type, "eXIf")) {
            c.exif.assign(body.begin(), body.end());
        } else if (starts_with(type, "IDAT") || starts_with(type, "IEND")) {
            if (starts_with(type, "IEND")) return;
        }
        at += 12 + length;
    }
}

void read_webp(Bytes d, Container& c) {
    std::size_t at = 12;
    while (at + 8 <= d.size()) {
        std::size_t length = le32(d, at + 4);
        if (length > d.size() - at - 8) return;
        Bytes type = d.subspan(at, 4);
        Bytes body = d.subspan(at + 8, length);
        if (starts_with(type, "VP8X") && length >= 10) {
            c.width = le24(body, 4) + 1;
            c.height = le24(body, 7) + 1;
        } else if (starts_with(type, "VP8 ") && length >= 10 && !c.width) {
            c.width = le16(body, 6) & 0x3FFF;
            c.height = le16(body, 8) & 0x3FFF;
        } else if (starts_with(type, "VP8L") && length >= 5 && !c.width) {
            std::uint32_t bits = le32(body, 1);
            c.width = (bits & 0x3FFF) + 1;
            c.height = ((bits >> 14) & 0x3FFF) + 1;
        } else if (starts_with(type, "ICCP")) {
            c.icc.assign(body.begin(), body.end());
        } else if (starts_with(type, "EXIF")) {
            Bytes exif = body;
            if (starts_with(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
            c.exif.assign(exif.begin(), exif.end());
        }
        at += 8 + length + (length & 1);
    }
}

void read_tiff(Bytes d, Container& c) {
    bool little = d[0] == 'I';
    auto u16 = [&](std::size_t at) { return little ? le16(d, at) : be16(d, at); };
    auto u32 = [&](std::size_t at) { return little ? le32(d, at) : be32(d, at); };
    std::size_t ifd = u32(4);
    if (ifd + 2 > d.size()) return;
    std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t entry = ifd + 2 + i * 12;
        if (entry + 12 > d.size()) break;
        std::uint32_t tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
        std::uint32_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
        if (tag == 256) c.width = value;
        else if (tag == 257) c.height = value;
        else if (tag == 274) c.tiff_orientation = value;
        else if (tag == 34675 && n > 4 && value < d.size() && n <= d.size() - value)
            c.icc.assign(d.begin() + value, d.begin() + value + n);
    }
    c.exif.assign(d.begin(), d.end());
}

bool is_heif(Bytes d) {
    if (d.size() < 12 || !starts_with(d, "ftyp", 4)) return false;
    return heif_check_filetype(d.data(), static_cast<int>(std::min<std::size_t>(d.size(), 64))) ==
               heif_filetype_yes_supported ||
           starts_with(d, "heic", 8) || starts_with(d, "heix", 8) || starts_with(d, "mif1", 8) ||
           starts_with(d, "msf1", 8) || starts_with(d, "heim", 8) || starts_with(d, "heis", 8);
}

std::string text_of(ExifEntry* entry) {
    if (!entry || entry->format != EXIF_FORMAT_ASCII || entry->size == 0) return {};
    std::string text(reinterpret_cast<const char*>(entry->data), entry->size);
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return text;
}

std::string two_digits(unsigned v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

Container read_container(std::span<const std::uint8_t> d) {
    Container c;
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
        c.format = Format::jpeg;
        read_jpeg(d, c);
    } else if (starts_with(d, "\x89PNG\r\n\x1a\n")) {
        c.format = Format::png;
        read_png(d, c);
    } else if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8)) {
        c.format = Format::webp;
        read_webp(d, c);
    } else if (d.size() >= 8 && (starts_with(d, std::string_view("II*\0", 4)) || starts_with(d, std::string_view("MM\0*", 4)))) {
        c.format = Format::tiff;
        read_tiff(d, c);
    } else if (is_heif(d)) {
        c.format = Format::heif;  // sizes, profile and EXIF come from libheif
    }
    return c;
}

void read_exif(std::span<const std::uint8_t> tiff, ImageProperties& into) {
    if (tiff.size() < 8) return;
    // libexif wants the APP1 form; its loader caps what it reads itself.
    std::size_t kept = std::min<std::size_t>(tiff.size(), 0xFFF0);
    std::vector<std::uint8_t> app1(6 + kept, 0);
    std::memcpy(app1.data(), "Exif", 4);
    std::memcpy(app1.data() + 6, tiff.data(), kept);
    ExifData* data = exif_data_new();
    if (!data) return;
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, app1.data(), static_cast<unsigned>(app1.size()));
    ExifByteOrder order = exif_data_get_byte_order(data);
    if (ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        e && e->format == EXIF_FORMAT_SHORT && e->components >= 1) {
        into.orientation = exif_get_short(e->data, order);
    }
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL)); !t.empty())
        into.exif_date_time_original = t;
    // OffsetTimeOriginal (0x9011), newer than libexif's tag table.
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], static_cast<ExifTag>(0x9011))); !t.empty())
        into.exif_offset_time_original = t;
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_GPS], static_cast<ExifTag>(EXIF_TAG_GPS_DATE_STAMP)));
        !t.empty())
        into.gps_date_stamp = t;
    if (ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_GPS], static_cast<ExifTag>(EXIF_TAG_GPS_TIME_STAMP));
        e && e->format == EXIF_FORMAT_RATIONAL && e->components == 3 && e->size >= 24) {
        double parts[3];
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            ExifRational r = exif_get_rational(e->data + 8 * i, order);
            if (r.denominator == 0) { ok = false; break; }
            parts[i] = double(r.numerator) / r.denominator;
        }
        if (ok && parts[0] < 24 && parts[1] < 60 && parts[2] < 61) {
            auto h = unsigned(parts[0]), m = unsigned(parts[1]);
            auto ms = static_cast<unsigned>(parts[2] * 1000.0 + 0.5);
            std::string text = two_digits(h) + ":" + two_digits(m) + ":" + two_digits(ms / 1000);
            if (ms % 1000) {
                std::string frac = std::to_string(ms % 1000);
                text += "." + std::string(3 - frac.size(), '0') + frac;
            }
            into.gps_time_stamp = text;
        }
    }
    exif_data_unref(data);
}

}  // namespace platform::vision::detail
