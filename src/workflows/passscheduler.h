#pragma once

#include "songs/songslots.h"
#include "workflows/pass.h"

#include <QObject>

#include <memory>
#include <vector>

namespace Service {
struct Transport;
} // namespace Service

namespace Workflows {

// Runs the program's passes side by side over its one SongSlots: at most
// jobs() songs in flight whichever passes they belong to, a server's "busy"
// halving them for every pass until no pass is left. passEnded() comes from
// the event loop after the pass finished, so nothing a front end does then
// (a box) holds the pass or the others; the pass is deleted soon after it, and
// with the scheduler at the latest.
class PassScheduler : public QObject
{
    Q_OBJECT
public:
    PassScheduler(const Service::Transport &transport, int jobs);
    ~PassScheduler() override;

    Songs::SongSlots &songSlots() { return m_slots; }
    int jobs() const { return m_jobs; }
    // Takes effect now when no pass runs, else once none does.
    void setJobs(int jobs);

    // Starts pass and keeps it until it has ended.
    Pass *run(std::unique_ptr<Pass> pass);

    int running(Pass::Kind kind) const;
    bool anyPass() const { return !m_passes.empty(); }

signals:
    void passStarted(Workflows::Pass *pass);
    // count more songs are known, of any pass.
    void songsKnown(int count);
    void passEnded(Workflows::Pass *pass);
    // A pass began or ended: what the front ends enable follows running().
    void stateChanged();

private:
    void ended(Pass *pass);

    Songs::SongSlots m_slots;
    int m_jobs;
    std::vector<std::unique_ptr<Pass>> m_passes;
    std::vector<std::unique_ptr<Pass>> m_ended;
};

} // namespace Workflows
