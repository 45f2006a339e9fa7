// Ping and trace-route: two diagnostics that programs address to a router itself (category
// "Tq_System", destination "<node>.router").
//
// Ping (Tq_Type 2, a request): the addressed router answers at once with a reply carrying
// TqMQPing_RecvTime (TqTIME, its local time) and the request's body when there was one.
//
// Trace-route (Tq_Type 3, a post with optional TqMQTRACERT_Id, TqMQTRACERT_Flags (bit 0 round
// trip, bit 1 carry the hop records) and TqMQTRACERT_TTL, default 15): the program's router
// sends a probe hop by hop towards the target; every router it passes posts a report (Tq_Type
// 4) to the program, the last one with TqMQTRACERT_Flags 0x20000.
//
// The probe, body of LLT_TRACERT (0x7000, outwards) and LLT_TRACERT_BACK (0x7001, back to the
// source's router), in the binary composer's format (little endian):
//
//   "c"   destination  u32 length with NUL, text, NUL: a router address
//   "c"   source       the address of the program that started the trace
//   "u4"  trace id
//   "u4"  hop count    0 in the start probe, each router adds 1
//   "u4"  TTL          each router takes 1 off while it is above 0
//   "u4"  flags
//   then, with flag bit 1, one hop record per router passed, oldest first:
//   "t"   the router's local time (9 bytes "u2u1u1u1u1u1u2")
//   "c"   its node name
//   "u4"  its hop count
//   "u1"  the direction the probe had when it arrived (1 out, 0 back)
//
// A report's body is the hop records the probe carried followed by the reporting router's
// own record, with no count in front.
#include <cstring>
#include <string>

#include "core/mq/ll_msg.h"
#include "router/modules/user/user.h"

namespace NS_RouterUser {

namespace {

constexpr uint32_t kTracertTo = 0x7000;
constexpr uint32_t kTracertBack = 0x7001;
constexpr uint32_t kLastReport = 0x20000;
constexpr uint32_t kDefaultTTL = 15;

// A compose buffer freed when it goes.
struct Composer {
  ComposeBuffer buffer{};
  Composer() { TqMsgInitCompose(&buffer); }
  ~Composer() { TqMsgFreeCompose(&buffer); }
};

// Reads an optional u32 field: absent gives the default, another error is returned.
TqErr optionalU32(TqMessage* message, const char* name, uint32_t fallback, uint32_t* value) {
  TqErr e = TqMsgCopyFieldUINT32(message, name, value);
  if (e == TQERR_MSG_FIELD_NOT_FOUND) {
    *value = fallback;
    return 0;
  }
  return e;
}

// Appends the unread hop records of the probe (the parser's position stays) and this router's
// record.
TqErr appendRecords(ComposeBuffer* out, ParseState* probe, const std::string& node, uint32_t hops,
                    uint8_t direction) {
  size_t at = probe->offset;
  TqErr e = TqMsgComposeFromParser(out, probe);
  probe->offset = at;
  if (e) return e;
  TqTIME now{};
  TqTimeGetCurrent(&now);
  return TqMsgCompose(out, "tcu4u1", &now, node.c_str(), hops, static_cast<uint32_t>(direction));
}

}  // namespace

TqErr CMqUserService::AnswerPing(const void* block, uint32_t size) {
  TqMessage* request = nullptr;
  TqErr e = TqMsgCreateMessageFromBlock(block, size, &request, nullptr);
  int32_t type = 0;
  if (e == 0) e = TqMsgCopyFieldINT32(request, "Tq_Type", &type);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message type");
    TqMsgFreeMessage(request);
    return e;
  }
  if (type != 2) {
    TqMsgFreeMessage(request);
    return TQERR_COMMON_NOT_SUPPORTED;
  }
  const void* body = nullptr;
  size_t bodySize = 0;
  TqErr be = TqMsgGetBody(request, &body, &bodySize);
  if (be) {
    TQLOG_GATED(TqLogErrorWithCodeEx, be, kCat, "Couldn't get body of ping message");
    body = nullptr;
    bodySize = 0;
  }
  TqTIME now{};
  TqTimeGetCurrent(&now);

  const void* from = nullptr;
  size_t fromSize = 0;
  uint64_t sendId = 0;
  std::string routerAddress = NodeName() + ".router";
  if (routerAddress.size() > kAddrSize - 1) routerAddress.resize(kAddrSize - 1);
  TqMessage* reply = nullptr;
  e = TqMsgGetBinaryField(request, "Tq_From", &from, &fromSize);
  if (e == 0) e = TqMsgCopyFieldUINT64(request, "Tq_SendId", &sendId);
  if (e == 0) e = TqMsgCreateMessage(&reply);
  if (e == 0) e = TqMsgSetFieldStr(reply, "Tq_Category", "Tq_System");
  if (e == 0) e = TqMsgSetFieldUINT32(reply, "Tq_Type", 2);
  if (e == 0) e = TqMsgSetField(reply, "Tq_To", from, fromSize);
  if (e == 0) e = TqMsgSetFieldStr(reply, "Tq_From", routerAddress.c_str());
  if (e == 0) e = TqMsgSetFieldUINT64(reply, "Tq_ReplyId", sendId);
  if (e == 0 && body && bodySize) e = TqMsgSetBody(reply, body, bodySize);
  if (e == 0) e = TqMsgSetField(reply, "TqMQPing_RecvTime", &now, sizeof now);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare ping reply message");
  else
    e = TqMsgPostReply(reply);
  TqMsgFreeMessage(reply);
  TqMsgFreeMessage(request);
  return e;
}

TqErr CMqUserService::StartTracert(IMsgConnection* link, const void* block, uint32_t size,
                                   bool toOwnNode, bool* wasTracert) {
  *wasTracert = false;
  int32_t type = 0;
  TqErr e = TqMsgGetStandartFieldsFromBlock(block, size, &type, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get message type");
    return e;
  }
  if (type != 3) return 0;
  *wasTracert = true;
  if (toOwnNode) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Tracert to local node");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }

  TqMessage* start = nullptr;
  e = TqMsgCreateMessageFromBlock(block, size, &start, nullptr);
  std::string to;
  if (e == 0) {
    const void* data = nullptr;
    size_t length = 0;
    e = TqMsgGetBinaryField(start, "Tq_To", &data, &length);
    if (e == 0 && (!data || length == 0)) e = TQERR_MSG_FIELD_NOT_FOUND;
    if (e == 0)
      to.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), length));
  }
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't parse start tracert message");
    TqMsgFreeMessage(start);
    return e;
  }
  uint32_t id = 0, flags = 0, ttl = 0;
  e = optionalU32(start, "TqMQTRACERT_Id", 0, &id);
  if (e)
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't get tracert_id field from tracert message");
  if (e == 0) {
    e = optionalU32(start, "TqMQTRACERT_Flags", 0, &flags);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get flags field from tracert message");
  }
  if (e == 0) {
    e = optionalU32(start, "TqMQTRACERT_TTL", kDefaultTTL, &ttl);
    if (e)
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get TTL field from tracert message");
  }
  TqMsgFreeMessage(start);
  if (e) return e;
  if (flags > 3) {
    TQLOG_GATED(TqLogErrorEx, kCat, "Incorrect tracert flag(s) set");
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  char source[kAddrSize];
  e = router_->GetLinkAddress(link, source, sizeof source, 8);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get tracert source connection address");
    return e;
  }
  Composer probe;
  e = TqMsgCompose(&probe.buffer, "ccu4u4u4u4", to.c_str(), source, id, 0u, ttl, flags);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare tracert LLMsg");
    return e;
  }
  IMsgConnection* next = nullptr;
  e = router_->GetRoute(to.c_str(), &next, nullptr);
  if (e == 0 && next)
    e = next->PostLLMsg(kTracertTo, probe.buffer.data, static_cast<uint32_t>(probe.buffer.length),
                        0);
  if (next) next->Release();
  return e;
}

TqErr CMqUserService::ProcessTracert(const uint8_t* body, uint32_t size, uint8_t direction) {
  ParseState probe;
  TqMsgInitParse(&probe, body, size);
  const char* destination = nullptr;
  const char* source = nullptr;
  uint32_t id = 0, hops = 0, ttl = 0, flags = 0;
  TqErr e = body ? TqMsgParseGetPointer(&probe, "ccu4u4u4u4", &destination, &source, &id, &hops,
                                        &ttl, &flags)
                 : TQERR_MSG_BAD_PARSE_BLOCK;
  if (e == 0 && (!destination || !source)) e = TQERR_MSG_BAD_PARSE_BLOCK;
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't parse tracert LLMsg");
    return e;
  }
  char nodeName[kAddrSize];
  uint32_t nodeNameSize = sizeof nodeName;
  e = router_->GetNodeName(nodeName, &nodeNameSize);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't get my address");
    return e;
  }
  const std::string node = nodeName;
  char destNode[kAddrSize], destApp[kAddrSize];
  uint32_t destNodeSize = sizeof destNode, destAppSize = sizeof destApp;
  e = router_->SplitAddress(destination, destNode, &destNodeSize, destApp, &destAppSize);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                "Couldn't parse destination address of tracert message");
    return e;
  }
  const bool atTarget = node == destNode;
  const bool last = atTarget && !(direction == 1 && (flags & 1));
  ++hops;
  if (ttl > 0) --ttl;

  // The report to the program that started the trace.
  TqMessage* report = nullptr;
  Composer records;
  e = TqMsgCreateMessage(&report);
  if (e == 0) e = TqMsgSetFieldStr(report, "Tq_To", source);
  if (e == 0) e = TqMsgSetFieldStr(report, "Tq_From", node.c_str());
  if (e == 0) e = TqMsgSetFieldStr(report, "Tq_Category", "Tq_System");
  if (e == 0) e = TqMsgSetFieldUINT32(report, "Tq_Type", 4);
  if (e == 0) e = TqMsgSetFieldUINT32(report, "TqMQTRACERT_Flags", last ? kLastReport : 0);
  if (e == 0) e = TqMsgSetFieldUINT32(report, "TqMQTRACERT_Id", id);
  if (e == 0) e = appendRecords(&records.buffer, &probe, node, hops, direction);
  if (e == 0) e = TqMsgSetBody(report, records.buffer.data, records.buffer.length);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare tracert reply message");
  } else {
    e = TqMsgPost(report, 0x4000, nullptr);
    if (e) TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't post tracert reply message");
  }
  TqMsgFreeMessage(report);
  if (e) return e;
  if (last) return 0;
  if (ttl == 0) {
    TQLOG_GATED(TqLogWarningEx, kCat, "Tracert message TTL expired");
    return 0;
  }

  std::string nextDestination = destination;
  uint8_t nextDirection = direction;
  if (atTarget) {
    // A round trip turns back to the source's router.
    char srcNode[kAddrSize], srcApp[kAddrSize];
    uint32_t srcNodeSize = sizeof srcNode, srcAppSize = sizeof srcApp;
    e = router_->SplitAddress(source, srcNode, &srcNodeSize, srcApp, &srcAppSize);
    if (e) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat,
                  "Couldn't parse source address of tracert message");
      return e;
    }
    nextDestination = std::string(srcNode) + ".router";
    nextDirection = 0;
  }
  Composer next;
  e = TqMsgCompose(&next.buffer, "ccu4u4u4u4", nextDestination.c_str(), source, id, hops, ttl,
                   flags);
  if (e == 0 && (flags & 2)) e = appendRecords(&next.buffer, &probe, node, hops, direction);
  if (e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kCat, "Couldn't prepare tracert LLMsg");
    return e;
  }
  IMsgConnection* link = nullptr;
  e = router_->GetRoute(nextDestination.c_str(), &link, nullptr);
  if (e == 0 && link)
    e = link->PostLLMsg(nextDirection == 1 ? kTracertTo : kTracertBack, next.buffer.data,
                        static_cast<uint32_t>(next.buffer.length), 0);
  if (link) link->Release();
  return e;
}

}  // namespace NS_RouterUser
