// The protected stream of a router link in stReady. Each direction is cut into frames of F
// bytes (CRC_FRAME_SIZE); after each frame's F-th byte the sender inserts the frame's digest
// (SHA-1, D = 20 bytes, over the frame's plain bytes, never encrypted). Frame bytes are
// encrypted with the session key when the link encrypts; the digests are not.
//
//   | frame 0 (F bytes) | digest 0 (D) | frame 1 (F bytes) | digest 1 (D) | ...
//
// Frames carry no other framing: the first frame starts with the first byte after the
// handshake, and a send that ends inside a frame leaves it open for the next send. With the
// check off the stream is the dispatcher's bytes, encrypted or not. A link to a program of
// this machine passes its bytes unchanged.
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "router/modules/crypto/auth_driver.h"
#include "router/modules/crypto/conn_crypto.h"

namespace NS_RouterAsNs {

namespace {

constexpr const char* kCat = "conn_crypt";
constexpr uint32_t kMaxQueueSend = 11;

// The queue handed to the link by one SendQueue call; what the link leaves in it is released.
class CBytesQueue final : public IBytesPriorProtPtrList {
 public:
  CBytesQueue() = default;
  ~CBytesQueue() { Clear(true); }
  IBytesWLenPriority* Pop(bool) override {
    std::lock_guard<std::mutex> g(lock_);
    if (items_.empty()) return nullptr;
    IBytesWLenPriority* b = items_.front();
    items_.pop_front();
    return b;
  }
  void Clear(bool) override {
    std::lock_guard<std::mutex> g(lock_);
    for (IBytesWLenPriority* b : items_) b->Release();
    items_.clear();
  }
  void Push(IBytesWLenPriority* buffer, bool) override {
    if (!buffer) return;
    buffer->AddRef();
    std::lock_guard<std::mutex> g(lock_);
    items_.push_back(buffer);
  }

 private:
  std::mutex lock_;
  std::deque<IBytesWLenPriority*> items_;
};

}  // namespace

uint32_t CConnCrypto::protectedLength(uint32_t position, uint32_t length, uint32_t frame,
                                      uint32_t digest) {
  uint64_t frames = (static_cast<uint64_t>(position) + length) / frame;
  return static_cast<uint32_t>(length + frames * digest);
}

// The buffer holds length bytes of data and has room for protectedLength of them.
TqErr CConnCrypto::protect(uint8_t* data, uint32_t length) {
  TqErr err = 0;
  if (!send_.hash_ctx) {
    if (send_.encrypt && length > 0) {
      int32_t n = static_cast<int32_t>(length);
      err = TqCryptEncrypt(send_.encrypt_ctx, data, &n);
    }
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat, "Error occured during slicing data; conn_crypt 0x%p",
                  self());
    return err;
  }
  const uint32_t frame = driver_->crc_frame_size;
  const uint32_t digest = send_.digest_size;
  uint64_t frames = (static_cast<uint64_t>(send_.position) + length) / frame;
  // Open the gaps: the data after the k-th frame end moves back by k digests, last part first.
  if (frames > 0) {
    uint64_t firstEnd = frame - send_.position;
    for (uint64_t k = frames; k >= 1; --k) {
      uint64_t from = firstEnd + (k - 1) * frame;
      uint64_t to = k == frames ? length : from + frame;
      if (to > from) std::memmove(data + from + k * digest, data + from, to - from);
    }
  }
  uint8_t* p = data;
  uint32_t remaining = length;
  while (remaining > 0 && !err) {
    uint32_t digestLength = digest;
    if (send_.position == 0)
      err = TqCryptHash(send_.hash_ctx, nullptr, &digestLength, nullptr, 0, TQCRYPT_HASH_START);
    if (err) break;
    uint32_t slice = std::min(frame - send_.position, remaining);
    bool completes = send_.position + slice >= frame;
    if (!completes) {
      err = TqCryptHash(send_.hash_ctx, nullptr, &digestLength, p, static_cast<int32_t>(slice),
                        TQCRYPT_HASH_CONTINUE);
      send_.position += slice;
    } else {
      err = TqCryptHash(send_.hash_ctx, p + slice, &digestLength, p, static_cast<int32_t>(slice),
                        TQCRYPT_HASH_FINISH);
      send_.position = 0;
    }
    if (!err && send_.encrypt) {
      int32_t n = static_cast<int32_t>(slice);
      err = TqCryptEncrypt(send_.encrypt_ctx, p, &n);
    }
    p += slice + (completes ? digest : 0);
    remaining -= slice;
  }
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat, "Error occured during slicing data; conn_crypt 0x%p",
                self());
  return err;
}

TqErr CConnCrypto::protectBuffer(IBytesWLenPriority* buffer) {
  uint32_t length = buffer->GetLength();
  uint32_t frame = send_.hash_ctx ? driver_->crc_frame_size : 0;
  uint32_t total =
      frame ? protectedLength(send_.position, length, frame, send_.digest_size) : length;
  TqErr err = total != length ? buffer->Resize(total) : 0;
  return err ? err : protect(buffer->GetData(), length);
}

TqErr CConnCrypto::SendData(const void* data, uint32_t length, uint8_t priority,
                            ICs* callerLock) {
  handOver(callerLock);
  TqErr err = 0;
  if (state_ != stReady) {
    err = TQERR_MQCRYPT_CONN_NOT_READY;
  } else if (is_local_) {
    return link_->SendCopy(data, length, 0, this);
  } else if ((err = CheckKeyLifetime()) != 0) {
    last_error_ = err;
    reject(false, true);
    return err;
  } else {
    uint32_t frame = send_.hash_ctx ? driver_->crc_frame_size : 0;
    uint32_t total = frame ? protectedLength(send_.position, length, frame, send_.digest_size)
                           : length;
    std::vector<uint8_t> copy(total);
    if (length) std::memcpy(copy.data(), data, length);
    err = protect(copy.data(), length);
    if (!err) return link_->SendCopy(copy.data(), total, priority, this);
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat,
              "Error occured during sending copy of data; conn_crypt 0x%p; state %s(%d)", self(),
              stateName(state_), state_);
  Leave();
  return err;
}

TqErr CConnCrypto::SendBuffer(IBytesWLenPriority* buffer, ICs* callerLock) {
  handOver(callerLock);
  TqErr err = 0;
  if (state_ != stReady) {
    err = TQERR_MQCRYPT_CONN_NOT_READY;
  } else if (!buffer) {
    err = TQERR_COMMON_WRONG_ARGUMENTS;
  } else if (is_local_) {
    return link_->Send(buffer, this);
  } else if ((err = CheckKeyLifetime()) != 0) {
    last_error_ = err;
    reject(false, true);
    return err;
  } else {
    err = protectBuffer(buffer);
    if (!err) return link_->Send(buffer, this);
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat, "Error occured during sending data; conn_crypt 0x%p; state %s(%d)",
              self(), stateName(state_), state_);
  Leave();
  return err;
}

TqErr CConnCrypto::SendQueue(IBytesPriorProtPtrList* queue, ICs* callerLock) {
  handOver(callerLock);
  TqErr err = 0;
  if (state_ != stReady) {
    err = TQERR_MQCRYPT_CONN_NOT_READY;
  } else if (!queue) {
    err = TQERR_COMMON_WRONG_ARGUMENTS;
  } else if (is_local_) {
    return link_->SendQueue(queue, this);
  } else if ((err = CheckKeyLifetime()) != 0) {
    last_error_ = err;
    reject(false, true);
    return err;
  } else {
    CBytesQueue local;
    for (uint32_t i = 0; i < kMaxQueueSend && !err; ++i) {
      IBytesWLenPriority* buffer = queue->Pop(true);
      if (!buffer) break;
      err = protectBuffer(buffer);
      if (!err) local.Push(buffer, true);
      buffer->Release();
    }
    if (!err) return link_->SendQueue(&local, this);
  }
  TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat, "Error occured during sending data; conn_crypt 0x%p; state %s(%d)",
              self(), stateName(state_), state_);
  Leave();
  return err;
}

void CConnCrypto::receivePath(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> receiving(recv_.receive_lock);
  ICryptoConnHandler* dispatcher = shareDispatcher();
  if (is_local_) {
    Leave();
    dispatcher->OnDataReceived(data, length, nullptr);
    dispatcher->Release();
    return;
  }
  if (TqErr err = CheckKeyLifetime()) {
    last_error_ = err;
    reject(false, true);
    dispatcher->Release();
    return;
  }
  const int32_t state = state_;
  const uint32_t changes = changes_;
  const bool check = recv_.hash_ctx != nullptr;
  const uint32_t frame = check ? driver_->crc_frame_size : kMaxFrameSize;
  const uint32_t digest = recv_.digest_size;
  uint8_t work[kMaxFrameSize];
  bool used = false;  // work held decrypted bytes
  TqErr err = 0;
  while (length > 0 && !err) {
    uint32_t digestLength = digest;
    if (check && recv_.phase == 1) {
      if (recv_.position == digest) {
        recv_.phase = 0;
        recv_.position = 0;
        if (std::memcmp(recv_.received_digest, recv_.computed_digest, digest) != 0)
          err = TQERR_MQASNS_CRC;
        continue;
      }
      uint32_t n = std::min(digest - recv_.position, length);
      std::memcpy(recv_.received_digest + recv_.position, data, n);
      recv_.position += n;
      data += n;
      length -= n;
      continue;
    }
    if (check && recv_.position == 0)
      err = TqCryptHash(recv_.hash_ctx, nullptr, &digestLength, nullptr, 0, TQCRYPT_HASH_START);
    if (err) break;
    if (check && recv_.position == frame) {
      err = TqCryptHash(recv_.hash_ctx, recv_.computed_digest, &digestLength, nullptr, 0,
                        TQCRYPT_HASH_FINISH);
      recv_.phase = 1;
      recv_.position = 0;
      continue;
    }
    // Only decryption needs the bytes in a buffer of its own: plain bytes go up from the
    // chunk itself, in the same slices.
    uint32_t slice = check ? std::min(frame - recv_.position, length) : std::min(frame, length);
    const uint8_t* plain = data;
    if (recv_.decrypt) {
      std::memcpy(work, data, slice);
      used = true;
      int32_t n = static_cast<int32_t>(slice);
      err = TqCryptDecrypt(recv_.decrypt_ctx, work, &n);
      plain = work;
    }
    data += slice;
    length -= slice;
    if (check) recv_.position += slice;
    if (!err && check)
      err = TqCryptHash(recv_.hash_ctx, nullptr, &digestLength, plain, static_cast<int32_t>(slice),
                        TQCRYPT_HASH_CONTINUE);
    if (err) break;
    Leave();
    dispatcher->OnDataReceived(plain, slice, nullptr);
    Enter();
    if (state_ != state || changes_ != changes) err = TQERR_MQASNS_STATE_CHANGED;
  }
  if (used) NS_RouterCrypto::wipe(work, sizeof work);
  if (err) {
    last_error_ = err;
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kCat, "Error occured during receiving data; conn_crypt 0x%p",
                self());
    reject(false, false);
  } else {
    Leave();
  }
  dispatcher->Release();
}

}  // namespace NS_RouterAsNs
