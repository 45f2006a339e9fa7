/*
 * Implements the splitter's fragment steps as free functions with no shared state.
 * CheckSplitterConfig and DecideSplit judge the configuration and one queued message. CutMessage
 * slices a whole LLMsg into composed fragment bodies and hands each to the caller's sink in order.
 * ParseFragment then CheckFragment read one received body and derive its chunk. FragmentOverhead
 * fixes the data room a cut uses, and CheckFragment recovers that room from one fragment's
 * lengths, so both depend on the same body layout.
 */
#include "router/grnt/fragment.h"

#include <x86intrin.h>

#include <cstring>

namespace NS_RouterSplitter {

using NS_TqSys::kLLHeaderSize;
using NS_TqSys::LLMsgHeader;

// The cross-field rules come first and carry no text, so a value that also breaks its own range is
// reported without one; the text is cleared up front so those paths leave null.
TqErr CheckSplitterConfig(const SplitterConfig& c, const char** text) {
  *text = nullptr;
  if (c.maxUnfragmentingSize > c.maxMsgSize || c.fragmentSize > c.maxUnfragmentingSize ||
      c.nextpartTimeout > c.idLiveTimeout)
    return TQERR_COMMON_WRONG_INI_PARAMETER;
  if (c.maxMsgSize < 5242880 || c.maxMsgSize > 20971520) {
    *text = "Must to be   5Mb <= max_msg_size <= 20Mb";
    return TQERR_COMMON_WRONG_INI_PARAMETER;
  }
  // The lower bound here is on fragmentSize and the upper bound on maxUnfragmentingSize; with the
  // defaults a fragmentSize of 511 passes the cross-field rules and stops here.
  if (c.maxUnfragmentingSize > 524288 || c.fragmentSize < 512) {
    *text = "Must to be   512 <= max_unfragmenting_size <= 512Kb";
    return TQERR_COMMON_WRONG_INI_PARAMETER;
  }
  if (c.nextpartTimeout < 500 || c.nextpartTimeout > 60000 || c.idLiveTimeout < 1000 ||
      c.idLiveTimeout > 600000 || c.maxMemUse < 10485760 || c.maxMemUse > 157286400)
    return TQERR_COMMON_WRONG_INI_PARAMETER;
  return 0;
}

SplitAction DecideSplit(const SplitterConfig& config, uint32_t bodySize, bool localLink) {
  if (!config.split) return SplitAction::kWhole;
  // The size limit comes before the local-link exemption, so an oversized message closes even a
  // local link; with splitting off no size is checked at all.
  if (bodySize > config.maxMsgSize) return SplitAction::kCloseLink;
  // With the defaults a body of 12288 bytes goes whole, and one of 12289 is cut unless the link is
  // local.
  if (localLink || bodySize <= config.maxUnfragmentingSize) return SplitAction::kWhole;
  return SplitAction::kCut;
}

uint32_t FragmentFlags(uint32_t msgFlags, bool routed) {
  // The priority is the second byte of the flags; every other bit of msgFlags is dropped. For
  // example, 5 becomes 4 and 2 becomes 1, while 1 and 0 stay as they are.
  uint32_t priority = (msgFlags >> 8) & 0xFF;
  if (priority > 1) --priority;
  return (priority << 8) | (routed ? NS_TqSys::kLLFlagAddressed : 0u);
}

// The sum is 35 plus both text lengths; for "N1.app" and "N2" it is 43.
uint32_t FragmentOverhead(const char* toAddr, const char* from) {
  // two counted texts (4 + length + NUL each), version, wid, three u4 and the data's length
  return static_cast<uint32_t>(4 + std::strlen(toAddr) + 1 + 4 + std::strlen(from) + 1 + 1 + 8 +
                               4 + 4 + 4 + 4);
}

uint64_t MakeWid(uint32_t counterValue) {
  // The counter fills the high half, so wids made from different counter values differ even within
  // one tick.
  return (static_cast<uint64_t>(counterValue) << 32) | static_cast<uint32_t>(__rdtsc());
}

namespace {

void setFailure(CutFailure* out, CutFailure value) {
  if (out) *out = value;
}

}  // namespace

TqErr CutMessage(const uint8_t* whole, uint32_t wholeLength, const char* toAddr, const char* from,
                 uint64_t wid, uint32_t fragmentSize, const FragmentSink& sink,
                 CutFailure* failure) {
  setFailure(failure, CutFailure::kNone);
  const uint32_t hlen = FragmentOverhead(toAddr, from);
  // Widened so long texts cannot wrap the sum; equality is refused too, because it would leave
  // zero data bytes per fragment.
  if (static_cast<uint64_t>(hlen) + kLLHeaderSize >= fragmentSize) {
    setFailure(failure, CutFailure::kNoDataRoom);
    return TQERR_COMMON_BUFFER_TOO_SMALL;
  }
  // For example, fragmentSize 10240 with hlen 43 gives a room of 10177, so a whole message of
  // 20020 bytes makes 2 fragments carrying 10177 and 9843 bytes.
  const uint32_t room = fragmentSize - hlen - static_cast<uint32_t>(kLLHeaderSize);
  const uint32_t qfragments = (wholeLength + room - 1) / room;
  const bool routed = *toAddr != '\0';
  LLMsgHeader messageHeader;
  // Each fragment starts from the message's own header, so it keeps its sign; only type, flags and
  // size are replaced.
  std::memcpy(&messageHeader, whole, kLLHeaderSize);
  LLMsgHeader header = messageHeader;
  header.type = routed ? kLLTFragmentRouted : kLLTFragmentLink;
  header.flags = FragmentFlags(messageHeader.flags, routed);

  // One work buffer serves every fragment; it grows only for a longer one.
  ComposeBuffer work;
  TqErr rc = TqMsgInitComposeForAppend2(&work, nullptr, 0, fragmentSize);
  if (rc != 0) {
    setFailure(failure, CutFailure::kNoMemory);
    return rc;
  }
  for (uint32_t i = 0; i < qfragments && rc == 0; ++i) {
    const uint32_t offset = i * room;
    const uint32_t length = wholeLength - offset < room ? wholeLength - offset : room;
    TqMsgResetCompose(&work);
    rc = TqMsgCompose(&work, kFragmentFormat, toAddr, from, static_cast<int>(kFragmentVersion),
                      wid, static_cast<int>(wholeLength), static_cast<int>(qfragments),
                      static_cast<int>(i), whole + offset, static_cast<size_t>(length));
    if (rc != 0) {
      setFailure(failure, CutFailure::kNoMemory);
      break;
    }
    header.size = static_cast<uint32_t>(work.length);
    // A nonzero sink code ends the loop through its condition, so no later fragment is composed.
    rc = sink(header, work.data, header.size);
    if (rc != 0) setFailure(failure, CutFailure::kSink);
  }
  TqMsgFreeCompose(&work);
  return rc;
}

bool ParseFragment(const void* body, uint32_t length, Fragment* out, const char** reason) {
  ParseState state;
  TqMsgInitParse(&state, body, length);
  const void* toAddr = nullptr;
  const void* from = nullptr;
  const void* data = nullptr;
  size_t dataLength = 0;
  // The scalar fields go straight into out; the three pointers reach out only after every check
  // below passes.
  TqErr rc = TqMsgParseGetPointer(&state, kFragmentFormat, &toAddr, &from, &out->version,
                                  &out->wid, &out->msgFullSize, &out->qfragments, &out->number,
                                  &data, &dataLength);
  if (rc != 0) {
    *reason = "the fragment does not parse";
    return false;
  }
  // A body that parses but has bytes after the data is refused.
  if (state.offset != state.size) {
    *reason = "bytes after the fragment's data";
    return false;
  }
  if (!toAddr || !from || !data) {
    *reason = "a null field";
    return false;
  }
  out->toAddr = static_cast<const char*>(toAddr);
  out->from = static_cast<const char*>(from);
  out->data = static_cast<const uint8_t*>(data);
  out->dataLength = static_cast<uint32_t>(dataLength);
  return true;
}

bool CheckFragment(Fragment* f, uint32_t maxMsgSize, const char** reason) {
  if (std::strlen(f->from) > kMaxFromLength) {
    *reason = "from longer than 255 characters";
    return false;
  }
  // Summed in 64 bits so a maxMsgSize near the top of its type cannot wrap.
  if (f->msgFullSize < kLLHeaderSize || f->msgFullSize > uint64_t{maxMsgSize} + kLLHeaderSize) {
    *reason = "msg_full_size out of range";
    return false;
  }
  // This also refuses a qfragments of 0.
  if (f->number >= f->qfragments) {
    *reason = "fragment number not below qfragments";
    return false;
  }
  // The products below are computed in 64 bits, so (q - 1) * chunk and q * chunk cannot wrap.
  const uint64_t q = f->qfragments;
  const uint64_t full = f->msgFullSize;
  const uint64_t length = f->dataLength;
  uint64_t chunk = 0;
  // A fragment that is not the last defines the chunk by its own length. With full 100, q 2 and 50
  // bytes passes; q 3 and 50 bytes fails because 2 * 50 already reaches 100; q 2 and 40 bytes
  // fails because 2 * 40 falls short.
  if (f->number + 1 < q) {
    chunk = length;
  } else if (q == 1) {
    chunk = length == full ? length : 0;
  } else if (length > 0 && length < full && (full - length) % (q - 1) == 0) {
    chunk = (full - length) / (q - 1);
    if (length > chunk) chunk = 0;
  }
  // Every fragment but the last carries the chunk, the last the rest (1 .. chunk bytes).
  if (chunk == 0 || (q - 1) * chunk >= full || q * chunk < full) {
    *reason = "data length does not fit msg_full_size and qfragments";
    return false;
  }
  // The cast cannot lose bits, because chunk never exceeds msgFullSize.
  f->chunk = static_cast<uint32_t>(chunk);
  return true;
}

}  // namespace NS_RouterSplitter
