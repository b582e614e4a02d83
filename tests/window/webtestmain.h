#pragma once

// main() for the tests that start the browser engine: the process settings it
// needs come first, then a QApplication (the web view is a widget). Chromium's
// sandbox cannot run as root, so a root test run switches it off for itself and
// the processes it starts; the program never does.

#include "browser/startup.h"

#include <QApplication>
#include <QTest>

#include <unistd.h>

#define QINGFENG_WEB_TEST_MAIN(TestObject)                                                         \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))           \
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");                                           \
        if (!Browser::prepareEnvironment())                                                        \
            return 1;                                                                              \
        QApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
