// The Linux desktop on Qt's offscreen platform, with a stand-in opener
// that logs its arguments.

#include <platform/desktop/desktop.hpp>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "test_support/temp_dir.hpp"

namespace {

using namespace platform::desktop;
namespace stdfs = std::filesystem;

TEST(WebUrl, OnlyWebLinksWithAHost) {
    EXPECT_EQ(web_url("HTTPS://x"), "https://x");
    EXPECT_EQ(web_url("http://example.com/a?b=c"), "http://example.com/a?b=c");
    // The refusals have different reasons: a scheme other than http or https, none at all, an
    // empty host, or a space that makes the host invalid.
    for (const char* refused : {"mailto:someone@example.com", "file:///etc/passwd", "https://", "https:///path",
                                "ftp://example.com", "example.com", "", "javascript:alert(1)", "https://exa mple.com"})
        EXPECT_FALSE(web_url(refused)) << refused;
    EXPECT_EQ(file_url("/tmp/a b#c.jpg"), "file:///tmp/a%20b%23c.jpg");
}

// The panel that `choose` opened.
QFileDialog* open_panel() {
    // Closed panels are deleted later and may still be listed as top-level widgets, so the search
    // takes a visible one.
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<QFileDialog*>(widget); found && found->isVisible()) return found;
    return nullptr;
}

// Gives each test its own folder, a working opener script and settings that name it. LinuxDesktop
// takes the settings by value, so a test must change them before it constructs the desktop.
class Linux : public ::testing::Test {
protected:
    test_support::TempDir dir_{"desktop-linux"};  // first made, last gone

    void SetUp() override {
        root = dir_.path();
        settings.opener = root + "/opener";
        opener_exits(0);
    }
    // Writes a script that adds its arguments to the log, one per line, and ends with the given
    // status. Calling it again replaces the script at the same path but leaves the log, so an
    // existing LinuxDesktop picks up the new status.
    void opener_exits(int status) {
        std::ofstream(settings.opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << root
                                       << "/argv\nexit " << status << "\n";
        ::chmod(settings.opener.c_str(), 0755);
    }
    // Everything logged so far in this test; an empty string if no script has written yet.
    std::string argv() const {
        std::ifstream in(root + "/argv");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string root;
    DesktopSettings settings;
};

TEST_F(Linux, OpeningAnswersTheOpenersExitStatus) {
    LinuxDesktop desktop(settings);
    EXPECT_TRUE(desktop.open("https://x"));
    EXPECT_EQ(argv(), "https://x\n");
    // The path stays the same, so `desktop` runs the rewritten script. The changed path further
    // down needs a new LinuxDesktop.
    opener_exits(3);
    EXPECT_FALSE(desktop.open("https://y"));
    settings.opener = root + "/missing";
    EXPECT_FALSE(LinuxDesktop(settings).open("https://x"));
}

// Rewriting the script keeps the executable mode that SetUp gave the file, so no second chmod is
// needed.
TEST_F(Linux, AnOpenerThatKeepsRunningIsLeftRunning) {
    // A browser run in the foreground: the opener only ends with it. Its two
    // seconds leave room for a busy machine between the open and the look.
    std::ofstream(settings.opener) << "#!/bin/sh\nsleep 2\necho ended > " << root << "/ended\n";
    // Far shorter than the script's sleep, so open() has to give its answer while the script still
    // runs.
    settings.opener_wait = std::chrono::milliseconds(50);
    LinuxDesktop desktop(settings);
    EXPECT_TRUE(desktop.open("https://x"));
    EXPECT_FALSE(stdfs::exists(root + "/ended"));
    // The opener is reaped on a detached thread that the test cannot join, so it polls for the
    // file the script leaves at its end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a busy machine
    while (!stdfs::exists(root + "/ended") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stdfs::exists(root + "/ended")) << "the opener was not killed";
}

// The current desktop's own settings program comes first, else the first
// one installed; none installed, or one that fails at once, opens nothing.
TEST_F(Linux, SettingsOpenTheDesktopsOwnProgram) {
    const std::string bin = root + "/bin", other = root + "/other";
    stdfs::create_directories(bin);
    stdfs::create_directories(other);
    // Each fake program logs its name and argument count, so the log shows which one ran and that
    // it was given no arguments.
    auto install = [&](const std::string& folder, const std::string& name, int status, stdfs::perms mode) {
        std::ofstream(folder + "/" + name) << "#!/bin/sh\necho " << name << " \"$#\" >> " << root << "/argv\nexit "
                                           << status << "\n";
        stdfs::permissions(folder + "/" + name, mode);
    };
    const auto executable = stdfs::perms::owner_all;
    // The relative folder comes first: if it were searched, its program would win over those in
    // the absolute folders.
    settings.program_folders = {"relative", bin, other};
    EXPECT_EQ(settings_program(settings), std::nullopt);
    EXPECT_FALSE(LinuxDesktop(settings).open_settings());
    // Found in a relative folder only, or not executable: not a program.
    stdfs::create_directories(root + "/relative");
    install(root + "/relative", "gnome-control-center", 0, executable);
    install(other, "xfce4-settings-manager", 0, stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto started = stdfs::current_path();
    // From here "relative" really leads to an executable program, so the empty result shows that
    // the folder is skipped, not merely that nothing was found. The working directory belongs to
    // the whole process and is restored right after.
    stdfs::current_path(root);
    EXPECT_EQ(settings_program(settings), std::nullopt);
    stdfs::current_path(started);

    install(other, "systemsettings", 0, executable);
    install(bin, "gnome-control-center", 0, executable);
    // `bin` is searched before `other`, yet KDE gets its program from `other`, because the program
    // is chosen before the folder. "ubuntu" matches no row, so "gnome" decides, whatever its case.
    // With no desktop named, the table order puts GNOME first.
    const struct {
        std::vector<std::string> desktops;
        std::string program;
    } cases[] = {
        {{"KDE"}, other + "/systemsettings"},
        {{"ubuntu", "gnome"}, bin + "/gnome-control-center"},
        {{"XFCE"}, bin + "/gnome-control-center"},  // its own is not executable
        {{}, bin + "/gnome-control-center"},
    };
    for (const auto& c : cases) {
        settings.current_desktops = c.desktops;
        EXPECT_EQ(settings_program(settings), c.program) << c.program;
    }
    settings.current_desktops = {"KDE"};
    EXPECT_TRUE(LinuxDesktop(settings).open_settings());
    // One line in the log: the lookups in the loop above started nothing.
    EXPECT_EQ(argv(), "systemsettings 0\n");
    // The program is still found but now fails; open_settings reports that and does not go on to
    // gnome-control-center.
    install(other, "systemsettings", 1, executable);
    EXPECT_FALSE(LinuxDesktop(settings).open_settings());
}

// Of the entries below, "relative" and "." are not absolute and the empty one between the two
// colons is dropped. A trailing slash is kept as written.
TEST_F(Linux, ProgramsAreLookedForAlongTheAbsoluteFoldersOfPath) {
    const char* before = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH comes back
    // as an empty one, which default_settings treats alike.
    const std::string kept = before ? before : "";
    ::setenv("PATH", "relative:/usr/local/bin::/usr/bin/:.", 1);
    // Taken into a variable so that PATH is restored before anything is compared.
    const auto found = default_settings("/home/someone").program_folders;
    ::setenv("PATH", kept.c_str(), 1);
    EXPECT_EQ(found, (std::vector<std::string>{"/usr/local/bin", "/usr/bin/"}));
}

TEST_F(Linux, TheMainWindowsMenuBarIsTheMainMenu) {
    LinuxDesktop desktop(settings);
    EXPECT_EQ(desktop.main_menu(), nullptr);
    // The window is never shown; it counts as a top-level widget all the same.
    QMainWindow window;
    EXPECT_EQ(desktop.main_menu(), nullptr) << "an empty menu bar is no menu";
    // menuBar() creates the bar on first use, and the added menu gives it the action that
    // main_menu looks for.
    window.menuBar()->addMenu("Window");
    // Every call here searches again and replaces the wrapper, so the result is used at once and
    // not kept.
    ASSERT_NE(desktop.main_menu(), nullptr);
    EXPECT_EQ(desktop.main_menu()->item_title(0), "Window");
}

TEST_F(Linux, TheMenuBarIsTheMainMenu) {
    LinuxDesktop desktop(settings);
    QMenuBar bar;
    QMenu* file = bar.addMenu("File");
    file->addAction("Quit tarnwell");
    file->addSeparator();
    QMenu* recent = file->addMenu("Open Recent");
    recent->addAction("Clear Menu");
    bar.addMenu("Help");
    desktop.set_menu_bar(&bar);

    Menu* menu = desktop.main_menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->count(), 2u);
    EXPECT_EQ(menu->item_title(1), "Help");
    // An empty submenu is still a Menu, unlike a plain item such as Quit, which gives null below.
    EXPECT_EQ(menu->submenu(1)->count(), 0u);
    Menu* items = menu->submenu(0);
    ASSERT_EQ(items->count(), 2u);  // the separator is no item
    EXPECT_EQ(items->submenu(0), nullptr);
    // "Open Recent" is the third action in Qt's list but item 1 here, since the separator between
    // them is not counted.
    EXPECT_EQ(items->submenu(1)->item_title(0), "Clear Menu");
    // The id must stay with the item while its title is translated, and differ from its
    // neighbour's.
    const auto id = items->item_id(0);
    items->set_item_title(0, "tarnwell beenden");
    EXPECT_EQ(items->item_id(0), id);
    EXPECT_NE(items->item_id(1), id);
    // Read from the QMenu itself to show that the wrapper changes the real action and not a copy
    // of its text.
    EXPECT_EQ(file->actions().at(0)->text(), "tarnwell beenden");
    menu->submenu(0)->set_title("Ablage");
    EXPECT_EQ(file->title(), "Ablage");
}

TEST_F(Linux, APanelAnswersOnceWithTheResolvedChoice) {
    stdfs::create_directories(root + "/Real");
    // Choosing the link has to answer with the folder behind it, which tells a resolved path from
    // the one selected.
    stdfs::create_directory_symlink(root + "/Real", root + "/Link");
    LinuxDesktop desktop(settings);
    // Both endings are covered: accepting answers with a path, rejecting answers with nullopt, and
    // each does so exactly once.
    for (const bool confirm : {true, false}) {
        std::vector<std::optional<std::string>> answers;
        desktop.choose(Panel::folder, "Ordner verwenden", [&](std::optional<std::string> path) { answers.push_back(path); });
        QFileDialog* dialog = open_panel();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Ordner verwenden");
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(answers.empty());  // it does not block
        if (confirm) {
            dialog->setDirectory(QString::fromStdString(root));
            dialog->selectFile(QString::fromStdString(root + "/Link"));
            // accept() is protected in QFileDialog, so it is called by name through the
            // meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        } else {
            dialog->reject();
        }
        QApplication::processEvents();
        ASSERT_EQ(answers.size(), 1u);
        if (confirm)
            EXPECT_EQ(answers[0], root + "/Real");
        else
            EXPECT_FALSE(answers[0]);
    }
}

// A path typed into the folder panel opens its completion list; the first
// click on the accept button still chooses the typed folder, not a longer one
// the list offers.
TEST_F(Linux, TheFirstClickAfterTypingChoosesTheTypedFolder) {
    for (const char* folder : {"/Alpha", "/Alphabet", "/Beta"}) stdfs::create_directories(root + folder);
    // The panel starts in the folder that holds the three test folders.
    settings.home = root;
    LinuxDesktop desktop(settings);
    std::vector<std::optional<std::string>> answers;
    desktop.choose(Panel::folder, "Use folder", [&](std::optional<std::string> path) { answers.push_back(path); });
    QFileDialog* dialog = open_panel();
    ASSERT_NE(dialog, nullptr);
    // Declared after `answers`, so it is destroyed first: rejecting an open panel still calls back
    // into that vector. It also runs when an ASSERT leaves the test early, and the QPointer covers
    // a panel that is already deleted.
    struct Closer {  // no panel left open for the next test
        QPointer<QFileDialog> dialog;
        ~Closer() {
            if (dialog && dialog->isVisible()) dialog->reject();
            QApplication::processEvents();
        }
    } closer{dialog};
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QLineEdit* edit = nullptr;
    // The dialog may hold other line edits; the path field is the visible one with a completer.
    for (QLineEdit* candidate : dialog->findChildren<QLineEdit*>())
        if (candidate->isVisible() && candidate->completer()) edit = candidate;
    ASSERT_NE(edit, nullptr);
    // The button is found by the prompt, which choose() sets as the label of the accept button.
    QPushButton* accept = nullptr;
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->isVisible() && button->text() == "Use folder") accept = button;
    ASSERT_NE(accept, nullptr);

    // Real key presses are needed, because setting the text from code does not open the completion
    // list. "/Alpha" is also the start of "/Alphabet", so the list has a longer folder to offer.
    edit->setFocus();
    QTest::keyClicks(edit, QString::fromStdString(root + "/Alpha"));
    // The list fills as the folder is read, on a thread of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->completer()->popup()->isVisible(); }, 30'000))
        << "no completion list opened";
    // A disabled button would ignore the click, and the failure would look like a lost press.
    ASSERT_TRUE(accept->isEnabled());
    // Through the window, as a pointer would, so the open list sees the press.
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, accept->mapTo(dialog, accept->rect().center()));
    QApplication::processEvents();
    // One answer means the press got through and was not delivered twice.
    ASSERT_EQ(answers.size(), 1u) << "the click did not choose";
    EXPECT_EQ(answers[0], root + "/Alpha");
    EXPECT_FALSE(closer.dialog && closer.dialog->isVisible());
}

// Both panels start in the home folder, wherever the program was started.
TEST_F(Linux, PanelsOpenInTheHomeFolder) {
    const std::string home = root + "/Home";
    stdfs::create_directories(home);
    stdfs::create_directories(root + "/Started");
    const auto started = stdfs::current_path();
    // The working directory differs from the home folder, so a panel that simply started where the
    // program runs would fail the comparison.
    stdfs::current_path(root + "/Started");
    settings.home = home;
    LinuxDesktop desktop(settings);
    for (const Panel panel : {Panel::folder, Panel::video}) {
        int answers = 0;
        // `answers` is captured by reference and lives for one round, so the panel is rejected
        // before the round ends.
        desktop.choose(panel, "Use folder", [&](std::optional<std::string>) { ++answers; });
        QFileDialog* dialog = open_panel();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->directory().absolutePath().toStdString(), home);
        dialog->reject();
        QApplication::processEvents();
        // Cancelling counts as an answer too, for either kind of panel.
        EXPECT_EQ(answers, 1);
    }
    // The working directory is shared by the whole process, and this one lies in a folder that
    // goes away with the test.
    stdfs::current_path(started);
    EXPECT_EQ(default_settings("/home/someone").home, "/home/someone");
}

}  // namespace

// The platform name must be set before QApplication is constructed, which is when Qt reads it; a
// value already in the environment is kept.
int main(int argc, char** argv) {
    // Test discovery runs without the tests' environment.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // One application serves all tests and outlives them, as widgets cannot be created without it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
