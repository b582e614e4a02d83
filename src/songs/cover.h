#pragma once

#include <QByteArray>
#include <QString>

namespace ModXmlHttp {

struct Transport;

// An album's cover as its picture address gave it.
struct Cover
{
    QByteArray bytes; // a JPEG or PNG image; empty when there is none
    QString failure; // why there is none, for the one line that says so

    bool isEmpty() const { return bytes.isEmpty(); }
    // "cover.jpg" or "cover.png", as the image is.
    QString fileName() const;
};

// More than any album cover; a bigger answer is not one.
constexpr qint64 maxCoverBytes = 10 * 1024 * 1024;

// Fetches the picture at address (http or https only), following redirects
// hop by hop as songs do, with no cookie on any hop: a cover is public, and the
// picture's host need not be the service's. Only a 2xx answer of at most
// maxCoverBytes that is a JPEG or PNG by its first bytes is a cover. Waits
// like fetchPlaylist, the window processing its events meanwhile; never throws.
Cover fetchCover(const Transport &transport, const QString &address);

// Saves the cover into folder as cover.jpg or cover.png, under a temporary
// name renamed into place; false when it could not be written.
bool saveCover(const Cover &cover, const QString &folder);

} // namespace ModXmlHttp
