// The authentication server's token code (tools/authserver/auth_tokens.h) for tests that play
// the server in-process, such as the router's crypto tests: the node passwords the server
// knows and its answer to one request. The helper's library (tq_testing_authserver) links the
// server's object library, so a test reaches the real token code without including the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tqtest {

class AuthTokenServer {
 public:
  AuthTokenServer();
  ~AuthTokenServer();
  AuthTokenServer(const AuthTokenServer&) = delete;
  AuthTokenServer& operator=(const AuthTokenServer&) = delete;

  // The server's node table: node name -> password (the scrambled form of TqMQLocPwdsUtil, or
  // the password itself).
  void Set(const std::string& node, const std::string& password);
  void Clear();

  // The server's answer to one AuthServerRequest body (common/wire/handshake_wire.h): 0 with
  // *reply holding the reply body, or the ASNS refusal code. The crypto library must be started.
  uint32_t Answer(const void* body, size_t size, const std::string& adminList,
                  std::vector<uint8_t>* reply) const;

 private:
  struct Nodes;
  std::unique_ptr<Nodes> nodes_;
};

}  // namespace tqtest
