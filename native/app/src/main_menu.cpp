/*
 * Fills the window's menu bar. The editing commands share one route, which sends a slot name to
 * the widget that has the focus when the command is chosen, so no editor needs to be known here;
 * the other entries act on the window or the application.
 */
#include "tarnwell_app/main_menu.hpp"

#include <QApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>

namespace tarnwell_app {
namespace {

// The editing commands go to whichever widget has the focus, when it takes them.
void to_focus(const char* slot) {
    // The slot is looked up by name at run time, so a focused widget without one is left
    // unchanged.
    if (QWidget* focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
}

}  // namespace

void install_main_menu(QMainWindow& window) {
    QMenuBar* bar = window.menuBar();
    QMenu* app = bar->addMenu("tarnwell");
    app->addAction("About tarnwell", &window, [&window] {
        QMessageBox::about(&window, "tarnwell", "tarnwell recovers disk space and keeps every cleanup restorable.");
    });
    app->addSeparator();
    app->addAction("Quit tarnwell", QKeySequence::Quit, qApp, &QApplication::quit);

    QMenu* edit = bar->addMenu("Edit");
    edit->addAction("Cut", QKeySequence::Cut, &window, [] { to_focus("cut"); });
    edit->addAction("Copy", QKeySequence::Copy, &window, [] { to_focus("copy"); });
    edit->addAction("Paste", QKeySequence::Paste, &window, [] { to_focus("paste"); });
    edit->addAction("Select All", QKeySequence::SelectAll, &window, [] { to_focus("selectAll"); });

    QMenu* windows = bar->addMenu("Window");
    windows->addAction("Minimize", &window, &QWidget::showMinimized);
    // The state is read at each click, so one entry both maximizes and restores.
    windows->addAction("Zoom", &window, [&window] { window.isMaximized() ? window.showNormal() : window.showMaximized(); });
}

}  // namespace tarnwell_app
