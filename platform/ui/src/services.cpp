/*
 * Provides preferences, standard folders, a temporary folder, the clipboard and locale and screen
 * queries on top of Qt. Callers pass and receive UTF-8 standard strings, which q and s convert at
 * the border. Preference getters return nullopt for a missing or unsuitable value, leaving the
 * fallback to the caller. SystemLocales listens to the application's events and emits changed
 * without the new list, which locales then reads afresh.
 */
#include "platform/ui/services.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QDir>
#include <QEvent>
#include <QLocale>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace platform::ui {

namespace {

// The length is passed along because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string s(const QString& text) { return text.toStdString(); }

}  // namespace

// ---- preferences ----------------------------------------------------------------

Preferences::Preferences() : settings_(std::make_unique<QSettings>()) {}
// Uses the given INI file instead of the default store, which QSettings finds by the application's
// organisation and name.
Preferences::Preferences(const std::string& file)
    : settings_(std::make_unique<QSettings>(q(file), QSettings::IniFormat)) {}
Preferences::~Preferences() = default;

std::optional<bool> Preferences::get_bool(std::string_view key) const {
    // A missing key gives an invalid QVariant, which matches neither type below and ends as
    // nullopt.
    const QVariant value = settings_->value(q(key));
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    // a settings file gives back text
    if (value.typeId() == QMetaType::QString) {
        // Only these exact spellings count; "True" or "1" gives nullopt.
        const QString text = value.toString();
        if (text == QLatin1String("true")) return true;
        if (text == QLatin1String("false")) return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> Preferences::get_int(std::string_view key) const {
    const QVariant value = settings_->value(q(key));
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return value.toLongLong();
        case QMetaType::QString: {
            bool ok = false;
            // The whole text must be a number in range: "42" gives 42, "42px" gives nullopt.
            const qlonglong n = value.toString().toLongLong(&ok);
            if (ok) return n;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::optional<std::string> Preferences::get_string(std::string_view key) const {
    const QVariant value = settings_->value(q(key));
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return s(value.toString());
}

std::optional<std::vector<std::string>> Preferences::get_strings(std::string_view key) const {
    const auto text = get_string(key);
    if (!text) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is no array and
    // so is refused on the next line.
    const auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(parsed.size());
    for (const auto& element : parsed) {
        // One element of another type rejects the whole list, so callers do not get a partial one.
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

void Preferences::set_bool(std::string_view key, bool value) { settings_->setValue(q(key), value); }
void Preferences::set_int(std::string_view key, std::int64_t value) {
    // On platforms where int64_t is long, QVariant has no unambiguous constructor for it; the cast
    // picks one.
    settings_->setValue(q(key), static_cast<qlonglong>(value));
}
void Preferences::set_string(std::string_view key, std::string_view value) { settings_->setValue(q(key), q(value)); }
void Preferences::set_strings(std::string_view key, const std::vector<std::string>& value) {
    // The list is stored as one JSON string, such as ["a","b"], which get_strings parses again.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    set_string(key, nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Preferences::contains(std::string_view key) const { return settings_->contains(q(key)); }
// QSettings also removes the keys below this one: removing "a" takes "a/b" with it.
void Preferences::remove(std::string_view key) { settings_->remove(q(key)); }
// Writes pending changes and picks up those made to the store elsewhere; false means QSettings has
// reported an access or format error.
bool Preferences::sync() {
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}

// ---- standard folders -------------------------------------------------------------

std::string StandardPaths::application_support() {
    // Qt only names this folder and does not create it.
    return s(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
}

std::string StandardPaths::temporary() { return s(QDir::tempPath()); }

std::optional<std::string> StandardPaths::home() {
    const QByteArray home = qgetenv("HOME");
    // An unset HOME and an empty one are treated alike.
    if (home.isEmpty()) return std::nullopt;
    return home.toStdString();
}

// ---- private temporary folder -------------------------------------------------------

PrivateTempFolder::PrivateTempFolder(std::string_view prefix)
    : dir_(std::make_unique<QTemporaryDir>(QDir::tempPath() + "/" + q(prefix) + "-XXXXXX")) {}
// Destroying the QTemporaryDir deletes the folder with all it contains, so the path must not be
// used beyond this object's life.
PrivateTempFolder::~PrivateTempFolder() = default;
// Creating the folder can fail without an exception; path is then empty and error gives the
// reason.
bool PrivateTempFolder::valid() const { return dir_->isValid(); }
std::string PrivateTempFolder::path() const { return dir_->isValid() ? s(dir_->path()) : std::string(); }
std::string PrivateTempFolder::error() const { return dir_->isValid() ? std::string() : s(dir_->errorString()); }

// ---- clipboard, UUIDs, animations ---------------------------------------------------

namespace {
class SystemClipboard final : public Clipboard {
public:
    void set_text(const std::string& text) override { QGuiApplication::clipboard()->setText(q(text)); }
    std::string text() const override { return s(QGuiApplication::clipboard()->text()); }
    void set_secret_text(const std::string& text) override {
        auto* data = new QMimeData;
        data->setText(q(text));
        // The hint KDE's and other clipboard managers read to leave an entry out of their history.
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
        // The clipboard takes ownership of the data object, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(data);
    }
    void clear() override { QGuiApplication::clipboard()->clear(); }
};
}  // namespace

Clipboard& system_clipboard() {
    // Created on first use and never deleted, so the reference stays valid during shutdown as
    // well.
    static SystemClipboard* clipboard = new SystemClipboard;
    return *clipboard;
}

std::string uuid_v4() { return s(QUuid::createUuid().toString(QUuid::WithoutBraces)); }

bool animations_disabled() { return !QApplication::isEffectEnabled(Qt::UI_General); }

// Relative to 96 DPI and never below 1: 120 gives 1.25, while 72 gives 1. Without a screen the
// scale is 1.
double text_scale() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    // What the scaling of the whole screen leaves over for text (Xft.dpi or
    // QT_FONT_DPI beyond the device pixel ratio) shows as its logical DPI.
    return std::max(1.0, screen->logicalDotsPerInch() / 96.0);
}

// ---- locales ---------------------------------------------------------------------

SystemLocales::SystemLocales(Source source, QObject* parent) : QObject(parent), source_(std::move(source)) {
    // A caller can supply its own source; an empty one is replaced by the system's list of
    // interface languages.
    if (!source_) {
        source_ = [] {
            std::vector<std::string> out;
            for (const QString& name : QLocale::system().uiLanguages()) out.push_back(s(name));
            return out;
        };
    }
    // Without an application object no filter is installed, and LocaleChange events go unnoticed.
    if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

SystemLocales::~SystemLocales() {
    // The application may already be gone by now, so it is looked up again.
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

std::vector<std::string> SystemLocales::locales() const { return source_(); }

bool SystemLocales::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees the events of other objects too. The check on watched keeps
    // one change from being announced again for each widget that hears of it.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange) emit changed();
    return QObject::eventFilter(watched, event);
}

}  // namespace platform::ui
