/*
 * Walks the headers of JPEG, PNG, WebP and TIFF files for the stored size, ICC profile and EXIF
 * block without decoding pixels, and measures the canvases of derived HEIF images. read_container
 * picks the format from the first 64 bytes and hands one BufferedReader to the matching walker,
 * which fills the Container as it goes. A walker stops at the first header that does not fit and
 * keeps what it has found so far. For HEIF only the format is set there; read_heif_canvases parses
 * the boxes separately. read_exif then turns an EXIF block, starting at its TIFF header, into
 * ImageProperties.
 */
#include "container.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <zlib.h>

namespace platform::vision::detail {
namespace {

using Bytes = std::span<const std::uint8_t>;

// None of these five readers checks bounds, so the caller must already hold the two, three or four
// bytes. The bytes 01 02 read as 0x0102 = 258 here and as 0x0201 = 513 in le16.
std::uint32_t be16(Bytes d, std::size_t at) { return (std::uint32_t(d[at]) << 8) | d[at + 1]; }
std::uint32_t be32(Bytes d, std::size_t at) { return (be16(d, at) << 16) | be16(d, at + 2); }
std::uint32_t le16(Bytes d, std::size_t at) { return (std::uint32_t(d[at + 1]) << 8) | d[at]; }
std::uint32_t le24(Bytes d, std::size_t at) { return le16(d, at) | (std::uint32_t(d[at + 2]) << 16); }
std::uint32_t le32(Bytes d, std::size_t at) { return le16(d, at) | (le16(d, at + 2) << 16); }

// The size is compared first, so input too short for the magic answers false. A magic with a NUL
// inside must come as a string_view with its length, since a bare literal ends at its first NUL.
bool starts_with(Bytes d, std::string_view magic, std::size_t at = 0) {
    return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
}

// What a photo may carry beside its pixels, at most: an EXIF block is only
// read as far as libexif's loader reads it; a profile past this is refused.
constexpr std::size_t kExifKept = 0xFFF0;
// 16,777,216 bytes. It bounds the joined JPEG chunks, the PNG profile both packed and inflated,
// and the declared lengths in WebP and TIFF.
constexpr std::size_t kIccCap = 16u << 20;

// `count` bytes at `at`, read through the buffer; none when short.
std::optional<std::vector<std::uint8_t>> take(BufferedReader& in, std::uint64_t at, std::size_t count) {
    // The offset is checked before it is subtracted, so neither side can wrap, and a claimed
    // length larger than the file is refused before anything is allocated for it.
    if (at > in.size() || count > in.size() - at) return std::nullopt;
    std::vector<std::uint8_t> out(count);
    in.seek(at);
    // A short read gives none, so callers never see a buffer padded with zeros.
    if (in.read(out) != count) return std::nullopt;
    return out;
}

// The same, from the piece held or else read on their own.
std::optional<std::vector<std::uint8_t>> take_alone(BufferedReader& in, std::uint64_t at, std::size_t count) {
    if (at > in.size() || count > in.size() - at) return std::nullopt;
    std::vector<std::uint8_t> out(count);
    if (!in.read_exact_at(at, out)) return std::nullopt;
    return out;
}

// Steps from segment to segment until the scan starts, the file ends or a header makes no sense.
// Bodies are loaded only for the frame header, APP1 and APP2; the others are passed over by their
// length.
void read_jpeg(BufferedReader& in, Container& c) {
    // ICC chunks carry their sequence number; they are joined in that order.
    std::vector<std::vector<std::uint8_t>> icc_chunks;
    // Counts whole segments, their 14 leading bytes included, so the joined profile stays below
    // the cap.
    std::size_t icc_total = 0;
    // Past the two bytes of the start marker.
    std::uint64_t at = 2;
    while (true) {
        // Two marker bytes and two length bytes. Within the last three bytes of the file this
        // fails and the walk ends.
        auto head = take(in, at, 4);
        if (!head) break;
        const Bytes d(*head);
        if (d[0] != 0xFF) break;
        std::uint8_t marker = d[1];
        // Extra 0xFF bytes may stand before a marker. Moving by one byte lines the next read up:
        // FF FF E1 is read again as FF E1.
        if (marker == 0xFF) { ++at; continue; }
        // These markers stand alone with no length behind them; reading one would take the next
        // marker for a size.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) { at += 2; continue; }
        // The scan starts: everything the header can say has been said.
        if (marker == 0xD9 || marker == 0xDA) break;
        std::size_t length = be16(d, 2);
        // The length counts its own two bytes, so a smaller value would make length - 2 wrap
        // below.
        if (length < 2) break;
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditions).
        bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        const bool wanted = (sof && !c.width) || marker == 0xE1 || marker == 0xE2;
        if (wanted) {
            auto body = take(in, at + 4, length - 2);
            if (!body) break;
            Bytes segment(*body);
            // The body starts with one byte of sample precision, then height before width: 08 02
            // D0 05 00 gives height 720 and width 1280.
            if (sof && segment.size() >= 5) {
                c.height = be16(segment, 1);
                c.width = be16(segment, 3);
            } else if (marker == 0xE1 && starts_with(segment, std::string_view("Exif\0\0", 6)) && c.exif.empty()) {
                // The six-byte prefix is dropped because Container::exif must begin at the TIFF
                // header. A later Exif segment does not replace a block already held.
                c.exif.assign(segment.begin() + 6, segment.end());
            } else if (marker == 0xE2 && starts_with(segment, std::string_view("ICC_PROFILE\0", 12)) &&
                       segment.size() > 14) {
                // Byte 12 is the chunk's number, counted from 1, byte 13 the number of chunks, and
                // the data starts at 14. One byte holds the number, so there are at most 255
                // slots.
                std::size_t seq = segment[12];
                if (seq >= 1 && icc_total + segment.size() <= kIccCap) {
                    // Chunks may arrive in any order: number 3 first makes three slots, two of
                    // them empty until their chunks come. A repeated number overwrites its slot
                    // but still counts towards the cap.
                    if (icc_chunks.size() < seq) icc_chunks.resize(seq);
                    icc_chunks[seq - 1].assign(segment.begin() + 14, segment.end());
                    icc_total += segment.size();
                }
            }
        }
        // The length already includes its own field, so only the two marker bytes are added: a
        // segment at 2 with length 16 puts the next at 20.
        at += 2 + length;
    }
    for (auto& chunk : icc_chunks) c.icc.insert(c.icc.end(), chunk.begin(), chunk.end());
}

// Gives the whole zlib stream or nothing: corrupt, cut short or larger than `cap` all come back
// empty. The cap is checked after each 16 KiB piece, so memory use stays close to it whatever the
// packed size.
std::vector<std::uint8_t> inflate_all(Bytes compressed, std::size_t cap) {
    std::vector<std::uint8_t> out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    // zlib's field is not const, but inflate only reads from it.
    z.next_in = const_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    std::uint8_t buffer[16384];
    int rc = Z_OK;
    // Input that ends early does not loop forever: once inflate can make no progress it returns
    // Z_BUF_ERROR, which ends the loop.
    while (rc == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        // avail_out is the space left over, so the difference is what this round produced,
        // possibly nothing.
        out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (out.size() > cap) { rc = Z_DATA_ERROR; break; }
    }
    inflateEnd(&z);
    // Only Z_STREAM_END shows that the stream was complete and its checksum matched.
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

// Past a chunk this long the next header is read on its own: refilling a
// piece there would read the skipped body, which the decoder reads again;
// below it, one piece holds many headers.
constexpr std::size_t kSkippedAlone = 4096;

// Steps from chunk to chunk after the eight-byte signature and loads IHDR, iCCP and eXIf bodies.
// It returns at IEND or at the first chunk that does not fit, leaving the fields found before that
// in place.
void read_png(BufferedReader& in, Container& c) {
    std::uint64_t at = 8;
    // Length of the chunk just passed; it decides whether the next header is worth a buffered
    // read.
    std::size_t skipped = 0;
    while (true) {
        auto head = skipped < kSkippedAlone ? take(in, at, 8) : take_alone(in, at, 8);
        if (!head) return;
        const Bytes h(*head);
        std::size_t length = be32(h, 0);
        skipped = length;
        // A chunk is its header, its body and a CRC, all inside the file.
        if (at + 12 > in.size() || length > in.size() - at - 12) return;
        Bytes type = h.subspan(4, 4);
        if (starts_with(type, "IEND")) return;
        const bool ihdr = starts_with(type, "IHDR"), iccp = starts_with(type, "iCCP"), exif = starts_with(type, "eXIf");
        // IHDR needs eight bytes because both be32 calls below are unchecked. A profile over the
        // cap is passed over, while a long eXIf block is cut to kExifKept instead.
        if ((ihdr && length >= 8) || (iccp && length <= kIccCap) || exif) {
            auto body = take(in, at + 8, exif ? std::min(length, kExifKept) : length);
            if (!body) return;
            if (ihdr) {
                c.width = be32(*body, 0);
                c.height = be32(*body, 4);
            } else if (iccp) {
                // The profile's name is at most 79 bytes and ends in a NUL, so 80 bytes are enough
                // to search.
                const void* nul = std::memchr(body->data(), 0, std::min<std::size_t>(body->size(), 80));
                if (nul) {
                    std::size_t name_end = static_cast<const std::uint8_t*>(nul) - body->data();
                    // Skips the NUL and the byte naming the compression method: with the NUL at 3,
                    // the zlib data starts at 5.
                    if (name_end + 2 <= body->size()) c.icc = inflate_all(Bytes(*body).subspan(name_end + 2), kIccCap);
                }
            } else {
                c.exif = std::move(*body);
            }
        }
        // Twelve bytes for length, type and CRC: IHDR at 8 with 13 bytes of body puts the next
        // chunk at 33.
        at += 12 + length;
    }
}

// Steps through the RIFF chunks that follow the 12 bytes of "RIFF", file size and "WEBP". Of the
// picture data only the few bytes holding its size are read.
void read_webp(BufferedReader& in, Container& c) {
    std::uint64_t at = 12;
    while (true) {
        auto head = take(in, at, 8);
        if (!head) return;
        std::size_t length = le32(*head, 4);
        // take has shown that at + 8 lies inside the file, so this subtraction cannot wrap.
        if (length > in.size() - at - 8) return;
        Bytes type = Bytes(*head).subspan(0, 4);
        const bool vp8x = starts_with(type, "VP8X") && length >= 10;
        // The sizes in the picture data count only while no size is known, so a VP8X canvas met
        // earlier is kept.
        const bool vp8 = starts_with(type, "VP8 ") && length >= 10 && !c.width;
        const bool vp8l = starts_with(type, "VP8L") && length >= 5 && !c.width;
        const bool iccp = starts_with(type, "ICCP") && length <= kIccCap, exif = starts_with(type, "EXIF");
        if (vp8x || vp8 || vp8l || iccp || exif) {
            // EXIF gets six bytes more than kExifKept to make room for the prefix that is stripped
            // below.
            const std::size_t wanted = vp8x || vp8 ? 10 : vp8l ? 5 : exif ? std::min(length, kExifKept + 6) : length;
            auto loaded = take(in, at + 8, wanted);
            if (!loaded) return;
            Bytes body(*loaded);
            if (vp8x) {
                // After four bytes of flags come two 24-bit numbers, each one less than the size:
                // 7F 07 00 is 1919, so the width is 1920.
                c.width = le24(body, 4) + 1;
                c.height = le24(body, 7) + 1;
            } else if (vp8) {
                // Three bytes of frame tag and three of start code come first. The low 14 bits are
                // the size; the two above them are a scaling hint and are masked off.
                c.width = le16(body, 6) & 0x3FFF;
                c.height = le16(body, 8) & 0x3FFF;
            } else if (vp8l) {
                // Behind the signature byte sit 14 bits of width and 14 of height, each less one:
                // 802915 is 99 + (49 << 14), a picture of 100 by 50.
                std::uint32_t bits = le32(body, 1);
                c.width = (bits & 0x3FFF) + 1;
                c.height = ((bits >> 14) & 0x3FFF) + 1;
            } else if (iccp) {
                c.icc = std::move(*loaded);
            } else {
                // Some writers put the JPEG prefix here too; without it the block begins at the
                // TIFF header, as read_exif needs.
                if (starts_with(body, std::string_view("Exif\0\0", 6))) body = body.subspan(6);
                c.exif.assign(body.begin(), body.end());
            }
        }
        // Chunks are padded to an even length and the pad is not counted: a body of 5 bytes moves
        // on by 14.
        at += 8 + length + (length & 1);
    }
}

void read_tiff(BufferedReader& in, Container& c) {
    // EXIF's own reader takes the TIFF header and IFDs from the file's start.
    auto start = take(in, 0, std::size_t(std::min<std::uint64_t>(in.size(), kExifKept)));
    if (!start || start->size() < 8) return;
    const Bytes d(*start);
    // read_container has matched "II" or "MM" already, so the first letter settles the byte order
    // for every number below.
    bool little = d[0] == 'I';
    auto u16 = [&](Bytes b, std::size_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](Bytes b, std::size_t at) { return little ? le32(b, at) : be32(b, at); };
    std::uint64_t ifd = u32(d, 4);
    // The directory may lie far beyond the start held above, so it is read through the buffer
    // again. If it cannot be read, the start alone is still passed on as EXIF.
    auto count_bytes = take(in, ifd, 2);
    if (!count_bytes) {
        c.exif = std::move(*start);
        return;
    }
    std::size_t count = u16(*count_bytes, 0);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each behind a two-byte count: with the IFD at 8, the second entry
        // is at 22.
        auto loaded = take(in, ifd + 2 + i * 12, 12);
        if (!loaded) break;
        const Bytes entry(*loaded);
        std::uint32_t tag = u16(entry, 0), type = u16(entry, 2), n = u32(entry, 4);
        // A 16-bit value sits at the front of the four-byte field. In a big-endian file 00 06 00
        // 00 means 6; read as 32 bits it would be 393216.
        std::uint32_t value = type == 3 ? u16(entry, 8) : u32(entry, 8);
        if (tag == 256) c.width = value;
        else if (tag == 257) c.height = value;
        else if (tag == 274) c.tiff_orientation = value;
        else if (tag == 34675 && n > 4 && n <= kIccCap) {
            // Data longer than four bytes is stored elsewhere and `value` is its file offset. An
            // unreadable profile is left out and the walk goes on.
            if (auto icc = take(in, value, n)) c.icc = std::move(*icc);
        }
    }
    // Moved last, because `d` is a view into this buffer.
    c.exif = std::move(*start);
}

bool is_heif(Bytes d) {
    if (d.size() < 12 || !starts_with(d, "ftyp", 4)) return false;
    // libheif is asked first; the listed brands are accepted even where it does not answer that
    // the type is supported.
    return heif_check_filetype(d.data(), static_cast<int>(std::min<std::size_t>(d.size(), 64))) ==
               heif_filetype_yes_supported ||
           starts_with(d, "heic", 8) || starts_with(d, "heix", 8) || starts_with(d, "mif1", 8) ||
           starts_with(d, "msf1", 8) || starts_with(d, "heim", 8) || starts_with(d, "heis", 8);
}

// A null entry, another format or no data gives an empty string, so callers can pass a lookup's
// result directly. The text is cut at its first NUL.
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

// ---- HEIF boxes, as far as the canvases of derived images go.

struct HeifBox {
    std::uint32_t type = 0;
    std::uint64_t body = 0;  // offset of the body
    // One past the last byte. Like `body` it counts from the start of the parsed buffer, not from
    // the file.
    std::uint64_t end = 0;
};

// Packs the letters as field() reads four bytes, so the two compare directly: "grid" is
// 0x67726964. Going through uint8_t avoids sign extension.
constexpr std::uint32_t fourcc(const char (&t)[5]) {
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint8_t(t[3]);
}

// A big-endian field of up to 8 bytes; false past the end.
bool field(Bytes d, std::size_t& at, std::size_t width, std::uint64_t& out) {
    if (width > 8) return false;
    // On failure neither `at` nor `out` changes. A width of 0 succeeds with the value 0, which
    // read_item_locations relies on for fields that are absent.
    if (at > d.size() || width > d.size() - at) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = (out << 8) | d[at + i];
    at += width;
    return true;
}

// The boxes inside d[from, to), each checked to lie within it.
std::optional<std::vector<HeifBox>> boxes_in(Bytes d, std::size_t from, std::size_t to) {
    std::vector<HeifBox> out;
    std::size_t at = from;
    while (at < to) {
        std::uint64_t size = 0, type = 0;
        std::size_t p = at;
        if (!field(d, p, 4, size) || !field(d, p, 4, type)) return std::nullopt;
        // A size of 1 means the real one follows the type as 64 bits, making the header 16 bytes
        // instead of 8.
        if (size == 1 && !field(d, p, 8, size)) return std::nullopt;
        if (size == 0) size = to - at;
        // The size must cover its own header, which also guarantees that the loop moves forward.
        if (size < p - at || size > to - at) return std::nullopt;
        out.push_back({std::uint32_t(type), p, at + size});
        at += std::size_t(size);
    }
    return out;
}

// A grid or overlay item: read_item_types adds it, then read_item_locations fills in where its
// data lies.
struct DerivedItem {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    bool located = false;
    std::uint64_t method = 0, offset = 0, length = 0;
};

// The pointer goes into the vector and holds only until the next item is added. Null means the id
// is not a derived image.
DerivedItem* item_of(std::vector<DerivedItem>& items, std::uint64_t id) {
    for (auto& item : items)
        if (item.id == id) return &item;
    return nullptr;
}

bool read_item_types(Bytes d, const HeifBox& iinf, std::vector<DerivedItem>& items) {
    std::size_t at = std::size_t(iinf.body);
    std::uint64_t version = 0, skip = 0, count = 0;
    // The count only has to be stepped over; the entries are walked to the end of the box instead.
    if (!field(d, at, 1, version) || !field(d, at, 3, skip) || !field(d, at, version == 0 ? 2 : 4, count)) return false;
    auto entries = boxes_in(d, at, std::size_t(iinf.end));
    if (!entries) return false;
    for (const HeifBox& infe : *entries) {
        if (infe.type != fourcc("infe")) continue;
        std::size_t p = std::size_t(infe.body);
        std::uint64_t v = 0, id = 0, protection = 0, type = 0;
        if (!field(d, p, 1, v) || !field(d, p, 3, skip)) return false;
        if (v < 2) continue;  // no item type before version 2
        // Ids grow from 16 to 32 bits after version 2; the protection index is read to reach the
        // type behind it.
        if (!field(d, p, v == 2 ? 2 : 4, id) || !field(d, p, 2, protection) || !field(d, p, 4, type)) return false;
        if (type == fourcc("grid") || type == fourcc("iovl")) items.push_back({std::uint32_t(id), std::uint32_t(type)});
    }
    return true;
}

// Needs `items` filled by read_item_types first, since locations of unknown ids are read and
// dropped.
bool read_item_locations(Bytes d, const HeifBox& iloc, std::vector<DerivedItem>& items) {
    std::size_t at = std::size_t(iloc.body);
    std::uint64_t version = 0, skip = 0, sizes = 0, more = 0, count = 0;
    if (!field(d, at, 1, version) || !field(d, at, 3, skip) || !field(d, at, 1, sizes) || !field(d, at, 1, more))
        return false;
    const bool methods = version == 1 || version == 2;
    // Each byte packs two field widths: 0x44 means 4-byte offsets and 4-byte lengths. A width
    // above 8 makes field() fail.
    const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4,
                      index_size = methods ? more & 15 : 0;
    if (!field(d, at, version < 2 ? 2 : 4, count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
        if (!field(d, at, version < 2 ? 2 : 4, id)) return false;
        if (methods && !field(d, at, 2, method)) return false;
        if (!field(d, at, 2, reference) || !field(d, at, base_size, base) || !field(d, at, 2, extents)) return false;
        DerivedItem* item = item_of(items, id);
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t index = 0, offset = 0, length = 0;
            // Extents are read for unwanted items too, because the next entry starts where they
            // end.
            if (!field(d, at, index_size, index) || !field(d, at, offset_size, offset) ||
                !field(d, at, length_size, length))
                return false;
            // The first extent is enough, as the canvas size stands at the front of the item's
            // data.
            if (item && e == 0) *item = {item->id, item->type, true, method & 15, base + offset, length};
        }
    }
    return true;
}

}  // namespace

// An empty list means that no derived image was found. A missing meta box or malformed boxes give
// none, just as an unreadable canvas does.
std::optional<std::vector<Canvas>> read_heif_canvases(const Input& input) {
    // The meta box among the top-level boxes; its size is bounded so that a
    // claim cannot make this read the file.
    constexpr std::uint64_t kMetaCap = 16u << 20;
    std::optional<std::vector<std::uint8_t>> meta;
    for (std::uint64_t at = 0; at + 8 <= input.size();) {
        // Sixteen bytes cover the longest header, with a 64-bit size; near the end of the file
        // there may be only eight.
        auto head = input.bytes_at(at, std::size_t(std::min<std::uint64_t>(16, input.size() - at)));
        if (!head) return std::nullopt;
        std::size_t p = 0;
        std::uint64_t size = 0, type = 0;
        field(*head, p, 4, size);
        field(*head, p, 4, type);
        if (size == 1 && !field(*head, p, 8, size)) return std::nullopt;
        if (size == 0) size = input.size() - at;
        // At least the header's own length, so each step moves forward and stays inside the file.
        if (size < p || size > input.size() - at) return std::nullopt;
        if (type == fourcc("meta")) {
            if (size > kMetaCap) return std::nullopt;
            meta = input.bytes_at(at, std::size_t(size));
            break;
        }
        at += size;
    }
    if (!meta) return std::nullopt;
    const Bytes d(*meta);
    // Offsets now count from the start of the meta box, so its header is parsed again to find
    // where the children begin.
    std::size_t p = 0;
    std::uint64_t size = 0, type = 0;
    field(d, p, 4, size);
    field(d, p, 4, type);
    if (size == 1) field(d, p, 8, size);
    auto children = boxes_in(d, p + 4, d.size());  // after the version and flags
    if (!children) return std::nullopt;
    std::vector<DerivedItem> items;
    const HeifBox* idat = nullptr;
    // Item types get a pass of their own, since iloc may stand before iinf and needs the items to
    // be known.
    for (const HeifBox& child : *children)
        if (child.type == fourcc("iinf") && !read_item_types(d, child, items)) return std::nullopt;
    for (const HeifBox& child : *children) {
        if (child.type == fourcc("iloc") && !read_item_locations(d, child, items)) return std::nullopt;
        if (child.type == fourcc("idat")) idat = &child;
    }
    std::vector<Canvas> canvases;
    for (const DerivedItem& item : items) {
        // A derived image whose canvas cannot be read is not decoded at all.
        if (!item.located || item.method > 1) return std::nullopt;
        std::optional<std::vector<std::uint8_t>> data;
        if (item.method == 0) {
            // Method 0 counts the offset from the start of the file. The longest header read below
            // is an overlay's, 1 + 1 + 8 + 4 + 4 = 18 bytes, so 26 suffice.
            data = input.bytes_at(item.offset, std::size_t(std::min<std::uint64_t>(
                                                   26, item.offset < input.size() ? input.size() - item.offset : 0)));
        } else if (idat && item.offset < idat->end - idat->body) {
            // Method 1 counts from the body of the idat box, which is already in memory with the
            // meta box.
            const std::size_t from = std::size_t(idat->body + item.offset);
            data.emplace(d.begin() + from, d.begin() + std::min<std::size_t>(from + 26, std::size_t(idat->end)));
        }
        if (!data) return std::nullopt;
        const Bytes b(*data);
        std::size_t at = 0;
        std::uint64_t version = 0, flags = 0, skip = 0, w = 0, h = 0;
        if (!field(b, at, 1, version) || !field(b, at, 1, flags)) return std::nullopt;
        // A grid names its rows and columns, an overlay its four fill values.
        if (!field(b, at, item.type == fourcc("grid") ? 2 : 8, skip)) return std::nullopt;
        // The low flag bit selects 32-bit sizes. A grid of 00 00 01 01 10 00 0C 00 has 16-bit
        // ones: 4096 by 3072.
        const std::size_t width = (flags & 1) ? 4 : 2;
        if (!field(b, at, width, w) || !field(b, at, width, h)) return std::nullopt;
        canvases.push_back({w, h});
    }
    return canvases;
}

Container read_container(const Input& input) {
    Container c;
    std::uint8_t head[64] = {};
    const std::size_t got = input.read(0, head);
    // The view ends at what was really read, so the zeros behind a short file are never matched.
    // No match leaves the format unknown.
    const Bytes d(head, got);
    BufferedReader in(input);
    if (d.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
        c.format = Format::jpeg;
        read_jpeg(in, c);
    } else if (starts_with(d, "\x89PNG\r\n\x1a\n")) {
        c.format = Format::png;
        read_png(in, c);
    } else if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8)) {
        c.format = Format::webp;
        read_webp(in, c);
    } else if (d.size() >= 8 && (starts_with(d, std::string_view("II*\0", 4)) || starts_with(d, std::string_view("MM\0*", 4)))) {
        c.format = Format::tiff;
        read_tiff(in, c);
    } else if (is_heif(d)) {
        c.format = Format::heif;  // sizes, profile and EXIF come from libheif
    }
    return c;
}

// `tiff` must start at the TIFF header, as the walkers above leave it. Fields are set only for
// tags that are present, and under eight bytes nothing is touched.
void read_exif(std::span<const std::uint8_t> tiff, ImageProperties& into) {
    if (tiff.size() < 8) return;
    // libexif wants the APP1 form; its loader caps what it reads itself.
    std::size_t kept = std::min<std::size_t>(tiff.size(), 0xFFF0);
    // The zero fill supplies the two NULs that follow "Exif" in the prefix.
    std::vector<std::uint8_t> app1(6 + kept, 0);
    std::memcpy(app1.data(), "Exif", 4);
    std::memcpy(app1.data() + 6, tiff.data(), kept);
    ExifData* data = exif_data_new();
    if (!data) return;
    // Has to come before loading, or libexif would adjust the entries to the specification instead
    // of leaving them as stored.
    exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data, app1.data(), static_cast<unsigned>(app1.size()));
    ExifByteOrder order = exif_data_get_byte_order(data);
    if (ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        e && e->format == EXIF_FORMAT_SHORT && e->components >= 1) {
        // Stored as found; decode() treats a value outside 1 to 8 as 1.
        into.orientation = exif_get_short(e->data, order);
    }
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL)); !t.empty())
        into.exif_date_time_original = t;
    // OffsetTimeOriginal (0x9011), newer than libexif's tag table.
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], static_cast<ExifTag>(0x9011))); !t.empty())
        into.exif_offset_time_original = t;
    // The cast is needed because libexif defines its GPS tags as plain numbers outside the ExifTag
    // enum.
    if (auto t = text_of(exif_content_get_entry(data->ifd[EXIF_IFD_GPS], static_cast<ExifTag>(EXIF_TAG_GPS_DATE_STAMP)));
        !t.empty())
        into.gps_date_stamp = t;
    // Hours, minutes and seconds are three rationals of eight bytes, hence at least 24 bytes.
    if (ExifEntry* e = exif_content_get_entry(data->ifd[EXIF_IFD_GPS], static_cast<ExifTag>(EXIF_TAG_GPS_TIME_STAMP));
        e && e->format == EXIF_FORMAT_RATIONAL && e->components == 3 && e->size >= 24) {
        double parts[3];
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            ExifRational r = exif_get_rational(e->data + 8 * i, order);
            // One zero denominator drops the whole time rather than part of it.
            if (r.denominator == 0) { ok = false; break; }
            parts[i] = double(r.numerator) / r.denominator;
        }
        // The bound of 61 lets a leap second, 60, through.
        if (ok && parts[0] < 24 && parts[1] < 60 && parts[2] < 61) {
            auto h = unsigned(parts[0]), m = unsigned(parts[1]);
            // Rounded to milliseconds: 7, 5 and 12345/1000 become 12345 ms and the text
            // "07:05:12.345".
            auto ms = static_cast<unsigned>(parts[2] * 1000.0 + 0.5);
            std::string text = two_digits(h) + ":" + two_digits(m) + ":" + two_digits(ms / 1000);
            if (ms % 1000) {
                std::string frac = std::to_string(ms % 1000);
                // Padded on the left, so 45 ms is written as ".045"; whole seconds get no
                // fraction.
                text += "." + std::string(3 - frac.size(), '0') + frac;
            }
            into.gps_time_stamp = text;
        }
    }
    // Releases the entries as well; the texts were copied out before.
    exif_data_unref(data);
}

}  // namespace platform::vision::detail
