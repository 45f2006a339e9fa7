// The local-client service ":RouterUser:": the router module that serves the programs
// connected to this router. It takes every operation a program sends as an LLMsg (login,
// logout, post, send, reply, service register, unregister and resolve, multiple posts), checks
// the addresses, hands the work to the module that does it and answers the program with the
// operation's result. It also delivers to local programs the requests that reply tracking
// brings to this node, answers pings to the router itself, runs trace-route probes, keeps the
// node status that every program sees (node_status.h), and lets other modules post, send and
// reply with message objects of their own.
//
// Threads: ProcessLLMsg runs on whichever thread delivers a link's LLMsgs (one link's
// messages one at a time, different links in parallel); the IUser message operations on any
// thread; the node-status notifications only queue work to the dedicated thread. The module
// keeps no lock: its members are set at construction and only read afterwards, and everything
// else lives in the request's own objects.
//
// Answers to a program (the LLMsg layouts themselves are drawn in core/mq/ll_msg.h):
//
//   LLT_OPER_RESULT_SHORT 0x5000   u32 oper_num, u32 result
//   LLT_OPER_RESULT       0x5001   u32 oper_num, u32 result, u64 value (SendId or
//                                  guaranteed-delivery id, else 0)
//                                  multiple posts: u32 oper_num, u32 overall, u32 count, then
//                                  per message u32 result, u64 guaranteed-delivery id
//   LLT_LOGIN_RESULT      0x5003   u32 oper_num, u32 0, u32 login id
//   LLT_RESOLVE_RESULT    0x5004   u32 oper_num, u32 0, address text without NUL; on failure
//                                  u32 oper_num, u32 code
#pragma once

#include <cstdint>
#include <string>

#include "common/router_module.h"
#include "router/modules/user/node_status.h"

namespace NS_RouterUser {

constexpr const char* kCat = "mquser";
// Addresses and names: 1024 characters and the NUL.
constexpr uint32_t kAddrSize = 1025;

class CMqUserService final : public ILLMsgTypeProc, public IUser {
 public:
  explicit CMqUserService(IModuleServices* host);
  ~CMqUserService();
  CMqUserService(const CMqUserService&) = delete;
  CMqUserService& operator=(const CMqUserService&) = delete;

  // ILLMsgTypeProc: 0x4001..0x400F, 0x4012..0x4013, 0x7000..0x7001.
  TqErr ProcessLLMsg(const LLMsgHeader* header, const void* body, IMsgConnection* link) override;

  // IUser
  TqErr TqMsgPost(TqMessage* message, uint32_t llType, uint64_t* grntId) override;
  TqErr TqMsgSend(TqMessage* message, IReplyCallback* callback, uint32_t timeoutMs,
                  uint64_t* sendId, uint32_t llType) override;
  TqErr TqMsgPostReply(TqMessage* reply) override;
  TqErr NotifyOutgoingLinkCreated(uint32_t count, uint64_t luid) override;
  TqErr NotifyOutgoingLinkDestroyed(uint32_t count) override;
  TqErr NotifyRouterLinksUp(uint32_t count, uint64_t luid) override;
  TqErr SetRouterLinksUp(uint32_t count) override;
  TqErr NotifyLoginFailed() override;
  TqErr NotifyLogout() override;
  TqErr SetNodeName(const char* name, int32_t role, uint32_t loginId) override;
  TqErr ResetLinkCounters(uint64_t watermark) override;
  TqErr PostRouterStatusTo(IMsgConnection* link) override;

  IModuleServices* host() const { return host_; }
  CNodeStatus& nodeStatus() { return status_; }

  // Registers the module's LLMsg ranges with the host, in order; the first failure stops.
  TqErr RegisterTypes();

 private:
  TqErr OnLogin(uint32_t operNum, const uint8_t* payload, uint32_t size, IMsgConnection* link);
  TqErr OnLogout(uint32_t operNum, IMsgConnection* link);
  TqErr OnPost(uint32_t operNum, const uint8_t* payload, uint32_t size, IMsgConnection* link);
  TqErr OnPostReply(uint32_t operNum, const uint8_t* payload, uint32_t size, IMsgConnection* link);
  TqErr OnSend(uint32_t type, uint32_t operNum, const uint8_t* payload, uint32_t size,
               IMsgConnection* link);
  TqErr OnSendMessage(const LLMsgHeader* header, const void* block);
  TqErr OnServiceRegister(uint32_t type, uint32_t operNum, const uint8_t* payload, uint32_t size,
                          IMsgConnection* link);
  TqErr OnServiceResolve(uint32_t operNum, const uint8_t* payload, uint32_t size,
                         IMsgConnection* link);
  TqErr OnPostMultiple(uint32_t operNum, const uint8_t* payload, uint32_t size,
                       IMsgConnection* link);
  TqErr OnPostMultipleV1(uint32_t operNum, const uint8_t* payload, uint32_t size,
                         IMsgConnection* link);

  // Steps 1 to 7 of a post: checks, stamps and posts one block; *grntId (set to 0 first)
  // receives the guaranteed-delivery id. linkAddress: the link's address when the caller has
  // it already, else null.
  TqErr PostBlock(const uint8_t* block, uint32_t size, IMsgConnection* link, uint64_t* grntId,
                  const char* linkAddress = nullptr);
  // One message of a first-version multiple post.
  TqErr PostMessageV1(TqMessage* message, IMsgConnection* link, uint64_t* grntId);
  // The destination check of a delivered request (ownNode: the node part must be this one).
  TqErr CheckDestination(TqMessage* message, const void* block, uint32_t size, bool ownNode,
                         std::string* to, std::string* app, std::string* category, int32_t* type);

  // Ping and trace-route (tracert.cpp).
  TqErr AnswerPing(const void* block, uint32_t size);
  TqErr StartTracert(IMsgConnection* link, const void* block, uint32_t size, bool toOwnNode,
                     bool* wasTracert);
  TqErr ProcessTracert(const uint8_t* body, uint32_t size, uint8_t direction);

  std::string NodeName();

  IModuleServices* host_;
  IReplyService* reply_;
  IRouter* router_;
  CNodeStatus status_;
};

}  // namespace NS_RouterUser
