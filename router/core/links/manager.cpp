/*
 * Implements the link table: AddNewConnection takes an IOCP key from the pool and parks the link
 * with one reference in cell key - 1, DispatchSocketEvent reaches it again through FindByKey, and
 * RemoveConnection undoes both by destroying the handler, emptying the cell and freeing the key.
 * Init must read the settings and local addresses before the listener and local-queue server
 * start, because accepted links use them. Shutdown reverses that order. The statistics module and
 * the adapter modules point at this object's fields, so both are unregistered before it goes.
 */
#include "router/core/links/manager.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "platform/net_watch.h"
#include "platform/socket.h"
#include "router/core/links/data_disp.h"
#include "router/core/links/link_services.h"

namespace conn {

// The local-queue server gets its back pointer to this manager before anything starts it.
CManager::CManager() { lrpcq_.SetOwner(this); }

// Unregistering again covers a manager destroyed without Shutdown; after Shutdown both calls find
// nothing left, since they reset stats_ and adapterCount_.
CManager::~CManager() {
  unregisterAdapters();
  unregisterStats();
}

uint64_t CManager::NextLuid() {
  // Link services, when present, hand out the LUIDs; otherwise the local counter is
  // pre-incremented, so its first LUID is 1.
  if (ILinkServices* s = LinkServices()) return s->NextLuid();
  CCSGuard g(&luidLock_);
  return ++luid_;
}

TqErr CManager::ReadSettings() {
  const char* section = kRouterSection;
  // The line names the value too, so that the operator sees what was read.
  auto bad = [&](const char* key, int32_t value) {
    TqLogFatalWithCodeEx(TQERR_CONN_INI_INVALID_VALUE, "conn", "Invalid INI value;section '%s';key '%s';value %d",
                         section, key, value);
    return TQERR_CONN_INI_INVALID_VALUE;
  };
  int32_t v = RouterIniInt("retrycount", 0);
  if (v < 0) return bad("retrycount", v);
  retryCount_ = static_cast<uint32_t>(v);
  // With retrycount 1 the delay keys are not read and keep their defaults: retrycount=1 with
  // retrydelay=1000 still leaves 5000.
  if (retryCount_ != 1) {
    const struct {
      const char* key;
      int32_t def;
      int32_t min;
      uint32_t* field;
    } keys[] = {{"retrydelay", 5000, 3000, &retryDelay_},
                {"retrydelayinc", 20, 20, &retryDelayInc_},
                {"retrydelaymax", 180000, 60000, &retryDelayMax_}};
    for (const auto& k : keys) {
      v = RouterIniInt(k.key, k.def);
      if (v < 0) return bad(k.key, v);
      // A value below the minimum is raised to it with a warning rather than failing:
      // retrydelay=1000 becomes 3000. Only negative values fail.
      if (v < k.min) {
        // The key is pasted into the format text, leaving %s for the section and %d for the
        // assigned minimum.
        std::string line = std::string("Invalid INI value;section - '%s';key - '") + k.key +
                           "' - value %d assigned";
        TqLogWarningEx("conn", line.c_str(), section, k.min);
        v = k.min;
      }
      *k.field = static_cast<uint32_t>(v);
    }
  }
  // Send-queue limits of incoming links: a peer that never reads must not make the router hold
  // its messages without bound, so TCP links take the local queue's 100 MiB when the INI says
  // nothing (0 there still means no limit). A negative value is a mistake, not 4 GiB.
  const struct {
    const char* key;
    uint32_t* field;
  } limits[] = {{"LocalConn_MaxQueueBytes", &localMaxQueueBytes_},
                {"RemoteConn_MaxQueueBytes", &remoteMaxQueueBytes_}};
  for (const auto& k : limits) {
    // The default, 100 MiB, fits in int32_t; 0 read from the INI stays 0.
    v = RouterIniInt(k.key, static_cast<int32_t>(kDefaultMaxQueueBytes));
    if (v < 0) return bad(k.key, v);
    *k.field = static_cast<uint32_t>(v);
  }
  nodelayIn_ = RouterIniInt("tcp_nodelayin", 0) != 0;
  nodelayOut_ = RouterIniInt("tcp_nodelayout", 0) != 0;
  // mq_recv_bufsize is in KiB: 1024 gives 1 MiB, and 0 falls back to 1 MiB.
  recvBufSize_ = static_cast<uint32_t>(RouterIniInt("mq_recv_bufsize", 1024)) * 1024u;
  if (recvBufSize_ == 0) recvBufSize_ = 1024u * 1024u;
  // What every new link takes, read here once rather than for each connection.
  sendMaxBytes_ = CIocpSock::SendMaxBytesFromIni();
  sockSendBufKb_ = static_cast<uint32_t>(RouterIniInt("sock_send_bufsize", 1024));
  sockRecvBufKb_ = static_cast<uint32_t>(RouterIniInt("sock_recv_bufsize", 1024));
  checkDelay_ = RouterIniInt("connection_check_delay", 10000);
  return 0;
}

TqErr CManager::collectLocalAddresses() {
  localAddresses_.clear();
  uint32_t loopback = 0;
  platform::resolveIPv4("127.0.0.1", &loopback);
  localAddresses_.push_back(loopback);
  std::string name;
  if (int err = platform::localHostName(&name)) {
    TqLogFatalEx("conn", "Couldn't get local host name ;sock_err %r", err);
    return TQERR_CONN_SOCK_ERROR;
  }
  std::vector<uint32_t> found;
  if (int err = platform::hostIPv4Addresses(name, &found)) {
    // A host name that does not resolve leaves the loopback address alone.
    TQLOG_GATED(TqLogErrorEx, "conn", "Couldn't get local host addresses; host '%s';sock_err %r",
                name.c_str(), err);
    // An unresolved host name is not fatal; only failing to get the name itself stops Init.
    return 0;
  }
  for (uint32_t addr : found) {
    bool known = false;
    // Linear duplicate check keeps each address once.
    for (uint32_t x : localAddresses_) known = known || x == addr;
    if (!known) localAddresses_.push_back(addr);
  }
  return 0;
}

TqErr CManager::Init(uint32_t port, iocp::CIocp* iocp) {
  TQLOG_GATED(TqLogInfoEx, "conn", "Initializing connection manager..");
  iocp_ = iocp;
  TqErr err = ReadSettings();
  if (err) return err;
  err = collectLocalAddresses();
  if (err) return err;
  err = CListener::Start(port);
  if (err) return err;
  char name[64];
  // With port 0 the name takes the port the listener actually bound.
  TqSysSNPrintf(name, sizeof name, "lrpcqserv_%d", static_cast<int>(port ? port : BoundPort()));
  err = lrpcq_.Start(name);
  if (err) {
    // The listener is stopped again, so a failed Init leaves nothing accepting; statistics are
    // registered only after both servers have started.
    CListener::Stop();
    return err;
  }
  registerStats();
  return 0;
}

void CManager::Shutdown() {
  TQLOG_GATED(TqLogInfoEx, "conn", "Shutdown connection manager..");
  unregisterAdapters();
  unregisterStats();
  // Listener and queue server stop before the closes, so no new link can arrive while the table is
  // emptied.
  CListener::Stop();
  lrpcq_.Stop();
  CloseConnections(true, true, kFlagOutgoing | kFlagIncoming, kAllLuids);
  localLinks_.CloseOlder(true, kAllLuids);
}

// On success the cell holds one reference and *out holds the caller's, which the caller must
// release. On failure the key returns to the pool and the link is released.
TqErr CManager::AddNewConnection(const char* host, uint32_t port, bool local, int sock,
                                 CConnection** out) {
  *out = nullptr;
  uint32_t key = 0;
  TqErr err = keys_.Get(&key);
  if (err) {
    TqLogFatalWithCodeEx(err, "conn", "Couldn't get free IOCP key for new connection");
    return err;
  }
  uint64_t luid = NextLuid();
  auto* link = new CConnection(this, key, luid, host, port, local, sock);
  // Cells are indexed by key - 1, so key 2000 is the last one.
  if (key > kCells) {
    TqLogFatalEx("conn", "Couldn't enter to the cell;key 0x%I64x", static_cast<uint64_t>(key));
    err = TQERR_COMMON_INTERNAL_ERROR;
  } else {
    Cell& cell = cells_[key - 1];
    CCSGuard g(&cell.lock);
    // An occupied cell fails the call rather than overwrite the link held there.
    if (cell.link) {
      TqLogFatalEx("conn", "ConnMan's cell is busy;key 0x%lX;conn 0x%I64x",
                   static_cast<unsigned long>(key), luid);
      err = TQERR_COMMON_INTERNAL_ERROR;
    } else {
      link->AddRef();
      cell.link = link;
    }
  }
  if (err) {
    keys_.Free(key);
    link->Release();
    return err;
  }
  TQLOG_GATED0(TqLogInfoEx, "conn", "New connection added;conn 0x%p;host '%s';port %u;key 0x%I64x",
               static_cast<void*>(static_cast<IConnection*>(link)), link->GetHostsInfo()->GetHost(),
               port, static_cast<uint64_t>(key));
  *out = link;
  return 0;
}

TqErr CManager::CreateHandler(IConnection* link, IConnHandler** handler, bool isDef,
                              IMsgConnection** msgConn) {
  return CreateConnectionHandler(link, handler, isDef, msgConn, checkDelay_);
}

void CManager::DestroyHandler(IConnHandler* handler) { DestroyConnectionHandler(handler); }

// Until AddNewConnection succeeds no link owns sock, so it is closed here. A failed handler or
// StartIncoming removes the link from its cell; either way the handler's and this function's
// references are released, and the cell's reference keeps a started link alive.
void CManager::List_OnAccept(int sock, const platform::PeerAddress& peer) {
  bool local = false;
  for (uint32_t a : localAddresses_) local = local || a == peer.address;
  char ip[16] = {};
  platform::ipv4Text(peer.address, ip, sizeof ip);
  uint32_t port = peer.port;
  CConnection* link = nullptr;
  if (AddNewConnection(ip, port, local, sock, &link) != 0) {
    platform::socketClose(sock);
    return;
  }
  IConnHandler* handler = nullptr;
  TqErr err = CreateHandler(link, &handler, false, nullptr);
  bool ok = false;
  if (err) {
    TqLogFatalWithCodeEx(err, "conn", "Couldn't create connection handler;iConn 0x%p",
                         static_cast<void*>(static_cast<IConnection*>(link)));
  } else {
    link->AttachHandler(handler);
    ok = link->StartIncoming();
  }
  if (ok)
    TQLOG_GATED(TqLogInfoEx, "conn", "Connection acception finished successfully;host '%s';port %u;iConn 0x%p",
                ip, port, static_cast<void*>(static_cast<IConnection*>(link)));
  else
    RemoveConnection(link);
  if (handler) handler->Release();
  link->Release();
}

// The link is added with no socket (-1) and does not connect here. On a handler failure it leaves
// the table before its last reference here is released.
TqErr CManager::Connect(const char* hosts, uint32_t port, bool isDef, IMsgConnection** out) {
  if (out) *out = nullptr;
  CConnection* link = nullptr;
  TqErr err = AddNewConnection(hosts, port, false, -1, &link);
  if (err) return err;
  IConnHandler* handler = nullptr;
  err = CreateHandler(link, &handler, isDef, out);
  if (err) {
    RemoveConnection(link);
    link->Release();
    return err;
  }
  link->AttachHandler(handler);
  handler->Release();
  link->Release();
  return 0;
}

void CManager::RemoveConnection(CConnection* link) {
  IConnection* ilink = link;
  TQLOG_GATED(TqLogInfoEx, "conn", "Removing connection from connection manager;iConn 0x%p",
              static_cast<void*>(ilink));
  // The handler goes first, so nothing dispatches for the link once it leaves its cell.
  if (IConnHandler* h = link->DetachHandler()) {
    DestroyHandler(h);
    h->Release();
  }
  uint32_t key = link->Key();
  if (key < 1 || key > kCells) {
    TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
    return;
  }
  Cell& cell = cells_[key - 1];
  CConnection* held = nullptr;
  bool freeKey = false;
  {
    CCSGuard g(&cell.lock);
    // The cell is emptied, and the key freed, only if it still holds this link; a different link
    // there keeps both.
    if (cell.link == link) {
      held = cell.link;
      cell.link = nullptr;
      freeKey = true;
    } else if (cell.link) {
      TQLOG_GATED(TqLogWarningEx, "conn", "Different connection in the cell;key 0x%I64x;must_be 0x%p;is 0x%p",
                  static_cast<uint64_t>(key), static_cast<void*>(ilink),
                  static_cast<void*>(static_cast<IConnection*>(cell.link)));
    }
  }
  if (freeKey) keys_.Free(key);
  // Released outside the cell lock, since this may be the last reference.
  if (held) held->Release();
  TQLOG_GATED0(TqLogInfoEx, "conn", "Connection removed;iConn 0x%p", static_cast<void*>(ilink));
}

CConnection* CManager::FindByKey(uint32_t index) {
  // index is key - 1, 0 to 1999.
  if (index >= kCells) {
    TqLogFatalEx("conn", "Error in %s (%d)", __FILE__, __LINE__);
    return nullptr;
  }
  Cell& cell = cells_[index];
  CCSGuard g(&cell.lock);
  // Taken under the cell lock, so a concurrent RemoveConnection cannot free the link between
  // lookup and use.
  if (cell.link) cell.link->AddRef();
  return cell.link;
}

bool CManager::DispatchSocketEvent(uint32_t slot, uint32_t events) {
  CConnection* link = FindByKey(slot);
  // False tells the task pool that no link has this slot.
  if (!link) return false;
  link->OnSocketEvent(events);
  link->Release();
  return true;
}

TqErr CManager::CloseConnections(bool setDead, bool graceful, uint32_t flags, uint64_t luidLimit) {
  for (Cell& cell : cells_) {
    CCSGuard g(&cell.lock);
    CConnection* link = cell.link;
    if (!link) continue;
    link->AddRef();
    bool qualifies = (link->IsOutgoing() && (flags & kFlagOutgoing)) ||
                     (!link->IsOutgoing() && (flags & kFlagIncoming));
    // Only LUIDs below the limit close: with limit 100, LUIDs 1 to 99 close and 100 and 101 stay.
    if (qualifies && luidLimit != kAllLuids && link->GetLUID() >= luidLimit) qualifies = false;
    if (qualifies) link->Close(setDead, graceful, nullptr);
    link->Release();
  }
  // The incoming flag also reaches the local-queue links, with the same LUID limit.
  if (flags & kFlagIncoming) localLinks_.CloseOlder(graceful, luidLimit);
  return 0;
}

// ----------------------------------------------------------------------------- statistics

void CManager::registerStats() {
  // Adapter statistics are registered first; a failed host or domain lookup leaves "Unknown" in
  // that field and is logged.
  UpdateAdapterStats();
  std::string host, domain;
  int err = platform::localHostName(&host);
  if (!err) {
    // snprintf truncates to the 255 characters the field holds.
    std::snprintf(hostName_, sizeof hostName_, "%s", host.c_str());
    err = platform::localDomainName(&domain);
    if (!err) std::snprintf(domain_, sizeof domain_, "%s", domain.c_str());
  }
  if (err) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "conn",
                "Couldn't get network system info; %r", err);
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "conn",
                "Couldn't get stats for Network@Router");
  }
  if (TqMQStatRegisterModule(this, "Network@Router", &stats_) != 0) {
    // A failed registration leaves stats_ null, so unregisterStats does nothing later.
    stats_ = nullptr;
    return;
  }
  // The module reads these fields in place, by address and size, so they must stay valid until it
  // is unregistered.
  TqMQStatAnnounceStatisticForUserData(stats_, "Bytes Received", TQSTAT_TYPE_INT64, &bytesReceived_, 8, 0, nullptr);
  TqMQStatAnnounceStatisticForUserData(stats_, "Bytes Sent", TQSTAT_TYPE_INT64, &bytesSent_, 8, 0, nullptr);
  TqMQStatAnnounceStatisticForUserData(stats_, "Connections Count", TQSTAT_TYPE_INT32, &linkCount_, 4, 0, nullptr);
  TqMQStatAnnounceStatisticForUserData(stats_, "Hostname", TQSTAT_TYPE_STRING, hostName_, sizeof hostName_, 0, nullptr);
  TqMQStatAnnounceStatisticForUserData(stats_, "Domain", TQSTAT_TYPE_STRING, domain_, sizeof domain_, 0, nullptr);
}

void CManager::unregisterStats() {
  if (stats_) TqMQStatUnregisterModule(stats_);
  stats_ = nullptr;
}

void CManager::unregisterAdapters() {
  CCSGuard g(&adapterLock_);
  for (uint32_t i = 0; i < adapterCount_; ++i)
    if (adapters_[i].stats) TqMQStatUnregisterModule(adapters_[i].stats);
  // The slots stay in the array and are overwritten by the next update.
  adapterCount_ = 0;
}

// The list is read first and swapped in under the lock: a reader sees the old adapters or the
// new ones, never an empty list in between. A failed read leaves none.
TqErr CManager::UpdateAdapterStats() {
  std::vector<platform::Adapter> list;
  const int listed = platform::listAdapters(&list);
  CCSGuard g(&adapterLock_);
  unregisterAdapters();
  if (listed != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_SYSCALL_FAILED, "conn",
                "Couldn't get adapter adresses; GetAdaptersAddresses error %d", listed);
    return TQERR_COMMON_SYSCALL_FAILED;
  }
  for (const platform::Adapter& adapter : list) {
    // At most 255 adapters are kept; the rest are ignored.
    if (adapterCount_ == 255) break;
    // One text per adapter: its IPv4 addresses, each preceded by a blank.
    std::string text;
    for (uint32_t address : adapter.addresses) {
      char ip[16] = {};
      platform::ipv4Text(address, ip, sizeof ip);
      // An adapter with addresses a and b gives " a b"; one with none gives an empty text.
      text += std::string(" ") + ip;
    }
    Adapter& ad = adapters_[adapterCount_];
    std::snprintf(ad.address, sizeof ad.address, "%s", text.c_str());
    ad.stats = nullptr;
    // A failed registration still takes the slot, with stats null, so unregisterAdapters skips it.
    if (TqMQStatRegisterModule(&ad, "Network@Router", &ad.stats) == 0) {
      TqMQStatAnnounceStatisticForUserData(ad.stats, "IP Address", TQSTAT_TYPE_STRING, ad.address,
                                           sizeof ad.address, 0, nullptr);
    } else {
      ad.stats = nullptr;
    }
    ++adapterCount_;
  }
  return 0;
}

}  // namespace conn
