// The local-queue server and the connect handshake.
//
// A server named S reads connect requests from its mailslot S (platform/mailslot.h). A client
// makes a channel name C and every object of the channel (C_Closed, the rings C_WriteBuf and
// C_ReadBuf, and C_Opened), sends one request naming C to the mailslot, and waits for C_Opened.
// The server opens C_Opened, C_Closed and both rings, removes every name of the channel (also
// when it could not open them) and sets C_Opened; the client removes the names as well once
// C_Opened is set or it gives up. From here on the objects live only as long as the two
// processes hold them, and nobody else can find them; a client killed while it waits leaves
// nothing behind once the server has taken its request.
//
// LrpcqConnectRequest, the only message on the mailslot, 48 bytes, little endian:
//
//   offset  size  field         meaning
//        0    40  channel_name  NUL-terminated and NUL-padded, at most 39 characters
//       40     4  version       u32, 1
//       44     4  buffer_size   u32, bytes of each ring mapping the client made (header
//                               included)
//
// The client names channels "Global\0" followed by three lower-case hexadecimal numbers
// without leading zeros: the counter's high and low 32 bits and 32 random bits; without the
// "Global\" prefix when the global namespace refuses it. A server accepts only names that are
// an optional "Global\" or "Local\" prefix and then letters, digits and '_' (and a NUL within
// the 40 bytes); it opens only objects of its own user, of the size it can see itself.
#pragma once

#include <cstdint>
#include <string>

#include "TqSys.h"
#include "platform/mailslot.h"

namespace NS_TqSys {

constexpr size_t kLrpcqRequestSize = 48;
constexpr size_t kLrpcqRequestNameSize = 40;
constexpr uint32_t kLrpcqRequestVersion = 1;
constexpr uint32_t kLrpcqMailslotTimeout = 60000;

class LrpcqChannel;

class LrpcqServer {
 public:
  LrpcqServer() = default;
  ~LrpcqServer() { platform::mailslotClose(&mailslot_); }
  LrpcqServer(const LrpcqServer&) = delete;
  LrpcqServer& operator=(const LrpcqServer&) = delete;

  TqErr Create(const char* name);
  const std::string& name() const { return name_; }
  TqErr Listen(LrpcqChannel** channel, uint32_t timeoutMs);

 private:
  std::string name_;
  uint32_t readTimeout_ = kLrpcqMailslotTimeout;
  platform::Mailslot mailslot_;
};

// The channel name carried by a request, checked as above; false when it is refused.
bool lrpcqRequestChannelName(const uint8_t (&field)[kLrpcqRequestNameSize], std::string* name);

// The client's handshake; the caller holds both of the channel's locks.
TqErr lrpcqConnect(LrpcqChannel* channel, const char* serverName, uint32_t timeoutMs);

}  // namespace NS_TqSys
