// The node status that every program connected to this router sees: whether the router has a
// node name, whether its links to other routers are up, whether its login failed. Other parts
// of the router report events through IUser's notification slots; each one queues a CNotif to
// the dedicated thread, which applies it, recomputes the status and, when the status bits
// changed, broadcasts the router status message to every local program (LLT_ROUTER_STATUS,
// 0x5002, flag word 0, body the encoded message below). A program that connects gets the
// current status at once (PostRouterStatusTo).
//
// The router status message, fields in this order:
//   Tq_Category "Tq_System", Tq_Type (u32) 1, Tq_RouterState (u32) the status bits,
//   Tq_RouterName (text, possibly empty), Tq_LoginId (u32), Tq_ListAdmins (text, the routing
//   module's administrator list), Tq_From "<node>.router" (".router" without a name).
//
// Threads: every field is read and written on the dedicated thread only, in queue order; the
// notification slots and PostRouterStatusTo may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/router_module.h"

namespace NS_RouterUser {

enum NodeStatusBits : uint32_t {
  stDiconnected = 0x10000,
  stReconnecting = 0x20000,
  stConnected = 0x40000,
  stLoginFailed = 0x80000,
  stNoConnect = 0x100000,
};

// The log name of a status value: the first bit of the table order that is set.
const char* NodeStatusName(uint32_t status);

class CNodeStatus {
 public:
  // Notification codes, in the order of IUser's slots.
  enum Code : int32_t {
    kOutgoingLinkCreated = 0,
    kOutgoingLinkDestroyed = 1,
    kRouterLinksUp = 2,
    kSetRouterLinksUp = 3,
    kLoginFailed = 4,
    kLogout = 5,
    kSetNodeName = 6,
    kResetLinkCounters = 7,
  };

  explicit CNodeStatus(IModuleServices* host);

  // Queues a notification to the dedicated thread; nothing when it cannot be made.
  void Notify(int32_t code, uint32_t count, const char* name, int32_t role, uint64_t luid,
              uint32_t loginId);
  // Queues the sending of the current status to one link.
  void PostTo(IMsgConnection* link);

  // Dedicated thread: applies one notification and broadcasts a changed status.
  void Apply(int32_t code, uint32_t count, const std::string& name, int32_t role, uint64_t luid,
             uint32_t loginId);
  // Dedicated thread: sends the current status to the link at once.
  void SendTo(IMsgConnection* link);
  // The encoded router status message; false (logged) when it could not be built.
  bool BuildMessage(std::vector<uint8_t>* block);

  uint32_t status() const { return status_; }
  const std::string& nodeName() const { return nodeName_; }

 private:
  uint32_t Compute() const;

  IModuleServices* host_;
  IRouter* router_;
  uint32_t status_ = stDiconnected;
  bool loginFailed_ = false;
  uint32_t outgoingLinks_ = 0;
  uint32_t routerLinksUp_ = 0;
  std::string nodeName_;
  int32_t role_ = 0;
  uint64_t watermark_ = 0;  // links with a LUID at or below it no longer count
  uint32_t loginId_ = 0;
};

}  // namespace NS_RouterUser
