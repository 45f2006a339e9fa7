/*
 * Routes each LLMsg from either entry point through one path. ProcessLLMsgRaw builds a header and
 * goes through ProcessLLMsg. ProcessLLMsgBuffer checks the buffer's bounds first. Both then end in
 * dispatch, which logs the arrival, runs the stack processors in order, picks a type processor
 * from raw_ or buffer_, and logs any failure once. The type lists are searched under lock_, while
 * stack_ is read without it. The header check and the two text forms that the log lines embed live
 * beside it.
 */
#include "router/core/host/llmsg_dispatch.h"

#include <algorithm>
#include <cstring>

#include "router/core/engine/bytes_buffers.h"

namespace module {

using NS_TqSys::kLLHeaderSize;
using NS_TqSys::kLLMaxBodySize;
using NS_TqSys::kLLSign;
using NS_TqSys::LLT_KEEPALIVE;
using NS_TqSys::LLT_LOGIN;

namespace {

constexpr char kCategory[] = "datadisp";
constexpr char kReceivedFormat[] =
    "LLMsg received;iconn 0x%p;LUID 0x%I64X;outgoing %d;is_def %d;host '%s';port %u;msg %s";
constexpr char kErrorFormat[] =
    "Error in processing LLMsg;iconn 0x%p;LUID 0x%I64X;outgoing %d;is_def %d;host '%s';port "
    "%u;msg %s";
// The body form takes a byte count and a pointer for the %#.*Z conversion, which the tests show
// printing the bytes as space-separated hex pairs.
constexpr char kBodyFormat[] = "{type:0x%X,sign:0x%X%X%X%X,ver:0x%X,size:%u,flags:0x%X,body:%#.*Z";
constexpr char kHeadFormat[] = "{type:0x%X,sign:0x%X%X%X%X,ver:0x%X,size:%u,flags:0x%X";

// Each sign byte as a signed byte widened to an int, so ";-))" prints as 3B2D2929.
int signByte(const LLMsgHeader* header, int i) {
  // Reading the field byte by byte prints the signature in memory order. The signed cast makes a
  // byte 0x80 print as FFFFFF80.
  return static_cast<signed char>(reinterpret_cast<const uint8_t*>(&header->sign)[i]);
}

int formatText(const LLMsgHeader* h, const void* body, int bodyBytes, bool withBody, char* text,
               uint32_t textSize) {
  // TqSysSNPrintf takes an int size, and the clamp keeps a huge textSize from turning negative.
  int size = static_cast<int>(std::min<uint32_t>(textSize, 0x7FFFFFFF));
  if (withBody)
    return TqSysSNPrintf(text, size, kBodyFormat, h->type, signByte(h, 0), signByte(h, 1),
                         signByte(h, 2), signByte(h, 3), h->ver, h->size, h->flags, bodyBytes,
                         static_cast<const uint8_t*>(body));
  return TqSysSNPrintf(text, size, kHeadFormat, h->type, signByte(h, 0), signByte(h, 1),
                       signByte(h, 2), signByte(h, 3), h->ver, h->size, h->flags);
}

// Body bytes a text form may show: none of a login (its text carries the password).
int shownBodyBytes(const LLMsgHeader* header, const void* body) {
  // A null body shows nothing, even when the header announces body bytes.
  if (!body || header->type == LLT_LOGIN) return 0;
  // A 40-byte body shows its first 16 bytes only.
  return static_cast<int>(std::min<uint32_t>(header->size, 16));
}

// The fields of a link that both dispatch lines print.
struct LinkFields {
  // A null link leaves luid, outgoing, isDefault and port at 0 and host empty, which the error
  // line prints as LUID 0x0 and host ''.
  explicit LinkFields(IMsgConnection* link) : link(link) {
    host[0] = '\0';
    if (!link) return;
    luid = link->GetLUID();
    outgoing = link->IsOutgoing() ? 1 : 0;
    isDefault = link->IsDefault() ? 1 : 0;
    link->GetHost(host, sizeof host);
    port = link->GetPort();
  }
  IMsgConnection* link;
  uint64_t luid = 0;
  int outgoing = 0;
  int isDefault = 0;
  char host[256];
  uint32_t port = 0;
};

// Whether the "LLMsg received" line is on. Its text costs a formatting of the message, so it
// is built only then.
bool receivedLineOn() {
  // Cached pointer to the log system's on/off flag for the received format, shared by all threads.
  static int* gate;
  // Acquire pairs with the release store below, so a thread that sees the pointer also sees what
  // it points to.
  int* g = __atomic_load_n(&gate, __ATOMIC_ACQUIRE);
  if (!g) {
    // Returns null while no log exists; the gate then stays unset and is asked for again on the
    // next message.
    g = trcheckEx_TqLogCustExv_(TQLOG_PROCESS, TQLOG_INFO, kCategory, kReceivedFormat);
    __atomic_store_n(&gate, g, __ATOMIC_RELEASE);
    // Not registered (no log yet): write the line as the gate's default would.
    if (!g) return true;
  }
  // The flag is read on every call, so switching the line on or off takes effect at once.
  return __atomic_load_n(g, __ATOMIC_RELAXED) != 0;
}

void logReceived(const LLMsgHeader* header, const void* body, IMsgConnection* link) {
  // Tested before LinkFields and LLMsgToText, so a disabled line costs no link queries and no
  // formatting.
  if (!receivedLineOn()) return;
  LinkFields f(link);
  char msg[300];
  LLMsgToText(header, body, msg, sizeof msg);
  TqLogInfoEx(kCategory, kReceivedFormat, static_cast<void*>(link), f.luid, f.outgoing,
              f.isDefault, f.host, f.port, msg);
}

void logFailed(TqErr code, const LLMsgHeader* header, const void* body, IMsgConnection* link) {
  LinkFields f(link);
  char msg[300];
  LLMsgToText(header, body, msg, sizeof msg);
  TQLOG_GATED(TqLogErrorWithCodeEx, code, kCategory, kErrorFormat, static_cast<void*>(link),
              f.luid, f.outgoing, f.isDefault, f.host, f.port, msg);
}

}  // namespace

TqErr checkLLMsgHeader(IMsgConnection* link, const LLMsgHeader* header) {
  TqErr e = TQERR_OK;
  // The size is checked only when the signature matches, so a bad signature with a huge size
  // reports 8217, not 8216.
  if (header->sign != kLLSign) e = TQERR_CONN_LL_BAD_SIGNATURE;
  else if (header->size > kLLMaxBodySize) e = TQERR_CONN_LL_SIZE_TOOBIG;
  if (e != TQERR_OK) {
    // Only the low 32 bits are printed, as a signed %d: LUID 0x1234567800000042 logs as 66.
    uint32_t luid = link ? static_cast<uint32_t>(link->GetLUID()) : 0;
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCategory,
                "Received LL-message with incorrect header;iMsgConn 0x%p;LUID %d",
                static_cast<void*>(link), static_cast<int>(luid));
  }
  return e;
}

char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text, uint32_t textSize) {
  // Without room even for the terminator, the buffer is returned untouched.
  if (!text || textSize == 0) return text;
  int bytes = shownBodyBytes(header, body);
  // The long form needs a non-zero size, a body and a non-login type. For example, size 12 with a
  // null body gives the short form.
  bool withBody = header->size > 0 && body && header->type != LLT_LOGIN;
  int n = formatText(header, body, bytes, withBody, text, textSize);
  // A format failure, or a result of textSize - 1, is taken as a cut text and empties it. With
  // textSize 20, both forms end up empty.
  if (n <= 0 || static_cast<uint32_t>(n) == textSize - 1) text[0] = '\0';
  return text;
}

char* LLMsgHeaderToText(const LLMsgHeader* header, const void* body, char* text,
                        uint32_t textSize) {
  if (!text || textSize == 0) return text;
  // Always the body form. shownBodyBytes already gives 0 for a null body or a login, which leaves
  // ",body:" with nothing after it.
  int n = formatText(header, body, shownBodyBytes(header, body), true, text, textSize);
  if (static_cast<uint32_t>(n) == textSize - 1) text[0] = '\0';
  return text;
}

void CLLMsgDispatch::AddStackProc(ILLMsgStackProc* proc) {
  if (!proc) {
    TQLOG_GATED(TqLogWarningEx, kCategory, "Zero LLMsg stack processor skipped");
    return;
  }
  stack_.push_back(proc);
}

TqErr CLLMsgDispatch::AddTypeProc(uint32_t typeFrom, uint32_t typeTo, ILLMsgTypeProc* proc) {
  return addRange(&raw_, typeFrom, typeTo, proc);
}

TqErr CLLMsgDispatch::AddBufferTypeProc(uint32_t typeFrom, uint32_t typeTo,
                                        ILLMsgTypeProc* proc) {
  return addRange(&buffer_, typeFrom, typeTo, proc);
}

TqErr CLLMsgDispatch::addRange(std::vector<Range>* list, uint32_t typeFrom, uint32_t typeTo,
                               ILLMsgTypeProc* proc) {
  if (!proc || typeTo < typeFrom) return TQERR_COMMON_WRONG_ARGUMENTS;
  {
    // The scope releases lock_ before the registration line is logged.
    CCSGuard g(&lock_);
    // The new range goes before the first range whose from exceeds the new typeTo, so an earlier
    // overlapping range stays ahead of it. For example, with [0x1000,0x1FFF] present,
    // [0x1000,0x1000] is placed after it, and find keeps answering the wide one for 0x1000.
    auto at = std::find_if(list->begin(), list->end(),
                           [&](const Range& r) { return r.from > typeTo; });
    list->insert(at, Range{typeFrom, typeTo, proc});
  }
  TQLOG_GATED(TqLogInfoEx, kCategory,
              "LLMsg type processor added;type_from 0x%X;type_to 0x%X;iproc 0x%X", typeFrom,
              typeTo, static_cast<unsigned>(reinterpret_cast<uintptr_t>(proc)));
  return TQERR_OK;
}

ILLMsgTypeProc* CLLMsgDispatch::find(const std::vector<Range>& list, uint32_t type) {
  // Held only for the scan; the processor found is called after the guard is gone.
  CCSGuard g(&lock_);
  for (const Range& r : list)
    if (r.from <= type && type <= r.to) return r.proc;
  return nullptr;
}

TqErr CLLMsgDispatch::ProcessLLMsg(const LLMsgHeader* header, const void* body,
                                   IMsgConnection* link) {
  return dispatch(Entry::Raw, header, body, nullptr, link);
}

TqErr CLLMsgDispatch::ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size,
                                      IMsgConnection* link, uint32_t flags) {
  LLMsgHeader header;
  header.Init(type, size, flags);
  return ProcessLLMsg(&header, body, link);
}

TqErr CLLMsgDispatch::ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link) {
  // The header and the body it announces must lie inside the buffer.
  uint32_t length = buffer ? buffer->GetLength() : 0;
  // Checking length first keeps the subtraction below from wrapping.
  if (length < kLLHeaderSize || !buffer->GetData()) return TQERR_COMMON_WRONG_ARGUMENTS;
  const auto* header = reinterpret_cast<const LLMsgHeader*>(buffer->GetData());
  const uint8_t* body = buffer->GetData() + kLLHeaderSize;
  // Example: a header announcing 9 body bytes with only 8 bytes after it fails here and is logged
  // without its body.
  if (header->size > length - kLLHeaderSize) {
    logFailed(TQERR_COMMON_WRONG_ARGUMENTS, header, nullptr, link);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  return dispatch(Entry::Buffer, header, body, buffer, link);
}

TqErr CLLMsgDispatch::toBuffer(ILLMsgTypeProc* proc, const LLMsgHeader* header,
                               const void* body, IMsgConnection* link) {
  TQLOG_GATED(TqLogInfoEx, "!!!", "Message was LLProcessed by worst way;type_from 0x%X",
              header->type);
  auto* copy = new CBytesWLenPriorityI(header->Priority());
  // The sum is taken in 64 bits, so a size near UINT32_MAX is refused as no memory instead of
  // wrapping to a small allocation.
  uint64_t total = kLLHeaderSize + static_cast<uint64_t>(header->size);
  TqErr e = total > UINT32_MAX ? TQERR_COMMON_NO_MEMORY : copy->Alloc(static_cast<uint32_t>(total));
  if (e != TQERR_OK) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, "!!!",
                "No memory to LLProcess message by worst way;type_from 0x%X", header->type);
    copy->Release();
    return e;
  }
  std::memcpy(copy->GetData(), header, kLLHeaderSize);
  // A zero size or a null body leaves only the header in the copy.
  if (header->size && body) std::memcpy(copy->GetData() + kLLHeaderSize, body, header->size);
  e = proc->ProcessLLMsgBuffer(copy, link);
  copy->Release();
  return e;
}

TqErr CLLMsgDispatch::dispatch(Entry entry, const LLMsgHeader* header, const void* body,
                               IBytesWLenPriority* buffer, IMsgConnection* link) {
  // Keep-alives skip the arrival line. They still pass through the stack and type processors and
  // are logged on failure.
  if (header->type != LLT_KEEPALIVE) logReceived(header, body, link);

  TqErr e = TQERR_OK;
  // Each stack processor sees the message only if every processor before it returned 0.
  for (ILLMsgStackProc* proc : stack_) {
    e = proc->ProcessStack(header, body, link);
    // Interception counts as success and skips the type processors and the failure log.
    if (e == TQERR_COMMON_MESSAGE_WAS_INTERCEPTED) return TQERR_OK;
    // Any other error stops the stack and becomes the result.
    if (e != TQERR_OK) break;
  }

  if (e == TQERR_OK) {
    ILLMsgTypeProc* proc = nullptr;
    bool inBuffer = false;  // the processor takes a buffer
    if (entry == Entry::Raw) {
      // Own list first, the other second: a raw message reaches a buffer processor only when no
      // raw range holds its type.
      proc = find(raw_, header->type);
      if (!proc && (proc = find(buffer_, header->type))) inBuffer = true;
    } else {
      proc = find(buffer_, header->type);
      if (proc) inBuffer = true;
      else proc = find(raw_, header->type);
    }

    if (!proc) {
      // No range holds the type. It is logged as fatal here, and then once more as a failed
      // message with INTERNAL_ERROR.
      TqLogFatalEx(kCategory, "Error in %s (%d)", "LLMsgTypeProc", __LINE__);
      e = TQERR_COMMON_INTERNAL_ERROR;
    } else if (!inBuffer) {
      e = proc->ProcessLLMsg(header, body, link);
    } else if (buffer) {
      e = proc->ProcessLLMsgBuffer(buffer, link);
    } else {
      // A raw message for a buffer processor is copied into a new buffer.
      e = toBuffer(proc, header, body, link);
    }
    // Only a type processor's 0x3002 becomes success; the same code from a stack processor stays
    // an error.
    if (proc && e == TQERR_ROUTE_POSTED_TO_FOREIGN_ADDRESS) e = TQERR_OK;
  }

  // One failure line for every path, stack errors included.
  if (e != TQERR_OK) logFailed(e, header, body, link);
  return e;
}

}  // namespace module
