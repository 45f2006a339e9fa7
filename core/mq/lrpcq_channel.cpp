/*
 * Implements the channel's operations and the exported C functions that wrap them. Apart from
 * create and free, each export checks its pointer arguments, takes the write lock, the read lock
 * or both (through LrpcqBothLocks), and calls the matching member. Those members return
 * TQERR_LRPCQ_CLOSED when the ring they need is null. A write either joins a batch that
 * StartWriting opened and FinishWriting publishes, or forms a one-packet batch inside Write. A
 * read leaves its packet taken until FinishReading releases it, while ReadBuffer copies the packet
 * out and releases it at once.
 */
#include "core/mq/lrpcq_channel.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace NS_TqSys {

using NS_TqMQ::COptionalLockGuard;

// Both locks are taken, write first as everywhere else, so that no reader or writer is inside a
// ring while Disconnect deletes it.
LrpcqChannel::~LrpcqChannel() {
  LrpcqBothLocks locks(this);
  Disconnect();
}

// A size out of range is refused and the earlier size is kept.
TqErr LrpcqChannel::SetBufferSize(uint32_t size) {
  if (size < kLrpcqMinBufferSize || size > kLrpcqMaxBufferSize)
    return TQERR_COMMON_WRONG_ARGUMENTS;
  bufferSize_ = size;
  return 0;
}

// Both rings must be non-null, since they are used unchecked. The rings get a pointer to the
// member closedEvent_, so the event is copied in before they are given it.
void LrpcqChannel::Attach(const std::string& name, const std::string& serverName,
                          const platform::NamedEvent& closedEvent, LrpcqRing* writeRing,
                          LrpcqRing* readRing) {
  name_ = name;
  serverName_ = serverName;
  closedEvent_ = closedEvent;
  writeRing_ = writeRing;
  readRing_ = readRing;
  writeRing_->SetClosedEvent(&closedEvent_);
  readRing_->SetClosedEvent(&closedEvent_);
}

// An unconnected channel has an empty name, so a second Disconnect, or the destructor after one,
// does nothing.
void LrpcqChannel::Disconnect() {
  if (name_.empty()) return;
  if (writeRing_) writeRing_->Cancel();
  // The loop walks over the members' addresses so that the members themselves become null. Every
  // later call then returns TQERR_LRPCQ_CLOSED.
  for (LrpcqRing** ring : {&writeRing_, &readRing_}) {
    if (!*ring) continue;
    (*ring)->MarkClosed();
    delete *ring;
    *ring = nullptr;
  }
  // The event is set before it is closed so that the peer's waits wake. A failure here is only
  // logged, and the rest of the teardown still runs.
  if (int err = platform::namedEventSet(&closedEvent_))
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "lrpcq",
                "Couldn't  set close event when channel closed; %r", err);
  platform::namedEventClose(&closedEvent_);
  name_.clear();
  serverName_.clear();
  peerPid_ = 0;
}

// The rings are marked closed but neither deleted nor nulled, so a blocked thread can return
// through them. A later Disconnect still frees them.
void LrpcqChannel::Shutdown() {
  if (name_.empty()) return;
  writeRing_->MarkClosed();
  readRing_->MarkClosed();
  platform::namedEventSet(&closedEvent_);
}

// Every error other than TQERR_LRPCQ_CORRUPTED passes through unchanged.
TqErr LrpcqChannel::Checked(TqErr err) {
  if (err == TQERR_LRPCQ_CORRUPTED) {
    if (writeRing_) writeRing_->MarkClosed();
    if (readRing_) readRing_->MarkClosed();
    platform::namedEventSet(&closedEvent_);
  }
  return err;
}

TqErr LrpcqChannel::StartWriting() {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  return writeRing_->StartBatch();
}

TqErr LrpcqChannel::Write(const void* data, uint32_t size, uint32_t timeoutMs) {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  // An empty packet returns success without touching the ring. This check comes after the ring
  // check, so an unconnected channel still reports closed.
  if (size == 0) return 0;
  // Inside an open batch the packet stays unpublished until FinishWriting.
  if (writeRing_->BatchOpen()) return Checked(writeRing_->Write(data, size, timeoutMs));
  writeRing_->StartBatch();
  TqErr err = writeRing_->Write(data, size, timeoutMs);
  // On failure the one-packet batch is cancelled, so the peer never sees part of it.
  if (err) {
    writeRing_->Cancel();
    return Checked(err);
  }
  return writeRing_->Publish();
}

TqErr LrpcqChannel::FinishWriting() {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  return writeRing_->Publish();
}

TqErr LrpcqChannel::CancelWriting() {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  writeRing_->Cancel();
  return 0;
}

TqErr LrpcqChannel::NeedReadEventSignal(int on) {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  writeRing_->SetWriterWaiting(on);
  return 0;
}

TqErr LrpcqChannel::GetWriteWaitHandle(platform::NamedEvent** handle) {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  *handle = writeRing_->dataReadEvent();
  return 0;
}

// The event belongs to the channel itself, yet an unconnected channel still answers closed,
// because the write ring is checked first.
TqErr LrpcqChannel::GetClosedWaitHandle(platform::NamedEvent** handle) {
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  *handle = &closedEvent_;
  return 0;
}

TqErr LrpcqChannel::SetPeerAliveTimeout(uint32_t ms) {
  // The log line comes before the ring check, so it appears even when the call fails as closed.
  TQLOG_GATED(TqLogInfoEx, "lrpcq", "Peer alive timeout check has been set to %u", ms);
  if (!writeRing_) return TQERR_LRPCQ_CLOSED;
  writeRing_->SetPeerAliveTimeout(ms);
  return 0;
}

TqErr LrpcqChannel::Read(const void** data, uint32_t* size, uint32_t timeoutMs) {
  if (!readRing_) return TQERR_LRPCQ_CLOSED;
  // The packet stays taken in the ring until FinishReading calls Release.
  return Checked(readRing_->Read(data, size, timeoutMs));
}

TqErr LrpcqChannel::FinishReading() {
  if (!readRing_) return TQERR_LRPCQ_CLOSED;
  return readRing_->Release();
}

TqErr LrpcqChannel::ReadBuffer(void* buffer, uint32_t* size, uint32_t timeoutMs) {
  if (!readRing_) return TQERR_LRPCQ_CLOSED;
  const void* data;
  uint32_t packetSize;
  TqErr err = Checked(readRing_->Read(&data, &packetSize, timeoutMs));
  if (err) return err;
  // Example: a 10-byte packet read with *size 4 sets *size to 10. Untake puts the packet back, so
  // a retry with *size 10 gets the same packet.
  if (*size < packetSize) {
    *size = packetSize;
    readRing_->Untake();
    return TQERR_COMMON_REAL_SIZE_RETURNED;
  }
  std::memcpy(buffer, data, packetSize);
  *size = packetSize;
  return readRing_->Release();
}

TqErr LrpcqChannel::GetReadWaitHandle(platform::NamedEvent** handle) {
  if (!readRing_) return TQERR_LRPCQ_CLOSED;
  *handle = readRing_->dataWrittenEvent();
  return 0;
}

}  // namespace NS_TqSys

using NS_TqSys::LrpcqBothLocks;
using NS_TqSys::NS_TqMQ::COptionalLockGuard;

extern "C" TQSYS_API TqErr TqLRPCQCreate(LrpcqChannel** channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  *channel = new (std::nothrow) LrpcqChannel();
  return *channel ? 0 : TQERR_COMMON_NO_MEMORY;
}

extern "C" TQSYS_API TqErr TqLRPCQFree(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The destructor disconnects under both locks.
  delete channel;
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQSetBufferSize(LrpcqChannel* channel, uint32_t size) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  // bufferSize_ is changed only under both locks, so either lock alone is enough to read it.
  LrpcqBothLocks locks(channel);
  return channel->SetBufferSize(size);
}

extern "C" TQSYS_API TqErr TqLRPCQDisconnect(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  LrpcqBothLocks locks(channel);
  channel->Disconnect();
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQStartWriting(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Write-side exports take only the write lock, so a thread reading the same channel is not
  // blocked.
  COptionalLockGuard lock(channel->writeLock());
  return channel->StartWriting();
}

extern "C" TQSYS_API TqErr TqLRPCQWrite(LrpcqChannel* channel, const void* data, uint32_t size,
                                        uint32_t timeout) {
  if (!channel || !data) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->Write(data, size, timeout);
}

extern "C" TQSYS_API TqErr TqLRPCQFinishWriting(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->FinishWriting();
}

extern "C" TQSYS_API TqErr TqLRPCQCancelWriting(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->CancelWriting();
}

extern "C" TQSYS_API TqErr TqLRPCQWriterNeedReadEventSignal(LrpcqChannel* channel, int on) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->NeedReadEventSignal(on);
}

extern "C" TQSYS_API TqErr TqLRPCQRead(LrpcqChannel* channel, const void** data, uint32_t* size,
                                       uint32_t timeout) {
  if (!channel || !data || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->readLock());
  return channel->Read(data, size, timeout);
}

extern "C" TQSYS_API TqErr TqLRPCQFinishReading(LrpcqChannel* channel) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->readLock());
  return channel->FinishReading();
}

extern "C" TQSYS_API TqErr TqLRPCQReadBuffer(LrpcqChannel* channel, void* buffer, uint32_t* size,
                                             uint32_t timeout) {
  if (!channel || !buffer || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->readLock());
  return channel->ReadBuffer(buffer, size, timeout);
}

extern "C" TQSYS_API TqErr TqLRPCQGetReadWaitHandle(LrpcqChannel* channel,
                                                    LrpcqWaitHandle* handle) {
  if (!channel || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->readLock());
  return channel->GetReadWaitHandle(handle);
}

extern "C" TQSYS_API TqErr TqLRPCQGetPeerProcessId(LrpcqChannel* channel, uint32_t* pid) {
  if (!channel || !pid) return TQERR_COMMON_WRONG_ARGUMENTS;
  // The read lock is enough here because peerPid_ is changed only under both locks.
  COptionalLockGuard lock(channel->readLock());
  *pid = channel->peerProcessId();
  return 0;
}

extern "C" TQSYS_API TqErr TqLRPCQGetWriteWaitHandle(LrpcqChannel* channel,
                                                     LrpcqWaitHandle* handle) {
  if (!channel || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->GetWriteWaitHandle(handle);
}

extern "C" TQSYS_API TqErr TqLRPCQGetClosedWaitHandle(LrpcqChannel* channel,
                                                      LrpcqWaitHandle* handle) {
  if (!channel || !handle) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->GetClosedWaitHandle(handle);
}

extern "C" TQSYS_API TqErr TqLRPCQSetPeerAliveTimeout(LrpcqChannel* channel, uint32_t ms) {
  if (!channel) return TQERR_COMMON_WRONG_ARGUMENTS;
  COptionalLockGuard lock(channel->writeLock());
  return channel->SetPeerAliveTimeout(ms);
}
