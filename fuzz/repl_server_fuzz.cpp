// A bound replication server fed a sequence of client messages cut from the input. The stream
// "S" is served from a SQLite file of three rows through the server library's own data source;
// its MQ connection goes to the router peer of testing/ and its fast link to a stand-in that
// reads and drops every packet. The messages come from two programs on the same peer ("Cli",
// and "Other" for the sender rule), so that the server answers real requests. Each input runs
// on fresh channels: they are all dropped afterwards.
//
// Input: messages, each {u8 type, u8 switches, u16 n, n bytes}:
//   type            Tq_Type (OPEN opens the stream "S" with Tq_Repl_Ver 10 + (switches >> 5) & 3)
//   switches bit 0  sent by the other program (the sender rule)
//            bit 1  Tq_Repl_Session = the first 4 bytes of the data (when there are 4)
//            bit 2  Tq_Repl_Flags 2
//            bit 3  the data as Tq_Repl_Filter; the body is the client scheme's block
//            bit 4  Tq_Repl_Channel of the last OPEN_ANS, else the data's first 8 bytes
//   the data        the body, unless bit 3 took it
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TqDB.h"
#include "TqReplServer.h"
#include "common/bytes.h"
#include "testing/temp_dir.h"
#include "testing/test_router_peer.h"

namespace {

const char* kIni =
    "[dbscheme:rs]\ntable=rt\n[table:rs:rt]\nfield=id,i8,rt.id\nfield=rev,i8,rt.rev\n"
    "field=act,i8,rt.act\nfield=val,c20,rt.val\nindex=ix_id,unique,id\nindex=ix_rev,unique,rev\n";

std::string programDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

struct World {
  tqtest::TempDir dir{"tqreplsrvfuzz"};
  tqtest::TestRouterPeer peer;
  std::string node;
  TQMQ_CONN_HANDLE conn = 0;
  TQMQ_CONN_HANDLE cli = 0, otherConn = 0;
  LrpcqServer* fastLink = nullptr;
  std::thread drain;
  std::atomic<bool> stop{false};
  TqDBScheme* scheme = nullptr;
  TqDBConnection* db = nullptr;
  TqReplServerHandle server = nullptr;
  std::vector<uint8_t> schemeBlock;
  std::string client, other, serverAddress;

  World() : peer(options()) {
    node = peer.nodeName();
    client = node + ".Cli";
    other = node + ".Other";
    serverAddress = node + ".ReplSrv";
    std::string ini = dir.write("p.ini", kIni);
    TqIniOpen(ini.c_str());
    TqMQStartup();
    TqReplServerStartup();
    TqLRPCQCreateServer(("TqRepl_FastLink_" + node).c_str(), &fastLink);
    drain = std::thread([this] {
      std::vector<LrpcqChannel*> channels;
      std::vector<char> buffer(1 << 20);
      while (!stop) {
        LrpcqChannel* c = nullptr;
        if (TqLRPCQListen(fastLink, &c, 5) == 0 && c) channels.push_back(c);
        for (LrpcqChannel* ch : channels) {
          uint32_t size = static_cast<uint32_t>(buffer.size());
          while (TqLRPCQReadBuffer(ch, buffer.data(), &size, 0) == 0) size = static_cast<uint32_t>(buffer.size());
        }
      }
      for (LrpcqChannel* ch : channels) TqLRPCQFree(ch);
    });
    int fatal = 0;
    TqMQCreateConnection(&conn);
    TqMQConnect(conn, "ReplSrv", peer.port(), 10000, "127.0.0.1", nullptr, &fatal);
    TqMQCreateConnection(&cli);
    TqMQConnect(cli, "Cli", peer.port(), 10000, "127.0.0.1", nullptr, &fatal);
    TqMQCreateConnection(&otherConn);
    TqMQConnect(otherConn, "Other", peer.port(), 10000, "127.0.0.1", nullptr, &fatal);
    TqSchemeCreateSchemeFromIni(&scheme, "rs");
    std::string settings = dir.write("db.ini", "");
    std::string text = programDir() + "/TqDBSQLite3;" + settings + ";" + dir.file("r.db");
    TqDBOpenConnection(scheme, text.c_str(), &db);
    TqDBExecute(db, "CREATE TABLE rt (id bigint, rev bigint, act bigint, val varchar(20))");
    TqDBExecute(db, "INSERT INTO rt VALUES (1,0,0,'a'),(2,1,2,'b'),(3,2,0,'c')");
    TqReplServerCreateHandle(&server);
    if (TqReplServerBind(server, "S", conn, db, scheme) != 0) std::abort();
    TqReplServerSetLimits(server, 64, 128);
    size_t size = 0;
    TqSchemeSaveSchemeToBlock2(scheme, nullptr, &size, 0);
    schemeBlock.resize(4 + size);
    TqSchemeSaveSchemeToBlock2(scheme, schemeBlock.data() + 4, &size, 0);
    tq::storeLE32(schemeBlock.data(), static_cast<uint32_t>(size));
  }
  static tqtest::TestRouterPeer::Options options() {
    tqtest::TestRouterPeer::Options o;
    o.nodeName = "F" + std::to_string(getpid());
    return o;
  }
  ~World() {
    TqReplServerFreeHandle(server);
    TqDBCloseConnection(db);
    TqSchemeFreeScheme(scheme);
    TqMQFreeConnection(conn);
    TqMQFreeConnection(cli);
    TqMQFreeConnection(otherConn);
    stop = true;
    drain.join();
    TqLRPCQFreeServer(fastLink);
    TqReplServerCleanup();
    TqMQCleanup();
    TqIniClose();
  }
};

uint64_t newest = 0;  // the channel id of the last OPEN_ANS

// Drops whatever reached a client program, keeping the channel id of an OPEN_ANS.
void drain(TQMQ_CONN_HANDLE conn, uint32_t firstWaitMs = 0) {
  TqMessage* m = nullptr;
  for (uint32_t wait = firstWaitMs; TqMQGetMsg(conn, &m, wait) == 0 && m; wait = 0) {
    uint32_t type = 0;
    const void* chan = nullptr;
    size_t size = 0;
    if (TqMsgCopyFieldUINT32(m, "Tq_Type", &type) == 0 && type == 1 &&
        TqMsgGetBinaryField(m, "Tq_Repl_Chan", &chan, &size) == 0 && chan && size == 16)
      newest = tq::loadLE64(static_cast<const uint8_t*>(chan));
    TqMsgFreeMessage(m);
    m = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  size_t pos = 0;
  while (size - pos >= 4) {
    uint8_t type = data[pos];
    uint8_t switches = data[pos + 1];
    size_t n = tq::loadLE16(data + pos + 2);
    pos += 4;
    if (n > size - pos) n = size - pos;
    const uint8_t* bytes = data + pos;
    pos += n;
    TqMessage* m = nullptr;
    TqMsgCreateMessage(&m);
    TqMsgSetFieldStr(m, "Tq_Category", "Tq_Replication_C2S");
    TqMsgSetFieldUINT32(m, "Tq_Type", type);
    TqMsgSetFieldStr(m, "Tq_To", world.serverAddress.c_str());
    if (type == 0) {
      TqMsgSetFieldStr(m, "Tq_Service_To", "S");
      TqMsgSetFieldUINT32(m, "Tq_Repl_Ver", 10 + ((switches >> 5) & 3));
    }
    if ((switches & 2) && n >= 4) TqMsgSetFieldUINT32(m, "Tq_Repl_Session", tq::loadLE32(bytes));
    if (switches & 4) TqMsgSetFieldUINT32(m, "Tq_Repl_Flags", 2);
    if (switches & 16) TqMsgSetFieldUINT64(m, "Tq_Repl_Channel", newest);
    else if (n >= 8) TqMsgSetFieldUINT64(m, "Tq_Repl_Channel", tq::loadLE64(bytes));
    if (switches & 8) {
      TqMsgSetField(m, "Tq_Repl_Filter", n ? bytes : nullptr, n);
      TqMsgSetBody(m, world.schemeBlock.data(), world.schemeBlock.size());
    } else if (n) {
      TqMsgSetBody(m, bytes, n);
    }
    TqMsgSetFieldUINT32(m, "Tq_Repl_Count", 0);
    TQMQ_CONN_HANDLE from = (switches & 1) ? world.otherConn : world.cli;
    TqErr sent = type == 0 || type == 3 ? TqMQAsyncSendMsg(from, m, 30000, nullptr, nullptr)
                                        : TqMQPostMsg(from, m);
    TqMsgFreeMessage(m);
    // The server handles what it received (the one message, when it was sent).
    TqMessage* in = nullptr;
    if (sent == 0 && TqMQGetMsg(world.conn, &in, 10000) == 0 && in) {
      TqReplServerProcessMessage(in);
      TqMsgFreeMessage(in);
    }
    // An OPEN is answered (OPEN_ANS or OPEN_FAIL_ANS) before the next message goes.
    bool answered = sent == 0 && type == 0;
    drain(world.cli, answered && !(switches & 1) ? 2000 : 0);
    drain(world.otherConn, answered && (switches & 1) ? 2000 : 0);
  }
  TqReplServerReconnectClients(world.server, 0);
  newest = 0;
  TqReplServerProcessMessage(nullptr);
  return 0;
}
