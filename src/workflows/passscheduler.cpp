#include "workflows/passscheduler.h"

#include <algorithm>

namespace Workflows {

PassScheduler::PassScheduler(const Service::Transport &transport, int jobs)
    : m_slots(transport, jobs), m_jobs(std::max(1, jobs))
{ }

PassScheduler::~PassScheduler()
{
    // Their songs go with the slots; nobody hears of their end any more.
    for (const auto &pass : m_passes)
        pass->disconnect(this);
    m_ended.clear();
    m_passes.clear();
}

void PassScheduler::setJobs(int jobs)
{
    m_jobs = std::max(1, jobs);
    if (m_passes.empty())
        m_slots.setLimit(m_jobs);
}

Pass *PassScheduler::run(std::unique_ptr<Pass> pass)
{
    Pass *started = pass.get();
    // A pass that begins alone begins with every slot, whatever a busy server
    // said to the ones before.
    if (m_passes.empty())
        m_slots.setLimit(m_jobs);
    m_passes.push_back(std::move(pass));
    connect(started, &Pass::songsKnown, this, &PassScheduler::songsKnown);
    connect(
        started, &Pass::finished, this,
        [this, started] {
            QMetaObject::invokeMethod(
                this, [this, started] { ended(started); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    emit passStarted(started);
    emit stateChanged();
    started->start();
    return started;
}

int PassScheduler::running(Pass::Kind kind) const
{
    return int(std::count_if(m_passes.begin(), m_passes.end(),
                             [kind](const auto &pass) { return pass->kind() == kind; }));
}

void PassScheduler::ended(Pass *pass)
{
    const auto it = std::find_if(m_passes.begin(), m_passes.end(),
                                 [pass](const auto &p) { return p.get() == pass; });
    if (it == m_passes.end())
        return;
    std::unique_ptr<Pass> gone = std::move(*it);
    m_passes.erase(it);
    gone->disconnect(this);
    // With no pass left, what a busy server said is over, and jobs set meanwhile hold.
    if (m_passes.empty())
        m_slots.setLimit(m_jobs);
    emit stateChanged();
    emit passEnded(gone.get());
    // Out of its own signals, and never after the scheduler: what it holds
    // (replies of the network manager) must not outlive the session.
    m_ended.push_back(std::move(gone));
    QMetaObject::invokeMethod(
        this, [this] { m_ended.clear(); }, Qt::QueuedConnection);
}

} // namespace Workflows
