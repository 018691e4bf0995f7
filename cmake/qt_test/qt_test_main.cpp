// GoogleTest inside a QApplication. Qt runs on the offscreen platform unless
// QT_QPA_PLATFORM says otherwise, and its settings and standard folders point
// into a private temporary folder, so no test touches the real home.

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "qt tests: no private temporary folder: %s\n", qPrintable(home.errorString()));
        return 1;
    }
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qputenv(variable, (home.path() + "/" + variable).toUtf8());
    QApplication app(argc, argv);
    QApplication::setOrganizationName("tarnwell-tests");
    QApplication::setApplicationName("tarnwell-tests");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
