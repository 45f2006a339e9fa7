// Test helpers of the links: waits, log counts, LLMsg bytes, and the doubles of
// testing/doubles.h with an INI of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TqSys.h"
#include "common/bytes.h"
#include "common/rc.h"
#include "router/core/engine/iocp.h"
#include "router/core/engine/scheduler.h"
#include "router/core/links/testing/doubles.h"
#include "router/core/links/link_services.h"
#include "router/core/links/manager.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace linkstest {

using NS_TqSys::LLMsgHeader;

inline bool waitFor(const std::function<bool()>& cond, int timeoutMs = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline int logCount(std::initializer_list<std::string> pieces) {
  int n = 0;
  for (const std::string& line : tqtest::LogCapture::lines()) {
    bool all = true;
    for (const std::string& p : pieces) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// An LLMsg as bytes.
inline std::string llmsg(uint32_t type, const std::string& body, uint32_t flags = 0) {
  std::string s(20, '\0');
  LLMsgHeader h;
  h.Init(type, static_cast<uint32_t>(body.size()), flags);
  NS_TqSys::storeLLMsgHeader(h, &s[0]);
  return s + body;
}

// A scratch directory holding the INI of a test.
struct ScratchIni {
  explicit ScratchIni(const std::string& iniText)
      : dir("tqlinks"), path(dir.write("router.ini", "[TQMQROUTER]\n" + iniText)) {}
  tqtest::TempDir dir;
  std::string path;
};

// The doubles' services on a scratch INI holding iniText in section "TQMQROUTER".
class Services : private ScratchIni, public ServicesOnIni {
 public:
  explicit Services(const std::string& iniText = "")
      : ScratchIni(iniText), ServicesOnIni(ScratchIni::path) {
    EXPECT_TRUE(ok);
  }
};

}  // namespace linkstest
