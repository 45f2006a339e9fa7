// Work kept on the thread that handles an event. A thread that handles an event (a pool
// thread with a readiness report or a task, the dedicated thread with a call, a local link's
// read thread with a packet) opens a KeepWorkScope; inside it, follow-up work (a link's posted
// sends, a message routed to this router itself) may be kept for that same thread instead of
// waking another one for it. The thread runs what it kept at points where it holds no lock:
// where a link's receive loop hands up a chunk (RunKeptWork) and at the latest when the
// outermost scope closes. So a message received, routed and sent on stays on the one thread
// that saw it arrive, without a wake-up or a context switch.
//
// The router core (the task pool, the links) and the modules share this one mechanism; the
// task pool's names for it are iocp::CIocp::DeferOnThisThread, KeepsWork, RunDeferred and
// iocp::CKeepWork (router/core/engine/iocp.h). Every list and flag here is the calling
// thread's own.
#pragma once

#include "common/router_module.h"

namespace tq {

using KeptRun = void (*)(IIocpTask* task);

// How a kept run stands to what comes after it on the link whose event is handled. A run in
// order must be done before that link's next bytes are handled (it carries one of its
// messages on); a run at any time only empties a queue that already holds its messages in
// order (a link's drain), so the link's next bytes may be handled meanwhile, on another thread.
enum class KeptOrder { kInOrder, kAnyTime };

// Inside a scope that keeps: keeps the task (with a reference) for this thread, which calls
// run(task) once with no lock held when the event at hand is done, then releases it. False
// elsewhere, where the caller hands the work on instead.
bool KeepWorkOnThisThread(IIocpTask* task, KeptRun run, KeptOrder order = KeptOrder::kInOrder);
// True inside a scope that keeps work.
bool ThreadKeepsWork();
// True when nothing this thread kept and has not yet run is in order (so also when it kept
// nothing).
bool KeptWorkMayRunLate();
// Runs what this thread kept so far, in the order kept, and what those runs keep in turn.
// The caller holds no lock. Outside a keeping scope, and inside a run, it does nothing.
void RunKeptWork();

// The scope of an event's handling on this thread. KeepWorkScope(true) lets the thread keep
// work (nested scopes join the outermost, which runs what is left when it closes);
// KeepWorkScope(false) stops keeping until it closes, for code that waits inside an event's
// handling while it handles others (a pump of the dedicated calls): what those keep could not
// run before the wait ends, so they hand it off. Closing restores the state before.
class KeepWorkScope {
 public:
  explicit KeepWorkScope(bool keep);
  ~KeepWorkScope();
  KeepWorkScope(const KeepWorkScope&) = delete;
  KeepWorkScope& operator=(const KeepWorkScope&) = delete;

 private:
  int savedDepth_;
};

}  // namespace tq
