/*
 * Turns loosely typed channel values into text and numbers, and builds the findings, groups,
 * guides and activity entries on top of them. A finding keeps its map and converts a field each
 * time a getter is called, so missing or mistyped fields end in defaults rather than errors.
 * Groups collect findings by category and derive totals, selections and sort orders from those
 * getters. Labels, icons and guides are chosen by comparing category, tier and recovery words, so
 * these words must match the strings used here.
 */
#include "orvane_core/models.hpp"

#include "orvane_core/strings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace orvane {
namespace {

QString utf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Reals print so that they still look like reals: 3 becomes "3.0" and 0.5 stays "0.5". From 1e21
// on, the shortest form that reads back to the same double is used, such as "1e+21". The fixed
// branch needs at most 21 digits and a sign, well within the buffer.
std::string realText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Integral reals below 1e21 print in full with ".0", as the UI's text form does.
  if (value == std::trunc(value) && std::fabs(value) < 1e21) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0).ptr;
    return std::string(buffer, end) + ".0";
  }
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

// Floats are widened to double before printing, so a 32-bit 0.1 shows the digits of its exact
// stored value, 0.10000000149011612, and not "0.1".
template <typename T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_floating_point_v<T>) {
      out += realText(static_cast<double>(items[i]));
    } else {
      out += std::to_string(items[i]);
    }
  }
  return out + "]";
}

std::string textOf(const Value& value);

// Lists and maps recurse, so a map holding a list prints as {a: [1, 2.0]}. Strings are not quoted
// or escaped, which makes this a display form and not JSON; a string containing a comma cannot be
// told from two items.
std::string textOf(const Value& value) {
  using platform::channel::Kind;
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return *value.get_bool() ? "true" : "false";
    case Kind::int32:
    case Kind::int64: return std::to_string(*value.get_int());
    case Kind::uint64: return std::to_string(*value.get_uint64());
    case Kind::real: return realText(*value.get_real());
    case Kind::string: return *value.get_string();
    case Kind::bytes: return listText(*value.get_bytes());
    case Kind::int32_list: return listText(*value.get_int32_list());
    case Kind::int64_list: return listText(*value.get_int64_list());
    case Kind::float32_list: return listText(*value.get_float32_list());
    case Kind::float64_list: return listText(*value.get_float64_list());
    case Kind::list: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : *value.get_list()) {
        if (!first) out += ", ";
        first = false;
        out += textOf(item);
      }
      return out + "]";
    }
    case Kind::map: {
      std::string out = "{";
      bool first = true;
      for (const auto& entry : *value.get_map()) {
        if (!first) out += ", ";
        first = false;
        out += textOf(entry.key) + ": " + textOf(entry.value);
      }
      return out + "}";
    }
  }
  return {};
}

std::string_view trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts an optional sign, then decimal digits or 0x with hex digits, with blanks around the
// whole. " 42 " gives 42 and "-0x10" gives -16, while "12.5", "0x" and empty text give nothing.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // The wide type lets the limit be tested after the multiplication: the magnitude is at most 2^63
  // before each step, so even times 16 it stays far below 128 bits.
  unsigned __int128 magnitude = 0;
  for (char c : text) {
    // Any other character maps to 99, which is above both bases and is rejected below; a to f are
    // rejected the same way in base 10.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (digit >= base) return std::nullopt;
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // One more than the signed maximum is let through here, because that magnitude is valid with a
    // minus sign.
    if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  // So 9223372036854775808 is rejected, while -9223372036854775808 is accepted as the smallest
  // 64-bit value.
  if (!negative && magnitude > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // The negation happens in 128 bits since a magnitude of 2^63 does not fit a signed 64-bit
  // integer.
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude)) : static_cast<std::int64_t>(magnitude);
}

// The sign is taken off by hand because from_chars does not accept a leading plus.
std::optional<double> parseDecimal(std::string_view text) {
  text = trimmed(text);
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == "Infinity") return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Requiring a digit or a point keeps out spellings that from_chars would take by itself, such as
  // "inf", "nan" or a second minus in "--5".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The number must use up the whole text, so "1.5GB" fails instead of giving 1.5. A value out of
  // range, such as 1e999, fails too.
  if (error != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

bool containsText(const QString& haystack, const char* needle) { return haystack.contains(QLatin1String(needle)); }

}  // namespace

char32_t iconCodePoint(Icon icon) {
  switch (icon) {
    case Icon::layers: return 0xe53b;
    case Icon::code: return 0xe86f;
    case Icon::appTiles: return 0xe5c3;
    case Icon::storage: return 0xe1db;
    case Icon::article: return 0xef42;
    case Icon::backup: return 0xe864;
    case Icon::folder: return 0xe2c7;
    case Icon::photoLibrary: return 0xe413;
    case Icon::film: return 0xe02c;
    case Icon::sparkles: return 0xe65f;
    case Icon::lock: return 0xe897;
    case Icon::radar: return 0xf04e;
    case Icon::creatorCaches: return 0xe40a;
    case Icon::installers: return 0xe149;
    case Icon::duplicates: return 0xe14d;
    case Icon::startupItems: return 0xe8ac;
  }
  // A value outside the enum falls back to the same code point as the folder icon.
  return 0xe2c7;
}

QString label(FindingSort sort) {
  switch (sort) {
    case FindingSort::size: return QStringLiteral("Largest first");
    case FindingSort::safest: return QStringLiteral("Safest first");
    case FindingSort::name: return QStringLiteral("Name");
  }
  return {};
}

namespace {
// The index must be below N. With kSort, index 0 gives "FindingSort.size".
template <std::size_t N>
QString enumText(const char* type, const char* const (&names)[N], int index) {
  return QString::fromLatin1(type) + u'.' + QString::fromLatin1(names[index]);
}
// Positions in these arrays are the numeric values of the enums. Reordering an enum or inserting a
// value without the same change here would print the wrong name or read past the end.
constexpr const char* kCare[] = {"rebuilds", "review", "personal"};
constexpr const char* kSort[] = {"size", "safest", "name"};
constexpr const char* kDestination[] = {"overview", "findings", "photos", "videos", "companion", "activity", "settings"};
constexpr const char* kWork[] = {"idle", "scanning", "cleaning", "compressing", "transferring", "complete", "cancelled", "failed"};
constexpr const char* kSource[] = {"folders", "library"};
}  // namespace

QString text(CategoryCare value) { return enumText("CategoryCare", kCare, static_cast<int>(value)); }
QString text(FindingSort value) { return enumText("FindingSort", kSort, static_cast<int>(value)); }
QString text(Destination value) { return enumText("Destination", kDestination, static_cast<int>(value)); }
QString text(WorkState value) { return enumText("WorkState", kWork, static_cast<int>(value)); }
QString text(MacPhotoSource value) { return enumText("MacPhotoSource", kSource, static_cast<int>(value)); }
// Gives the bare word, such as "idle", where text() gives "WorkState.idle".
QString name(WorkState value) { return QString::fromLatin1(kWork[static_cast<int>(value)]); }

// A null pointer and a null value both read as the text "null"; callers that want a fallback or
// empty text must test for them first.
QString textForm(const Value* value) { return value ? utf8(textOf(*value)) : QStringLiteral("null"); }

// Entries whose key is not a string are dropped. A null pointer or a value that is not a map gives
// an empty map, so callers can look up keys without checking the type first.
Map jsonMap(const Value* value) {
  Map out;
  const Map* map = value ? value->get_map() : nullptr;
  if (!map) return out;
  out.reserve(map->size());
  for (const auto& entry : *map) {
    if (entry.key.is_string()) out.append(entry.key, entry.value);
  }
  return out;
}

// Reads a whole number from any kind of value and never reports failure: null, missing and
// unparsable input all give 0. A caller that must tell a real 0 from an unknown one needs a
// separate flag, as bytesKnown provides for sizes.
std::int64_t integer(const Value* value) {
  if (!value || value->is_null()) return 0;
  if (auto n = value->get_int()) return *n;
  // Past the signed range: saturate, as a real of that size does.
  if (value->get_uint64()) return std::numeric_limits<std::int64_t>::max();
  if (const double* real = value->get_real()) {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(*real)) return 0;
    // Cut toward zero; out-of-range reals saturate instead of overflowing.
    if (*real >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (*real <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(*real);
  }
  // What is left goes through its text form: the string "12" gives 12, while "12.5", a boolean or
  // a list gives 0.
  return parseInteger(textOf(*value)).value_or(0);
}

// Text follows other rules than in integer(): "12.5" works here, but "0x10" gives 0 because the
// parse stops at the x. The text "NaN" comes through as NaN, not as 0.
double decimal(const Value* value) {
  if (!value || value->is_null()) return 0.0;
  if (auto n = value->get_number()) return *n;
  return parseDecimal(textOf(*value)).value_or(0.0);
}

// Units step by 1000, not 1024: 1500 is shown as 1.5 in KB and 2000000 as 2 in MB. Negative counts
// take the first branch and stay in plain bytes.
QString bytesLabel(std::int64_t bytes) {
  if (bytes < 1000) return OrvaneStrings::number(static_cast<double>(bytes)) + QStringLiteral(" B");
  if (bytes < 1000000) return OrvaneStrings::number(static_cast<double>(bytes) / 1e3, 1) + QStringLiteral(" KB");
  if (bytes > 999999999) return OrvaneStrings::number(static_cast<double>(bytes) / 1e9, 1) + QStringLiteral(" GB");
  return OrvaneStrings::number(static_cast<double>(bytes) / 1e6, 1) + QStringLiteral(" MB");
}

// The last line also covers "none", which Finding::recovery returns when the field is missing.
QString recoveryText(const QString& recovery) {
  if (recovery == u"trash") return tr(QStringLiteral("Restorable while in Trash"));
  if (recovery == u"regenerates") return tr(QStringLiteral("Regenerates; may need a download"));
  if (recovery == u"backup") return tr(QStringLiteral("Retained backup required"));
  return tr(QStringLiteral("Review recovery before removal"));
}

// "review" and any unknown tier share the last line, so a new tier word reads as needing review
// until it gets its own case.
QString tierText(const QString& tier) {
  if (tier == u"recommended") return tr(QStringLiteral("Recommended"));
  if (tier == u"protected") return tr(QStringLiteral("Protected"));
  if (tier == u"unreadable") return tr(QStringLiteral("Permission needed"));
  return tr(QStringLiteral("Review required"));
}

// The fallback applies to a missing or null field, not to an empty string, which is returned as it
// is. Other types are printed, so a numeric id 7 reads as "7".
QString Finding::textOr(std::string_view key, const QString& fallback) const {
  const Value* value = data_->find(key);
  if (!value || value->is_null()) return fallback;
  return utf8(textOf(*value));
}

QString Finding::id() const { return textOr("id", {}); }
QString Finding::path() const { return textOr("path", {}); }
QString Finding::title() const { return textOr("title", QStringLiteral("Untitled item")); }
QString Finding::subtitle() const { return textOr("subtitle", {}); }
QString Finding::category() const { return textOr("category", QStringLiteral("Other")); }
QString Finding::tier() const { return textOr("tier", QStringLiteral("review")); }
// With the default "none" a finding that names no action cannot be selected, since selectable()
// accepts just three action words.
QString Finding::action() const { return textOr("action", QStringLiteral("none")); }
QString Finding::recovery() const { return textOr("recovery", QStringLiteral("none")); }
QString Finding::reason() const { return textOr("reason", {}); }
std::int64_t Finding::bytes() const { return integer(data_->find("bytes")); }

// Only an explicit false marks the size as unknown. A missing, null or non-boolean flag counts as
// known, even though bytes() may then be 0 for lack of a value.
bool Finding::bytesKnown() const {
  const Value* value = data_->find("bytesKnown");
  return !(value && value->get_bool() && !*value->get_bool());
}

// Both the tier and the action must allow it: a protected or unreadable item stays out whatever
// its action, and a recommended one stays out without a usable action.
bool Finding::selectable() const {
  const QString t = tier();
  const QString a = action();
  return (t == u"recommended" || t == u"review") && (a == u"trash" || a == u"tool" || a == u"photoDelete");
}

// An item that is not a map becomes an empty map instead of being skipped, so positions match the
// stored list. The maps are rebuilt on each call, so hold on to the result when looping more than
// once.
std::vector<Map> Finding::members() const {
  std::vector<Map> out;
  const Value* value = data_->find("members");
  if (const auto* list = value ? value->get_list() : nullptr) {
    out.reserve(list->size());
    for (const Value& item : *list) out.push_back(jsonMap(&item));
  }
  return out;
}

// Numeric ids are turned into text, so 15 and "15" compare equal. A missing field or one that is
// not a list gives no ids.
std::vector<QString> Finding::assetIds() const {
  std::vector<QString> out;
  const Value* value = data_->find("assetIds");
  if (const auto* list = value ? value->get_list() : nullptr) {
    out.reserve(list->size());
    for (const Value& item : *list) out.push_back(utf8(textOf(item)));
  }
  return out;
}

// An empty list does not count as evidence, so a finding with "members": [] is a photo only if its
// asset ids or its category say so.
bool Finding::isPhoto() const {
  auto nonEmptyList = [&](std::string_view key) {
    const Value* value = data_->find(key);
    const auto* list = value ? value->get_list() : nullptr;
    return list && !list->empty();
  };
  return nonEmptyList("assetIds") || nonEmptyList("members") || category().toLower().contains(QLatin1String("photo"));
}

// An explicit kind wins. Without one, an unreadable item is taken as a permission problem and
// other tiers give empty text.
QString Finding::issueKind() const {
  const Value* value = data_->find("issueKind");
  if (value && !value->is_null()) return utf8(textOf(*value));
  return tier() == u"unreadable" ? QStringLiteral("permission") : QString();
}

QString Finding::issueLabel() const {
  const QString kind = issueKind();
  if (kind == u"protected") return QStringLiteral("Protected contents");
  if (kind == u"unsupported") return QStringLiteral("Manual inspection needed");
  if (kind == u"failed") return QStringLiteral("Could not inspect");
  if (kind == u"permission") return QStringLiteral("Permission needed");
  return {};
}

// This includes unreadable items with no kind, through the fallback in issueKind(). An unreadable
// item whose kind is "failed" gives false.
bool Finding::needsScanAccess() const { return tier() == u"unreadable" && issueKind() == u"permission"; }

// Both fragments are matched exactly, case included, while the text between them may vary. A
// change to that sentence in the engine has to be made here as well, or the stop goes unnoticed.
bool Finding::stoppedForDiskSpace() const {
  if (tier() != u"unreadable") return false;
  // The engine records the stop's sentence as the area's reason; its
  // wording names the disk whether or not a reserve was set.
  const QString why = reason();
  return why.startsWith(u"The scan stopped ") && why.contains(u" is free on the disk that holds tarnwell's database");
}

// The photo test comes first, so a finding with asset ids gets the photo icon even in a video
// category. "App caches" stops at the "app" test and never reaches "cache", so this icon can
// differ from the one in the category's guide.
Icon Finding::icon() const {
  if (isPhoto()) return Icon::photoLibrary;
  const QString c = category().toLower();
  // Plain substring tests in this order: "Mail" holds "ai" and gets sparkles.
  if (containsText(c, "video")) return Icon::film;
  if (containsText(c, "app") || containsText(c, "residue")) return Icon::appTiles;
  if (containsText(c, "model") || containsText(c, "ai")) return Icon::sparkles;
  if (containsText(c, "backup")) return Icon::backup;
  if (containsText(c, "developer") || containsText(c, "build") || containsText(c, "package")) return Icon::code;
  if (containsText(c, "cache")) return Icon::layers;
  return Icon::folder;
}

// A title equal to the last part of the path is a file name and must not be translated. With no
// slash, lastIndexOf gives -1 and the whole path is compared.
QString findingTitle(const Finding& finding) {
  const QString path = finding.path();
  const QString last = path.mid(path.lastIndexOf(u'/') + 1);
  const QString title = finding.title();
  return last == title ? title : tr(title);
}

namespace {

struct GuideRow {
  const char* category;
  CategoryGuide guide;
};

// The first column has to equal the category text exactly, case included. CategoryGuide::of also
// looks up "App caches" and "Flutter build output" by name, so renaming either row would send its
// substring matches to the generic guide.
const GuideRow kGuides[] = {
    {"Other caches", {"Cached content whose owning app could not be confirmed.", "Review the contents in Finder. The cache name alone does not prove an app was removed.", Icon::layers, CategoryCare::review}},
    {"App caches", {"Temporary data apps keep to open faster.", "Apps recreate it when needed. The first launch afterwards can be slower, and some content may download again.", Icon::layers, CategoryCare::rebuilds}},
    {"App leftovers", {"Data from apps that no longer seem to be installed.", "tarnwell could not find a matching app, but portable or other-user installs can still use this. Check the name before removing.", Icon::appTiles, CategoryCare::review}},
    {"Developer", {"Build output and package downloads from developer tools.", "Tools fetch or rebuild these when you next build, which takes time and bandwidth. Quit the tools first. Simulators, Xcode archives and Docker data are only guided, never removed for you.", Icon::code, CategoryCare::rebuilds}},
    {"Flutter build output", {"Generated build folders inside your Flutter projects.", "Sources and packages stay untouched. The next build regenerates the output.", Icon::code, CategoryCare::rebuilds}},
    {"Application data", {"Settings, databases and saved work kept by installed apps.", "Removing it can lose settings or saved work. Manage it inside the app instead of deleting folders.", Icon::storage, CategoryCare::personal}},
    {"Logs", {"Diagnostic logs written by apps and the system.", "You lose history that can help diagnose a crash. Apps write new logs as they run.", Icon::article, CategoryCare::review}},
    {"Backups", {"Local backups of your iPhone and iPad.", "These may be the only copy of a device. Check the device and date before removing one.", Icon::backup, CategoryCare::personal}},
    {"AI models", {"Language and image models downloaded for local use.", "Models download again when needed, which can be many gigabytes. Remove them through the app that manages them.", Icon::sparkles, CategoryCare::review}},
    {"Creator caches", {"Previews and working data from creative apps.", "May include render caches you would wait to rebuild, and project data. Save your work and use the app’s own cache controls.", Icon::creatorCaches, CategoryCare::review}},
    {"Installers and archives", {"Disk images, installers and zip files you downloaded.", "Apps already installed from them keep working. You would need to download the file again to reinstall.", Icon::installers, CategoryCare::review}},
    {"Large files", {"Big files in your Downloads, Movies, Desktop and Documents.", "These are your own files. Only you know whether you still need them, so nothing here is selected for you.", Icon::folder, CategoryCare::personal}},
    {"Exact duplicates", {"Files with identical content in more than one place.", "Each item names the copy it matches. Decide which location you want to keep before removing the other.", Icon::duplicates, CategoryCare::review}},
    {"Similar photos", {"Photos that look nearly the same as another.", "Review the pair side by side. Removed photos move to the Trash and can be put back from there.", Icon::photoLibrary, CategoryCare::personal}},
    {"Photo quality", {"Photos that look blurry, dark or accidental.", "tarnwell is guessing from the pixels. Look at each photo before you decide.", Icon::photoLibrary, CategoryCare::personal}},
    {"Video original", {"Large videos that could be stored in less space.", "Compressing makes a smaller copy. The original is only removed when you approve it.", Icon::film, CategoryCare::personal}},
    {"Startup items", {"Login entries that point to an app that is no longer there.", "tarnwell cannot remove these for you. Review them in Login Items or with the app’s uninstaller. They rarely save much space.", Icon::startupItems, CategoryCare::review}},
    {"Permissions", {"Folders tarnwell is not allowed to read yet.", "Nothing was scanned here. Grant access in Privacy settings and scan again to include them.", Icon::lock, CategoryCare::review}},
    {"Selected folder", {"Items found in the folder you chose to scan.", "Review each item. These are not recreated automatically.", Icon::folder, CategoryCare::review}},
};

const CategoryGuide kGenericGuide{"Items tarnwell found that are taking up space.",
                                  "Open an item to see what it is and what happens if you remove it.", Icon::folder,
                                  CategoryCare::review};

// The reference points into static data, so it stays valid for callers to keep.
const CategoryGuide& guideNamed(const char* category) {
  for (const auto& row : kGuides) {
    if (std::string_view(row.category) == category) return row.guide;
  }
  return kGenericGuide;
}

// Lower ranks sort first. Protected, unreadable and unknown tiers share rank 2, so size alone
// orders them among themselves.
int tierRank(const QString& tier) { return tier == u"recommended" ? 0 : tier == u"review" ? 1 : 2; }

}  // namespace

// An exact name wins, then two substring tests that ignore case. "Browser cache" gets the guide
// for app caches, and so does "Build cache", because "cache" is tested before "build".
const CategoryGuide& CategoryGuide::of(const QString& category) {
  for (const auto& row : kGuides) {
    if (category == QString::fromUtf8(row.category)) return row.guide;
  }
  const QString lower = category.toLower();
  if (lower.contains(QLatin1String("cache"))) return guideNamed("App caches");
  if (lower.contains(QLatin1String("build"))) return guideNamed("Flutter build output");
  return kGenericGuide;
}

// Items without a size add 0, so the sum can be too low; unknownSizeCount() tells how many items
// are flagged that way.
std::int64_t FindingGroup::bytes() const {
  std::int64_t sum = 0;
  for (const auto& item : items) sum += item.bytes();
  return sum;
}

// Ids that belong to other groups are ignored, so one selection set can be passed to all groups.
std::int64_t FindingGroup::selectedBytes(const QSet<QString>& ids) const {
  std::int64_t sum = 0;
  for (const auto& item : items) {
    if (ids.contains(item.id())) sum += item.bytes();
  }
  return sum;
}

int FindingGroup::selectedCount(const QSet<QString>& ids) const {
  return static_cast<int>(std::count_if(items.begin(), items.end(), [&](const Finding& f) { return ids.contains(f.id()); }));
}

int FindingGroup::unknownSizeCount() const {
  return static_cast<int>(std::count_if(items.begin(), items.end(), [](const Finding& f) { return !f.bytesKnown(); }));
}

// A recommended tier is not enough: an item without a usable action is left out, as it could not
// be selected anyway.
std::vector<Finding> FindingGroup::safe() const {
  std::vector<Finding> out;
  for (const auto& item : items) {
    if (item.tier() == u"recommended" && item.selectable()) out.push_back(item);
  }
  return out;
}

// Summing over safe() keeps this total in step with the list that method returns.
std::int64_t FindingGroup::safeBytes() const {
  std::int64_t sum = 0;
  for (const auto& item : safe()) sum += item.bytes();
  return sum;
}

std::vector<Finding> FindingGroup::selectable() const {
  std::vector<Finding> out;
  for (const auto& item : items) {
    if (item.selectable()) out.push_back(item);
  }
  return out;
}

// Lists the distinct values in the order they first appear, so trash, backup, trash gives trash,
// backup.
std::vector<QString> FindingGroup::recoveries() const {
  std::vector<QString> out;
  for (const auto& item : items) {
    QString recovery = item.recovery();
    if (std::find(out.begin(), out.end(), recovery) == out.end()) out.push_back(std::move(recovery));
  }
  return out;
}

// Sorts small keys and copies the findings once at the end; the group itself keeps its order.
// Sizes 5, 9, 5 sorted by size give positions 1, 0, 2, because the stable sort leaves equal items
// in their original order.
std::vector<Finding> FindingGroup::sorted(FindingSort sort) const {
  // Each key is read once: a finding's getters parse its map on every call.
  struct Keyed {
    std::int64_t bytes;
    int rank;
    QString title;
    std::size_t at;
  };
  std::vector<Keyed> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Finding& f = items[i];
    // The rank and the title are filled in just for the sort that compares them, which spares the
    // other sorts that conversion. The title is lowercased so that case does not affect the order.
    keys.push_back({f.bytes(), sort == FindingSort::safest ? tierRank(f.tier()) : 0,
                    sort == FindingSort::name ? f.title().toLower() : QString(), i});
  }
  switch (sort) {
    case FindingSort::size:
      std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) { return a.bytes > b.bytes; });
      break;
    case FindingSort::safest:
      std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
        // Within one rank the larger item comes first: a recommended item of 10 bytes still goes
        // ahead of a review item of 500.
        return a.rank != b.rank ? a.rank < b.rank : a.bytes > b.bytes;
      });
      break;
    case FindingSort::name:
      std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) { return a.title < b.title; });
      break;
  }
  std::vector<Finding> out;
  out.reserve(items.size());
  for (const Keyed& key : keys) out.push_back(items[key.at]);
  return out;
}

// Makes one group per category and orders the groups by total size, largest first. Findings keep
// their incoming order inside a group. Items A 5, B 9, A 6 give A with 11, then B with 9.
std::vector<FindingGroup> groupFindings(std::span<const Finding> findings) {
  std::vector<FindingGroup> groups;
  // Holds positions and not pointers, because adding a group can move the vector's elements.
  QHash<QString, std::size_t> index;
  for (const auto& finding : findings) {
    const QString category = finding.category();
    auto it = index.constFind(category);
    if (it == index.constEnd()) {
      // The size before the push is the position the new group will get, so these two statements
      // must stay in this order.
      index.insert(category, groups.size());
      groups.push_back(FindingGroup{category, {finding}});
    } else {
      groups[*it].items.push_back(finding);
    }
  }
  // Totals once per group, not once per comparison.
  std::vector<std::pair<std::int64_t, std::size_t>> totals;
  totals.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) totals.emplace_back(groups[i].bytes(), i);
  std::stable_sort(totals.begin(), totals.end(), [&](const auto& a, const auto& b) {
    // Equal totals are ordered by name. Names are unique here, so the result does not depend on
    // which category was seen first.
    return a.first != b.first ? a.first > b.first : groups[a.second].name < groups[b.second].name;
  });
  std::vector<FindingGroup> ordered;
  ordered.reserve(groups.size());
  // Moving empties the source groups, so this has to wait until the sort, which reads their names,
  // is done. Each position occurs once in totals, so no group is moved twice.
  for (const auto& [total, at] : totals) ordered.push_back(std::move(groups[at]));
  return ordered;
}

// Without a date the entry is stamped with the moment of construction.
ActivityEntry::ActivityEntry(QString title_, QString detail_, bool success_, std::optional<QDateTime> date_)
    : title(std::move(title_)), detail(std::move(detail_)), success(success_),
      date(date_ ? *date_ : QDateTime::currentDateTime()) {}

// The stamp is local time with milliseconds and no zone offset; fromJson reads such text back as
// local time.
Map ActivityEntry::toJson() const {
  const QString stamp = date.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  return Map{{"title", title.toStdString()},
             {"detail", detail.toStdString()},
             {"success", success},
             {"date", stamp.toStdString()}};
}

// A missing, null or unreadable date leaves the optional empty, so the entry takes the current
// time instead of failing. Success needs a real boolean true. A missing title or detail becomes
// the text "null", as textForm gives for a null pointer.
ActivityEntry ActivityEntry::fromJson(const Map& json) {
  const Value* success = json.find("success");
  const Value* date = json.find("date");
  std::optional<QDateTime> when;
  if (date && !date->is_null()) {
    QDateTime parsed = QDateTime::fromString(textForm(date), Qt::ISODateWithMs);
    // Text that carries an offset, such as a trailing Z, is converted so that entries all hold
    // local time.
    if (parsed.isValid()) when = parsed.toLocalTime();
  }
  return ActivityEntry(textForm(json.find("title")), textForm(json.find("detail")),
                       success && success->get_bool() && *success->get_bool(), when);
}

}  // namespace orvane
