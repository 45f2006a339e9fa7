// The six input schemes of the calculator's datastreams in their INI form, as the tests build
// them (field lists and indexes as the streams define them), and stream databases on SQLite
// files: the tables created and filled with the sqlite3 tool, read through the SQLite3 driver.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "TqDB.h"
#include "TqSys.h"
#include "testing/sqlite3_cli.h"
#include "testing/temp_dir.h"
#include "tools/commonvolat/market_data.h"

namespace volattest {

// Both the scheme loader and add() below read this one text, so the SQLite tables always carry the
// same fields as the schemes. Each dbscheme section lists its tables, and each table section lists
// its fields as name,type. add() reads only the type's first letter, where 'i' makes an INTEGER
// column.
inline const char* inputSchemesIni() {
  // add() finds its tables by the header form "[table:<scheme>:<table>]" and takes fields only
  // from "field=" lines, so a change to either form would drop columns. The index lines go only to
  // the scheme loader, and add() creates no SQLite index. The sys_events table appears in POS,
  // FUTINFO and OPTINFO, but each scheme gets its own file, so the names never clash.
  return R"([dbscheme:FutCommon]
table=common
[table:FutCommon:common]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=sess_id,i4
field=cur_kotir,d16.5
field=old_kotir,d16.5
field=cur_kotir_real,d16.5
field=local_time,t
REC_TIME_FIELD=local_time
index=common_fut_row_id_is_un,UNIQUE,replID
index=common_fut_row_rev_is_un,UNIQUE,replRev
index=common_fut_isin_sess_id_is_un,UNIQUE,isin_id,sess_id
[dbscheme:OptCommon]
table=common
[table:OptCommon:common]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=sess_id,i4
field=local_time,t
REC_TIME_FIELD=local_time
index=common_opt_row_id_is_un,UNIQUE,replID
index=common_opt_row_rev_is_un,UNIQUE,replRev
index=common_opt_isin_sess_id_replAct_is_un,UNIQUE,isin_id,sess_id
[dbscheme:MISC]
table=volat_coeff
[table:MISC:volat_coeff]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=s,d16.10
field=a,d16.10
field=b,d16.10
field=c,d16.10
field=d,d16.10
field=e,d16.10
index=IDX_volat_coeff_ID_U,UNIQUE,replID
index=IDX_volat_coeff_REV_U,UNIQUE,replRev
index=IDX_volat_coeff_KEYFIELDS_U,UNIQUE,isin_id
[dbscheme:POS]
table=position
table=sys_events
[table:POS:position]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=client_code,c7
field=opt_type,i1
field=open_qty,i4
field=buys_qty,i4
field=sells_qty,i4
field=net_volume_rur,d26.2
field=net_volume,d26.5
index=IDXPosition_ID_U,UNIQUE,replID
index=IDXPosition_REV_U,UNIQUE,replRev
index=IDXPosition,UNIQUE,isin_id,client_code
[table:POS:sys_events]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=event_id,i8
field=sess_id,i4
field=event_type,i4
index=IDX_sys_events_ID_U,UNIQUE,replID
index=IDX_sys_events_REV_U,UNIQUE,replRev
[dbscheme:FUTINFO]
table=fut_sess_contents
table=fut_intercl_info
table=session
table=fut_ts_cons
table=fut_vcb
table=usd_online
table=fut_instruments
table=sys_events
[table:FUTINFO:fut_sess_contents]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=sess_id,i4
field=isin_id,i4
field=min_step,d16.5
field=step_price,d16.5
field=d_exp,t
field=is_percent,i1
field=percent_rate,d6.2
field=signs,i4
field=old_step_price,d16.5
field=vm_calc_type,i1
field=code_vcb,c25
field=min_step_curr,d16.5
field=step_price_curr,d16.5
index=IDX_fut_sess_contents_ID_U,UNIQUE,replID
index=IDX_fut_sess_contents_REV_U,UNIQUE,replRev
index=IDX_fut_sess_con_isins,UNIQUE,isin_id,sess_id,replAct
[table:FUTINFO:fut_intercl_info]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=client_code,c7
field=vm_intercl,d16.2
index=IDX_opt_intercl_info_ID_U,UNIQUE,replID
index=IDX_opt_intercl_info_REV_U,UNIQUE,replRev
index=IDX_opt_intercl_info_KEYFIELDS_U,UNIQUE,client_code,isin_id,replAct
[table:FUTINFO:session]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=sess_id,i4
field=opt_sess_id,i4
field=cleared,i1
index=IDX_session_ID_U,UNIQUE,replID
index=IDX_session_REV_U,UNIQUE,replRev
index=IDX_session_KEYFIELDS_U,UNIQUE,sess_id,replAct
[table:FUTINFO:fut_ts_cons]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=date_last_clear,t
field=date_last_open_day,t
index=IDX_fut_ts_cons_ID_U,UNIQUE,replID
index=IDX_fut_ts_cons_REV_U,UNIQUE,replRev
index=IDX_fut_ts_cons_KEYFIELDS_U,UNIQUE,replAct
[table:FUTINFO:fut_vcb]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=code_vcb,c25
field=curr,c3
field=client_code,c7
index=futvcb_id_un,UNIQUE,replID
index=futvcb_rev_un,UNIQUE,replRev
index=futvcb_keyfields_un,UNIQUE,client_code,code_vcb,replAct
index=futvcb_codevcb_index,code_vcb
index=futvcb_curr_index,curr
[table:FUTINFO:usd_online]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=id,i8
field=rate,d16.4
index=IDX_usd_online_ID_U,UNIQUE,replID
index=IDX_usd_online_REV_U,UNIQUE,replRev
index=IDX_usd_online_KEYFIELDS_U,UNIQUE,replAct
[table:FUTINFO:fut_instruments]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=volat_min,d20.15
field=volat_max,d20.15
index=futinstr_id_un,UNIQUE,replID
index=futinstr_rev_un,UNIQUE,replRev
index=futinstr_keyfields,UNIQUE,isin_id
[table:FUTINFO:sys_events]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=event_id,i8
field=sess_id,i4
field=event_type,i4
index=IDX_sys_events_ID_U,UNIQUE,replID
index=IDX_sys_events_REV_U,UNIQUE,replRev
[dbscheme:OPTINFO]
table=opt_sess_contents
table=opt_intercl_info
table=sys_events
[table:OPTINFO:opt_sess_contents]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=sess_id,i4
field=isin_id,i4
field=fut_isin_id,i4
field=old_kotir,d16.5
field=put,i1
field=strike,d16.5
field=min_step,d16.5
field=step_price,d16.5
field=d_exec_end,t
field=base_isin_id,i4
field=code_vcb,c25
field=signs,i4
index=IDX_opt_sess_con_ID_U,UNIQUE,replID
index=IDX_opt_sess_con_REV_U,UNIQUE,replRev
index=IDX_opt_sess_con_isin_sess_id,UNIQUE,isin_id,sess_id
index=IDX_opt_sess_con_futisin,fut_isin_id
index=IDX_opt_sess_con_baseisin,base_isin_id
[table:OPTINFO:opt_intercl_info]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=isin_id,i4
field=client_code,c7
field=vm_intercl,d16.2
index=IDX_opt_intercl_info_ID_U,UNIQUE,replID
index=IDX_opt_intercl_info_REV_U,UNIQUE,replRev
index=IDX_opt_intercl_info_KEYFIELDS_U,UNIQUE,client_code,isin_id,replAct
[table:OPTINFO:sys_events]
field=replID,i8
field=replRev,i8
field=replAct,i8
field=event_id,i8
field=sess_id,i4
field=event_type,i4
index=IDX_sys_events_ID_U,UNIQUE,replID
index=IDX_sys_events_REV_U,UNIQUE,replRev
)";
}

// The streams of a test, each on its own SQLite file in a scratch directory, with the schemes
// above. Every getStreamDbConnection opens a fresh connection, as the application hands out a
// new handle per read.
class SqliteStreams : public volat::IStreamDbProvider {
 public:
  // TqDBStartup has to run before any scheme is loaded, and ini_ has to be set before the add()
  // calls, because each of them hands ini_ to the loader. The six add() calls register one stream
  // per tag, and each stream gets its own .db file in the scratch directory.
  SqliteStreams() : dir_("volatmd") {
    EXPECT_EQ(TqDBStartup(), 0u);
    ini_ = dir_.write("schemes.ini", inputSchemesIni());
    add(volat::OPT_COMMON, "OptCommon");
    add(volat::FUT_COMMON, "FutCommon");
    add(volat::VOLAT_COEFF, "MISC");
    add(volat::POSITION, "POS");
    add(volat::FUT_INFO, "FUTINFO");
    add(volat::OPT_INFO, "OPTINFO");
  }
  // Frees the schemes still held before TqDBCleanup, the reverse of the constructor's order.
  // Streams dropped by remove() have already been freed and erased, so none is freed twice.
  ~SqliteStreams() override {
    for (auto& s : streams_) TqSchemeFreeScheme(s.second.scheme);
    TqDBCleanup();
  }

  // Each call counts toward reads(), including calls for an unknown tag, so a test can check how
  // many connections were asked for. The connection that is opened belongs to the caller.
  TqErr getStreamDbConnection(volat::StreamTag tag, TqDBConnection** connection,
                              TqDBScheme** scheme) override {
    ++reads_;
    auto it = streams_.find(tag);
    if (it == streams_.end()) return TQERR_COMMON_INTERNAL_ERROR;  // as the application answers
    *scheme = it->second.scheme;
    // The connect text is the driver path, two semicolons, then the stream's file, e.g.
    // "<TQ_BINARY_DIR>/bin/TqDBSQLite3;;<scratch>/POS.db" for POSITION.
    std::string connect = std::string(TQ_BINARY_DIR "/bin/TqDBSQLite3;;") + it->second.file;
    return TqDBOpenConnection(it->second.scheme, connect.c_str(), connection);
  }

  // Lets a test make a stream unknown, after which getStreamDbConnection answers the internal
  // error. at() throws std::out_of_range for a tag that was never added or was already removed.
  void remove(volat::StreamTag tag) {
    TqSchemeFreeScheme(streams_.at(tag).scheme);
    streams_.erase(tag);
  }
  // Throws std::out_of_range, as at() does, for a tag that is not held.
  TqDBScheme* scheme(volat::StreamTag tag) { return streams_.at(tag).scheme; }
  const std::string& file(volat::StreamTag tag) { return streams_.at(tag).file; }
  // Runs SQL on the stream's file with the sqlite3 tool; its output (errors included).
  std::string sql(volat::StreamTag tag, const std::string& text) {
    return tqtest::sqlite3(file(tag), text);
  }
  // Counts every getStreamDbConnection call since construction.
  int reads() const { return reads_; }

 private:
  // The scheme belongs to SqliteStreams and is freed by remove() or the destructor. file is the
  // path of the stream's SQLite database.
  struct Stream {
    TqDBScheme* scheme = nullptr;
    std::string file;
  };

  // Loads the scheme and creates its tables (one column per field: integers INTEGER, the rest
  // TEXT, as the SQLite3 driver stores them).
  void add(volat::StreamTag tag, const char* name) {
    // Builds one CREATE TABLE per table of the named scheme by scanning the INI text line by line,
    // then runs all of them on the stream's file in one sqlite3 call.
    Stream s;
    // EXPECT rather than ASSERT: a failed load is reported, but the tables are still created and
    // the stream is still registered.
    EXPECT_EQ(TqSchemeCreateSchemeFromIni2(&s.scheme, ini_.c_str(), name), 0u) << name;
    s.file = dir_.file(std::string(name) + ".db");
    std::istringstream lines(inputSchemesIni());
    // For name "POS" the prefix "[table:POS:" matches "[table:POS:position]" and
    // "[table:POS:sys_events]", but not "[table:FUTINFO:sys_events]".
    std::string section = std::string("[table:") + name + ":", ddl, columns;
    std::string table;
    // Appends the statement for the table collected so far, if there is one, then resets. It runs
    // at every section header and once after the loop, so the last table is not lost.
    auto flush = [&] {
      if (!table.empty()) ddl += "CREATE TABLE " + table + " (" + columns + ");";
      table.clear();
      columns.clear();
    };
    for (std::string line; std::getline(lines, line);) {
      // Every header ends the current table. Only this scheme's table headers start a new one, so
      // fields under dbscheme headers or other schemes' tables are skipped.
      if (line[0] == '[') {
        flush();
        // Removes the prefix and the closing ']'. For example, "[table:POS:position]" is 20
        // characters and the prefix is 11, so substr(11, 8) gives "position".
        if (line.compare(0, section.size(), section) == 0)
          table = line.substr(section.size(), line.size() - section.size() - 1);
      } else if (!table.empty() && line.compare(0, 6, "field=") == 0) {
        // For "field=open_qty,i4" the comma is at index 14, so the name is substr(6, 8),
        // "open_qty", and the type "i4" gives INTEGER. "client_code,c7" gives TEXT.
        size_t comma = line.find(',');
        std::string type = line.substr(comma + 1);
        columns += (columns.empty() ? "" : ", ") + line.substr(6, comma - 6) +
                   (type[0] == 'i' ? " INTEGER" : " TEXT");
      }
    }
    flush();
    // sqlite3 prints nothing when every statement succeeds. Any output, such as an error text,
    // fails the expectation, labelled with the scheme name.
    EXPECT_EQ(tqtest::sqlite3(s.file, ddl), "") << name;
    // The stream is stored even when loading or creating its tables failed.
    streams_[tag] = s;
  }

  // The scratch directory that holds schemes.ini and one .db file per scheme.
  tqtest::TempDir dir_;
  std::string ini_;
  std::map<volat::StreamTag, Stream> streams_;
  // Counts getStreamDbConnection calls, as reported by reads().
  int reads_ = 0;
};

}  // namespace volattest
