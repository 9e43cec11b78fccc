#pragma once

#include "app/SymbolImage.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <functional>

namespace ondrik::testing {

// One QApplication for the whole test program, on the offscreen platform so
// no display is needed, with the window's icon theme.
inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "app_window_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        auto* created = new QApplication(argc, argv);
        SymbolImage::useAdwaitaTheme();
        return created;
    }();
    return *application;
}

// Runs the event loop until done() holds or five seconds pass.
inline bool waitUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(5000);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

} // namespace ondrik::testing
