// The strict record reader on any text, through a record that uses every
// built-in codec. Invariants: nothing escapes or crashes; no accepted text
// holds a raw NUL byte (not even in a string); what the reader accepts is a
// JSON value to the generic parser too, and writing it gives a text that
// reads back to the same record (write, read, write: equal texts).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ov_json/record.hpp"

namespace {

enum class Kind { Plain, Marked };

struct Part {
    std::uint32_t n = 0;
    std::optional<std::int8_t> small;
};

struct Sample {
    std::string name;
    Kind kind = Kind::Plain;
    std::uint64_t size = 0;
    std::int64_t delta = 0;
    double ratio = 0;
    bool flag = false;
    std::optional<std::string> note;
    std::vector<Part> parts;
    __int128 nanos = 0;
    unsigned __int128 total = 0;
    nlohmann::json extra;
    std::optional<std::uint16_t> hint;
    std::uint8_t level = 0;
};

}  // namespace

template <>
struct ov_json::EnumTraits<Kind> {
    static constexpr std::string_view name = "enum Kind";
    static constexpr std::array<std::pair<std::string_view, Kind>, 2> values{
        {{"plain", Kind::Plain}, {"marked", Kind::Marked}}};
};
template <>
struct ov_json::RecordTraits<Part> {
    static constexpr std::string_view name = "struct Part";
    static constexpr auto fields = std::make_tuple(field("n", &Part::n), field("small", &Part::small, kMayBeMissing));
    static constexpr bool deny_unknown = true;
};
template <>
struct ov_json::RecordTraits<Sample> {
    static constexpr std::string_view name = "struct Sample";
    static constexpr auto fields = std::make_tuple(
        field("name", &Sample::name), field("kind", &Sample::kind), field("size", &Sample::size),
        field("delta", &Sample::delta), field("ratio", &Sample::ratio), field("flag", &Sample::flag),
        field("note", &Sample::note), field("parts", &Sample::parts), field("nanos", &Sample::nanos),
        field("total", &Sample::total), field("extra", &Sample::extra),
        field("hint", &Sample::hint, kMayBeMissing | kOmitWhenEmpty), field("level", &Sample::level, kMayBeMissing));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = ov_json::read<Sample>(text);
    if (!record) return 0;
    FUZZ_CHECK(text.find('\0') == text.npos, "accepted a raw NUL byte");
    auto value = ov_json::parse_value(text);
    FUZZ_CHECK(value.has_value(), value.error());

    auto written = ov_json::write(*record);
    FUZZ_CHECK(written.has_value(), written.error());
    auto back = ov_json::read<Sample>(*written);
    FUZZ_CHECK(back.has_value(), back.error() + "\n  text: " + *written);
    auto again = ov_json::write(*back);
    FUZZ_CHECK(again.has_value() && *again == *written, *written + "\n  then: " + (again ? *again : again.error()));
    return 0;
}
