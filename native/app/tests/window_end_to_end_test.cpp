// The program as a person meets it on a first run, with nothing faked below
// the window: the real main window and its plugins, the native channel, the
// engine and both workers of this bundle, on a temporary home that has no
// Trash yet. The scan, the choice in the review table, the cleanup and the
// restore are all clicks on the window; the disk must end as it began.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "orvane_app/activity_page.hpp"
#include "orvane_app/app.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"
#include "tarnwell_app/application.hpp"
#include "tarnwell_app/main_window.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tarnwell::qt_test::run_until;

// What a person would compare: each entry's kind and mode, and for a file
// its size, modification time and a digest of its contents.
using Entry = std::tuple<unsigned, long long, long long, std::string>;

std::string digest_of(const std::string& path) {
    const auto digest = platform::crypto::sha256(test_support::read_file(path));
    if (!digest) return "unreadable";
    std::string hex;
    for (const std::uint8_t byte : *digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    return hex;
}

// Every entry under the home but the Trash and the folders the program keeps
// its own records in.
std::map<std::string, Entry> disk_of(const std::string& home) {
    static const std::vector<std::string> own = {".Trash", "Library/Application Support"};
    std::map<std::string, Entry> out;
    for (auto it = stdfs::recursive_directory_iterator(home); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string relative = stdfs::relative(it->path(), home).string();
        if (std::find(own.begin(), own.end(), relative) != own.end()) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << relative;
        const bool file = S_ISREG(st.st_mode);
        const long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        out[relative] = {static_cast<unsigned>(st.st_mode), file ? st.st_size : 0, file ? modified : 0,
                         file ? digest_of(it->path()) : std::string()};
    }
    return out;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    if (!stdfs::is_directory(folder)) return out;
    for (const auto& entry : stdfs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Xcode's intermediate build products of one project.
constexpr std::string_view kBuildFolder = "Library/Developer/Xcode/DerivedData/App-abc/Build/Intermediates.noindex";

template <class T = QAbstractButton>
T* named(const QWidget& in, const char* name) {
    return in.findChild<T*>(QString::fromLatin1(name));
}

// The button a person reads: its shown text, on show.
QAbstractButton* labelled(const QWidget& in, const QString& text) {
    for (QAbstractButton* button : in.findChildren<QAbstractButton*>())
        if (button->isVisible() && button->text() == text) return button;
    return nullptr;
}

bool clickable(const QAbstractButton* button) { return button && button->isVisible() && button->isEnabled(); }

void click(QAbstractButton* button) {
    ASSERT_TRUE(clickable(button)) << (button ? button->text().toStdString() : std::string("no button"));
    QTest::mouseClick(button, Qt::LeftButton);
}

class WindowEndToEnd : public ::testing::Test {
protected:
    WindowEndToEnd() {
        if (const char* previous = std::getenv("HOME")) previous_home = previous;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~WindowEndToEnd() override {
        if (previous_home) ::setenv("HOME", previous_home->c_str(), 1);
        else ::unsetenv("HOME");
    }

    void shot(QWidget& window, const QString& name) {
        QApplication::processEvents();
        QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
        window.grab().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
    }
    // Why a wait failed, as the controller holds it.
    std::string state(orvane::OrvaneApp& app) const {
        const orvane::OrvaneController& c = app.controller();
        return "error: " + c.error.value_or(QString()).toStdString() + "; notice: " +
               c.notice.value_or(QString()).toStdString() + "; status: " + c.status.toStdString();
    }

    test_support::TempDir base{"window-e2e"};
    std::string home = base / "home";
    std::optional<std::string> previous_home;
};

TEST_F(WindowEndToEnd, AFreshHomeIsScannedCleanedIntoItsTrashAndRestoredByClicks) {
    // A large download, a duplicate, an application's cache and a project's build folder, beside a
    // file of their own that stays.
    test_support::make_tree(home, {{"Downloads/installer.dmg", std::string(512 * 1024, 'i')},
                                   {"Documents/report.pdf", std::string(256 * 1024, 'd')},
                                   {"Documents/report copy.pdf", std::string(256 * 1024, 'd')},
                                   {"Documents/notes.txt", "keep me"},
                                   {"Library/Caches/com.example.viewer/cache.db", std::string(192 * 1024, 'c')},
                                   {std::string(kBuildFolder) + "/App.build/main.o", std::string(128 * 1024, 'o')}});
    ASSERT_EQ(::chmod((home + "/Documents/notes.txt").c_str(), 0640), 0);
    const std::string trash = home + "/.Trash";
    ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(trash)));
    const auto before = disk_of(home);

    // The program's start: the home's Trash first, then the window and the interface in it.
    tarnwell_app::prepare_home_trash();
    ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(trash)));
    EXPECT_EQ(test_support::mode_of(trash) & 0777, 0700u);
    tarnwell_app::MainWindow window;
    orvane::OrvaneApp* app = orvane::main(*window.content(), window.messenger().ui());
    // the wide layout with its sidebar, whatever the test screen's size
    window.resize(1280, 840);
    window.show();
    orvane::OrvaneShell& shell = app->shell();
    ASSERT_TRUE(run_until([&] { return shell.wide(); }));

    // The storage card offers the scan once start-up is done.
    QAbstractButton* scan = named(shell, "storage-scan");
    ASSERT_TRUE(run_until([&] { return clickable(scan); }, 30s)) << state(*app);
    if (orvane::DesktopOnboarding* tour = shell.tour(); tour && tour->isVisible()) {
        click(labelled(*tour, orvane::tr(QStringLiteral("Skip tour"))));
        ASSERT_TRUE(run_until([&] { return !tour->isVisible(); }));
    }
    shot(window, QStringLiteral("end_to_end_overview"));
    click(scan);

    // Where to look: the home's own locations, checked when the scan starts.
    ASSERT_TRUE(run_until([&] { return shell.currentPage() == shell.scanAccessPage(); }, 10s)) << state(*app);
    QAbstractButton* start = named(shell, "start-prepared-scan");
    ASSERT_TRUE(run_until([&] { return clickable(start); }, 10s)) << state(*app);
    shot(window, QStringLiteral("end_to_end_scan_access"));
    click(start);

    // The findings page, once the scan ends, offers the manual review.
    orvane::ShellPage* findings = shell.page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    ASSERT_TRUE(run_until([&] { return shell.currentPage() == findings && clickable(review) &&
                                       app->controller().workState == orvane::WorkState::complete; },
                          120s))
        << state(*app);
    ASSERT_FALSE(app->controller().error) << state(*app);
    shot(window, QStringLiteral("end_to_end_findings"));
    click(review);

    // Tick the four in the table, each row scrolled into view first.
    // (not a QObject of its own type: found by name)
    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(run_until([&] { return table->isVisible() && table->model()->rowCount() > 0; })) << state(*app);
    // the page's own scroll area, which a person scrolls to reach the rows
    QScrollArea* page = nullptr;
    for (QWidget* up = table->parentWidget(); up && !page; up = up->parentWidget())
        page = qobject_cast<QScrollArea*>(up);
    const std::vector<std::string> chosen = {"/Downloads/installer.dmg", "/Documents/report copy.pdf",
                                             "/Library/Caches/com.example.viewer", "/" + std::string(kBuildFolder)};
    std::vector<std::string> listed;
    for (const orvane::Finding& f : table->model()->rows())
        listed.push_back(QStringLiteral("%1 (%2, %3, %4)").arg(f.path(), f.category(), f.tier(), f.action()).toStdString());
    for (const std::string& suffix : chosen) {
        const QString path = QString::fromStdString(home + suffix);
        std::optional<QString> id;
        for (const orvane::Finding& f : table->model()->rows())
            if (f.path() == path) id = f.id();
        ASSERT_TRUE(id) << suffix << " is not in the table of " << ::testing::PrintToString(listed);
        table->list()->scrollTo(table->model()->index(table->model()->rowOf(*id)));
        QApplication::processEvents();
        const QRect box = table->checkboxRect(*id);
        ASSERT_FALSE(box.isEmpty()) << suffix << " has no checkbox";
        if (page) {
            const QPoint at = table->list()->viewport()->mapTo(page->widget(), box.center());
            page->ensureVisible(at.x(), at.y(), 0, box.height());
            QApplication::processEvents();
        }
        QTest::mouseClick(table->list()->viewport(), Qt::LeftButton, {}, box.center());
        ASSERT_TRUE(run_until([&] { return table->isSelected(*id); })) << suffix << " was not ticked";
    }
    QWidget* bar = shell.findingsSelectionBar();
    ASSERT_TRUE(bar && bar->isVisible());
    const QString count = named<QLabel>(*bar, "selection-count")->text();
    EXPECT_TRUE(count.startsWith(QStringLiteral("4 selected"))) << count.toStdString();
    shot(window, QStringLiteral("end_to_end_review"));
    click(named(*bar, "clean-selected"));

    // The review dialog lists the four and moves them on the action button.
    QWidget* dialog = nullptr;
    ASSERT_TRUE(run_until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->objectName() == QLatin1String("cleanup-review-dialog")) dialog = top;
        if (!dialog) dialog = window.findChild<QWidget*>(QStringLiteral("cleanup-review-dialog"));
        return dialog && dialog->isVisible();
    }));
    EXPECT_EQ(named<QLabel>(*dialog, "review-count")->text(), QStringLiteral("4 items selected"));
    QAbstractButton* move = named(*dialog, "review-action");
    EXPECT_EQ(move->text(), QStringLiteral("Move 4 items to Trash"));
    click(move);

    // The summary on the findings page once the four are in the home's Trash.
    QAbstractButton* putBack = nullptr;
    ASSERT_TRUE(run_until(
        [&] {
            putBack = named(*findings, "put-something-back");
            return clickable(putBack) && app->controller().workState == orvane::WorkState::complete;
        },
        60s))
        << state(*app);
    EXPECT_TRUE(app->controller().issues.isEmpty()) << state(*app);
    for (const std::string& suffix : chosen) EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home + suffix))) << suffix;
    EXPECT_EQ(test_support::read_file(home + "/Documents/report.pdf"), std::string(256 * 1024, 'd'));
    const auto trashed = names_in(trash);
    EXPECT_EQ(trashed.size(), chosen.size()) << ::testing::PrintToString(trashed);
    // what the Trash holds is exactly the chosen items' files, unchanged
    std::vector<std::string> moved, held;
    for (const auto& [relative, entry] : before)
        for (const std::string& suffix : chosen)
            if (("/" + relative + "/").starts_with(suffix + "/") && S_ISREG(std::get<0>(entry)))
                moved.push_back(std::get<3>(entry));
    for (const auto& entry : stdfs::recursive_directory_iterator(trash))
        if (entry.is_regular_file()) held.push_back(digest_of(entry.path().string()));
    std::sort(moved.begin(), moved.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(moved.size(), chosen.size());
    EXPECT_EQ(held, moved);
    // the program's own Trash, not the desktop's
    const char* data = std::getenv("XDG_DATA_HOME");
    for (const std::string& desktop : {home + "/.local/share", std::string(data ? data : "")})
        EXPECT_TRUE(names_in(desktop + "/Trash/files").empty()) << desktop;
    shot(window, QStringLiteral("end_to_end_summary"));

    // The activity page lists the session; its Restore button brings the four back.
    click(shell.navItem(orvane::Destination::activity));
    auto* activity = static_cast<orvane::ActivityPage*>(shell.page(orvane::Destination::activity));
    QAbstractButton* restore = nullptr;
    ASSERT_TRUE(run_until(
        [&] {
            restore = shell.currentPage() == activity && activity->sessionCount() == 1
                          ? named(*activity->sessionCard(0), "session-action")
                          : nullptr;
            return clickable(restore);
        },
        10s))
        << state(*app);
    EXPECT_EQ(restore->text(), QStringLiteral("Restore"));
    shot(window, QStringLiteral("end_to_end_activity"));
    click(restore);
    // Without checked access to the Trash the scan-access page asks for it first.
    ASSERT_TRUE(run_until([&] {
        return app->controller().notice || app->controller().error || shell.currentPage() == shell.scanAccessPage();
    }, 30s));
    if (shell.currentPage() == shell.scanAccessPage()) {
        ASSERT_TRUE(run_until([&] { return clickable(start); }, 10s)) << state(*app);
        click(start);
    }
    ASSERT_TRUE(run_until([&] { return shell.noticeBanner()->isVisible() || shell.errorBanner()->isVisible(); }, 60s))
        << state(*app);
    ASSERT_FALSE(shell.errorBanner()->isVisible()) << state(*app);
    EXPECT_EQ(shell.noticeBanner()->text(), QStringLiteral("4 items restored. 0 skipped.")) << state(*app);
    shot(window, QStringLiteral("end_to_end_restored"));

    EXPECT_EQ(disk_of(home), before);
    EXPECT_TRUE(names_in(trash).empty()) << ::testing::PrintToString(names_in(trash));
}

}  // namespace
