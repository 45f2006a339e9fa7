#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/testing/log.h"
#include "core/runtime/trace_storage.h"
#include "platform/shared_memory.h"

namespace {

using NS_TqSysLog::TraceGate;
using NS_TqSysLog::TraceStorage;

TEST(TraceName, MappingNameOfTheDocumentedExample) {
  EXPECT_EQ(NS_TqSysLog::traceMappingBaseName("C:\\logs\\trace.ini", 4242),
            "TqTrace_Shmem_2_dc0839372455c5c0_4242");
  // The path is taken in upper case.
  EXPECT_EQ(NS_TqSysLog::traceMappingBaseName("C:\\LOGS\\TRACE.INI", 4242),
            "TqTrace_Shmem_2_dc0839372455c5c0_4242");
}

class TraceTest : public logtest::LogFixture {
 protected:
  void open(const std::string& extra = "") {
    writeIni("logtime=0", extra);
    ASSERT_EQ(openLog(), 0u);
    ASSERT_EQ(NS_TqSysLog::getTraceStorage(iniPath().c_str(), &storage_), 0u);
  }
  std::string iniValue(const char* section, const char* key) {
    char buf[64];
    TqIniCustGetStr(ini_, buf, sizeof buf, section, key, "<missing>");
    return buf;
  }
  TraceStorage* storage_ = nullptr;
};

TEST_F(TraceTest, DefaultsAreWrittenBackToTheTraceIni) {
  open();
  int* on = trcheckEx_TqLogCustInfoEx_(log_, "mq", "Connected %d", 1);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(*on, 1);
  EXPECT_EQ(iniValue("tqsyslog:trace:mq", "Connected %d"), "1");
  EXPECT_EQ(iniValue("tqsyslog:trace:mq", "info"), "1");

  int* off = trcheckEx_TqLogCustWarningEx_0(log_, "mq", "Lost %d", 2);
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(*off, 0);
  EXPECT_EQ(iniValue("tqsyslog:trace:mq", "Lost %d"), "0");

  // Without a category the section is the log's section and ":trace".
  int* plain = trcheckEx_TqLogCustError_(log_, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(iniValue("tqsyslog:trace", "plain"), "1");
  EXPECT_EQ(iniValue("tqsyslog:trace", "error"), "1");

  // The severity key switches every gate of value 1 in its section.
  ASSERT_EQ(TqIniCustWriteStr(ini_, "tqsyslog:trace:q", "warning", "0"), 0u);
  int* bySeverity = trcheckEx_TqLogCustWarningEx_(log_, "q", "follows severity");
  ASSERT_NE(bySeverity, nullptr);
  EXPECT_EQ(*bySeverity, 0);

  // Queries read the INI each time: switching the key to 2 turns the site on.
  EXPECT_EQ(trcheck_TqLogCustWarningEx_0(log_, "mq", "Lost %d", 3), 0);
  ASSERT_EQ(TqIniCustWriteStr(ini_, "tqsyslog:trace:mq", "Lost %d", "2"), 0u);
  EXPECT_EQ(trcheck_TqLogCustWarningEx_0(log_, "mq", "Lost %d", 4), 1);
  ASSERT_EQ(TqIniCustWriteStr(ini_, "tqsyslog:trace:mq", "Lost %d", "7"), 0u);
  EXPECT_EQ(trcheck_TqLogCustExv_0(log_, 1, "mq", "Lost %d"), -1);

  EXPECT_EQ(trwrite_int_TqLogCust(log_, "tqsyslog:trace:x", "k", -5), 0u);
  EXPECT_EQ(trread_int_TqLogCust(log_, "tqsyslog:trace:x", "k"), -5);
  EXPECT_EQ(trread_int_TqLogCust(log_, "tqsyslog:trace:x", "missing"), -1);
  auto* stranger = reinterpret_cast<TqLogImpl*>(&storage_);
  EXPECT_EQ(trwrite_int_TqLogCust(stranger, "s", "k", 1), 0x6u);
  EXPECT_EQ(trread_int_TqLogCust(stranger, "s", "k"), -1);
  EXPECT_EQ(trcheckEx_TqLogCustInfo_(stranger, "never written"), nullptr);
  closeLog();

  EXPECT_EQ(fileLines(), (std::vector<std::string>{
                             ";mq;;Connected 1",
                             ";;error;plain",
                             ";mq;warning;Lost 4",
                             ";TqTrace;error;Bad trace value 7 for fmt 'Lost %d'",
                         }));
}

TEST_F(TraceTest, PreloadedEntryIsClaimedByTheFirstCallSite) {
  open("[tqsyslog:trace:mq]\nConnected=2\nOther=9\n");
  TraceGate* gate = storage_->Find("mq", "Connected", "tqsyslog");
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->severity, -1);
  EXPECT_EQ(gate->state, 2);
  TraceGate* other = storage_->Find("mq", "Other", "tqsyslog");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->state, 1);  // out of range values load as 1

  int* state = trcheckEx_TqLogCustInfoEx_0(log_, "mq", "Connected");
  EXPECT_EQ(state, &gate->state);
  EXPECT_EQ(gate->state, 1);
  EXPECT_EQ(gate->severity, 0);

  // A second log on the same trace INI shares the table and does not load it again.
  TqLogImpl* second = nullptr;
  ASSERT_EQ(TqLogCustOpenEx(&second, "tqsyslog", ini_), 0u);
  EXPECT_EQ(trcheckEx_TqLogCustInfoEx_0(second, "mq", "Connected"), state);
  TqLogCustClose(second);
}

TEST_F(TraceTest, BadFormatTextsAreRefusedAndTheLineIsWritten) {
  open();
  for (const char* fmt : {"a=b", "Error", "  [x", "   "}) {
    int* state = trcheckEx_TqLogCustInfo_(log_, fmt);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(*state, 1);
  }
  // Fatal lines are never gated and their text is not checked.
  int* fatal = trcheckEx_TqLogCustExv_0(log_, 3, "", "a=b");
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(*fatal, 1);
  closeLog();
  EXPECT_EQ(fileLines(), (std::vector<std::string>{
                             ";TQTRACE;error;Bad format string 'a=b'", ";;;a=b",
                             ";TQTRACE;error;Bad format string 'Error'", ";;;Error",
                             ";TQTRACE;error;Bad format string '  [x'", ";;;  [x",
                             ";TQTRACE;error;Bad format string '   '", ";;;   ",
                         }));
}

TEST_F(TraceTest, SecondProcessSwitchesAGateOff) {
  open();
  auto site = [&](int n) { TQLOG_GATED(TqLogCustInfoEx, log_, "mq", "Tick %d", n); };
  site(1);
  TraceGate* gate = storage_->Find("mq", "Tick %d", "tqsyslog");
  ASSERT_NE(gate, nullptr);
  std::string name = storage_->mappingName();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process: it knows only the table's name.
    TraceStorage other;
    if (other.Open(name) != 0) _exit(2);
    TraceGate* g = other.Find("mq", "Tick %d", "tqsyslog");
    if (!g) _exit(3);
    __atomic_store_n(&g->state, 0, __ATOMIC_RELEASE);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  site(2);
  __atomic_store_n(&gate->state, 1, __ATOMIC_RELEASE);
  site(3);
  closeLog();
  EXPECT_EQ(fileLines(), (std::vector<std::string>{";mq;;Tick 1", ";mq;;Tick 3"}));
}

// A site met while no log is open answers as a closed log does: fatal lines and bad format
// texts are always on, anything else is not registered and is asked again on the next pass,
// which registers it once a log is open.
TEST_F(TraceTest, SiteMetWhileNoLogIsOpenRegistersOnceOneIs) {
  ASSERT_EQ(TqLogIsOpened(), 0u);
  EXPECT_EQ(trcheckEx_TqLogInfoEx_(nullptr, "Tick %d", 1), nullptr);
  EXPECT_EQ(trcheck_TqLogInfoEx_("mq", "Tick %d", 1), 0);
  int* bad = trcheckEx_TqLogInfo_0("a=b");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(*bad, 1);
  int* fatal = trcheckEx_TqLogCustExv_0(TQLOG_PROCESS, 3, "", "x");
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(*fatal, 1);

  TqLogImpl* target = TQLOG_PROCESS;  // closed
  auto site = [&](int n) { TQLOG_GATED(TqLogCustInfoEx, target, "mq", "Tick %d", n); };
  site(1);
  open();
  target = log_;
  site(2);
  EXPECT_NE(storage_->Find("mq", "Tick %d", "tqsyslog"), nullptr);
  site(3);
  closeLog();
  EXPECT_EQ(fileLines(), (std::vector<std::string>{";mq;;Tick 2", ";mq;;Tick 3"}));
}

TEST_F(TraceTest, LeftoverTableOfAnEarlierProcessIsReplacedALiveOneIsNot) {
  writeIni("logtime=0");
  std::string name = "Global\\" + NS_TqSysLog::traceMappingBaseName(iniPath(), getpid());
  platform::SharedMemory shm;
  bool existed = false;
  ASSERT_EQ(platform::sharedMemoryCreate(name.c_str(), 4096, &shm, &existed), 0);

  // Mapped here (as by another copy of the library): never shared, the open fails.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(openLog(), 0x1Au);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "ERROR: Cannot create shared memory trace storage\n");

  // Left behind by a process that is gone: replaced by a fresh table.
  platform::sharedMemoryClose(&shm);
  ASSERT_EQ(openLog(), 0u);
  TraceStorage* storage = nullptr;
  ASSERT_EQ(NS_TqSysLog::getTraceStorage(iniPath().c_str(), &storage), 0u);
  EXPECT_EQ(storage->mappingName(), name);
  EXPECT_NE(trcheckEx_TqLogCustInfo_(log_, "fresh"), storage->fallbackState());
}

TEST(TraceTable, WalksStayInsideTheTableWhateverItHolds) {
  TraceStorage storage;
  std::string base = "TqTrace_test_" + std::to_string(getpid());
  ASSERT_EQ(storage.Create(base), 0u);
  uint8_t* table = storage.table();

  // Fill the table: the last registrations get the fallback state.
  std::string fmt(200, 'f');
  int stored = 0;
  int32_t* state = nullptr;
  for (int i = 0; i < 1000; ++i) {
    fmt[0] = static_cast<char>('A' + i % 26);
    fmt[1] = static_cast<char>('A' + i / 26 % 26);
    state = storage.AddGate("cat", fmt.c_str(), "sec", 1, 0);
    if (state == storage.fallbackState()) break;
    ++stored;
  }
  EXPECT_EQ(state, storage.fallbackState());
  EXPECT_GT(stored, 400);  // 131068 bytes / 240 per entry
  fmt[0] = 'A';
  fmt[1] = 'A';
  EXPECT_NE(storage.Find("cat", fmt.c_str(), "sec"), nullptr);

  // Another process writes nonsense sizes into the first entry: lookups find nothing and
  // registrations fall back instead of reading or writing past the mapping.
  auto* first = reinterpret_cast<TraceGate*>(table + 4);
  for (uint32_t bad : {0xFFFFFFF0u, 0x1FFFCu, 3u}) {
    first->categorySize = bad;
    EXPECT_EQ(storage.Find("cat", fmt.c_str(), "sec"), nullptr);
    EXPECT_EQ(storage.AddGate("x", "y", "z", 1, 0), storage.fallbackState());
  }
  // A table whose end marker was overwritten: the walk ends at the mapping's end.
  std::memset(table + 4, 0, NS_TqSysLog::kTraceTableSize - 4);
  EXPECT_EQ(storage.Find("a", "b", "c"), nullptr);
  EXPECT_EQ(storage.AddGate("a", "b", "c", 1, 0), storage.fallbackState());
}

}  // namespace
