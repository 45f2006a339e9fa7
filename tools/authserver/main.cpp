// TqMQAuthServer: the authentication server of a router tree. It connects to its router as a
// program, registers the service name that the routers look up (AUTH_SERVICE_NAME of their
// section "AS:NS", default "ASNS"), and answers each "Tq_AUTH_NS" request of an accepting
// router with the two tokens of a link handshake, or with an ASNS refusal code as Tq_Type.
//
//   TqMQAuthServer [ini file]        (default: TqMQAuthServer.ini in the current directory)
//
//   [TqMQAuthServer]
//   CONNECT=APPNAME=AuthServer;PORT=7001   connection string to the router (TqMQConnectEx)
//   AUTH_SERVICE_NAME=ASNS                 service name to register
//   ADMINS=                                administrator list handed to the initiators
//   [TqMQAuthServer:Nodes]
//   <node>=<password>                      one line per node: the scrambled text that
//                                          TqMQLocPwdsUtil writes, or the password itself
//
// Runs until SIGINT or SIGTERM; a lost router connection is retried every two seconds.
// Passwords, keys and tokens are never written anywhere.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TqCrypt.h"
#include "TqSys.h"
#include "common/wire/handshake_wire.h"
#include "tools/authserver/auth_tokens.h"

namespace {

constexpr const char* kSection = "TqMQAuthServer";
constexpr const char* kNodesSection = "TqMQAuthServer:Nodes";

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

std::string iniString(CIniImpl* ini, const char* key, const char* def) {
  std::vector<char> buffer(4096);
  TqIniCustGetStr(ini, buffer.data(), buffer.size(), kSection, key, def);
  return buffer.data();
}

// Answers one request; other messages are ignored.
void serve(TQMQ_CONN_HANDLE conn, const authserver::NodeTable& nodes, const std::string& admins,
           TqMessage* request) {
  const void* category = nullptr;
  size_t categorySize = 0;
  if (TqMsgGetBinaryField(request, "Tq_Category", &category, &categorySize) != 0 ||
      categorySize != std::strlen(NS_RouterAsNs::kAuthCategory) + 1 ||
      std::memcmp(category, NS_RouterAsNs::kAuthCategory, categorySize) != 0)
    return;
  const void* body = nullptr;
  size_t bodySize = 0;
  std::vector<uint8_t> tokens;
  uint32_t code = TqMsgGetBody(request, &body, &bodySize) == 0
                      ? authserver::AnswerRequest(nodes, body, bodySize, admins, &tokens)
                      : TQERR_ASNS_BAD_AUTHREQUEST;
  const void* from = nullptr;
  TqMsgGetBinaryField(request, "Tq_From", &from, nullptr);
  TqMessage* reply = nullptr;
  if (TqMsgCreateMessage(&reply) != 0) return;
  TqMsgSetFieldStr(reply, "Tq_Category", NS_RouterAsNs::kAuthCategory);
  TqMsgSetFieldINT32(reply, "Tq_Type", static_cast<int32_t>(code));
  if (code == 0) TqMsgSetBody(reply, tokens.data(), tokens.size());
  TqErr rc = TqMQPostReplyMsg(conn, request, reply);
  TqMsgFreeMessage(reply);
  if (!tokens.empty()) std::memset(tokens.data(), 0, tokens.size());
  if (code != 0)
    TqLogWarningEx("authserver", "Request refused;from '%s';code 0x%X",
                   from ? static_cast<const char*>(from) : "", code);
  if (rc) TqLogErrorWithCodeEx(rc, "authserver", "Couldn't post the reply");
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "TqMQAuthServer.ini";
  CIniImpl* ini = nullptr;
  if (TqIniCustOpen(&ini, path) != 0) {
    std::fprintf(stderr, "TqMQAuthServer: cannot open INI file '%s'\n", path);
    return 1;
  }
  TqLogOpenEx("tqsyslog", ini);
  authserver::NodeTable nodes;
  nodes.Load(ini, kNodesSection);
  std::string connect = iniString(ini, "CONNECT", "");
  std::string service = iniString(ini, "AUTH_SERVICE_NAME", "ASNS");
  std::string admins = iniString(ini, "ADMINS", "");
  if (connect.empty()) {
    std::fprintf(stderr, "TqMQAuthServer: key CONNECT of section [%s] is not set\n", kSection);
    return 1;
  }
  if (TqCryptStartup() != 0 || TqMQStartup() != 0) {
    std::fprintf(stderr, "TqMQAuthServer: cannot start the libraries\n");
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("TqMQAuthServer: %zu nodes, service '%s'\n", nodes.size(), service.c_str());
  std::fflush(stdout);

  while (!g_stop) {
    TQMQ_CONN_HANDLE conn = 0;
    int fatal = 0;
    if (TqMQCreateConnection(&conn) != 0) break;
    TqErr rc = TqMQConnectEx(conn, connect.c_str(), 5000, &fatal);
    if (!rc) rc = TqMQServiceRegister(conn, service.c_str(), 0);
    if (rc) {
      TqLogErrorWithCodeEx(rc, "authserver", "Couldn't connect and register;service '%s'",
                           service.c_str());
      TqMQFreeConnection(conn);
      if (fatal) break;
      for (int i = 0; i < 20 && !g_stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    TqLogInfoEx("authserver", "Service registered;service '%s'", service.c_str());
    while (!g_stop) {
      TqMessage* message = nullptr;
      rc = TqMQGetMsg(conn, &message, 500);
      if (rc == TQERR_MQ_TIMEOUT) continue;
      if (rc) break;
      if (message) {
        serve(conn, nodes, admins, message);
        TqMsgFreeMessage(message);
      }
    }
    TqMQFreeConnection(conn);
  }
  TqMQCleanup();
  TqCryptCleanup();
  TqLogClose();
  TqIniCustClose(ini);
  return 0;
}
