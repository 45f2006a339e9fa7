// The allocator of the links' IOCP keys 1 .. max (a link's key is its cell in the connection
// manager plus 1, and the key its socket readiness arrives with).
//
// While fewer than max keys have been given out since the pool was last empty, keys are
// handed out in rising order and a freed key is not reused (a late packet of a closed link
// finds no link rather than its successor). Once the high-water mark reached max, the walk
// over the keys in use from the last key given out finds the next free one; after every key
// has gone the numbering starts again at 1.
//
// Its own lock; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "TqSys.h"

namespace conn {

class CKeyPool {
 public:
  explicit CKeyPool(uint32_t max = 2000) : max_(max) {}
  // 0 and *key, or 0x2014 CONN:NO_FREE_KEYS.
  TqErr Get(uint32_t* key);
  void Free(uint32_t key);
  size_t InUse();

 private:
  std::mutex lock_;
  uint32_t max_;
  uint32_t highWater_ = 0;     // lock_
  std::set<uint32_t> used_;    // lock_
  uint32_t cursor_ = 0;        // lock_; valid when cursorValid_
  bool cursorValid_ = false;   // lock_
};

}  // namespace conn
