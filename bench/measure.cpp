// How every figure runs its sides, checks them, keeps its figures and says them.

#include "runner.h"

#include <QDir>

#include <algorithm>

namespace Bench {

// Takes a copy, as it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 gives 2.5.
// An empty list gives NaN, which the helpers below turn into null, "-" or "not run".
double median(QList<double> v)
{
    if (v.isEmpty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n % 2 ? v.at(n / 2) : (v.at(n / 2 - 1) + v.at(n / 2)) / 2;
}

// A side that stopped early may hold some figures; ok keeps them from passing as a full median.
double median(bool ok, const QList<double> &v)
{
    return ok ? median(v) : std::nan("");
}

QJsonArray toJson(const QList<double> &v)
{
    QJsonArray a;
    for (double x : v)
        a.append(std::round(x * 1000) / 1000);
    return a;
}

QJsonObject runsJson(std::initializer_list<std::pair<QString, QList<double>>> sides)
{
    QJsonObject d;
    for (const auto &[key, runs] : sides)
        d.insert(key, toJson(runs));
    return d;
}

// JSON has no NaN, so a figure that was not measured is stored as null.
QJsonValue number(double v)
{
    return std::isnan(v) ? QJsonValue() : QJsonValue(std::round(v * 10000) / 10000);
}

QString fmt(double v, int decimals)
{
    return std::isnan(v) ? QStringLiteral("-") : QString::number(v, 'f', decimals);
}

// NaN is tested first: v <= limit is false for NaN, so a figure never measured would otherwise
// read as a missed target.
QString met(bool yes, double v)
{
    return std::isnan(v) ? QStringLiteral("not run")
        : yes            ? QStringLiteral("yes")
                         : QStringLiteral("NO");
}

QString Runner::bin(const char *name) const
{
    return binDir + QLatin1Char('/') + QLatin1String(name);
}

QString Runner::errLog(const QString &what) const
{
    return work + QStringLiteral("/") + what + QStringLiteral(".log");
}

// Empties the folder on each call, so files of an earlier run can't be counted in the next. Two
// processes running at once must not share a name.
QString Runner::fresh(const QString &name) const
{
    const QString path = work + QLatin1Char('/') + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

QStringList Runner::driver(const QString &mode, const QString &dir) const
{
    return {bin("qingfeng-bench-driver"),  mode,      QStringLiteral("--radio"), radio,
            QStringLiteral("--catalogue"), catalogue, QStringLiteral("--start"), start,
            QStringLiteral("--dir"),       dir};
}

QStringList Runner::bare(const QString &mode) const
{
    return {bin("qingfeng-bench-bare"), mode, QStringLiteral("--radio"), radio,
            QStringLiteral("--start"),  start};
}

// -q must stay the first option, or curl reads the user's own config file. --noproxy * keeps proxy
// settings in the environment out of the timing, and --fail turns an HTTP error into a failed run.
QStringList Runner::curl(const QStringList &args)
{
    return QStringList{QStringLiteral("curl"),   QStringLiteral("-q"),        QStringLiteral("-sS"),
                       QStringLiteral("--fail"), QStringLiteral("--noproxy"), QStringLiteral("*")}
    + args;
}

bool Runner::check(const Finished &f, const QString &what, const QString &log)
{
    if (f.ok)
        return true;
    failures.append(what + QStringLiteral(": ") + f.why);
    say(QStringLiteral("  %1 failed: %2\n%3").arg(what, f.why, tail(log)));
    return false;
}

// The process must have ended well before m.wrong looks at its results. Either failure is added to
// failures here, so callers only need to pass the nullopt on.
std::optional<Finished> Runner::runChecked(const QStringList &argv, const Measure &m)
{
    const QString log = errLog(m.log);
    const Finished f = run(argv, log, m.timeoutMs, m.stopAt);
    if (!check(f, m.what, log))
        return std::nullopt;
    if (m.wrong) {
        const QString wrong = m.wrong(f);
        if (!wrong.isEmpty()) {
            failures.append(m.what + QStringLiteral(": ") + wrong);
            return std::nullopt;
        }
    }
    return f;
}

// With a key the figure is one the process printed itself; with a null key it is the wall time.
// Nothing is appended to into when the run fails.
bool Runner::measure(int i, const QStringList &argv, const Measure &m, QList<double> &into)
{
    const std::optional<Finished> f = runChecked(argv, m);
    if (!f)
        return false;
    into.append(m.key ? f->value(m.key) : f->wallMs);
    say(QStringLiteral("  run %1 %2 %3 %4")
            .arg(QString::number(i + 1), m.side, fmt(into.last(), m.decimals), m.unit));
    return true;
}

// The sides swap order on each run: ours first on runs 0, 2, 4, the reference first on 1, 3, 5, so
// a drift of the machine doesn't always favour one. If the first side fails, the second is not
// started. A count of 0 means the default number of runs.
bool Runner::sideBySide(const QString &name, const std::function<bool(int)> &ours,
                        const std::function<bool(int)> &reference, int count)
{
    for (int i = 0; i < (count > 0 ? count : runs); ++i) {
        const bool ok = i % 2 == 0 ? ours(i) && reference(i) : reference(i) && ours(i);
        if (!ok) {
            say(QStringLiteral("%1: stopped at run %2").arg(name).arg(i + 1));
            return false;
        }
    }
    return true;
}

void Runner::keep(const char *key, double v)
{
    keys.insert(QLatin1String(key), number(v));
}

void Runner::row(const QString &figure, const QString &ours, const QString &reference,
                 const QString &value, double v, double limit, const QString &target)
{
    rows.append({figure, ours, reference, value, target, met(v <= limit, v)});
}

} // namespace Bench
