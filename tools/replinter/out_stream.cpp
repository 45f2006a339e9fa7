/*
 * Drives each out-stream's binding to its replication server through a table-driven state machine.
 * The event operations of OutStreamBind go through fireEvent to the context's fire. fire looks up
 * the cell for the current state and event, traces it, runs the cell's action (BindServer or
 * UnbindServer on the owning OutStreamBind) and leaves the action's code in result_. fireEvent
 * then reads that code; a nonzero one closes the binding and calls the shared exit request with
 * code 0. The ACL, life number and filters are stored on the out-stream and pushed to the server
 * only while bound, and BindServer replays them at every bind.
 */
#include "tools/replinter/out_stream.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "tools/replinter/shell.h"

namespace nm_TqReplInter {

namespace {

// Log category of every trace line the machines write; the tests find trace lines by this exact
// text.
constexpr const char* kTraceCategory = "BindSM";

// What a Transition cell runs between its ENTER TRANSITION and EXIT TRANSITION traces: Bind calls
// BindServer, Unbind calls UnbindServer, None runs nothing.
enum class BindAction { None, Bind, Unbind };

// One cell of the transition table. A cell without a transition of its own goes to the Default
// handler, which traces "Default" and either moves to the state the cell names (Recover) or
// raises the runtime's undefined-transition error (Undefined; no cell of this table).
enum class BindCellKind { Transition, Recover, Undefined };
// next is set after the cell both for a real transition and for the Default handler; action is
// read only for Transition cells.
struct BindCell {
  BindState next;
  BindAction action;
  BindCellKind kind;
};

// Builds a Transition cell. With the default action the cell only moves state and traces, e.g.
// go(S::Closed) for Open on Online2Snap.
constexpr BindCell go(BindState next, BindAction action = BindAction::None) {
  return {next, action, BindCellKind::Transition};
}
// HasACL in Error or ErrorHasACL: the ACL is kept and the machine remembers it in ErrorHasACL,
// so it binds once ReplClosed and Snap2Online have followed. Nothing is raised past the machine.
constexpr BindCell kDefaultKeepACL = {BindState::ErrorHasACL, BindAction::None,
                                      BindCellKind::Recover};

using S = BindState;
using A = BindAction;
// Rows by state number, columns by event number (HasACL, Online2Snap, ReplClosed, Snap2Online).
constexpr BindCell kTable[kBindStateCount][kBindEventCount] = {
    // Open
    {go(S::OpenHasACL, A::Bind), go(S::Closed), go(S::Closed), go(S::Error)},
    // Closed
    {go(S::ClosedHasACL), go(S::Error), go(S::Closed), go(S::Open)},
    // OpenHasACL
    {go(S::OpenHasACL), go(S::ClosedHasACL, A::Unbind), go(S::ClosedHasACL, A::Unbind),
     go(S::ErrorHasACL, A::Unbind)},
    // ClosedHasACL
    {go(S::ClosedHasACL), go(S::ErrorHasACL), go(S::ClosedHasACL), go(S::OpenHasACL, A::Bind)},
    // Error
    {kDefaultKeepACL, go(S::Error), go(S::Closed), go(S::Error)},
    // ErrorHasACL
    {kDefaultKeepACL, go(S::ErrorHasACL), go(S::ClosedHasACL), go(S::ErrorHasACL)},
};

// Indexed by the numeric BindState value, so the order must follow the enum's numbering 0..5;
// these are the names the trace lines print.
constexpr const char* kStateNames[kBindStateCount] = {
    "OutStreamBindFSM::Open",       "OutStreamBindFSM::Closed",
    "OutStreamBindFSM::OpenHasACL", "OutStreamBindFSM::ClosedHasACL",
    "OutStreamBindFSM::Error",      "OutStreamBindFSM::ErrorHasACL"};
// Indexed by BindEvent value in the enum's order, HasACL=0 to Snap2Online=3, the same order as the
// table's columns.
constexpr const char* kEventNames[kBindEventCount] = {"HasACL", "Online2Snap", "ReplClosed",
                                                      "Snap2Online"};

// Default exit request: hands the code to the shell's RequestProgramExit.
void requestExitDefault(int code) { RequestProgramExit(code); }
// One exit request shared by every out-stream, replaced only through SetOutStreamExitRequest.
OutStreamExitRequest g_exitRequest = &requestExitDefault;

}  // namespace

// Plain array lookups by enum number; the argument must be one of the enum's members.
const char* BindStateName(BindState state) { return kStateNames[static_cast<int>(state)]; }
const char* BindEventName(BindEvent event) { return kEventNames[static_cast<int>(event)]; }

// A null request restores the default rather than leaving no handler, so g_exitRequest is never
// null and fireEvent and ApplyFilter call it unchecked; the previous one is returned so a caller
// can put it back.
OutStreamExitRequest SetOutStreamExitRequest(OutStreamExitRequest request) {
  OutStreamExitRequest previous = g_exitRequest;
  g_exitRequest = request ? request : &requestExitDefault;
  return previous;
}

// ----------------------------------------------------------------------------- the machine

OutStreamBindContext::OutStreamBindContext(OutStreamBind& owner) : owner_(owner) {
  // The start state's Entry does nothing.
}

void OutStreamBindContext::HasACL(TQMQ_CONN_HANDLE mq, IWrapper* db) {
  fire(BindEvent::HasACL, mq, db);
}
void OutStreamBindContext::Snap2Online(TQMQ_CONN_HANDLE mq, IWrapper* db) {
  fire(BindEvent::Snap2Online, mq, db);
}
// These two events pass 0 and null because their cells run only Unbind or no action, never Bind.
void OutStreamBindContext::Online2Snap() { fire(BindEvent::Online2Snap, 0, nullptr); }
void OutStreamBindContext::ReplClosed() { fire(BindEvent::ReplClosed, 0, nullptr); }

// Refuses while a transition runs, because state_ still holds the from state until the action has
// finished.
BindState OutStreamBindContext::State() const {
  if (inTransition_) throw BindSMError("transition invoked while in transition");
  return state_;
}

void OutStreamBindContext::trace(const char* prefix, const char* text) {
  // One call site, so one trace gate switches every line of every machine.
  const std::string line = std::string(prefix) + text;
  // The line is built once and passed as an argument to "%s", so a percent sign in a state or
  // event name is never read as a format.
  TQLOG_GATED(TqLogInfoEx, kTraceCategory, "%s", line.c_str());
}

// Either takes the Default path (two trace lines, no action) or a full transition (four trace
// lines around the action). Example: in ClosedHasACL, Snap2Online picks go(OpenHasACL, Bind). That
// cell traces LEAVING STATE OutStreamBindFSM::ClosedHasACL and then ENTER TRANSITION with the
// (TQMQ_CONN_HANDLE mqConn, IWrapper* db) text. It calls BindServer, then writes EXIT TRANSITION
// and ENTER STATE OutStreamBindFSM::OpenHasACL.
void OutStreamBindContext::fire(BindEvent event, TQMQ_CONN_HANDLE mq, IWrapper* db) {
  // A transition fired from inside an action finds no current state.
  if (inTransition_) throw BindSMError("transition invoked while in transition");
  const char* eventName = BindEventName(event);
  // Kept for Transition(); snprintf bounds it to the 101-byte buffer, and every way out of fire
  // below clears it again.
  std::snprintf(transition_, sizeof transition_, "%s", eventName);
  const BindState from = state_;
  // Both indices come from enum values, so they stay inside the 6x4 table.
  const BindCell& cell = kTable[static_cast<int>(from)][static_cast<int>(event)];

  // The Default handler never sets inTransition_ and runs no action; a Recover cell still moves to
  // cell.next, e.g. Error on HasACL goes to ErrorHasACL.
  if (cell.kind != BindCellKind::Transition) {
    trace("TRANSITION   : ", "Default");
    transition_[0] = '\0';
    if (cell.kind == BindCellKind::Undefined)
      throw BindSMError(std::string("no such transition in current state;state ") +
                        BindStateName(from) + ";transition " + eventName);
    state_ = cell.next;
    trace("ENTER STATE     : ", BindStateName(state_));
    return;
  }

  trace("LEAVING STATE   : ", BindStateName(from));
  // Only the two events that carry mq and db are traced with a parameter list; the tests compare
  // this exact text.
  const bool withArgs = event == BindEvent::HasACL || event == BindEvent::Snap2Online;
  const std::string text = std::string(BindStateName(from)) + "::" + eventName +
                           (withArgs ? "(TQMQ_CONN_HANDLE mqConn, IWrapper* db)" : "()");
  trace("ENTER TRANSITION: ", text.c_str());
  // Set before the action, so any transition the action fires hits the check at the top of fire
  // and throws.
  inTransition_ = true;
  // The action's code is stored, not returned; a nonzero code still completes the transition
  // normally, and fireEvent decides what follows.
  try {
    switch (cell.action) {
      case BindAction::Bind:
        result_ = owner_.BindServer(mq, db);
        break;
      case BindAction::Unbind:
        result_ = owner_.UnbindServer();
        break;
      case BindAction::None:
        break;
    }
  } catch (...) {
    // The next state is still set and traced; the error passes on.
    inTransition_ = false;
    // On this path no EXIT TRANSITION line is written, only ENTER STATE.
    state_ = cell.next;
    trace("ENTER STATE     : ", BindStateName(state_));
    transition_[0] = '\0';
    throw;
  }
  trace("EXIT TRANSITION : ", text.c_str());
  inTransition_ = false;
  // The state changes only after the action, so during BindServer or UnbindServer the machine
  // still reports the from state.
  state_ = cell.next;
  trace("ENTER STATE     : ", BindStateName(state_));
  transition_[0] = '\0';
}

// ----------------------------------------------------------------------------- OutStreamBind

OutStreamBind::OutStreamBind(TqReplServerHandle server) : server_(server), context_(*this) {}

// With nothrow new, a failed allocation returns null before anything is stored, so nothing the
// caller passed is freed in that case.
OutStreamBind* OutStreamBind::ByName(const std::string& name, TqReplServerHandle server,
                                     TqDBScheme* scheme, TqDBScheme* filterScheme) {
  auto* o = new (std::nothrow) OutStreamBind(server);
  if (!o) return nullptr;
  o->name_ = name;
  o->scheme_ = scheme;
  o->filterScheme_ = filterScheme;
  return o;
}

// The name is read into a zeroed 65-byte buffer, so at most 64 characters are kept and a missing
// key gives the empty default.
OutStreamBind* OutStreamBind::BySection(const std::string& section, TqReplServerHandle server) {
  auto* o = new (std::nothrow) OutStreamBind(server);
  if (!o) return nullptr;
  const std::string replSection = "repl:" + section;
  char name[65] = {};
  TqIniCustGetStr(TQINI_PROCESS, name, sizeof name, replSection.c_str(), "name", "");
  o->name_ = name;
  o->section_ = section;
  o->fromSection_ = true;
  return o;
}

OutStreamBind::~OutStreamBind() {
  section_.clear();
  filters_.clear();
  // Each resource is freed only if held; the handle and schemes were taken over in ByName or
  // BySection.
  if (acl_) TqACLFree(acl_);
  if (filterScheme_) TqSchemeFreeScheme(filterScheme_);
  if (scheme_) TqSchemeFreeScheme(scheme_);
  if (server_) TqReplServerFreeHandle(server_);
}

// result_ is cleared first so that a cell without an action, which leaves result_ untouched,
// reports 0 instead of an earlier failure. A BindSMError from the context is logged and becomes
// TQERR_COMMON_INTERNAL_ERROR. Any nonzero result closes the binding and requests exit code 0. For
// ReplClosed the close is skipped, because that event was itself the close; this also keeps
// CloseBinding from calling itself again.
TqErr OutStreamBind::fireEvent(BindEvent event, TQMQ_CONN_HANDLE mq, IWrapper* db) {
  context_.SetResult(0);
  TqErr err = 0;
  try {
    switch (event) {
      case BindEvent::HasACL:
        context_.HasACL(mq, db);
        break;
      case BindEvent::Snap2Online:
        context_.Snap2Online(mq, db);
        break;
      case BindEvent::Online2Snap:
        context_.Online2Snap();
        break;
      case BindEvent::ReplClosed:
        context_.ReplClosed();
        break;
    }
    err = context_.Result();
  } catch (const BindSMError& e) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "Out-stream bind machine error;out-stream '%s';transition %s;%s", name_.c_str(),
                BindEventName(event), e.what());
    err = TQERR_COMMON_INTERNAL_ERROR;
  }
  if (!err) return 0;
  // The action failed: the binding is withdrawn and the program stops.
  if (event != BindEvent::ReplClosed) CloseBinding();
  g_exitRequest(0);
  return err;
}

TqErr OutStreamBind::HasACL(TQMQ_CONN_HANDLE mq, IWrapper* db) {
  return fireEvent(BindEvent::HasACL, mq, db);
}
TqErr OutStreamBind::Snap2Online(TQMQ_CONN_HANDLE mq, IWrapper* db) {
  return fireEvent(BindEvent::Snap2Online, mq, db);
}
TqErr OutStreamBind::Online2Snap() { return fireEvent(BindEvent::Online2Snap, 0, nullptr); }
TqErr OutStreamBind::CloseBinding() { return fireEvent(BindEvent::ReplClosed, 0, nullptr); }

// A reconnect failure is only logged; the result is CloseBinding's, which is 0 unless the machine
// throws, since UnbindServer always returns 0.
TqErr OutStreamBind::ReconnectClients() {
  if (TqErr err = TqReplServerReconnectClients(server_, 1))
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "ReplServer reconnect error;out-stream '%s'",
                name_.c_str());
  return CloseBinding();
}

// The copy is made before the old ACL is freed, so a failed copy leaves the previous ACL in place.
// Unbound, the ACL is only stored and BindServer sets it at the next bind. A failed server set
// returns before HasACL is fired.
TqErr OutStreamBind::ApplyACL(TqACL* acl, TQMQ_CONN_HANDLE mq, IWrapper* db) {
  if (!acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  TqACL* copy = nullptr;
  if (TqErr err = TqACLCopyACL(&copy, acl)) return err;
  if (acl_) TqACLFree(acl_);
  acl_ = copy;
  if (bound_) {
    if (TqErr err = TqReplServerSetACL(server_, acl_)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set ACL to server %s", name_.c_str());
      return err;
    }
    TqACLDumpACL(acl_, 1);
  }
  return HasACL(mq, db);
}

// The pending flag and number are stored before any scheme is touched, so the next section bind
// sends them even if a scheme update below fails. An out-stream without schemes only stores the
// number.
TqErr OutStreamBind::ApplyLifeNum(uint32_t lifeNum) {
  lifeNumPending_ = true;
  lifeNum_ = lifeNum;
  if (scheme_) {
    if (TqErr err = TqSchemeSetLifeNum(scheme_, lifeNum)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't set life number for out-stream repl-scheme;out-stream '%s'",
                  name_.c_str());
      return err;
    }
    TQLOG_GATED(TqLogInfoEx, kLog, "Set lifenum %d to outstream;name %s",
                static_cast<int>(lifeNum), name_.c_str());
  }
  if (filterScheme_) {
    if (TqErr err = TqSchemeSetLifeNum(filterScheme_, lifeNum)) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't set life number for out-stream filter-scheme;out-stream '%s'",
                  name_.c_str());
      return err;
    }
  }
  return 0;
}

TqErr OutStreamBind::setFilter(const FilterEntry& entry) {
  // The row's size is checked against its code field: a longer one is refused, not read past.
  TqErr err = entry.size > sizeof entry.code
                  ? TQERR_COMMON_WRONG_ARGUMENTS
                  : TqReplServerSetFilter(server_, entry.tbl_name, entry.size ? entry.code : nullptr,
                                          entry.size);
  // Both ways of refusing are logged with the table name; size 0 passes a null code to the server.
  if (err)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set filter ;out-stream '%s'; tbl_name '%s'",
                name_.c_str(), entry.tbl_name);
  return err;
}

// svr_name is copied into a zero-filled buffer one byte longer than the field, so the comparison
// ends inside the buffer even when the name fills all 65 bytes.
void OutStreamBind::ApplyFilter(const FilterEntry& entry) {
  char svrName[sizeof entry.svr_name + 1] = {};
  std::memcpy(svrName, entry.svr_name, sizeof entry.svr_name);
  // Exact, case-sensitive comparison with the out-stream's name; rows for other out-streams are
  // dropped without effect.
  if (name_ != svrName) return;
  FilterEntry kept = entry;
  kept.svr_name[sizeof kept.svr_name - 1] = '\0';
  kept.tbl_name[sizeof kept.tbl_name - 1] = '\0';
  // Both name fields are terminated before storing; a later row for the same table replaces the
  // earlier one. Unbound, the row is only kept for BindServer to replay.
  filters_[kept.tbl_name] = kept;
  if (!bound_) return;
  // This failure does not pass through fireEvent: the binding is closed and exit code 13 is
  // requested, while the row stays stored.
  if (setFilter(kept)) {
    CloseBinding();
    g_exitRequest(13);
  }
}

// Runs as the Bind action inside fire. A null store fails with wrong arguments. A section
// out-stream binds from its INI section and then sends any pending life number; a named one binds
// with its own schemes. Once bound, the ACL and then every stored filter follow, and the first
// failure returns its code. bound_ then stays true, so the close that fireEvent triggers runs
// Unbind on the server.
TqErr OutStreamBind::BindServer(TQMQ_CONN_HANDLE mq, IWrapper* db) {
  TqErr err = 0;
  if (!db) {
    err = TQERR_COMMON_WRONG_ARGUMENTS;
  } else if (fromSection_) {
    err = db->BindFromSection(server_, mq, section_.c_str());
    if (!err) {
      bound_ = true;
      if (lifeNumPending_) {
        if ((err = TqReplServerSetLifeNum(server_, lifeNum_))) return err;
        TQLOG_GATED(TqLogInfoEx, kLog, "Set lifenum %d to outstream;name %s",
                    static_cast<int>(lifeNum_), name_.c_str());
      }
    }
  } else {
    err = db->Bind(server_, name_.c_str(), mq, scheme_, filterScheme_);
    if (err)
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Couldn't bind out-stream with repl-server;out-stream '%s'", name_.c_str());
    else
      bound_ = true;
  }
  // A failed bind returns its own code; the internal-error code applies only when no code was set.
  if (!bound_) return err ? err : TQERR_COMMON_INTERNAL_ERROR;
  if (acl_) {
    if ((err = TqReplServerSetACL(server_, acl_))) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't set ACL to server %s", name_.c_str());
      return err;
    }
    TqACLDumpACL(acl_, 1);
  }
  // The map keeps its table names in ascending order.
  for (const auto& [table, entry] : filters_)
    if ((err = setFilter(entry))) return err;
  return 0;
}

// Runs as the Unbind action. An unbind error is only logged and 0 is returned, so leaving
// OpenHasACL never triggers the stop rule; bound_ is cleared either way.
TqErr OutStreamBind::UnbindServer() {
  if (bound_) {
    if (TqErr err = TqReplServerUnbind(server_))
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "ReplServer unbind error;out-stream '%s'",
                  name_.c_str());
  }
  bound_ = false;
  return 0;
}

}  // namespace nm_TqReplInter
