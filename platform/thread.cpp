#include "platform/thread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/process_info.h"

static_assert(std::is_same<pthread_t, unsigned long>::value, "pthread_t is kept as unsigned long");

namespace platform {
namespace {

// What the starter hands to the new thread. Both hold a reference until each is done with it:
// the starter waits on id for the new thread's kernel id, so the atomic must outlive the new
// thread's notify.
struct StartRecord {
  std::function<void()> body;
  char name[16] = {};
  std::atomic<uint32_t> id{0};
  std::atomic<int> refs{2};

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

void* threadMain(void* p) {
  auto* record = static_cast<StartRecord*>(p);
  if (record->name[0]) pthread_setname_np(pthread_self(), record->name);
  std::function<void()> body = std::move(record->body);
  uint32_t id = currentThreadId();
  record->id.store(id, std::memory_order_release);
  record->id.notify_one();
  record->release();
  body();
  return nullptr;
}

}  // namespace

Thread::~Thread() { detach(); }

int Thread::start(const char* name, std::function<void()> body) {
  if (attached_) return EBUSY;
  auto* record = new (std::nothrow) StartRecord;
  if (!record) return ENOMEM;
  record->body = std::move(body);
  if (name) std::strncpy(record->name, name, sizeof record->name - 1);
  pthread_t t;
  int rc = pthread_create(&t, nullptr, &threadMain, record);
  if (rc != 0) {
    delete record;
    return rc;
  }
  handle_ = t;
  attached_ = true;
  uint32_t id;
  while ((id = record->id.load(std::memory_order_acquire)) == 0) record->id.wait(0);
  id_.store(id, std::memory_order_release);
  record->release();
  return 0;
}

bool Thread::join(uint32_t timeoutMs) {
  if (!attached_) return true;
  int rc;
  if (timeoutMs == kWaitInfinite) {
    rc = pthread_join(handle_, nullptr);
  } else {
    // pthread_timedjoin_np takes a CLOCK_REALTIME deadline.
    struct timespec deadline = deadlineAfterMs(CLOCK_REALTIME, timeoutMs);
    do {
      rc = pthread_timedjoin_np(handle_, nullptr, &deadline);
    } while (rc == EINTR);
  }
  if (rc != 0) {
    errno = rc;
    return false;
  }
  attached_ = false;
  return true;
}

void Thread::detach() {
  if (!attached_) return;
  pthread_detach(handle_);
  attached_ = false;
}

bool Thread::joinOrDetach(uint32_t timeoutMs) {
  if (join(timeoutMs)) return true;
  detach();
  return false;
}

}  // namespace platform
