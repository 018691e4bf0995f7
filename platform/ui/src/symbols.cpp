/*
 * Finds a symbol by name among those visible in the running process and words a description of
 * that process for messages.
 */
#include "platform/ui/symbols.hpp"

#include <dlfcn.h>

#include <QCoreApplication>

namespace platform::ui {

void* find_process_symbol(const char* name, std::string& trace) {
    ::dlerror();
    void* address = ::dlsym(RTLD_DEFAULT, name);
    if (address == nullptr) {
        const char* reason = ::dlerror();
        // A symbol can exist with a null address, and then dlerror has no text to offer. On
        // success trace is left untouched.
        trace = reason != nullptr ? reason : std::string(name) + " resolved to a null address";
    }
    return address;
}

std::string describe_process() {
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return "the running process (" + (path.isEmpty() ? std::string("unknown program") : path.toStdString()) +
           "), whose executable must export the engine's bridge entry points";
}

}  // namespace platform::ui
