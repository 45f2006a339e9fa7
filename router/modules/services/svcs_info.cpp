/*
 * Keeps a map from service name to an ordered list of address entries, and converts entry lists to
 * and from the ServicesInfoBlock wire form. Add, Find, Remove and RemoveLink edit the lists.
 * Remove and RemoveLink also drop a service whose list they empty. Pick walks a service's list
 * round-robin through the record's next index, which removals can leave past the end and which is
 * wrapped when used. Entries flattens the map in name order, which keeps each service's pairs
 * consecutive so ComposeServicesBlock writes one group per service; ReadServicesBlock reads that
 * encoding back.
 */
#include "router/modules/services/svcs_info.h"

#include <algorithm>

namespace NS_RouterServices {

TqErr CSvcsInfo::Add(const std::string& service, const std::string& address,
                     IMsgConnection* link, uint32_t global, ServiceAddress** added) {
  // operator[] creates the record on first use, so a new service starts with next at 0.
  ServiceRecord& record = records_[service];
  for (const ServiceAddress& a : record.addresses)
    if (a.address == address) return TQERR_SERV_ALREADY_REGISTERED;
  ServiceAddress entry;
  entry.address = address;
  entry.link = LinkRef(link);
  entry.global = global;
  record.addresses.push_back(std::move(entry));
  // The pointer is taken after push_back, because the growth may move every earlier entry.
  if (added) *added = &record.addresses.back();
  return 0;
}

ServiceAddress* CSvcsInfo::Find(const std::string& service, const std::string& address) {
  auto it = records_.find(service);
  if (it == records_.end()) return nullptr;
  for (ServiceAddress& a : it->second.addresses)
    if (a.address == address) return &a;
  return nullptr;
}

bool CSvcsInfo::Remove(const std::string& service, const std::string& address, uint32_t* global,
                       IMsgConnection* onlyLink) {
  auto it = records_.find(service);
  if (it == records_.end()) return false;
  auto& list = it->second.addresses;
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const ServiceAddress& a) { return a.address == address; });
  // A matching address learned through another link counts as absent, so nothing is removed and
  // global is not written.
  if (entry == list.end() || (onlyLink && entry->link.get() != onlyLink)) return false;
  if (global) *global = entry->global;
  list.erase(entry);
  // Erasing the record also discards its round-robin index.
  if (list.empty()) records_.erase(it);
  return true;
}

void CSvcsInfo::RemoveLink(IMsgConnection* link) {
  for (auto it = records_.begin(); it != records_.end();) {
    auto& list = it->second.addresses;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const ServiceAddress& a) { return a.link.get() == link; }),
               list.end());
    // A record left empty is erased. erase returns the following iterator, so the loop never
    // advances twice.
    it = list.empty() ? records_.erase(it) : std::next(it);
  }
}

const ServiceAddress* CSvcsInfo::Pick(const std::string& service, const Excluded& excluded) {
  auto it = records_.find(service);
  if (it == records_.end()) return nullptr;
  ServiceRecord& record = it->second;
  const uint32_t n = static_cast<uint32_t>(record.addresses.size());
  if (n == 0) return nullptr;
  // Removals can leave next at or past the end. With n = 3 and next = 3, the pick starts again at
  // index 0.
  if (record.next >= n) record.next = 0;
  if (!excluded) return &record.addresses[record.next++];
  const uint32_t start = record.next;
  // Each pass moves next past the tried address and wraps it. Coming back to start means all n
  // addresses were excluded. With n = 3 and start = 1 it tries 1, 2 and 0, then returns null with
  // next back at 1.
  for (;;) {
    uint32_t i = record.next;
    record.next = i + 1;
    if (!excluded(record.addresses[i].address)) return &record.addresses[i];
    if (record.next >= n) record.next = 0;
    if (record.next == start) return nullptr;
  }
}

ServiceEntries CSvcsInfo::Entries(const std::function<bool(const ServiceAddress&)>& filter) const {
  ServiceEntries out;
  for (const auto& [service, record] : records_)
    for (const ServiceAddress& a : record.addresses)
      if (!filter || filter(a)) out.emplace_back(service, a.address);
  return out;
}

TqErr ComposeServicesBlock(ComposeBuffer* buffer, const ServiceEntries& entries) {
  const std::string* open = nullptr;  // the service of the group being written
  for (const auto& [service, address] : entries) {
    if (service.empty() || address.empty()) continue;
    TqErr e = 0;
    // The first written pair opens the block with its service name. A later change of service
    // writes the empty text that closes the group, then the new name.
    if (!open) {
      e = TqMsgCompose(buffer, "c", service.c_str());
    } else if (*open != service) {
      e = TqMsgCompose(buffer, "cc", "", service.c_str());
    }
    if (!e) e = TqMsgCompose(buffer, "c", address.c_str());
    if (e) return e;
    // Only written pairs update open, so a skipped entry never starts or closes a group.
    open = &service;
  }
  return 0;
}

TqErr ReadServicesBlock(const void* body, uint32_t size,
                        const std::function<void(const char*, const char*)>& each) {
  ParseState parse;
  // A null body is parsed as empty, which returns 0 without any call to each.
  TqMsgInitParse(&parse, body, body ? size : 0);
  while (parse.offset < parse.size) {
    const char* service = nullptr;
    TqErr e = TqMsgParseGetPointer(&parse, "c", &service);
    if (e) return e;
    if (!service) return TQERR_MSG_BAD_PARSE_BLOCK;
    while (parse.offset < parse.size) {
      const char* address = nullptr;
      e = TqMsgParseGetPointer(&parse, "c", &address);
      if (e) return e;
      if (!address) return TQERR_MSG_BAD_PARSE_BLOCK;
      // The empty text ends the group, and the outer loop then reads the next service name.
      if (!*address) break;
      each(service, address);
    }
  }
  return 0;
}

}  // namespace NS_RouterServices
