// A composition of the core library's binary composer that is wiped and freed at the end of
// its scope (handshake packets carry nonces, tokens and keys).
#pragma once

#include <string.h>

#include "TqSys.h"

namespace NS_RouterCrypto {

struct WipedCompose {
  ComposeBuffer buffer{};
  TqErr init = TqMsgInitCompose(&buffer);
  WipedCompose() = default;
  WipedCompose(const WipedCompose&) = delete;
  WipedCompose& operator=(const WipedCompose&) = delete;
  ~WipedCompose() {
    if (buffer.data && buffer.length) explicit_bzero(buffer.data, buffer.length);
    TqMsgFreeCompose(&buffer);
  }
};

}  // namespace NS_RouterCrypto
