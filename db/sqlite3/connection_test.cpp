// The SQLite3 connection's own WAL bound, with the checkpointer's thread held at its seam; the
// WAL's page size is read with the sqlite3 tool.
#include "connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "testing/log_capture.h"
#include "testing/sqlite3_cli.h"

namespace NS_TqDBSQLite3 {
namespace {

// The checkpoints of every thread wait here until the test lets them go.
std::mutex gateLock;
std::condition_variable gateOpened;
bool gateHeld = false;  // guarded by gateLock

void heldGate() {
  std::unique_lock<std::mutex> guard(gateLock);
  gateOpened.wait(guard, [] { return !gateHeld; });
}

class SqliteConnectionTest : public tqtest::ProcessLogTest {
 protected:
  void SetUp() override {
    ProcessLogTest::SetUp();
    gateHeld = true;
    setCheckpointGateForTesting(&heldGate);
    conn_ = new CConnection(nullptr);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(gateLock);
      gateHeld = false;
    }
    gateOpened.notify_all();
    EXPECT_EQ(conn_->Disconnect(), 0u);
    conn_->Release();
    setCheckpointGateForTesting(nullptr);
    ProcessLogTest::TearDown();
  }

  CConnection* conn_ = nullptr;
};

// While the thread's checkpoint does not end (a slow disk), the WAL is kept to its bound of 4000
// pages: the commit that reaches it checkpoints itself, and the WAL starts again instead of
// growing with every commit.
TEST_F(SqliteConnectionTest, TheCommitAtTheWalsBoundCheckpointsWhileTheThreadIsHeld) {
  const std::string db = dir_.file("t.db");
  ASSERT_EQ(conn_->Connect(nullptr, (";" + db).c_str()), 0u);
  // Twenty rows of a page each, all rewritten by every commit: about 6000 frames in all, at
  // most 21 a commit (a page a row and the table's root).
  constexpr int kRows = 20, kFramesPerCommit = kRows + 1, kCommits = 300;
  ASSERT_EQ(conn_->Execute("CREATE TABLE hot (n INTEGER PRIMARY KEY, pad BLOB)"), 0u);
  for (int n = 1; n <= kRows; ++n)
    ASSERT_EQ(conn_->Execute(("INSERT INTO hot VALUES (" + std::to_string(n) +
                              ", zeroblob(3000))").c_str()),
              0u);
  for (int i = 0; i < kCommits; ++i) {
    const std::string sql = "UPDATE hot SET pad = zeroblob(" + std::to_string(3000 + i % 2) + ")";
    ASSERT_EQ(conn_->Execute(sql.c_str()), 0u);
  }
  struct stat wal {};
  ASSERT_EQ(stat((db + "-wal").c_str(), &wal), 0);
  const long long page = std::stoll(tqtest::sqlite3(db, "pragma page_size"));
  // The file keeps the size of the longest WAL: a 32-byte header, then frames of a 24-byte
  // header and a page each, up to the bound and the frames of the commit that passed it.
  EXPECT_LE(wal.st_size, 32 + (4000 + kFramesPerCommit) * (page + 24));
  EXPECT_EQ(tqtest::sqlite3(db, "select count(*), sum(length(pad)) from hot"), "20|60020");
}

}  // namespace
}  // namespace NS_TqDBSQLite3
