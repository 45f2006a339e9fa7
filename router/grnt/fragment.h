// The splitter's fragment format, shared by every router of the network, and the pure steps
// around it: the start-up configuration check, cutting one LLMsg into fragments and reading
// and checking one fragment on the receiving side.
//
// A fragment is an LLMsg of type 0x9000 (a piece of an addressed message: routers on the way
// forward it by its to_addr) or 0x9001 (a piece of a message without an address: the router
// at the other end of the link reassembles it). Its body, in composer format "ccu1u8u4u4u4b":
//
//   to_addr        c   destination of the whole message; "" for 0x9001
//   from           c   node name of the router that cut the message (at most 255 characters)
//   version        u1  1
//   wid            u8  message id, the same in every fragment of one message
//   msg_full_size  u4  20 + the whole message's body length
//   qfragments     u4  number of fragments
//   number         u4  0 .. qfragments - 1
//   data           b   the slice number * t .. of the whole LLMsg (header first, then body)
//
// Every fragment but the last carries exactly t = fragment_size - hlen - 20 bytes, hlen being
// the body with empty data (35 + length(to_addr) + length(from)).
#pragma once

#include <cstdint>
#include <functional>

#include "TqSys.h"
#include "core/mq/ll_msg.h"

namespace NS_RouterSplitter {

constexpr uint32_t kLLTFragmentRouted = 0x9000;
constexpr uint32_t kLLTFragmentLink = 0x9001;
constexpr uint32_t kLLTCompressedBatch = 0x9002;  // the router core's, not a fragment
constexpr uint8_t kFragmentVersion = 1;
constexpr uint32_t kMaxFromLength = 255;
constexpr const char* kFragmentFormat = "ccu1u8u4u4u4b";

// The section "TQMQSPLITTER" of the router's INI file.
struct SplitterConfig {
  bool split = false;
  uint32_t maxMsgSize = 5242880;
  uint32_t maxUnfragmentingSize = 12288;
  uint32_t fragmentSize = 10240;
  uint32_t nextpartTimeout = 2200;
  uint32_t idLiveTimeout = 300000;
  uint32_t maxMemUse = 73400320;
};

// 0, or TQERR_COMMON_WRONG_INI_PARAMETER for the first value out of its range; *text then
// names the two violations that have a text of their own (null for the others).
TqErr CheckSplitterConfig(const SplitterConfig& config, const char** text);

// What Split does with a message of bodySize bytes queued on a link.
enum class SplitAction { kWhole, kCut, kCloseLink };
SplitAction DecideSplit(const SplitterConfig& config, uint32_t bodySize, bool localLink);

// The fragment flags of a message with the flags msgFlags: its priority byte, one lower when
// above 1; bit 0 for an addressed fragment.
uint32_t FragmentFlags(uint32_t msgFlags, bool routed);

// The body overhead hlen of a fragment (its body with empty data).
uint32_t FragmentOverhead(const char* toAddr, const char* from);

// Identifier of a message being cut: the time-stamp counter's low 32 bits below the next
// value of the caller's counter.
uint64_t MakeWid(uint32_t counterValue);

// One fragment ready to send: its header and body (valid during the call only).
using FragmentSink = std::function<TqErr(const NS_TqSys::LLMsgHeader& header, const uint8_t* body,
                                         uint32_t bodyLength)>;

// What went wrong while cutting, for the caller's log line.
enum class CutFailure { kNone, kNoDataRoom, kNoMemory, kSink };

// Cuts the whole LLMsg (header and body: whole, wholeLength = 20 + body length) into
// fragments of at most fragmentSize bytes each and hands them to sink in order. toAddr is
// "" for a message without an address (type 0x9001). Returns 0, or the code that stopped it:
// TQERR_COMMON_BUFFER_TOO_SMALL when fragmentSize leaves no room for data (nothing sent),
// TQERR_COMMON_NO_MEMORY, or the sink's code (the fragments after it are not made).
TqErr CutMessage(const uint8_t* whole, uint32_t wholeLength, const char* toAddr, const char* from,
                 uint64_t wid, uint32_t fragmentSize, const FragmentSink& sink,
                 CutFailure* failure = nullptr);

// One received fragment; the pointers point into the fragment's body.
struct Fragment {
  const char* toAddr = nullptr;
  const char* from = nullptr;
  uint8_t version = 0;
  uint64_t wid = 0;
  uint32_t msgFullSize = 0;
  uint32_t qfragments = 0;
  uint32_t number = 0;
  const uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  // The data length of every fragment but the last, derived from this fragment alone.
  uint32_t chunk = 0;
};

// Reads a fragment body. False when it does not parse completely with nothing left over;
// *reason then says why. The version is not checked here (the caller logs it on its own).
bool ParseFragment(const void* body, uint32_t length, Fragment* out, const char** reason);

// Checks a parsed fragment of version 1 on its own and derives its chunk: from of at most 255
// characters, 20 <= msg_full_size <= maxMsgSize + 20, number below qfragments, and a data
// length that fits the cut (every fragment but the last carries the chunk, the last the
// rest). False with *reason otherwise.
bool CheckFragment(Fragment* fragment, uint32_t maxMsgSize, const char** reason);

}  // namespace NS_RouterSplitter
