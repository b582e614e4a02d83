/*
 * Runs the demo service as a child process, unless something already listens on one of the
 * configured addresses. startUnlessServed() probes those addresses by TCP, starts the program and
 * reads its standard output until a full line is there. stop() ends the child and also serves the
 * destructor and a start that timed out.
 */
#include "demolauncher.h"

#include "buildsettings.h"
#include "platform/process.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTcpSocket>
#include <QUrl>

namespace App {

namespace {

const char demoName[] = "qingfeng-demo-service";

bool answers(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    QTcpSocket socket;
    // A URL without a port is probed at its scheme's default: 443 for https, else 80.
    socket.connectToHost(url.host(),
                         quint16(url.port(url.scheme() == QStringLiteral("https") ? 443 : 80)));
    // Loopback answers or refuses at once; the limit only bounds an odd host.
    const bool connected = socket.waitForConnected(1000);
    socket.abort();
    return connected;
}

} // namespace

DemoLauncher::~DemoLauncher()
{
    stop();
}

bool DemoLauncher::builtForDemo()
{
    return QINGFENG_WITH_DEMO == 1;
}

QString DemoLauncher::programPath(const QString &executableFolder)
{
    const QFileInfo beside(executableFolder + u'/' + QLatin1String(demoName));
    if (beside.isFile() && beside.isExecutable())
        return beside.filePath();
    return QStringLiteral(QINGFENG_DEMO_INSTALLED_PATH);
}

bool DemoLauncher::anyAnswers(const Common::Settings &settings)
{
    for (const QUrl &address : settings.serviceUrls()) {
        if (answers(address))
            return true;
    }
    return false;
}

bool DemoLauncher::startUnlessServed(const QString &program, const Common::Settings &settings,
                                     int timeoutMs)
{
    // False covers both a service that is already there and a failed start; the failures also log
    // a warning.
    if (running() || anyAnswers(settings))
        return false;
    if (!QFileInfo(program).isExecutable()) {
        qWarning("qingfeng-downloader: the demo service %s is missing", qUtf8Printable(program));
        return false;
    }
    m_process.setProgram(program);
    m_process.setArguments({});
    // The child's stderr passes straight through, while its stdout stays readable here for the
    // first line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Should the program itself be killed, the service goes with it.
    m_process.setChildProcessModifier([] { Platform::endWithParent(); });
    m_process.start(QIODevice::ReadOnly);
    if (!m_process.waitForStarted(timeoutMs)) {
        qWarning("qingfeng-downloader: cannot start the demo service %s: %s",
                 qUtf8Printable(program), qUtf8Printable(m_process.errorString()));
        return false;
    }
    // The clock starts anew after the start, so the call can take up to about twice timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    // waitForReadyRead is false at once for a process that ended.
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired()
            || !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            // The line may have arrived just as the wait failed; running() below then decides.
            if (m_process.canReadLine())
                break;
            qWarning("qingfeng-downloader: the demo service %s did not come up",
                     qUtf8Printable(program));
            stop();
            return false;
        }
    }
    return running();
}

bool DemoLauncher::running() const
{
    return m_process.state() != QProcess::NotRunning;
}

void DemoLauncher::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks first and kills after 3 seconds, so this can block for about 4 seconds.
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

} // namespace App
