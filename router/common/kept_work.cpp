#include "router/common/kept_work.h"

#include <vector>

namespace tq {
namespace {

// The work a thread kept for itself: only that thread touches its list. t_keepDepth counts
// the open keeping scopes (0: the thread does not keep; -1: a KeepWorkScope(false) stopped it).
struct Kept {
  IIocpTask* task;  // one reference
  KeptRun run;
  KeptOrder order;
};
thread_local std::vector<Kept> t_kept;
thread_local size_t t_inOrder = 0;  // kept runs in order not yet run
thread_local bool t_runningKept = false;
thread_local int t_keepDepth = 0;

}  // namespace

bool ThreadKeepsWork() { return t_keepDepth > 0; }

bool KeepWorkOnThisThread(IIocpTask* task, KeptRun run, KeptOrder order) {
  if (t_keepDepth <= 0) return false;
  task->AddRef();
  t_kept.push_back(Kept{task, run, order});
  if (order == KeptOrder::kInOrder) ++t_inOrder;
  return true;
}

bool KeptWorkMayRunLate() { return t_inOrder == 0; }

void RunKeptWork() {
  // A run may keep more work (it is taken in the same loop) or, deep in a link's close, reach
  // a receive loop that calls here again: that inner call leaves the work to this loop.
  if (t_runningKept || t_keepDepth <= 0) return;
  t_runningKept = true;
  for (size_t i = 0; i < t_kept.size(); ++i) {
    Kept k = t_kept[i];
    k.run(k.task);
    k.task->Release();
    if (k.order == KeptOrder::kInOrder) --t_inOrder;
  }
  t_kept.clear();
  t_runningKept = false;
}

// A keeping scope inside a stopped one stays stopped: the work kept before the stop belongs
// to the outer scope, which runs it once the wait is over.
KeepWorkScope::KeepWorkScope(bool keep) : savedDepth_(t_keepDepth) {
  t_keepDepth = keep && savedDepth_ >= 0 ? savedDepth_ + 1 : -1;
}

KeepWorkScope::~KeepWorkScope() {
  if (t_keepDepth == 1 && savedDepth_ == 0) RunKeptWork();
  t_keepDepth = savedDepth_;
}

}  // namespace tq
