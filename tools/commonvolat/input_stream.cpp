/*
 * Builds the replication schemes of six input stream kinds from static section tables and runs one
 * input stream per kind. CInputStream opens its replication datastream into a database, receives
 * records and notifications through the static onReplNotify callback, and hands each record to the
 * application's volatility and VM calculators. Setting RECONNECTING or CLOSING closes the
 * datastream, and openIfNeeded reopens it whenever the datastream reports closed or error. A
 * LIFE_NUM_CHANGED notification only sets a flag; the next SCHEME_IS_SET copies the server life
 * number into the custom scheme and truncates every table in one transaction. Readers get either
 * the datastream's connection or a lazily opened one of the stream's own.
 */
#include "tools/commonvolat/input_stream.h"

#include <cstring>
#include <vector>

#include "tools/commonvolat/app.h"

namespace volat {
namespace {

// Log category of every line in this file except the first line of openOwnConnection.
constexpr const char* kLog = "volat";

// ------------------------------------------------------------------ the input schemes
//
// Each kind's scheme in its INI form, as TqSchemeCreateSchemeFromStruct reads it: the section
// "dbscheme:<scheme>" lists the tables in order (the order is the table index), and each
// "table:<scheme>:<table>" lists its fields, then REC_TIME_FIELD where there is one, then the
// indexes. The index names are the publishers'; fut_intercl_info shares its index names with
// opt_intercl_info, as the publishers name them.

// FutCommon
const SchemeTextPair kDbschemeFutCommon[] = {
    {"table", "common"},
    {nullptr, nullptr}};
// One row per isin and session, holding three d16.5 quotes. local_time is named as the record
// time.
const SchemeTextPair kTableFutCommonCommon[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "sess_id,i4"},
    {"field", "cur_kotir,d16.5"},
    {"field", "old_kotir,d16.5"},
    {"field", "cur_kotir_real,d16.5"},
    {"field", "local_time,t"},
    {"REC_TIME_FIELD", "local_time"},
    {"index", "common_fut_row_id_is_un,UNIQUE,replID"},
    {"index", "common_fut_row_rev_is_un,UNIQUE,replRev"},
    {"index", "common_fut_isin_sess_id_is_un,UNIQUE,isin_id,sess_id"},
    {nullptr, nullptr}};
// Each list ends with a pair of nullptrs. The dbscheme section comes first, and its table order is
// the table index used in onReplNotify.
const SchemeTextSection kFutCommonSections[] = {
    {"dbscheme:FutCommon", kDbschemeFutCommon},
    {"table:FutCommon:common", kTableFutCommonCommon},
    {nullptr, nullptr}};

// OptCommon
const SchemeTextPair kDbschemeOptCommon[] = {
    {"table", "common"},
    {nullptr, nullptr}};
// Carries only keys and the record time, no quotes.
const SchemeTextPair kTableOptCommonCommon[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "sess_id,i4"},
    {"field", "local_time,t"},
    {"REC_TIME_FIELD", "local_time"},
    {"index", "common_opt_row_id_is_un,UNIQUE,replID"},
    {"index", "common_opt_row_rev_is_un,UNIQUE,replRev"},
    {"index", "common_opt_isin_sess_id_replAct_is_un,UNIQUE,isin_id,sess_id"},
    {nullptr, nullptr}};
const SchemeTextSection kOptCommonSections[] = {
    {"dbscheme:OptCommon", kDbschemeOptCommon},
    {"table:OptCommon:common", kTableOptCommonCommon},
    {nullptr, nullptr}};

// MISC
const SchemeTextPair kDbschemeMISC[] = {
    {"table", "volat_coeff"},
    {nullptr, nullptr}};
// The six smile coefficients in d16.10, with at most one row per isin_id.
const SchemeTextPair kTableMISCVolatCoeff[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "s,d16.10"},
    {"field", "a,d16.10"},
    {"field", "b,d16.10"},
    {"field", "c,d16.10"},
    {"field", "d,d16.10"},
    {"field", "e,d16.10"},
    {"index", "IDX_volat_coeff_ID_U,UNIQUE,replID"},
    {"index", "IDX_volat_coeff_REV_U,UNIQUE,replRev"},
    {"index", "IDX_volat_coeff_KEYFIELDS_U,UNIQUE,isin_id"},
    {nullptr, nullptr}};
const SchemeTextSection kMISCSections[] = {
    {"dbscheme:MISC", kDbschemeMISC},
    {"table:MISC:volat_coeff", kTableMISCVolatCoeff},
    {nullptr, nullptr}};

// POS
const SchemeTextPair kDbschemePOS[] = {
    {"table", "position"},
    {"table", "sys_events"},
    {nullptr, nullptr}};
// One row per isin and client code: open, bought and sold quantities as i4, and the net volume in
// d26.2 and in d26.5.
const SchemeTextPair kTablePOSPosition[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "client_code,c7"},
    {"field", "opt_type,i1"},
    {"field", "open_qty,i4"},
    {"field", "buys_qty,i4"},
    {"field", "sells_qty,i4"},
    {"field", "net_volume_rur,d26.2"},
    {"field", "net_volume,d26.5"},
    {"index", "IDXPosition_ID_U,UNIQUE,replID"},
    {"index", "IDXPosition_REV_U,UNIQUE,replRev"},
    {"index", "IDXPosition,UNIQUE,isin_id,client_code"},
    {nullptr, nullptr}};
// The same event table as in FUTINFO and OPTINFO, with the same index names.
const SchemeTextPair kTablePOSSysEvents[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "event_id,i8"},
    {"field", "sess_id,i4"},
    {"field", "event_type,i4"},
    {"index", "IDX_sys_events_ID_U,UNIQUE,replID"},
    {"index", "IDX_sys_events_REV_U,UNIQUE,replRev"},
    {nullptr, nullptr}};
const SchemeTextSection kPOSSections[] = {
    {"dbscheme:POS", kDbschemePOS},
    {"table:POS:position", kTablePOSPosition},
    {"table:POS:sys_events", kTablePOSSysEvents},
    {nullptr, nullptr}};

// FUTINFO
const SchemeTextPair kDbschemeFUTINFO[] = {
    {"table", "fut_sess_contents"},
    {"table", "fut_intercl_info"},
    {"table", "session"},
    {"table", "fut_ts_cons"},
    {"table", "fut_vcb"},
    {"table", "usd_online"},
    {"table", "fut_instruments"},
    {"table", "sys_events"},
    {nullptr, nullptr}};
// Per-session contract terms: tick size and step prices in d16.5, expiry, the percent flag with
// its d6.2 rate, the signs bit set, the VM calculation type and the currency-side steps. The key
// includes replAct.
const SchemeTextPair kTableFUTINFOFutSessContents[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "sess_id,i4"},
    {"field", "isin_id,i4"},
    {"field", "min_step,d16.5"},
    {"field", "step_price,d16.5"},
    {"field", "d_exp,t"},
    {"field", "is_percent,i1"},
    {"field", "percent_rate,d6.2"},
    {"field", "signs,i4"},
    {"field", "old_step_price,d16.5"},
    {"field", "vm_calc_type,i1"},
    {"field", "code_vcb,c25"},
    {"field", "min_step_curr,d16.5"},
    {"field", "step_price_curr,d16.5"},
    {"index", "IDX_fut_sess_contents_ID_U,UNIQUE,replID"},
    {"index", "IDX_fut_sess_contents_REV_U,UNIQUE,replRev"},
    {"index", "IDX_fut_sess_con_isins,UNIQUE,isin_id,sess_id,replAct"},
    {nullptr, nullptr}};
const SchemeTextPair kTableFUTINFOFutInterclInfo[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "client_code,c7"},
    {"field", "vm_intercl,d16.2"},
    {"index", "IDX_opt_intercl_info_ID_U,UNIQUE,replID"},
    {"index", "IDX_opt_intercl_info_REV_U,UNIQUE,replRev"},
    {"index", "IDX_opt_intercl_info_KEYFIELDS_U,UNIQUE,client_code,isin_id,replAct"},
    {nullptr, nullptr}};
// Links a futures session to its option session and carries the cleared flag.
const SchemeTextPair kTableFUTINFOSession[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "sess_id,i4"},
    {"field", "opt_sess_id,i4"},
    {"field", "cleared,i1"},
    {"index", "IDX_session_ID_U,UNIQUE,replID"},
    {"index", "IDX_session_REV_U,UNIQUE,replRev"},
    {"index", "IDX_session_KEYFIELDS_U,UNIQUE,sess_id,replAct"},
    {nullptr, nullptr}};
// The unique index holds replAct alone, so at most one row exists per replAct value; it carries
// the last clearing and open-day dates.
const SchemeTextPair kTableFUTINFOFutTsCons[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "date_last_clear,t"},
    {"field", "date_last_open_day,t"},
    {"index", "IDX_fut_ts_cons_ID_U,UNIQUE,replID"},
    {"index", "IDX_fut_ts_cons_REV_U,UNIQUE,replRev"},
    {"index", "IDX_fut_ts_cons_KEYFIELDS_U,UNIQUE,replAct"},
    {nullptr, nullptr}};
// Besides the unique key, code_vcb and curr get plain indexes for lookups by either.
const SchemeTextPair kTableFUTINFOFutVcb[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "code_vcb,c25"},
    {"field", "curr,c3"},
    {"field", "client_code,c7"},
    {"index", "futvcb_id_un,UNIQUE,replID"},
    {"index", "futvcb_rev_un,UNIQUE,replRev"},
    {"index", "futvcb_keyfields_un,UNIQUE,client_code,code_vcb,replAct"},
    {"index", "futvcb_codevcb_index,code_vcb"},
    {"index", "futvcb_curr_index,curr"},
    {nullptr, nullptr}};
// The USD rate in d16.4, with at most one row per replAct value.
const SchemeTextPair kTableFUTINFOUsdOnline[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "id,i8"},
    {"field", "rate,d16.4"},
    {"index", "IDX_usd_online_ID_U,UNIQUE,replID"},
    {"index", "IDX_usd_online_REV_U,UNIQUE,replRev"},
    {"index", "IDX_usd_online_KEYFIELDS_U,UNIQUE,replAct"},
    {nullptr, nullptr}};
// Per-instrument volatility bounds in d20.15, the type SmileArgs gives lo and up.
const SchemeTextPair kTableFUTINFOFutInstruments[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "volat_min,d20.15"},
    {"field", "volat_max,d20.15"},
    {"index", "futinstr_id_un,UNIQUE,replID"},
    {"index", "futinstr_rev_un,UNIQUE,replRev"},
    {"index", "futinstr_keyfields,UNIQUE,isin_id"},
    {nullptr, nullptr}};
const SchemeTextPair kTableFUTINFOSysEvents[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "event_id,i8"},
    {"field", "sess_id,i4"},
    {"field", "event_type,i4"},
    {"index", "IDX_sys_events_ID_U,UNIQUE,replID"},
    {"index", "IDX_sys_events_REV_U,UNIQUE,replRev"},
    {nullptr, nullptr}};
// The order of these sections follows the dbscheme table list above.
const SchemeTextSection kFUTINFOSections[] = {
    {"dbscheme:FUTINFO", kDbschemeFUTINFO},
    {"table:FUTINFO:fut_sess_contents", kTableFUTINFOFutSessContents},
    {"table:FUTINFO:fut_intercl_info", kTableFUTINFOFutInterclInfo},
    {"table:FUTINFO:session", kTableFUTINFOSession},
    {"table:FUTINFO:fut_ts_cons", kTableFUTINFOFutTsCons},
    {"table:FUTINFO:fut_vcb", kTableFUTINFOFutVcb},
    {"table:FUTINFO:usd_online", kTableFUTINFOUsdOnline},
    {"table:FUTINFO:fut_instruments", kTableFUTINFOFutInstruments},
    {"table:FUTINFO:sys_events", kTableFUTINFOSysEvents},
    {nullptr, nullptr}};

// OPTINFO
const SchemeTextPair kDbschemeOPTINFO[] = {
    {"table", "opt_sess_contents"},
    {"table", "opt_intercl_info"},
    {"table", "sys_events"},
    {nullptr, nullptr}};
// Per-session option terms: the underlying futures isin, the old quote, put flag, strike, tick
// size and step price, and exercise date. fut_isin_id and base_isin_id get plain indexes for
// lookups from the underlying.
const SchemeTextPair kTableOPTINFOOptSessContents[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "sess_id,i4"},
    {"field", "isin_id,i4"},
    {"field", "fut_isin_id,i4"},
    {"field", "old_kotir,d16.5"},
    {"field", "put,i1"},
    {"field", "strike,d16.5"},
    {"field", "min_step,d16.5"},
    {"field", "step_price,d16.5"},
    {"field", "d_exec_end,t"},
    {"field", "base_isin_id,i4"},
    {"field", "code_vcb,c25"},
    {"field", "signs,i4"},
    {"index", "IDX_opt_sess_con_ID_U,UNIQUE,replID"},
    {"index", "IDX_opt_sess_con_REV_U,UNIQUE,replRev"},
    {"index", "IDX_opt_sess_con_isin_sess_id,UNIQUE,isin_id,sess_id"},
    {"index", "IDX_opt_sess_con_futisin,fut_isin_id"},
    {"index", "IDX_opt_sess_con_baseisin,base_isin_id"},
    {nullptr, nullptr}};
const SchemeTextPair kTableOPTINFOOptInterclInfo[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "isin_id,i4"},
    {"field", "client_code,c7"},
    {"field", "vm_intercl,d16.2"},
    {"index", "IDX_opt_intercl_info_ID_U,UNIQUE,replID"},
    {"index", "IDX_opt_intercl_info_REV_U,UNIQUE,replRev"},
    {"index", "IDX_opt_intercl_info_KEYFIELDS_U,UNIQUE,client_code,isin_id,replAct"},
    {nullptr, nullptr}};
const SchemeTextPair kTableOPTINFOSysEvents[] = {
    {"field", "replID,i8"},
    {"field", "replRev,i8"},
    {"field", "replAct,i8"},
    {"field", "event_id,i8"},
    {"field", "sess_id,i4"},
    {"field", "event_type,i4"},
    {"index", "IDX_sys_events_ID_U,UNIQUE,replID"},
    {"index", "IDX_sys_events_REV_U,UNIQUE,replRev"},
    {nullptr, nullptr}};
const SchemeTextSection kOPTINFOSections[] = {
    {"dbscheme:OPTINFO", kDbschemeOPTINFO},
    {"table:OPTINFO:opt_sess_contents", kTableOPTINFOOptSessContents},
    {"table:OPTINFO:opt_intercl_info", kTableOPTINFOOptInterclInfo},
    {"table:OPTINFO:sys_events", kTableOPTINFOSysEvents},
    {nullptr, nullptr}};

// Ties a stream tag to the INI section that names the stream in the configuration, the scheme
// name, and its section tables.
struct StreamKind {
  StreamTag tag;
  const char* section;
  const char* scheme;
  const SchemeTextSection* sections;
};

// Both lookups below scan this array in order and return the first match, so each tag and section
// name must appear once.
const StreamKind kKinds[] = {
    {OPT_COMMON, "opt_common_stream", "OptCommon", kOptCommonSections},
    {FUT_COMMON, "fut_common_stream", "FutCommon", kFutCommonSections},
    {VOLAT_COEFF, "volat_coeff_stream", "MISC", kMISCSections},
    {POSITION, "position_stream", "POS", kPOSSections},
    {FUT_INFO, "fut_info_stream", "FUTINFO", kFUTINFOSections},
    {OPT_INFO, "opt_info_stream", "OPTINFO", kOPTINFOSections},
};

const StreamKind* kindOfTag(StreamTag tag) {
  for (const StreamKind& k : kKinds)
    if (k.tag == tag) return &k;
  return nullptr;
}

const StreamKind* kindOfSection(const char* section) {
  for (const StreamKind& k : kKinds)
    if (std::strcmp(k.section, section) == 0) return &k;
  return nullptr;
}

// Releases a table scheme on every path.
struct TableHold {
  // Null until TqSchemeGetTableByIndex fills it; the destructor frees it only then.
  TqDBTableScheme* table = nullptr;
  ~TableHold() {
    if (table) TqSchemeFreeTableScheme(table);
  }
};

// size is copied, so the length the scheme call writes back is discarded; the caller relies on the
// zeroed buffer for termination.
TqErr tableNameOf(TqDBScheme* scheme, size_t index, char* name, size_t size) {
  TableHold t;
  TqErr err = TqSchemeGetTableByIndex(scheme, index, &t.table);
  if (err == 0) err = TqSchemeGetTableName(t.table, name, &size);
  return err;
}

// Gives a pointer as an unsigned for the 0x%x format of the log lines below.
unsigned hexOf(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// An unknown section is not an error: the stream gets the NO_DATA tag and a warning that names the
// stream, not the section.
StreamTag tagOfSection(const char* section, const char* streamName) {
  if (const StreamKind* k = kindOfSection(section)) return k->tag;
  TQLOG_GATED(TqLogWarningEx, kLog, " assuming no_data_stream tag to stream %s", streamName);
  return NO_DATA;
}

// The scheme call takes the address of a pointer to the first section, so a local copy is passed.
// A tag with no kind gives wrong arguments.
TqErr buildInputScheme(StreamTag tag, TqDBScheme** out) {
  const StreamKind* k = kindOfTag(tag);
  if (!k) return TQERR_COMMON_WRONG_ARGUMENTS;
  const SchemeTextSection* first = k->sections;
  return TqSchemeCreateSchemeFromStruct(out, &first, k->scheme);
}

// Builds the kind's scheme, then reads "lifenumber" from the INI section "dbscheme:<scheme name>",
// for example "dbscheme:FutCommon". A value of 0, which is also the default, leaves the scheme's
// life number as built. On any failure the scheme is freed and *out is left untouched.
TqErr createStreamScheme(const char* section, TqDBScheme** out) {
  const StreamKind* k = kindOfSection(section);
  if (!k) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                "no create sch fun for %s", section);
    return TQERR_COMMON_WRONG_ARGUMENTS;
  }
  TqDBScheme* scheme = nullptr;
  TqErr err = buildInputScheme(k->tag, &scheme);
  if (err != 0) return err;
  char name[64] = {};
  size_t size = sizeof name;
  err = TqSchemeGetSchemeName(scheme, name, &size);
  int32_t life = 0;
  if (err == 0) {
    std::string iniSection = std::string("dbscheme:") + name;
    life = TqIniCustGetInt(TQINI_PROCESS, iniSection.c_str(), "lifenumber", 0);
    // A negative INI value is cast to uint32_t as it stands.
    if (life != 0) err = TqSchemeSetLifeNum(scheme, static_cast<uint32_t>(life));
  }
  if (err != 0) {
    TqSchemeFreeScheme(scheme);
    return err;
  }
  TQLOG_GATED0(TqLogInfoEx, kLog, "lifenumber %d set to sch %s", life, name);
  *out = scheme;
  return 0;
}

// Returns the text after the first semicolon, or the whole value if there is none; "a;b;c" gives
// "b;c".
std::string dbConnectStringOf(const char* value) {
  const char* semicolon = std::strchr(value, ';');
  return semicolon ? std::string(semicolon + 1) : std::string(value);
}

// ------------------------------------------------------------------------ CInputStream

CInputStream::CInputStream(CVolatApp* app, TQMQ_CONN_HANDLE mq, TqReplStream* datastream,
                           std::string name, uint32_t openFlags, TqDBScheme* scheme,
                           std::string dbConnect, StreamTag tag)
    : app_(app),
      mq_(mq),
      datastream_(datastream),
      name_(std::move(name)),
      flags_(openFlags),
      scheme_(scheme),
      dbConnect_(std::move(dbConnect)),
      tag_(tag) {}

// The stream owns its scheme, its datastream and any connection it opened itself, and frees all
// three here.
CInputStream::~CInputStream() {
  TQLOG_GATED0(TqLogInfoEx, kLog, "Stream is destroying; datastream %s", name_.c_str());
  if (ownConnection_) TqDBFreeConnection(ownConnection_);
  TqSchemeFreeScheme(scheme_);
  if (datastream_) TqReplFreeDatastream(datastream_);
}

// Does nothing unless the datastream is closed or in error. An errored datastream is closed before
// reopening. this is registered as the callback's user pointer, so the object must outlive the
// open datastream.
TqErr CInputStream::openIfNeeded() {
  int32_t state = 0;
  TqErr err = TqReplGetDatastreamState(datastream_, &state);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get repl-datastream state;datastream %s",
                name_.c_str());
    return err;
  }
  if (state != TQREPL_STATE_CLOSED && state != TQREPL_STATE_ERROR) return 0;
  if (state == TQREPL_STATE_ERROR && (err = TqReplCloseDatastream(datastream_)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't close repl-datastream;datastream %s",
                name_.c_str());
    return err;
  }
  err = TqReplOpenDatastreamDB(datastream_, mq_, name_.c_str(), flags_, dbConnect_.c_str(),
                               &CInputStream::onReplNotify, this, scheme_);
  if (err != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't open repl-datastream;datastream %s",
                name_.c_str());
  return err;
}

// States other than RECONNECTING and CLOSING are only stored. Those two close the datastream first
// and are stored even when the close fails.
void CInputStream::setState(InputStreamState state) {
  if (state != RECONNECTING && state != CLOSING) {
    state_ = state;
    return;
  }
  if (state == RECONNECTING)
    TQLOG_GATED(TqLogInfoEx, kLog, "Set reconnecting state for  stream %s", name_.c_str());
  else
    TQLOG_GATED(TqLogInfoEx, kLog, "Set closing state for %s ", name_.c_str());
  TqErr err = TqReplCloseDatastream(datastream_);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't close repl-datastream;datastream %s",
                name_.c_str());
    TQLOG_GATED(TqLogInfoEx, kLog, "Couldn't close %s.", name_.c_str());
  } else {
    TQLOG_GATED(TqLogInfoEx, kLog, "Stream %s closed", name_.c_str());
  }
  state_ = state;
}

// Opens a connection with the stream's scheme and creates every table the database lacks. On any
// failure the connection is freed and ownConnection_ stays null, so the next getDbConnection tries
// again.
TqErr CInputStream::openOwnConnection() {
  TQLOG_GATED(TqLogInfoEx, "TEST", " Used cached dbConnection");
  TqDBConnection* conn = nullptr;
  TqErr err = TqDBOpenConnection(scheme_, dbConnect_.c_str(), &conn);
  size_t tables = 0;
  if (err == 0) err = TqSchemeGetTableCount(scheme_, &tables);
  for (size_t i = 0; err == 0 && i < tables; ++i) {
    TableHold t;
    char name[256] = {};
    size_t size = sizeof name;
    if ((err = TqSchemeGetTableByIndex(scheme_, i, &t.table)) != 0) break;
    if ((err = TqSchemeGetTableName(t.table, name, &size)) != 0) break;
    int32_t exists = 0;
    if ((err = TqDBCheckTableExistence(conn, name, &exists)) != 0) break;
    if (exists) continue;
    if ((err = TqDBCreateTable(conn, t.table)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't create tbl %s", name);
      if (conn) TqDBFreeConnection(conn);
      return err;
    }
  }
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "error in creating tables");
    if (conn) TqDBFreeConnection(conn);
    return err;
  }
  ownConnection_ = conn;
  return 0;
}

// Above state 24 the datastream's own connection is handed out as it is. Otherwise the stream's
// own connection is opened on first need and handed out as a duplicate handle. Both nulls give
// wrong arguments.
TqErr CInputStream::getDbConnection(TqDBConnection** connection, TqDBScheme** scheme) {
  if (!connection || !scheme) return TQERR_COMMON_WRONG_ARGUMENTS;
  int32_t state = 0;
  TqErr err = TqReplGetDatastreamState(datastream_, &state);
  if (err != 0) return err;
  if (state > 24) {
    TqDBConnection* storage = nullptr;
    if (TqReplGetDBConnection(datastream_, &storage) == 0 && storage) {
      *connection = storage;
      *scheme = scheme_;
      return 0;
    }
  }
  if (!ownConnection_ && (err = openOwnConnection()) != 0) return err;
  if ((err = TqDBDuplicateConnectionHandle(ownConnection_, connection)) != 0) return err;
  *scheme = scheme_;
  return 0;
}

// Always returns 0 to the replication layer. A failed record turns into a RECONNECTING state
// instead, and a call with neither record nor notification is only logged.
TqErr CInputStream::onReplNotify(TqDBRecord* record, size_t tableIndex, TqMessage* notification,
                                 void* user) {
  CInputStream* self = static_cast<CInputStream*>(user);
  if (record) {
    // The DB storage hands each record of a preprocessing stream over once with a notification
    // (before storing it) and once without (after).
    if (self->processRecord(record, tableIndex, notification != nullptr) != 0)
      self->setState(RECONNECTING);
    return 0;
  }
  if (!notification) {
    TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, "Wrong notif callback call");
    return 0;
  }
  self->onNotification(notification);
  return 0;
}

// The notification code is read from the Tq_Type field; if that read fails, nothing else happens.
void CInputStream::onNotification(TqMessage* notification) {
  const char* name = name_.c_str();
  uint32_t code = 0;
  TqErr err = TqMsgCopyFieldUINT32(notification, "Tq_Type", &code);
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Couldn't get repl notification;datastream %s",
                name);
    return;
  }
  TQLOG_GATED0(TqLogInfoEx, kLog, "Received notif %d; stream 0x%p", code, datastream_);
  switch (code) {
    case TQREPL_CLIENT_NOTIF_OPENED:
      TQLOG_GATED0(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_OPENED received;datastream %s", name);
      break;
    // A pending life-number change is applied only here, so LIFE_NUM_CHANGED must arrive before
    // SCHEME_IS_SET to take effect.
    case TQREPL_CLIENT_NOTIF_SCHEME_IS_SET:
      TQLOG_GATED(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_SCHEME_IS_SET received;datastream %s",
                  name);
      if ((err = applyLifeNumChange()) != 0) {
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                    "Cannnot process SCHEME_IS_SET notif;datastream %s", name);
        setState(RECONNECTING);
      }
      break;
    case TQREPL_CLIENT_NOTIF_REQUEST_FAILED:
      TQLOG_GATED0(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_REQUEST_FAILED received;datastream %s",
                   name);
      break;
    case TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE:
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog,
                  "TQREPL_CLIENT_NOTIF_CLOSE_ON_COMPLETE received;datastream %s.We are stopping",
                  name);
      setState(CLOSING);
      break;
    case TQREPL_CLIENT_NOTIF_DATA_BEGIN:
      TQLOG_GATED0(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_DATA_BEGIN received;datastream %s",
                   name);
      break;
    case TQREPL_CLIENT_NOTIF_DATA_END:
      TQLOG_GATED0(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_DATA_END received;datastream %s", name);
      break;
    // Only sets the flag; the truncation waits for the next SCHEME_IS_SET.
    case TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED:
      TQLOG_GATED(TqLogInfoEx, kLog, "TQREPL_CLIENT_NOTIF_LIFE_NUM_CHANGED received;datastream %s",
                  name);
      lifeNumChanged_ = true;
      break;
    case TQREPL_CLIENT_NOTIF_ONLINE:
    case TQREPL_CLIENT_NOTIF_DB_CLEARING:
    case TQREPL_CLIENT_NOTIF_DELETED_CLEARED:
    case TQREPL_CLIENT_NOTIF_TABLE_END:
      break;
    // These codes all end in RECONNECTING. The reason is read from the first four bytes of the
    // message body; a missing or shorter body is logged as BUFFER_TOO_SMALL and the stream still
    // reconnects.
    case TQREPL_CLIENT_NOTIF_OPEN_REJECTED:
    case TQREPL_CLIENT_NOTIF_SCHEME_FAILED:
    case TQREPL_CLIENT_NOTIF_CLOSED:
    case TQREPL_CLIENT_NOTIF_ERROR:
    case TQREPL_CLIENT_NOTIF_TIMEOUT: {
      const void* body = nullptr;
      size_t size = 0;
      err = TqMsgGetBody(notification, &body, &size);
      if (err == 0 && (!body || size < sizeof(uint32_t))) err = TQERR_COMMON_BUFFER_TOO_SMALL;
      if (err == 0) {
        uint32_t reason = 0;
        std::memcpy(&reason, body, sizeof reason);
        TQLOG_GATED(TqLogInfoEx, kLog, "Received notif %d,reason %s", code,
                    TqErrGetDescrStr(reason));
      } else {
        TQLOG_GATED(TqLogInfoEx, kLog, "Received notif %d", code);
        TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot get notif reason;datastream %s", name);
      }
      setState(RECONNECTING);
      break;
    }
    default:
      TQLOG_GATED(TqLogErrorWithCodeEx, TQERR_COMMON_INTERNAL_ERROR, kLog, "Unknown notif %d",
                  code);
      break;
  }
}

// Both calculators see every record, and a missing calculator is skipped. The table name, looked
// up from the index, goes to each handler along with the before-or-after flag.
TqErr CInputStream::processRecord(TqDBRecord* record, size_t tableIndex, bool preApply) {
  char table[1024] = {};
  TqErr err = tableNameOf(scheme_, tableIndex, table, sizeof table);
  if (err != 0) return err;
  // The first failure counts: a failing volatility handler makes the stream reconnect even
  // when the VM handler succeeds after it.
  TqErr first = 0;
  if (IRecordCalculator* volat = app_->volatCalc()) {
    if ((err = volat->onRecord(record, table, this, preApply)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Process volat message failed: tbl %s tag %d",
                  table, static_cast<int>(tag_));
      first = err;
    }
  }
  if (IVmCalculator* vm = app_->vmCalc()) {
    if ((err = vm->onRecord(record, table, this, preApply)) != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, " Process vm message failed: tbl %s tag %d",
                  table, static_cast<int>(tag_));
      if (first == 0) first = err;
    }
  }
  return first;
}

// The flag is cleared even when the truncation fails, so a failed attempt is not repeated at a
// later SCHEME_IS_SET. The datastream's connection is freed on the way out.
TqErr CInputStream::applyLifeNumChange() {
  if (!lifeNumChanged_) return 0;
  TqDBConnection* conn = nullptr;
  TqErr err = TqReplGetDBConnection(datastream_, &conn);
  if (err == 0 && !conn) err = TQERR_COMMON_INTERNAL_ERROR;
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Couldn't get DB connection from datastream; datastream %s", name_.c_str());
    return err;
  }
  err = truncateCustomTables(conn);
  if (err != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot process LIFE_NUM_CHANGED notification; datastream %s", name_.c_str());
  else
    TQLOG_GATED(TqLogInfoEx, kLog,
                "LIFE_NUM_CHANGED notif is processed, custom db-scheme tables are truncated; "
                "datastream %s",
                name_.c_str());
  lifeNumChanged_ = false;
  TqDBFreeConnection(conn);
  return err;
}

// The server life number is copied into the custom scheme in memory and then into the INI before
// any table is touched. The tables are then truncated in index order inside one transaction.
TqErr CInputStream::truncateCustomTables(TqDBConnection* connection) {
  const char* name = name_.c_str();
  TQLOG_GATED(TqLogInfoEx, kLog, "Processing LIFE_NUM_CHANGED notification; datastream %s", name);
  TqDBScheme* server = nullptr;
  TqErr err = TqReplGetDatastreamSrvScheme(datastream_, &server);
  if (err == 0 && !server) err = TQERR_COMMON_INTERNAL_ERROR;
  if (err != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog, "Cannot get server db-scheme; datastream %s", name);
    return err;
  }
  // Frees the server scheme on every return below.
  struct SchemeHold {
    TqDBScheme* s;
    ~SchemeHold() { TqSchemeFreeScheme(s); }
  } hold{server};
  uint32_t serverLife = 0, currentLife = 0;
  if ((err = TqSchemeGetLifeNum(server, &serverLife)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot get server db-scheme life number; datastream %s, server db-scheme 0x%x",
                name, hexOf(server));
    return err;
  }
  if ((err = TqSchemeGetLifeNum(scheme_, &currentLife)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot get current custom db-scheme life number; datastream %s, custom db-scheme "
                "0x%x",
                name, hexOf(scheme_));
    return err;
  }
  TQLOG_GATED(TqLogInfoEx, kLog,
              "Updating custom db-scheme life number; current life number %d, new life number "
              "%d, datastream %s, custom db-scheme 0x%x",
              currentLife, serverLife, name, hexOf(scheme_));
  if ((err = TqSchemeSetLifeNum(scheme_, serverLife)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot update custom db-scheme life number; datastream %s, custom db-scheme 0x%x",
                name, hexOf(scheme_));
    return err;
  }
  if ((err = TqSchemeSetLifeNumToIni(scheme_, serverLife)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot save custom db-scheme life number to ini; datastream %s, custom db-scheme "
                "0x%x",
                name, hexOf(scheme_));
    return err;
  }
  size_t tables = 0;
  if ((err = TqSchemeGetTableCount(scheme_, &tables)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot get table count from custom db-scheme; datastream %s, custom db-scheme 0x%x",
                name, hexOf(scheme_));
    return err;
  }
  if ((err = TqDBBeginTransaction(connection)) != 0) {
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot begin transaction; datastream %s, db-connection 0x%x", name,
                hexOf(connection));
    return err;
  }
  // Each table is opened, truncated and closed in turn. The first failure rolls the transaction
  // back and returns that error; a failing rollback is only logged.
  for (size_t i = 0; i < tables; ++i) {
    TableHold t;
    TqDBTable* table = nullptr;
    err = TqSchemeGetTableByIndex(scheme_, i, &t.table);
    if (err == 0) err = TqDBOpenTable(connection, t.table, &table);
    if (err == 0) err = TqDBTruncateTable(table);
    if (table) TqDBCloseTable(table);
    if (err != 0) {
      TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                  "Cannot delete data from table with index %d; datastream %s, custom db-scheme "
                  "0x%x",
                  static_cast<int>(i), name, hexOf(scheme_));
      if (TqErr rb = TqDBRollback(connection))
        TQLOG_GATED(TqLogErrorWithCodeEx, rb, kLog,
                    "Cannot rollback transaction; datastream %s, db-connection 0x%x", name,
                    hexOf(connection));
      return err;
    }
  }
  // A failed commit is logged and its code returned.
  if ((err = TqDBCommit(connection)) != 0)
    TQLOG_GATED(TqLogErrorWithCodeEx, err, kLog,
                "Cannot commit transaction; datastream %s, db-connection 0x%x", name,
                hexOf(connection));
  return err;
}

}  // namespace volat
