/*
 * Connects an application to the Linux desktop through Qt, helper programs and D-Bus: it opens
 * URLs and the settings program, shows a file in the file manager, asks for a file or folder, and
 * presents a Qt menu bar as a Menu. default_settings fills a DesktopSettings from the environment,
 * and LinuxDesktop keeps its own copy, so later changes to the caller's struct do not reach an
 * existing instance. Helper programs are started through run_opener, which waits a limited time
 * for an exit status. Menu wrappers point at widgets that Qt code owns and may destroy first.
 */
#include "platform/desktop/desktop.hpp"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPointer>
#include <QUrl>
#include <QWindow>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include <platform/fs/fs.hpp>
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>
#include <platform/system/bundle.hpp>

#include "platform/desktop/files.hpp"

namespace platform::desktop {
namespace {

constexpr const char* kMenuId = "tarnwellMenuId";

// The id is kept on the action itself as a dynamic property, so it survives renaming, reordering
// and a rebuilt wrapper. Counting starts at 1, so a fresh counter does not hand out 0.
std::uint64_t id_of(QAction* action) {
    static std::atomic<std::uint64_t> next{1};
    const QVariant known = action->property(kMenuId);
    if (known.isValid()) return known.toULongLong();
    const std::uint64_t id = next++;
    action->setProperty(kMenuId, QVariant::fromValue<qulonglong>(id));
    return id;
}

// Items of a menu bar or a menu, by their actions (separators left out).
class QtMenu final : public Menu {
public:
    // For a menu bar `menu` is null, which turns set_title into a no-op; for a submenu both
    // pointers name the same QMenu.
    QtMenu(QWidget* widget, QMenu* menu) : widget_(widget), menu_(menu) {}

    std::size_t count() const override { return actions().size(); }
    // Indexes count the filtered list, so they must be below count() and may shift whenever the
    // menu changes. The id is the stable handle.
    std::uint64_t item_id(std::size_t index) const override { return id_of(actions().at(qsizetype(index))); }
    std::string item_title(std::size_t index) const override {
        return actions().at(qsizetype(index))->text().toStdString();
    }
    void set_item_title(std::size_t index, const std::string& title) override {
        actions().at(qsizetype(index))->setText(QString::fromStdString(title));
    }
    // The wrapper is made on first request and stays owned by children_, so callers get a borrowed
    // pointer that lives as long as this object. An item without a submenu gives null, while an
    // empty submenu gives a wrapper whose count is 0.
    Menu* submenu(std::size_t index) override {
        QMenu* sub = actions().at(qsizetype(index))->menu();
        if (sub == nullptr) return nullptr;
        auto& slot = children_[sub];
        if (!slot) slot = std::make_unique<QtMenu>(sub, sub);
        return slot.get();
    }
    void set_title(const std::string& title) override {
        if (menu_) menu_->setTitle(QString::fromStdString(title));
    }

private:
    // Built anew on each call, so it follows changes in the live widget. With Quit, a separator
    // and Open Recent, the indexes are 0 for Quit and 1 for Open Recent. Once the widget is gone
    // the list is empty.
    QList<QAction*> actions() const {
        QList<QAction*> out;
        if (!widget_) return out;
        for (QAction* action : widget_->actions())
            if (!action->isSeparator()) out.push_back(action);
        return out;
    }

    // QPointer turns null when Qt destroys the widget, so a wrapper may outlive its menu.
    QPointer<QWidget> widget_;
    QPointer<QMenu> menu_;
    std::map<QMenu*, std::unique_ptr<QtMenu>> children_;
};

// Each desktop's own settings program, by the name XDG_CURRENT_DESKTOP
// gives the desktop; the table's order decides among the others.
struct SettingsProgram {
    std::string_view desktop;
    std::string_view program;
};
// Rows for the same desktop are tried from the top: on KDE, systemsettings comes before
// systemsettings5.
constexpr SettingsProgram kSettingsPrograms[] = {
    {"GNOME", "gnome-control-center"},  {"KDE", "systemsettings"},         {"KDE", "systemsettings5"},
    {"XFCE", "xfce4-settings-manager"}, {"X-Cinnamon", "cinnamon-settings"}, {"MATE", "mate-control-center"},
    {"Budgie", "budgie-control-center"}, {"Unity", "unity-control-center"}, {"LXQt", "lxqt-config"},
};

// Compares byte by byte, ignoring case, so "gnome" matches "GNOME". The size check keeps
// std::equal inside `b`, and the casts matter because std::tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Empty pieces are dropped: "a::b" gives "a" and "b", and an empty text gives no parts. When no
// separator is left, `end` becomes text.size() and the next start lies one past it, which ends the
// loop.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}
// The completion list that typing a path opens is a popup, and a popup eats
// the press that closes it: the first click on the accept button after
// typing did nothing. This closes the list and hands that press to the panel
// as if the list had not been there. Qt's own replay of such a press is off,
// so it never arrives twice.
class PassPressThrough final : public QObject {
public:
    // The popup is the parent, so the filter is deleted together with the list it watches.
    PassPressThrough(QWidget* panel, QWidget* popup) : QObject(popup), panel_(panel) {
        popup->setAttribute(Qt::WA_NoMouseReplay);
        popup->installEventFilter(this);
    }

    // Returning false lets the event go on to the popup as usual; true swallows it, which happens
    // only after the press has been passed to the panel.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::MouseButtonPress || !panel_) return false;
        auto* popup = static_cast<QWidget*>(watched);
        const auto* press = static_cast<QMouseEvent*>(event);
        const QPointF global = press->globalPosition();
        if (popup->rect().contains(popup->mapFromGlobal(global).toPoint())) return false;  // a choice in the list
        // A panel without a native window, or a press outside its frame, leaves nothing to pass
        // on, so the popup handles the press itself.
        QWindow* window = panel_->windowHandle();
        if (window == nullptr || !window->geometry().contains(global.toPoint())) return false;
        // The list has to be hidden before the replay: while a popup is open, Qt routes mouse
        // presses to it and not to the widget under the pointer.
        popup->hide();
        const QPointF local = window->mapFromGlobal(global);
        // The event goes to the native window, so both local positions are in window coordinates.
        // Qt then finds the button under that point itself.
        QMouseEvent replay(QEvent::MouseButtonPress, local, local, global, press->button(), press->buttons(),
                           press->modifiers(), press->pointingDevice());
        QCoreApplication::sendEvent(window, &replay);
        return true;
    }

private:
    QPointer<QWidget> panel_;
};

// The opener's exit status is the answer. One that is still running after
// the wait has started the application itself (a browser run in the
// foreground): it is left running, reaped by a thread of its own, and
// counts as opened.
bool run_opener(const std::string& opener, std::vector<std::string> arguments, std::chrono::milliseconds wait) {
    platform::process::SpawnOptions options;
    options.program = opener;
    options.arguments = std::move(arguments);
    // The child gets this explicit environment. The desktop and session variables below are added
    // when they are set, since an opener needs them to find the display, the session bus and the
    // preferred browser.
    options.environment = platform::process::helper_environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "BROWSER"})
        if (const char* value = std::getenv(name)) options.environment.push_back(std::string(name) + "=" + value);
    options.output = platform::process::Stdio::Null;
    auto child = platform::process::spawn(options);
    if (!child) return false;
    // A fixed deadline on the steady clock: waking early in the loop does not extend the total
    // wait, and changes to the system time do not affect it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A pidfd becomes readable when its process ends. A result of 0 means nothing happened
        // yet, so the loop checks the deadline again; a failed wait is treated like a child still
        // running.
        auto ready = platform::process::wait_ready(child->pidfd(), POLLIN, left);
        if (!ready) break;
        if (*ready != 0) {
            auto status = child->wait();
            return status && status->exited && status->code == 0;
        }
    }
    // The thread takes over the child, so the caller returns at once and the child leaves no
    // zombie when it ends. With a 50 ms wait and an opener that runs for 2 s, the answer is true
    // after about 50 ms.
    std::thread([running = std::move(*child)]() mutable { (void)running.wait(); }).detach();
    return true;
}

}  // namespace

std::optional<std::string> web_url(std::string_view text) {
    const QUrl url(QString::fromUtf8(text.data(), qsizetype(text.size())), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != "https" && scheme != "http") return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// Encoding keeps special characters part of the path: in "/tmp/a b#c.jpg" the '#' becomes %23, as
// it would otherwise start a fragment.
std::string file_url(std::string_view path) {
    return QUrl::fromLocalFile(QString::fromUtf8(path.data(), qsizetype(path.size())))
        .toString(QUrl::FullyEncoded)
        .toStdString();
}

DesktopSettings default_settings(const std::string& home) {
    DesktopSettings settings;
    // When the running program cannot be determined, the resources are looked for relative to the
    // working directory, as "./Contents/Resources".
    const auto program = platform::system::running_program();
    const std::string bundle = program ? platform::system::bundle_path_of(*program) : std::string(".");
    settings.resources = bundle + "/Contents/Resources";
    settings.application_roots = {"/Applications", home + "/Applications"};
    settings.home = home;
    // Only absolute folders: a relative PATH entry names whatever folder the
    // program happens to run in.
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to the three usual folders. The order of PATH is kept,
    // since settings_program searches in that order.
    for (auto& folder : split(path && *path ? path : "/usr/local/bin:/usr/bin:/bin", ':'))
        if (folder.starts_with('/')) settings.program_folders.push_back(std::move(folder));
    if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) settings.current_desktops = split(desktops, ':');
    return settings;
}

// Candidates are the programs of the current desktops first, then the whole table. Folders form
// the inner loop, so the choice of program outweighs the folder order: on KDE, systemsettings in
// the last folder wins over gnome-control-center in the first.
std::optional<std::string> settings_program(const DesktopSettings& settings) {
    std::vector<std::string_view> order;
    for (const auto& desktop : settings.current_desktops)
        for (const auto& known : kSettingsPrograms)
            if (same_name(desktop, known.desktop)) order.push_back(known.program);
    for (const auto& known : kSettingsPrograms) order.push_back(known.program);
    for (const auto program : order)
        for (const auto& folder : settings.program_folders) {
            // Checked here as well, because the settings may be filled by other means than
            // default_settings.
            if (!folder.starts_with('/')) continue;
            std::string candidate = folder;
            if (!candidate.ends_with('/')) candidate += '/';
            candidate += program;
            // The name must lead to a regular file with at least one execute bit; otherwise the
            // search moves on to the next folder.
            const auto status = platform::fs::status_following(AT_FDCWD, candidate);
            if (status && S_ISREG(status->mode) && (status->mode & 0111) != 0) return candidate;
        }
    return std::nullopt;
}

std::unique_ptr<Menu> menu_of(QMenuBar* menu_bar) {
    if (menu_bar == nullptr) return nullptr;
    return std::make_unique<QtMenu>(menu_bar, nullptr);
}

LinuxDesktop::LinuxDesktop(DesktopSettings settings) : settings_(std::move(settings)) {}
LinuxDesktop::~LinuxDesktop() = default;

// Replaces and destroys the earlier wrapper, so Menu pointers taken from it end here. A null bar
// clears the choice, and main_menu goes back to searching the windows.
void LinuxDesktop::set_menu_bar(QMenuBar* menu_bar) { menu_ = menu_of(menu_bar); }

bool LinuxDesktop::open(const std::string& url) { return run_opener(settings_.opener, {url}, settings_.opener_wait); }

bool LinuxDesktop::open_settings() {
    const auto program = settings_program(settings_);
    return program && run_opener(*program, {}, settings_.settings_wait);
}

// Asks the file manager over D-Bus to show the item and blocks for up to 5000 ms. Without a proper
// reply it opens the containing folder instead: "/a/b.mov" leads to "/a", and "/b.mov" or a name
// without a slash leads to "/". Whether that fallback worked is not reported.
void LinuxDesktop::reveal(const std::string& path) {
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QString::fromStdString(file_url(path))} << QString();
    const auto reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
    const auto slash = path.rfind('/');
    run_opener(settings_.opener, {file_url(slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash))},
               settings_.opener_wait);
}

// Returns as soon as the panel is shown; `done` runs later, when the panel finishes, and gets
// nullopt if it was cancelled. Whatever `done` refers to must live until then.
void LinuxDesktop::choose(Panel panel, const std::string& prompt, PanelDone done) {
    auto* dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Qt's own dialog is needed for the line edits found below; a native one would not use these
    // widgets.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (panel == Panel::folder) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setNameFilter("Movies (*.mov *.mp4 *.m4v *.qt)");
    }
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
    if (!settings_.home.empty()) dialog->setDirectory(QString::fromStdString(settings_.home));
    for (QLineEdit* edit : dialog->findChildren<QLineEdit*>())
        if (QCompleter* completer = edit->completer()) new PassPressThrough(dialog, completer->popup());
    // `finished` comes for both accepting and rejecting, so one handler covers both endings. A
    // choice is reported with its symlinks resolved, or as chosen if resolving fails.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty()) return done(std::nullopt);
        const std::string path = chosen.front().toStdString();
        auto resolved = platform::fs::canonical_path(path);
        done(resolved ? *resolved : path);
    });
    dialog->open();
}

Menu* LinuxDesktop::main_menu() {
    if (menu_) return menu_.get();
    // Top-level widgets exist only under a QApplication; a plain core application, or none at all,
    // has no menu.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return nullptr;
    // The menu bar of the application's main window, once it has one.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget))
            if (auto* bar = qobject_cast<QMenuBar*>(window->menuWidget()); bar && !bar->actions().isEmpty()) {
                // found_ is kept apart from menu_, so the search is repeated on each call and
                // notices a changed main window. Each successful search replaces the earlier
                // wrapper, so its pointers must not be kept; item ids carry over because they live
                // on the actions.
                found_ = menu_of(bar);
                return found_.get();
            }
    return nullptr;
}

std::string LinuxDesktop::device_name() const { return platform::desktop::device_name(); }

}  // namespace platform::desktop
