#include "platform/net_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The adapters as getifaddrs tells them, read independently: IPv4, not loopback.
std::map<std::string, std::vector<uint32_t>> adaptersFromTheSystem() {
  std::map<std::string, std::vector<uint32_t>> all;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return all;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The same filter as listAdapters: an IPv4 address that is not on a loopback interface.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    all[a->ifa_name].push_back(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return all;
}

TEST(NetWatch, ListsTheHostsAdaptersAndOpensAWatch) {
  std::vector<platform::Adapter> adapters;
  ASSERT_EQ(platform::listAdapters(&adapters), 0);
  std::map<std::string, std::vector<uint32_t>> listed;
  for (const auto& a : adapters) listed[a.name] = a.addresses;
  // Comparing maps ignores adapter order but compares each adapter's address list in order.
  EXPECT_EQ(listed, adaptersFromTheSystem());

  platform::AddressWatch watch;
  ASSERT_EQ(watch.open(), 0);
  EXPECT_GE(watch.fd(), 0);
  watch.drain();  // nothing pending: returns at once
  watch.close();
  EXPECT_EQ(watch.fd(), -1);

  std::string host;
  ASSERT_EQ(platform::localHostName(&host), 0);
  EXPECT_FALSE(host.empty());
  std::vector<uint32_t> addresses;
  ASSERT_EQ(platform::hostIPv4Addresses("127.0.0.1", &addresses), 0);
  ASSERT_EQ(addresses.size(), 1u);
  // A single address is expected because hostIPv4Addresses drops the repeats that come from
  // several socket types.
  EXPECT_EQ(addresses[0], htonl(INADDR_LOOPBACK));
}

}  // namespace
