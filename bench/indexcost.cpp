// What the records of saved songs cost: songs committed into a folder whose
// file system keeps extended attributes (tmpfs) and into one that keeps none
// (ramfs, where the records go to the folder's index), and the cost per song
// beside an index that already holds about 50 MB of records. Needs root to
// mount the file systems. Prints figures; asserts nothing.
//
//   qingfeng-bench-indexcost [songs]

#include "songs/namepass.h"
#include "songs/origin.h"
#include "songs/partfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

bool mount(const QString &type, const QString &at)
{
    QStringList arguments{QStringLiteral("-t"), type};
    if (type == QLatin1String("tmpfs"))
        arguments << QStringLiteral("-o") << QStringLiteral("size=2g");
    arguments << type << at;
    return QProcess::execute(QStringLiteral("mount"), arguments) == 0;
}

struct Figures
{
    double totalMs = 0;
    double slowestMs = 0;
};

// Saves count songs of a pass into folder as the transfer does: a name
// claimed, the body in a part file, the record with it or in the index.
Figures pass(const QString &folder, int count, const QString &prefix)
{
    const QByteArray body(4096, 's');
    Songs::DownloadPass names;
    Figures figures;
    QElapsedTimer whole;
    whole.start();
    for (int i = 0; i < count; ++i) {
        QElapsedTimer one;
        one.start();
        const QString address
            = QStringLiteral("http://127.0.0.2/mp3/%1%2.mp3?tok=%3").arg(prefix).arg(i).arg(i * 7);
        const QString path
            = names.claimPath(folder, QStringLiteral("%1 song %2").arg(prefix).arg(i), address);
        Songs::PartFile part(path, 0, 0);
        if (!part.restart() || part.write(body, body.size()) != Songs::PartFile::Write::Done)
            return {};
        Songs::Origin origin;
        origin.url = address;
        origin.etag = "\"" + QByteArray::number(i) + "-abcdef\"";
        origin.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
        origin.length = body.size();
        Songs::readOrigin(path);
        if (!part.commit(origin, QDateTime()))
            return {};
        figures.slowestMs = std::max(figures.slowestMs, one.nsecsElapsed() / 1e6);
    }
    figures.totalMs = whole.nsecsElapsed() / 1e6;
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int songs = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    QTemporaryDir withAttributes;
    QTemporaryDir withoutAttributes;
    if (!mount(QStringLiteral("tmpfs"), withAttributes.path())
        || !mount(QStringLiteral("ramfs"), withoutAttributes.path())) {
        std::fprintf(stderr, "mounting tmpfs and ramfs needs root\n");
        return 1;
    }
    const auto unmount = [&] {
        QProcess::execute(QStringLiteral("umount"), {withAttributes.path()});
        QProcess::execute(QStringLiteral("umount"), {withoutAttributes.path()});
    };

    const Figures a = pass(withAttributes.path(), songs, QStringLiteral("a"));
    const Figures b = pass(withoutAttributes.path(), songs, QStringLiteral("b"));
    std::printf("%d songs, records with the files: %.0f ms (slowest song %.2f ms)\n", songs,
                a.totalMs, a.slowestMs);
    std::printf("%d songs, records in the index:   %.0f ms (slowest song %.2f ms), %.2fx\n", songs,
                b.totalMs, b.slowestMs, b.totalMs / a.totalMs);

    // An index of about 50 MB: a folder grown over years of passes.
    const QString big = withoutAttributes.path() + QStringLiteral("/big");
    QDir().mkpath(big);
    {
        Songs::DownloadPass names;
        int n = 0;
        QElapsedTimer filling;
        filling.start();
        while (QFileInfo(big + QLatin1Char('/') + Songs::folderIndexName).size()
               < 50 * 1000 * 1000) {
            for (int k = 0; k < 1000; ++k, ++n) {
                const QString path
                    = big + QStringLiteral("/old song %1 with a longer title.mp3").arg(n);
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly))
                    return 1;
                Songs::Origin origin;
                origin.url = QStringLiteral("http://127.0.0.2/mp3/old/%1/with/a/longer/path.mp3?"
                                            "token=0123456789abcdef0123456789abcdef")
                                 .arg(n);
                origin.etag = "\"" + QByteArray::number(n) + "-0123456789abcdef\"";
                origin.lastModified = "Wed, 21 Oct 2026 07:28:00 GMT";
                origin.length = 0;
                Songs::recordInFolderIndex(path, origin);
            }
        }
        std::printf("index of %lld bytes, %d records, made in %.0f ms\n",
                    QFileInfo(big + QLatin1Char('/') + Songs::folderIndexName).size(), n,
                    filling.nsecsElapsed() / 1e6);
    }
    const int few = 200;
    QDir().mkpath(withoutAttributes.path() + QStringLiteral("/small"));
    const Figures beside
        = pass(withoutAttributes.path() + QStringLiteral("/small"), few, QStringLiteral("s"));
    // The index read cold, as a new run of the program reads it: a copy of
    // it in a folder the process never saw.
    const QString cold = withoutAttributes.path() + QStringLiteral("/cold");
    QDir().mkpath(cold);
    QFile::copy(big + QLatin1Char('/') + Songs::folderIndexName,
                cold + QLatin1Char('/') + Songs::folderIndexName);
    QFile(cold + QStringLiteral("/old song 7 with a longer title.mp3")).open(QIODevice::WriteOnly);
    QElapsedTimer coldRead;
    coldRead.start();
    const bool found
        = !Songs::readOrigin(cold + QStringLiteral("/old song 7 with a longer title.mp3"))
               .isEmpty();
    std::printf("cold read of the 50 MB index: %.0f ms (record found: %s)\n",
                coldRead.nsecsElapsed() / 1e6, found ? "yes" : "no");
    // A pass in that folder, whose index names 241 000 files that are gone.
    const Figures inCold = pass(cold, few, QStringLiteral("c"));
    std::printf("%d songs in a folder whose 50 MB index names only files that are gone: first "
                "song %.0f ms, then %.3f ms a song, index then %lld bytes\n",
                few, inCold.slowestMs, (inCold.totalMs - inCold.slowestMs) / (few - 1),
                QFileInfo(cold + QLatin1Char('/') + Songs::folderIndexName).size());
    QElapsedTimer firstRead;
    firstRead.start();
    Songs::readFolderOrigins(big);
    const double readMs = firstRead.nsecsElapsed() / 1e6;
    const Figures inBig = pass(big, few, QStringLiteral("n"));
    std::printf("first read of the big folder's records: %.0f ms\n", readMs);
    // The slowest is the first, which reads the folder's records once for the pass.
    const double steady = (inBig.totalMs - inBig.slowestMs) / (few - 1);
    const double plain = (beside.totalMs - beside.slowestMs) / (few - 1);
    std::printf("%d songs beside the 50 MB index: %.3f ms a song after the first (first %.0f ms); "
                "in an empty folder: %.3f ms a song; %.3f ms more a song\n",
                few, steady, inBig.slowestMs, plain, steady - plain);
    unmount();
    return 0;
}
