#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <memory>

class QSettings;

namespace Common {

// The four service addresses. The program uses the values compiled into the
// build; tests pass their own to run against the fake service.
struct Settings
{
    QString radioBase; // scheme://host[:port], no path, no trailing slash
    QString catalogueBase; // same form
    QString accountsHost; // host[:port] alone
    QString startPageUrl; // full address

    // The four as addresses; accountsHost, which has no scheme, as http.
    QList<QUrl> serviceUrls() const;

    static Settings fromBuild();
};

// Songs transferred at once unless the user asks for another number (1..16):
// as many as a browser opens connections to one host.
constexpr int defaultJobs = 6;

// The program's name as its window and boxes show it.
QString caption();

// What the user chose and the program keeps for later runs:
// ~/.config/qingfeng-downloader/qingfeng-downloader.ini.
std::unique_ptr<QSettings> keptChoices();

} // namespace Common
