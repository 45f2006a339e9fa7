/*
 * Get and Free share one lock, one ordered set of keys in use and a cursor at the last key given
 * out. Get first raises the high-water mark, then searches for gaps from the cursor, and Free
 * keeps the cursor on a key that is still in the set.
 */
#include "router/core/links/key_pool.h"

namespace conn {

TqErr CKeyPool::Get(uint32_t* key) {
  std::lock_guard<std::mutex> g(lock_);
  uint32_t k = 0;
  if (highWater_ < max_) {
    k = ++highWater_;
  } else if (!used_.empty()) {
    auto it = cursorValid_ ? used_.find(cursor_) : used_.begin();
    if (it == used_.end()) it = used_.begin();
    // The walk moves up from the cursor until the key after cur is missing, and at the top it
    // wraps to 1 when 1 is free; for example, keys {1,2,3,5} with cursor 2 step to 3 and then
    // yield 4. The loop is bounded by the set's size, so a full set leaves k at 0.
    for (size_t steps = 0; steps < used_.size() && k == 0; ++steps) {
      uint32_t cur = *it;
      auto next = std::next(it);
      if (next == used_.end()) {
        if (cur < max_) {
          k = cur + 1;
          highWater_ = k;
        } else if (*used_.begin() != 1) {
          k = 1;
        } else {
          it = used_.begin();
        }
      } else if (*next != cur + 1) {
        k = cur + 1;
      } else {
        it = next;
      }
    }
  } else {
    k = highWater_ = 1;
  }
  if (k == 0) return TQERR_CONN_NO_FREE_KEYS;
  used_.insert(k);
  cursor_ = k;
  cursorValid_ = true;
  *key = k;
  return 0;
}

void CKeyPool::Free(uint32_t key) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = used_.find(key);
  if (it == used_.end()) return;
  // The cursor moves down to the key below the freed one, so it stays a member and the next walk
  // finds the freed key as a gap; for example, freeing cursor 5 leaves the cursor at 4.
  if (cursorValid_ && cursor_ == key) {
    if (it == used_.begin()) {
      cursorValid_ = false;
    } else {
      cursor_ = *std::prev(it);
    }
  }
  used_.erase(it);
  if (used_.empty()) {
    highWater_ = 0;
    cursorValid_ = false;
  }
}

size_t CKeyPool::InUse() {
  std::lock_guard<std::mutex> g(lock_);
  return used_.size();
}

}  // namespace conn
