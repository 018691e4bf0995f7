/*
 * Translates interface text and formats numbers and dates for one of eight languages, chosen by an
 * index in a process-wide state. A text is looked up in the exact table, then in a bounded cache
 * of earlier results, then against regular expressions built from table keys with placeholders,
 * and comes back unchanged when nothing fits. Tables, expressions and ICU formatters are built per
 * language at first use and kept, so switching back to a language costs no rebuild. The shared
 * state has no lock, so callers must serialize their calls.
 */
#include "orvane_core/strings.hpp"

#include <QHash>
#include <QRegularExpression>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string_view>

namespace orvane {
namespace detail {
// Generated from data/<code>.tsv, in the order of translatedLanguages().
extern const std::string_view kTableData[7];
}  // namespace detail

namespace {

// The position is the language's identity: it indexes kLocaleNames and both arrays in State.
// English has to stay at 0, because text() returns the source at once for index 0 and table data
// is read at index - 1.
constexpr std::array<LanguageName, 8> kLanguages{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"pt-BR", "Português (Brasil)"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh-CN", "简体中文"},
}};
// Position i here belongs to kLanguages[i + 1] and to kTableData[i], since English has no table.
constexpr std::array<const char*, 7> kTranslated{"de", "es", "fr", "pt-BR", "ja", "ko", "zh-CN"};
// ICU locale of each language, in the order of kLanguages.
constexpr std::array<const char*, 8> kLocaleNames{"en", "de", "es", "fr", "pt_BR", "ja", "ko", "zh_Hans_CN"};
// Counted in entries per language, as each Language owns its own cache.
constexpr std::size_t kCacheLimit = 256;

// A table key turned into an expression. slotNames[i] is the placeholder, braces included, that
// capture group i + 1 stands for.
struct Pattern {
  QString key;
  QRegularExpression regex;
  QStringList slotNames;
};

struct Language {
  // Keeps table order and repeated keys, while exact holds the last text given for a key.
  std::vector<TableEntry> entries;
  QHash<QString, QString> exact;
  // A separate flag, because an empty pattern list is also a valid finished result.
  bool patternsReady = false;
  std::vector<Pattern> patterns;
  // Insertion-ordered: the map answers, the queue says which entry is oldest.
  QHash<QString, QString> cache;
  // Must hold the same keys as cache, each once; otherwise eviction would remove the wrong entry
  // or read an empty queue.
  std::deque<QString> cacheOrder;
};

// ICU objects of one language. numbers is indexed by the count of decimals, 0 to 3, and filled on
// demand; day and clock are both null when ICU could not build them.
struct Formatters {
  icu::Locale locale;
  std::array<std::unique_ptr<icu::number::LocalizedNumberFormatter>, 4> numbers;
  std::unique_ptr<icu::SimpleDateFormat> day;
  std::unique_ptr<icu::SimpleDateFormat> clock;
};

// Matches {0} or {12}, but not {} or {name}.
const QRegularExpression& placeholderExpression() {
  static const QRegularExpression expression(QStringLiteral("\\{[0-9]+\\}"));
  return expression;
}

// Turns \n and \t into the control characters and drops the backslash before other characters; a
// lone backslash at the end stays. Working on bytes before decoding is possible because a
// backslash byte cannot occur inside a multi-byte UTF-8 character.
QString unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c == '\\' && i + 1 < field.size()) {
      char next = field[++i];
      out.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next);
    } else {
      out.push_back(c);
    }
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

std::vector<TableEntry> parseTable(std::string_view data) {
  std::vector<TableEntry> entries;
  while (!data.empty()) {
    std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view{} : data.substr(end + 1);
    // The first raw tab separates key from text, and further tabs belong to the text. Splitting
    // comes before unescaping, so an escaped tab in a key is no separator. Lines without a tab are
    // skipped.
    std::size_t tab = line.find('\t');
    if (line.empty() || tab == std::string_view::npos) continue;
    entries.push_back({unescape(line.substr(0, tab)), unescape(line.substr(tab + 1))});
  }
  return entries;
}

// The comparison is exact, including case; an unknown code gives -1.
int languageIndex(const QString& code) {
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (code == QLatin1String(kLanguages[i].code)) return static_cast<int>(i);
  }
  return -1;
}

struct State {
  int current = 0;  // index into kLanguages
  std::array<std::unique_ptr<Language>, 8> languages;
  std::array<std::unique_ptr<Formatters>, 8> formatters;

  // Builds the language at first use. The returned reference stays valid, since a filled slot is
  // not replaced. For pt-BR, index 4, the data comes from kTableData[3]; English gets an empty
  // Language.
  Language& language(int index) {
    auto& slot = languages[static_cast<std::size_t>(index)];
    if (!slot) {
      slot = std::make_unique<Language>();
      if (index > 0) {
        slot->entries = parseTable(detail::kTableData[index - 1]);
        slot->exact.reserve(static_cast<qsizetype>(slot->entries.size()));
        for (const auto& entry : slot->entries) slot->exact.insert(entry.key, entry.text);
      }
    }
    return *slot;
  }

  // Builds the locale and date formats once. A failure is kept too: the slot exists afterwards, so
  // it is not retried, and the locale still serves number().
  Formatters& format(int index) {
    auto& slot = formatters[static_cast<std::size_t>(index)];
    if (!slot) {
      slot = std::make_unique<Formatters>();
      slot->locale = icu::Locale::createFromName(kLocaleNames[static_cast<std::size_t>(index)]);
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::DateTimePatternGenerator> generator(
          icu::DateTimePatternGenerator::createInstance(slot->locale, status));
      if (U_SUCCESS(status)) {
        icu::UnicodeString dayPattern = generator->getBestPattern(u"yMMMd", status);
        icu::UnicodeString clockPattern = generator->getBestPattern(u"Hm", status);
        if (U_SUCCESS(status)) {
          slot->day = std::make_unique<icu::SimpleDateFormat>(dayPattern, slot->locale, status);
          slot->clock = std::make_unique<icu::SimpleDateFormat>(clockPattern, slot->locale, status);
        }
      }
      // One failure clears both formats, so date() can decide on its fallback by looking at day.
      if (U_FAILURE(status)) {
        slot->day.reset();
        slot->clock.reset();
      }
    }
    return *slot;
  }
};

State& state() {
  static State instance;
  return instance;
}

// Both sides store UTF-16, so code units are copied by length without conversion.
QString fromIcu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// Example: "Moved {0} of {1}" becomes, escapes aside, \AMoved (.*?) of (.*?)\z with the slot names
// {0} and {1}.
void compilePatterns(Language& language) {
  language.patternsReady = true;
  static const QRegularExpression threeLetters(QStringLiteral("[A-Za-z]{3}"));
  const QRegularExpression& placeholder = placeholderExpression();
  for (const auto& entry : language.entries) {
    const QString& key = entry.key;
    if (!key.contains(placeholder)) continue;
    QString bare = key;
    bare.remove(placeholder);
    // A key such as "{0}: {1}" has too little fixed text and would match unrelated strings, so
    // three ASCII letters in a row are required outside the placeholders.
    if (!bare.contains(threeLetters)) continue;
    // \A and \z, not ^ and $: $ would also match before a final line break.
    QString expression = QStringLiteral("\\A");
    QStringList slotNames;
    qsizetype at = 0;
    auto it = placeholder.globalMatch(key);
    while (it.hasNext()) {
      auto match = it.next();
      expression += QRegularExpression::escape(key.mid(at, match.capturedStart() - at));
      expression += QStringLiteral("(.*?)");
      slotNames.push_back(match.captured());
      at = match.capturedEnd();
    }
    expression += QRegularExpression::escape(key.mid(at));
    expression += QStringLiteral("\\z");
    // Lets a captured value contain line breaks.
    QRegularExpression regex(expression, QRegularExpression::DotMatchesEverythingOption);
    regex.optimize();
    language.patterns.push_back({key, std::move(regex), std::move(slotNames)});
  }
  // text() takes the first match, so longer and usually more specific keys go first; equal lengths
  // keep their table order.
  std::stable_sort(language.patterns.begin(), language.patterns.end(),
                   [](const Pattern& a, const Pattern& b) { return a.key.size() > b.key.size(); });
}

// Places values by placeholder name, so a translation may reorder them: captures 3 and 10 with
// "{1} / {0}" give "10 / 3". A placeholder the key lacks stays as written. Inserted values are not
// scanned again.
QString fill(const QString& translation, const Pattern& pattern, const QRegularExpressionMatch& match) {
  QHash<QString, QString> values;
  for (qsizetype i = 0; i < pattern.slotNames.size(); ++i) {
    values.insert(pattern.slotNames[i], match.captured(static_cast<int>(i + 1)));  // later capture wins
  }
  QString out;
  out.reserve(translation.size() + 32);
  qsizetype at = 0;
  auto it = placeholderExpression().globalMatch(translation);
  while (it.hasNext()) {
    auto placeholder = it.next();
    out += QStringView(translation).mid(at, placeholder.capturedStart() - at);
    auto value = values.constFind(placeholder.captured());
    out += value == values.constEnd() ? placeholder.captured() : *value;
    at = placeholder.capturedEnd();
  }
  out += QStringView(translation).mid(at);
  return out;
}

}  // namespace

std::span<const LanguageName> OrvaneStrings::languageNames() { return kLanguages; }
std::span<const char* const> OrvaneStrings::translatedLanguages() { return kTranslated; }

QString OrvaneStrings::current() { return QString::fromLatin1(kLanguages[static_cast<std::size_t>(state().current)].code); }

// Takes the first preference that maps to a supported language: "de_AT" gives "de", and "zh-TW"
// followed by "fr-CA" gives "fr". Unparsable tags are passed over, and English is the last resort.
QString OrvaneStrings::resolve(const QStringList& locales) {
  for (const QString& id : locales) {
    QByteArray tag = id.toUtf8().replace('_', '-');
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag.constData(), status);
    if (U_FAILURE(status) || locale.isBogus()) continue;
    // Deprecated subtags in their current form: iw -> he, BU -> MM.
    locale.canonicalize(status);
    if (U_FAILURE(status)) continue;
    std::string_view language = locale.getLanguage();
    std::string_view script = locale.getScript();
    std::string_view region = locale.getCountry();
    if (language == "zh") {
      // Traditional Chinese readers get their next preference instead of the Simplified table.
      if (script == "Hant" || region == "TW" || region == "HK" || region == "MO") continue;
      return QStringLiteral("zh-CN");
    }
    if (language == "pt") return QStringLiteral("pt-BR");
    int index = languageIndex(QString::fromLatin1(language.data(), static_cast<qsizetype>(language.size())));
    if (index >= 0) return QString::fromLatin1(kLanguages[static_cast<std::size_t>(index)].code);
  }
  return QStringLiteral("en");
}

void OrvaneStrings::use(const std::optional<QString>& code, const std::optional<QStringList>& locales) {
  int index = code ? languageIndex(*code) : -1;
  // An unknown code is treated like a missing one. resolve() returns a code from kLanguages, so
  // the index is valid from here on.
  if (index < 0) index = languageIndex(resolve(locales ? *locales : QLocale::system().uiLanguages()));
  // Has to precede the next step, as locale() reads the current index.
  state().current = index;
  QLocale::setDefault(locale());
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale::createFromName(kLocaleNames[static_cast<std::size_t>(index)]), status);
}

QLocale OrvaneStrings::locale() { return QLocale(localeName()); }

QString OrvaneStrings::localeName() {
  return QString::fromLatin1(kLocaleNames[static_cast<std::size_t>(state().current)]);
}

// Exact hits bypass the cache and so cannot push out results that took a pattern search.
QString OrvaneStrings::text(const QString& source) {
  State& s = state();
  if (s.current == 0 || source.isEmpty()) return source;
  Language& language = s.language(s.current);
  if (auto hit = language.exact.constFind(source); hit != language.exact.constEnd()) return *hit;
  if (auto hit = language.cache.constFind(source); hit != language.cache.constEnd()) return *hit;
  if (!language.patternsReady) compilePatterns(language);
  for (const Pattern& pattern : language.patterns) {
    QRegularExpressionMatch match = pattern.regex.match(source);
    if (!match.hasMatch()) continue;
    return _remember(source, fill(language.exact.value(pattern.key), pattern, match));
  }
  // Misses are remembered as well, which spares untranslated text a full pattern search each time.
  return _remember(source, source);
}

// Stores under the current language and evicts by age of insertion, not by last use: at 256
// entries, a new source removes the oldest.
QString OrvaneStrings::_remember(const QString& source, const QString& result) {
  State& s = state();
  Language& language = s.language(s.current);
  auto existing = language.cache.find(source);
  if (existing != language.cache.end()) {
    *existing = result;  // an update keeps the entry's place
    return result;
  }
  if (language.cache.size() >= static_cast<qsizetype>(kCacheLimit)) {
    language.cache.remove(language.cacheOrder.front());
    language.cacheOrder.pop_front();
  }
  language.cache.insert(source, result);
  language.cacheOrder.push_back(source);
  return result;
}

// Decimals are clamped to 0 to 15. Up to 3 the formatter is kept for reuse; from 4 on one is built
// per call.
QString OrvaneStrings::number(double value, int decimals) {
  State& s = state();
  Formatters& f = s.format(s.current);
  decimals = std::clamp(decimals, 0, 15);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  if (static_cast<std::size_t>(decimals) < f.numbers.size()) {
    auto& slot = f.numbers[static_cast<std::size_t>(decimals)];
    if (!slot) {
      slot = std::make_unique<icu::number::LocalizedNumberFormatter>(
          icu::number::NumberFormatter::withLocale(f.locale).precision(
              icu::number::Precision::fixedFraction(decimals)));
    }
    out = slot->formatDouble(value, status).toString(status);
  } else {
    out = icu::number::NumberFormatter::withLocale(f.locale)
              .precision(icu::number::Precision::fixedFraction(decimals))
              .formatDouble(value, status)
              .toString(status);
  }
  if (U_FAILURE(status)) return QString::number(value, 'f', decimals);
  return fromIcu(out);
}

QString OrvaneStrings::date(const QDateTime& time, bool withTime) {
  State& s = state();
  Formatters& f = s.format(s.current);
  UDate when = static_cast<UDate>(time.toMSecsSinceEpoch());
  if (!f.day) return QLocale(localeName()).toString(time.toLocalTime(), QLocale::ShortFormat);
  icu::UnicodeString out;
  // ICU appends to its output argument, so day, space and clock accumulate in one string.
  f.day->format(when, out);
  if (withTime && f.clock) {
    out += u' ';
    f.clock->format(when, out);
  }
  return fromIcu(out);
}

// Tries ISO forms with and without milliseconds; text that is no date is translated instead.
QString OrvaneStrings::dateText(const QString& text) {
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) parsed = QDateTime::fromString(text, Qt::ISODate);
  if (parsed.isValid()) return date(parsed);
  // Qualified because the parameter hides the method of the same name.
  return OrvaneStrings::text(text);
}

// Works for any translated language without switching to it. English and unknown codes share one
// empty table.
const std::vector<TableEntry>& OrvaneStrings::table(const QString& code) {
  static const std::vector<TableEntry> none;
  int index = languageIndex(code);
  if (index <= 0) return none;
  return state().language(index).entries;
}

// Lists the keys in the order text() tries them, compiling the patterns first if needed.
QStringList OrvaneStrings::patternKeys(const QString& code) {
  int index = languageIndex(code);
  if (index <= 0) return {};
  Language& language = state().language(index);
  if (!language.patternsReady) compilePatterns(language);
  QStringList keys;
  for (const auto& pattern : language.patterns) keys.push_back(pattern.key);
  return keys;
}

// Oldest first, which is the order of eviction.
QStringList OrvaneStrings::cachedSources() {
  State& s = state();
  Language& language = s.language(s.current);
  return QStringList(language.cacheOrder.begin(), language.cacheOrder.end());
}

}  // namespace orvane
