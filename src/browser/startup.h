#pragma once

class QObject;
class QString;
class QWebEngineProfile;

namespace Browser {

// Process settings the browser engine needs; call before QApplication exists.
// Chromium's sandbox does not run as root, and switching it off is the user's
// choice, not ours: as root without QTWEBENGINE_DISABLE_SANDBOX set this writes
// one line to stderr and returns false, and the program must not start.
bool prepareEnvironment();

// The embedded browser's profile, kept on disk in storagePath so the sign-in
// survives a restart.
QWebEngineProfile *makeBrowserProfile(const QString &storagePath, QObject *parent);

// Where the program keeps that profile: under the user's data folder.
QString browserStoragePath();

} // namespace Browser
