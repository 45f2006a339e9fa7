// OutStreamBind: one out-stream of an in-stream, a replication-server handle that publishes the
// in-stream's store under a datastream name (or from an INI section "repl:<section>"), with its
// own schemes, ACL and per-table filters.
//
// An out-stream may be bound to its server (clients can open it) only while the in-stream is
// online and the out-stream's ACL question is settled. The bind machine (OutStreamBindContext)
// decides when to bind and unbind; the in-stream, the stream manager, the ACL stream and the
// filter stream feed it events and settings:
//
//   state \ event   HasACL                Snap2Online             Online2Snap             ReplClosed
//   Open            OpenHasACL, bind      Error                   Closed                  Closed
//   Closed          ClosedHasACL          Open                    Error                   Closed
//   OpenHasACL      OpenHasACL            ErrorHasACL, unbind     ClosedHasACL, unbind    ClosedHasACL, unbind
//   ClosedHasACL    ClosedHasACL          OpenHasACL, bind        ErrorHasACL             ClosedHasACL
//   Error           (Default) ErrorHasACL Error                   Error                   Closed
//   ErrorHasACL     (Default) ErrorHasACL ErrorHasACL             ErrorHasACL             ClosedHasACL
//
// Every transition, those that stay in their state included, writes four trace lines in the
// log category "BindSM" ("LEAVING STATE   : ", "ENTER TRANSITION: ", "EXIT TRANSITION : ",
// "ENTER STATE     : "), all behind one trace gate. An ACL that arrives in Error or ErrorHasACL
// is kept: the Default handler traces "TRANSITION   : Default" and moves to ErrorHasACL, so the
// out-stream binds with it once ReplClosed and Snap2Online have followed.
//
// The server sees, at every bind: the bind, the life number (section-bound out-streams only),
// the ACL, the filters in ascending order of table name.
//
// Stop rule: the event operations of OutStreamBind (HasACL, Snap2Online, Online2Snap,
// CloseBinding) read the action's result after the transition; a failed action closes the
// binding, asks the program to exit with code 0 and returns the code. A failed filter update
// of a bound out-stream closes the binding and asks for exit code 13.
//
// Everything runs on the worker thread. The machine's states are shared constant data; each
// out-stream holds its own context.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "TqReplServer.h"
#include "TqSys.h"
#include "TqSysExt.h"
#include "tools/replinter/wrapper.h"

namespace nm_TqReplInter {

// One row of the replicated filter table as the out-streams take it: the filter of one table of
// one out-stream. Copied by value.
struct FilterEntry {
  char svr_name[65];   // out-stream the filter is for, NUL-terminated
  char tbl_name[65];   // table the filter applies to, NUL-terminated
  uint8_t code[7000];  // filter byte code
  uint32_t size;       // bytes of code; 0 removes the table's filter
};

class OutStreamBind;

// The bind machine's states, numbered as traced; and its events.
enum class BindState : int { Open = 0, Closed = 1, OpenHasACL = 2, ClosedHasACL = 3, Error = 4,
                             ErrorHasACL = 5 };
enum class BindEvent : int { HasACL = 0, Online2Snap = 1, ReplClosed = 2, Snap2Online = 3 };
constexpr int kBindStateCount = 6;
constexpr int kBindEventCount = 4;

// "OutStreamBindFSM::Open" and so on.
const char* BindStateName(BindState state);
const char* BindEventName(BindEvent event);

// The two errors of the machine's runtime: a transition fired from inside an action ("transition
// invoked while in transition"), and an event the current state has no transition for ("no such
// transition in current state"). The event operations of OutStreamBind catch them.
class BindSMError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class OutStreamBindContext {
 public:
  explicit OutStreamBindContext(OutStreamBind& owner);
  OutStreamBindContext(const OutStreamBindContext&) = delete;
  OutStreamBindContext& operator=(const OutStreamBindContext&) = delete;

  // The transitions. They throw BindSMError; the action's result is left in Result().
  void HasACL(TQMQ_CONN_HANDLE mq, IWrapper* db);
  void Snap2Online(TQMQ_CONN_HANDLE mq, IWrapper* db);
  void Online2Snap();
  void ReplClosed();

  // The current state; throws BindSMError while a transition runs.
  BindState State() const;
  bool InTransition() const { return inTransition_; }
  // The transition being run ("" outside one).
  const char* Transition() const { return transition_; }
  TqErr Result() const { return result_; }
  void SetResult(TqErr err) { result_ = err; }

 private:
  void fire(BindEvent event, TQMQ_CONN_HANDLE mq, IWrapper* db);
  void trace(const char* prefix, const char* text);

  BindState state_ = BindState::Closed;
  bool inTransition_ = false;
  char transition_[101] = {};
  OutStreamBind& owner_;
  TqErr result_ = 0;
};

// How an out-stream asks the program to stop with an exit code (RequestProgramExit of the
// shell); tests put their own. Returns the previous one.
using OutStreamExitRequest = void (*)(int code);
OutStreamExitRequest SetOutStreamExitRequest(OutStreamExitRequest request);

class OutStreamBind {
 public:
  // By name: the datastream name, the scheme clients receive (null: the store's) and the filter
  // scheme (may be null). The handle and the schemes belong to the out-stream from here on.
  static OutStreamBind* ByName(const std::string& name, TqReplServerHandle server,
                               TqDBScheme* scheme, TqDBScheme* filterScheme);
  // By section: bound from "repl:<section>" of the process INI; the name is that section's key
  // "name" (at most 64 characters, default empty). The handle belongs to the out-stream.
  static OutStreamBind* BySection(const std::string& section, TqReplServerHandle server);
  ~OutStreamBind();
  OutStreamBind(const OutStreamBind&) = delete;
  OutStreamBind& operator=(const OutStreamBind&) = delete;

  // ---- settings
  // Keeps a copy of the ACL (2 for a null one), sets it on the server when bound, then fires
  // HasACL under the stop rule.
  TqErr ApplyACL(TqACL* acl, TQMQ_CONN_HANDLE mq, IWrapper* db);
  // The life number of the store's scheme: kept for the next section bind, set into the held
  // schemes.
  TqErr ApplyLifeNum(uint32_t lifeNum);
  // Keeps a filter row meant for this out-stream (svr_name equal to the name) and sets it on the
  // server when bound; a failed set closes the binding and asks for exit code 13.
  void ApplyFilter(const FilterEntry& entry);

  // ---- events under the stop rule (0 or the failed action's code)
  TqErr HasACL(TQMQ_CONN_HANDLE mq, IWrapper* db);
  TqErr Snap2Online(TQMQ_CONN_HANDLE mq, IWrapper* db);
  TqErr Online2Snap();
  // ReplClosed: the in-stream closed (the binding is withdrawn).
  TqErr CloseBinding();
  // Has the server's clients reconnect, then CloseBinding (the upstream asked for it).
  TqErr ReconnectClients();

  // ---- the actions of the machine (called by its transitions)
  TqErr BindServer(TQMQ_CONN_HANDLE mq, IWrapper* db);
  TqErr UnbindServer();

  const std::string& Name() const { return name_; }
  const std::string& Section() const { return section_; }
  bool FromSection() const { return fromSection_; }
  bool Bound() const { return bound_; }
  TqReplServerHandle Server() const { return server_; }
  TqDBScheme* Scheme() const { return scheme_; }
  TqDBScheme* FilterScheme() const { return filterScheme_; }
  TqACL* ACL() const { return acl_; }
  const std::map<std::string, FilterEntry>& Filters() const { return filters_; }
  bool LifeNumPending() const { return lifeNumPending_; }
  uint32_t LifeNum() const { return lifeNum_; }
  OutStreamBindContext& Context() { return context_; }

 private:
  explicit OutStreamBind(TqReplServerHandle server);
  // Runs one event on the context under the stop rule.
  TqErr fireEvent(BindEvent event, TQMQ_CONN_HANDLE mq, IWrapper* db);
  TqErr setFilter(const FilterEntry& entry);

  std::string name_;
  TqReplServerHandle server_ = nullptr;
  TqDBScheme* scheme_ = nullptr;
  TqDBScheme* filterScheme_ = nullptr;
  bool bound_ = false;
  TqACL* acl_ = nullptr;
  std::map<std::string, FilterEntry> filters_;
  bool fromSection_ = false;
  std::string section_;
  bool lifeNumPending_ = false;
  uint32_t lifeNum_ = 0;
  OutStreamBindContext context_;
};

}  // namespace nm_TqReplInter
