/*
 * Tests the path a playlist takes from raw JSON bytes to a SongList, and the HTTP request that
 * fetches it. The parsing tests feed bytes straight into the decode, parse and list steps, then
 * read songs by index. The two network tests start a fake server on loopback, point the settings
 * at it and fetch through a Transport, so they cover the address and the handling of a bad answer
 * as well. Expected failures arrive as a thrown Common::AppError, which the tests compare by
 * number. Each test builds its own lists, servers and settings, so the tests share no state and
 * can run in any order.
 */
#include "common/apperror.h"
#include "common/settings.h"
#include "service/httptext.h"
#include "service/playlist.h"
#include "service/transport.h"

#include "fakeservice.h"
#include "support/passwait.h"

#include <QNetworkAccessManager>
#include <QtTest>

using namespace Service;

namespace {

// The pipeline a playlist answer goes through, from the bytes on the wire.
SongList songsOf(const QByteArray &bytes)
{
    return songListOf(parseJSON(bytesToText(bytes, QStringLiteral("UTF-8"))));
}

// Splices the element's raw JSON text into a one-song answer, to be read back at index 0. The
// element has to be valid JSON by itself, or the whole text fails to parse and AppError escapes to
// the caller.
SongList oneSong(const QByteArray &element)
{
    return songsOf("{\"song\":[" + element + "]}");
}

} // namespace

// QtTest runs the private slots as tests and pairs a slot with its table by name: parse_data()
// fills the rows and parse() then runs once for each of them. Renaming one of a pair without the
// other leaves the test without its data.
class TestPlaylist : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void albumMatchAndLike_data();
    void albumMatchAndLike();
    void membersAsText_data();
    void membersAsText();
    void addressAsTheServerGetsIt_data();
    void addressAsTheServerGetsIt();
    void errorPageIsNotAPlaylist();
    void largePlaylist();
};

void TestPlaylist::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // An error of 0 means that no AppError may be thrown. The count matters just for those rows; a
    // failing row still has to supply a value, because a QtTest row must fill every column.
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("count");

    QTest::newRow("broken json") << QByteArray("{\"song\":[}") << int(Common::InvalidJson) << 0;
    QTest::newRow("empty text") << QByteArray() << int(Common::InvalidJson) << 0;
    QTest::newRow("trailing garbage")
        << QByteArray("{\"song\":[]} x") << int(Common::InvalidJson) << 0;
    // Bytes are decoded to text before the JSON is parsed, so a bad byte between tokens breaks the
    // grammar, while the next row has bad bytes inside a string value and still yields its song.
    QTest::newRow("invalid utf-8 outside strings")
        << QByteArray("{\"song\":[]\xff}") << int(Common::InvalidJson) << 0;
    QTest::newRow("invalid utf-8 inside a string")
        << QByteArray("{\"song\":[{\"title\":\"\xff\xfe\"}]}") << 0 << 1;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"song\":[{}]}") << 0 << 1;
    // The list inside the array is not searched for: the top level itself has to be an object.
    QTest::newRow("array top level")
        << QByteArray("[{\"song\":[]}]") << int(Common::JsonNotObject) << 0;
    // From here to the capitalised row, the object parses but has no array under the exact key
    // "song". A missing key and a value of the wrong type give the same error, and even the string
    // "[]" is not read as an array.
    QTest::newRow("song missing") << QByteArray("{\"r\":0}") << int(Common::SongListMissing) << 0;
    QTest::newRow("song object") << QByteArray("{\"song\":{}}") << int(Common::SongListMissing)
                                 << 0;
    QTest::newRow("song string") << QByteArray("{\"song\":\"[]\"}") << int(Common::SongListMissing)
                                 << 0;
    QTest::newRow("song null") << QByteArray("{\"song\":null}") << int(Common::SongListMissing)
                               << 0;
    QTest::newRow("Song capitalised")
        << QByteArray("{\"Song\":[]}") << int(Common::SongListMissing) << 0;
    QTest::newRow("empty array") << QByteArray("{\"r\":0,\"song\":[]}") << 0 << 0;
    // Elements that are not objects keep their place and are counted: 1, "a", null, [], true and
    // {} make six songs. Dropping them would shift the index of the songs that follow.
    QTest::newRow("non-object elements")
        << QByteArray("{\"song\":[1,\"a\",null,[],true,{}]}") << 0 << 6;
    QTest::newRow("members of wrong type")
        << QByteArray("{\"song\":[{\"aid\":[],\"title\":{},\"url\":false,\"like\":null}]}") << 0
        << 1;
}

void TestPlaylist::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, error);
    QFETCH(int, count);

    try {
        const SongList songs = songsOf(bytes);
        // Reached when nothing was thrown, so a row that expects an error fails here with its code
        // against 0.
        QCOMPARE(0, error);
        QCOMPARE(songs.count(), count);
        // Whatever the elements hold, reading them is harmless.
        for (int x = 0; x < songs.count(); ++x) {
            songs.getAID(x);
            songs.getTitle(x);
            songs.ifLike(x);
        }
    } catch (const Common::AppError &e) {
        // Also catches a row that should have parsed: its expected 0 is compared with the number
        // thrown.
        QCOMPARE(e.number(), error);
        QVERIFY(!e.description().isEmpty());
    }
}

void TestPlaylist::albumMatchAndLike_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QString>("albumId");
    QTest::addColumn<bool>("belongs");
    QTest::addColumn<bool>("liked");

    const QString id = QStringLiteral("123");
    QTest::newRow("like true") << QByteArray("{\"aid\":\"123\",\"like\":true}") << id << true
                               << true;
    // Liked means the boolean true or the exact string "True". The lower-case string "true" and
    // the number 1 in the next rows do not count.
    QTest::newRow("like \"True\"")
        << QByteArray("{\"aid\":\"123\",\"like\":\"True\"}") << id << true << true;
    QTest::newRow("like \"true\"")
        << QByteArray("{\"aid\":\"123\",\"like\":\"true\"}") << id << true << false;
    QTest::newRow("like 1") << QByteArray("{\"aid\":\"123\",\"like\":1}") << id << true << false;
    QTest::newRow("like false") << QByteArray("{\"aid\":\"123\",\"like\":false}") << id << true
                                << false;
    QTest::newRow("like missing") << QByteArray("{\"aid\":\"123\"}") << id << true << false;
    // Ids are matched as exact text, with no trimming, numeric comparison or case folding: "0123"
    // and "123 " both differ from "123".
    QTest::newRow("leading zero") << QByteArray("{\"aid\":\"123\"}") << QStringLiteral("0123")
                                  << false << false;
    QTest::newRow("trailing blank")
        << QByteArray("{\"aid\":\"123\"}") << QStringLiteral("123 ") << false << false;
    QTest::newRow("blank in aid") << QByteArray("{\"aid\":\"123 \"}") << id << false << false;
    QTest::newRow("case matters") << QByteArray("{\"aid\":\"ab\"}") << QStringLiteral("AB") << false
                                  << false;
    // A number is turned into text before the match, so 123 belongs to album "123" and 12.5 to
    // "12.5".
    QTest::newRow("number aid") << QByteArray("{\"aid\":123}") << id << true << false;
    QTest::newRow("fraction aid") << QByteArray("{\"aid\":12.5}") << QStringLiteral("12.5") << true
                                  << false;
    // A null aid matches no id here, not even the empty one, whereas the missing aid further down
    // does match the empty id. getAID() returns empty text in both cases, so comparing its result
    // with the id could not tell these rows apart.
    QTest::newRow("null aid, empty id")
        << QByteArray("{\"aid\":null}") << QString() << false << false;
    QTest::newRow("null aid, \"null\"")
        << QByteArray("{\"aid\":null}") << QStringLiteral("null") << false << false;
    QTest::newRow("bool aid") << QByteArray("{\"aid\":true}") << QStringLiteral("true") << false
                              << false;
    QTest::newRow("missing aid, empty id")
        << QByteArray("{\"like\":true}") << QString() << true << true;
    QTest::newRow("missing aid, some id") << QByteArray("{}") << id << false << false;
}

void TestPlaylist::albumMatchAndLike()
{
    QFETCH(QByteArray, element);
    QFETCH(QString, albumId);
    QFETCH(bool, belongs);
    QFETCH(bool, liked);

    const SongList songs = oneSong(element);
    QCOMPARE(songs.belongsToAlbum(0, albumId), belongs);
    QCOMPARE(songs.ifLike(0), liked);
}

void TestPlaylist::membersAsText_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("string") << QByteArray("\"晨光 a/b\"") << QStringLiteral("晨光 a/b");
    QTest::newRow("empty string") << QByteArray("\"\"") << QString();
    QTest::newRow("integer") << QByteArray("123") << QStringLiteral("123");
    // Whole numbers lose their fraction, so 123.0 reads as "123", and 1e20 in the row below is
    // written out in digits rather than with an exponent.
    QTest::newRow("integer written as fraction") << QByteArray("123.0") << QStringLiteral("123");
    QTest::newRow("fraction") << QByteArray("12.5") << QStringLiteral("12.5");
    QTest::newRow("big number") << QByteArray("1e20") << QStringLiteral("100000000000000000000");
    QTest::newRow("negative") << QByteArray("-7") << QStringLiteral("-7");
    // Null, booleans, arrays and objects are not converted; they read as empty text, the same as
    // an empty string.
    QTest::newRow("null") << QByteArray("null") << QString();
    QTest::newRow("bool") << QByteArray("false") << QString();
    QTest::newRow("array") << QByteArray("[\"1\"]") << QString();
    QTest::newRow("object") << QByteArray("{\"a\":\"1\"}") << QString();
}

void TestPlaylist::membersAsText()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, text);

    // One value goes into all six text members, so a getter that converts differently from the
    // others fails on its own line.
    const SongList songs
        = oneSong("{\"aid\":" + value + ",\"title\":" + value + ",\"albumtitle\":" + value
                  + ",\"url\":" + value + ",\"artist\":" + value + ",\"picture\":" + value + "}");
    QCOMPARE(songs.getAID(0), text);
    QCOMPARE(songs.getArtist(0), text);
    QCOMPARE(songs.getPicture(0), text);
    QCOMPARE(songs.getTitle(0), text);
    QCOMPARE(songs.getAlbumTitle(0), text);
    QCOMPARE(songs.getURL(0), text);

    // The same value as a bare element, or a song without the members, reads as empty.
    const SongList bare = songsOf("{\"song\":[" + value + ",{}]}");
    // Index 0 is the bare value and index 1 the empty object.
    for (int x = 0; x < 2; ++x) {
        QCOMPARE(bare.getAID(x), QString());
        QCOMPARE(bare.getTitle(x), QString());
        QCOMPARE(bare.getAlbumTitle(x), QString());
        QCOMPARE(bare.getURL(x), QString());
        QCOMPARE(bare.getArtist(x), QString());
        QCOMPARE(bare.getPicture(x), QString());
        QCOMPARE(bare.ifLike(x), false);
    }
}

void TestPlaylist::addressAsTheServerGetsIt_data()
{
    QTest::addColumn<QString>("albumId");
    // The pieces of the query after splitting at "&", in the order they are sent. A plain id gives
    // five.
    QTest::addColumn<QByteArrayList>("queryParts");

    QTest::newRow("plain id") << QStringLiteral("1234567")
                              << QByteArrayList{"type=n", "h=", "channel=0",
                                                "context=channel:0|subject_id:1234567",
                                                "from=mainsite"};
    // The id is put into the address as written, so its "&" starts a new piece: "12&x=3" ends the
    // context at 12 and adds x=3 before from=mainsite, six in all.
    QTest::newRow("ampersand in id")
        << QStringLiteral("12&x=3")
        << QByteArrayList{"type=n", "h=",           "channel=0", "context=channel:0|subject_id:12",
                          "x=3",    "from=mainsite"};
    QTest::newRow("empty id") << QString()
                              << QByteArrayList{"type=n", "h=", "channel=0",
                                                "context=channel:0|subject_id:", "from=mainsite"};
}

void TestPlaylist::addressAsTheServerGetsIt()
{
    QFETCH(QString, albumId);
    QFETCH(QByteArrayList, queryParts);

    FakeService::Server radio;
    QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    // The first song has its aid as a string and the second as the number 2, which getAID(1) is
    // expected to return as "2".
    radio.route(QStringLiteral("/j/mine/playlist"), [](const FakeService::Request &) {
        const QJsonValue none(QJsonValue::Undefined);
        return FakeService::Response::json(FakeService::playlist(
            {{QStringLiteral("1"), QString(), QStringLiteral("晨光"), QString(), none},
             {2, QString(), QString(), QString(), none}}));
    });
    QNetworkAccessManager manager;
    Transport transport;
    // Transport gets a plain pointer, so the manager is declared first and is destroyed after it.
    transport.manager = &manager;
    Common::Settings settings;
    settings.radioBase = radio.base();

    QCOMPARE(
        playlistAddress(settings, albumId),
        radio.base()
            + QStringLiteral("/j/mine/playlist?type=n&h=&channel=0&context=channel:0|subject_id:")
            + albumId + QStringLiteral("&from=mainsite"));

    SongList songs;
    try {
        songs = TestSupport::fetchPlaylist(transport, settings, albumId);
    } catch (const Common::AppError &e) {
        QFAIL(e.what());
    }
    QCOMPARE(songs.count(), 2);
    QCOMPARE(songs.getTitle(0), QStringLiteral("晨光"));
    QCOMPARE(songs.getAID(1), QStringLiteral("2"));

    // Checked before first() is called, since a failed QCOMPARE leaves the function and an empty
    // list has no first element. It also pins that one fetch sends one request.
    QCOMPARE(radio.requests().size(), 1);
    const FakeService::Request request = radio.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QStringLiteral("/j/mine/playlist"));
    // Qt may escape "|" on the wire; everything else arrives as written.
    QByteArray query = request.query;
    query.replace("%7C", "|").replace("%7c", "|");
    QCOMPARE(query.split('&'), queryParts);
}

// The server answers with status 500 and an HTML body. The error expected is the JSON one, because
// text that starts with "<" cannot be parsed, so callers see the same number as for broken JSON.
void TestPlaylist::errorPageIsNotAPlaylist()
{
    FakeService::Server radio;
    QVERIFY(radio.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
    radio.route(QStringLiteral("/j/mine/playlist"), [](const FakeService::Request &) {
        return FakeService::Response::html("<html><body>服务器错误</body></html>", 500);
    });
    QNetworkAccessManager manager;
    Transport transport;
    transport.manager = &manager;
    Common::Settings settings;
    settings.radioBase = radio.base();

    try {
        TestSupport::fetchPlaylist(transport, settings, QStringLiteral("1"));
        // QFAIL records the failure and returns; it does not end up in the catch below.
        QFAIL("an error page was taken for a playlist");
    } catch (const Common::AppError &e) {
        QCOMPARE(e.number(), int(Common::InvalidJson));
    }
    // Shows that the error followed a real request and that the failed answer was not asked for
    // again.
    QCOMPARE(radio.requestCount(QStringLiteral("/j/mine/playlist")), 1);
}

// Reads a list of 100000 songs by index. The loop calls two accessors per song, so any work they
// do in proportion to the list length would make it quadratic.
void TestPlaylist::largePlaylist()
{
    const int total = 100000;
    QList<FakeService::PlaylistSong> list;
    for (int i = 0; i < total; ++i) {
        const QString n = QString::number(i);
        // Ids cycle through 0, 1, 2 and odd songs are liked: song 4 has id "1" and is not liked,
        // song 5 has id "2" and is.
        list.append({QString::number(i % 3), QString(), QStringLiteral("曲") + n,
                     QStringLiteral("http://127.0.0.2/mp3/") + n + QStringLiteral(".mp3"),
                     i % 2 == 1});
    }
    const QByteArray json = FakeService::playlist(list);

    const SongList songs = songsOf(json);
    QCOMPARE(songs.count(), total);
    int inAlbum = 0;
    int liked = 0;
    for (int x = 0; x < songs.count(); ++x) {
        if (songs.belongsToAlbum(x, QStringLiteral("1")))
            ++inAlbum;
        if (songs.ifLike(x))
            ++liked;
    }
    // Ids equal to "1" fall on 1, 4, 7 up to 99997, which is 33333 songs; half of the 100000 are
    // odd. Changing the total changes both figures and the last title.
    QCOMPARE(inAlbum, 33333);
    QCOMPARE(liked, 50000);
    QCOMPARE(songs.getTitle(total - 1), QStringLiteral("曲99999"));
    QCOMPARE(songs.getURL(4242), QStringLiteral("http://127.0.0.2/mp3/4242.mp3"));
}

// Creates a QCoreApplication, which the network tests need for their events, without requiring a
// display. The moc output is included below because the Q_OBJECT class is defined in a source file
// and not in a header.
QTEST_GUILESS_MAIN(TestPlaylist)
#include "tst_playlist.moc"
