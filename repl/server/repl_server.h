// CReplServer: the server object behind a server handle. Created unbound; a bind makes it a
// published datastream (its stream name registered as a service of the program's MQ
// connection, a data source attached, the schemes and the mapping of stream tables onto
// data-source tables settled, the fast link connected, the statistics announced, the server
// entered into the registry under its stream name); an unbind withdraws all of it. Every
// member is guarded by the library lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TqReplServer.h"
#include "TqSys.h"
#include "common/repl_ds.h"
#include "common/stat_module.h"
#include "repl/server/channel_group.h"
#include "repl/server/fast_link.h"
#include "repl/server/native_filter.h"
#include "repl/server/scratch_record.h"
#include "repl/server/server_library.h"
#include "repl/server/server_output.h"

typedef struct CVmProgram CVmProgram;

namespace nm_TqReplServer {

// The server's statistics module ("ReplServerStatModule" of a bound server) logs under the
// library's category.
struct ReplServerStatLog {
  static const char* name() { return kLog; }
};
using CStatModule = tq::CStatModule<ReplServerStatLog>;

// The limits a channel copies from its server when it is opened.
struct ReplServerLimits {
  uint32_t maxUnackedSize = 262144;
  uint32_t maxMsgSize = 65536;
  int32_t compressionType = 1;  // ReplCompression
  uint8_t snapshotLimitOn = 0;
  int64_t snapshotLimit = 0;
  std::string snapshotServerName;
  uint32_t snapshotComposeTimeout = 1000;  // ms
};

// The filters of a server's stream tables by index in the filter scheme: compiled programs
// and native filters; plus, while a set is built, the newly loaded channel-aware libraries that
// get the open channels once the set is installed.
struct FilterSet {
  std::map<uint32_t, CVmProgram*> vm;
  NativeFilterTable native;
  std::vector<void*> newLibraries;
};

// A stream table: its index among the filter scheme's items and its table scheme (one
// reference per entry).
struct StreamTable {
  int32_t index;
  TqDBTableScheme* table;
};

class CReplServer {
 public:
  // A bind sets these limits; a new server starts with ReplServerLimits' values.
  static constexpr uint32_t kBoundMaxMsgSize = 131072;
  static constexpr uint32_t kBoundMaxUnackedSize = 524288;

  CReplServer();
  // Releases what the server still holds; the caller unbinds first.
  ~CReplServer();
  CReplServer(const CReplServer&) = delete;
  CReplServer& operator=(const CReplServer&) = delete;

  // The bind of a data source (arguments checked by the caller). 40960 when already bound, 19
  // when the name is bound in this process (both change nothing); any later failure runs the
  // unbind cleanup and is returned.
  TqErr Bind(const char* name, TQMQ_CONN_HANDLE conn, ITqReplDS* ds, TqDBScheme* scheme,
             TqDBScheme* filterScheme);
  // Withdraws the stream; 0 for an unbound server.
  TqErr Unbind();
  // Drops every channel after sending it RECONNECT with the clear flag.
  TqErr ReconnectClients(uint8_t clear);
  // A new copy of the server scheme (and of a distinct filter scheme) with the life number,
  // then every client reconnected with clear 1.
  TqErr SetLifeNum(uint32_t lifeNum);

  bool bound() const { return !streamName_.empty(); }
  const std::string& streamName() const { return streamName_; }
  const std::string& nodeName() const { return nodeName_; }
  int32_t options = 0;
  ReplServerLimits limits;
  uint32_t fastLinkBufferSize = 0;  // bytes; 0 keeps the LRPCQ default
  std::string token;

  TQMQ_CONN_HANDLE connection() const { return conn_; }
  ITqReplDS* dataSource() const { return ds_; }
  uintptr_t dataSourceCookie() const { return dsCookie_; }
  TqDBScheme* scheme() const { return scheme_; }
  TqDBScheme* filterScheme() const { return filterScheme_; }
  uint32_t lifeNum() const { return lifeNum_; }
  const std::map<std::string, int32_t>& tableIndexByName() const { return tableIndexByName_; }
  const std::map<std::string, std::vector<StreamTable>>& streamTablesByName() const {
    return streamTablesByName_;
  }
  const std::vector<std::vector<StreamTable>>& streamTablesByIndex() const {
    return streamTablesByIndex_;
  }
  const std::vector<ScratchRecord>& scratchRecords() const { return scratch_; }
  // The scratch record of a filter-scheme item, or null.
  ScratchRecord* scratchRecord(uint32_t index) {
    return index < scratch_.size() ? &scratch_[index] : nullptr;
  }
  const FastLink& fastLink() const { return fastLink_; }
  TqACL* acl() const { return acl_; }
  std::set<ReplChannel*>& channels() { return channels_; }
  ServerOutput& output() { return output_; }
  ChannelGroups& groups() { return groups_; }
  // Connects the fast link again after a failure (its result is only logged).
  void ReconnectFastLink() { fastLink_.Connect(fastLinkBufferSize, conn_); }
  // The server's compiled filter of a stream table, or null.
  CVmProgram* serverFilter(uint32_t index) const {
    auto found = filters_.vm.find(index);
    return found == filters_.vm.end() ? nullptr : found->second;
  }
  // The native filter of a stream table, or null.
  const NativeFilter* nativeFilter(uint32_t index) const {
    return index < filters_.native.size() ? &filters_.native[index] : nullptr;
  }

  // ACL and filter tables (acl_tables.cpp, filter_tables.cpp). Takes the reference of acl (or
  // null: none), releases the old ACL and tells the native filters.
  void InstallACL(TqACL* acl);
  // One table's filter (code null and size 0: none), in force at once; a failure keeps the
  // table's old filter.
  TqErr SetTableFilter(int32_t index, const std::string& table, const void* code, size_t size);
  // Replaces every filter by the set built aside (what was in force is released).
  void InstallFilters(FilterSet& set);
  // Releases every filter of a set (the live one: the server's own filters).
  void ReleaseFilters(FilterSet& set);
  // Sets a table's filter in a set being built; a failure leaves the set's entry as it was.
  TqErr SetFilterIn(FilterSet& set, int32_t index, const std::string& table, const void* code,
                    size_t size);
  // Native filter notices of channels.
  void ChannelOpened(ReplChannel* channel);
  void ChannelDropped(ReplChannel* channel);

  // Online posting (online.cpp). Whether a channel of this server is online.
  bool HasOnlineChannel() const;
  // Hands a set of changed ranges to this server when its data source recognises the key.
  void PostOnline(const void* key, const PendingSet& set);
  // The same with ranges by table index of the data source.
  void PostOnlineByIndex(const void* key, const ReplChangedTableByIndex* tables, uint32_t count);
  // CLEAR_DELETED (table, revision) to every channel that takes a stream table bound to it.
  void PostClear(const void* key, const std::string& table, int64_t revision);
  const CStatModule& statistics() const { return stat_; }

 private:
  struct Mapping;
  TqErr attach(ITqReplDS* ds, TqDBScheme* scheme, TqDBScheme* filterScheme);
  TqErr buildMapping(TqDBScheme* dsScheme, TqDBScheme* server, TqDBScheme* filter,
                     Mapping* mapping);
  TqErr registerStatistics();
  struct WorkEntry {
    ReplRevisionRange range;
    TqDBTableScheme* table;
  };
  void ComposeOnline(std::map<int32_t, WorkEntry>& work);
  // Releases everything a bind made; the first failing release's code.
  TqErr unbindCleanup();
  void releaseSchemes();

  std::string streamName_;  // announced as "ReplStream name": not changed while registered
  std::string nodeName_;
  TQMQ_CONN_HANDLE conn_ = 0;
  bool connHeld_ = false;
  ITqReplDS* ds_ = nullptr;  // one reference, released through releaseDataSource
  uintptr_t dsCookie_ = 0;
  TqDBScheme* scheme_ = nullptr;
  TqDBScheme* filterScheme_ = nullptr;
  TqACL* acl_ = nullptr;
  std::set<ReplChannel*> channels_;
  std::map<std::string, int32_t> tableIndexByName_;
  std::map<std::string, std::vector<StreamTable>> streamTablesByName_;
  std::vector<std::vector<StreamTable>> streamTablesByIndex_;
  std::vector<ScratchRecord> scratch_;
  FastLink fastLink_;
  ServerOutput output_{&fastLink_};
  ChannelGroups groups_{this};
  NativeFilterManager natives_;
  FilterSet filters_;  // released by the destructor through natives_
  CStatModule stat_{"ReplServerStatModule"};
  uint32_t lifeNum_ = 0;     // "Lifenum"
  uint64_t ownHandle_ = 0;   // "ReplServer handler": handles are 64-bit
};

}  // namespace nm_TqReplServer
