// The token code of the authentication server: it reads an acceptor router's request and
// makes the two tokens of one link handshake, or refuses with an ASNS code. The formats are
// drawn in common/wire/handshake_wire.h.
//
// Node passwords live in the server's INI section (NodeTable). A request is answered when
// the acceptor's request decrypts under the acceptor's password and both nodes are known;
// both tokens then carry the same fresh session key, an exported Blowfish CFB context.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TqSys.h"

namespace authserver {

// Node name -> password. Values are the scrambled form of TqMQLocPwdsUtil; a value that is
// not one is the password itself.
class NodeTable {
 public:
  ~NodeTable();
  // Reads every line of the section; returns the enumeration's result.
  TqErr Load(CIniImpl* ini, const char* section);
  void Set(const std::string& node, const std::string& password);
  void Clear();
  // Null when the node is unknown.
  const std::string* Find(const std::string& node) const;
  size_t size() const { return passwords_.size(); }

 private:
  static TqErr onLine(const char* section, const char* key, char* value, void* context);
  std::map<std::string, std::string> passwords_;
};

// Answers one AuthServerRequest body: 0 with *reply holding the reply body ("bb": initiator's
// token, acceptor's token), or the ASNS refusal code:
//   0xC001 a newer protocol version    0xC002/0xC003 another algorithm/mode
//   0xC004 a request that does not parse
//   0xC005 unknown initiator            0xC006 initiator without a usable password
//   0xC007 unknown acceptor             0xC008 a request that does not decrypt under the
//                                       acceptor's password
//   0xC000 an internal failure (the crypto library)
// adminList goes to the initiator in its token. The crypto library must be started.
uint32_t AnswerRequest(const NodeTable& nodes, const void* body, size_t size,
                       const std::string& adminList, std::vector<uint8_t>* reply);

}  // namespace authserver
