// The output datastreams of the volatility calculator: the volatility table (scheme
// "replvolat", table "volat") and the variation-margin tables (scheme "vm_out_db", tables
// "fut_vm" and "opt_vm").
//
// Each output keeps its tables in a table connection of the replicated ISAM cache over an
// in-memory SQLite database (kOutputTblConnect) and publishes them through a replication server
// handle bound to that connection. The output is made lazily, at its first bind or transaction:
//
//   datastream name ("volatstream" / "vmstream" of "options:repl", up to its first ';'; a name
//   over 64 characters is refused with 2) -> the scheme with life number = "lifenumber" of
//   "dbscheme:<scheme>" + 1 -> the table connection, its tables created and opened and
//   emptied -> the server handle (registered local to the node when "..._register_local" is 1)
//   -> the new life number written to the INI.
//
// So each start of the program publishes the outputs empty under a life number one higher than
// the previous start's, and the subscribers drop what they held. A failed initialisation leaves
// nothing behind and is tried again at the next bind or transaction.
//
// The writers store a row only when one of its values changed: a pass that finds the same
// values makes no revision and publishes nothing. The key of every writer is index 2 of its
// table with replAct 0; replID and replRev are set by the cache. Every decimal copy, addition
// and subtraction goes through bcdResultToError (an overflow is 14), and a writer that fails
// writes nothing. The calculator that owns the output runs every write inside one transaction
// of the output (beginTransaction ... commit or rollback); the commit hands the changed
// revisions to the bound server.
//
// Log category "volat". Single thread: the application's main loop.
#pragma once

#include <cstdint>
#include <string>

#include "TqReplServer.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "tools/commonvolat/market_data.h"

namespace volat {

class ICalculatorHost;

// The table connection string of both outputs: the cache's table driver over an in-memory
// database of the SQLite3 DB driver, with no settings INI.
extern const char kOutputTblConnect[];

// The longest datastream name of an output.
constexpr size_t kMaxOutputStreamName = 64;

#pragma pack(push, 4)

// The first fields of every output row; clearOldRows reads sess_id through it.
struct OutputRowHead {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
};

// volat of replvolat
struct VolatRow {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
  Dec<16, 5> volat, theor_price, theor_price_limit;
};

// fut_vm of vm_out_db
struct FutVmRow {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
  Text<7> client_code;
  Dec<16, 5> vm, vm_real, vm_opt;
};

// opt_vm of vm_out_db
struct OptVmRow {
  int64_t replID = 0, replRev = 0, replAct = 0;
  int32_t isin_id = 0, sess_id = 0;
  Text<7> client_code;
  Dec<16, 5> vm, vm_real;
};

#pragma pack(pop)

// The output schemes, built from their static INI-form descriptions; the caller frees them.
TqErr buildVolatOutScheme(TqDBScheme** out);
TqErr buildVmOutScheme(TqDBScheme** out);

// What both outputs share: the lazy initialisation, the server and its bind, the transactions.
class COutputBase {
 public:
  COutputBase(const COutputBase&) = delete;
  COutputBase& operator=(const COutputBase&) = delete;

  // Initialises when not yet done, then binds the server to the table connection under the
  // datastream name, on the application's MQ connection.
  TqErr bind();
  // Unbinds the server (an unbound or never-made server answers 0).
  TqErr unbind();
  // Initialises when not yet done, then begins a transaction of the table connection.
  TqErr beginTransaction();
  TqErr commit();
  TqErr rollback();

  bool initialised() const { return connection_ != nullptr; }
  // Null until initialised.
  TqTblConnection* connection() const { return connection_; }
  TqReplServerHandle server() const { return server_; }
  // Empty until initialised.
  const std::string& streamName() const { return streamName_; }
  bool registerLocal() const { return registerLocal_; }
  // The life number the output publishes under (0 until initialised).
  uint32_t lifeNumber() const { return lifeNumber_; }

 public:
  // What tells one output from the other (the two are defined beside the outputs).
  struct Kind {
    const char* schemeName;  // also the INI section "dbscheme:<name>"
    TqErr (*buildScheme)(TqDBScheme** out);
    size_t tableCount;
    const char* streamKey;    // of "options:repl"
    const char* localKey;     // of "options:repl"
    const char* initFailed;   // error line of a failed initialisation at bind
    const char* initFailedTx; // error line of a failed initialisation at a transaction
    const char* initDone;     // info line of the initialisation at bind
    const char* initDoneTx;   // info line of the initialisation at a transaction
    bool traceTransactions;   // the VM output logs its transactions
  };

 protected:
  COutputBase(ICalculatorHost* app, const Kind& kind);
  ~COutputBase();

  TqErr initialise();
  TqTblTable* table(size_t i) const { return tables_[i]; }
  ICalculatorHost* app() const { return app_; }

 private:
  void release();

  ICalculatorHost* app_;
  const Kind& kind_;
  TqTblConnection* connection_ = nullptr;
  TqTblTable* tables_[2] = {nullptr, nullptr};
  TqReplServerHandle server_ = nullptr;
  std::string streamName_;
  bool registerLocal_ = false;
  uint32_t lifeNumber_ = 0;
};

// The volatility output, held by the volatility calculator.
class CVolatOutput : public COutputBase {
 public:
  // The application outlives the output: its MQ connection is bound to, and its VM calculator
  // (when there is one) hears of every option whose theoretical prices changed.
  explicit CVolatOutput(ICalculatorHost* app);

  // Stores the row of (isin_id, sess_id) when its volatility or a price changed: price goes to
  // theor_price_limit, realPrice to theor_price. A change of a price queues the option at the
  // VM calculator.
  TqErr writeVolat(int32_t isin_id, int32_t sess_id, const TqBCDII& volat, const TqBCDII& price,
                   const TqBCDII& realPrice);
  // theor_price_limit and theor_price of the row (isin_id, sess_id), as d16.5; no row: *found
  // false and 0. Before initialisation nothing is stored: *found false and 0.
  TqErr readPrices(int32_t isin_id, int32_t sess_id, TqBCDII* limitPrice, TqBCDII* price,
                   bool* found);

  // Null until initialised.
  TqTblTable* volatTable() const { return table(0); }
};

// The variation-margin output, held by the VM calculator. Every decimal handed in is taken in
// its own type and stored as d16.5.
class CVmOutput : public COutputBase {
 public:
  explicit CVmOutput(ICalculatorHost* app);

  // Stores the opt_vm row of (isin_id, sess_id, client_code) when vm or vmReal changed.
  // *change (d16.5): the new vm less the stored one; vm itself for a new row; 0 for an
  // unchanged row. Not set when the lookup fails.
  TqErr writeOptVm(const TqBCDII& vm, const TqBCDII& vmReal, int32_t isin_id, int32_t sess_id,
                   const char* client_code, TqBCDII* change);
  // Adds an option margin's change to vm_opt of the fut_vm row of (isin_id, sess_id,
  // client_code), made with zeros when there is none; a zero change to an existing row writes
  // nothing.
  TqErr addOptVmSum(const TqBCDII& change, int32_t isin_id, int32_t sess_id,
                    const char* client_code);
  // Stores the fut_vm row of (isin_id, sess_id, client_code): vm, vmReal, and vm_opt plus
  // optIncrement; an existing row with equal vm and vmReal and a zero increment is left alone.
  TqErr writeFutVm(const TqBCDII& vm, const TqBCDII& vmReal, const TqBCDII& optIncrement,
                   int32_t isin_id, int32_t sess_id, const char* client_code);

  // Null until initialised.
  TqTblTable* futVmTable() const { return table(0); }
  TqTblTable* optVmTable() const { return table(1); }
};

}  // namespace volat
