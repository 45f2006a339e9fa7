/*
 * Backs AuthTokenServer with one authserver::NodeTable kept in Nodes, which is defined only here;
 * Set and Clear edit that table, and Answer passes it with the request body to
 * authserver::AnswerRequest.
 */
#include "testing/authserver/token_server.h"

#include "tools/authserver/auth_tokens.h"

namespace tqtest {

struct AuthTokenServer::Nodes {
  authserver::NodeTable table;
};

AuthTokenServer::AuthTokenServer() : nodes_(new Nodes) {}
AuthTokenServer::~AuthTokenServer() = default;

void AuthTokenServer::Set(const std::string& node, const std::string& password) {
  nodes_->table.Set(node, password);
}

void AuthTokenServer::Clear() { nodes_->table.Clear(); }

uint32_t AuthTokenServer::Answer(const void* body, size_t size, const std::string& adminList,
                                 std::vector<uint8_t>* reply) const {
  return authserver::AnswerRequest(nodes_->table, body, size, adminList, reply);
}

}  // namespace tqtest
