#include "tarnwell_app/application.hpp"

#include <QApplication>

#include <cstdlib>
#include <string>

#include "orvane_app/app.hpp"
#include "platform/system/memory.hpp"
#include "platform/trash/home_trash.hpp"
#include "tarnwell_app/main_window.hpp"

namespace tarnwell_app {

void prepare_home_trash() {
    const char* home = std::getenv("HOME");
    auto answer = platform::trash::prepare_home_trash(home != nullptr ? home : "");
    if (!answer) qWarning("tarnwell: %s", answer.error().c_str());
    else if (*answer == platform::trash::HomeTrash::made) qInfo("tarnwell: made %s/.Trash", home);
}

// Two arenas rather than one, so that the window's thread and the engine's
// pool threads need not all wait on a single one; each further arena would
// keep its own freed pages.
void prepare_heap() { platform::system::limit_heap_arenas(2); }

int run_application(int& argc, char** argv) {
    prepare_heap();
    prepare_home_trash();
    QApplication application(argc, argv);
    QApplication::setApplicationName("tarnwell");
    QApplication::setOrganizationName("Orvane");
    // Closing the last window ends the process; nothing else is saved or stopped.
    QApplication::setQuitOnLastWindowClosed(true);
    MainWindow window;
    // The user interface's root view fills the window's content.
    orvane::main(*window.content(), window.messenger().ui());
    window.show();
    return QApplication::exec();
}

}  // namespace tarnwell_app
