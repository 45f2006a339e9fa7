// The socket half of a TCP link.
//
// CBaseSock holds one socket descriptor and the address helpers of the listener and the
// connecting thread. CIocpSock runs a non-blocking socket in the task pool's epoll port: the
// port reports readiness (not completions), so what Windows would do as one overlapped receive
// and one overlapped send is done here by the pool thread that sees the readiness:
//
//   receive   one receive is "pending" at a time. The pool thread that sees the socket
//             readable recv()s into the link's one receive buffer and hands the bytes to
//             OnRecv, then starts the next receive, until the socket has nothing more: a read
//             into that buffer that did not fill it says so for a plain readable report (what
//             comes later is a new edge), while a kick or a report of an end or an error reads
//             on until the socket says it is empty. A readiness report that comes while another
//             thread is inside that loop only tells it to try once more (recvAgain_), so no
//             edge of the edge-triggered port is lost. The owner may offer a place of its own
//             for a receive (RecvTarget: the rest of a large message body); the bytes then go
//             to OnRecv from there, and such reads go on until the socket is empty. While such
//             a body has more to come, the socket reports itself readable only once a good
//             part of it waits (SO_RCVLOWAT: four times what the last wake-up read, at most
//             kMaxRecvLowWater and never more than the body still owes), so that a large
//             body costs a wake-up per so many bytes rather than one per arriving segment;
//             every other read waits for a single byte, as before.
//   send      one gather write is in flight at a time: at most 1024 buffers and at most the
//             maximum bytes of one send, starting inside the first buffer at the offset that
//             an earlier partial write left. The write is tried at once; the bytes it took are
//             reported as the completion on a pool thread, and a write that finds the socket
//             full waits for the writable report. When the write was made by a thread that
//             handles an event and keeps its follow-up work (a pool thread, the dedicated
//             thread, a local link's read thread: iocp::CKeepWork) and the owner agrees
//             (SendsCompleteInline), that thread runs the completion itself right away, as
//             Windows does for a port with FILE_SKIP_COMPLETION_PORT_ON_SUCCESS; otherwise a
//             "kick" packet of the link's key carries it to the pool.
//
// The four virtuals are the owner's (the TCP link): OnRecv without the link lock; OnError and
// OnAllSent with the lock held, which they leave; OnSent with the lock held, which it keeps.
// Every failure marks the socket closed and reaches OnError once.
//
// The outstanding counter counts the pending receive and the send in flight: a closing owner
// waits until it is 0 before it closes the descriptor (another thread may still be inside
// recv() or sendmsg() on it until then; shutting it down makes those end).
//
// Locks: the link lock (this CCSI) guards every field below except the send queue, which has
// its own lock (and each level the lock of its CQueueMan), so posts can queue while a send
// completion runs. Lock order: link lock, then send-queue lock.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include "common/router_module.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/queue_man.h"
#include "router/core/engine/sync.h"

namespace conn {

class CBaseSock {
 public:
  CBaseSock() = default;
  explicit CBaseSock(int sock) : sock_(sock) {}
  // Closes the socket without shutdown.
  virtual ~CBaseSock();
  CBaseSock(const CBaseSock&) = delete;
  CBaseSock& operator=(const CBaseSock&) = delete;

  // how 0: no shutdown; 1: shutdown for sending; 2: for receiving; else both. Nothing
  // without a socket.
  virtual void Close(uint32_t how);

  // Binds to every local IPv4 address and the port; 0x2001 CONN:SOCK_BIND.
  static TqErr Bind(int sock, uint32_t port);
  // A host text of "name:port" with port 0 gives that port and the name; otherwise the whole
  // text is the host. Dotted text first, then a name lookup. 0x2002 CONN:SOCK_MAKEADDR (errno
  // EINVAL) when the host cannot be resolved.
  static TqErr MakeAddr(uint32_t port, const char* host, sockaddr_in* out);

  int Socket() const { return sock_; }

 protected:
  int sock_ = -1;
};

class CIocpSock : public CBaseSock, public CCSI {
 public:
  static constexpr uint32_t kLevels = 12;
  static constexpr uint32_t kQueueLevel = 3;
  static constexpr int kMaxSendBuffers = 1024;
  // The most a large body's rest may make the socket wait for before it reports readable.
  static constexpr uint32_t kMaxRecvLowWater = 256u * 1024u;

  // The receive buffer is taken from the private heap now; the maximum bytes of one send
  // comes from "mq_send_max_bufsize" (KiB, default 1024).
  // sendMaxBytes: the bytes one gather send takes at most; 0 reads "mq_send_max_bufsize".
  CIocpSock(uint32_t recvBufSize, int sock, uint32_t sendMaxBytes = 0);
  // "mq_send_max_bufsize" (KiB, default 1024; 0 is taken as the default) in bytes.
  static uint32_t SendMaxBytesFromIni();
  ~CIocpSock() override;

  // Ready for a new socket: the sending set and the send queue are released (the queue's open
  // flag is left), receive flags cleared, the socket closed with how.
  void Close(uint32_t how) override;

  // Link lock held; leaves it (itself or through OnError). 0, 0x2011 when closed, the queue
  // refuses the buffer or the queue overflows its limit, 0x2006 when the write fails.
  TqErr Send(IBytesWLenPriority* buffer);
  // Link lock held; leaves it. Starts the receive loop unless it runs, or the socket is
  // closed or the receive suspended.
  void StartRecv();
  void ResumeRecv();
  void SetRecvSuspended(bool on) { recvSuspended_ = on; }

  // The task pool reports readiness (platform::CompletionPort::kReadable, ...; 0 for a kick)
  // of this socket.
  void OnSocketEvent(uint32_t events);
  // Where kicks go: the pool and this socket's key there. Set before the socket starts.
  void SetPort(iocp::CIocp* port, uint32_t key) {
    port_ = port;
    key_ = key;
  }

  // The send queue (own lock).
  bool QueuePut(IBytesWLenPriority* buffer);
  // Moves everything in the list (each with the list's reference) to the send queue in one
  // pass of its lock; *moved, how many. False when the queue is closed: the list's first
  // buffer is then dropped and the rest stay in it.
  bool QueuePutFrom(IBytesPriorProtPtrList* list, uint32_t* moved);
  void QueueSetOpen(bool open);
  bool QueueIsOpen();
  uint32_t QueueBytes();
  uint32_t QueueCount();
  void SetMaxQueueBytes(uint32_t bytes);
  uint32_t MaxQueueBytes();

  // Link lock held.
  int32_t Outstanding() const { return outstanding_.load(); }
  bool IsClosed() const { return closed_; }
  bool SendBusy() const { return sendingBytes_ > 0; }
  // Closed: pending operations that no thread is working on are finished here, as a
  // completion with an error would finish them.
  void MarkClosed();
  void RetireIdleIo();

 protected:
  virtual void OnRecv(const void* data, uint32_t length) = 0;
  virtual void OnError(uint32_t error) = 0;
  virtual void OnAllSent() = 0;
  virtual void OnSent(uint32_t length) = 0;

  // The one place that writes to the socket (tests override it to see the writes): as
  // sendmsg, the bytes taken or -1 with errno.
  virtual ssize_t WriteSeam(int sock, const struct iovec* buffers, int count);
  // The one place that reads from the socket (tests override it to count the reads): as
  // recv without waiting, the bytes read, 0 at the end or -1 with errno.
  virtual ssize_t ReadSeam(int sock, void* buffer, size_t size);

  // The address for log lines that name the owning link.
  virtual const void* OwnerForLog() { return this; }

  // Without the link lock, before each receive: where it may put its bytes instead of the
  // receive buffer, and *room, how many (null: the receive buffer); *ahead, how many bytes
  // the stream certainly still carries for that place's message (at least *room). A place
  // given stays valid until RecvTargetDone, which follows once the bytes read there went
  // through OnRecv (or the receive took none).
  virtual uint8_t* RecvTarget(uint32_t* room, uint32_t* ahead) {
    *room = 0;
    *ahead = 0;
    return nullptr;
  }
  virtual void RecvTargetDone() {}

  // Link lock held: whether a send completion may run on the thread that made the write,
  // inside Send or inside the completion before it (OnSent and OnAllSent then run there).
  // An owner whose OnAllSent does more than leave the lock keeps the default: the completion
  // goes through the pool.
  virtual bool SendsCompleteInline() { return false; }

 private:
  struct SendQueue {
    CCS lock{true};
    bool open = false;                        // guarded by lock
    CQueueMan<IBytesWLenPriority> levels[kLevels];
    uint32_t lowest = kLevels;                // guarded by lock
    uint32_t bytes = 0;                       // guarded by lock
    uint32_t maxBytes = 0;                    // guarded by lock; 0 = no limit
    uint32_t count = 0;                       // guarded by lock
  };

  void putLocked(IBytesWLenPriority* buffer);
  IBytesWLenPriority* takeLocked();
  void queueClear();
  // Link lock held. 0, or the errno of a failed write; *nothing when there is nothing to send.
  int sendNext(bool* nothing);
  int startSend();
  void refill();
  void sendCompleted(uint32_t n);
  bool sendCompletedOnce(uint32_t n);
  bool completeHere();
  void trySend();
  void tryRecv(bool toEnd);
  void setRecvLowWater(int sock, uint32_t ahead, uint64_t lastRead);
  void kick();

  std::atomic<int32_t> outstanding_{0};
  bool closed_ = false;
  uint32_t recvSize_;
  uint8_t* recvBuf_ = nullptr;
  bool recvPending_ = false;
  bool recvSuspended_ = false;
  bool recvRunning_ = false;  // a thread is inside the receive loop
  bool recvAgain_ = false;    // readiness came while it was
  bool recvAgainToEnd_ = false;  // ... and asked to read until the socket is empty
  int recvLowWater_ = 1;  // the socket's SO_RCVLOWAT; only the receive loop's thread uses it

  // The sending set.
  uint32_t maxSendBytes_;
  std::deque<IBytesWLenPriority*> sending_;  // one reference each
  uint32_t sendOffset_ = 0;                   // bytes of the first buffer already sent
  uint32_t sendingBytes_ = 0;
  bool sendInFlight_ = false;
  uint32_t sendDone_ = 0;  // bytes taken by the write of the send in flight, not yet reported

  SendQueue queue_;
  iocp::CIocp* port_ = nullptr;
  uint32_t key_ = 0;
};

}  // namespace conn
