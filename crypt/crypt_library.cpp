#include "crypt/crypt_library.h"

#include <atomic>
#include <mutex>

#include "TqCrypt.h"
#include "crypt/algorithm_table.h"
#include "crypt/openssl_lib.h"
#include "crypt/random_pool.h"
#include "platform/area.h"

namespace platform {
// The crypto library's private heap is "TqArea: TqCrypt".
const char* AreaModuleName() { return "TqCrypt"; }
}  // namespace platform

namespace NS_TqCrypt {
namespace {

// Start levels: how far the last start-up got; clean-up undoes by level.
constexpr int kLevelTable = 100;  // OpenSSL algorithms loaded, table linked
constexpr int kLevelLocks = 200;
constexpr int kLevelPool = 300;   // random pool set up; self-tests run

std::atomic<int32_t> startCount{0};  // start-ups not yet matched by a clean-up

// Held by a start-up and by the last clean-up for their whole work, so that a gate arriving
// meanwhile waits for the outcome.
std::mutex globalMutex;
std::atomic<bool> alive{false};  // written under globalMutex; the gate's fast path reads it
int level = 0;                   // guarded by globalMutex

TqErr (*selfTests)() = runAlgorithmSelfTests;  // guarded by globalMutex

// Undoes a start-up by level. globalMutex held.
void tearDown() {
  alive.store(false, std::memory_order_release);
  if (level >= kLevelPool) poolRelease();
  level = 0;
}

// Takes one start-up back; the count never drops below 0.
bool takeBackOne() {
  int32_t c = startCount.load();
  do {
    if (c <= 0) return false;
  } while (!startCount.compare_exchange_weak(c, c - 1));
  return true;
}

}  // namespace

TqErr passGate() {
  if (alive.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> guard(globalMutex);
  return alive.load(std::memory_order_relaxed) ? 0 : TQERR_CRYPT_NOT_INITED;
}

void setSelfTestsForTesting(TqErr (*run)()) {
  std::lock_guard<std::mutex> guard(globalMutex);
  selfTests = run != nullptr ? run : runAlgorithmSelfTests;
}

}  // namespace NS_TqCrypt

using namespace NS_TqCrypt;

extern "C" TQCRYPT_API TqErr TqCryptStartup(void) {
  if (startCount.fetch_add(1) + 1 != 1) return 0;
  std::lock_guard<std::mutex> guard(globalMutex);
  if (alive.load()) {
    // Still set up from a start whose clean-up did not tear it down.
    takeBackOne();
    return TQERR_COMMON_ALREADY_INITIALIZED;
  }
  TqErr err = 0;
  level = kLevelTable;
  if (!loadOpenSslAlgorithms()) {
    err = TQERR_CRYPT_ERROR;
  } else {
    linkAlgorithmTable();
    level = kLevelLocks;
    err = poolSetUp();
    if (err == 0) {
      level = kLevelPool;
      err = selfTests();
    }
  }
  if (err != 0) {
    // A failed start-up leaves nothing behind, its count included, so the next one starts
    // afresh.
    tearDown();
    takeBackOne();
    return err;
  }
  alive.store(true, std::memory_order_release);
  return 0;
}

extern "C" TQCRYPT_API TqErr TqCryptCleanup(void) {
  int32_t c = startCount.load();
  do {
    if (c <= 0) return TQERR_COMMON_NOT_INITIALIZED;
  } while (!startCount.compare_exchange_weak(c, c - 1));
  if (c - 1 != 0) return 0;
  std::lock_guard<std::mutex> guard(globalMutex);
  tearDown();
  return 0;
}

extern "C" TQCRYPT_API TqErr TqCryptThreadStartup(void) { return passGate(); }

extern "C" TQCRYPT_API TqErr TqCryptThreadCleanup(void) { return passGate(); }

extern "C" TQCRYPT_API TqErr TqCryptMemAlloc(void** block, uint32_t size) {
  if (block == nullptr) return TQERR_COMMON_WRONG_ARGUMENTS;
  // A block of 0 bytes is still a valid, distinct block.
  *block = platform::areaCalloc(1, size != 0 ? size : 1);
  return *block != nullptr ? 0 : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQCRYPT_API TqErr TqCryptMemFree(void* block) {
  platform::areaFree(block);
  return 0;
}
