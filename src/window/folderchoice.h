#pragma once

#include <QByteArray>
#include <QString>

// The folder songs go to as the user chose it in the window, kept for later
// runs in the program's settings (~/.config/qingfeng-downloader/).
namespace FolderChoice {

// The folder chosen last, or fallback when none was chosen or it is gone.
QString kept(const QString &fallback);
void keep(const QString &folder);

// Whether songs get tags, covers and playlists, as the window's setting was
// left (on when never set).
bool songTagsKept();
void keepSongTags(bool on);

// Why songs cannot be saved in folder, in a few words for the user; empty when
// they can (a file can be made and removed there).
QString refusal(const QString &folder);

// The window's size and place as it was last closed (QWidget::saveGeometry),
// kept in the same settings; empty when none was kept.
QByteArray keptGeometry();
void keepGeometry(const QByteArray &geometry);

// folder as a user reads it: the home folder as "~".
QString shown(const QString &folder);

} // namespace FolderChoice
