// The host's name, network adapters and the watch on their addresses, the stand-in for
// gethostname, GetAdaptersAddresses and NotifyAddrChange:
//
//   listAdapters  every adapter with an IPv4 address, loopback ones left out, in the order the
//                 system lists them, each with its IPv4 addresses
//   AddressWatch  a descriptor that polls readable when an IPv4 address of the host was added
//                 or removed (a route netlink socket subscribed to the IPv4 address group);
//                 drain() takes the pending notices before the next wait
//
// The calls go through a table a test replaces with setNetWatchOps to inject an address
// change (a watch over a pipe it writes to) or a failing adapter list. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Adapter {
  std::string name;
  std::vector<uint32_t> addresses;  // IPv4, network byte order
};

struct NetWatchOps {
  // 0 with *adapters filled, or an errno value.
  int (*listAdapters)(std::vector<Adapter>* adapters);
  // A descriptor (close-on-exec, non-blocking) that polls readable on a change, or -1 with
  // errno set.
  int (*openWatch)();
  // Reads every pending notice off the watch's descriptor without waiting.
  void (*drainWatch)(int fd);
};
// Replaces the calls (null restores the system's) and returns the previous table (null for
// the system's). The table must outlive its use.
const NetWatchOps* setNetWatchOps(const NetWatchOps* ops);

int listAdapters(std::vector<Adapter>* adapters);

// The host's name and NIS domain name; 0 or an errno value.
int localHostName(std::string* name);
int localDomainName(std::string* name);
// The IPv4 addresses (network byte order) that name resolves to, in the resolver's order and
// without repeats: 0; EINVAL when the name does not resolve; another errno value when the
// look-up itself failed.
int hostIPv4Addresses(const std::string& name, std::vector<uint32_t>* addresses);

class AddressWatch {
 public:
  AddressWatch() = default;
  ~AddressWatch() { close(); }
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;

  // 0, or the errno of a watch that could not be set up.
  int open();
  // -1 while not open.
  int fd() const { return fd_; }
  void drain();
  void close();

 private:
  int fd_ = -1;
};

}  // namespace platform
