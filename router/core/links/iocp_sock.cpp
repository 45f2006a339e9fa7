#include "router/core/links/iocp_sock.h"

#include <arpa/inet.h>
#include <errno.h>

#include <cstring>
#include <string>

#include "platform/area.h"
#include "platform/socket.h"
#include "router/core/links/link_services.h"

namespace conn {

// ------------------------------------------------------------------------------ CBaseSock

CBaseSock::~CBaseSock() {
  if (sock_ != -1) platform::socketClose(sock_);
  sock_ = -1;
}

void CBaseSock::Close(uint32_t how) {
  if (sock_ == -1) return;
  if (how == 1 || how == 2)
    platform::socketShutdownHalf(sock_, static_cast<int>(how));
  else if (how != 0)
    platform::socketShutdownHalf(sock_, 3);
  platform::socketClose(sock_);
  TQLOG_GATED0(TqLogInfoEx, "sockbase", "Socket closed;sock 0x%X", sock_);
  sock_ = -1;
}

TqErr CBaseSock::Bind(int sock, uint32_t port) {
  return platform::socketBindAny(sock, static_cast<uint16_t>(port)) == 0 ? 0
                                                                        : TQERR_CONN_SOCK_BIND;
}

TqErr CBaseSock::MakeAddr(uint32_t port, const char* host, sockaddr_in* out) {
  std::string name = host ? host : "";
  if (port == 0) {
    size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
      port = static_cast<uint32_t>(strtoul(name.c_str() + colon + 1, nullptr, 10));
      name.resize(colon);
    }
  }
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  uint32_t address = 0;
  if (platform::resolveIPv4(name.c_str(), &address) != 0) {
    errno = EINVAL;
    return TQERR_CONN_SOCK_MAKEADDR;
  }
  out->sin_addr.s_addr = address;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return 0;
}

// ------------------------------------------------------------------------------ CIocpSock

CIocpSock::CIocpSock(uint32_t recvBufSize, int sock, uint32_t sendMaxBytes)
    : CBaseSock(sock), recvSize_(recvBufSize ? recvBufSize : 1) {
  recvBuf_ = static_cast<uint8_t*>(platform::areaMalloc(recvSize_));
  maxSendBytes_ = sendMaxBytes ? sendMaxBytes : SendMaxBytesFromIni();
}

uint32_t CIocpSock::SendMaxBytesFromIni() {
  uint32_t bytes = static_cast<uint32_t>(RouterIniInt("mq_send_max_bufsize", 1024)) * 1024u;
  return bytes ? bytes : 1024u * 1024u;
}

CIocpSock::~CIocpSock() {
  for (IBytesWLenPriority* b : sending_) b->Release();
  sending_.clear();
  queueClear();
  platform::areaFree(recvBuf_);
}

void CIocpSock::Close(uint32_t how) {
  Enter();
  closed_ = false;
  for (IBytesWLenPriority* b : sending_) b->Release();
  sending_.clear();
  sendOffset_ = 0;
  sendingBytes_ = 0;
  sendInFlight_ = false;
  sendDone_ = 0;
  queueClear();
  recvPending_ = false;
  recvSuspended_ = false;
  recvAgain_ = false;
  // A thread still inside the receive loop or a write finds the socket gone and ends there.
  int old = sock_;
  CBaseSock::Close(how);
  TQLOG_GATED(TqLogInfoEx, "conn", "IOSocket closed;sock 0x%p", reinterpret_cast<void*>(static_cast<intptr_t>(old)));
  Leave();
}

void CIocpSock::MarkClosed() {
  closed_ = true;
  queue_.lock.Enter();
  queue_.open = false;
  queue_.lock.Leave();
}

void CIocpSock::RetireIdleIo() {
  if (recvPending_ && !recvRunning_) {
    recvPending_ = false;
    outstanding_.fetch_sub(1);
  }
  if (sendInFlight_) {
    sendInFlight_ = false;
    sendDone_ = 0;
    outstanding_.fetch_sub(1);
  }
}

// ----------------------------------------------------------------------------- send queue

bool CIocpSock::QueuePut(IBytesWLenPriority* buffer) {
  CCSGuard g(&queue_.lock);
  if (!queue_.open) return false;
  buffer->AddRef();
  putLocked(buffer);
  return true;
}

bool CIocpSock::QueuePutFrom(IBytesPriorProtPtrList* list, uint32_t* moved) {
  *moved = 0;
  IBytesWLenPriority* b = list->Pop(true);
  if (!b) return true;
  CCSGuard g(&queue_.lock);
  if (!queue_.open) {
    b->Release();
    return false;
  }
  // The list's lock is a leaf: it is never held while another lock is taken.
  do {
    putLocked(b);
    ++*moved;
  } while ((b = list->Pop(true)) != nullptr);
  return true;
}

// Queue lock held; takes the caller's reference.
void CIocpSock::putLocked(IBytesWLenPriority* buffer) {
  uint32_t len = buffer->GetLength();
  if (len == 0) {
    TQLOG_GATED(TqLogWarningEx, "conn",
                "Send data with zero length skipped in IOSocket;queue 0x%p;idata 0x%p;data 0x%p",
                static_cast<void*>(&queue_), static_cast<void*>(buffer),
                static_cast<void*>(buffer->GetData()));
    buffer->Release();
    return;
  }
  // The levels are guarded by the queue lock: their own is not taken.
  queue_.levels[kQueueLevel].Push(false, buffer);
  ++queue_.count;
  queue_.bytes += len;
  if (queue_.count % 100 == 0)
    TQLOG_GATED(TqLogInfoEx, "conn", "IOSocket 0x%p send queue size is %P", OwnerForLog(),
                static_cast<uint64_t>(queue_.count));
  if (queue_.lowest > kQueueLevel) queue_.lowest = kQueueLevel;
  TQLOG_GATED0(TqLogInfoEx, "conn",
               "Data added to IOSocket send queue;queue 0x%p;idata 0x%p;data 0x%p;len %u;priority %u",
               static_cast<void*>(&queue_), static_cast<void*>(buffer),
               static_cast<void*>(buffer->GetData()), len, kQueueLevel);
}

// Queue lock held.
IBytesWLenPriority* CIocpSock::takeLocked() {
  for (uint32_t level = queue_.lowest; level < kLevels; ++level) {
    IBytesWLenPriority* b = queue_.levels[level].Pop(false);
    if (!b) continue;
    queue_.lowest = level;
    --queue_.count;
    queue_.bytes -= b->GetLength();
    if (queue_.count % 100 == 0 && queue_.count != 0)
      TQLOG_GATED(TqLogInfoEx, "conn", "IOSocket 0x%p send queue size is %P", OwnerForLog(),
                  static_cast<uint64_t>(queue_.count));
    return b;
  }
  queue_.lowest = kLevels;
  return nullptr;
}

void CIocpSock::queueClear() {
  CCSGuard g(&queue_.lock);
  for (auto& level : queue_.levels) level.Clear();
  queue_.count = 0;
  queue_.bytes = 0;
  queue_.lowest = kLevels;
}

void CIocpSock::QueueSetOpen(bool open) {
  CCSGuard g(&queue_.lock);
  queue_.open = open;
}

bool CIocpSock::QueueIsOpen() {
  CCSGuard g(&queue_.lock);
  return queue_.open;
}

uint32_t CIocpSock::QueueBytes() {
  CCSGuard g(&queue_.lock);
  return queue_.bytes;
}

uint32_t CIocpSock::QueueCount() {
  CCSGuard g(&queue_.lock);
  return queue_.count;
}

void CIocpSock::SetMaxQueueBytes(uint32_t bytes) {
  CCSGuard g(&queue_.lock);
  queue_.maxBytes = bytes;
}

uint32_t CIocpSock::MaxQueueBytes() {
  CCSGuard g(&queue_.lock);
  return queue_.maxBytes;
}

// ------------------------------------------------------------------------------- sending

TqErr CIocpSock::Send(IBytesWLenPriority* buffer) {
  if (closed_) {
    TQLOG_GATED(TqLogWarningEx, "conn", "Couldn't send - IOSocket closed;sock 0x%p;idata 0x%p",
                reinterpret_cast<void*>(static_cast<intptr_t>(sock_)), static_cast<void*>(buffer));
    Leave();
    return TQERR_CONN_INVSTATE_CONNECTION;
  }
  TqErr result = 0;
  int sockErr = 0;
  if (buffer && !QueuePut(buffer)) result = TQERR_CONN_INVSTATE_CONNECTION;
  if (!result) {
    uint32_t bytes, maxBytes;
    {
      CCSGuard g(&queue_.lock);
      bytes = queue_.bytes;
      maxBytes = queue_.maxBytes;
    }
    if (maxBytes != 0 && bytes > maxBytes) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_CONN_INVSTATE_CONNECTION, "conn",
                  "Connection 0x%p send queue  overflowed; queueBytes %d; maxQueueBytes %d",
                  OwnerForLog(), static_cast<int>(bytes), static_cast<int>(maxBytes));
      result = TQERR_CONN_INVSTATE_CONNECTION;
    }
  }
  if (!result) {
    bool nothing = false;
    const bool busy = sendingBytes_ > 0;
    sockErr = sendNext(&nothing);
    if (!sockErr) {
      if (!busy && !nothing && completeHere()) {
        sendCompleted(sendDone_);
        return 0;
      }
      Leave();
      return 0;
    }
    result = TQERR_CONN_SOCK_ERROR;
    errno = sockErr;
  }
  MarkClosed();
  OnError(static_cast<uint32_t>(sockErr));
  return result;
}

void CIocpSock::refill() {
  if (sendingBytes_ >= maxSendBytes_) return;
  CCSGuard g(&queue_.lock);
  while (sendingBytes_ < maxSendBytes_) {
    IBytesWLenPriority* b = takeLocked();
    if (!b) break;
    sending_.push_back(b);
    sendingBytes_ += b->GetLength();
  }
}

int CIocpSock::sendNext(bool* nothing) {
  *nothing = false;
  if (sendingBytes_ > 0) return 0;  // a send is in flight
  refill();
  if (sendingBytes_ == 0) {
    *nothing = true;
    return 0;
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "Sending next packet from queue.. ;sock 0x%p",
               reinterpret_cast<void*>(static_cast<intptr_t>(sock_)));
  return startSend();
}

// Gathers the set into at most 1024 buffers and tries the write at once. 0 when the send is
// in flight (written now, or waiting for room), else the errno. The caller reports the bytes
// the write took (completeHere).
int CIocpSock::startSend() {
  struct iovec iov[kMaxSendBuffers];
  int count = 0;
  uint32_t gathered = 0;
  for (IBytesWLenPriority* b : sending_) {
    if (count == kMaxSendBuffers || gathered >= maxSendBytes_) break;
    uint32_t skip = count == 0 ? sendOffset_ : 0;
    iov[count].iov_base = b->GetData() + skip;
    iov[count].iov_len = b->GetLength() - skip;
    gathered += b->GetLength() - skip;
    ++count;
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "Start next IO-send ;sock 0x%p; bufsCnt %d",
               reinterpret_cast<void*>(static_cast<intptr_t>(sock_)), count);
  ssize_t n = sock_ == -1 ? (errno = ENOTCONN, -1) : WriteSeam(sock_, iov, count);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    int err = errno;
    TQLOG_GATED(TqLogErrorEx, "conn", "Couldn't start IO-send ;sock 0x%p;sock_err %r",
                reinterpret_cast<void*>(static_cast<intptr_t>(sock_)), err);
    return err;
  }
  sendInFlight_ = true;
  outstanding_.fetch_add(1);
  sendDone_ = n > 0 ? static_cast<uint32_t>(n) : 0;
  return 0;
}

// Link lock held, right after a send started. True when the write took bytes and their
// completion runs on this thread now: a pool thread, with the owner's consent. Otherwise a
// write that took bytes is reported to a pool thread by a kick, as a completion would be.
bool CIocpSock::completeHere() {
  if (sendDone_ == 0) return false;
  if (iocp::CIocp::KeepsWork() && SendsCompleteInline()) return true;
  kick();
  return false;
}

ssize_t CIocpSock::WriteSeam(int sock, const struct iovec* buffers, int count) {
  size_t n = 0;
  int err = platform::socketSendVector(sock, buffers, static_cast<size_t>(count), &n);
  if (err) {
    errno = err;
    return -1;
  }
  return static_cast<ssize_t>(n);
}

void CIocpSock::kick() {
  if (port_) port_->PostPacket(key_);
}

// Link lock held; leaves it (itself, or through OnError or OnAllSent). A next send whose write
// takes bytes at once completes in the same loop when completeHere allows it.
void CIocpSock::sendCompleted(uint32_t n) {
  for (;;) {
    if (!sendCompletedOnce(n)) return;
    n = sendDone_;
  }
}

// One completion: false when the lock was left, true (lock held) when the next send's write
// took bytes that complete here as well.
bool CIocpSock::sendCompletedOnce(uint32_t n) {
  TQLOG_GATED0(TqLogInfoEx, "conn", "IO-send completed;sock 0x%X;len %lu;", sock_,
               static_cast<unsigned long>(n));
  sendInFlight_ = false;
  sendDone_ = 0;
  uint32_t left = n;
  while (left > 0 && !sending_.empty()) {
    IBytesWLenPriority* b = sending_.front();
    uint32_t rest = b->GetLength() - sendOffset_;
    if (left >= rest) {
      left -= rest;
      sendOffset_ = 0;
      sending_.pop_front();
      b->Release();
    } else {
      sendOffset_ += left;
      left = 0;
    }
  }
  sendingBytes_ -= n;
  outstanding_.fetch_sub(1);
  OnSent(n);
  if (closed_) {
    Leave();
    return false;
  }
  int err;
  bool nothing = false;
  if (sendingBytes_ > 0) {
    refill();
    err = startSend();
  } else {
    err = sendNext(&nothing);
  }
  if (err) {
    MarkClosed();
    OnError(static_cast<uint32_t>(err));
  } else if (nothing) {
    OnAllSent();
  } else if (completeHere()) {
    return true;
  } else {
    Leave();
  }
  return false;
}

void CIocpSock::trySend() {
  Enter();
  if (!sendInFlight_) {
    Leave();
    return;
  }
  if (closed_) {
    sendInFlight_ = false;
    sendDone_ = 0;
    outstanding_.fetch_sub(1);
    Leave();
    return;
  }
  if (sendDone_) {
    sendCompleted(sendDone_);
    return;
  }
  // Waiting for room: write the same gather again.
  sendInFlight_ = false;
  outstanding_.fetch_sub(1);
  int err = startSend();
  if (err) {
    MarkClosed();
    OnError(static_cast<uint32_t>(err));
    return;
  }
  if (sendDone_ && (port_ == nullptr || completeHere())) {
    sendCompleted(sendDone_);
    return;
  }
  Leave();
}

// ----------------------------------------------------------------------------- receiving

void CIocpSock::StartRecv() {
  if (!closed_ && !recvPending_ && !recvSuspended_ && sock_ != -1) {
    TQLOG_GATED0(TqLogInfoEx, "conn", "Start next IO-recv;sock 0x%p",
                 reinterpret_cast<void*>(static_cast<intptr_t>(sock_)));
    recvPending_ = true;
    outstanding_.fetch_add(1);
    Leave();
    // Bytes may have come before the receive was pending: their readiness report is gone,
    // so the pool looks once.
    kick();
    return;
  }
  Leave();
}

void CIocpSock::ResumeRecv() {
  recvSuspended_ = false;
  StartRecv();
}

ssize_t CIocpSock::ReadSeam(int sock, void* buffer, size_t size) {
  size_t got = 0;
  int err = platform::socketRecv(sock, buffer, size, &got);
  if (err) {
    errno = err;
    return -1;
  }
  return static_cast<ssize_t>(got);
}

// toEnd: read until the socket says it has nothing more (a kick, whose report may be long
// gone, or a report of an end or an error, which comes once). A plain readable report may end
// the loop after a read that did not fill the buffer: the socket had nothing more then, and
// what comes later is a new edge, reported anew (to this loop through recvAgain_).
void CIocpSock::tryRecv(bool toEnd) {
  Enter();
  if (recvRunning_) {
    recvAgain_ = true;
    if (toEnd) recvAgainToEnd_ = true;
    Leave();
    return;
  }
  if (!recvPending_) {
    Leave();
    return;
  }
  if (closed_) {
    recvPending_ = false;
    outstanding_.fetch_sub(1);
    Leave();
    return;
  }
  recvRunning_ = true;
  recvAgain_ = false;
  recvAgainToEnd_ = false;
  int sock = sock_;
  Leave();
  uint64_t burst = 0;  // bytes read since the loop last found the socket empty
  for (;;) {
    uint32_t room = 0, ahead = 0;
    uint8_t* target = RecvTarget(&room, &ahead);
    // No large body (any more): the next message's first byte makes the socket readable.
    if (!target && recvLowWater_ != 1) setRecvLowWater(sock, 0, 0);
    uint8_t* into = target ? target : recvBuf_;
    ssize_t n = ReadSeam(sock, into, target ? room : recvSize_);
    int err = n < 0 ? errno : 0;
    if (n > 0) {
      burst += static_cast<uint64_t>(n);
      TQLOG_GATED0(TqLogInfoEx, "conn", "IO-recv completed;sock 0x%X;data 0x%p;len %lu", sock,
                   static_cast<void*>(into), static_cast<unsigned long>(n));
      OnRecv(into, static_cast<uint32_t>(n));
      if (target) RecvTargetDone();
      // A short read with no report meanwhile ends the loop. When all the chunk kept are
      // drains of send queues, the loop ends before they run: bytes that come during those
      // sends are read at once by the thread their report wakes, not after the sends.
      if (!toEnd && !target && static_cast<uint32_t>(n) < recvSize_ &&
          iocp::CIocp::DeferredMayRunLate()) {
        Enter();
        if (!recvAgain_ && !closed_ && !recvSuspended_ && sock_ == sock) {
          recvRunning_ = false;
          Leave();
          iocp::CIocp::RunDeferred();
          return;
        }
        Leave();
      }
      // What the chunk's messages made this thread send goes out now, before the next chunk.
      iocp::CIocp::RunDeferred();
      Enter();
      if (closed_ || recvSuspended_ || sock_ != sock) {
        recvPending_ = false;
        recvRunning_ = false;
        outstanding_.fetch_sub(1);
        Leave();
        return;
      }
      if (recvAgain_) {
        toEnd = toEnd || recvAgainToEnd_;
      } else if (!toEnd && !target && static_cast<uint32_t>(n) < recvSize_) {
        // Nothing more was there: the next edge starts the next loop. (A read into an
        // offered place, the rest of a large body, reads on as before.)
        recvRunning_ = false;
        Leave();
        return;
      }
      // The next receive: the same pending one goes on.
      TQLOG_GATED0(TqLogInfoEx, "conn", "Start next IO-recv;sock 0x%p",
                   reinterpret_cast<void*>(static_cast<intptr_t>(sock_)));
      recvAgain_ = false;
      recvAgainToEnd_ = false;
      Leave();
      continue;
    }
    if (target) RecvTargetDone();
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // Set before the loop ends: bytes that come meanwhile are either reported under the old
      // mark (recvAgain_ below) or, when already enough for the new one, by the system at once.
      setRecvLowWater(sock, target ? ahead : 0, burst);
      burst = 0;
    }
    Enter();
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (recvAgain_ && !closed_) {
        toEnd = toEnd || recvAgainToEnd_;
        recvAgain_ = false;
        recvAgainToEnd_ = false;
        Leave();
        continue;
      }
      recvRunning_ = false;
      if (closed_) {
        recvPending_ = false;
        outstanding_.fetch_sub(1);
      }
      Leave();
      return;
    }
    recvRunning_ = false;
    recvPending_ = false;
    outstanding_.fetch_sub(1);
    if (closed_) {
      Leave();
      return;
    }
    if (n < 0)
      TQLOG_GATED(TqLogErrorEx, "conn",
                  "IO-error received for IOSocket ;sock 0x%X; WSA_err %r; GetLastError %r; numbytes %d; WSAstatus 0x%x; WSAres 0x%x",
                  sock, err, err, 0, 0, 0);
    MarkClosed();
    OnError(n == 0 ? 0u : static_cast<uint32_t>(err));
    return;
  }
}

// The receive loop's thread only. A peer slower than the mark still gets its bytes read: the
// mark is a few times what one wake-up found, so it follows the link's pace, and the system
// reports a socket readable at once when its peer closes, fails or fills half the buffer.
void CIocpSock::setRecvLowWater(int sock, uint32_t ahead, uint64_t lastRead) {
  int want = 1;
  if (ahead > 0)
    want = static_cast<int>(std::max<uint64_t>(
        1, std::min<uint64_t>({ahead, kMaxRecvLowWater, lastRead * 4})));
  if (want == recvLowWater_) return;
  if (platform::socketSetRecvLowWater(sock, want) == 0) recvLowWater_ = want;
}

void CIocpSock::OnSocketEvent(uint32_t events) {
  using Port = platform::CompletionPort;
  const uint32_t readish = Port::kReadable | Port::kPeerClosed | Port::kHangUp | Port::kError;
  const uint32_t writeish = Port::kWritable | Port::kHangUp | Port::kError;
  const uint32_t endish = Port::kPeerClosed | Port::kHangUp | Port::kError;
  if (events == 0 || (events & writeish)) trySend();
  if (events == 0 || (events & readish)) tryRecv(events == 0 || (events & endish) != 0);
}

}  // namespace conn
