// CStreamMan: every stream of the intermediary. At start-up it reads the section "streams" of
// the process INI and makes one stream per typed entry; while the worker runs it hands the
// worker's tick and idle calls to every stream in load order, and at the stop it closes and
// deletes them.
//
// Section "streams":
//   default_out_stream=1   an in-stream whose section names no out-stream publishes one under
//                          its own name (any other value: none)
//   compare_Schemes_OnOpen=0, save_OnClose=0, reopen=1000 (ms between an in-stream's failed open
//                          and the next), acl_mode=0 (0, 1 or 2), local_mode=0 (low byte: 1 or 2
//                          is the option word of every out-stream's server), ACL=<acl stream>
//                          (<datastream>;<scheme, ignored>;<DB string>: in mode 0 the ACL
//                          stream, acl_stream.h, brings every out-stream its ACL)
//   filter, stream, streamSI, terminator, istream, ostream = <name>;<custom scheme>;<DB string>
//                          any number of each; made in this order of types, each type in file
//                          order; keys compare without regard to case
//
// Only the worker thread uses the manager after the load; the load and the final clear run on
// the main thread while the worker does not run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TqSys.h"
#include "tools/replinter/acl_stream.h"
#include "tools/replinter/stream.h"

namespace nm_TqReplInter {

// Stream type codes (the keys of the entries) and their type flags.
struct StreamType {
  const char* key;
  int code;
  uint32_t flags;
};
extern const StreamType kStreamTypes[6];

class CStreamMan {
 public:
  CStreamMan() = default;
  ~CStreamMan();
  CStreamMan(const CStreamMan&) = delete;
  CStreamMan& operator=(const CStreamMan&) = delete;

  // Reads the section and makes every stream; 0 or the failing code (the streams made so far
  // stay until Clear).
  TqErr LoadFromIni(uint32_t msgTimeout);
  // A stream of the type code (1 to 6), or null with *err: 1 no memory, 3 an unknown type, 5 a
  // type whose store is not part of this program.
  CStream* CreateStream(int type, TqDBScheme* customScheme, const char* connectString,
                        const char* name, TqErr* err);

  void OnTick(TQMQ_CONN_HANDLE mq);
  void OnIdle();
  void CloseAll(bool final);
  void Clear();
  // ApplyFilters of every stream with the target.
  void ApplyFilterStreams(CStream* target);
  // One row of the filter table to ApplyFilter of every out-stream of every stream (each keeps
  // only the rows of its own name).
  void OfferFilterRow(const FilterEntry& entry);
  // Every out-stream name of every stream, each followed by ';'.
  std::string GetOutStreamNames() const;
  // ApplyACL (a copy of acl) of every out-stream of that name (exact case) of every stream, with
  // the stream's MQ handle and store; the first error at once. A name no stream has: warning, 0.
  TqErr SetOutStreamACL(const char* name, TqACL* acl);
  // Puts the ACL of the ACL mode on the stream's out-streams; the in-stream calls it when it
  // goes online. 1: the list "streams" of the process INI ("ACL:streams"); 2: the router's node
  // of this program with the right "open", so only clients of this node open the out-streams;
  // 3: no ACL (HasACL without one); 0: nothing (the ACL stream brings them). Errors are logged.
  void ApplyACLMode(CStream* stream);

  bool DefaultOutStream() const { return defaultOutStream_; }
  bool CompareSchemesOnOpen() const { return compareSchemesOnOpen_; }
  bool SaveOnClose() const { return saveOnClose_; }
  int AclMode() const { return aclMode_; }
  uint8_t LocalMode() const { return localMode_; }
  TQMQ_CONN_HANDLE MqHandle() const { return mq_; }
  const std::vector<std::unique_ptr<CStream>>& Streams() const { return streams_; }
  // The ACL stream of ACL mode 0, null when there is none.
  CACLStream* ACLStream() const { return aclStream_.get(); }

 private:
  struct LoadPass;
  static TqErr enumEntry(const char* section, const char* key, char* value, void* context);
  TqErr loadEntry(const StreamType& type, const char* value, uint32_t msgTimeout);

  bool defaultOutStream_ = true;
  std::vector<std::unique_ptr<CStream>> streams_;
  bool compareSchemesOnOpen_ = false;
  bool saveOnClose_ = false;
  int aclMode_ = 0;
  uint8_t localMode_ = 0;
  TQMQ_CONN_HANDLE mq_ = 0;
  std::unique_ptr<CACLStream> aclStream_;
};

// The process-wide values beside the manager: the one manager (set by the load) and the reopen
// delay in ms (key "reopen", default 1000).
CStreamMan* TheStreamMan();
uint32_t ReopenDelay();

}  // namespace nm_TqReplInter
