// gate_responder: a program that answers requests by category and type, for the gate's sending
// tests and benchmark. It connects to a router with a connection string and answers every
// request (a message with a SendId) that matches a rule; other messages are dropped.
//
//   gate_responder <connection string> <rule>...
//
// A rule is fields separated by '|':
//   CAT/TYPE|silent                          never answers (TYPE '*': any type)
//   CAT/TYPE|echo[|DELAYMS]                  answers with the request's category, type and body
//   CAT/TYPE|RCAT/RTYPE|CODEC|DELAYMS|VALUES  answers category RCAT, type RTYPE after DELAYMS,
//                                            with a body of CODEC:
//        binary  the core library's binary composer   p1  the extension library's P1 composer
//        raw     VALUES itself as the body's bytes
//     For binary and p1 each value is TYPETEXT=TEXT (i4=42, c20=filled, d16.5=3.5,
//     t=2024/01/31 23:59:59.999), separated by '|', composed in order.
// It prints "ready" once connected and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TqSys.h"
#include "TqSysExt.h"

namespace {

// Set by onSignal on SIGINT or SIGTERM; the receive loop and sleepMs check it, so the program
// stops within about one 100 ms receive timeout.
std::atomic<bool> g_stop{false};

void onSignal(int) { g_stop = true; }

// One command-line rule: category and type select requests, and kind chooses silence, an echo, or
// a reply built from replyCategory, replyType, codec and values after delayMs.
struct Rule {
  std::string category;
  std::string type;  // decimal, or "*"
  enum Kind { kSilent, kEcho, kCompose } kind = kSilent;
  std::string replyCategory;
  uint32_t replyType = 0;
  std::string codec;
  unsigned delayMs = 0;
  std::vector<std::string> values;
};

// Splits at every sep and keeps empty pieces, so "a||b" gives three parts and text without sep
// gives one; the result is never empty.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool parseRule(const std::string& text, Rule* rule) {
  std::vector<std::string> f = split(text, '|');
  std::vector<std::string> key = split(f[0], '/');
  // Indexing f[0] is fine because split returns at least one part; the key must be exactly
  // CAT/TYPE with at least one field after it.
  if (key.size() != 2 || f.size() < 2) return false;
  rule->category = key[0];
  rule->type = key[1];
  if (f[1] == "silent") return rule->kind = Rule::kSilent, true;
  if (f[1] == "echo") {
    rule->kind = Rule::kEcho;
    if (f.size() > 2) rule->delayMs = static_cast<unsigned>(std::atoi(f[2].c_str()));
    return true;
  }
  // A composed reply needs RCAT/RTYPE, codec and delay; fields after the fourth are the values,
  // possibly none, as in "A/1|B/2|raw|0".
  if (f.size() < 4) return false;
  std::vector<std::string> reply = split(f[1], '/');
  if (reply.size() != 2) return false;
  rule->kind = Rule::kCompose;
  rule->replyCategory = reply[0];
  // strtoul and atoi give 0 for text that is not a number, so a bad delay means no delay rather
  // than a rejected rule.
  rule->replyType = static_cast<uint32_t>(std::strtoul(reply[1].c_str(), nullptr, 10));
  rule->codec = f[2];
  rule->delayMs = static_cast<unsigned>(std::atoi(f[3].c_str()));
  rule->values.assign(f.begin() + 4, f.end());
  return true;
}

// One value composed with its type text as the format.
TqErr composeValue(ITqSysComposer* composer, const std::string& item) {
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return TQERR_COMMON_WRONG_ARGUMENTS;
  const std::string type = item.substr(0, eq), text = item.substr(eq + 1);
  // For "d16.5=3.5" the type is "d16.5", n is 16 (strtoul reads after the first letter and stops
  // at the dot) and s is 5; without a dot s is 0.
  const uint32_t n = static_cast<uint32_t>(std::strtoul(type.c_str() + 1, nullptr, 10));
  const size_t dot = type.find('.');
  const uint32_t s = dot == std::string::npos ? 0 : static_cast<uint32_t>(std::atoi(type.c_str() + dot + 1));
  std::vector<uint8_t> value(64);
  size_t size = value.size();
  TqErr e = TqStrToTqType(value.data(), &size, nullptr, type.c_str(), n, s, text.c_str(), 0);
  if (e != 0) return e;
  int64_t integer = 0;
  std::memcpy(&integer, value.data(), size < 8 ? size : 8);
  switch (type[0]) {
    // 'a' passes the first character of the text, not the converted value.
    case 'a': return TqSysCompose(composer, type.c_str(), static_cast<int>(text[0]));
    case 'i':
    case 'u':
      if (n == 8) return TqSysCompose(composer, type.c_str(), static_cast<long long>(integer));
      // Narrower integers are cut to their width and sign- or zero-extended, so an i1 holding 0xFF
      // passes -1 while a u1 passes 255; every width but 8 goes as int.
      if (n == 1) integer = type[0] == 'i' ? static_cast<int8_t>(integer) : static_cast<uint8_t>(integer);
      if (n == 2) integer = type[0] == 'i' ? static_cast<int16_t>(integer) : static_cast<uint16_t>(integer);
      if (n == 4) integer = type[0] == 'i' ? static_cast<int32_t>(integer) : static_cast<uint32_t>(integer);
      return TqSysCompose(composer, type.c_str(), static_cast<int>(integer));
    case 'f': {
      double d = 0;
      std::memcpy(&d, value.data(), sizeof d);
      return TqSysCompose(composer, type.c_str(), d);
    }
    // 'c' passes the original text; 'd' and 's' pass the converted bytes as TqBCDII and 't' as
    // TqTIME.
    case 'c': return TqSysCompose(composer, type.c_str(), text.c_str());
    case 'd':
    case 's': return TqSysCompose(composer, type.c_str(), reinterpret_cast<const TqBCDII*>(value.data()));
    case 't': return TqSysCompose(composer, type.c_str(), reinterpret_cast<const TqTIME*>(value.data()));
    default: return TQERR_COMMON_WRONG_ARGUMENTS;
  }
}

TqErr buildBody(const Rule& rule, TqMessage* reply) {
  // raw joins the values back with '|', undoing the rule split, so values a and b become the
  // three-byte body a|b.
  if (rule.codec == "raw") {
    std::string bytes;
    for (size_t i = 0; i < rule.values.size(); ++i) bytes += (i ? "|" : "") + rule.values[i];
    return TqMsgSetBody(reply, bytes.data(), bytes.size());
  }
  ITqSysComposer* composer = nullptr;
  TqErr e = rule.codec == "p1" ? TqSysCreateP1Composer(&composer) : TqSysCreateBinaryComposer(&composer);
  if (e != 0 || !composer) return e ? e : TQERR_COMMON_NO_MEMORY;
  // After the first failing value the rest are skipped, and the composer is freed on every path
  // once it exists.
  for (const std::string& v : rule.values)
    if (e == 0) e = composeValue(composer, v);
  void* data = nullptr;
  size_t size = 0;
  if (e == 0) e = TqSysComposeGetBuffer(composer, &data);
  if (e == 0) e = TqSysComposeGetSize(composer, &size);
  if (e == 0) e = TqMsgSetBody(reply, data, size);
  TqSysFreeComposer(composer);
  return e;
}

void sleepMs(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // A signal interrupts nanosleep, which writes the time left into ts; the loop sleeps on with it
  // unless g_stop was set.
  while (nanosleep(&ts, &ts) != 0 && !g_stop) {
  }
}

void answer(TQMQ_CONN_HANDLE conn, const std::vector<Rule>& rules, TqMessage* request) {
  uint64_t sendId = 0;
  // Only messages with a nonzero Tq_SendId are answered; anything else is dropped.
  if (TqMsgCopyFieldUINT64(request, "Tq_SendId", &sendId) != 0 || sendId == 0) return;
  const void* data = nullptr;
  size_t size = 0;
  std::string category;
  if (TqMsgGetBinaryField(request, "Tq_Category", &data, &size) == 0 && data)
    category.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
  uint32_t type = 0;
  TqMsgCopyFieldUINT32(request, "Tq_Type", &type);
  for (const Rule& rule : rules) {
    // Rules are tried in command-line order and the first match decides; a silent match ends the
    // search with no reply.
    if (rule.category != category || (rule.type != "*" && rule.type != std::to_string(type))) continue;
    if (rule.kind == Rule::kSilent) return;
    if (rule.delayMs) sleepMs(rule.delayMs);
    TqMessage* reply = nullptr;
    if (TqMsgCreateMessage(&reply) != 0) return;
    TqErr e = 0;
    if (rule.kind == Rule::kEcho) {
      TqMsgSetFieldStr(reply, "Tq_Category", category.c_str());
      TqMsgSetFieldUINT32(reply, "Tq_Type", type);
      if (TqMsgGetBody(request, &data, &size) == 0 && data) e = TqMsgSetBody(reply, data, size);
    } else {
      TqMsgSetFieldStr(reply, "Tq_Category", rule.replyCategory.c_str());
      TqMsgSetFieldUINT32(reply, "Tq_Type", rule.replyType);
      e = buildBody(rule, reply);
    }
    // The reply is posted only if its body was built; a failure is printed, and the reply is freed
    // either way.
    if (e == 0) e = TqMQPostReplyMsg(conn, request, reply);
    if (e != 0) std::fprintf(stderr, "reply to %s/%u failed: 0x%X\n", category.c_str(), type, e);
    TqMsgFreeMessage(reply);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gate_responder <connection string> <rule>...\n");
    return 2;
  }
  std::vector<Rule> rules;
  for (int i = 2; i < argc; ++i) {
    Rule r;
    if (!parseRule(argv[i], &r)) {
      std::fprintf(stderr, "bad rule: %s\n", argv[i]);
      return 2;
    }
    rules.push_back(r);
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  // Startup or connection-object failure exits with 3, a failed connect with 4, bad arguments with
  // 2.
  if (TqMQStartup() != 0) return 3;
  TQMQ_CONN_HANDLE conn = 0;
  if (TqMQCreateConnection(&conn) != 0) return 3;
  int fatal = 0;
  TqErr e = 1;
  // Sleeping 100 ms after each failure, 300 attempts take at least 30 s before giving up, unless a
  // signal stops them earlier.
  for (int attempt = 0; attempt < 300 && e != 0 && !g_stop; ++attempt) {
    e = TqMQConnectEx2(conn, argv[1], &fatal);  // reads TCP_NODELAY and TIMEOUT of the string
    if (e != 0) sleepMs(100);
  }
  if (e != 0) {
    std::fprintf(stderr, "connect failed: 0x%X\n", e);
    return 4;
  }
  // stdout to a file is block-buffered, so without the flush "ready" could stay unseen by the
  // test.
  std::printf("ready\n");
  std::fflush(stdout);
  while (!g_stop) {
    TqMessage* request = nullptr;
    // The 100 ms timeout keeps g_stop checked often; TQERR_MQ_TIMEOUT just repeats the loop, while
    // any other error ends it.
    e = TqMQGetMsg(conn, &request, 100);
    if (e == 0 && request) {
      answer(conn, rules, request);
      TqMsgFreeMessage(request);
    } else if (e != 0 && e != TQERR_MQ_TIMEOUT) {
      std::fprintf(stderr, "receive failed: 0x%X\n", e);
      break;
    }
  }
  TqMQFreeConnection(conn);
  TqMQCleanup();
  return 0;
}
