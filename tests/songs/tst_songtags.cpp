/*
 * Checks writeSongTags, coverMimeType and audioMark on real files in a temporary folder. The tag
 * tests build an MP3 from fixture frames, tag it through an open descriptor and let two separate
 * readers, mutagen and eyeD3, say what the tag holds, so that a misreading of the format does not
 * confirm itself. The mark tests write two versions of a song and compare their marks, which must
 * follow the audio and not the tags around it. initTestCase goes first, and when it fails QtTest
 * runs none of the tests.
 */
#include "songs/songtags.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "mp3fixture.h"

using namespace Songs;

namespace {

using namespace Mp3Fixture;

// Tags the file at path as the download does: through its open descriptor.
bool tagFile(const QString &path, const SongTags &tags)
{
    QFile file(path);
    // A failed open ends here, before the descriptor is asked for. The QFile closes when it leaves
    // scope, so callers read the path back only after this returns.
    return file.open(QIODevice::ReadWrite) && writeSongTags(file.handle(), tags);
}

} // namespace

class TestSongTags : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tagsAsPlayersReadThem_data();
    void tagsAsPlayersReadThem();
    void eyeD3ReadsTheSameTag();
    void aFileThatCannotBeWrittenFails();
    void coverKind_data();
    void coverKind();
    void audioMarkFollowsTheAudio_data();
    void audioMarkFollowsTheAudio();

private:
    // One folder serves the whole run, and data rows reuse the same file names in it. Each row
    // therefore writes its own content before it reads anything.
    QTemporaryDir m_dir;
};

void TestSongTags::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QProcess probe;
    probe.start(python, {QStringLiteral("-c"), QStringLiteral("import mutagen")});
    // waitForFinished is also false when the interpreter does not start at all, so both a missing
    // python and a missing module end with this message.
    QVERIFY2(probe.waitForFinished(60000) && probe.exitCode() == 0,
             "python3-mutagen is needed (scripts/install-deps.sh)");
}

void TestSongTags::tagsAsPlayersReadThem_data()
{
    QTest::addColumn<bool>("served");
    QTest::addColumn<QString>("artist");
    QTest::addColumn<QByteArray>("cover");
    // Empty when the cover bytes are no image, or there are none: then no front cover may be
    // written.
    QTest::addColumn<QString>("coverMime");
    // Counts all the pictures in the tag. The served tag brings one that is not a front cover, so
    // a good cover makes 2 there and a bad one leaves 1.
    QTest::addColumn<int>("pictures");

    QTest::newRow("bare file, every member, jpeg")
        << false << QStringLiteral("李健") << jpegCover() << QStringLiteral("image/jpeg") << 1;
    QTest::newRow("bare file, no artist member, png")
        << false << QString() << pngCover() << QStringLiteral("image/png") << 1;
    QTest::newRow("bare file, not an image: no picture")
        << false << QStringLiteral("A") << QByteArray("<html>no cover</html>") << QString() << 0;
    QTest::newRow("bare file, no cover")
        << false << QStringLiteral("A") << QByteArray() << QString() << 0;
    QTest::newRow("served tag, every member")
        << true << QStringLiteral("李健") << jpegCover() << QStringLiteral("image/jpeg") << 2;
    QTest::newRow("served tag, no artist, bad cover")
        << true << QString() << QByteArray("GIF89a....") << QString() << 1;
}

void TestSongTags::tagsAsPlayersReadThem()
{
    QFETCH(bool, served);
    QFETCH(QString, artist);
    QFETCH(QByteArray, cover);
    QFETCH(QString, coverMime);
    QFETCH(int, pictures);

    const QByteArray audio = mpegFrames(12);
    const QString path = m_dir.filePath(QStringLiteral("song.mp3"));
    QVERIFY(writeFile(path, served ? servedTag() + audio : audio));

    SongTags tags;
    tags.title = QStringLiteral("传奇 (Live)");
    tags.album = QStringLiteral("依然 · 2010");
    tags.artist = artist;
    tags.cover = cover;
    QVERIFY(tagFile(path, tags));

    const QByteArray saved = readFile(path);
    // A tag put before a bare file pushes all the audio back, so this shows that every byte came
    // through the move.
    QCOMPARE(afterTag(saved), audio);

    const QJsonObject read = readWithMutagen(path);
    // Lookups in an empty object give empty defaults, which would even match in the rows without
    // an artist or a picture.
    QVERIFY(!read.isEmpty());
    QCOMPARE(read.value(QLatin1String("version")).toInt(), 4);
    QCOMPARE(read.value(QLatin1String("TIT2")).toString(), tags.title);
    QCOMPARE(read.value(QLatin1String("TALB")).toString(), tags.album);
    // Without the member the artist is the served file's: here none.
    QCOMPARE(read.value(QLatin1String("TPE1")).toString(), artist);

    const QJsonArray apic = read.value(QLatin1String("APIC")).toArray();
    QCOMPARE(apic.size(), pictures);
    int fronts = 0;
    for (const QJsonValue &picture : apic) {
        const QJsonObject p = picture.toObject();
        // Type 3 is the front cover in ID3. Pictures of other types come from the served tag and
        // are only counted above.
        if (p.value(QLatin1String("type")).toInt() != 3)
            continue;
        ++fronts;
        QCOMPARE(p.value(QLatin1String("mime")).toString(), coverMime);
        QCOMPARE(p.value(QLatin1String("size")).toInt(), cover.size());
    }
    // With a served tag and a JPEG there are two pictures but one front. With a bad cover the
    // served picture remains and fronts is 0.
    QCOMPARE(fronts, coverMime.isEmpty() ? 0 : 1);

    if (served) {
        // What the playlist does not know stays as served.
        QCOMPARE(read.value(QLatin1String("TCON")).toString(), QStringLiteral("Folk"));
        QCOMPARE(read.value(QLatin1String("TDRC")).toString(), QStringLiteral("1999"));
        QCOMPARE(read.value(QLatin1String("USLT")).toArray(),
                 QJsonArray{QStringLiteral("la la la")});
    } else {
        // A bare file had no genre, so tagging must not bring one in.
        QVERIFY(!read.contains(QLatin1String("TCON")));
    }
}

void TestSongTags::eyeD3ReadsTheSameTag()
{
    const QString path = m_dir.filePath(QStringLiteral("eyed3.mp3"));
    QVERIFY(writeFile(path, servedTag() + mpegFrames(12)));
    SongTags tags;
    tags.title = QStringLiteral("青枫");
    tags.album = QStringLiteral("专辑");
    tags.artist = QStringLiteral("歌手");
    tags.cover = jpegCover();
    QVERIFY(tagFile(path, tags));

    QProcess eyed3;
    // Without colour codes in the output, the label and its value stay next to each other and the
    // plain substrings below can match.
    eyed3.start(QStringLiteral("/usr/bin/eyeD3"), {QStringLiteral("--no-color"), path});
    QVERIFY2(eyed3.waitForFinished(60000), "eyeD3 is needed (scripts/install-deps.sh)");
    QCOMPARE(eyed3.exitCode(), 0);
    const QString out = QString::fromUtf8(eyed3.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("title: 青枫")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("album: 专辑")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("artist: 歌手")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("FRONT_COVER Image")), qPrintable(out));
    // The genre is not among the tags set here: it has to survive from the served tag.
    QVERIFY2(out.contains(QStringLiteral("genre: Folk")), qPrintable(out));
}

void TestSongTags::aFileThatCannotBeWrittenFails()
{
    const QString path = m_dir.filePath(QStringLiteral("readonly.mp3"));
    const QByteArray served = servedTag() + mpegFrames(4);
    QVERIFY(writeFile(path, served));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    SongTags tags;
    tags.title = QStringLiteral("A much longer title than the served one, so the tag grows");
    tags.cover = jpegCover();
    // The descriptor is open and can be read, but the system refuses writes to it. The call has to
    // report that, and the comparison below requires every byte to be as it was.
    QVERIFY(!writeSongTags(file.handle(), tags));
    file.close();
    QCOMPARE(readFile(path), served);
}

void TestSongTags::coverKind_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Empty means that the bytes are not taken for a cover.
    QTest::addColumn<QString>("mime");
    QTest::newRow("jpeg") << jpegCover() << QStringLiteral("image/jpeg");
    QTest::newRow("png") << pngCover() << QStringLiteral("image/png");
    QTest::newRow("gif") << QByteArray("GIF89a") << QString();
    QTest::newRow("html") << QByteArray("<!doctype html>") << QString();
    // PNG's signature has eight bytes and these are the first six, so a check of the leading
    // "\x89PNG" alone would wrongly accept them.
    QTest::newRow("png cut in its signature") << QByteArray("\x89PNG\r\n") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestSongTags::coverKind()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, mime);
    QCOMPARE(coverMimeType(bytes), mime);
}

void TestSongTags::audioMarkFollowsTheAudio_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("same");

    const QByteArray audio = mpegFrames(400); // longer than the two samples together
    // An ID3v1 tag is always the last 128 bytes of a file: "TAG" and 125 more.
    const QByteArray v1 = QByteArray("TAG") + QByteArray(125, 'x');
    QByteArray apeFooter = QByteArray("APETAGEX") + QByteArray(24, 0);
    // Byte 12 is the lowest of the footer's four little-endian size bytes. The size is 42, and the
    // 32-byte footer counts itself in it.
    apeFooter[12] = char(32 + 10); // ten bytes of items and the footer itself
    const QByteArray ape = QByteArray(10, 'a') + apeFooter;

    QByteArray firstByte = audio;
    // Index 4 is the first byte after the four-byte frame header, so the audio still starts with a
    // proper frame.
    firstByte[4] = 'X';
    QByteArray lastByte = audio;
    lastByte[lastByte.size() - 1] = 'X';

    QTest::newRow("tag added") << audio << servedTag() + audio << true;
    // An ID3 header with a size of zero, so the audio starts at byte 10. The length is given
    // because the text would otherwise end at its first zero byte.
    QTest::newRow("tag shrunk") << servedTag() + audio
                                << QByteArray("ID3\x04\0\0\0\0\0\0", 10) + audio << true;
    // ID3v1 comes last, so its 128 bytes must be taken off before the APE footer can be found at
    // the end of the rest.
    QTest::newRow("ID3v1 and APE added") << audio << servedTag() + audio + ape + v1 << true;
    QTest::newRow("a byte at the start") << servedTag() + audio << servedTag() + firstByte << false;
    QTest::newRow("a byte at the end") << audio << lastByte << false;
    // A fixture frame is 417 bytes long.
    QTest::newRow("a frame fewer") << audio << audio.left(audio.size() - 417) << false;
    QTest::newRow("short song, tag rewritten")
        << mpegFrames(3) << servedTag() + mpegFrames(3) << true;
}

void TestSongTags::audioMarkFollowsTheAudio()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(bool, same);
    const QString first = m_dir.filePath(QStringLiteral("before.mp3"));
    const QString second = m_dir.filePath(QStringLiteral("after.mp3"));
    QVERIFY(writeFile(first, before));
    QVERIFY(writeFile(second, after));
    const QByteArray mark = audioMark(first);
    // Two empty marks would be equal and would pass the rows that expect the same song.
    QVERIFY(!mark.isEmpty());
    QCOMPARE(audioMark(second) == mark, same);
    QFile open(second);
    QVERIFY(open.open(QIODevice::ReadOnly));
    // Both forms of audioMark, by path and by descriptor, must agree on the same file.
    QCOMPARE(audioMark(open.handle()), audioMark(second));
}

QTEST_GUILESS_MAIN(TestSongTags)
#include "tst_songtags.moc"
