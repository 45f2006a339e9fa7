// The tables of the service directory: service name -> the addresses ("node.app") that offer
// it, each with the link it was learned through, and the ServicesInfoBlock that routers
// exchange to announce and withdraw addresses.
//
// The four tables of a router (local registrations, static INI entries, addresses announced by
// direct links and by the subtree below) are the same class; they differ only in how they are
// filled. Tables have no lock: the directory touches them on the dedicated thread only.
//
// ServicesInfoBlock (binary composer encoding, little-endian, no padding; "c" = u32 length
// counting the NUL, the characters, the NUL):
//
//   group   := service "c", address "c" (one or more)
//   block   := group { empty "c" (length 1, the NUL alone) group }
//
// The block ends after the last address, without an empty text. Writers skip entries whose
// service or address is empty, so a group never has an empty name or address.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/router_module.h"
#include "router/common/link_ref.h"

namespace NS_RouterServices {

using tq::LinkRef;

struct ServiceAddress {
  // Local entries only: the heap copy of the address that owns the entry's statistics module
  // ("ServiceName", one statistic named after the service whose value is this text).
  std::unique_ptr<std::string> statOwner;
  StatModule* statModule = nullptr;
  std::string address;
  LinkRef link;         // the program's link, the announcing router link, or none (static)
  uint32_t global = 1;  // local entries: as registered; learned and static entries: 1
};

struct ServiceRecord {
  std::vector<ServiceAddress> addresses;  // in the order they were added
  uint32_t next = 0;                      // round-robin index
};

using Excluded = std::function<bool(const std::string& address)>;
// (service, address) pairs in table order.
using ServiceEntries = std::vector<std::pair<std::string, std::string>>;

class CSvcsInfo {
 public:
  explicit CSvcsInfo(IModuleServices* host) : host_(host) {}
  virtual ~CSvcsInfo() = default;
  CSvcsInfo(const CSvcsInfo&) = delete;
  CSvcsInfo& operator=(const CSvcsInfo&) = delete;

  // Appends the address; SERV:ALREADY_REGISTERED (0x9000) when the service has it already,
  // whatever its link. *added (may be null) points at the new entry until the table changes.
  TqErr Add(const std::string& service, const std::string& address, IMsgConnection* link,
            uint32_t global, ServiceAddress** added = nullptr);
  // The entry with these address bytes, whatever its link; null when there is none.
  ServiceAddress* Find(const std::string& service, const std::string& address);
  // Removes that entry and reports its global; false when there is none. With onlyLink set
  // only an entry learned through that link is removed.
  bool Remove(const std::string& service, const std::string& address, uint32_t* global,
              IMsgConnection* onlyLink = nullptr);
  // Removes every entry of the link, keeping the order of the others.
  void RemoveLink(IMsgConnection* link);
  // The next address of the service in round-robin order that is not excluded; null when
  // every address is excluded or there is none. Every address taken advances the index.
  const ServiceAddress* Pick(const std::string& service, const Excluded& excluded);
  // The entries (of the link when given) that pass the filter, in service-name order.
  ServiceEntries Entries(const std::function<bool(const ServiceAddress&)>& filter) const;
  void Clear() { records_.clear(); }
  std::map<std::string, ServiceRecord>& records() { return records_; }

 protected:
  IModuleServices* host_;

 private:
  std::map<std::string, ServiceRecord> records_;
};

class CSvcsInfoLocal final : public CSvcsInfo {
 public:
  using CSvcsInfo::CSvcsInfo;
};
class CSvcsInfoStatic final : public CSvcsInfo {
 public:
  using CSvcsInfo::CSvcsInfo;
};
class CSvcsInfoDown final : public CSvcsInfo {
 public:
  using CSvcsInfo::CSvcsInfo;
};

// Appends the ServicesInfoBlock of the entries (grouped by consecutive equal services) to a
// compose buffer; empty services and addresses are skipped. 0 or the composer's code.
TqErr ComposeServicesBlock(ComposeBuffer* buffer, const ServiceEntries& entries);

// Reads a ServicesInfoBlock and calls each (service, address) in order; 0, or the parse
// error that ended the reading (the pairs before it were called).
TqErr ReadServicesBlock(const void* body, uint32_t size,
                        const std::function<void(const char* service, const char* address)>& each);

}  // namespace NS_RouterServices
