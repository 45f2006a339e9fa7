/*
 * Checks the gate's statistics module against the registry itself, in three cases. A held
 * registration blocks a second one for the same owner and name. A registration is refused because
 * the pair is already taken. A refused announcement takes the whole module with it. ProcessLogTest
 * captures the log, so each case also checks the message that was written.
 */
#include "clientgate/stat_module.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace {

class GateStatModule : public tqtest::ProcessLogTest {};

TEST_F(GateStatModule, AnnouncesAndUnregisters) {
  const char* name = "conn-1";
  uint32_t sent = 7;
  int owner = 0;
  // Name is published through a pointer to the pointer variable and the count as a 4-byte value;
  // the entry with a null name ends the list.
  const tqcg::StatDescriptor stats[] = {
      {"Name", TQSTAT_TYPE_STRING_PTR, &name, 8},
      {"Send message amount", TQSTAT_TYPE_UINT32, &sent, 4},
      {nullptr, 0, nullptr, 0},
  };
  tqcg::CStatModule module(&owner, "TqClientGate@CTqConnection");
  ASSERT_EQ(module.Register(stats), 0u);
  ASSERT_NE(module.handle(), nullptr);
  // The registry holds it: a second registration of the owner and name is refused.
  StatModule* twice = nullptr;
  // The registry refuses the same owner and name while Register's module is held, which shows that
  // the module was really registered.
  EXPECT_EQ(TqMQStatRegisterModule(&owner, "TqClientGate@CTqConnection", &twice), TQERR_MQSTAT_ALREADY_REGISTERED);
  EXPECT_EQ(module.Unregister(), 0u);
  EXPECT_EQ(module.handle(), nullptr);
  EXPECT_TRUE(logged({"Statistics module was unregistered, module name TqClientGate@CTqConnection"}));
}

TEST_F(GateStatModule, AlreadyRegisteredLeavesNoHandle) {
  int owner = 0;
  StatModule* first = nullptr;
  ASSERT_EQ(TqMQStatRegisterModule(&owner, "TqClientGate@TqBLMessage", &first), 0u);
  tqcg::CStatModule module(&owner, "TqClientGate@TqBLMessage");
  const tqcg::StatDescriptor none[] = {{nullptr, 0, nullptr, 0}};
  EXPECT_EQ(module.Register(none), 0x10000u);
  EXPECT_EQ(module.handle(), nullptr);
  EXPECT_TRUE(logged({"Cannot register statistics module;module name TqClientGate@TqBLMessage"}));
  tqtest::LogCapture::clear();
  // No handle was taken, so Unregister answers 0 and logs nothing.
  EXPECT_EQ(module.Unregister(), 0u);
  EXPECT_FALSE(logged({"Statistics module was unregistered"}));
  TqMQStatUnregisterModule(first);
}

TEST_F(GateStatModule, AFailureOnTheThirdAnnounceLeavesNothingBehind) {
  int owner = 0;
  uint32_t a = 1, b = 2;
  const tqcg::StatDescriptor stats[] = {
      {"Min send time, mks", TQSTAT_TYPE_UINT32, &a, 4},
      {"Max send time, mks", TQSTAT_TYPE_UINT32, &b, 4},
      {"Min send time, mks", TQSTAT_TYPE_UINT32, &a, 4},  // announced already: refused
      {nullptr, 0, nullptr, 0},
  };
  tqcg::CStatModule module(&owner, "TqClientGate@Probe");
  // The repeated name is refused on the third announce, and Register then unregisters the module
  // it had made.
  EXPECT_EQ(module.Register(stats), TQERR_MQSTAT_ALREADY_ANNOUNCED);
  EXPECT_EQ(module.handle(), nullptr);
  EXPECT_TRUE(logged({"Cannot announce statistics data;module 'TqClientGate@Probe'; statistics name 'Min send time, mks'"}));
  // The module went with its first two statistics: the name and owner are free again.
  StatModule* again = nullptr;
  ASSERT_EQ(TqMQStatRegisterModule(&owner, "TqClientGate@Probe", &again), 0u);
  TqMQStatUnregisterModule(again);
}

}  // namespace
