#pragma once
// What the desktop offers the application: opening links and files, the
// file manager, the desktop's settings program, open panels and the main
// menu. On Linux links and files go to xdg-open, the file manager is asked
// over D-Bus, the settings program is the current desktop's own where it is
// installed, panels and the menu are Qt's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMenuBar;

namespace platform::desktop {

struct DesktopSettings {
    // The application's resources: "<code>.lproj" tables and "ffmpeg/ffmpeg".
    std::string resources;
    // Where installed applications are looked for, in order.
    std::vector<std::string> application_roots;
    std::string opener = "/usr/bin/xdg-open";
    // How long the opener's answer is awaited; one still running then has
    // started the application itself and counts as opened.
    std::chrono::milliseconds opener_wait{5000};
    // Where the settings program is looked for, in order (the PATH).
    std::vector<std::string> program_folders;
    // The desktops XDG_CURRENT_DESKTOP names; their own settings programs
    // are tried before the others.
    std::vector<std::string> current_desktops;
    // A settings program is the application itself: one still running after
    // this short wait has opened; only one that fails at once has not.
    std::chrono::milliseconds settings_wait{500};
    // The language the process itself speaks, as a folder code.
    std::string process_language = "en";
    // Where the open panels start: the user's home, not whatever folder the
    // program was started from.
    std::string home;
};

// One menu: its items in order, each with a title and perhaps a submenu.
class Menu {
public:
    virtual ~Menu() = default;
    virtual std::size_t count() const = 0;
    // Stays the same for an item as long as it lives; never reused.
    virtual std::uint64_t item_id(std::size_t index) const = 0;
    virtual std::string item_title(std::size_t index) const = 0;
    virtual void set_item_title(std::size_t index, const std::string& title) = 0;
    virtual Menu* submenu(std::size_t index) = 0;
    virtual void set_title(const std::string& title) = 0;
};

enum class Panel { folder, video };
// The chosen path, or none when the panel was cancelled.
using PanelDone = std::function<void(std::optional<std::string> path)>;

class Desktop {
public:
    virtual ~Desktop() = default;
    virtual const DesktopSettings& settings() const = 0;
    // Hands a web URL or a file:// URL to the default application; whether
    // it was taken.
    virtual bool open(const std::string& url) = 0;
    // Shows the item selected in the file manager, else opens its folder.
    virtual void reveal(const std::string& path) = 0;
    // Starts the desktop's settings program; false when none is installed
    // or it failed to start.
    virtual bool open_settings() = 0;
    // Shows a panel without blocking; `done` runs once on the main thread.
    virtual void choose(Panel panel, const std::string& prompt, PanelDone done) = 0;
    // None when the application has no main menu.
    virtual Menu* main_menu() = 0;
    virtual std::string device_name() const = 0;
};

// The web URL as text when it parses, its scheme is http or https in any
// case and it has a host; none otherwise.
std::optional<std::string> web_url(std::string_view text);
// "file://" and the path, percent-encoded where a URL needs it.
std::string file_url(std::string_view path);

// The default resources: "Contents/Resources" of the running bundle; the
// panels start in `home`; programs are looked for along PATH.
DesktopSettings default_settings(const std::string& home);

// The settings program to run: the first executable found in the folders,
// the current desktops' own programs tried first. None when there is none.
std::optional<std::string> settings_program(const DesktopSettings& settings);

// The Linux desktop. The main menu is the menu bar given to set_menu_bar,
// else that of the application's main window.
class LinuxDesktop final : public Desktop {
public:
    explicit LinuxDesktop(DesktopSettings settings);
    ~LinuxDesktop() override;
    void set_menu_bar(QMenuBar* menu_bar);

    const DesktopSettings& settings() const override { return settings_; }
    bool open(const std::string& url) override;
    void reveal(const std::string& path) override;
    bool open_settings() override;
    void choose(Panel panel, const std::string& prompt, PanelDone done) override;
    Menu* main_menu() override;
    std::string device_name() const override;

private:
    DesktopSettings settings_;
    std::unique_ptr<Menu> menu_;
    std::unique_ptr<Menu> found_;
};

// The Qt menu bar as a Menu, for callers that hold one of their own.
std::unique_ptr<Menu> menu_of(QMenuBar* menu_bar);

}  // namespace platform::desktop
