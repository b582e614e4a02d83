#include "service/networkmanager.h"
#include "service/transport.h"
#include "songs/origin.h"
#include "songs/songdownload.h"
#include "songs/songtags.h"

#include "fakeservice.h"
#include "mp3fixture.h"
#include "support/xattrprobe.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace Service;
using namespace Songs;
using namespace Mp3Fixture;
using FakeService::Request;
using FakeService::Response;

namespace {

// How a user's tag editor (mutagen, rewriting the file in place) changed the
// saved song before the re-run.
enum class Edit {
    TagGrown, // a new title, a long comment and a big picture
    TagShrunk, // a new title, the cover gone, no padding
    TitleOnly, // a new title of the same length
    AudioCut, // the last frame cut off: not the saved song any more
};

bool editWithMutagen(const QString &path, Edit edit)
{
    static const char script[] = R"(
import sys
from mutagen.id3 import ID3, TIT2, COMM, APIC
path, edit = sys.argv[1], sys.argv[2]
if edit == "cut":
    with open(path, "r+b") as f:
        f.seek(-417, 2)
        f.truncate()
    sys.exit(0)
t = ID3(path)
if edit == "title":
    t.setall("TIT2", [TIT2(encoding=3, text="Mine!")])
    t.save(path)
    sys.exit(0)
t.setall("TIT2", [TIT2(encoding=3, text="Edited by the user")])
if edit == "grown":
    t.add(COMM(encoding=3, lang="eng", desc="", text="x" * 5000))
    t.add(APIC(encoding=3, mime="image/png", type=8, desc="me", data=b"\x89PNG\r\n\x1a\n" + b"p" * 40000))
    t.save(path)
else:
    t.delall("APIC")
    t.save(path, padding=lambda info: 0)
)";
    static const char *const names[] = {"grown", "shrunk", "title", "cut"};
    QProcess editor;
    editor.start(python,
                 {QStringLiteral("-c"), QString::fromUtf8(script), path,
                  QString::fromLatin1(names[int(edit)])});
    if (!editor.waitForFinished(60000) || editor.exitCode() != 0) {
        qWarning() << editor.readAllStandardError();
        return false;
    }
    return true;
}

QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// A song download that tags its part file before it replaces the song, and a
// re-run that knows the song by its audio, whatever became of its tags.
class TestTaggedSave : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void reRunAfterATagEdit_data();
    void reRunAfterATagEdit();
    void failedTaggingLeavesTheOldFile_data();
    void failedTaggingLeavesTheOldFile();
    void audioMarkIsRecorded_data();
    void audioMarkIsRecorded();

private:
    QString url() const { return m_server->base() + QStringLiteral("/mp3/song.mp3"); }
    QString path() const { return m_dir->filePath(QStringLiteral("song.mp3")); }
    // Downloads the song as the passes do, tagging it with title; returns its result.
    SongDownload::Result download(const QString &title, std::function<bool(int)> hook = {});

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeService::Server> m_server;
    std::unique_ptr<Service::NetworkManager> m_manager;
    Transport m_transport;
    QByteArray m_served;
};

void TestTaggedSave::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_server = std::make_unique<FakeService::Server>();
    QVERIFY(m_server->listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    m_manager = std::make_unique<Service::NetworkManager>();
    m_transport = Transport();
    m_transport.manager = m_manager.get();
    m_transport.inactivityTimeoutMs = 5000;
    m_transport.retryDelaysMs = {};
    m_served = mpegFrames(300);
    m_server->route(QStringLiteral("/mp3/song.mp3"),
                    [this](const Request &) { return Response::bytes(m_served); });
}

void TestTaggedSave::cleanup()
{
    m_manager.reset();
    m_server.reset();
    m_dir.reset();
}

SongDownload::Result TestTaggedSave::download(const QString &title, std::function<bool(int)> hook)
{
    SongDownload song(m_transport, url(), path());
    if (!hook) {
        SongTags tags;
        tags.title = title;
        tags.album = QStringLiteral("Album");
        tags.cover = jpegCover();
        hook = [tags](int fd) {
            return writeSongTags(fd, tags);
        };
    }
    song.setBeforeCommit(std::move(hook));
    QSignalSpy finished(&song, &SongDownload::finished);
    song.start();
    if (!song.isFinished() && !finished.wait(10000))
        return SongDownload::Result::Failed;
    return song.result();
}

void TestTaggedSave::reRunAfterATagEdit_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<bool>("songChanged"); // the server has a new version by the re-run
    QTest::addColumn<QString>("title"); // the saved song's title after the re-run

    QTest::newRow("tag grown") << Edit::TagGrown << false << QStringLiteral("Edited by the user");
    QTest::newRow("tag shrunk") << Edit::TagShrunk << false << QStringLiteral("Edited by the user");
    QTest::newRow("title rewritten") << Edit::TitleOnly << false << QStringLiteral("Mine!");
    QTest::newRow("tag edited, then the song changed")
        << Edit::TagGrown << true << QStringLiteral("Served");
    QTest::newRow("audio cut by the user") << Edit::AudioCut << false << QStringLiteral("Served");
}

void TestTaggedSave::reRunAfterATagEdit()
{
    QFETCH(Edit, edit);
    QFETCH(bool, songChanged);
    QFETCH(QString, title);

    QCOMPARE(download(QStringLiteral("Served")), SongDownload::Result::Saved);
    QCOMPARE(readWithMutagen(path()).value(QLatin1String("TIT2")).toString(),
             QStringLiteral("Served"));
    QVERIFY(editWithMutagen(path(), edit));
    const QByteArray edited = readFile(path());

    if (songChanged)
        m_served = mpegFrames(300, 'v');
    m_server->clearRequests();
    const qint64 sentBefore = m_server->bodyBytesSent();
    const bool keeps = !songChanged && edit != Edit::AudioCut;
    QCOMPARE(download(QStringLiteral("Served")),
             keeps ? SongDownload::Result::UpToDate : SongDownload::Result::Saved);

    const QList<Request> asked = m_server->requests();
    QCOMPARE(asked.size(), 1);
    // A file whose audio is the saved one is asked about; one the user cut is not ours to keep.
    QCOMPARE(asked.first().headers.contains("if-none-match"), edit != Edit::AudioCut);
    QCOMPARE(readWithMutagen(path()).value(QLatin1String("TIT2")).toString(), title);
    if (keeps) {
        QCOMPARE(m_server->bodyBytesSent(), sentBefore);
        QCOMPARE(readFile(path()), edited);
    } else {
        QCOMPARE(afterTag(readFile(path())), m_served);
    }
    QCOMPARE(folderEntries(m_dir->path()).filter(QStringLiteral(".part")), QStringList());
}

void TestTaggedSave::failedTaggingLeavesTheOldFile_data()
{
    QTest::addColumn<bool>("halfWritten"); // the hook wrote into the part file before it failed

    QTest::newRow("refused") << false;
    QTest::newRow("cut while tagging") << true;
}

void TestTaggedSave::failedTaggingLeavesTheOldFile()
{
    QFETCH(bool, halfWritten);
    const QByteArray old = QByteArray("an older song of that name");
    QVERIFY(writeFile(path(), old));

    int calls = 0;
    const auto result = download(QString(), [&](int fd) {
        ++calls;
        if (halfWritten) {
            // The head of a tag, then the end: the part file is no song any more.
            const QByteArray head("ID3\x04\0\0\0\0\x7f\x7f", 10);
            if (::pwrite(fd, head.constData(), size_t(head.size()), 0) != head.size())
                return true; // the test's own failure shows below
        }
        return false;
    });
    QCOMPARE(calls, 1);
    QCOMPARE(result, SongDownload::Result::Failed);
    QCOMPARE(readFile(path()), old);
    QCOMPARE(folderEntries(m_dir->path()), QStringList{QStringLiteral("song.mp3")});
}

void TestTaggedSave::audioMarkIsRecorded_data()
{
    QTest::addColumn<bool>("inIndex"); // kept in the folder's index, not in extended attributes

    QTest::newRow("extended attributes") << false;
    QTest::newRow("folder index") << true;
}

void TestTaggedSave::audioMarkIsRecorded()
{
    QFETCH(bool, inIndex);
    if (!inIndex && !TestSupport::keepsAttributes(m_dir->path()))
        QSKIP("this folder keeps no extended attributes");
    QVERIFY(writeFile(path(), mpegFrames(3)));
    Origin origin;
    origin.url = url();
    origin.etag = "\"e\"";
    origin.length = 3 * 417;
    origin.audio = audioMark(path());
    QVERIFY(!origin.audio.isEmpty());
    if (inIndex) {
        recordInFolderIndex(path(), origin);
    } else {
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(writeOrigin(file.handle(), origin));
    }
    QCOMPARE(readOrigin(path()).audio, origin.audio);
}

QTEST_GUILESS_MAIN(TestTaggedSave)
#include "tst_taggedsave.moc"
