/*
 * Binds a server object to a named datastream and takes it down again. Bind registers the service
 * and reads the node name. attach then checks the data source's and the given schemes' life
 * numbers and builds the stream-table mapping aside in a Mapping. Only after AttachServer succeeds
 * does it swap the mapping into the server's members, releasing what was held before. The fast
 * link, statistics and registry entry follow, and any failure runs unbindCleanup. SetLifeNum
 * installs copies of the schemes carrying the new life number and then reconnects every client.
 */
#include "repl/server/repl_server.h"

#include <cstring>

#include "TqSysExt.h"
#include "repl/server/channel.h"
#include "repl/server/custom_ds.h"
#include "repl/shared/repl_db_utils.h"

namespace nm_TqReplServer {
namespace {

// One scheme reference for a scope.
struct SchemeRef {
  // The scheme is freed on scope exit unless the holder's pointer was set to null after its
  // reference was handed on.
  TqDBScheme* scheme = nullptr;
  ~SchemeRef() {
    if (scheme) TqSchemeFreeScheme(scheme);
  }
};
struct TableRef {
  TqDBTableScheme* table = nullptr;
  ~TableRef() {
    if (table) TqSchemeFreeTableScheme(table);
  }
};

// A further scheme pointer from TqDBMakeNewPtrScheme, owned by the caller and freed with
// TqSchemeFreeScheme like any scheme.
TqDBScheme* addRef(TqDBScheme* scheme) {
  TqDBScheme* held = nullptr;
  TqDBMakeNewPtrScheme(scheme, &held);
  return held;
}

TqDBTableScheme* addRef(TqDBTableScheme* table) {
  TqDBTableScheme* held = nullptr;
  TqDBMakeNewPtrTableScheme(table, &held);
  return held;
}

// Reads a name through the given getter into a 129-byte buffer; on failure *e carries the code and
// the name is empty.
std::string itemName(TqDBTableScheme* item, TqErr (*get)(TqDBTableScheme*, char*, size_t*),
                     TqErr* e) {
  char name[129];
  size_t size = sizeof name;
  *e = get(item, name, &size);
  return *e == 0 ? std::string(name) : std::string();
}

// The scope byte of the service registration from the options word.
int serviceScope(int32_t options) {
  // Bit 1 is tested first, so options 3 gives scope 0.
  if (options & 1) return 0;  // this node only
  if (options & 2) return 2;  // the router's direct links
  return 1;                   // the uplink and the direct links
}

// A failed free is logged and the loop goes on; the list is always left empty.
void freeStreamTables(std::vector<StreamTable>* list) {
  for (StreamTable& entry : *list) {
    if (TqSchemeFreeTableScheme(entry.table) != 0) {
      TQLOG_GATED(TqLogErrorEx, kLog, "Cannot free tbl-scheme;tbl-idx %d", entry.index);
    }
  }
  list->clear();
}

}  // namespace

// What a bind builds before it installs it in the server at once.
struct CReplServer::Mapping {
  // Filter-scheme item name to its index in the filter scheme.
  std::map<std::string, int32_t> indexByName;
  // Data-source primary table name to the stream tables read from it.
  std::map<std::string, std::vector<StreamTable>> byName;
  // The same stream tables, by the data source's table index.
  std::vector<std::vector<StreamTable>> byIndex;
  // One scratch record per filter-scheme item, in item order.
  std::vector<ScratchRecord> scratch;
  // After a failed bind this frees what was built. After a successful swap it holds the server's
  // former containers, which releaseSchemes has already emptied.
  ~Mapping() {
    for (auto& entry : byName) freeStreamTables(&entry.second);
    for (auto& list : byIndex) freeStreamTables(&list);
  }
};

// The object's address as a 64-bit value, published as "ReplServer handler".
CReplServer::CReplServer() : ownHandle_(reinterpret_cast<uintptr_t>(this)) {
  stat_.SetOwner(this);
}

CReplServer::~CReplServer() {
  stat_.Unregister();
  releaseSchemes();
  if (acl_) TqACLFree(acl_);
  ReleaseFilters(filters_);
  if (ds_) releaseDataSource(ds_);
  fastLink_.Disconnect();
}

void CReplServer::releaseSchemes() {
  for (auto& entry : streamTablesByName_) freeStreamTables(&entry.second);
  streamTablesByName_.clear();
  for (auto& list : streamTablesByIndex_) freeStreamTables(&list);
  streamTablesByIndex_.clear();
  tableIndexByName_.clear();
  scratch_.clear();
  if (scheme_) TqSchemeFreeScheme(scheme_);
  if (filterScheme_) TqSchemeFreeScheme(filterScheme_);
  scheme_ = nullptr;
  filterScheme_ = nullptr;
}

TqErr CReplServer::Bind(const char* name, TQMQ_CONN_HANDLE conn, ITqReplDS* ds, TqDBScheme* scheme,
                        TqDBScheme* filterScheme) {
  // An already bound server is refused without touching any state.
  if (bound()) return TQERR_REPL_WRONG_STATE;
  TQLOG_GATED(TqLogInfoEx, kLog, "New server: name '%s'", name);
  // The registry is asked before the service is registered, so that a name bound in this
  // process keeps its first server's registration.
  ReplServerRegistry& registry = ReplServerLibrary::instance().registry();
  if (registry.servers.count(name) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_ALREADY_DEFINED, kLog,
                "Stream '%s' is already bound", name);
    return TQERR_COMMON_ALREADY_DEFINED;
  }
  stat_.SetOwner(this);
  // The registration scope comes from the options set before the bind.
  TqErr e = TqMQServiceRegister2(conn, name, serviceScope(options));
  if (e != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot register service '%s'", name);
    return e;
  }
  streamName_ = name;
  conn_ = conn;
  output_.setConnection(conn);
  // connHeld_ tells unbindCleanup that the service must be unregistered.
  connHeld_ = true;
  char node[257];
  size_t size = sizeof node;
  e = TqMQGetNodeName(conn, node, &size);
  if (e == 0) {
    nodeName_ = node;
    // A bound server replaces the default limits with the larger bound values before channels can
    // open.
    limits.maxMsgSize = kBoundMaxMsgSize;
    limits.maxUnackedSize = kBoundMaxUnackedSize;
    e = attach(ds, scheme, filterScheme);
  }
  if (e == 0) e = fastLink_.Connect(fastLinkBufferSize, conn);
  if (e == 0) {
    // scheme_ is read here because attach has just installed it.
    e = TqSchemeGetLifeNum(scheme_, &lifeNum_);
    if (e == 0) e = registerStatistics();
  }
  if (e == 0) {
    // The registry entry is made only after every step succeeded, so a failed bind never leaves an
    // entry.
    registry.servers[streamName_] = this;
    return 0;
  }
  // Undoes whatever part of the bind got done; each release in it is guarded, so steps that never
  // ran are skipped.
  unbindCleanup();
  return e;
}

TqErr CReplServer::attach(ITqReplDS* ds, TqDBScheme* scheme, TqDBScheme* filterScheme) {
  // The added reference belongs to held and is released on every early return, until release()
  // hands it to ds_.
  ds->AddRef();
  ScopedDataSource held(ds);
  SchemeRef dsScheme;
  TqErr e = ds->GetScheme(&dsScheme.scheme);
  if (e != 0) return e;
  if (!dsScheme.scheme) return TQERR_DB_WRONG_DB_SCHEME;
  e = nm_TqReplShared::replCheckServerScheme(dsScheme.scheme);
  if (e != 0) return e;
  uint32_t dsLifeNum = 0;
  e = TqSchemeGetLifeNum(dsScheme.scheme, &dsLifeNum);
  if (e != 0) return e;
  // Each given scheme must carry the data source's life number, e.g. a data source at 3 and a
  // scheme at 4 fail with TQERR_REPL_LIFE_NUMBER_MISMATCH.
  for (TqDBScheme* given : {scheme, filterScheme}) {
    if (!given) continue;
    uint32_t lifeNum = 0;
    e = TqSchemeGetLifeNum(given, &lifeNum);
    if (e != 0) return e;
    if (lifeNum != dsLifeNum) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_REPL_LIFE_NUMBER_MISMATCH, kLog,
                  "Life number mismatch;scheme %u;data source %u", lifeNum, dsLifeNum);
      return TQERR_REPL_LIFE_NUMBER_MISMATCH;
    }
    e = nm_TqReplShared::replCheckServerScheme(given);
    if (e != 0) return e;
  }
  // The filter scheme defaults to the data source's scheme and the server scheme to the filter
  // scheme, so with both null all three are the same scheme, held as separate references.
  SchemeRef filter{addRef(filterScheme ? filterScheme : dsScheme.scheme)};
  SchemeRef server{addRef(scheme ? scheme : filter.scheme)};
  Mapping mapping;
  e = buildMapping(dsScheme.scheme, server.scheme, filter.scheme, &mapping);
  if (e != 0) return e;
  uintptr_t cookie = 0;
  // The data source is attached only once the mapping is complete; if this fails, nothing of the
  // server has changed.
  e = ds->AttachServer(filter.scheme, &cookie);
  if (e != 0) return e;
  // Install everything at once; what the server held before goes.
  releaseSchemes();
  if (ds_) releaseDataSource(ds_);
  ds_ = held.release();
  dsCookie_ = cookie;
  scheme_ = server.scheme;
  server.scheme = nullptr;
  filterScheme_ = filter.scheme;
  filter.scheme = nullptr;
  tableIndexByName_.swap(mapping.indexByName);
  streamTablesByName_.swap(mapping.byName);
  streamTablesByIndex_.swap(mapping.byIndex);
  scratch_.swap(mapping.scratch);
  return 0;
}

TqErr CReplServer::buildMapping(TqDBScheme* dsScheme, TqDBScheme* server, TqDBScheme* filter,
                                Mapping* mapping) {
  size_t dsTables = 0;
  TqErr e = TqSchemeGetTableCount(dsScheme, &dsTables);
  if (e != 0) return e;
  // Data-source table names by index, used to locate each stream table's primary table.
  std::vector<std::string> dsNames(dsTables);
  for (size_t i = 0; i < dsTables; ++i) {
    TableRef table;
    e = TqSchemeGetTableByIndex(dsScheme, i, &table.table);
    if (e != 0) return e;
    dsNames[i] = itemName(table.table, &TqSchemeGetTableName, &e);
    if (e != 0) return e;
  }
  mapping->byIndex.resize(dsTables);
  size_t items = 0;
  e = TqSchemeGetItemCount(filter, &items, TQSCHEME_ITEMS_ALL);
  if (e != 0) return e;
  mapping->scratch.resize(items);
  // Every filter item gets an index entry and a scratch record, but only items also present in the
  // server scheme are mapped.
  for (size_t i = 0; i < items; ++i) {
    TableRef item;
    e = TqSchemeGetItemByIndex(filter, i, &item.table, TQSCHEME_ITEMS_ALL);
    if (e != 0) return e;
    std::string name = itemName(item.table, &TqSchemeGetTableName, &e);
    if (e != 0) return e;
    mapping->indexByName[name] = static_cast<int32_t>(i);
    e = mapping->scratch[i].Build(item.table);
    if (e != 0) return e;
    TableRef published;
    e = TqSchemeGetItemByName(server, name.c_str(), &published.table, TQSCHEME_ITEMS_ALL);
    if (e == TQERR_DB_NO_SUCH_ITEM) continue;  // read by filters, not published
    if (e != 0) return e;
    std::string primary = itemName(item.table, &TqSchemeGetPrimaryTableName, &e);
    if (e != 0) return e;
    size_t dsIndex = 0;
    while (dsIndex < dsTables && dsNames[dsIndex] != primary) ++dsIndex;
    if (dsIndex == dsTables) {
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_DB_NO_SUCH_ITEM, kLog,
                  "No table '%s' in data source;stream table '%s'", primary.c_str(), name.c_str());
      return TQERR_DB_NO_SUCH_ITEM;
    }
    // Each stream table is stored twice, each entry with its own reference. E.g. item 4 on
    // data-source table 2 named "t" goes into byName["t"] and byIndex[2], both as index 4.
    mapping->byName[primary].push_back({static_cast<int32_t>(i), addRef(item.table)});
    mapping->byIndex[dsIndex].push_back({static_cast<int32_t>(i), addRef(item.table)});
  }
  return 0;
}

TqErr CReplServer::registerStatistics() {
  stat_.SetOwner(this);
  // The string entry's size counts its terminating null, and the all-null entry ends the list.
  const tq::StatItemDesc items[] = {
      {"ReplStream name", TQSTAT_TYPE_STRING, streamName_.c_str(), streamName_.size() + 1},
      {"Lifenum", TQSTAT_TYPE_UINT32, &lifeNum_, sizeof lifeNum_},
      {"ReplServer handler", TQSTAT_TYPE_UINT64, &ownHandle_, sizeof ownHandle_},
      {nullptr, 0, nullptr, 0},
  };
  return stat_.Register(items);
}

TqErr CReplServer::Unbind() {
  // Unbinding an unbound server is a no-op that succeeds.
  if (!bound()) return 0;
  // Channels are closed before the server leaves the registry.
  ReplChannel::CloseAllOf(this);
  ReplServerRegistry& registry = ReplServerLibrary::instance().registry();
  auto found = registry.servers.find(streamName_);
  // The entry is erased only when it names this server, so a different server bound under the name
  // stays registered.
  if (found != registry.servers.end() && found->second == this) registry.servers.erase(found);
  return unbindCleanup();
}

// Every step runs even after a failure; result keeps the first failing code from the service
// unregister or the data-source release. Statistics and DetachServer failures do not reach it.
TqErr CReplServer::unbindCleanup() {
  TqErr result = 0;
  if (TqErr e = stat_.Unregister())
    TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot unregister statistics module");
  if (acl_) TqACLFree(acl_);
  acl_ = nullptr;
  releaseSchemes();
  if (connHeld_) {
    TqErr e = TqMQServiceUnregister(conn_, streamName_.c_str());
    if (e != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, e, kLog, "Cannot unregister service '%s'",
                  streamName_.c_str());
      if (result == 0) result = e;
    }
    connHeld_ = false;
    conn_ = 0;
  }
  if (ds_) {
    // The detach result is not checked; the reference is released regardless.
    ds_->DetachServer(dsCookie_);
    TqErr e = releaseDataSource(ds_);
    if (result == 0) result = e;
    ds_ = nullptr;
    dsCookie_ = 0;
  }
  fastLink_.Disconnect();
  streamName_.clear();
  nodeName_.clear();
  channels_.clear();
  return result;
}

TqErr CReplServer::ReconnectClients(uint8_t clear) {
  // Iterating a snapshot keeps the loop valid if Reconnect changes channels_.
  std::vector<ReplChannel*> all(channels_.begin(), channels_.end());
  for (ReplChannel* channel : all) ReplChannel::Reconnect(channel, clear != 0);
  return 0;
}

TqErr CReplServer::SetLifeNum(uint32_t lifeNum) {
  // Changes go into copies, so a failure leaves the installed schemes and the life number
  // untouched.
  SchemeRef server;
  TqErr e = TqSchemeCopyScheme(scheme_, &server.scheme);
  if (e != 0) return e;
  e = TqSchemeSetLifeNum(server.scheme, lifeNum);
  if (e != 0) return e;
  SchemeRef filter;
  // When both schemes are the same object, the filter takes a second pointer to the new server
  // scheme, so they stay identical.
  if (filterScheme_ == scheme_) {
    filter.scheme = addRef(server.scheme);
  } else {
    e = TqSchemeCopyScheme(filterScheme_, &filter.scheme);
    if (e == 0) e = TqSchemeSetLifeNum(filter.scheme, lifeNum);
    if (e != 0) return e;
  }
  // The old schemes end up in the holders and are freed when they leave scope.
  std::swap(scheme_, server.scheme);
  std::swap(filterScheme_, filter.scheme);
  lifeNum_ = lifeNum;
  // Clients reconnect with the clear flag set, so they start again under the new life number.
  return ReconnectClients(1);
}

}  // namespace nm_TqReplServer
