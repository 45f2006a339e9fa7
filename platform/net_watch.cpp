/*
 * Three system operations sit in the table kSystemOps behind the atomic pointer g_ops, which
 * setNetWatchOps swaps. They list non-loopback IPv4 adapters grouped by interface name, open a
 * route netlink socket subscribed to IPv4 address changes, and drain that socket. listAdapters and
 * AddressWatch load the current table on each call. Host name, domain name and name resolution
 * call the system directly.
 */
#include "platform/net_watch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

int systemListAdapters(std::vector<Adapter>* adapters) {
  adapters->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return errno;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    // The address is kept as stored, in network byte order.
    uint32_t address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    Adapter* found = nullptr;
    // getifaddrs lists each address as its own entry, so an interface with two IPv4 addresses
    // becomes one Adapter holding both, in listing order.
    for (Adapter& x : *adapters)
      if (x.name == a->ifa_name) found = &x;
    if (!found) {
      adapters->push_back(Adapter{a->ifa_name, {}});
      // The pointer is taken after push_back and used only in this pass, since push_back may move
      // the elements.
      found = &adapters->back();
    }
    found->addresses.push_back(address);
  }
  freeifaddrs(list);
  return 0;
}

int systemOpenWatch() {
  int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (nl < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Only the IPv4 address group is joined, so link or IPv6 changes do not make the socket
  // readable.
  sa.nl_groups = RTMGRP_IPV4_IFADDR;
  if (::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved across close so the caller sees the bind error.
    int err = errno;
    ::close(nl);
    errno = err;
    return -1;
  }
  return nl;
}

void systemDrainWatch(int fd) {
  char buf[8192];
  // Reads stop at the first empty or failed read, since MSG_DONTWAIT makes an empty queue return
  // -1.
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

const NetWatchOps kSystemOps = {&systemListAdapters, &systemOpenWatch, &systemDrainWatch};
std::atomic<const NetWatchOps*> g_ops{&kSystemOps};

}  // namespace

const NetWatchOps* setNetWatchOps(const NetWatchOps* ops) {
  // Null restores the system table. Returning null for the system table means that passing the
  // returned value back restores whatever was there before.
  const NetWatchOps* previous = g_ops.exchange(ops ? ops : &kSystemOps);
  return previous == &kSystemOps ? nullptr : previous;
}

int listAdapters(std::vector<Adapter>* adapters) { return g_ops.load()->listAdapters(adapters); }

int localHostName(std::string* name) {
  char text[256] = {};
  // The zeroed buffer and the size minus one leave a terminator even when the name is truncated.
  if (gethostname(text, sizeof text - 1) != 0) return errno;
  *name = text;
  return 0;
}

int localDomainName(std::string* name) {
  char text[256] = {};
  if (getdomainname(text, sizeof text - 1) != 0) return errno;
  *name = text;
  return 0;
}

int hostIPv4Addresses(const std::string& name, std::vector<uint32_t>* addresses) {
  addresses->clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  // getaddrinfo returns EAI codes, not errno values; only EAI_SYSTEM carries an errno, and every
  // other code becomes EINVAL.
  if (rc != 0) return rc == EAI_SYSTEM ? errno : EINVAL;
  for (addrinfo* a = list; a; a = a->ai_next) {
    uint32_t address = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    bool known = false;
    for (uint32_t x : *addresses) known = known || x == address;
    if (!known) addresses->push_back(address);
  }
  freeaddrinfo(list);
  return 0;
}

int AddressWatch::open() {
  // Opening again first closes any descriptor already held.
  close();
  int fd = g_ops.load()->openWatch();
  // A failure that left errno at 0 still becomes EINVAL, so a failed open is never reported as
  // success.
  if (fd < 0) return errno ? errno : EINVAL;
  fd_ = fd;
  return 0;
}

void AddressWatch::drain() {
  if (fd_ >= 0) g_ops.load()->drainWatch(fd_);
}

void AddressWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, or the destructor, do nothing.
  fd_ = -1;
}

}  // namespace platform
