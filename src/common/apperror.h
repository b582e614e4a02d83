#pragma once

#include <QString>

#include <exception>

namespace Common {

// Numbers of the errors this program reports in its error box.
enum ErrorNumber {
    NetworkError = 1001, // a request could not be completed
    InvalidJson = 1002, // the playlist is not JSON
    JsonNotObject = 1003, // the playlist's top level is not an object
    SongListMissing = 1004, // the playlist has no "song" array
    FolderNotCreated = 1005, // a folder could not be created
    PageUnreadable = 1006, // the browser's page could not be read
    BadCharset = 1007, // an unknown character set was named
    UnexpectedError = 1099, // anything else that reached a handler's boundary
};

// The error raised inside one handler's call tree and caught at its boundary
// (see handlerguard.h), where it is shown with its number and description.
class AppError : public std::exception
{
public:
    AppError(int number, QString description);

    int number() const noexcept { return m_number; }
    const QString &description() const noexcept { return m_description; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    int m_number;
    QString m_description;
    QByteArray m_utf8;
};

} // namespace Common
