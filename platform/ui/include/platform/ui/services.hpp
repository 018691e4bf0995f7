#pragma once
// Desktop services of the user interface: preferences, standard folders, a
// private temporary folder, the clipboard, random UUIDs, the animations
// setting and the system's locales.

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;
class QTemporaryDir;

namespace platform::ui {

// Key-value preferences over QSettings. A key that was never set reads as
// absent, never as false, zero or empty; a value of another type reads as
// absent too. String lists are kept as JSON text so that empty and
// one-element lists survive the settings file.
class Preferences {
public:
    // The application's own preferences (organisation and application name).
    Preferences();
    // Preferences in an INI file of their own.
    explicit Preferences(const std::string& file);
    ~Preferences();
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<std::int64_t> get_int(std::string_view key) const;
    std::optional<std::string> get_string(std::string_view key) const;
    std::optional<std::vector<std::string>> get_strings(std::string_view key) const;

    void set_bool(std::string_view key, bool value);
    void set_int(std::string_view key, std::int64_t value);
    void set_string(std::string_view key, std::string_view value);
    void set_strings(std::string_view key, const std::vector<std::string>& value);

    bool contains(std::string_view key) const;
    void remove(std::string_view key);
    // Writes pending changes; false when the store cannot be written.
    bool sync();

private:
    std::unique_ptr<QSettings> settings_;
};

// Standard folders, as absolute paths.
struct StandardPaths {
    // The application's own data folder (organisation and application name).
    static std::string application_support();
    static std::string temporary();
    // HOME, when set and not empty.
    static std::optional<std::string> home();
};

// A folder only this user can enter (0700), removed with everything in it
// when the object goes.
class PrivateTempFolder {
public:
    // Fails (valid() false, error() set) when it cannot be made.
    explicit PrivateTempFolder(std::string_view prefix = "tarnwell");
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    bool valid() const;
    std::string path() const;
    std::string error() const;

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void set_text(const std::string& text) = 0;
    virtual std::string text() const = 0;
    // Text marked as a secret, so clipboard managers do not keep it.
    virtual void set_secret_text(const std::string& text) { set_text(text); }
    virtual void clear() { set_text(std::string()); }
};
// The system clipboard.
Clipboard& system_clipboard();
// A clipboard of its own, for tests.
class MemoryClipboard final : public Clipboard {
public:
    void set_text(const std::string& text) override {
        text_ = text;
        secret_ = false;
    }
    std::string text() const override { return text_; }
    void set_secret_text(const std::string& text) override {
        text_ = text;
        secret_ = true;
    }
    bool secret() const { return secret_; }

private:
    std::string text_;
    bool secret_ = false;
};

// A random version-4 UUID in lower-case text without braces.
std::string uuid_v4();

// Whether the desktop asks for animations to be left out.
bool animations_disabled();

// How much larger than standard the desktop asks text to be: the font
// resolution Qt reports for the primary screen against the standard 96 dots
// per inch, never below 1.
double text_scale();

// The user's preferred locales (BCP 47 names, most preferred first), with a
// signal when the system tells that they changed.
class SystemLocales : public QObject {
    Q_OBJECT
public:
    using Source = std::function<std::vector<std::string>()>;
    // `source` answers the locales; by default the system's.
    explicit SystemLocales(Source source = {}, QObject* parent = nullptr);
    ~SystemLocales() override;

    std::vector<std::string> locales() const;

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Source source_;
};

}  // namespace platform::ui
