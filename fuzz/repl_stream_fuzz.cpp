// An opened datastream with a callback storage, in-process (no router: the client against the
// server stand-in of repl/client/testing/), fed a sequence of server messages cut from the
// input. The stream is first brought into its snapshot state (OPEN, SCHEME and COMBINE answered
// by the stand-in, which then sends nothing of its own); every message then goes to the
// library's fast-link handler as the server's.
//
// Input: repeated {u16 n, n bytes}: the fields of one fast-link record (ReplFastLinkMsg,
// common/wire/repl_protocol.h). The stand-in's channel id is 0x5151000000000001 and the
// stream's first session 0. After each message the timer tick runs and what the stream sent
// goes to the stand-in.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/bytes.h"
#include "repl/client/testing/in_process_server.h"

namespace {

const SchemeTextPair kScheme[] = {{"table", "T1"}, {"table", "T2"}, {nullptr, nullptr}};
const SchemeTextPair kT1[] = {{"field", "id,i8"},  {"field", "rev,i8"},     {"field", "act,i8"},
                              {"field", "name,c8"}, {"field", "w,w4"},      {"field", "b,b3"},
                              {"field", "z,z8"},    {"field", "t,t"},       {"field", "d,d9.3"},
                              {"field", "f,f"},     {"index", "pk,unique,id"},
                              {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextPair kT2[] = {{"field", "id,i8"}, {"field", "rev,i8"}, {"field", "act,i8"},
                              {"field", "q,i2"},  {"index", "pk,unique,id"},
                              {"index", "rv,unique,rev"}, {nullptr, nullptr}};
const SchemeTextSection kSections[] = {
    {"dbscheme:S", kScheme}, {"table:S:T1", kT1}, {"table:S:T2", kT2}, {nullptr, nullptr}};

// Reads what it is given, as a program would, and checks the reason of failures.
TqErr callback(TqDBRecord* record, size_t table, TqMessage* msg, void*) {
  if (record) {
    size_t count = 0;
    if (record->GetFieldsCount(&count) != 0) std::abort();
    uint8_t buffer[64];
    for (uint32_t i = 0; i < count; ++i) {
      size_t size = sizeof buffer;
      int isNull = 0;
      record->GetFieldByIndex(i, buffer, &size, &isNull);
    }
  }
  if (msg) {
    const void* body = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(msg, &body, &size) != 0) std::abort();
  }
  (void)table;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = TqReplStartup() == 0;
  if (!started) std::abort();
  TqDBScheme* scheme = nullptr;
  const SchemeTextSection* first = kSections;
  if (TqSchemeCreateSchemeFromStruct(&scheme, &first, "S") != 0) std::abort();
  TqReplStream* stream = nullptr;
  if (TqReplCreateDatastream(&stream) != 0) std::abort();
  {
    tqrepltest::InProcessServer server(scheme, 12);
    server.server().serveSnapshot = false;
    if (TqReplOpenDatastream(stream, tqrepltest::InProcessServer::kConn, "Svc",
                             TQREPL_OPEN_ONLINE, &callback, nullptr, nullptr, nullptr, 0) != 0)
      std::abort();
    server.pump();
    size_t pos = 0;
    while (size - pos >= 2) {
      size_t n = tq::loadLE16(data + pos);
      pos += 2;
      if (n > size - pos) n = size - pos;
      server.deliverFastLink(tqrepltest::InProcessServer::fastLinkBody(data + pos, n));
      pos += n;
      server.tick();
      server.pump();
    }
    int32_t state = -1;
    TqReplGetDatastreamState(stream, &state);
    if (state != 0 && state != 1 && state != 30 && state != 35) std::abort();
    TqReplCloseDatastream(stream);
    server.pump();
  }
  TqReplFreeDatastream(stream);
  TqSchemeFreeScheme(scheme);
  return 0;
}
