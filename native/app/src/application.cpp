#include "tarnwell_app/application.hpp"

#include <QApplication>

#include "orvane_app/app.hpp"
#include "tarnwell_app/main_window.hpp"

namespace tarnwell_app {

int run_application(int& argc, char** argv) {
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
