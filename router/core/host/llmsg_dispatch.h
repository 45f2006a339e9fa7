// Entry of every LLMsg into the router's modules: the message is logged, offered to the stack
// processors (the routing module sees every message first and may take it), and otherwise
// handed to the one processor whose registered type range holds the message type. Beside it
// the router's check of a received header and the two text forms of an LLMsg used in log
// lines. The header layout is drawn in core/mq/ll_msg.h.
//
// Two lists of type ranges: processors that take (header, body, link) and processors that take
// the whole message in a counted buffer. Each entry point looks in its own list first and in
// the other one second; a raw message for a buffer processor is copied once into a new buffer
// ("worst way"), a buffer message for a raw processor is handed over in place.
//
// Locking: the stack vector is appended to only during the start, before any link exists, and
// read without a lock. The type lists are guarded by lock_, held only while a list is searched
// or changed and never while a processor runs, so a processor may register further ranges or
// send LLMsgs. Any thread may call any entry, concurrently.
#pragma once

#include <cstdint>
#include <vector>

#include "common/router_module.h"
#include "core/mq/ll_msg.h"
#include "router/core/engine/sync.h"

namespace module {

// Checks a received header: 0, or 8217 CONN:LL_BAD_SIGNATURE when the first four bytes are not
// ";-))", or 8216 CONN:LL_SIZE_TOOBIG for a body above 16 MiB (the signature is checked
// first). A failure is logged with the link and the low half of its LUID (link may be null).
TqErr checkLLMsgHeader(IMsgConnection* link, const LLMsgHeader* header);

// "{type:0x..,sign:0x........,ver:0x..,size:..,flags:0x..,body:<hex pairs>" with up to 16 body
// bytes when the size is above 0 and a body is given, else the same without ",body:"; no
// closing brace. The body of a login (LLT_LOGIN) is never printed: it carries the password.
// The text is left empty when it would be cut or could not be formatted. Returns text.
char* LLMsgToText(const LLMsgHeader* header, const void* body, char* text, uint32_t textSize);
// The same, always with ",body:" (no bytes for an empty body, a missing body or a login).
char* LLMsgHeaderToText(const LLMsgHeader* header, const void* body, char* text,
                        uint32_t textSize);

class CLLMsgDispatch {
 public:
  CLLMsgDispatch() = default;
  CLLMsgDispatch(const CLLMsgDispatch&) = delete;
  CLLMsgDispatch& operator=(const CLLMsgDispatch&) = delete;

  // Appends a stack processor (the start does this before any link exists); a null one is
  // skipped with a warning.
  void AddStackProc(ILLMsgStackProc* proc);
  // Registers [typeFrom, typeTo] for a raw or a buffer processor: 0, or 2
  // COMMON:WRONG_ARGUMENTS for a null processor or typeTo < typeFrom (nothing added). The entry
  // goes before the first one whose typeFrom is above typeTo, so an earlier overlapping range
  // keeps its types.
  TqErr AddTypeProc(uint32_t typeFrom, uint32_t typeTo, ILLMsgTypeProc* proc);
  TqErr AddBufferTypeProc(uint32_t typeFrom, uint32_t typeTo, ILLMsgTypeProc* proc);

  // A message given as header and body (the body follows the header's size; link may be null).
  // 0 when a processor took it (a stack result of 9 and a type processor's 0x3002 count as
  // taken); otherwise the error, logged once here; 3 COMMON:INTERNAL_ERROR when no range holds
  // the type.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link);
  // As ProcessLLMsg with a header built here.
  TqErr ProcessLLMsgRaw(uint32_t type, const void* body, uint32_t size, IMsgConnection* link,
                        uint32_t flags);
  // A message held in a buffer (header followed by the body). 2 for a buffer too short for
  // its header or for the body size the header gives.
  TqErr ProcessLLMsgBuffer(IBytesWLenPriority* buffer, IMsgConnection* link);

 private:
  struct Range {
    uint32_t from;
    uint32_t to;
    ILLMsgTypeProc* proc;
  };
  enum class Entry { Raw, Buffer };

  TqErr addRange(std::vector<Range>* list, uint32_t typeFrom, uint32_t typeTo,
                 ILLMsgTypeProc* proc);
  ILLMsgTypeProc* find(const std::vector<Range>& list, uint32_t type);
  TqErr dispatch(Entry entry, const LLMsgHeader* header, const void* body, IBytesWLenPriority* buffer,
                 IMsgConnection* link);
  TqErr toBuffer(ILLMsgTypeProc* proc, const LLMsgHeader* header, const void* body,
                 IMsgConnection* link);

  std::vector<ILLMsgStackProc*> stack_;  // appended during the start only; read unlocked
  CCS lock_;                             // guards raw_ and buffer_
  std::vector<Range> raw_;
  std::vector<Range> buffer_;
};

}  // namespace module
