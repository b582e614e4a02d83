#include "common/shutdown.h"
#include "window/localwait.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// The window's nested wait for its boxes: it ends on its condition, on the
// shutdown and on its time-out, and lets other events run meanwhile.
class TestLocalWait : public QObject
{
    Q_OBJECT

private slots:
    void endsWhenTheConditionHolds()
    {
        Common::Shutdown shutdown;
        QTimer source;
        int ticks = 0;
        connect(&source, &QTimer::timeout, this, [&] { ++ticks; });
        source.start(1);
        Window::LocalWait wait(&shutdown);
        wait.wakeOn(&source, &QTimer::timeout);
        QVERIFY(wait.until([&] { return ticks >= 3; }));
        QCOMPARE(ticks, 3);
    }

    void endsOnTheShutdown()
    {
        Common::Shutdown shutdown;
        QTimer::singleShot(0, &shutdown, &Common::Shutdown::request);
        Window::LocalWait wait(&shutdown);
        QVERIFY(!wait.until([] { return false; }));
        QVERIFY(shutdown.requested());
        // Once shut down, a new wait does not start at all.
        QVERIFY(!Window::LocalWait(&shutdown).until([] { return false; }));
    }

    void endsOnItsTimeOut()
    {
        Window::LocalWait wait(nullptr);
        bool otherEventRan = false;
        QTimer::singleShot(0, this, [&] { otherEventRan = true; });
        QVERIFY(!wait.until([] { return false; }, 20));
        QVERIFY(otherEventRan);
    }

    void nestedWaitsEachEndOnTheirOwn()
    {
        Common::Shutdown shutdown;
        QTimer innerSource;
        innerSource.setSingleShot(true);
        bool outer = false;
        bool innerDone = false;
        QTimer outerSource;
        outerSource.setSingleShot(true);
        connect(&outerSource, &QTimer::timeout, this, [&] {
            innerSource.start(5);
            Window::LocalWait nested(&shutdown);
            nested.wakeOn(&innerSource, &QTimer::timeout);
            innerDone = nested.until([&] { return !innerSource.isActive(); }, 60000);
            outer = true;
        });
        outerSource.start(0);
        Window::LocalWait wait(&shutdown);
        wait.wakeOn(&outerSource, &QTimer::timeout);
        // The outer wait resumes only after the nested one returned.
        QVERIFY(wait.until([&] { return outer; }, 60000));
        QVERIFY(innerDone);
    }
};

QTEST_GUILESS_MAIN(TestLocalWait)
#include "tst_localwait.moc"
