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
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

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
#include "test_support/named_processes.hpp"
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

// The digests of the files under the chosen items ("/" and their path in the home), sorted.
std::vector<std::string> files_under(const std::map<std::string, Entry>& disk, const std::vector<std::string>& chosen) {
    std::vector<std::string> out;
    for (const auto& [relative, entry] : disk)
        for (const std::string& suffix : chosen)
            if (("/" + relative + "/").starts_with(suffix + "/") && S_ISREG(std::get<0>(entry)))
                out.push_back(std::get<3>(entry));
    std::sort(out.begin(), out.end());
    return out;
}

// The digests of every file in a folder, sorted.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out.push_back(digest_of(entry.path().string()));
    std::sort(out.begin(), out.end());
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

// Ticks one row of the review table as a person does: scrolled into view
// first, within the table and within the page's own scroll area.
void tick(orvane::ReviewTable& table, QScrollArea* page, const QString& id) {
    table.list()->scrollTo(table.model()->index(table.model()->rowOf(id)));
    QApplication::processEvents();
    const QRect box = table.checkboxRect(id);
    ASSERT_FALSE(box.isEmpty()) << "no checkbox";
    if (page) {
        const QPoint at = table.list()->viewport()->mapTo(page->widget(), box.center());
        page->ensureVisible(at.x(), at.y(), 0, box.height());
        QApplication::processEvents();
    }
    QTest::mouseClick(table.list()->viewport(), Qt::LeftButton, {}, box.center());
    ASSERT_TRUE(run_until([&] { return table.isSelected(id); })) << "not ticked";
}

// The page's own scroll area around a widget, which a person scrolls to reach it.
QScrollArea* scroll_area_of(QWidget& widget) {
    QScrollArea* page = nullptr;
    for (QWidget* up = widget.parentWidget(); up && !page; up = up->parentWidget()) page = qobject_cast<QScrollArea*>(up);
    return page;
}

// Whether some label on show in the window reads the text.
bool shows(const QWidget& window, const QString& text) {
    for (const QLabel* label : window.findChildren<QLabel*>())
        if (label->isVisible() && label->text().contains(text)) return true;
    return false;
}

// Set by the ctest entries that start this test through
// `unshare --mount --propagation private`: a mount made here stays here.
bool own_mount_namespace() { return std::getenv("TARNWELL_TEST_PRIVATE_MOUNTS") != nullptr; }

std::uint64_t free_on(const std::string& path) {
    struct statvfs volume {};
    return ::statvfs(path.c_str(), &volume) == 0 ? std::uint64_t{volume.f_bavail} * volume.f_frsize : 0;
}

// A tmpfs over a folder for one test; lazily unmounted, so the engine may
// still hold its database there when the test ends.
struct SmallVolume {
    std::string at;
    bool mounted = false;
    SmallVolume(std::string folder, const char* size) : at(std::move(folder)) {
        mounted = ::mount("tarnwell-window-reserve", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallVolume() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
};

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

    // The window as the program opens it, past its tour, with the storage card's scan offered.
    void open_window() {
        ASSERT_TRUE(unnamed.started());
        tarnwell_app::prepare_home_trash();
        window.emplace();
        app = orvane::main(*window->content(), window->messenger().ui());
        // the wide layout with its sidebar, whatever the test screen's size
        window->resize(1280, 840);
        window->show();
        shell = &app->shell();
        ASSERT_TRUE(run_until([&] { return shell->wide(); }));
        ASSERT_TRUE(run_until([&] { return clickable(named(*shell, "storage-scan")); }, 30s)) << state(*app);
        if (orvane::DesktopOnboarding* tour = shell->tour(); tour && tour->isVisible()) {
            click(labelled(*tour, orvane::tr(QStringLiteral("Skip tour"))));
            ASSERT_TRUE(run_until([&] { return !tour->isVisible(); }));
        }
    }
    // The storage card's scan, then the scan-access page's start: the home's own locations.
    void scan_by_clicks(const QString& shots) {
        shot(*window, shots + QStringLiteral("_overview"));
        click(named(*shell, "storage-scan"));
        ASSERT_TRUE(run_until([&] { return shell->currentPage() == shell->scanAccessPage(); }, 10s)) << state(*app);
        QAbstractButton* start = named(*shell, "start-prepared-scan");
        ASSERT_TRUE(run_until([&] { return clickable(start); }, 10s)) << state(*app);
        shot(*window, shots + QStringLiteral("_scan_access"));
        click(start);
    }
    // The findings page once the scan has ended, its manual review offered; a
    // busy machine may take a while.
    void await_scan_end(orvane::ShellPage& findings, QAbstractButton& review) {
        ASSERT_TRUE(run_until([&] { return shell->currentPage() == &findings && clickable(&review) &&
                                           app->controller().workState == orvane::WorkState::complete; },
                              240s))
            << state(*app);
    }
    // The review dialog for what is ticked, and its action button.
    void move_ticked_to_trash(const QString& items) {
        QWidget* bar = shell->findingsSelectionBar();
        ASSERT_TRUE(bar && bar->isVisible());
        click(named(*bar, "clean-selected"));
        QWidget* dialog = nullptr;
        ASSERT_TRUE(run_until([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (top->isVisible() && top->objectName() == QLatin1String("cleanup-review-dialog")) dialog = top;
            if (!dialog) dialog = window->findChild<QWidget*>(QStringLiteral("cleanup-review-dialog"));
            return dialog && dialog->isVisible();
        }));
        EXPECT_EQ(named<QLabel>(*dialog, "review-count")->text(), items + QStringLiteral(" selected"));
        QAbstractButton* move = named(*dialog, "review-action");
        EXPECT_EQ(move->text(), QStringLiteral("Move %1 to Trash").arg(items));
        click(move);
    }
    // The activity page's one session and its Restore button, through the
    // scan-access page where the Trash's access is not checked yet; ends on
    // the banner that answers.
    void restore_by_clicks(const QString& shots) {
        click(shell->navItem(orvane::Destination::activity));
        auto* activity = static_cast<orvane::ActivityPage*>(shell->page(orvane::Destination::activity));
        QAbstractButton* restore = nullptr;
        ASSERT_TRUE(run_until(
            [&] {
                restore = shell->currentPage() == activity && activity->sessionCount() == 1
                              ? named(*activity->sessionCard(0), "session-action")
                              : nullptr;
                return clickable(restore);
            },
            10s))
            << state(*app);
        EXPECT_EQ(restore->text(), QStringLiteral("Restore"));
        shot(*window, shots + QStringLiteral("_activity"));
        // a banner still up from before the click is not the answer
        const QString earlier = shell->errorBanner()->isVisible() ? shell->errorBanner()->text() : QString();
        click(restore);
        ASSERT_TRUE(run_until([&] {
            return app->controller().notice || app->controller().error || shell->currentPage() == shell->scanAccessPage();
        }, 30s));
        if (shell->currentPage() == shell->scanAccessPage()) {
            QAbstractButton* start = named(*shell, "start-prepared-scan");
            ASSERT_TRUE(run_until([&] { return clickable(start); }, 10s)) << state(*app);
            click(start);
        }
        ASSERT_TRUE(run_until([&] {
            return shell->noticeBanner()->isVisible() ||
                   (shell->errorBanner()->isVisible() && shell->errorBanner()->text() != earlier);
        }, 60s))
            << state(*app);
    }

    // Processes whose names say nothing of what runs, as any program may name
    // itself: the running-owner listing taken before each move must name
    // them by their programs, not refuse every cleanup.
    test_support::NamedProcesses unnamed{{"?", "-", "", "\xC3\xA9", "\xE4\xB8\x8B"}};
    test_support::TempDir base{"window-e2e"};
    std::string home = base / "home";
    std::optional<std::string> previous_home;
    std::optional<tarnwell_app::MainWindow> window;
    orvane::OrvaneApp* app = nullptr;
    orvane::OrvaneShell* shell = nullptr;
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
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(stdfs::is_directory(stdfs::symlink_status(trash)));
    EXPECT_EQ(test_support::mode_of(trash) & 0777, 0700u);
    ASSERT_NO_FATAL_FAILURE(scan_by_clicks(QStringLiteral("end_to_end")));

    // The findings page, once the scan ends, offers the manual review.
    orvane::ShellPage* findings = shell->page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    ASSERT_NO_FATAL_FAILURE(await_scan_end(*findings, *review));
    ASSERT_FALSE(app->controller().error) << state(*app);
    shot(*window, QStringLiteral("end_to_end_findings"));
    click(review);

    // Tick the four in the table, each row scrolled into view first.
    // (not a QObject of its own type: found by name)
    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(run_until([&] { return table->isVisible() && table->model()->rowCount() > 0; })) << state(*app);
    QScrollArea* page = scroll_area_of(*table);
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
        ASSERT_NO_FATAL_FAILURE(tick(*table, page, *id)) << suffix;
    }
    QWidget* bar = shell->findingsSelectionBar();
    ASSERT_TRUE(bar && bar->isVisible());
    const QString count = named<QLabel>(*bar, "selection-count")->text();
    EXPECT_TRUE(count.startsWith(QStringLiteral("4 selected"))) << count.toStdString();
    shot(*window, QStringLiteral("end_to_end_review"));
    ASSERT_NO_FATAL_FAILURE(move_ticked_to_trash(QStringLiteral("4 items")));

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
    const auto moved = files_under(before, chosen);
    EXPECT_EQ(moved.size(), chosen.size());
    EXPECT_EQ(files_in(trash), moved);
    // the program's own Trash, not the desktop's
    const char* data = std::getenv("XDG_DATA_HOME");
    for (const std::string& desktop : {home + "/.local/share", std::string(data ? data : "")})
        EXPECT_TRUE(names_in(desktop + "/Trash/files").empty()) << desktop;
    shot(*window, QStringLiteral("end_to_end_summary"));

    // The activity page lists the session; its Restore button brings the four back.
    ASSERT_NO_FATAL_FAILURE(restore_by_clicks(QStringLiteral("end_to_end")));
    ASSERT_FALSE(shell->errorBanner()->isVisible()) << state(*app);
    EXPECT_EQ(shell->noticeBanner()->text(), QStringLiteral("4 items restored. 0 skipped.")) << state(*app);
    shot(*window, QStringLiteral("end_to_end_restored"));

    EXPECT_EQ(disk_of(home), before);
    EXPECT_TRUE(names_in(trash).empty()) << ::testing::PrintToString(names_in(trash));
}

// Hundreds of exact copies, each beside the file it copies: the review's
// search shows the copies alone, its header ticks them all, the dialog's
// button moves them and the session's Restore brings them back. (The
// window's cleanup bench runs the same road on thousands.)
TEST_F(WindowEndToEnd, ExactCopiesFoundByTheReviewsSearchAreTickedByItsHeaderMovedAndRestoredByClicks) {
    constexpr int kCopies = 400;
    std::vector<std::pair<std::string, std::string>> tree;
    std::vector<std::string> copies, keepers;
    for (int n = 0; n < kCopies; ++n) {
        const std::string at = "Documents/pairs/p" + std::to_string(n / 100) + "/";
        const std::string number = std::to_string(100000 + n).substr(1);
        // one content per pair, of sizes that vary
        const std::string content = "pair " + number + std::string(1024 + n % 997, static_cast<char>('a' + n % 26));
        keepers.push_back(at + "keep-" + number + ".bin");
        copies.push_back(at + "copy-" + number + ".bin");
        tree.push_back({keepers.back(), content});
        tree.push_back({copies.back(), content});
    }
    test_support::make_tree(home, tree);
    const std::string trash = home + "/.Trash";
    const auto before = disk_of(home);

    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(scan_by_clicks(QStringLiteral("copies")));
    orvane::ShellPage* findings = shell->page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    ASSERT_NO_FATAL_FAILURE(await_scan_end(*findings, *review));
    ASSERT_FALSE(app->controller().error) << state(*app);
    click(review);
    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(run_until([&] { return table->isVisible() && table->model()->rowCount() > 0; })) << state(*app);

    // Typed into the review's search, as a person types.
    auto* search = named<QLineEdit>(*findings, "review-search");
    ASSERT_NE(search, nullptr);
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("copy-"));
    ASSERT_TRUE(run_until([&] { return table->model()->rowCount() == kCopies; }, 30s))
        << table->model()->rowCount() << " rows";
    for (const orvane::Finding& f : table->model()->rows())
        ASSERT_TRUE(f.path().contains(QStringLiteral("/copy-"))) << f.path().toStdString();
    auto* all = named<QCheckBox>(*table, "review-select-all");
    ASSERT_TRUE(clickable(all));
    QTest::mouseClick(all, Qt::LeftButton, {}, QPoint(all->height() / 2, all->height() / 2));
    ASSERT_TRUE(run_until([&] { return app->controller().selected.size() == kCopies; })) << state(*app);
    QWidget* bar = shell->findingsSelectionBar();
    ASSERT_TRUE(run_until([&] { return bar && bar->isVisible(); }));
    EXPECT_TRUE(named<QLabel>(*bar, "selection-count")->text().startsWith(QStringLiteral("%1 selected").arg(kCopies)));
    shot(*window, QStringLiteral("copies_review"));
    ASSERT_NO_FATAL_FAILURE(move_ticked_to_trash(QStringLiteral("%1 items").arg(kCopies)));

    ASSERT_TRUE(run_until(
        [&] {
            return clickable(named(*findings, "put-something-back")) &&
                   app->controller().workState == orvane::WorkState::complete;
        },
        240s))
        << state(*app);
    EXPECT_TRUE(app->controller().issues.isEmpty()) << state(*app);
    EXPECT_EQ(app->controller().cleanedItemCount, kCopies);
    for (int n = 0; n < kCopies; ++n) {
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home + "/" + copies[n]))) << copies[n];
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(home + "/" + keepers[n]))) << keepers[n];
    }
    EXPECT_EQ(names_in(trash).size(), std::size_t{kCopies});
    shot(*window, QStringLiteral("copies_summary"));

    ASSERT_NO_FATAL_FAILURE(restore_by_clicks(QStringLiteral("copies")));
    ASSERT_FALSE(shell->errorBanner()->isVisible()) << state(*app);
    EXPECT_EQ(shell->noticeBanner()->text(), QStringLiteral("%1 items restored. 0 skipped.").arg(kCopies)) << state(*app);
    shot(*window, QStringLiteral("copies_restored"));
    EXPECT_EQ(disk_of(home), before);
    EXPECT_TRUE(names_in(trash).empty()) << names_in(trash).size() << " left in the Trash";
}

// Opens a row's details as a person does: scrolled into view, then clicked;
// the details panel, or nullptr when none opened.
QWidget* open_details(orvane::ReviewTable& table, QScrollArea* page, const QString& id) {
    table.list()->scrollTo(table.model()->index(table.model()->rowOf(id)));
    QApplication::processEvents();
    const QRect row = table.rowRect(id);
    if (row.isEmpty()) return nullptr;
    if (page) {
        const QPoint at = table.list()->viewport()->mapTo(page->widget(), row.center());
        page->ensureVisible(at.x(), at.y(), 0, row.height());
        QApplication::processEvents();
    }
    QTest::mouseClick(table.list()->viewport(), Qt::LeftButton, {}, row.center());
    QWidget* panel = nullptr;
    run_until([&] {
        const int at = table.model()->rowOf(id, true);
        panel = at < 0 ? nullptr : table.list()->indexWidget(table.model()->index(at));
        return panel != nullptr;
    });
    return panel;
}

// The user the free-space reserve exists for: home and database on a nearly
// full volume, a scan of two locations that stops in the second. Needs root
// and a private mount namespace (its ctest entries run it through
// `unshare --mount --propagation private`); skipped otherwise.
TEST_F(WindowEndToEnd, ANearlyFullDiskStopsTheScanAtTheReserveAndWhatItFoundIsCleanedAndRestoredByClicks) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    if (!own_mount_namespace()) GTEST_SKIP() << "needs a private mount namespace (unshare --mount --propagation private)";
    const SmallVolume volume(base.path(), "128m");
    if (!volume.mounted) GTEST_SKIP() << "no tmpfs could be mounted";
    // the database beside the home, on the same small volume
    const std::string data = base / "data";
    const std::optional<std::string> previous_data =
        std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    struct Restore {
        const std::optional<std::string>& value;
        ~Restore() { value ? ::setenv("XDG_DATA_HOME", value->c_str(), 1) : ::unsetenv("XDG_DATA_HOME"); }
    } restore_data{previous_data};

    // The first location the scan walks, Downloads: a few folders, each some
    // small files and an installer. The second, Documents: sixty folders of a
    // hundred small files and a larger one each, far more than the room left
    // lets a scan store.
    constexpr int kDownloads = 4, kPartsEach = 10, kFolders = 60, kFilesEach = 100;
    std::vector<std::pair<std::string, std::string>> tree;
    // `folders` folders "<location>/<name>-N", each of `small` small files and one of `large` bytes.
    const auto add = [&](const std::string& location, const char* name, int folders, int small, std::size_t large) {
        for (int folder = 0; folder < folders; ++folder) {
            const std::string at = location + "/" + name + "-" + std::to_string(folder) + "/";
            for (int file = 0; file < small; ++file)
                tree.push_back({at + "part-" + std::to_string(file) + ".txt",
                                location + " part " + std::to_string(folder * small + file)});
            tree.push_back({at + "whole-" + std::to_string(folder) + ".dmg",
                            std::string(large, static_cast<char>('a' + folder % 26)) + location + std::to_string(folder)});
        }
    };
    add("Downloads", "batch", kDownloads, kPartsEach, 512 * 1024);
    add("Documents", "project", kFolders, kFilesEach, 256 * 1024);
    test_support::make_tree(home, tree);
    const std::string trash = home + "/.Trash";
    const auto before = disk_of(home);

    ASSERT_NO_FATAL_FAILURE(open_window());
    // Little room left: the reserve (32 MiB and 8 KiB a finding) and a few MiB the scan may take
    // before it stops, well short of what the whole scan would store.
    {
        constexpr std::uint64_t kLeft = (32ull << 20) + (kDownloads + kFolders) * (8ull << 10) + (6ull << 20);
        const std::uint64_t free = free_on(base.path());
        ASSERT_GT(free, kLeft + (1ull << 20));
        std::ofstream filler(base / "filler", std::ios::binary);
        const std::string chunk(1 << 20, 'f');
        for (std::uint64_t left = free - kLeft; left > 0;) {
            const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size());
            filler.write(chunk.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        ASSERT_TRUE(filler.flush()) << "the filler could not be written";
    }
    ASSERT_NO_FATAL_FAILURE(scan_by_clicks(QStringLiteral("low_space")));

    // The scan ends complete but short, the reserve's sentence in the error banner.
    orvane::ShellPage* findings = shell->page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    ASSERT_NO_FATAL_FAILURE(await_scan_end(*findings, *review));
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(data))) << "the database is not on the small volume";
    EXPECT_EQ(app->controller().status, QStringLiteral("Finished with skipped areas")) << state(*app);
    EXPECT_TRUE(shows(*window, QStringLiteral("Finished with skipped areas"))) << state(*app);
    ASSERT_TRUE(shell->errorBanner()->isVisible()) << state(*app);
    const QString sentence = shell->errorBanner()->text();
    EXPECT_TRUE(sentence.startsWith(QStringLiteral("The scan stopped because only "))) << sentence.toStdString();
    EXPECT_TRUE(sentence.contains(QStringLiteral("is free on the disk that holds tarnwell's database")))
        << sentence.toStdString();
    EXPECT_TRUE(sentence.contains(QStringLiteral("What was found so far is kept"))) << sentence.toStdString();
    shot(*window, QStringLiteral("low_space_stopped"));
    click(review);

    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    ASSERT_NE(table, nullptr);
    ASSERT_TRUE(run_until([&] { return table->isVisible() && table->model()->rowCount() > 0; })) << state(*app);
    std::vector<std::string> listed;
    std::vector<orvane::Finding> unchecked;
    for (const orvane::Finding& f : table->model()->rows()) {
        listed.push_back(QStringLiteral("%1 (%2, %3, %4)").arg(f.path(), f.category(), f.tier(), f.action()).toStdString());
        if (f.tier() == QLatin1String("unreadable")) unchecked.push_back(f);
    }
    // The stop names the second location, the one the walk was in; the
    // first was walked whole, each of its folders measured and offered.
    ASSERT_EQ(unchecked.size(), 1u) << ::testing::PrintToString(listed);
    const orvane::Finding& stopped = unchecked.front();
    EXPECT_EQ(stopped.path().toStdString(), home + "/Documents") << ::testing::PrintToString(listed);
    EXPECT_EQ(stopped.reason(), sentence);
    EXPECT_EQ(stopped.category(), QStringLiteral("Permissions"));
    for (int folder = 0; folder < kDownloads; ++folder) {
        const std::string relative = "Downloads/batch-" + std::to_string(folder);
        const auto row = std::find_if(table->model()->rows().begin(), table->model()->rows().end(),
                                      [&](const orvane::Finding& f) { return f.path().toStdString() == home + "/" + relative; });
        ASSERT_NE(row, table->model()->rows().end()) << relative << " is not in " << ::testing::PrintToString(listed);
        EXPECT_TRUE(row->bytesKnown()) << relative;
        EXPECT_GE(row->bytes(), 512 * 1024) << relative;
        EXPECT_EQ(row->action(), QStringLiteral("trash")) << relative;
    }

    // Its row says it could not be inspected, and its details hold the
    // disk's sentence with nothing that leads to scan access.
    QScrollArea* page = scroll_area_of(*table);
    EXPECT_EQ(stopped.issueKind(), QStringLiteral("failed"));
    EXPECT_EQ(table->rowTexts(stopped, table->rowRect(stopped.id()).width()).status, QStringLiteral("UNAVAILABLE"));
    QWidget* details = open_details(*table, page, stopped.id());
    ASSERT_NE(details, nullptr) << "the stopped area's row opens no details";
    EXPECT_EQ(named<QWidget>(*details, "status-tag")->accessibleName(), QStringLiteral("Could not inspect"));
    EXPECT_EQ(named<QLabel>(*details, "reason")->text(), sentence);
    EXPECT_EQ(named(*details, "review-scan-access"), nullptr);
    EXPECT_FALSE(labelled(*window, QStringLiteral("Review scan access"))) << "a way to scan access is on show";
    // the picture shows the details, below the row in the table's own scroll
    table->list()->scrollTo(table->model()->index(table->model()->rowOf(stopped.id(), true)));
    shot(*window, QStringLiteral("low_space_stopped_area"));
    // closed again, as a person would before going on
    QTest::mouseClick(table->list()->viewport(), Qt::LeftButton, {}, table->rowRect(stopped.id()).center());
    ASSERT_TRUE(run_until([&] { return table->model()->rowOf(stopped.id(), true) < 0; }));

    // One of the download folders the stopped scan found, ticked and moved to the Trash.
    std::optional<orvane::Finding> chosen;
    for (const orvane::Finding& f : table->model()->rows())
        if (!chosen && f.path().startsWith(QString::fromStdString(home + "/Downloads/batch-"))) chosen = f;
    ASSERT_TRUE(chosen) << "no download folder in the table of " << ::testing::PrintToString(listed);
    const std::string relative = stdfs::relative(chosen->path().toStdString(), home).string();
    ASSERT_TRUE(before.contains(relative)) << relative;
    ASSERT_NO_FATAL_FAILURE(tick(*table, page, chosen->id())) << relative;
    shot(*window, QStringLiteral("low_space_review"));
    ASSERT_NO_FATAL_FAILURE(move_ticked_to_trash(QStringLiteral("1 item")));

    QAbstractButton* putBack = nullptr;
    ASSERT_TRUE(run_until(
        [&] {
            putBack = named(*findings, "put-something-back");
            return clickable(putBack) && app->controller().workState == orvane::WorkState::complete;
        },
        60s))
        << state(*app);
    EXPECT_TRUE(app->controller().issues.isEmpty()) << state(*app);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(home + "/" + relative)));
    const auto moved = files_under(before, {"/" + relative});
    EXPECT_EQ(moved.size(), std::size_t{kPartsEach + 1});
    EXPECT_EQ(files_in(trash), moved);
    shot(*window, QStringLiteral("low_space_summary"));

    // Restored by its session's button, the home as it began.
    ASSERT_NO_FATAL_FAILURE(restore_by_clicks(QStringLiteral("low_space")));
    ASSERT_TRUE(shell->noticeBanner()->isVisible()) << state(*app);
    // (the notice says "items" whatever the count)
    const QString restored = shell->noticeBanner()->text();
    EXPECT_TRUE(restored.startsWith(QStringLiteral("1 item")) && restored.endsWith(QStringLiteral(" restored. 0 skipped.")))
        << restored.toStdString();
    shot(*window, QStringLiteral("low_space_restored"));
    EXPECT_EQ(disk_of(home), before);
    EXPECT_TRUE(names_in(trash).empty()) << ::testing::PrintToString(names_in(trash));
}

}  // namespace
