// Song transfers that go wrong, through both real workflows: the failing song
// is reported, the pass goes on with the next one, and no file that was there
// before changes.

#include "faultrig.h"
#include "xattrprobe.h"

#include <QDateTime>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/xattr.h>

using FakeService::Fault;
using FakeService::Request;
using FakeService::Response;

namespace {

// Each value picks what the server does for the middle song of the pass. Status, RedirectLoop,
// EmptyBody and ManyCookies are complete answers built in the route handler of songFails(). Reset,
// Stall, ShortBody, Drip and CutOnce become a Fault laid over a 300000-byte song. BadCertificate
// does not reach that handler, because its URL leads to the TLS server.
enum Kind {
    Status,
    Reset,
    Stall,
    ShortBody,
    RedirectLoop,
    BadCertificate,
    EmptyBody,
    CutOnce,
    Drip,
    ManyCookies
};

// The bytes depend on size and seed alone, so a test can rebuild the expected file instead of
// storing it. The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 1, byte
// 0 is 1 but byte 256 is 2. A part joined at the wrong offset therefore shows in a comparison.
QByteArray songBytes(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed + i / 251) & 0xff);
    return bytes;
}

// Answers every request with a song, over TLS with a certificate nobody trusts:
// a request that gets through shows as a served answer.
class TlsSongServer : public QObject
{
public:
    // Counts handshakes begun, whether or not they succeed, so a client that turns the certificate
    // down is still seen to have connected.
    int handshakes = 0;
    // Goes up once a complete request head has arrived over the encrypted connection.
    int served = 0;

    // The certificate and key have to be in place before listen(), since the first client may
    // connect right after it. Returns false when the address cannot be bound.
    bool start(const QSslCertificate &certificate, const QSslKey &key)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(key);
        m_server.setSslConfiguration(config);
        connect(&m_server, &QSslServer::startedEncryptionHandshake, this, [this] { ++handshakes; });
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // One signal may find several connections waiting, so the queue is emptied each time.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                // The socket is the context object, so the handler goes away with it and cannot
                // run on a deleted socket.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // peek() leaves the bytes in the buffer. A head that arrives in two pieces is
                    // then seen whole at the second readyRead, when the blank line that ends it is
                    // there.
                    if (!socket->peek(64 * 1024).contains("\r\n\r\n"))
                        return;
                    // Takes the head out of the buffer, so that a further readyRead does not count
                    // the same request again.
                    socket->readAll();
                    ++served;
                    const QByteArray body = songBytes(1000, 9);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: "
                                  + QByteArray::number(body.size())
                                  + "\r\nConnection: close\r\n\r\n" + body);
                    // Closes after the pending bytes are written, so the answer still goes out
                    // whole.
                    socket->disconnectFromHost();
                });
            }
        });
        // No port is given, so the system picks a free one and parallel runs do not collide.
        return m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")));
    }
    // Needs a successful start() first: the port is not known until the server listens.
    QString base() const
    {
        return QStringLiteral("https://127.0.0.2:") + QString::number(m_server.serverPort());
    }

private:
    QSslServer m_server;
};

// A song of album 300, 晚风.
FakeService::PlaylistSong evening(const QString &title, const QString &url)
{
    return {QStringLiteral("300"), QStringLiteral("晚风"), title, url, true};
}

} // namespace

// Both tests build a FaultRig of their own for each row, so no server, folder or window state
// passes from one row to the next. What the rows share is the certificate that initTestCase()
// makes once.
class TestTransferFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void songFails_data();
    void songFails();
    void rerunFetchesOnlyWhatChanged_data();
    void rerunFetchesOnlyWhatChanged();

private:
    // Holds the key and certificate files, and removes them when the test object is destroyed.
    QTemporaryDir m_certificateDir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    // Empty when the TLS rows can run, otherwise the reason they are skipped.
    QString m_tlsProblem;
};

// A missing tool or TLS backend is noted in m_tlsProblem rather than failed here. A failure in
// initTestCase() would stop every test of the class, while just the certificate rows need TLS.
void TestTransferFaults::initTestCase()
{
    if (!QSslSocket::supportsSsl()) {
        m_tlsProblem = QStringLiteral("this Qt has no TLS backend");
        return;
    }
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty() || !m_certificateDir.isValid()) {
        m_tlsProblem = QStringLiteral("openssl is not installed: no certificate can be made");
        return;
    }
    const QString keyPath = m_certificateDir.filePath(QStringLiteral("key.pem"));
    const QString certificatePath = m_certificateDir.filePath(QStringLiteral("cert.pem"));
    QProcess process;
    // The certificate signs itself, so no authority vouches for it and a client that checks has to
    // refuse it. With -nodes the key is written without a passphrase, and QSslKey can read it as
    // it is.
    process.start(openssl,
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.2"), QStringLiteral("-days"), QStringLiteral("1"),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certificatePath});
    // waitForFinished() is also false when the program could not be started, so that case ends
    // here too.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        m_tlsProblem = QStringLiteral("openssl could not make a certificate: ")
            + QString::fromLocal8Bit(process.readAllStandardError());
        return;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificatePath);
    QFile keyFile(keyPath);
    // The list is checked before first() is called on it below, which needs at least one element.
    if (certificates.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        m_tlsProblem = QStringLiteral("the certificate openssl made cannot be read");
        return;
    }
    m_certificate = certificates.first();
    m_key = QSslKey(keyFile.readAll(), QSsl::Rsa);
    if (m_key.isNull())
        m_tlsProblem = QStringLiteral("the key openssl made cannot be read");
}

// Twelve rows for each of the two workflows. The status column matters for the Status rows alone;
// the others carry it for completeness.
void TestTransferFaults::songFails_data()
{
    QTest::addColumn<bool>("liked");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    // Requests the failing song gets; maxTries -1: at least minTries (Qt may
    // itself ask again when a connection drops).
    QTest::addColumn<int>("minTries");
    QTest::addColumn<int>("maxTries");
    // True when the song counts as downloaded and replaces the old file of the same name; false
    // when that old file must stay as it was.
    QTest::addColumn<bool>("saved");

    for (const bool liked : {false, true}) {
        passRow(liked, "connection reset mid-body")
            << liked << int(Reset) << 200 << 3 << -1 << false;
        passRow(liked, "stall past the inactivity time-out")
            << liked << int(Stall) << 200 << 3 << -1 << false;
        passRow(liked, "Content-Length longer than the body")
            << liked << int(ShortBody) << 200 << 3 << -1 << false;
        passRow(liked, "403") << liked << int(Status) << 403 << 1 << 1 << false;
        passRow(liked, "404") << liked << int(Status) << 404 << 1 << 1 << false;
        // A server error is tried three times, whereas the 403 and 404 above are final after one
        // request.
        passRow(liked, "500") << liked << int(Status) << 500 << 3 << 3 << false;
        // The first request and ten redirects followed, in one try that is not repeated.
        passRow(liked, "redirect to itself")
            << liked << int(RedirectLoop) << 302 << 11 << 11 << false;
        // Zero tries, because the count is taken on the plain server and this song's URL leads to
        // the TLS one. The handshake and answer counters of TlsSongServer are checked instead.
        passRow(liked, "certificate not trusted")
            << liked << int(BadCertificate) << 200 << 0 << 0 << false;
        // An empty body is a success here: the old file is replaced by one of zero bytes.
        passRow(liked, "empty body with 200") << liked << int(EmptyBody) << 200 << 1 << 1 << true;
        passRow(liked, "cut once, the rest asked for")
            << liked << int(CutOnce) << 200 << 2 << -1 << true;
        passRow(liked, "a byte at a time, under the speed floor")
            << liked << int(Drip) << 200 << 3 << -1 << false;
        // A head of that many fields is read whole: the song is saved at once.
        passRow(liked, "150 Set-Cookie headers")
            << liked << int(ManyCookies) << 200 << 1 << 1 << true;
    }
}

// The failing song stands between two good ones, so one pass shows both that earlier work is kept
// and that later work still happens. The checks then go from files on disk to request counts to
// what the window shows.
void TestTransferFaults::songFails()
{
    QFETCH(bool, liked);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(int, minTries);
    QFETCH(int, maxTries);
    QFETCH(bool, saved);

    if (kind == BadCertificate && !m_tlsProblem.isEmpty())
        QSKIP(qPrintable(QStringLiteral("no TLS fake server: ") + m_tlsProblem));

    FaultRig rig;
    // The program's own inactivity time-out: a failure that waited for it would take 30 s.
    QVERIFY(rig.startAll(kind == ManyCookies ? 30000 : 1000));
    TlsSongServer tls;
    if (kind == BadCertificate)
        QVERIFY(tls.start(m_certificate, m_key));

    // Sizes and seeds differ among the three songs, so bytes saved under the wrong name would
    // show.
    const QByteArray first = songBytes(30000, 1);
    const QByteArray third = songBytes(40000, 3);
    rig.songs[QStringLiteral("a.mp3")] = first;
    rig.songs[QStringLiteral("c.mp3")] = third;
    // A copy of the window's lines for each request the failing song gets, taken as the request
    // arrives. The liked branch reads the retry texts from it.
    QList<QStringList> linesAtTry;
    // The handler captures locals by reference, so they have to outlive the pass that runs below.
    rig.radio.route(QStringLiteral("/mp3/bad.mp3"), [&](const Request &r) {
        linesAtTry << rig.window.lines;
        switch (kind) {
        case Status:
            return Response::html("<p>no song here</p>", status);
        case RedirectLoop:
            // The target is the same path, so each redirect followed comes back here and counts as
            // one more request.
            return Response::redirect("/mp3/bad.mp3");
        case EmptyBody:
            return Response::bytes(QByteArray());
        case ManyCookies: {
            Response r = Response::bytes(songBytes(300000, 2));
            for (int i = 0; i < 150; ++i)
                r.setCookie("c" + QByteArray::number(i), "1");
            return r;
        }
        default:
            break;
        }
        Fault fault;
        // ShortBody is the last choice and also serves CutOnce, whose first answer breaks off in
        // the same way.
        fault.kind = kind == Reset ? Fault::Reset
            : kind == Stall        ? Fault::Stall
            : kind == Drip         ? Fault::Drip
                                   : Fault::ShortBody;
        // Even if each try resumed where the last one stopped, three would bring 3 x 70000 =
        // 210000 of the 300000 bytes.
        fault.afterBytes = 70000;
        fault.delayMs = 50;
        // Only the first answer is cut: the retry asks for the rest.
        if (kind == CutOnce && !r.headers.value("range").isEmpty())
            fault = Fault();
        // Three tries of 70000 bytes, resumed or not, never make the whole song.
        return Response::bytes(songBytes(300000, 2)).withFault(fault);
    });
    if (kind == Drip)
        rig.context->transport.speedFloorWindowMs = 500;
    const QString badUrl
        = (kind == BadCertificate ? tls.base() : rig.radio.base()) + QStringLiteral("/mp3/bad.mp3");
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("一"), rig.songUrl(QStringLiteral("a.mp3"))),
        evening(QStringLiteral("二"), badUrl),
        evening(QStringLiteral("三"), rig.songUrl(QStringLiteral("c.mp3"))),
    });

    // Songs of an earlier pass, one of them under the failing song's name.
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    // The first file must survive a failed download and give way to a successful one. The second
    // belongs to no song of the playlist and must stay in both cases.
    QVERIFY(rig.writeFile(folder + QStringLiteral("/二.mp3"), "ID3 old 二"));
    QVERIFY(rig.writeFile(folder + QStringLiteral("/旧.mp3"), "ID3 old song"));
    // Taken over the whole folder of the rig after the old files are written, so a partial file
    // left behind by a failed try would count as a difference.
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QMap<QString, QByteArray> expected = before;
    // Snapshot keys are relative to the rig's folder, and the + 1 drops the slash after it: a root
    // of /tmp/x and a folder of /tmp/x/music give "music/".
    const QString prefix = folder.mid(rig.dir.path().size() + 1) + QLatin1Char('/');
    expected.insert(prefix + QStringLiteral("一.mp3"), first);
    expected.insert(prefix + QStringLiteral("三.mp3"), third);
    // Without this insert the expected map keeps the old bytes from the snapshot, which is how a
    // failed song is checked.
    if (saved)
        expected.insert(prefix + QStringLiteral("二.mp3"),
                        kind == EmptyBody ? QByteArray() : songBytes(300000, 2));
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));

    // The good songs are asked for once each: a failure beside them must not make them start
    // again.
    QCOMPARE(rig.songRequests(QStringLiteral("a.mp3")), 1);
    QCOMPARE(rig.songRequests(QStringLiteral("c.mp3")), 1);
    const int tries = rig.songRequests(QStringLiteral("bad.mp3"));
    // A negative maxTries drops the upper limit, so -1 with minTries 3 accepts 3, 4 or more.
    QVERIFY2(tries >= minTries && (maxTries < 0 || tries <= maxTries),
             qPrintable(QStringLiteral("tried %1 times").arg(tries)));
    if (kind == BadCertificate) {
        // The first check proves the client reached the server, without which zero answers would
        // prove nothing. The second proves it sent no request after seeing the certificate.
        QVERIFY(tls.handshakes >= 1);
        QCOMPARE(tls.served, 0);
    }
    QCOMPARE(rig.window.errorBoxes.size(), 0);

    // The liked workflow keeps a line for each song and ends with a box; the album workflow is
    // checked by its one status text.
    if (liked) {
        const QString failedLine = QStringLiteral("二... ... 下载失败");
        // The end counts the song that failed.
        const QString ending = saved ? QStringLiteral("加心音乐下载完毕! ")
                                     : QStringLiteral("加心音乐下载完毕!, 1 首下载失败");
        QCOMPARE(rig.window.lines,
                 (QStringList{QStringLiteral("一... ... 100%"),
                              saved ? QStringLiteral("二... ... 100%") : failedLine,
                              QStringLiteral("三... ... 100%"), ending}));
        QCOMPARE(rig.window.informationBoxes, QStringList{ending});
        // Each retry names itself on the song's line before it goes out. Qt's own
        // second request after a dropped connection comes with the line unchanged.
        if (kind != RedirectLoop && minTries >= 2) {
            // Rows with a single expected request have no retry to look at. The redirect row has
            // eleven requests but they belong to one try, so it is left out as well.
            const QString firstDone = QStringLiteral("一... ... 100%");
            QStringList retryLines;
            for (const QStringList &lines : std::as_const(linesAtTry)) {
                // The song before must be finished by the time the second is asked for, so songs
                // go one after another.
                QCOMPARE(lines.value(0), firstDone);
                const QString line = lines.value(1);
                // Equal neighbours are stored once: requests seen at retry 1, 1 and 2 leave two
                // entries. On an empty list value(-1) gives an empty string, which differs from
                // the line, so the first entry gets in.
                if (line.contains(QStringLiteral("重试"))
                    && retryLines.value(retryLines.size() - 1) != line)
                    retryLines << line;
            }
            QStringList expectedRetries{QStringLiteral("DownLoading: 二... ... 重试 1")};
            // CutOnce is the saved row that comes this far, and it succeeds on its first retry.
            // The failing rows use up two.
            if (!saved)
                expectedRetries << QStringLiteral("DownLoading: 二... ... 重试 2");
            QCOMPARE(retryLines, expectedRetries);
            // With an exact count, as in the 500 row, the second request is certain to be the
            // first retry. Comparing the whole list also shows that the third song has no line
            // yet.
            if (maxTries == minTries)
                QCOMPARE(linesAtTry.value(1), (QStringList{firstDone, retryLines.first()}));
        }
    } else {
        QCOMPARE(rig.window.status,
                 saved ? QStringLiteral("专辑《晚风》下载完毕")
                       : QStringLiteral("专辑《晚风》下载完毕, 1 首下载失败"));
        // A failed song must not leave the window locked against another download.
        QVERIFY(rig.window.downloadEnabled);
    }
}

void TestTransferFaults::rerunFetchesOnlyWhatChanged_data()
{
    QTest::addColumn<bool>("liked");
    // When true, the server sends the full song even to a request that asks whether it has
    // changed.
    QTest::addColumn<bool>("serverIgnoresValidators");

    QTest::newRow("album") << false << false;
    QTest::newRow("liked") << true << false;
    QTest::newRow("album: server ignores validators") << false << true;
    QTest::newRow("liked: server ignores validators") << true << true;
}

// Runs the same pass twice and changes one of three songs in between. Body bytes sent, file
// contents and the modification time then tell which songs were really fetched again.
void TestTransferFaults::rerunFetchesOnlyWhatChanged()
{
    QFETCH(bool, liked);
    QFETCH(bool, serverIgnoresValidators);

    FaultRig rig;
    QVERIFY(rig.startAll());
    const QString folder = rig.passFolder(liked);
    QVERIFY(QDir().mkpath(folder));
    // Rows where the server ignores validators expect a full fetch anyway, so they run without
    // attributes too.
    if (!serverIgnoresValidators && !TestSupport::keepsAttributes(folder))
        QSKIP("this file system keeps no extended attributes, so every pass fetches all");
    rig.radio.setIgnoreValidators(serverIgnoresValidators);
    const QStringList files{QStringLiteral("a.mp3"), QStringLiteral("b.mp3"),
                            QStringLiteral("c.mp3")};
    for (int i = 0; i < files.size(); ++i)
        rig.songs[files.at(i)] = songBytes(40000, i);
    rig.playlists[QStringLiteral("300")] = FakeService::playlist({
        evening(QStringLiteral("一"), rig.songUrl(files.at(0))),
        evening(QStringLiteral("二"), rig.songUrl(files.at(1))),
        evening(QStringLiteral("三"), rig.songUrl(files.at(2))),
    });
    QVERIFY(rig.runPass(liked, QStringLiteral("300")));
    const QString kept = folder + QStringLiteral("/一.mp3");
    // A time of our own, so a file written again would show.
    const QDateTime touched(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
    {
        QFile file(kept);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Changes the time but not the contents, and the block closes the file before the second
        // pass starts.
        QVERIFY(file.setFileTime(touched, QFileDevice::FileModificationTime));
    }
    const QMap<QString, QByteArray> before = TestFiles::snapshot(rig.dir.path());

    // Only the second song changes on the server.
    const QByteArray changed = songBytes(50000, 7);
    rig.songs[files.at(1)] = changed;
    // The server's counters run on from the first pass, so its totals are noted here and
    // subtracted later.
    QList<qint64> sentBefore;
    for (const QString &file : files)
        sentBefore << rig.radio.bodyBytesSent(QStringLiteral("/mp3/") + file);
    rig.window.clearLines();

    QVERIFY(rig.runPass(liked, QStringLiteral("300")));

    QMap<QString, QByteArray> expected = before;
    const QString prefix = folder.mid(rig.dir.path().size() + 1) + QLatin1Char('/');
    expected.insert(prefix + QStringLiteral("二.mp3"), changed);
    const QString differences = rig.differences(expected, TestFiles::snapshot(rig.dir.path()));
    QVERIFY2(differences.isEmpty(), qPrintable(differences));
    QCOMPARE(rig.window.errorBoxes.size(), 0);

    QList<qint64> sent;
    for (int i = 0; i < files.size(); ++i)
        sent << rig.radio.bodyBytesSent(QStringLiteral("/mp3/") + files.at(i)) - sentBefore.at(i);
    if (serverIgnoresValidators) {
        QCOMPARE(sent, (QList<qint64>{40000, 50000, 40000}));
    } else {
        // An unchanged song costs no body bytes at all, just the exchange of headers.
        QCOMPARE(sent, (QList<qint64>{0, 50000, 0}));
        // Checked in this branch alone, because in the other one the file is fetched anew.
        QCOMPARE(QFileInfo(kept).lastModified().toUTC(), touched);
    }
    const QString same = serverIgnoresValidators ? QStringLiteral("... ... 100%")
                                                 : QStringLiteral("... ... 已是最新");
    if (liked) {
        QCOMPARE(rig.window.lines,
                 (QStringList{QStringLiteral("一") + same, QStringLiteral("二... ... 100%"),
                              QStringLiteral("三") + same, QStringLiteral("加心音乐下载完毕! ")}));
    } else {
        QCOMPARE(rig.window.status, QStringLiteral("专辑《晚风》下载完毕"));
    }
}

QTEST_GUILESS_MAIN(TestTransferFaults)
#include "tst_transferfaults.moc"
