// The output datastreams: the lazy initialisation with the life-number rule, the datastream
// name, the bind through the cache (against a router stand-in), and the writers that store a
// row only when a value changed. The tables live in the ISAM cache over SQLite's in-memory
// database, as in the program.
#include "tools/commonvolat/outputs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TqReplClient.h"
#include "TqReplServer.h"
#include "TqTbl.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "repl/server/testing/server_fixture.h"
#include "testing/test_router_peer.h"
#include "tools/commonvolat/testing/calc_host.h"
#include "tools/commonvolat/testing/volat_test_support.h"

namespace volat {
namespace {

using volattest::dec;
using volattest::text;

// The decimal type every stored value has; d5 builds inputs already in it, so the expected texts
// read back with five decimals, as "30.50000" from "30.5".
constexpr uint16_t kD16_5 = TQBCDII_TYPE(16, 5);

TqBCDII d5(const std::string& v) { return dec(v, kD16_5); }

// Each test starts the MQ, table and replication-server libraries; the outputs are made on first
// use over host_, whose vm points at vm_, so the options writeVolat queues for the VM calculator
// land in vm_.queued.
class OutputTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    ASSERT_EQ(TqMQStartup(), 0u);
    ASSERT_EQ(TqTBLStartup(), 0u);
    ASSERT_EQ(TqReplServerStartup(), 0u);
    host_ = std::make_unique<volattest::CalcHost>();
    host_->vm = &vm_;
  }
  void TearDown() override {
    volat_.reset();
    vmOut_.reset();
    if (mq_) TqMQFreeConnection(mq_);
    fastLink_.reset();
    peer_.reset();
    host_.reset();
    TqReplServerCleanup();
    TqTBLCleanup();
    TqMQCleanup();
    // Closed only when the test opened one, since some tests never call openIni.
    if (iniOpen_) TqIniClose();
    ProcessLogTest::TearDown();
  }

  // The outputs read their datastream names and the old life number from this process INI at
  // initialisation, and write the new life number back into the same file, which iniText reads.
  void openIni(const std::string& text) {
    iniPath_ = dir_.write("volat.ini", text);
    ASSERT_EQ(TqIniOpen(iniPath_.c_str()), 0u);
    iniOpen_ = true;
  }
  std::string iniText() { return tqtest::readFileText(iniPath_); }

  // A router stand-in with its node's fast-link server, and a connection to it: the outputs'
  // MQ connection.
  void connect() {
    tqtest::TestRouterPeer::Options options;
    options.nodeName = replservertest::uniqueNode();
    peer_ = std::make_unique<tqtest::TestRouterPeer>(options);
    fastLink_ = std::make_unique<replservertest::FastLinkServer>(options.nodeName);
    int fatal = 0;
    ASSERT_EQ(TqMQCreateConnection(&mq_), 0u);
    ASSERT_EQ(TqMQConnect(mq_, "Volat", peer_->port(), 10000, "127.0.0.1", nullptr, &fatal), 0u);
    host_->mq = mq_;
  }

  // Made once and kept for the test, so repeated calls reach the same output and its one
  // initialisation; the INI must be open before the first bind or transaction.
  CVolatOutput& volat() {
    if (!volat_) volat_ = std::make_unique<CVolatOutput>(host_.get());
    return *volat_;
  }
  CVmOutput& vmOut() {
    if (!vmOut_) vmOut_ = std::make_unique<CVmOutput>(host_.get());
    return *vmOut_;
  }

  // Runs one writer in a transaction of its output, committed when the writer succeeds.
  template <typename Output, typename Fn>
  TqErr inTransaction(Output& out, Fn fn) {
    // A failed begin, such as a refused datastream name, returns at once without running the
    // writer.
    TqErr err = out.beginTransaction();
    if (err != 0) return err;
    err = fn();
    TqErr end = err == 0 ? out.commit() : out.rollback();
    // The writer's error wins over that of the end, so an overflowing writer reports 14 even
    // though its rollback succeeds.
    return err != 0 ? err : end;
  }

  // Unchanged rows make no revision, so comparing this number before and after a write tells
  // whether the writer stored anything.
  static uint64_t lastRevision(TqTblTable* table) {
    uint64_t id = 0, rev = 0;
    EXPECT_EQ(TqTBLGetLatestTableIdRevision(table, &id, &rev), 0u);
    return rev;
  }
  static uint64_t count(TqTblTable* table) {
    uint64_t n = 0;
    EXPECT_EQ(TqTBLGetRecsCount(table, &n), 0u);
    return n;
  }
  // Looked up by index 2, the writers' key, from isin_id and sess_id alone; a missing row fails
  // the expectation.
  VolatRow volatRow(int32_t isin, int32_t sess) {
    VolatRow row;
    row.isin_id = isin;
    row.sess_id = sess;
    EXPECT_EQ(TqTBLGetRec(volat().volatTable(), 2, &row), 0u);
    return row;
  }
  template <typename Row>
  Row vmRow(TqTblTable* table, int32_t isin, int32_t sess, const char* code) {
    Row row;
    row.isin_id = isin;
    row.sess_id = sess;
    std::strncpy(row.client_code.chars, code, 7);
    EXPECT_EQ(TqTBLGetRec(table, 2, &row), 0u) << code;
    return row;
  }

  tqtest::TempDir dir_{"volatout"};
  std::string iniPath_;
  bool iniOpen_ = false;
  std::unique_ptr<volattest::CalcHost> host_;
  volattest::RecordingVm vm_;
  std::unique_ptr<tqtest::TestRouterPeer> peer_;
  std::unique_ptr<replservertest::FastLinkServer> fastLink_;
  TQMQ_CONN_HANDLE mq_ = 0;
  std::unique_ptr<CVolatOutput> volat_;
  std::unique_ptr<CVmOutput> vmOut_;
};

// ------------------------------------------------------------------ initialisation and bind

TEST_F(OutputTest, TheFirstTransactionMakesTheOutputUnderTheNextLifeNumber) {
  // "VOLAT_OUT;x" checks the cut at the first ';', and lifenumber=7 should become 8.
  openIni("[options:repl]\nvolatstream=VOLAT_OUT;x\nvolatstream_register_local=1\n"
          "vmstream=VM_OUT\n[dbscheme:replvolat]\nlifenumber=7\n");
  // Constructing the output reads nothing and makes nothing; the first transaction does.
  EXPECT_FALSE(volat().initialised());
  EXPECT_EQ(volat().beginTransaction(), 0u);
  EXPECT_EQ(volat().commit(), 0u);
  ASSERT_TRUE(volat().initialised());
  EXPECT_EQ(volat().streamName(), "VOLAT_OUT");
  EXPECT_TRUE(volat().registerLocal());
  EXPECT_EQ(volat().lifeNumber(), 8u);
  // The INI holds the new number before anything is bound, and the published scheme carries it.
  EXPECT_EQ(TqIniCustGetInt(TQINI_PROCESS, "dbscheme:replvolat", "lifenumber", 0), 8);
  // Checks the file itself, not only the INI held in memory.
  EXPECT_NE(iniText().find("lifenumber=8"), std::string::npos) << iniText();
  TqDBScheme* scheme = nullptr;
  // The scheme behind the connection carries the new life number too, so subscribers see 8.
  ASSERT_EQ(TqTBLGetSchemeFromConnection(volat().connection(), &scheme), 0u);
  uint32_t life = 0;
  EXPECT_EQ(TqSchemeGetLifeNum(scheme, &life), 0u);
  EXPECT_EQ(life, 8u);
  TqSchemeFreeScheme(scheme);
  EXPECT_TRUE(logged({"Volat out db connection was inited"}));

  // The VM output: its own section (none yet: life number 1), not local, both tables.
  EXPECT_EQ(vmOut().beginTransaction(), 0u);
  EXPECT_EQ(vmOut().rollback(), 0u);
  EXPECT_EQ(vmOut().streamName(), "VM_OUT");
  EXPECT_FALSE(vmOut().registerLocal());
  EXPECT_EQ(vmOut().lifeNumber(), 1u);
  EXPECT_EQ(TqIniCustGetInt(TQINI_PROCESS, "dbscheme:vm_out_db", "lifenumber", 0), 1);
  EXPECT_TRUE(logged({"VM out db was inited"}));
}

// The rows the writers lay out are the tables' record images.
TEST_F(OutputTest, RowStructuresAreTheTablesRecordImages) {
  // Both outputs must be initialised for their tables to exist; the writers and TqTBLGetRec lay
  // rows out as these packed structs, so each size must equal the table's record size.
  openIni("[options:repl]\nvolatstream=V\nvmstream=M\n");
  ASSERT_EQ(volat().beginTransaction(), 0u);
  ASSERT_EQ(vmOut().beginTransaction(), 0u);
  uint64_t size = 0;
  EXPECT_EQ(TqTBLGetTableRecSize(volat().volatTable(), &size), 0u);
  EXPECT_EQ(size, sizeof(VolatRow));
  EXPECT_EQ(TqTBLGetTableRecSize(vmOut().futVmTable(), &size), 0u);
  EXPECT_EQ(size, sizeof(FutVmRow));
  EXPECT_EQ(TqTBLGetTableRecSize(vmOut().optVmTable(), &size), 0u);
  EXPECT_EQ(size, sizeof(OptVmRow));
  EXPECT_EQ(volat().rollback(), 0u);
  EXPECT_EQ(vmOut().rollback(), 0u);
}

TEST_F(OutputTest, BindPublishesTheNameBeforeItsFirstSemicolon) {
  openIni("[options:repl]\nvolatstream=VOLAT_OUT;x\n");
  connect();
  // The captured log is printed on failure to show why the bind failed.
  EXPECT_EQ(volat().bind(), 0u) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"New server: name 'VOLAT_OUT'"})) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logged({"Volat out db connection was inited"}));
  EXPECT_EQ(volat().unbind(), 0u);
  // A second bind reuses the output: the life number stays.
  EXPECT_EQ(volat().bind(), 0u);
  EXPECT_EQ(volat().lifeNumber(), 1u);
  EXPECT_EQ(volat().unbind(), 0u);
}

// A name longer than the stream's field is refused whole, never cut to another name; the
// output stays unmade, so the next bind tries again.
TEST_F(OutputTest, AStreamNameOver64CharactersIsRefused) {
  // The 65-character name comes before the ';', so the cut leaves it whole and too long; the short
  // part after it is never used.
  std::string name64(64, 'N'), name65(65, 'N');
  openIni("[options:repl]\nvolatstream=" + name65 + ";short\nvmstream=" + name64 + "\n");
  EXPECT_EQ(volat().bind(), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_FALSE(volat().initialised());
  EXPECT_TRUE(logged({"Couldn't init out volat db connection"}));
  // The output was left unmade, so the transaction tries the initialisation again and is refused
  // the same way.
  EXPECT_EQ(volat().beginTransaction(), TQERR_COMMON_WRONG_ARGUMENTS);
  EXPECT_FALSE(volat().initialised());
  // Nothing was written to the INI for the refused output.
  EXPECT_EQ(TqIniCustGetInt(TQINI_PROCESS, "dbscheme:replvolat", "lifenumber", -1), -1);
  // Exactly 64 characters is still accepted.
  EXPECT_EQ(vmOut().beginTransaction(), 0u);
  EXPECT_EQ(vmOut().streamName(), name64);
  EXPECT_EQ(vmOut().rollback(), 0u);
}

// ------------------------------------------------------------------ volat writer

TEST_F(OutputTest, WriteVolatStoresOnlyChangesAndQueuesNewPricesForTheVm) {
  openIni("[options:repl]\nvolatstream=V\n");
  // A new row: every value changed, so it is stored and the option is queued once.
  ASSERT_EQ(inTransaction(volat(), [&] {
              return volat().writeVolat(5001, 300, d5("30.5"), d5("1250"), d5("1240"));
            }),
            0u);
  VolatRow row = volatRow(5001, 300);
  EXPECT_EQ(text(row.volat.get()), "30.50000");
  EXPECT_EQ(text(row.theor_price_limit.get()), "1250.00000");
  EXPECT_EQ(text(row.theor_price.get()), "1240.00000");
  EXPECT_EQ(row.replAct, 0);
  ASSERT_EQ(vm_.queued.size(), 1u);
  // Baseline revision for the cases, each of which is compared with the one before it.
  uint64_t rev = lastRevision(volat().volatTable());

  struct Case {
    const char* name;
    const char* volat;
    const char* price;
    const char* real;
    bool written;
    bool queued;
  };
  // Each case starts from the row the case before it left: the same values make no revision,
  // either price change writes and queues, and a change of volatility alone writes without
  // queueing.
  const Case cases[] = {
      {"the stored values", "30.5", "1250", "1240", false, false},
      {"a new limit price", "30.5", "1260", "1240", true, true},
      {"a new real price", "30.5", "1260", "1230", true, true},
      {"a new volatility only", "31", "1260", "1230", true, false},
  };
  for (const Case& c : cases) {
    vm_.queued.clear();
    ASSERT_EQ(inTransaction(volat(), [&] {
                return volat().writeVolat(5001, 300, d5(c.volat), d5(c.price), d5(c.real));
              }),
              0u)
        << c.name;
    uint64_t now = lastRevision(volat().volatTable());
    EXPECT_EQ(now != rev, c.written) << c.name;
    EXPECT_EQ(vm_.queued.size(), c.queued ? 1u : 0u) << c.name;
    rev = now;
  }
  row = volatRow(5001, 300);
  EXPECT_EQ(text(row.volat.get()), "31.00000");
  EXPECT_EQ(text(row.theor_price_limit.get()), "1260.00000");
  EXPECT_EQ(text(row.theor_price.get()), "1230.00000");
  // Every case used the same key, so there is still one row.
  EXPECT_EQ(count(volat().volatTable()), 1u);

  // readPrices gives both prices back; another series has none.
  TqBCDII limit, price;
  bool found = false;
  EXPECT_EQ(volat().readPrices(5001, 300, &limit, &price, &found), 0u);
  EXPECT_TRUE(found);
  EXPECT_EQ(text(limit), "1260.00000");
  EXPECT_EQ(text(price), "1230.00000");
  // Session 301 is another key, so nothing is found.
  EXPECT_EQ(volat().readPrices(5001, 301, &limit, &price, &found), 0u);
  EXPECT_FALSE(found);
}

// A value that does not fit d16.5 fails the writer with 14 and leaves the table as it was.
TEST_F(OutputTest, AnOverflowingValueWritesNothing) {
  openIni("[options:repl]\nvolatstream=V\nvmstream=M\n");
  // The value fits the wide d32.10 type but not d16.5, so its copy into the row fails before
  // anything is stored.
  TqBCDII big = dec("123456789012.5", TQBCDII_TYPE(32, 10));
  EXPECT_EQ(inTransaction(volat(), [&] {
              return volat().writeVolat(5001, 300, d5("30"), big, d5("1"));
            }),
            TQERR_COMMON_OVERFLOW);
  EXPECT_EQ(count(volat().volatTable()), 0u);
  // The failed write queued no option for the VM calculator.
  EXPECT_TRUE(vm_.queued.empty());
  TqBCDII change = d5("0");
  EXPECT_EQ(inTransaction(vmOut(), [&] {
              return vmOut().writeOptVm(big, d5("1"), 5001, 300, "C1", &change);
            }),
            TQERR_COMMON_OVERFLOW);
  EXPECT_EQ(count(vmOut().optVmTable()), 0u);
}

// ------------------------------------------------------------------ VM writers

TEST_F(OutputTest, WriteOptVmGivesTheChangeOfTheMargin) {
  openIni("[options:repl]\nvmstream=M\n");
  TqBCDII change;
  TqBCDIIInit(&change, kD16_5);
  struct Case {
    const char* name;
    const char* vm;
    const char* real;
    const char* change;
    bool written;
  };
  // Traced against the stored vm: new row 125.5 gives 125.5 itself; the same values give 0 and no
  // revision; 130 - 125.5 = 4.5; -10.25 - 130 = -140.25; a change of the real margin alone is
  // written but gives 0.
  const Case cases[] = {
      {"a new row", "125.5", "120", "125.50000", true},
      {"the stored values", "125.5", "120", "0.00000", false},
      {"a higher margin", "130", "120", "4.50000", true},
      {"a lower margin", "-10.25", "120", "-140.25000", true},
      {"a new real margin only", "-10.25", "121", "0.00000", true},
  };
  // The table starts empty, so the first row's revision differs from 0 and counts as written.
  uint64_t rev = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(inTransaction(vmOut(), [&] {
                return vmOut().writeOptVm(d5(c.vm), d5(c.real), 5001, 300, "C1", &change);
              }),
              0u)
        << c.name;
    EXPECT_EQ(text(change), c.change) << c.name;
    uint64_t now = lastRevision(vmOut().optVmTable());
    EXPECT_EQ(now != rev, c.written) << c.name;
    rev = now;
  }
  OptVmRow row = vmRow<OptVmRow>(vmOut().optVmTable(), 5001, 300, "C1");
  EXPECT_EQ(text(row.vm.get()), "-10.25000");
  EXPECT_EQ(text(row.vm_real.get()), "121.00000");
  EXPECT_STREQ(row.client_code.c_str(), "C1");
  // Another client of the series is a row of its own.
  ASSERT_EQ(inTransaction(vmOut(), [&] {
              // Client C2 makes a key of its own, so a second row appears beside C1's.
              return vmOut().writeOptVm(d5("1"), d5("1"), 5001, 300, "C2", &change);
            }),
            0u);
  EXPECT_EQ(count(vmOut().optVmTable()), 2u);
}

TEST_F(OutputTest, WriteFutVmAddsTheOptionSumAndSkipsUnchangedRows) {
  openIni("[options:repl]\nvmstream=M\n");
  struct Case {
    const char* name;
    const char* vm;
    const char* real;
    const char* increment;
    const char* vmOpt;  // vm_opt afterwards
    bool written;
  };
  // vm_opt traced: a new row gets 0 + 5 = 5; equal margins with no increment are skipped; equal
  // margins with -7.5 give 5 - 7.5 = -2.5; a new vm is written with vm_opt kept at -2.5.
  const Case cases[] = {
      {"a new row", "100", "90", "5", "5.00000", true},
      {"unchanged, no increment", "100", "90", "0", "5.00000", false},
      {"unchanged, an increment", "100", "90", "-7.5", "-2.50000", true},
      {"a new margin", "101", "90", "0", "-2.50000", true},
  };
  uint64_t rev = 0;
  // Each case is compared with the revision the case before it left.
  for (const Case& c : cases) {
    ASSERT_EQ(inTransaction(vmOut(), [&] {
                return vmOut().writeFutVm(d5(c.vm), d5(c.real), d5(c.increment), 4001, 200, "C1");
              }),
              0u)
        << c.name;
    FutVmRow row = vmRow<FutVmRow>(vmOut().futVmTable(), 4001, 200, "C1");
    EXPECT_EQ(text(row.vm_opt.get()), c.vmOpt) << c.name;
    uint64_t now = lastRevision(vmOut().futVmTable());
    EXPECT_EQ(now != rev, c.written) << c.name;
    rev = now;
  }
}

TEST_F(OutputTest, AddOptVmSumMakesOrMovesTheFuturesRow) {
  openIni("[options:repl]\nvmstream=M\n");
  // No row yet: one is made with the sum alone.
  ASSERT_EQ(inTransaction(vmOut(), [&] { return vmOut().addOptVmSum(d5("12.5"), 4001, 200, "C9"); }),
            0u);
  FutVmRow row = vmRow<FutVmRow>(vmOut().futVmTable(), 4001, 200, "C9");
  EXPECT_EQ(text(row.vm_opt.get()), "12.50000");
  EXPECT_EQ(text(row.vm.get()), "0.00000");
  EXPECT_TRUE(logged({" VM. fut optVMSum updated isin 4001 sess_id 200 code C9 "}));
  uint64_t rev = lastRevision(vmOut().futVmTable());
  // A zero change to the existing row writes nothing.
  ASSERT_EQ(inTransaction(vmOut(), [&] { return vmOut().addOptVmSum(d5("0"), 4001, 200, "C9"); }),
            0u);
  EXPECT_EQ(lastRevision(vmOut().futVmTable()), rev);
  // 12.5 - 2.5 = 10 is stored as an update of the same row.
  ASSERT_EQ(inTransaction(vmOut(), [&] { return vmOut().addOptVmSum(d5("-2.5"), 4001, 200, "C9"); }),
            0u);
  EXPECT_EQ(text(vmRow<FutVmRow>(vmOut().futVmTable(), 4001, 200, "C9").vm_opt.get()),
            "10.00000");
}

// A sum that cannot be stored reports its own failure and never claims the update: here the
// writes come outside a transaction, which the cache refuses.
TEST_F(OutputTest, AFailedSumIsNotReportedAsUpdated) {
  openIni("[options:repl]\nvmstream=M\n");
  ASSERT_EQ(inTransaction(vmOut(), [&] { return vmOut().addOptVmSum(d5("1"), 4001, 200, "C1"); }),
            0u);
  // Cleared so the checks below see only the lines of the failing calls.
  tqtest::LogCapture::clear();
  // C2 has no row, so this takes the insert path, which the cache refuses outside a transaction.
  TqErr insert = vmOut().addOptVmSum(d5("2"), 4001, 200, "C2");
  EXPECT_NE(insert, 0u);
  EXPECT_TRUE(logged({"VM. Insert rec failed isin 4001 sessid 200 code C2"}));
  // C1's row exists, so this takes the update path and fails with its own line.
  TqErr update = vmOut().addOptVmSum(d5("2"), 4001, 200, "C1");
  EXPECT_NE(update, 0u);
  EXPECT_TRUE(logged({"VM. Update rec failed isin 4001 sessid 200 code C1"}));
  // An overflowing sum fails before anything is written.
  EXPECT_EQ(inTransaction(vmOut(), [&] {
              // 99999999999 fits d16.5 on its own, but its sum with the stored 1 is 100000000000,
              // which does not, so the addition fails before any write.
              return vmOut().addOptVmSum(dec("99999999999", TQBCDII_TYPE(32, 10)), 4001, 200, "C1");
            }),
            TQERR_COMMON_OVERFLOW);
  // None of the three failures logged an update.
  EXPECT_FALSE(logged({"fut optVMSum updated"})) << ::testing::PrintToString(lines());
  // The row still holds the 1 from the only committed write, and C2 was never inserted.
  EXPECT_EQ(text(vmRow<FutVmRow>(vmOut().futVmTable(), 4001, 200, "C1").vm_opt.get()), "1.00000");
  EXPECT_EQ(count(vmOut().futVmTable()), 1u);
}


// ------------------------------------------------------------------ the loop's output updates

// A calculator that lists the calls the loop's updates make on it.
class ScriptedCalc : public volattest::RecordingVm {
 public:
  // Records the name of each call in order into a vector the fixture owns; bindResult lets a test
  // make every bind fail.
  explicit ScriptedCalc(std::vector<std::string>* calls) : calls_(calls) {}
  TqErr bindServer() override { return log("bind", bindResult); }
  TqErr unbindServer() override { return log("unbind", 0); }
  TqErr recalcAll() override { return log("recalcAll", 0); }
  TqErr processList() override { return log("processList", 0); }
  TqErr deleteOldSessions() override { return log("deleteOld", 0); }
  TqErr bindResult = 0;

 private:
  TqErr log(const char* call, TqErr result) {
    calls_->push_back(call);
    return result;
  }
  std::vector<std::string>* calls_;
};

// Builds the application over two scripted calculators, with calculate_vm=1 so the VM one is made
// too, and a connection handle never connected; the update methods are then driven directly.
class OutputUpdates : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    std::string ini = dir_.write("volat.ini", "[options:app]\ncalculate_vm=1\n");
    ASSERT_EQ(TqIniOpen(ini.c_str()), 0u);
    CalculatorFactory f;
    // The application owns each calculator; the fixture keeps raw pointers only to set bindResult.
    f.volat = [this](ICalculatorHost*) {
      auto c = std::make_unique<ScriptedCalc>(&volatCalls_);
      volat_ = c.get();
      return c;
    };
    f.vm = [this](ICalculatorHost*) {
      auto c = std::make_unique<ScriptedCalc>(&vmCalls_);
      vm_ = c.get();
      return c;
    };
    app_ = std::make_unique<CVolatApp>(f, kFakeConnection);
    // Without streams the start ends with 21, after the calculators were made.
    EXPECT_EQ(app_->init(), TQERR_NOT_OK);
    ASSERT_TRUE(volat_ && vm_);
  }
  void TearDown() override {
    // The application goes first, before the libraries it used are cleaned up.
    app_.reset();
    TqReplServerCleanup();
    TqTBLCleanup();
    TqReplCleanup();
    TqDBCleanup();
    TqMQCleanup();
    TqIniClose();
    ProcessLogTest::TearDown();
  }

  // One update of each output with the readiness before and now; the calls it made.
  std::vector<std::string> volatStep(bool before, bool now) {
    volatCalls_.clear();
    app_->updateVolatServer(before, now, &lastVolat_, 0);
    return volatCalls_;
  }
  std::vector<std::string> vmStep(bool before, bool now) {
    vmCalls_.clear();
    app_->updateVmServer(before, now, &lastVm_, 0);
    return vmCalls_;
  }

  static constexpr TQMQ_CONN_HANDLE kFakeConnection = 91;
  tqtest::TempDir dir_{"volatupd"};
  std::vector<std::string> volatCalls_, vmCalls_;
  ScriptedCalc* volat_ = nullptr;
  ScriptedCalc* vm_ = nullptr;
  std::unique_ptr<CVolatApp> app_;
  uint32_t lastVolat_ = 0, lastVm_ = 0;
};

using Calls = std::vector<std::string>;

TEST_F(OutputUpdates, OnlineOfflineOnlineUnbindsRebindsAndRecalculates) {
  struct Step {
    bool before, now;
    Calls volat, vm;
  };
  // Not ready: nothing. Becoming ready: bind, then the volatility calculator deletes old sessions
  // before recalculating while the VM calculator recalculates first. Staying ready: only
  // processList. Dropping: unbind. Becoming ready again repeats the full bind sequence.
  const Step steps[] = {
      {false, false, {}, {}},
      {false, true, {"bind", "deleteOld", "recalcAll"}, {"bind", "recalcAll", "deleteOld"}},
      {true, true, {"processList"}, {"processList"}},
      {true, false, {"unbind"}, {"unbind"}},
      {false, false, {}, {}},
      {false, true, {"bind", "deleteOld", "recalcAll"}, {"bind", "recalcAll", "deleteOld"}},
  };
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(volatStep(s.before, s.now), s.volat) << "step " << i;
    EXPECT_EQ(vmStep(s.before, s.now), s.vm) << "step " << i;
    ++i;
  }
  // The log line each update writes when it unbinds.
  EXPECT_TRUE(logged({"Not all volat streams online.Unbind Volat Server"}));
  EXPECT_TRUE(logged({"VM. Not all vm streams onine or invalid session. Unbind"}));
}

// A failed bind is tried again at the next pass while the inputs stay ready, so the results
// are published once it succeeds.
TEST_F(OutputUpdates, AFailedBindIsRetriedWhileTheInputsStayReady) {
  // With every bind failing, a step that stays ready still tries to bind, because the output never
  // became bound, and nothing is calculated.
  volat_->bindResult = vm_->bindResult = TQERR_COMMON_INTERNAL_ERROR;
  EXPECT_EQ(volatStep(false, true), Calls{"bind"});
  EXPECT_EQ(vmStep(false, true), Calls{"bind"});
  EXPECT_EQ(volatStep(true, true), Calls{"bind"});
  EXPECT_EQ(vmStep(true, true), Calls{"bind"});
  volat_->bindResult = vm_->bindResult = 0;
  // Once the bind succeeds, the pass that stays ready runs the same sequence as a fresh start.
  EXPECT_EQ(volatStep(true, true), (Calls{"bind", "deleteOld", "recalcAll"}));
  EXPECT_EQ(vmStep(true, true), (Calls{"bind", "recalcAll", "deleteOld"}));
  EXPECT_EQ(volatStep(true, true), Calls{"processList"});
  EXPECT_EQ(vmStep(true, true), Calls{"processList"});
  std::vector<std::string> all = lines();
  size_t failures = 0;
  // One failure line for each failing volatility pass: the two before bindResult was reset.
  for (const std::string& l : all) failures += l.find("Couldn't bind volat repl server") != std::string::npos;
  EXPECT_EQ(failures, 2u);
}

}  // namespace
}  // namespace volat
