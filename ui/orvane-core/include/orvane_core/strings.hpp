#pragma once
// The translator: every text the interface shows is written in English and
// passed through OrvaneStrings at the moment it is shown. Single UI thread.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

struct LanguageName {
  const char* code;
  const char* name;
};

// One row of a translation table: English source text, translated text.
struct TableEntry {
  QString key;
  QString text;
};

class OrvaneStrings {
 public:
  // en, de, es, fr, pt-BR, ja, ko, zh-CN: the order of every language list.
  static std::span<const LanguageName> languageNames();
  // The seven translated languages (English has no table).
  static std::span<const char* const> translatedLanguages();

  static QString current();
  // A supported code becomes current; anything else follows `locales`, or the
  // system's preferred locales when none are given.
  static void use(const std::optional<QString>& code,
                  const std::optional<QStringList>& locales = std::nullopt);
  // Picks a supported language from locale ids ("zh-Hant-TW", "pt_PT", "iw").
  static QString resolve(const QStringList& locales);

  static QLocale locale();
  // ICU form of the current language's locale: en, pt_BR, zh_Hans_CN.
  static QString localeName();

  static QString text(const QString& source);
  static QString number(double value, int decimals = 0);
  static QString date(const QDateTime& time, bool withTime = true);
  static QString dateText(const QString& text);
  static QString _remember(const QString& source, const QString& result);

  // The compiled-in table of a translated language, in stored order; empty for
  // an unknown code.
  static const std::vector<TableEntry>& table(const QString& code);
  // Keys of `code` compiled as patterns, in match order (compiles them).
  static QStringList patternKeys(const QString& code);
  // Entries in the current language's cache, oldest first.
  static QStringList cachedSources();
};

inline QString tr(const QString& source) { return OrvaneStrings::text(source); }

}  // namespace orvane
