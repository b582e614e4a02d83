// The scheduler on its own: passes it runs side by side, what it says of them
// and when, and the song room they share. The passes here are stand-ins that
// end when the test says so; the slots' own behaviour is tst_songslots'.

#include "common/shutdown.h"
#include "service/transport.h"
#include "songs/songslots.h"
#include "workflows/passscheduler.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A pass that ends when told, as the test's row asks.
class StandInPass : public Workflows::Pass
{
    Q_OBJECT
public:
    explicit StandInPass(Kind kind) : Pass(kind) { }
    void start() override { ++starts; }
    void end(Ending ending) { finish(ending); }
    int starts = 0;
};

} // namespace

class TestPassScheduler : public QObject
{
    Q_OBJECT

private slots:
    void passesRunSideBySide();
    void limitAfterBusyAnswers_data();
    void limitAfterBusyAnswers();
};

// An album pass started while the liked pass runs runs beside it: both are
// under way at once, each ends on its own, and the end of each is told from
// the event loop, after which the pass goes.
void TestPassScheduler::passesRunSideBySide()
{
    Service::Transport transport;
    Workflows::PassScheduler scheduler(transport, 4);
    QSignalSpy states(&scheduler, &Workflows::PassScheduler::stateChanged);
    QStringList ended;
    connect(&scheduler, &Workflows::PassScheduler::passEnded, this, [&](Workflows::Pass *pass) {
        ended << (pass->kind() == Workflows::Pass::Kind::Album ? QStringLiteral("album")
                                                               : QStringLiteral("liked"));
    });

    auto *liked = static_cast<StandInPass *>(
        scheduler.run(std::make_unique<StandInPass>(Workflows::Pass::Kind::Liked)));
    auto *album = static_cast<StandInPass *>(
        scheduler.run(std::make_unique<StandInPass>(Workflows::Pass::Kind::Album)));
    QCOMPARE(liked->starts, 1);
    QCOMPARE(album->starts, 1);
    QCOMPARE(scheduler.running(Workflows::Pass::Kind::Liked), 1);
    QCOMPARE(scheduler.running(Workflows::Pass::Kind::Album), 1);
    QCOMPARE(states.count(), 2);

    const QPointer<StandInPass> albumAlive(album);
    album->end(Workflows::Pass::Ending::Done);
    // Not at once: the pass's own call returns first.
    QCOMPARE(ended, QStringList());
    QTRY_COMPARE(ended, QStringList{QStringLiteral("album")});
    QCOMPARE(scheduler.running(Workflows::Pass::Kind::Album), 0);
    QVERIFY(scheduler.anyPass());
    QTRY_VERIFY(albumAlive.isNull());

    liked->end(Workflows::Pass::Ending::Stopped);
    QTRY_COMPARE(ended, (QStringList{QStringLiteral("album"), QStringLiteral("liked")}));
    QVERIFY(!scheduler.anyPass());
    QCOMPARE(states.count(), 4);
}

void TestPassScheduler::limitAfterBusyAnswers_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("halvings"); // while the first pass runs
    QTest::addColumn<bool>("secondBeside"); // the second pass starts before the first ends
    QTest::addColumn<int>("limitForSecond");

    // A busy server's word holds for every pass under way...
    QTest::newRow("beside, halved once") << 4 << 1 << true << 2;
    QTest::newRow("beside, never below one") << 4 << 5 << true << 1;
    // ...and a pass that starts alone starts with every slot again.
    QTest::newRow("after, halved once") << 4 << 1 << false << 4;
    QTest::newRow("after, one job") << 1 << 2 << false << 1;
}

void TestPassScheduler::limitAfterBusyAnswers()
{
    QFETCH(int, jobs);
    QFETCH(int, halvings);
    QFETCH(bool, secondBeside);
    QFETCH(int, limitForSecond);

    Service::Transport transport;
    Workflows::PassScheduler scheduler(transport, jobs);
    Songs::SongSlots &songSlots = scheduler.songSlots();
    QCOMPARE(songSlots.limit(), jobs);
    auto *first = static_cast<StandInPass *>(
        scheduler.run(std::make_unique<StandInPass>(Workflows::Pass::Kind::Liked)));
    // The room halved, as a song's busy answer halves it.
    for (int i = 0; i < halvings; ++i)
        songSlots.setLimit(songSlots.limit() / 2);
    if (!secondBeside) {
        first->end(Workflows::Pass::Ending::Done);
        QTRY_VERIFY(!scheduler.anyPass());
    }
    auto *second = static_cast<StandInPass *>(
        scheduler.run(std::make_unique<StandInPass>(Workflows::Pass::Kind::Album)));
    QCOMPARE(songSlots.limit(), limitForSecond);

    // Jobs set while passes run take effect once none does.
    scheduler.setJobs(jobs + 1);
    QCOMPARE(songSlots.limit(), limitForSecond);
    second->end(Workflows::Pass::Ending::Done);
    if (secondBeside)
        first->end(Workflows::Pass::Ending::Done);
    QTRY_VERIFY(!scheduler.anyPass());
    QCOMPARE(songSlots.limit(), jobs + 1);
}

QTEST_GUILESS_MAIN(TestPassScheduler)
#include "tst_passscheduler.moc"
