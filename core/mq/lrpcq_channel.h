// LrpcqChannel: the object behind a local-queue channel handle. A connected channel holds the
// channel's closed event (manual-reset, set by whichever side closes) and two rings
// (lrpcq_ring.h): the client writes "<name>_WriteBuf" and reads "<name>_ReadBuf", a channel
// that a server opened has them the other way round. Connecting (the client's handshake) and
// the server's side live in lrpcq_server.cpp; they hand a finished set of objects to Attach.
//
// Locks: the write lock serialises the write side (batches, the write and closed wait
// handles, the peer-alive time), the read lock the read side; both are recursive. Attach and
// Disconnect need both, taken write lock first. Members marked "both" are changed only under
// both locks, so either lock is enough to read them.
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "core/mq/lrpcq_ring.h"
#include "core/mq/optional_lock.h"
#include "platform/named_event.h"

namespace NS_TqSys {

class LrpcqChannel {
 public:
  LrpcqChannel() = default;
  ~LrpcqChannel();  // disconnects (takes both locks)
  LrpcqChannel(const LrpcqChannel&) = delete;
  LrpcqChannel& operator=(const LrpcqChannel&) = delete;

  NS_TqMQ::COptionalLock& writeLock() { return writeLock_; }
  NS_TqMQ::COptionalLock& readLock() { return readLock_; }

  // Both locks held.
  bool Connected() const { return !name_.empty(); }
  bool HasServerName() const { return !serverName_.empty(); }
  const std::string& name() const { return name_; }
  uint32_t bufferSize() const { return bufferSize_; }
  TqErr SetBufferSize(uint32_t size);
  // Takes over the objects of a finished handshake (the rings are owned from here on).
  void Attach(const std::string& name, const std::string& serverName,
              const platform::NamedEvent& closedEvent, LrpcqRing* writeRing,
              LrpcqRing* readRing);
  void Disconnect();
  // Both locks held: the process id of the client that asked a server for this channel, as
  // the kernel reported the request's writer; 0 on the client's side and while unconnected.
  void SetPeerProcessId(uint32_t pid) { peerPid_ = pid; }
  uint32_t peerProcessId() const { return peerPid_; }
  // Closes the channel for both sides and wakes every wait on it, without taking the locks:
  // a thread blocked in a read or write returns (0x16001) and lets a Disconnect through. The
  // caller makes sure that no Attach or Disconnect runs at the same time.
  void Shutdown();

  // Write side: the write lock held.
  bool HasWriteRing() const { return writeRing_ != nullptr; }
  TqErr StartWriting();
  // Appends to the open batch, or writes and publishes a batch of its own.
  TqErr Write(const void* data, uint32_t size, uint32_t timeoutMs);
  TqErr FinishWriting();
  TqErr CancelWriting();
  TqErr NeedReadEventSignal(int on);
  TqErr GetWriteWaitHandle(platform::NamedEvent** handle);
  TqErr GetClosedWaitHandle(platform::NamedEvent** handle);
  TqErr SetPeerAliveTimeout(uint32_t ms);

  // Read side: the read lock held.
  TqErr Read(const void** data, uint32_t* size, uint32_t timeoutMs);
  TqErr FinishReading();
  TqErr ReadBuffer(void* buffer, uint32_t* size, uint32_t timeoutMs);
  TqErr GetReadWaitHandle(platform::NamedEvent** handle);

 private:
  // A ring found corrupted closes the whole channel, so that the peer stops too.
  TqErr Checked(TqErr err);

  // One cache line each: the writing and the reading thread take them all the time.
  alignas(64) NS_TqMQ::COptionalLock writeLock_{true};
  alignas(64) NS_TqMQ::COptionalLock readLock_{true};
  uint32_t bufferSize_ = kLrpcqDefaultBufferSize;  // both
  std::string name_;                                // both; empty while unconnected
  std::string serverName_;                          // both
  uint32_t peerPid_ = 0;                            // both
  platform::NamedEvent closedEvent_;                // both
  LrpcqRing* writeRing_ = nullptr;                  // both (its use: write lock)
  LrpcqRing* readRing_ = nullptr;                   // both (its use: read lock)
};

// Holds a channel's write lock and then its read lock for a scope.
class LrpcqBothLocks {
 public:
  explicit LrpcqBothLocks(LrpcqChannel* channel)
      : write_(channel->writeLock()), read_(channel->readLock()) {}

 private:
  NS_TqMQ::COptionalLockGuard write_;
  NS_TqMQ::COptionalLockGuard read_;
};

}  // namespace NS_TqSys
