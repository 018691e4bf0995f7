/*
 * Checks the desktop services of the UI layer against the real Qt application, file system,
 * clipboard and environment. Preferences are written to an INI file in a private temporary folder
 * and read back, some through a second object so that the values must come from the file. Several
 * tests change state shared by the whole process, such as HOME or the effects setting, and put it
 * back at the end so that later tests do not see it.
 */
#include "platform/ui/services.hpp"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace platform::ui {
namespace {

class PreferencesTest : public ::testing::Test {
protected:
    // Made anew for each test and deleted with it, so no test sees preferences stored by another.
    PrivateTempFolder folder{"prefs-test"};
    std::string file() const { return folder.path() + "/prefs.ini"; }
};

// An unset key must read as nullopt, so that a caller can tell "never chosen" from a stored false;
// remove() brings a key back to that state.
TEST_F(PreferencesTest, AbsentIsNeitherFalseNorEmpty) {
    Preferences prefs(file());
    EXPECT_EQ(prefs.get_bool("reducedMotion"), std::nullopt);
    EXPECT_EQ(prefs.get_string("language"), std::nullopt);
    EXPECT_EQ(prefs.get_strings("excluded"), std::nullopt);
    EXPECT_EQ(prefs.get_int("count"), std::nullopt);
    EXPECT_FALSE(prefs.contains("reducedMotion"));
    prefs.set_bool("reducedMotion", false);
    EXPECT_EQ(prefs.get_bool("reducedMotion"), false);
    prefs.remove("reducedMotion");
    EXPECT_EQ(prefs.get_bool("reducedMotion"), std::nullopt);
}

TEST_F(PreferencesTest, ValuesSurviveTheFileIncludingShortLists) {
    {
        // The inner block destroys this object before the second one opens the same file.
        Preferences prefs(file());
        prefs.set_bool("includeCloud", true);
        prefs.set_bool("desktopTourV1", false);
        // This is 2^53 + 1, the first whole number a double cannot hold; a detour through one
        // would bring back 9007199254740992.
        prefs.set_int("big", 9'007'199'254'740'993);
        prefs.set_string("language", "de");
        // Quotes, a semicolon and an equals sign have a meaning in INI files, and the accented
        // letter takes two UTF-8 bytes; all must come back unchanged.
        prefs.set_string("note", "caf\xc3\xa9, \"quoted\"; semicolon=x");
        // Lists of no, one and two entries: an empty list must not turn into an absent one, nor a
        // single entry into a plain string, nor may an empty last entry be dropped.
        prefs.set_strings("none", {});
        prefs.set_strings("one", {"/home/a b"});
        prefs.set_strings("two", {"x", ""});
        ASSERT_TRUE(prefs.sync());
    }
    Preferences again(file());
    EXPECT_EQ(again.get_bool("includeCloud"), true);
    EXPECT_EQ(again.get_bool("desktopTourV1"), false);
    EXPECT_EQ(again.get_int("big"), 9'007'199'254'740'993);
    EXPECT_EQ(again.get_string("language"), "de");
    EXPECT_EQ(again.get_string("note"), "caf\xc3\xa9, \"quoted\"; semicolon=x");
    EXPECT_EQ(again.get_strings("none"), std::vector<std::string>{});
    EXPECT_EQ(again.get_strings("one"), std::vector<std::string>{"/home/a b"});
    EXPECT_EQ(again.get_strings("two"), (std::vector<std::string>{"x", ""}));
}

// A stored value is not converted: "yes" is no bool, and a string that is not a list reads as
// absent, not as a list of one.
TEST_F(PreferencesTest, AValueOfAnotherTypeReadsAsAbsent) {
    Preferences prefs(file());
    prefs.set_string("flag", "yes");
    prefs.set_string("list", "not json");
    prefs.set_bool("text", true);
    EXPECT_EQ(prefs.get_bool("flag"), std::nullopt);
    EXPECT_EQ(prefs.get_int("flag"), std::nullopt);
    EXPECT_EQ(prefs.get_strings("list"), std::nullopt);
    EXPECT_EQ(prefs.get_string("text"), std::nullopt);
}

TEST(StandardPathsTest, FoldersAreAbsoluteAndHomeFollowsTheEnvironment) {
    EXPECT_TRUE(QDir::isAbsolutePath(QString::fromStdString(StandardPaths::application_support())));
    EXPECT_TRUE(QDir::isAbsolutePath(QString::fromStdString(StandardPaths::temporary())));
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", "/tmp/some-home");
    EXPECT_EQ(StandardPaths::home(), "/tmp/some-home");
    // An empty HOME counts as no home at all, not as an empty path.
    qputenv("HOME", "");
    EXPECT_EQ(StandardPaths::home(), std::nullopt);
    qputenv("HOME", saved);
}

TEST(PrivateTempFolderTest, IsOwnerOnlyAndGoesWithEverythingInIt) {
    std::string path;
    {
        PrivateTempFolder folder("private-test");
        ASSERT_TRUE(folder.valid()) << folder.error();
        path = folder.path();
        const QFileInfo info(QString::fromStdString(path));
        EXPECT_TRUE(info.isDir());
        // Keeps the six permission bits of group and others; the result must be empty, whatever
        // the owner may do.
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions());
        // Gives the folder nested content, so that its removal must be recursive.
        ASSERT_TRUE(QDir(QString::fromStdString(path)).mkpath("inner/deeper"));
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
}

TEST(ClipboardTest, SecretTextIsMarkedForClipboardManagers) {
    system_clipboard().set_secret_text("orvane://pair?v=1&token=abc");
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), "orvane://pair?v=1&token=abc");
    // Clipboard managers that know this format can leave the text out of their history.
    EXPECT_EQ(data->data("x-kde-passwordManagerHint"), "secret");
    system_clipboard().clear();
    EXPECT_EQ(system_clipboard().text(), "");
    system_clipboard().set_text("plain");
    // The hint belongs to the one secret text and must not cling to plain text set later.
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasFormat("x-kde-passwordManagerHint"));
}

TEST(ClipboardTest, TheSystemClipboardKeepsTheText) {
    system_clipboard().set_text("pairing code 1234 \xe2\x9c\x93");
    EXPECT_EQ(system_clipboard().text(), "pairing code 1234 \xe2\x9c\x93");
}

TEST(UuidTest, VersionFourTextsThatDoNotRepeat) {
    // The third group begins with 4, the version, and the fourth with 8, 9, a or b, the variant
    // bits.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so 200 entries mean that no two of the 200 ids were equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AnimationsTest, FollowsTheApplicationsEffectsSetting) {
    const bool before = QApplication::isEffectEnabled(Qt::UI_General);
    QApplication::setEffectEnabled(Qt::UI_General, false);
    EXPECT_TRUE(animations_disabled());
    QApplication::setEffectEnabled(Qt::UI_General, true);
    EXPECT_FALSE(animations_disabled());
    QApplication::setEffectEnabled(Qt::UI_General, before);
}

// The standard screen of the offscreen platform asks for no larger text;
// the runs on screens of other font resolutions name what they expect.
TEST(TextScaleTest, FollowsTheScreensFontResolution) {
    // Unset or empty, the variable stands for a scale of 1.0.
    const QByteArray expected = qgetenv("TARNWELL_EXPECTED_TEXT_SCALE");
    EXPECT_DOUBLE_EQ(text_scale(), expected.isEmpty() ? 1.0 : expected.toDouble());
}

TEST(SystemLocalesTest, AnswersTheSourceAndSignalsALocaleChange) {
    std::vector<std::string> current{"de-DE", "en-US"};
    // The lambda captures the list by reference, so the assignment below changes what the source
    // answers.
    SystemLocales locales([&] { return current; });
    QSignalSpy spy(&locales, &SystemLocales::changed);
    EXPECT_EQ(locales.locales(), current);
    current = {"fr-FR"};
    QEvent change(QEvent::LocaleChange);
    // sendEvent delivers before it returns, so the spy can be read at once without running the
    // event loop.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(locales.locales(), std::vector<std::string>{"fr-FR"});
    // other events say nothing
    QEvent other(QEvent::LanguageChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &other);
    EXPECT_EQ(spy.count(), 1);

    // Built without a source, it answers the system's own locales, of which there must be at least
    // one.
    SystemLocales system;
    EXPECT_FALSE(system.locales().empty());
}

}  // namespace
}  // namespace platform::ui
