/*
 * Tests the router status service through CMqUserService and the doubles in testing/user.h, whose
 * host runs each queued call at once, so the status can be checked right after each call. The
 * tests cover the status sent to a newly connected program, the bits produced by a sequence of
 * name, link and login events, a root router, the LUID watermark, the growing administrator-list
 * buffer, and NodeStatusName.
 */
#include "router/modules/user/node_status.h"

#include <gtest/gtest.h>

#include <functional>

#include "router/modules/user/testing/user.h"
#include "testing/log_capture.h"

namespace {

using namespace usertest;
using namespace NS_TqSys;
using NS_RouterUser::CNodeStatus;

class NodeStatus : public UserTest {
 protected:
  // The router states broadcast so far.
  std::vector<uint32_t> broadcastStates() {
    std::vector<uint32_t> states;
    for (const RouterPost& b : host.router.broadcasts) {
      EXPECT_EQ(b.type, LLT_ROUTER_STATUS);
      EXPECT_EQ(b.flags, 0u);
      TqMessage* m = decode(b.body);
      uint32_t state = 0;
      EXPECT_EQ(TqMsgCopyFieldUINT32(m, "Tq_RouterState", &state), 0u);
      states.push_back(state);
      TqMsgFreeMessage(m);
    }
    return states;
  }
  tqtest::LogCapture log;
};

TEST_F(NodeStatus, NewProgramGetsExactlyOneStatus) {
  // A new program gets one direct send and causes no broadcast, as the last check confirms.
  ASSERT_EQ(user.PostRouterStatusTo(link), 0u);
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].type, LLT_ROUTER_STATUS);
  EXPECT_EQ(link->sent[0].flags, 0u);
  // Read back with the client library's own reader.
  TqMessage* m = decode(link->sent[0].body);
  RouterStatusInfo info{};
  ASSERT_EQ(readRouterStatus(m, nullptr, &info), 0u);
  EXPECT_EQ(info.routerState, 0x10000u);
  EXPECT_STREQ(info.routerName, "");
  EXPECT_EQ(info.loginId, 0u);
  EXPECT_STREQ(info.listAdmins, "adm1,adm2");
  EXPECT_EQ(tqtest::textField(m, "Tq_From"), ".router");
  // BuildMessage sets no Tq_To, so the status message has no destination field.
  EXPECT_EQ(tqtest::textField(m, "Tq_To"), "<none>");
  TqMsgFreeMessage(m);
  EXPECT_TRUE(host.router.broadcasts.empty());
}

TEST_F(NodeStatus, NameAndLinksDecideTheStatus) {
  struct Step {
    const char* what;
    std::function<void(IUser*)> act;
    uint32_t status;
  };
  // With 2 configured links, the connected status needs routerLinksUp to equal 2.
  host.router.configured = 2;  // an uplink and one direct link
  // Trace through Compute. Named with role 1 and no outgoing link gives stNoConnect. LUID 50 is
  // above watermark 0, so the link counts and gives stReconnecting. 1 of 2 links up changes
  // nothing. 2 of 2 gives stConnected. Login failure overrides until logout. Dropping to 1 link
  // gives stReconnecting again, since the outgoing count is still 1. Clearing the name gives
  // stDiconnected.
  std::vector<Step> steps = {
      {"name set, no outgoing link", [](IUser* u) { u->SetNodeName("C", 1, 9); }, 0x100000},
      {"outgoing link made", [](IUser* u) { u->NotifyOutgoingLinkCreated(1, 50); }, 0x20000},
      {"one of two links up", [](IUser* u) { u->NotifyRouterLinksUp(1, 50); }, 0x20000},
      {"both links up", [](IUser* u) { u->NotifyRouterLinksUp(2, 51); }, 0x40000},
      {"login failed", [](IUser* u) { u->NotifyLoginFailed(); }, 0x80000},
      {"still failed", [](IUser* u) { u->SetRouterLinksUp(2); }, 0x80000},
      {"logout clears it", [](IUser* u) { u->NotifyLogout(); }, 0x40000},
      {"a link closed", [](IUser* u) { u->SetRouterLinksUp(1); }, 0x20000},
      {"name cleared", [](IUser* u) { u->SetNodeName("", 1, 0); }, 0x10000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(&user);
    EXPECT_EQ(user.nodeStatus().status(), s.status);
  }
  // One broadcast per change, none for the steps that left the bits as they were.
  std::vector<uint32_t> want = {0x100000, 0x20000, 0x40000, 0x80000, 0x40000, 0x20000, 0x10000};
  EXPECT_EQ(broadcastStates(), want);
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"Node status changed;old_status stDiconnected(0x10000);old_name '';node_status "
       "stNoConnect(0x100000);node_name 'C'"}));
}

TEST_F(NodeStatus, RootIsConnectedAsSoonAsItHasAName) {
  // Role 2 connects with no configured links at all, and login id 3 is carried in Tq_LoginId.
  user.SetNodeName("R", 2, 3);
  EXPECT_EQ(user.nodeStatus().status(), 0x40000u);
  ASSERT_EQ(host.router.broadcasts.size(), 1u);
  TqMessage* m = decode(host.router.broadcasts[0].body);
  EXPECT_EQ(tqtest::textField(m, "Tq_RouterName"), "R");
  EXPECT_EQ(tqtest::textField(m, "Tq_From"), "R.router");
  uint32_t loginId = 0;
  TqMsgCopyFieldUINT32(m, "Tq_LoginId", &loginId);
  EXPECT_EQ(loginId, 3u);
  TqMsgFreeMessage(m);
}

TEST_F(NodeStatus, LinksBeforeTheWatermarkNoLongerCount) {
  host.router.configured = 1;
  user.ResetLinkCounters(100);
  user.SetNodeName("C", 0, 1);
  // LUID 100 equals the watermark, and Apply drops LUIDs at or below it, so both this event and
  // the one with 99 leave the counters at 0.
  user.NotifyOutgoingLinkCreated(1, 100);  // made before the name: dropped
  user.NotifyRouterLinksUp(1, 99);
  EXPECT_EQ(user.nodeStatus().status(), 0x100000u);
  user.NotifyOutgoingLinkCreated(1, 101);
  // LUID 101 is above the watermark; with 1 configured link and 1 up, the status becomes
  // connected.
  user.NotifyRouterLinksUp(1, 101);
  EXPECT_EQ(user.nodeStatus().status(), 0x40000u);
  // Without any configured router link a non-root router is never connected.
  host.router.configured = 0;
  // With 0 configured links, the all-links-up path is closed, and the one outgoing link gives
  // stReconnecting.
  user.NotifyRouterLinksUp(0, 102);
  EXPECT_EQ(user.nodeStatus().status(), 0x20000u);
}

TEST_F(NodeStatus, LongAdministratorListIsCarriedWhole) {
  // 5000 characters need 5001 bytes, which fits at the third buffer size, 8192.
  host.router.admins.assign(5000, 'a');
  user.PostRouterStatusTo(link);
  ASSERT_EQ(link->sent.size(), 1u);
  TqMessage* m = decode(link->sent[0].body);
  EXPECT_EQ(tqtest::textField(m, "Tq_ListAdmins"), host.router.admins);
  TqMsgFreeMessage(m);
  // A list longer than any status message carries fails the build: nothing is sent.
  host.router.admins.assign(70000, 'a');
  user.PostRouterStatusTo(link);
  EXPECT_EQ(link->sent.size(), 1u);
  EXPECT_TRUE(tqtest::LogCapture::has(
      {"Couldn't create tqmsg for post router status to local connection(s)"}));
}

TEST(NodeStatusName, FirstMatchingBitNamesTheValue) {
  struct Case {
    uint32_t value;
    const char* name;
  } cases[] = {{0x10000, "stDiconnected"}, {0x20000, "stReconnecting"}, {0x40000, "stConnected"},
               {0x80000, "stLoginFailed"}, {0x100000, "stNoConnect"},   {0x30000, "stDiconnected"},
               {0x1, "stUnknown"}};
  for (const Case& c : cases) EXPECT_STREQ(NS_RouterUser::NodeStatusName(c.value), c.name);
}

}  // namespace
