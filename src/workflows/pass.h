#pragma once

#include "common/apperror.h"
#include "songs/songslots.h"

#include <QObject>

#include <optional>

namespace Songs {
class FolderLook;
} // namespace Songs

namespace Workflows {

// A download pass as a job: it starts, reports through signals and ends once
// with how it ended. Nothing in it waits: it goes on from the events of its
// requests and songs.
class Pass : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Album, Liked };
    enum class Ending {
        Done, // went through to its end (songs may have failed)
        Stopped, // a stop or the program's end came first
        Failed, // an error ended it: error() says which
    };

    explicit Pass(Kind kind) : m_kind(kind) { }

    Kind kind() const { return m_kind; }
    // May finish at once.
    virtual void start() = 0;

    bool isFinished() const { return m_finished; }
    Ending ending() const { return m_ending; }
    const std::optional<Common::AppError> &error() const { return m_error; }

    // Songs it has taken up so far, and of those the ones that ended each way.
    int songsTaken() const { return m_taken; }
    int songsFailed() const { return m_failed; }
    int songsStopped() const { return m_stopped; }

signals:
    // count more songs of this pass are known (each song once).
    void songsKnown(int count);
    // The pass begins its first look at the folder its songs go to; it goes
    // on when look has finished.
    void folderLookStarted(Songs::FolderLook *look);
    void finished();

protected:
    void finish(Ending ending, std::optional<Common::AppError> error = std::nullopt)
    {
        if (m_finished)
            return;
        m_finished = true;
        m_ending = ending;
        m_error = std::move(error);
        emit finished();
    }

    // A song is taken up and starts: the Done its slot calls, which counts how
    // it ended and then calls ended().
    Songs::SongSlots::Done songTaken(std::function<void()> ended)
    {
        ++m_taken;
        ++m_inFlight;
        return [this, ended = std::move(ended)](Songs::SongEnd end) {
            --m_inFlight;
            if (end == Songs::SongEnd::Failed)
                ++m_failed;
            else if (end == Songs::SongEnd::Stopped)
                ++m_stopped;
            ended();
        };
    }

    int m_taken = 0;
    int m_failed = 0;
    int m_stopped = 0;
    int m_inFlight = 0; // songs started and not yet ended

private:
    const Kind m_kind;
    bool m_finished = false;
    Ending m_ending = Ending::Done;
    std::optional<Common::AppError> m_error;
};

} // namespace Workflows
