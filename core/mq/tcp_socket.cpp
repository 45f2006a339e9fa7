// The TCP socket of an MQ connection (tcp_socket.h). The keep-alive is an LLMsg as ll_msg.h
// draws it: a header of type LLT_KEEPALIVE and size 0.
#include "core/mq/tcp_socket.h"

#include <errno.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include <cstring>

#include "core/mq/ll_msg.h"
#include "core/mq/mq_clock.h"
#include "platform/area.h"
#include "platform/tick_count.h"

namespace NS_TqSys::NS_TqMQ {

namespace {

constexpr const char* kCategory = "tqmq-cli";
constexpr uint32_t kKeepAliveLimitMs = 100;
constexpr int kDumpBytes = 45;

// A remaining time as the wait's limit; a negative one (no limit) stays negative.
int64_t ticksToNs(int64_t ticks) {
  if (ticks < 0) return -1;
  __int128 ns = static_cast<__int128>(ticks) * 1000000000 / counterFrequency();
  return ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
}

}  // namespace

CSock::~CSock() {
  if (handle_ != nullptr) handle_->Release();
  platform::areaFree(rx_);
}

CSockHandle* CSock::ShareHandle() {
  if (handle_ == nullptr) return nullptr;
  handle_->AddRef();
  return handle_;
}

TqErr CSock::Connect(const char* host, uint16_t port, int64_t* remaining, bool* permanent) {
  bool permanentLocal = false;
  if (permanent == nullptr) permanent = &permanentLocal;
  *permanent = false;
  if (handle_ != nullptr) {
    TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
    *permanent = true;
    return TQERR_COMMON_INTERNAL_ERROR;
  }
  int fd = platform::kInvalidSocket;
  int err = platform::tcpSocketCreate(&fd);
  if (err != 0) {
    lastError_ = err;
    TQLOG_GATED(TqLogErrorEx, kCategory, "Couldn't create socket;conn 0x%p;sock_err %r", conn_,
                err);
    return TQERR_MQ_SOCK_CREATE;
  }
  auto* made = new (std::nothrow) CSockHandle(fd);
  if (made == nullptr) {
    platform::socketClose(fd);
    return TQERR_COMMON_NO_MEMORY;
  }
  {
    std::lock_guard<std::mutex> g(handleLock_);
    handle_ = made;
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "Socket created;conn 0x%p;sock 0x%p", conn_,
              reinterpret_cast<void*>(static_cast<intptr_t>(fd)));

  CTimeBudget budget(remaining);
  TqErr result = [&]() -> TqErr {
    int e = platform::socketSetNonBlocking(fd, true);
    if (e != 0) return Fail(TQERR_MQ_SOCK_ERROR, e);
    uint32_t address = 0;
    if (platform::resolveIPv4(host, &address) != 0) return Fail(TQERR_MQ_SOCK_MAKEADDR, EINVAL);
    e = platform::tcpConnect(fd, address, port);
    if (e != 0 && e != EINPROGRESS) return Fail(TQERR_MQ_SOCK_CONNECT, e);
    if (e == EINPROGRESS) {
      TqErr w = WaitReady(true, remaining);
      if (w != TQERR_OK) return w;
    }
    // Connected: receives wait in the read itself (see the header); sends never block.
    e = platform::socketSetNonBlocking(fd, false);
    return e == 0 ? TQERR_OK : Fail(TQERR_MQ_SOCK_ERROR, e);
  }();
  budget.CountDown();
  if (result != TQERR_OK) {
    if (result == TQERR_COMMON_WRONG_ARGUMENTS || result == TQERR_MQ_SOCK_MAKEADDR)
      *permanent = true;
    int kept = lastError_;
    Close();
    lastError_ = kept;
    TQLOG_GATED(TqLogErrorWithCodeEx, result, kCategory,
                "Couldn't connect socket;conn 0x%p;host '%s';port %u;timeout %u;sock_err %r",
                conn_, host, static_cast<unsigned>(port), ticksToMs(*remaining), kept);
    return result;
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "Socket connected;conn 0x%p;host '%s';port %u", conn_, host,
              static_cast<unsigned>(port));
  return TQERR_OK;
}

void CSock::Close() {
  if (handle_ == nullptr) return;
  handle_->Shutdown();
  int e = platform::socketSetNonBlocking(handle_->fd(), false);
  if (e != 0)
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't restore blocking mode for socket;conn 0x%p;sock_err %r", conn_, e);
  CSockHandle* gone;
  {
    std::lock_guard<std::mutex> g(handleLock_);
    gone = handle_;
    handle_ = nullptr;
  }
  gone->Release();
  DropReceived();
  recvTimeoutMs_ = 0;
  recvTimeoutStale_ = false;
  recvLowWater_ = 1;
  TQLOG_GATED(TqLogInfoEx, kCategory, "Socket closed;conn 0x%p", conn_);
}

void CSock::Wake() {
  std::lock_guard<std::mutex> g(handleLock_);
  if (handle_ != nullptr) handle_->Shutdown();
}

TqErr CSock::WaitReady(bool write, int64_t* remaining) {
  if (handle_ == nullptr) return Fail(TQERR_MQ_SOCK_ERROR, EBADF);
  int ready = 0;
  int e = platform::socketWaitReady(handle_->fd(), write, ticksToNs(*remaining), &ready);
  if (e != 0) {
    lastError_ = e;
    TQLOG_GATED(TqLogErrorEx, kCategory, "Socket select finished with error;conn 0x%p;sock_err %r",
                conn_, e);
    return TQERR_MQ_SOCK_ERROR;
  }
  if (ready == 0) return TQERR_MQ_TIMEOUT;
  if (ready < 0) return Fail(TQERR_MQ_SOCK_ERROR, platform::socketPendingError(handle_->fd()));
  return TQERR_OK;
}

TqErr CSock::Send(const void* data, size_t size, uint32_t* sent, int64_t* remaining) {
  const LLSendBuffer whole{static_cast<uint32_t>(size), data};
  return SendParts(&whole, 1, sent, remaining);
}

TqErr CSock::SendParts(const LLSendBuffer* parts, uint32_t count, uint32_t* sent,
                       int64_t* remaining) {
  lastSendTime_ = platform::tickCount();
  *sent = 0;
  if (handle_ == nullptr) return Fail(TQERR_MQ_SOCK_ERROR, EBADF);
  constexpr uint32_t kMaxParts = 8;
  if (count > kMaxParts) return TQERR_COMMON_WRONG_ARGUMENTS;
  struct iovec left[kMaxParts];
  size_t first = 0, total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    left[i].iov_base = const_cast<void*>(parts[i].data);
    left[i].iov_len = parts[i].length;
    total += parts[i].length;
  }
  CTimeBudget budget(remaining);
  while (*sent < total) {
    while (left[first].iov_len == 0) ++first;
    size_t n = 0;
    int e = platform::socketSendVector(handle_->fd(), left + first, count - first, &n);
    if (e == 0) {
      if (n == 0) {
        TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
        return TQERR_COMMON_INTERNAL_ERROR;
      }
      *sent += static_cast<uint32_t>(n);
      platform::socketVectorConsume(left, count, &first, n);
      continue;
    }
    if (e != EWOULDBLOCK) {
      lastError_ = e;
      TQLOG_GATED(TqLogErrorEx, kCategory, "Send error;conn 0x%p;sock_err %r", conn_, e);
      return TQERR_MQ_SOCK_ERROR;
    }
    if (*remaining == 0) return TQERR_MQ_TIMEOUT;
    TqErr w = WaitReady(true, remaining);
    if (w != TQERR_OK) return w;
    budget.CountDown();
  }
  return TQERR_OK;
}

TqErr CSock::SendMultiple(const LLSendBuffer* buffers, uint32_t count) {
  lastSendTime_ = platform::tickCount();
  if (handle_ == nullptr) return Fail(TQERR_MQ_SOCK_ERROR, EBADF);
  std::vector<struct iovec> io(count);
  for (uint32_t i = 0; i < count; ++i) {
    io[i].iov_base = const_cast<void*>(buffers[i].data);
    io[i].iov_len = buffers[i].length;
  }
  int e = platform::socketSendAll(handle_->fd(), io.data(), io.size());
  if (e != 0) {
    lastError_ = e;
    TQLOG_GATED(TqLogErrorEx, kCategory, "Send multiple error;conn 0x%p;sock_err %r", conn_, e);
    return TQERR_MQ_SOCK_ERROR;
  }
  return TQERR_OK;
}

uint32_t CSock::FitRecvTimeout(int64_t remaining) {
  if (remaining < 0) return UINT32_MAX;
  const uint32_t fit = platform::socketRecvTimeoutWithin(ticksToNs(remaining));
  if (fit == 0) return 0;
  // Any shorter time-out in place serves as well (a read it ends early is followed by a
  // poll), and keeping it saves a system call per wait when calls alternate between waits
  // of different lengths.
  if (recvTimeoutMs_ != 0 && recvTimeoutMs_ <= fit && !recvTimeoutStale_) return fit;
  if (platform::socketSetRecvTimeout(handle_->fd(), fit) != 0) return 0;
  recvTimeoutMs_ = fit;
  recvTimeoutStale_ = false;
  return fit;
}

TqErr CSock::Recv(void* buffer, size_t size, uint32_t* received, int64_t* remaining) {
  *received = 0;
  if (handle_ == nullptr) return Fail(TQERR_MQ_SOCK_ERROR, EBADF);
  // Bytes already buffered are copied without reading the clock; the count starts at a wait.
  CTimeBudget budget(remaining, CTimeBudget::kFromFirstWait);
  auto p = static_cast<uint8_t*>(buffer);
  if (rx_ == nullptr) rx_ = static_cast<uint8_t*>(platform::areaMalloc(kRecvBufferSize));
  bool polling = false;  // a timed read ran out before the time did: poll for the rest
  while (*received < size) {
    if (rxBegin_ < rxEnd_) {
      const size_t n = std::min(rxEnd_ - rxBegin_, size - *received);
      std::memcpy(p + *received, rx_ + rxBegin_, n);
      rxBegin_ += n;
      *received += static_cast<uint32_t>(n);
      continue;
    }
    // A large remainder goes straight to the caller; a small one reads what the socket has.
    const size_t want = size - *received;
    const bool direct = rx_ == nullptr || want >= kRecvBufferSize;
    uint8_t* dst = direct ? p + *received : rx_;
    const size_t room = direct ? want : kRecvBufferSize;
    // A large remainder wakes the wait per many bytes rather than per arriving segment. Half
    // of it at most: a wait that found some bytes already there still sees the mark reached
    // from what follows, since what follows is at least the other half.
    SetRecvLowWater(direct && want >= kLowWaterFrom
                        ? static_cast<int>(std::min<size_t>(want / 2, kMaxRecvLowWater))
                        : 1);
    size_t n = 0;
    int e;
    uint32_t fit = 0;
    if (*remaining == 0) {
      e = platform::socketRecv(handle_->fd(), dst, room, &n);
    } else if (!polling && (fit = FitRecvTimeout(*remaining)) != 0) {
      budget.Start();
      e = platform::socketRecvWaiting(handle_->fd(), dst, room, &n);
      budget.CountDown();  // a partial read waits again only for what is left
      if (e == EWOULDBLOCK || e == EINTR) {
        // A time-out in place that was far shorter than this wait is not kept for the next.
        if (*remaining > 0 && recvTimeoutMs_ < fit / 2) recvTimeoutStale_ = true;
        polling = true;
        e = EWOULDBLOCK;
      }
    } else {
      budget.Start();
      TqErr w = WaitReady(false, remaining);
      if (w != TQERR_OK) return w;
      budget.CountDown();
      e = platform::socketRecv(handle_->fd(), dst, room, &n);
    }
    if (e == 0 && n > 0) {
      TQLOG_GATED0(TqLogInfoEx, kCategory, "Recv completed;;conn 0x%p;count %d; data %#.*Z", conn_,
                   static_cast<int>(n), std::min(static_cast<int>(n), kDumpBytes),
                   static_cast<const void*>(dst));
      if (direct) {
        *received += static_cast<uint32_t>(n);
      } else {
        rxBegin_ = 0;
        rxEnd_ = n;
      }
      continue;
    }
    if (e == 0) {
      TQLOG_GATED(TqLogInfoEx, kCategory, "Socket closed by peer;conn 0x%p", conn_);
      return TQERR_MQ_SOCK_CLOSED;
    }
    if (e != EWOULDBLOCK) {
      lastError_ = e;
      TQLOG_GATED(TqLogErrorEx, kCategory, "Recv error;conn 0x%p;sock_err %r", conn_, e);
      return TQERR_MQ_SOCK_ERROR;
    }
    budget.CountDown();
    if (*remaining == 0) return TQERR_MQ_TIMEOUT;
  }
  return TQERR_OK;
}

void CSock::SetRecvLowWater(int bytes) {
  if (bytes == recvLowWater_ || handle_ == nullptr) return;
  // A mark that cannot be set leaves the waits as they were: per arriving segment.
  if (platform::socketSetRecvLowWater(handle_->fd(), bytes) == 0) recvLowWater_ = bytes;
}

TqErr CSock::SetNoDelay(int value) {
  int e = handle_ != nullptr ? platform::socketSetNoDelay(handle_->fd(), value) : EBADF;
  if (e != 0) {
    lastError_ = e;
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Couldn't change TCP_NODELAY socket option;conn 0x%p;new_value %d;sock_err %r",
                conn_, value, e);
    return TQERR_MQ_SOCK_ERROR;
  }
  TQLOG_GATED(TqLogInfoEx, kCategory, "TCP_NODELAY option changed;conn 0x%p;new_value %d", conn_,
              value);
  return TQERR_OK;
}

TqErr CSock::SendKeepAlive() {
  uint8_t bytes[kLLHeaderSize];
  LLMsgHeader header;
  header.Init(LLT_KEEPALIVE, 0, 0);
  storeLLMsgHeader(header, bytes);
  lastSendTime_ = platform::tickCount();
  if (handle_ == nullptr) return Fail(TQERR_MQ_SOCK_ERROR, EBADF);
  int64_t remaining = msToTicks(kKeepAliveLimitMs);
  CTimeBudget budget(&remaining);
  size_t sent = 0;
  while (sent < sizeof bytes) {
    size_t n = 0;
    int e = platform::socketSend(handle_->fd(), bytes + sent, sizeof bytes - sent, &n);
    if (e == 0) {
      if (n == 0) {
        TqLogFatalEx(kCategory, "Error in %s (%d) ", __FILE__, __LINE__);
        return TQERR_COMMON_INTERNAL_ERROR;
      }
      sent += n;
      continue;
    }
    if (e != EWOULDBLOCK) {
      lastError_ = e;
      TQLOG_GATED(TqLogErrorEx, kCategory, "Send error;conn 0x%p;sock_err %r", conn_, e);
      return TQERR_MQ_SOCK_ERROR;
    }
    // A keep-alive that cannot leave within its limit means a link that no longer moves.
    if (remaining == 0 || WaitReady(true, &remaining) != TQERR_OK) return TQERR_MQ_SOCK_ERROR;
    budget.CountDown();
  }
  return TQERR_OK;
}

}  // namespace NS_TqSys::NS_TqMQ
