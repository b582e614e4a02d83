#pragma once

class QObject;
class QString;
class QWebEngineProfile;

namespace Startup {

// Process settings the browser engine needs; call before QApplication exists.
// Chromium will not start as root with its sandbox on, so only then is the
// sandbox switched off (unless the user already chose either way).
void prepareEnvironment();

// The embedded browser's profile, kept on disk in storagePath so the sign-in
// survives a restart.
QWebEngineProfile *makeBrowserProfile(const QString &storagePath, QObject *parent);

// Where the program keeps that profile: under the user's data folder.
QString browserStoragePath();

} // namespace Startup
