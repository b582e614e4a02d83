#pragma once

// The workflow rig with page builders, a way to run both workflows as the
// window does, and a comparison of snapshots (support/filesnapshot.h), so a
// test can tell that nothing it did not expect changed.

#include "common/folders.h"
#include "common/ports.h"
#include "workflows/workflowrig.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QTest>

#include <memory>

struct FaultRig : WorkflowRig
{
    bool startAll(int inactivityTimeoutMs = 1000)
    {
        if (!start() || !QDir().mkpath(likedFolder()))
            return false;
        context->transport.inactivityTimeoutMs = inactivityTimeoutMs;
        return true;
    }

    QString likedFolder() const { return Common::likedFolder(context->appFolder); }
    // Where a pass saves: the liked folder, or the folder of the album 晚风 the tests serve.
    QString passFolder(bool likedPass) const
    {
        return likedPass ? likedFolder() : context->appFolder + QStringLiteral("/晚风");
    }
    QString firstPage() const { return radio.base() + QStringLiteral("/mine?type=liked"); }
    QString page(int start) const
    {
        return radio.base() + QStringLiteral("/mine?start=%1&type=liked").arg(start);
    }
    Common::PageLink user(const QString &name = QStringLiteral("小青")) const
    {
        return Common::PageLink{QStringLiteral("fm-user"), name,
                                radio.base() + QStringLiteral("/people/qing/"), QString()};
    }
    Common::PageLink album(const QString &id, const QString &title) const
    {
        return Common::PageLink{
            QString(), title,
            catalogue.base() + QStringLiteral("/subject/") + id + QStringLiteral("/"), QString()};
    }
    static Common::PageLink next(const QString &href)
    {
        return Common::PageLink{QString(), QStringLiteral("后页>"), href, QString()};
    }

    // The start button's click as the window runs it, to the pass's end; false
    // when it ended with an error box.
    bool clickDown()
    {
        const int errors = window.errorBoxes.size();
        return downloadAlbum() && window.errorBoxes.size() == errors;
    }

    // A page the browser finished, as the window hands it on; false when it (or
    // the liked pass it started) ended with an error box.
    bool show(const QString &address, const QList<Common::PageLink> &links)
    {
        browser.currentLinks = links;
        const int errors = window.errorBoxes.size();
        return pageLoaded(address) && window.errorBoxes.size() == errors;
    }

    // A one-page harvest of the given albums, which then drains at once.
    bool harvest(const QStringList &albumIds)
    {
        QList<Common::PageLink> links{user()};
        for (const QString &id : albumIds)
            links << album(id, QStringLiteral("专辑 ") + id);
        return show(firstPage(), links);
    }

    // The album pass or the liked pass over one album, as the row asks.
    bool runPass(bool likedPass, const QString &albumId)
    {
        if (likedPass)
            return harvest({albumId});
        window.albumBox = albumId;
        return clickDown();
    }

    static bool writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // Empty when after is before with exactly the expected entries added or
    // replaced; otherwise says what differs.
    static QString differences(QMap<QString, QByteArray> expected,
                               const QMap<QString, QByteArray> &after)
    {
        QStringList out;
        for (auto it = after.cbegin(); it != after.cend(); ++it) {
            if (!expected.contains(it.key()))
                out << QStringLiteral("unexpected: ") + it.key();
            else if (expected.value(it.key()) != it.value())
                out << QStringLiteral("changed: ") + it.key();
            expected.remove(it.key());
        }
        for (auto it = expected.cbegin(); it != expected.cend(); ++it)
            out << QStringLiteral("missing: ") + it.key();
        return out.join(QStringLiteral("; "));
    }
};

// A data row of the album pass or of the liked pass, its name told apart by
// an "album: " or "liked: " in front.
inline QTestData &passRow(bool liked, const char *name)
{
    return QTest::newRow(QByteArray(QByteArray(liked ? "liked: " : "album: ") + name).constData());
}

// One row for the album pass, one for the liked pass.
inline void albumAndLikedRows()
{
    QTest::addColumn<bool>("liked");
    QTest::newRow("album") << false;
    QTest::newRow("liked") << true;
}
