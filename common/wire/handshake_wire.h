// The link handshake on the wire and the request and reply of the authentication server.
// This is the one drawing of these formats; the router's crypto module (conn_crypto.cpp,
// initiator.cpp, acceptor.cpp) and the authentication server (tools/authserver) refer here.
//
// Packets are compositions of the core library's binary composer: u1/u4/u8 little-endian
// integers; "c" a text (u32 length counting the NUL, the characters, the NUL); "b" a blob
// (u32 length, the bytes). Every version field is kVersion; a received version above it is
// refused, a lower one accepted.
//
// 1. Connection type, raw, first on every link: "Normal\0" (7 bytes) from a router,
//    "Local\0" (6 bytes) from a program of this machine.
// 2. Local greeting, raw: "Local\0", the program's connection string, "\0". The string
//    carries "APPNAME=<name>;PASSWORD=<pw>" (option string, find_option.h); a string without
//    '=' is a bare application name with an empty password. The answer is a raw u32:
//    0 accepted, 0x7002 MQCRYPT:BAD_AUTH_INFO refused.
// 3. Router handshake packets are framed as u4 L (L <= kMaxPacket) and L bytes:
//    InitiatorHello  "u4u1u4u4cu8u1"  version; crypt request (1 = encrypt, anything else no);
//                                    algorithm (8 Blowfish); mode (3 CFB); initiator node
//                                    name; initiator nonce (8 random bytes); default-uplink
//                                    flag (1 = yes)
//    TokensPacket    "u4bbu8"        status 0; the initiator's token as the server sent it;
//                                    a second blob (not read); the acceptor's nonce.
//                    "u4"            a non-zero status: the server's ASNS refusal code
//    InitiatorProof  "b"             blob holding "u8b" {acceptor nonce; time mark as a
//                                    4-byte blob}, encrypted with the session key when the
//                                    stream is encrypted (the first bytes of that stream)
//    AcceptorWelcome "b"             blob holding welcomeText(initiator name) and its NUL,
//                                    encrypted likewise
// 4. AuthServerRequest: a request message of category "Tq_AUTH_NS" from the acceptor router
//    ("<node>.router") to the server's resolved address, body "u4u4u4cu8b": version;
//    algorithm 8; mode 3; acceptor node name; acceptor nonce; the inner request
//    "u4u4cu8b" {version; initiator IPv4 address (its four bytes in network order, read as
//    one u4); initiator node name; initiator nonce; time mark (u32 seconds since 1970 as a
//    4-byte blob)} encrypted with Blowfish CFB, key the acceptor's password (its characters,
//    8 bits each), IV the acceptor nonce.
// 5. AuthServerReply: the reply message, category "Tq_AUTH_NS". Tq_Type 0: body "bb" = the
//    initiator's token, then the acceptor's token; any other Tq_Type is an ASNS code.
//    AcceptorToken  "u4cbbb"     version; initiator node name; time mark blob; session key
//                                (an exported Blowfish CFB context blob); a blob not read.
//                                Encrypted by continuing the CFB stream that encrypted the
//                                inner request (same key, no reset).
//    InitiatorToken "u4cu8bbbc"  version; acceptor node name; initiator nonce; session key;
//                                time mark blob; a blob not read; the administrator list
//                                ("a,b,c"). Encrypted with Blowfish CFB, key the initiator's
//                                password, IV the initiator nonce.
#pragma once

#include <cstdint>
#include <string>

namespace NS_RouterAsNs {

constexpr uint32_t kVersion = 0x01000000;
constexpr uint32_t kMaxPacket = 8192;
constexpr int32_t kAlgoBlowfish = 8;
constexpr int32_t kModeCfb = 3;
constexpr const char* kAuthCategory = "Tq_AUTH_NS";
constexpr uint32_t kMaxWelcome = 2047;

// The acceptor's welcome for an initiator; empty when it would exceed kMaxWelcome
// characters.
inline std::string welcomeText(const std::string& initiator) {
  std::string text = "Welcome to the node tree, " + initiator + "; link authenticated.";
  return text.size() > kMaxWelcome ? std::string() : text;
}

}  // namespace NS_RouterAsNs
