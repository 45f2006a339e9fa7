/*
 * Tests the statistics registry, mostly on local CMQStat objects and at the end through the
 * TqMQStat* exports on the process-wide registry. Each test registers modules, announces, revokes
 * or purges statistics, then checks the returned codes, the statistic entries found through
 * FindStatistic, or the text of a query listing compared with the stattest header and module-part
 * builders. The tests cover argument and name checks, owners of modules that share a name, slot
 * reuse, stale handles, locking, functor reference counts, the router-start call and the
 * binary-module log.
 */
#include "core/mq/stat_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "core/mq/stat_query.h"
#include "core/testing/stat.h"

namespace NS_TqSys::NS_Stat {
namespace {

using stattest::CountingFunctor;

// Only the addresses of ownerA and ownerB matter, as module owners; every statistic published from
// value32 renders as 7 in listings.
int ownerA, ownerB;
uint32_t value32 = 7;

// Runs a query against the given registry and expects code 0; the default query lists the
// statistics of every module.
std::string listAll(CMQStat& stat, const char* query = "GET STATS") {
  std::string out;
  EXPECT_EQ(runStatQuery(&stat, query, &out, 1), 0u);
  return out;
}

// Several modules may share a name as long as their owners differ; a repeated (owner, name) pair
// is refused and the output pointer stays null; the listing shows the modules of one name in
// registration order.
TEST(StatRegistry, ModulesOfOneNameNeedDifferentOwners) {
  CMQStat stat;
  StatModule *a = nullptr, *b = nullptr, *again = nullptr;
  EXPECT_EQ(stat.RegisterModule(&ownerA, "BinaryModule", &a), 0u);
  EXPECT_EQ(stat.RegisterModule(&ownerB, "BinaryModule", &b), 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(stat.RegisterModule(&ownerA, "BinaryModule", &again), TQERR_MQSTAT_ALREADY_REGISTERED);
  EXPECT_EQ(again, nullptr);

  std::string out;
  ASSERT_EQ(runStatQuery(&stat, "GET MODULES BinaryModule", &out, 1), 0u);
  EXPECT_EQ(out, std::string(stattest::kModulesHeader) +
                     stattest::modulePart("BinaryModule", &ownerA, a) + "\n" +
                     stattest::modulePart("BinaryModule", &ownerB, b) + "\n");

  // After unregistering, the pair (name, owner) is free again and the handle is refused.
  EXPECT_EQ(stat.UnregisterModule(a), 0u);
  // The handle left the registry's handle map at the first unregister, so it is refused here and
  // nothing is freed twice.
  EXPECT_EQ(stat.UnregisterModule(a), TQERR_MQSTAT_NOT_REGISTERED);
  EXPECT_EQ(stat.RegisterModule(&ownerA, "BinaryModule", &again), 0u);
}

// A null owner, null or empty name, null output pointer or null data is a wrong argument, while a
// quote in a name is an invalid name; a null output pointer is allowed for an announce, as the
// last announce shows.
TEST(StatRegistry, ArgumentsAndNames) {
  CMQStat stat;
  StatModule* m = nullptr;
  EXPECT_EQ(stat.RegisterModule(nullptr, "x", &m), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.RegisterModule(&ownerA, "", &m), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.RegisterModule(&ownerA, nullptr, &m), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.RegisterModule(&ownerA, "x", nullptr), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.RegisterModule(&ownerA, "bad\"name", &m), TQERR_MQSTAT_INVALID_NAME);

  ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &m), 0u);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "q\"s", 5, &value32, 0, false, nullptr),
            TQERR_MQSTAT_INVALID_NAME);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "s", 5, nullptr, 0, false, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(nullptr, "s", 5, &value32, 0, false, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "", 5, &value32, 0, false, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  // Type 16 is refused with the not-registered code, as the test expects.
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "s", 16, &value32, 0, false, nullptr),
            TQERR_MQSTAT_NOT_REGISTERED);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "s", TQSTAT_TYPE_BYTES, &value32, 0xFFFFFFFFu,
                                              false, nullptr),
            TQERR_COMMON_BUFFER_TOO_LARGE);
  EXPECT_EQ(stat.AnnounceFunctor(m, "f", nullptr, false, false, nullptr),
            TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "s", 5, &value32, 0, false, nullptr), 0u);
  // A name already announced in the module is refused even when the type differs.
  EXPECT_EQ(stat.AnnounceStatisticForUserData(m, "s", 6, &value32, 0, false, nullptr),
            TQERR_MQSTAT_ALREADY_ANNOUNCED);
  // None of the failed calls left anything behind.
  EXPECT_EQ(listAll(stat), std::string(stattest::kStatsHeader) +
                               stattest::modulePart("m", &ownerA, m) + "; s; 0; 5; 7\n");
}

// A revoke empties a slot, and the next announce fills the first empty slot: b held slot 1, so d
// gets index 1 while c keeps 2.
TEST(StatRegistry, RevokedSlotIsReusedAndStaleHandlesAreRefused) {
  CMQStat stat;
  StatModule *m = nullptr, *other = nullptr;
  ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &m), 0u);
  ASSERT_EQ(stat.RegisterModule(&ownerB, "other", &other), 0u);
  StatItem *a, *b, *c, *d, *far;
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "a", 5, &value32, 0, false, &a), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "b", 5, &value32, 0, false, &b), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "c", 5, &value32, 0, false, &c), 0u);

  EXPECT_EQ(stat.RevokeStatisticData(m, b), 0u);
  EXPECT_EQ(stat.RevokeStatisticData(m, b), TQERR_MQSTAT_NOT_ANNOUNCED);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "d", 5, &value32, 0, false, &d), 0u);
  EXPECT_EQ(stat.FindStatistic(d)->index, 1u);
  // The stale handle of b does not reach d, which now sits in b's old slot.
  EXPECT_EQ(stat.RevokeStatisticData(m, b), TQERR_MQSTAT_NOT_ANNOUNCED);

  // A statistic whose index lies beyond the module's statistics.
  for (const char* n : {"o0", "o1", "o2", "o3"})
    ASSERT_EQ(stat.AnnounceStatisticForUserData(other, n, 5, &value32, 0, false, &far), 0u);
  // far is o3, index 3 in "other", while m's vector has only the slots 0 to 2, so the revoke
  // through m is refused as a lame statistic.
  EXPECT_EQ(stat.RevokeStatisticData(m, far), TQERR_MQSTAT_LAME_STATISTIC);

  EXPECT_EQ(listAll(stat, "GET STATS m"),
            std::string(stattest::kStatsHeader) +
                stattest::modulePart("m", &ownerA, m) + "; a; 0; 5; 7\n" +
                stattest::modulePart("m", &ownerA, m) + "; d; 1; 5; 7\n" +
                stattest::modulePart("m", &ownerA, m) + "; c; 2; 5; 7\n");

  // A purge empties every slot; the module stays and its vector keeps its length.
  EXPECT_EQ(stat.PurgeStatistics(m), 0u);
  // Only the header remains, because empty slots are not listed.
  EXPECT_EQ(listAll(stat, "GET STATS m"), stattest::kStatsHeader);
  StatItem* e;
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "e", 5, &value32, 0, false, &e), 0u);
  // After the purge every slot is empty, so the first empty slot is 0 again.
  EXPECT_EQ(stat.FindStatistic(e)->index, 0u);
}

// The allocator hands a freed entry's memory to the next one of the same size at once (in a
// plain build); the old handle must still be refused and must not reach the new entry.
TEST(StatRegistry, HandlesAreNeverReused) {
  // seen collects every module and statistic handle over 200 rounds; a failed insert means that a
  // handle came back. The revoke and announce pair runs on the lasting module "keep" so that the
  // fresh entry can take the freed entry's memory.
  CMQStat stat;
  std::set<const void*> seen;
  StatModule* keep = nullptr;
  ASSERT_EQ(stat.RegisterModule(&ownerB, "keep", &keep), 0u);
  for (int round = 0; round < 200; ++round) {
    StatModule *m = nullptr, *next = nullptr;
    ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &m), 0u);
    ASSERT_TRUE(seen.insert(m).second) << "module handle reused in round " << round;
    StatItem *old = nullptr, *fresh = nullptr;
    ASSERT_EQ(stat.AnnounceStatisticForUserData(keep, "s", 5, &value32, 0, true, &old), 0u);
    ASSERT_TRUE(seen.insert(old).second) << "statistic handle reused in round " << round;
    ASSERT_EQ(stat.RevokeStatisticData(keep, old), 0u);
    ASSERT_EQ(stat.AnnounceStatisticForUserData(keep, "s", 5, &value32, 0, true, &fresh), 0u);
    ASSERT_TRUE(seen.insert(fresh).second) << "statistic handle reused in round " << round;
    EXPECT_EQ(stat.RevokeStatisticData(keep, old), TQERR_MQSTAT_NOT_ANNOUNCED);
    EXPECT_EQ(stat.LockStatisticData(keep, old), TQERR_MQSTAT_NOT_ANNOUNCED);
    // A successful revoke of fresh shows that the revoke and lock through the old handle did not
    // touch it.
    EXPECT_EQ(stat.RevokeStatisticData(keep, fresh), 0u);  // the stale handle left it alone

    ASSERT_EQ(stat.UnregisterModule(m), 0u);
    ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &next), 0u);
    ASSERT_TRUE(seen.insert(next).second) << "module handle reused in round " << round;
    EXPECT_EQ(stat.UnregisterModule(m), TQERR_MQSTAT_NOT_REGISTERED);
    EXPECT_EQ(stat.UnregisterModule(next), 0u);  // the stale handle left it alone
  }
}

// Lock and unlock work only on a statistic announced as lockable; a plain one gives the
// lame-statistic code.
TEST(StatRegistry, LockingNeedsALockableStatistic) {
  CMQStat stat;
  StatModule* m;
  StatItem *plain, *lockable;
  ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &m), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "p", 5, &value32, 0, false, &plain), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "l", 5, &value32, 0, true, &lockable), 0u);
  EXPECT_EQ(stat.LockStatisticData(m, plain), TQERR_MQSTAT_LAME_STATISTIC);
  EXPECT_EQ(stat.UnlockStatisticData(m, plain), TQERR_MQSTAT_LAME_STATISTIC);
  EXPECT_EQ(stat.LockStatisticData(nullptr, lockable), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_EQ(stat.LockStatisticData(m, lockable), 0u);
  // Re-entrant: a query on the publisher's own thread renders it meanwhile.
  EXPECT_NE(listAll(stat).find("; l; 1; 5; 7\n"), std::string::npos);
  EXPECT_EQ(stat.UnlockStatisticData(m, lockable), 0u);
}

// f starts with one reference of its own; each functor statistic holds one more until it is
// revoked, purged with its module or destroyed with the registry.
TEST(StatRegistry, FunctorReferencesFollowTheStatistic) {
  CountingFunctor f("x");
  {
    CMQStat stat;
    StatModule* m;
    StatItem* s;
    ASSERT_EQ(stat.RegisterModule(&ownerA, "m", &m), 0u);
    ASSERT_EQ(stat.AnnounceFunctor(m, "f", &f, false, false, &s), 0u);
    EXPECT_EQ(stat.FindStatistic(s)->type, TQSTAT_TYPE_FUNCTOR);
    EXPECT_EQ(f.refs, 2);
    EXPECT_EQ(stat.RevokeStatisticData(m, s), 0u);
    EXPECT_EQ(f.refs, 1);
    // A hidden functor is stored with the action type instead of the functor type.
    ASSERT_EQ(stat.AnnounceFunctor(m, "f", &f, false, true, &s), 0u);
    EXPECT_EQ(stat.FindStatistic(s)->type, TQSTAT_TYPE_ACTION);
    EXPECT_EQ(stat.UnregisterModule(m), 0u);
    EXPECT_EQ(f.refs, 1);
    StatModule* m2;
    ASSERT_EQ(stat.RegisterModule(&ownerA, "m2", &m2), 0u);
    // A functor announced through the user-data call with the functor type also takes a reference:
    // 1 becomes 2.
    ASSERT_EQ(stat.AnnounceStatisticForUserData(m2, "g", TQSTAT_TYPE_FUNCTOR, &f, 0, false,
                                                nullptr),
              0u);
    EXPECT_EQ(f.refs, 2);
  }
  // The registry's destruction releases what is still announced.
  EXPECT_EQ(f.refs, 1);
  // No listing ran in this test, so the functor was never called.
  EXPECT_EQ(f.calls, 0);
}

// Fixture that captures the process log, which logged() and LogCapture::lines() then read.
class StatRouterStarted : public stattest::ProcessLogFixture {};

// With no router plug-in handler installed, the call returns the fatal exit code and logs a fatal
// line in the MQ_stat category.
TEST_F(StatRouterStarted, WithoutThePluginIsFatal) {
  CMQStat stat;
  EXPECT_EQ(stat.OnRouterStarted(nullptr), TQERR_COMMON_EXITCODE_FATAL);
  EXPECT_TRUE(logged({";MQ_stat;fatal;",
                      "Functiom CMQStat::OnRouterStarted is fictitious and incorrect used"}));
}

// Only modules named "BinaryModule" are logged ("Other" is absent), after one header line; each
// line has empty category fields.
TEST_F(StatRouterStarted, LogBinaryModulesWritesEachLineWithoutCategory) {
  CMQStat stat;
  StatModule* m;
  char path[] = "/opt/x/libA.so";
  ASSERT_EQ(stat.RegisterModule(&ownerA, "BinaryModule", &m), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "Name", TQSTAT_TYPE_BYTES, path,
                                              std::strlen(path), false, nullptr),
            0u);
  ASSERT_EQ(stat.RegisterModule(&ownerA, "Other", &m), 0u);
  ASSERT_EQ(stat.AnnounceStatisticForUserData(m, "Name", TQSTAT_TYPE_BYTES, path,
                                              std::strlen(path), false, nullptr),
            0u);
  EXPECT_EQ(stat.LogBinaryModules(), 0u);
  std::vector<std::string> lines = tqtest::LogCapture::lines();
  ASSERT_EQ(lines.size(), 2u);
  // "<stamp>;;;<text>": no category, the information severity.
  EXPECT_NE(lines[0].find(";;;<ModuleName>; <pModule>;"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(";;;BinaryModule; 0x"), std::string::npos) << lines[1];
  // The fields after the module are name, index 0, the bytes type and the path text.
  EXPECT_NE(lines[1].find("; Name; 0; 10; /opt/x/libA.so"), std::string::npos) << lines[1];
}

// The exports take integer flags where only 1 means yes, so 2 leaves a statistic unlockable and a
// functor not hidden. They act on the process registry, which is why this test uses a module name
// of its own.
TEST(StatExports, FlagsAreOneForYes) {
  StatModule* m = nullptr;
  StatItem* s = nullptr;
  ASSERT_EQ(TqMQStatRegisterModule(&ownerB, "StatExportsTest", &m), 0u);
  ASSERT_EQ(TqMQStatAnnounceStatisticForUserData(m, "l2", 5, &value32, 0, 2, &s), 0u);
  EXPECT_EQ(TqMQStatLockStatisticData(m, s), TQERR_MQSTAT_LAME_STATISTIC);
  ASSERT_EQ(TqMQStatAnnounceStatisticForUserData(m, "l1", 5, &value32, 0, 1, &s), 0u);
  EXPECT_EQ(TqMQStatLockStatisticData(m, s), 0u);
  EXPECT_EQ(TqMQStatUnlockStatisticData(m, s), 0u);
  CountingFunctor f(nullptr);
  ASSERT_EQ(TqMQStatAnnounceFunctor(m, "h", &f, 0, 2, &s), 0u);
  EXPECT_EQ(statRegistry()->FindStatistic(s)->type, TQSTAT_TYPE_FUNCTOR);
  ASSERT_EQ(TqMQStatAnnounceFunctor(m, "h1", &f, 0, 1, &s), 0u);
  EXPECT_EQ(statRegistry()->FindStatistic(s)->type, TQSTAT_TYPE_ACTION);
  EXPECT_EQ(TqMQStatRevokeStatisticData(m, s), 0u);
  EXPECT_EQ(TqMQStatPurgeStatistics(m), 0u);
  EXPECT_EQ(TqMQStatUnregisterModule(m), 0u);
  // The action functor was revoked and the plain one went with the purge, so only f's own
  // reference remains.
  EXPECT_EQ(f.refs, 1);
}

}  // namespace
}  // namespace NS_TqSys::NS_Stat
