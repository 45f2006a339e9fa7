// Statistics as a tool sees them: a "Tq_MQ_STAT" request sent to a program's address, the reply
// read into one map of statistic name to value text per module (the registry's reply lines:
// "<module>; 0x<owner>; <handle>; <statistic>; <index>; <type>; <value>").
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TqSys.h"

namespace tqtest {

struct StatModuleView {
  std::string name;
  std::map<std::string, std::string> values;  // statistic name -> value text
};

// The modules of a reply body, in the reply's order.
inline std::vector<StatModuleView> parseStatReply(const std::string& body) {
  std::vector<StatModuleView> modules;
  std::string lastHandle;
  std::istringstream in(body);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (int k = 0; k < 6; ++k) {
      size_t end = line.find("; ", pos);
      if (end == std::string::npos) break;
      parts.push_back(line.substr(pos, end - pos));
      pos = end + 2;
    }
    if (parts.size() != 6) continue;
    parts.push_back(line.substr(pos));
    if (modules.empty() || parts[2] != lastHandle) modules.push_back({parts[0], {}});
    lastHandle = parts[2];
    modules.back().values[parts[3]] = parts[6];
  }
  return modules;
}

// Sends "GET STATS <module> *" (or "<stat>": a hidden action runs only when named) from tool to
// the program at address and returns the modules of the reply; the program must be reading its
// connection meanwhile (statistics requests are answered inside its receive calls).
inline std::vector<StatModuleView> queryStats(TQMQ_CONN_HANDLE tool, const std::string& address,
                                              const std::string& module,
                                              const std::string& stat = "*") {
  TqMessage* request = nullptr;
  EXPECT_EQ(TqMsgCreateMessage(&request), 0u);
  TqMsgSetFieldStr(request, "Tq_To", address.c_str());
  TqMsgSetFieldStr(request, "Tq_Category", "Tq_MQ_STAT");
  const std::string query =
      "GET STATS \"" + module + "\" " + (stat == "*" ? stat : "\"" + stat + "\"");
  TqMsgSetBody(request, query.c_str(), query.size() + 1);
  TqMessage* reply = nullptr;
  std::string body;
  if (TqMQSendMsg(tool, request, &reply, 20000) == 0 && reply) {
    const void* data = nullptr;
    size_t size = 0;
    if (TqMsgGetBody(reply, &data, &size) == 0 && data) body.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    TqMsgFreeMessage(reply);
  }
  TqMsgFreeMessage(request);
  EXPECT_FALSE(body.empty()) << "no reply to the statistics request";
  return parseStatReply(body);
}

// The modules of that name whose statistic key has the value.
inline std::vector<StatModuleView> withValue(const std::vector<StatModuleView>& modules, const std::string& key,
                                             const std::string& value) {
  std::vector<StatModuleView> out;
  for (const StatModuleView& m : modules) {
    auto it = m.values.find(key);
    if (it != m.values.end() && it->second == value) out.push_back(m);
  }
  return out;
}

}  // namespace tqtest
