// The socket of one TCP connection to the router (client side), over platform/socket.h.
//
// CSockHandle owns the descriptor and is reference-counted: the multi-connection wait
// (tcp_connection.h) keeps its own reference while it waits on the socket, so the descriptor
// outlives a concurrent close of the connection. CSock is the connection's view of it: open
// with a time limit, sends with a time limit, the gather send, exact-size receives with a
// time limit, TCP_NODELAY, the keep-alive LLMsg and close. The connect is non-blocking and
// waited for with poll; once connected the socket blocks, sends never wait in the system
// (a full socket is waited for with poll within the send's time limit), and a receive that
// has to wait is one blocking read with the socket's receive time-out.
//
// Receiving is buffered: a read takes what the socket has (up to 64 KiB) into the socket's own
// buffer, and Recv hands bytes out of it, so several LLMsgs that arrive together cost one
// system call; a large remainder is read straight into the caller's buffer. A receive with
// time left waits in that read: the socket's receive time-out is kept from one wait to the
// next and set again only when it is longer than a wait allows (or proved much shorter than
// its wait), so a wait costs one system call. The kernel runs such time-outs late by a few
// milliseconds, so they are chosen shorter than the wait and, when one runs out with time
// left, the rest is waited for with poll, which keeps the limit exactly. A receive with no
// time left only reads what is there. Close drops what is buffered.
//
// Remaining times are counter ticks (mq_clock.h), counted down by the callee.
//
// Results: 0x600B MQ:SOCK_CREATE, 0x600D MQ:SOCK_MAKEADDR (unknown host), 0x600E
// MQ:SOCK_CONNECT (a connect that fails at once), 0x600F MQ:SOCK_ERROR (send/receive failures,
// a socket that reports an error while waited on, such as a refused connect), 0x6011 MQ:SOCK_CLOSED (the peer closed), 0x6004 MQ:TIMEOUT, 0x3 for
// impossible results of the system. lastError() holds the system error of the last failure
// (the stand-in for the socket layer's last error).
//
// Threads: its owner (CConnection) calls it under the connection lock; only Wake comes from
// other threads, and handleLock_ makes the handle it shuts down outlive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "TqSys.h"
#include "common/rc.h"
#include "core/mq/mq_connection.h"
#include "platform/socket.h"

namespace NS_TqSys::NS_TqMQ {

class CSockHandle final : public tq::RefCounted<IRc> {
 public:
  explicit CSockHandle(int fd) : fd_(fd) {}
  ~CSockHandle() override { platform::socketClose(fd_); }

  int fd() const { return fd_; }
  // Shuts the socket down once; later calls do nothing.
  void Shutdown() {
    if (!shutDown_.exchange(true)) platform::socketShutdown(fd_);
  }

 private:
  const int fd_;
  std::atomic<bool> shutDown_{false};
};

class CSock {
 public:
  // conn: the owning connection, shown in log lines.
  explicit CSock(const void* conn) : conn_(conn) {}
  ~CSock();
  CSock(const CSock&) = delete;
  CSock& operator=(const CSock&) = delete;

  // Opens and connects a new socket to host:port within the remaining time. *permanent
  // (optional) is set for failures a retry cannot cure (an unknown host, a socket still
  // open).
  TqErr Connect(const char* host, uint16_t port, int64_t* remaining, bool* permanent);
  // Shuts the socket down and drops the connection's reference; nothing when there is none.
  void Close();
  // From any thread, without the connection lock: shuts the socket down, so that a thread
  // blocked in a receive or send on it comes back with an error. The socket stays until
  // Close.
  void Wake();
  // Sends all bytes; *sent counts what went out.
  TqErr Send(const void* data, size_t size, uint32_t* sent, int64_t* remaining);
  // Sends the parts (at most 8) one after another within the time, as Send sends one
  // buffer: gather sends that never wait in the system, a full socket waited for with poll.
  // *sent counts what went out.
  TqErr SendParts(const LLSendBuffer* parts, uint32_t count, uint32_t* sent, int64_t* remaining);
  // Sends all buffers as one batch, without a time limit.
  TqErr SendMultiple(const LLSendBuffer* buffers, uint32_t count);
  // Receives exactly size bytes (buffered bytes first); *received counts what came (also on
  // 0x6004).
  TqErr Recv(void* buffer, size_t size, uint32_t* received, int64_t* remaining);
  // Waits until the socket can be written (or read): 0, 0x6004, or 0x600F.
  TqErr WaitReady(bool write, int64_t* remaining);
  TqErr SetNoDelay(int value);
  // Sends the 20-byte LLT_KEEPALIVE within 100 ms.
  TqErr SendKeepAlive();

  bool isOpen() const { return handle_ != nullptr; }
  // Bytes received and not handed out yet.
  size_t buffered() const { return rxEnd_ - rxBegin_; }
  // The handle with one added reference for the caller, or null without a socket.
  CSockHandle* ShareHandle();
  // Tick (platform::tickCount) at the start of the last send of any kind.
  uint32_t lastSendTime() const { return lastSendTime_; }
  int lastError() const { return lastError_; }

 private:
  TqErr Fail(TqErr code, int error) {
    lastError_ = error;
    return code;
  }

  void DropReceived() { rxBegin_ = rxEnd_ = 0; }
  // Makes the socket's receive time-out fit a wait of the remaining time: the longest one
  // that fits (ms), or 0 when the wait must be a poll (too short, or the time-out cannot be
  // set). A negative remaining time (no limit) keeps any time-out in place.
  uint32_t FitRecvTimeout(int64_t remaining);
  // The bytes that must wait in the socket before a receive's wait ends (SO_RCVLOWAT).
  void SetRecvLowWater(int bytes);

  static constexpr size_t kRecvBufferSize = 64 * 1024;
  // Receives of at least kLowWaterFrom bytes straight into the caller's buffer wait for half
  // of what they lack, at most kMaxRecvLowWater.
  static constexpr size_t kLowWaterFrom = 256 * 1024;
  static constexpr size_t kMaxRecvLowWater = 1024 * 1024;

  const void* conn_;
  std::mutex handleLock_;            // taken to change handle_ and by Wake, which reads it
  CSockHandle* handle_ = nullptr;
  uint8_t* rx_ = nullptr;      // receive buffer (private heap), made at the first receive
  size_t rxBegin_ = 0;         // bytes [rxBegin_, rxEnd_) are received and not handed out
  size_t rxEnd_ = 0;
  uint32_t recvTimeoutMs_ = 0;     // the socket's receive time-out; 0: none (no limit)
  bool recvTimeoutStale_ = false;  // it ran out early in a much longer wait: set it anew
  int recvLowWater_ = 1;           // the socket's SO_RCVLOWAT
  uint32_t lastSendTime_ = 0;
  int lastError_ = 0;
};

}  // namespace NS_TqSys::NS_TqMQ
