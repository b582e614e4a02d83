/*
 * Remembers which host songs come from, in the context during a run and in the kept settings
 * between runs, so that connections can be opened before a playlist arrives.
 */
#include "workflows/songhost.h"

#include "common/settings.h"
#include "service/preconnect.h"
#include "workflows/context.h"

#include <QSettings>

#include <memory>

namespace Workflows {

namespace {

const QString songHostKey = QStringLiteral("songs/host");

} // namespace

void connectEarly(const Context &context, int songsAtOnce)
{
    const QUrl host = context.songHost.isEmpty() ? Service::originOf(context.settings.radioBase)
                                                 : context.songHost;
    Service::preconnect(context.transport, host, songsAtOnce);
}

void noteSongHost(Context &context, const QString &songUrl)
{
    const QUrl host = Service::originOf(songUrl);
    if (!host.isEmpty())
        context.songHost = host;
}

QUrl keptSongHost()
{
    // The stored text goes through originOf() again, so a kept value is held to the same form as a
    // noted one.
    return Service::originOf(Common::keptChoices()->value(songHostKey).toString());
}

void keepSongHost(const QUrl &host)
{
    const std::unique_ptr<QSettings> settings = Common::keptChoices();
    // An empty host removes the key, so no earlier host is left for the next run.
    if (host.isEmpty())
        settings->remove(songHostKey);
    else
        settings->setValue(songHostKey, host.toString());
}

} // namespace Workflows
