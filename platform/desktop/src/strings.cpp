/*
 * Reads tables of quoted key and value pairs and works out which language folder to take them
 * from. read_strings opens and checks a file, then hands its bytes to parse_strings, which checks
 * the encoding and runs a Parser over them. A malformed entry fails the whole text, so callers
 * never get a partial table. Separately, process_language turns the locale variables into a
 * language code, the kind of name language_folder looks up among the resources.
 */
#include "platform/desktop/strings.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include <ov_base/utf8.hpp>
#include <platform/fs/files.hpp>
#include <platform/fs/fs.hpp>

namespace platform::desktop {
namespace {

// A cursor, i_, moves forward through text_. Failed steps do not always put it back, which is fine
// because a failure ends the parse. The text is only viewed, so it must outlive the Parser.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Reads entries of the form "key" = "value"; until the text ends. The semicolon is required
    // after the last entry too, an empty text gives an empty table, and a repeated key keeps its
    // last value.
    std::expected<StringsTable, StringsError> run() {
        StringsTable table;
        for (;;) {
            if (!skip_space()) return shape();
            if (at_end()) return table;
            auto key = quoted();
            // Short-circuiting keeps the steps in order: nothing after the first failed step is
            // read.
            if (!key || !skip_space() || !take('=') || !skip_space()) return shape();
            auto value = quoted();
            if (!value || !skip_space() || !take(';')) return shape();
            table.insert_or_assign(std::move(*key), std::move(*value));
        }
    }

private:
    static std::unexpected<StringsError> shape() { return std::unexpected(StringsError::shape); }
    bool at_end() const { return i_ >= text_.size(); }
    // Moves on only when the character matches, so a caller can try another one at the same place,
    // as quoted() does with 'u' and 'U'.
    bool take(char c) {
        if (at_end() || text_[i_] != c) return false;
        ++i_;
        return true;
    }
    // Space and comments; false for a comment left open.
    bool skip_space() {
        while (!at_end()) {
            const char c = text_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (text_.substr(i_, 2) == "//") {
                // A line comment may also end with the text, without a newline.
                const auto end = text_.find('\n', i_);
                i_ = end == std::string_view::npos ? text_.size() : end + 1;
            } else if (text_.substr(i_, 2) == "/*") {
                const auto end = text_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return false;
                i_ = end + 2;
            } else {
                break;
            }
        }
        return true;
    }
    // Needs exactly four digits, in either case, and shifts each in from the right: "00e9" gives
    // 0xE9.
    std::optional<std::uint32_t> hex4() {
        if (i_ + 4 > text_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }
    // Expects a code point up to 0x10FFFF that is not a surrogate, which quoted() ensures. For
    // example 0xE9 takes two bytes: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    // Returns the unescaped content and leaves the cursor behind the closing quote. Raw line
    // breaks are kept; an unknown escape or a missing closing quote gives nullopt.
    std::optional<std::string> quoted() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (!at_end()) {
            const char c = text_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return std::nullopt;
            const char e = text_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            // Adds a real NUL byte, so a value can be longer than its c_str() suggests.
            case '0': out += '\0'; break;
            case 'u':
            case 'U': {
                auto cp = hex4();
                // A low surrogate has no meaning without a high one before it.
                if (!cp || (*cp >= 0xDC00 && *cp < 0xE000)) return std::nullopt;
                if (*cp >= 0xD800 && *cp < 0xDC00) {
                    if (!take('\\') || !(take('u') || take('U'))) return std::nullopt;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low >= 0xE000) return std::nullopt;
                    *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, *cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t i_ = 0;
};

}  // namespace

std::expected<StringsTable, StringsError> parse_strings(std::string_view text) {
    // The byte order mark is valid UTF-8 but not a space to the Parser, which would reject the
    // text at its first character.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Checking the encoding first lets the Parser go byte by byte: in valid UTF-8 no part of a
    // multibyte character equals a quote, backslash or other ASCII mark.
    if (!ov_base::valid_utf8(text)) return std::unexpected(StringsError::shape);
    return Parser(text).run();
}

std::expected<StringsTable, StringsError> read_strings(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so the file checked is the file read.
    auto file = platform::fs::open_no_follow(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::unexpected(file.error().value == ENOENT ? StringsError::missing : StringsError::unreadable);
    auto status = platform::fs::status_fd(file->get());
    if (!status || !S_ISREG(status->mode)) return std::unexpected(StringsError::unreadable);
    auto text = platform::fs::read_to_end(file->get(), kStringsLimit);
    if (!text) return std::unexpected(StringsError::unreadable);
    return parse_strings(*text);
}

// Maps a code to its folder: "de" gives "<resources>/de.lproj", and "zh-CN" is stored under
// zh-Hans. Returns nullopt unless that folder exists.
std::optional<std::string> language_folder(const std::string& resources, std::string_view code) {
    const std::string name(code == "zh-CN" ? std::string_view("zh-Hans") : code);
    // A code is one name: nothing that could reach outside the resources.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    const std::string folder = resources + "/" + name + ".lproj";
    auto status = platform::fs::status_at(AT_FDCWD, folder);
    if (!status || !S_ISDIR(status->mode)) return std::nullopt;
    return folder;
}

// Drops encoding and modifier, then the region except where it selects a variant: "de_DE.UTF-8"
// gives "de", "pt_BR" gives "pt-BR", "zh_TW" gives "zh-Hant" and a bare "zh" gives "zh-Hans".
std::string language_of_locale(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" counts as "C" as well.
    if (locale.empty() || locale == "C" || locale == "POSIX") return "en";
    const auto split = locale.find('_');
    const std::string language(locale.substr(0, split));
    const std::string region(split == std::string_view::npos ? std::string_view() : locale.substr(split + 1));
    if (language == "zh") return region == "TW" || region == "HK" ? "zh-Hant" : "zh-Hans";
    if (language == "pt" && region == "BR") return "pt-BR";
    return language;
}

// The first variable that is set and not empty decides, in the order POSIX gives them: an empty
// LC_ALL with LANG=de_DE.UTF-8 gives "de", but LC_ALL=C gives "en" whatever LANG says.
std::string process_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return language_of_locale(value);
    return "en";
}

}  // namespace platform::desktop
