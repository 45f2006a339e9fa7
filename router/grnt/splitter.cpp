/*
 * Implements the splitter module for both directions. Start reads and checks the INI section and
 * starts the table library. It then builds a Reassembler whose hooks use the platform allocator,
 * the host's raw-message entry and the host's shutdown, and schedules a job that calls Tick every
 * 100 ms. On sending, Split either passes the buffer on whole, closes the link, or has cut fetch
 * the node name and destination, take a new wid and push CutMessage's fragments as new priority
 * buffers onto the link's queue. On receiving, ProcessLLMsg passes each fragment to the
 * reassembler with the link's LUID and whether the link is local; before Start, fragments are only
 * logged and dropped.
 */
#include "router/grnt/splitter.h"

#include <cstring>
#include <new>

#include "common/rc.h"
#include "common/service_driver.h"
#include "platform/area.h"
#include "platform/tick_count.h"
#include "router/common/bytes_wlen.h"
#include "router/common/critical.h"
#include "router/common/live_counter.h"

namespace NS_RouterSplitter {

using NS_TqSys::kLLHeaderSize;

namespace {

constexpr const char* kCategory = "Splitter";
constexpr int32_t kVersionMajor = 1;
constexpr int32_t kVersionMinor = 0;
// A link kind of 8 marks a local application; fragments from such a link are refused and messages
// to it are never cut.
constexpr uint32_t kLinkKindLocal = 8;
constexpr int32_t kTimeoutPeriodMs = 100;

// Per-class instance counters: the service adjusts its counter in its constructor and destructor,
// and the job through its LiveMark member.
tq::LiveCounter kLiveSplitter("NS_RouterSplitter::SplitterService");
tq::LiveCounter kLiveScheduledEntry("NS_RouterSplitter::ScheduledSplitEntry");

// Cuts a pointer down to its low 32 bits for the "0x%X" field of the log lines.
uint32_t ptr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The INI value is read as a signed int and cast back, so a negative setting becomes a large
// unsigned number.
uint32_t iniUnsigned(const char* key, uint32_t def) {
  return static_cast<uint32_t>(
      TqIniCustGetInt(TQINI_PROCESS, kSplitterSection, key, static_cast<int32_t>(def)));
}

// The timeout job: runs the module's timeout pass on a pool thread every 100 ms.
class ScheduledSplitEntry final : public tq::RefCounted<IIocpTask> {
 public:
  explicit ScheduledSplitEntry(SplitterService* splitter) : splitter_(splitter) {}
  // When an order lock is passed in, it is left before the pass; the pass itself serialises on the
  // reassembler's lock.
  void Run(ICs* orderLock) override {
    if (orderLock) orderLock->Leave();
    splitter_->Tick();
  }
  const char* GetName() override { return "ScheduledSplitEntry"; }

 private:
  SplitterService* splitter_;  // outlives the job: its destructor removes the job first
  tq::LiveMark<kLiveScheduledEntry> live_;
};

// Matches the alloc hook's contract: a failed allocation goes to criticalFailure instead of
// returning null to the reassembler.
uint8_t* allocReassemblyBuffer(size_t size) {
  auto* block = static_cast<uint8_t*>(platform::areaMalloc(size));
  if (!block) tq::criticalFailure("MEMORY in system fully ENDED!(splitter)", __FILE__, __LINE__);
  return block;
}

}  // namespace

// A missing key keeps the field's initial value; "split" is on for any nonzero value.
SplitterConfig ReadSplitterConfig() {
  SplitterConfig c;
  c.split = TqIniCustGetInt(TQINI_PROCESS, kSplitterSection, "split", 0) != 0;
  c.maxMsgSize = iniUnsigned("max_msg_size", c.maxMsgSize);
  c.maxUnfragmentingSize = iniUnsigned("max_unfragmenting_size", c.maxUnfragmentingSize);
  c.fragmentSize = iniUnsigned("fragment_size", c.fragmentSize);
  c.nextpartTimeout = iniUnsigned("nextpart_timeout", c.nextpartTimeout);
  c.idLiveTimeout = iniUnsigned("id_live_timeout", c.idLiveTimeout);
  c.maxMemUse = iniUnsigned("max_mem_use", c.maxMemUse);
  return c;
}

SplitterService::SplitterService(IModuleServices* host)
    : host_(host), router_(host->GetRouter()) {
  kLiveSplitter.count.fetch_add(1, std::memory_order_relaxed);
  TQLOG_GATED(TqLogInfoEx, kCategory, "RouterSplitter v%2d.%02d created", kVersionMajor,
              kVersionMinor);
}

// The job is removed from the scheduler before the task, the reassembler and the table library go,
// so that no pass can run on a destroyed reassembler. TqTBLCleanup is called only when
// TqTBLStartup succeeded.
SplitterService::~SplitterService() {
  if (timeoutJob_) {
    if (IScheduler* scheduler = host_->GetScheduler()) scheduler->RemoveJob(timeoutJob_);
    timeoutJob_->Release();
  }
  if (timeoutTask_) timeoutTask_->Release();
  reassembler_.reset();
  if (tblStarted_) TqTBLCleanup();
  kLiveSplitter.count.fetch_sub(1, std::memory_order_relaxed);
}

// config_ is written only after the check passes, and reassembler_ is set only after its own Start
// succeeds. Any failure therefore leaves reassembler_ null, and ProcessLLMsg then drops fragments.
// A second call after a successful Start is refused.
TqErr SplitterService::Start() {
  if (reassembler_) return TQERR_COMMON_ALREADY_DEFINED;
  SplitterConfig config = ReadSplitterConfig();
  const char* text = nullptr;
  TqErr rc = CheckSplitterConfig(config, &text);
  if (rc) {
    if (text) TQLOG_GATED(TqLogErrorEx, kCategory, "%s", text);
    return rc;
  }
  config_ = config;

  rc = TqTBLStartup();
  if (rc) return rc;
  tblStarted_ = true;
  Reassembler::Hooks hooks;
  hooks.now = [] { return platform::tickCount(); };
  hooks.alloc = allocReassemblyBuffer;
  hooks.free = [](uint8_t* block) { platform::areaFree(block); };
  hooks.deliver = [this](const LLMsgHeader& header, const uint8_t* body, void* link) {
    // A batch (0x9002) among the rebuilt messages is unpacked by the host's entry.
    host_->ProcessLLMsgRaw(header.type, body, header.size, static_cast<IMsgConnection*>(link),
                           header.flags);
  };
  hooks.fatal = [this](TqErr code) { host_->Shutdown(code); };
  auto reassembler = std::make_unique<Reassembler>(config_, std::move(hooks));
  rc = reassembler->Start();
  if (rc) return rc;
  reassembler_ = std::move(reassembler);

  // Without a scheduler no job is added, and the timeout pass runs only when Tick is called
  // directly.
  if (IScheduler* scheduler = host_->GetScheduler()) {
    timeoutTask_ = new ScheduledSplitEntry(this);
    // The scheduler receives a due time of 0 and a period of 100 ms.
    const int64_t now = 0;
    scheduler->AddJob(timeoutTask_, &now, kTimeoutPeriodMs, &timeoutJob_);
  }
  return 0;
}

// Returns an error for a null record or for a call made before Start has built the reassembler.
TqErr SplitterService::AllocReassemblyBuffer(SplitterRecord* record) {
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!reassembler_) return TQERR_COMMON_OBJECT_NOT_INITED;
  reassembler_->AllocBuffer(record);
  return 0;
}

void SplitterService::ReleaseReassemblyBuffer(SplitterRecord* record) {
  if (record && reassembler_) reassembler_->ReleaseBuffer(record);
}

void SplitterService::Tick() {
  if (reassembler_) reassembler_->Tick();
}

// The kind starts at 128, so a missing link, a missing router or a failed query all count as not
// local.
bool SplitterService::isLocalLink(IMsgConnection* link) {
  uint32_t kind = 128;
  if (link && router_) router_->GetLinkKind(link, &kind);
  return kind == kLinkKindLocal;
}

TqErr SplitterService::Split(IBytesWLenPriority* buffer, IBytesPriorProtPtrList* queue,
                             IMsgConnection* link) {
  if (!buffer || !queue) return TQERR_COMMON_WRONG_ARGUMENTS;
  const uint32_t length = buffer->GetLength();
  const uint8_t* data = buffer->GetData();
  LLMsgHeader header{};
  // The header is copied out only when 20 bytes are present; declared bytes past the buffer's
  // length make the message unfit for cutting.
  if (data && length >= kLLHeaderSize) std::memcpy(&header, data, kLLHeaderSize);
  // Only a whole LLMsg can be cut; anything else goes on as it is.
  if (!data || length < kLLHeaderSize || header.size > length - kLLHeaderSize) {
    queue->Push(buffer, true);
    return 0;
  }
  const uint32_t size = header.size;
  // The kind of the link matters only for a message that would be cut.
  const bool local = config_.split && size > config_.maxUnfragmentingSize &&
                     size <= config_.maxMsgSize && isLocalLink(link);
  switch (DecideSplit(config_, size, local)) {
    case SplitAction::kWhole:
      queue->Push(buffer, true);
      return 0;
    case SplitAction::kCloseLink: {
      char host[256] = "";
      if (link) link->GetHost(host, sizeof host);
      TQLOG_GATED(TqLogErrorEx, kCategory,
                  "Split: Maximum size of LLMsg exceeded - this connection disconnected. "
                  "iMsgConn 0x%X;LUID 0x%I64X;host '%s';port %u",
                  ptr32(link), static_cast<unsigned long long>(link ? link->GetLUID() : 0), host,
                  link ? link->GetPort() : 0u);
      // Split runs under the link's own lock: the close is queued, not run here.
      if (link) link->Disconnect(false, true);
      // The buffer is not pushed to the queue, so the message is not sent on the link being
      // closed.
      return TQERR_CONN_LL_SIZE_TOOBIG;
    }
    case SplitAction::kCut:
      cut(buffer, header, queue, link);
      return 0;
  }
  return 0;
}

void SplitterService::cut(IBytesWLenPriority* buffer, const LLMsgHeader& header,
                          IBytesPriorProtPtrList* queue, IMsgConnection* link) {
  const uint8_t* whole = buffer->GetData();
  // Trailing bytes after the declared body are ignored: the cut covers the header plus header.size
  // bytes.
  const uint8_t* body = whole + kLLHeaderSize;
  char from[1024] = "";
  uint32_t fromSize = sizeof from;
  // The node name becomes the fragments' from field; if it cannot be read, an empty name is used.
  if (!router_ || router_->GetNodeName(from, &fromSize) != 0) from[0] = '\0';

  const char* toAddr = "";
  if (router_) {
    const char* sender = nullptr;
    const char* destination = nullptr;
    // A message that the router reports as unaddressed (TQERR_ROUTE_NO_FLAG_TO_ROUTE) keeps the
    // empty to-address; the tests show such messages leave as link fragments.
    TqErr rc = router_->GetLLMsgAddresses(header.flags, header.size, body, &sender, &destination);
    if (rc == 0 && destination) {
      toAddr = destination;
    } else if (rc != TQERR_ROUTE_NO_FLAG_TO_ROUTE) {
      // An addressed message whose address cannot be read could not be routed by any router
      // on the way either.
      TQLOG_GATED(TqLogErrorWithCodeEx, rc, kCategory,
                  "Split: the address of the message can't be read - message dropped. "
                  "type 0x%X;size %u;iMsgConn 0x%X;LUID 0x%I64X",
                  header.type, header.size, ptr32(link),
                  static_cast<unsigned long long>(link ? link->GetLUID() : 0));
      return;
    }
  }

  // Split runs on many link threads at once, so the counter is atomic; adding 1 keeps the value
  // passed to MakeWid from being 0 on the first call.
  const uint64_t wid = MakeWid(widCounter_.fetch_add(1, std::memory_order_relaxed) + 1);
  CutFailure failure = CutFailure::kNone;
  CutMessage(
      whole, kLLHeaderSize + header.size, toAddr, from, wid, config_.fragmentSize,
      [queue](const LLMsgHeader& h, const uint8_t* fragmentBody, uint32_t n) -> TqErr {
        CBytesWLenPriorityI* fragment = nullptr;
        try {
          fragment = new CBytesWLenPriorityI(h.Priority());
        } catch (const std::bad_alloc&) {
          return TQERR_COMMON_NO_MEMORY;
        }
        // Each fragment gets its own buffer of header plus data, with the priority taken from the
        // fragment's own header.
        TqErr rc = fragment->Alloc(static_cast<uint32_t>(kLLHeaderSize) + n);
        if (rc == 0) {
          NS_TqSys::storeLLMsgHeader(h, fragment->GetData());
          std::memcpy(fragment->GetData() + kLLHeaderSize, fragmentBody, n);
          queue->Push(fragment, true);
        }
        // The local reference is dropped whether or not Alloc succeeded; a pushed fragment lives
        // on only through the reference that the queue's Push takes.
        fragment->Release();
        return rc;
      },
      &failure);
  if (failure == CutFailure::kNoDataRoom)
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Split: no room for data in a fragment of %u bytes - message dropped. "
                "type 0x%X;size %u;iMsgConn 0x%X;LUID 0x%I64X",
                config_.fragmentSize, header.type, header.size, ptr32(link),
                static_cast<unsigned long long>(link ? link->GetLUID() : 0));
  else if (failure != CutFailure::kNone)
    TQLOG_GATED(TqLogErrorEx, kCategory,
                "Split: no memory for the fragments - the rest of the message dropped. "
                "type 0x%X;size %u;iMsgConn 0x%X;LUID 0x%I64X",
                header.type, header.size, ptr32(link),
                static_cast<unsigned long long>(link ? link->GetLUID() : 0));
}

TqErr SplitterService::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                    IMsgConnection* link) {
  if (!header) return 0;
  if (!reassembler_) {
    TQLOG_GATED(TqLogWarningEx, kCategory,
                "Fragment dropped: the splitter is not started;type 0x%X", header->type);
    return 0;
  }
  static const uint8_t kNoBody = 0;
  // A missing body is replaced with a static byte so that Process always receives a valid pointer;
  // a missing link gives LUID 0.
  reassembler_->Process(*header, body ? body : &kNoBody, link ? link->GetLUID() : 0, isLocalLink(link), link);
  return 0;
}

// ----------------------------------------------------------------------------- plug-in entries

namespace {

bool getService(IModuleServices* host, void** service) {
  if (!host || !service) return false;
  SplitterService* splitter = nullptr;
  try {
    splitter = new SplitterService(host);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The module claims the whole range 0x9000 to 0x9FFF; if the host refuses, the half-made service
  // is deleted and loading fails.
  if (host->AddTypeProc(0x9000, 0x9FFF, static_cast<ILLMsgTypeProc*>(splitter)) != 0) {
    delete splitter;
    return false;
  }
  *service = static_cast<ISplitterService*>(splitter);
  return true;
}

// The pointer was handed out as ISplitterService, so it is cast back through that base; a direct
// cast from void* to SplitterService would skip the base-class pointer adjustment.
void freeService(void* service) {
  delete static_cast<SplitterService*>(static_cast<ISplitterService*>(service));
}

// The static object registers the create and free entries under the name "RouterSplitter" when the
// code is loaded.
struct Registrar {
  Registrar() { tq::registerStaticService({&getService, &freeService}, "RouterSplitter"); }
} g_registrar;

}  // namespace

}  // namespace NS_RouterSplitter
