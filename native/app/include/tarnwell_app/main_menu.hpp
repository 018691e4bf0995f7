#pragma once
// The application's main menu, titled in English; the native channel
// retitles it for the interface's language from the bundle's strings tables.

class QMainWindow;

namespace tarnwell_app {

void install_main_menu(QMainWindow& window);

}  // namespace tarnwell_app
