// Figures of re-runs and resumed transfers, from their own executable.

#include "runner.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

namespace Bench {

// Left out when its executable was not built.
void Runner::rerun()
{
    const QString exe = bin("qingfeng-bench-rerun");
    // Also false when there is no such file.
    if (!QFileInfo(exe).isExecutable()) {
        say(QStringLiteral("re-run: %1 not built, left out").arg(exe));
        return;
    }
    say(QStringLiteral("re-run and resume"));
    // Songs from nginx, as for the other figures, so the server is not what is measured.
    QStringList command{exe};
    // Looks in these two folders only, not in PATH. If neither has nginx, the option is left off
    // and the executable serves the songs from its own fake server.
    const QString nginx = QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (!nginx.isEmpty())
        command << QStringLiteral("--nginx") << nginx;
    const std::optional<Finished> f = runChecked(
        command, {QStringLiteral("rerun"), QStringLiteral("re-run"), nullptr, {}, {}, 0, 600000});
    if (!f)
        return;
    QByteArray out;
    for (const Line &l : f->lines)
        out += l.text + '\n';
    // Parsing starts at the first brace, so text printed before the object does no harm. Output
    // without a valid object gives an empty one, which is recorded as a failure below.
    const QJsonObject o = QJsonDocument::fromJson(out.mid(out.indexOf('{'))).object();
    if (o.isEmpty()) {
        failures.append(QStringLiteral("re-run: no JSON object on its output"));
        return;
    }
    details.insert(QStringLiteral("rerun"), o);
    const struct
    {
        // The keys must match those the executable prints. Targets are upper limits: a resumed
        // song costs about 1.0 times its size, a restarted one 1.9, so 1.15 tells them apart.
        const char *key;
        const char *figure;
        double target;
    } figures[] = {{"rerun_bytes_ratio", "Second liked pass, song bytes vs first", 0.01},
                   {"rerun_time_ratio", "Second liked pass, time vs first", 0.2},
                   {"resume_ratio", "Song cut at 90 %, bytes fetched vs its size", 1.15}};
    for (const auto &fig : figures) {
        // A missing key becomes NaN rather than 0, which would pass for a perfect result.
        const double v = o.value(QLatin1String(fig.key)).toDouble(std::nan(""));
        keep(fig.key, v);
        row(QLatin1String(fig.figure), fmt(v, 3), QStringLiteral("-"), fmt(v, 3), v, fig.target,
            QStringLiteral("<= ") + QString::number(fig.target));
    }
}

} // namespace Bench
