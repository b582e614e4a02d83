#pragma once

// main() for the tests that start the browser engine: the process settings it
// needs come first, then a QApplication (the web view is a widget).

#include "window/startup.h"

#include <QApplication>
#include <QTest>

#define QINGFENG_WEB_TEST_MAIN(TestObject)                                                         \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        if (!Startup::prepareEnvironment())                                                        \
            return 1;                                                                              \
        QApplication app(argc, argv);                                                              \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
