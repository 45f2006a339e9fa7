// The in-memory tables of the table library, driven through the TqTBL exports as a program
// uses them, against two references in the same run on the same data set of records
// (id i8, n i4, name c20, amount d18.6, at t):
//   - absl::btree_map<int64_t, Record*> over the same records (and, for a key of two fields
//     (name, n), absl::btree_set<Record*> with the same ordering);
//   - an in-memory SQLite table with a unique index on the key, through prepared statements
//     of the sqlite3 C API.
// Measured: 1M inserts in one transaction (rollback log on and off), point lookups by random
// key (TqTBLGetRec, which copies the record, and GetRecPtr), enumeration of 1000-record ranges
// and a full walk, and a 100k-row TqTBLLoadTable from a SQLite file through a DB driver (one
// transaction per row) against reading the same rows through TqDB alone.
// Goal: lookups and enumeration on the i8 key within 1.5x of the time of the raw btree_map and
// at least 5x faster than in-memory SQLite.
#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "TqDB.h"
#include "TqSys.h"
#include "TqTbl.h"
#include "bench_report.h"
#include "common/tbl_driver.h"

namespace {

// Size of the data set: ids run densely from 0 to kRecords-1, so every lookup key drawn modulo
// kRecords names an existing record.
constexpr size_t kRecords = 1000000;
// Only the first kLoadRows images, in insertion order, are written to the SQLite load file, and
// the load benchmark checks for exactly this row count afterwards.
constexpr size_t kLoadRows = 100000;
// Width of each enumerated range; lo is taken modulo kRecords-kRange so hi stays inside the ids,
// e.g. a key of 999500 gives lo 500 and hi 1499.
constexpr size_t kRange = 1000;

// The C layout of the records, computed the way the table library lays them out (each field at
// the next multiple of its alignment).
struct Layout {
  // Byte offsets of each field within a record image, and the total record size including tail
  // padding.
  size_t id = 0, n = 0, name = 0, amount = 0, at = 0, size = 0;
};

// Asks the library for each field's size and alignment by type letter, size and scale, and aborts
// the program if it rejects one, so every later offset is known to be valid.
Layout computeLayout() {
  struct F {
    char letter;
    size_t size, scale;
    size_t* offset;
  };
  // The offset pointers in fields point into this static, so the loop writes the result in place;
  // layout() caches the copy that is returned.
  static Layout l;
  // Scale 6 is the decimal's fractional digits (d18.6); the time field passes size 0 and takes
  // whatever size the library reports for 't'.
  F fields[] = {{'i', 8, 0, &l.id}, {'i', 4, 0, &l.n}, {'c', 20, 0, &l.name}, {'d', 18, 6, &l.amount},
                {'t', 0, 0, &l.at}};
  size_t offset = 0, maxAlign = 1;
  for (F& f : fields) {
    size_t size = 0, align = 1;
    if (TqSysTypeGetSizeAndAlign(f.letter, f.size, f.scale, &size, &align) != 0) std::abort();
    // A reported alignment of 0 would make the rounding below divide by zero, so it is treated as
    // byte alignment.
    if (align == 0) align = 1;
    // Rounds up to the next multiple of align, e.g. offset 13 with align 4 gives (13+3)/4*4 = 16.
    offset = (offset + align - 1) / align * align;
    *f.offset = offset;
    offset += size;
    maxAlign = std::max(maxAlign, align);
  }
  // Pads the record to the largest field alignment so consecutive images in one array keep every
  // field aligned, e.g. an end offset of 45 with maxAlign 8 gives size 48.
  l.size = (offset + maxAlign - 1) / maxAlign * maxAlign;
  return l;
}

// The function-local static is initialised once, on first use, and is thread-safe under C++11;
// every accessor below reads offsets through it.
const Layout& layout() {
  static Layout l = computeLayout();
  return l;
}

// Reads through memcpy rather than a cast so that any byte buffer can be read without alignment or
// aliasing trouble; the same holds for nOf.
int64_t idOf(const char* r) {
  int64_t v;
  std::memcpy(&v, r + layout().id, 8);
  return v;
}
int32_t nOf(const char* r) {
  int32_t v;
  std::memcpy(&v, r + layout().n, 4);
  return v;
}

// The data set: record images with ids 0..N-1 in a random order, and random lookup keys.
struct DataSet {
  std::vector<char> images;  // kRecords records of layout().size bytes, in insertion order
  // 65536 random existing ids; benchmarks index them with a counter masked by 0xFFFF, so the
  // sequence repeats every 65536 operations.
  std::vector<int64_t> lookups;
  // Temporary directory holding the scheme ini and the load database, plus the ini path passed to
  // TqSchemeCreateSchemeFromIni2.
  std::string dir;
  std::string ini;

  // i is an insertion position, not an id, since the ids were shuffled.
  const char* rec(size_t i) const { return images.data() + i * layout().size; }
};

DataSet& data() {
  static DataSet d;
  return d;
}

// Builds the shared data set once; main hands it to runBenchmarks, and every benchmark reads it
// through data().
void makeDataSet() {
  DataSet& d = data();
  const Layout& l = layout();
  // A fixed seed gives every run and every side the same insertion order and the same lookup keys,
  // so their times are comparable.
  std::mt19937_64 rng(20240611);
  std::vector<int64_t> ids(kRecords);
  for (size_t i = 0; i < kRecords; ++i) ids[i] = static_cast<int64_t>(i);
  // Shuffling makes inserts arrive in random key order rather than ascending, for the library and
  // both references alike.
  std::shuffle(ids.begin(), ids.end(), rng);
  // Zero-filled, so fields not written below hold zero bytes.
  d.images.assign(kRecords * l.size, 0);
  for (size_t i = 0; i < kRecords; ++i) {
    char* r = d.images.data() + i * l.size;
    int64_t id = ids[i];
    // n ranges over 0..96 and forms the second half of the (name, n) key.
    int32_t n = static_cast<int32_t>(id % 97);
    std::memcpy(r + l.id, &id, 8);
    std::memcpy(r + l.n, &n, 4);
    // The name is "name" plus 12 digits, 16 characters and a terminator within the 21 bytes; 7919
    // shares no factor with 1000000, so id to name is one-to-one and the unique (name, n) index
    // never sees a duplicate, e.g. id 1 gives "name000000007919".
    std::snprintf(r + l.name, 21, "name%012lld", static_cast<long long>((id * 7919) % kRecords));
    // amount and at stay zero: the indexes never read them.
  }
  // The size must stay 1 << 16 to match the 0xFFFF mask used by every lookup loop.
  d.lookups.resize(1 << 16);
  for (int64_t& k : d.lookups) k = static_cast<int64_t>(rng() % kRecords);

  // mkdtemp replaces the XXXXXX in place; on failure the run aborts because the scheme file cannot
  // be written.
  char dir[] = "/tmp/tqtblbenchXXXXXX";
  if (!mkdtemp(dir)) std::abort();
  d.dir = dir;
  // A capture-less lambda converts to the plain function pointer atexit needs; it removes the
  // directory with the ini and load.db when the program exits.
  std::atexit([] { std::filesystem::remove_all(data().dir); });
  d.ini = d.dir + "/s.ini";
  // Scheme S has table R with unique index PK on id and table P with unique index NK on (name, n);
  // TblSet::open opens table index 0 as table and 1 as pair, matching the order R then P here.
  std::ofstream(d.ini) << "[dbscheme:S]\ntable=R\ntable=P\n"
                          "[table:S:R]\nfield=id,i8\nfield=n,i4\nfield=name,c20\nfield=amount,d18.6\n"
                          "field=at,t\nindex=PK,unique,id\n"
                          "[table:S:P]\nfield=id,i8\nfield=n,i4\nfield=name,c20\nfield=amount,d18.6\n"
                          "field=at,t\nindex=NK,unique,name,n\n";
}

// ---- The table library ----------------------------------------------------------------------

struct TblSet {
  TqDBScheme* scheme = nullptr;
  TqTblConnection* conn = nullptr;
  TqTblTable* table = nullptr;  // R, keyed by id
  TqTblTable* pair = nullptr;   // P, keyed by (name, n)

  // dbText follows the ":TQISAM:;" prefix: empty for the purely in-memory tables, a DB driver text
  // for the load benchmark; options are applied only when nonzero, and a false return may leave
  // handles open for close() to release.
  bool open(const std::string& dbText, uint32_t options = 0) {
    if (TqSchemeCreateSchemeFromIni2(&scheme, data().ini.c_str(), "S") != 0) return false;
    if (TqTBLOpenConnection(scheme, (":TQISAM:;" + dbText).c_str(), &conn) != 0) return false;
    if (options && TqTBLSetOptions(conn, options) != 0) return false;
    return TqTBLOpenTableByIndex(conn, 0, &table) == 0 && TqTBLOpenTableByIndex(conn, 1, &pair) == 0;
  }
  // All count inserts go into one transaction, and success is decided by the commit; the caller
  // picks R or P through t.
  bool fill(TqTblTable* t, size_t count) {
    if (TqTBLBeginTransaction(conn) != 0) return false;
    for (size_t i = 0; i < count; ++i)
      if (TqTBLInsertRecord(t, data().rec(i)) != 0) return false;
    return TqTBLCommit(conn) == 0;
  }
  // Releases tables, then connection, then scheme, and resets every pointer, so a second call
  // releases nothing.
  void close() {
    if (table) TqTBLCloseTable(table);
    if (pair) TqTBLCloseTable(pair);
    if (conn) TqTBLCloseConnection(conn);
    if (scheme) TqSchemeFreeScheme(scheme);
    *this = TblSet();
  }
};

// Filled once, shared by the lookup and walk benchmarks.
TblSet& filledTables() {
  // Built lazily by the first benchmark that calls this, outside its timed loop; both R and P
  // receive the whole data set, the run aborts on any failure, and the tables stay open until
  // exit.
  static TblSet t = [] {
    TblSet s;
    if (!s.open("") || !s.fill(s.table, kRecords) || !s.fill(s.pair, kRecords)) std::abort();
    return s;
  }();
  return t;
}

// Times filling a new store with the whole data set; opening and closing it are not timed.
template <class Store, class Open, class Fill>
void timeFill(benchmark::State& state, Open open, Fill fill) {
  // Store needs a default constructor and close(); each iteration gets a fresh store so every fill
  // starts empty, with open and close kept out of the timing by pausing.
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    if (!open(store)) {
      state.SkipWithError("open");
      return;
    }
    state.ResumeTiming();
    if (!fill(store)) state.SkipWithError("insert");
    state.PauseTiming();
    store.close();
    state.ResumeTiming();
  }
  // Reporting items as inserts lets the library print a per-record rate.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

void BM_Tbl_Insert(benchmark::State& state) {
  // Arg(1) keeps the rollback log (options 0), Arg(0) sets TBL_OPTION_NO_TRANSACTION_LOG; these
  // args give the names BM_Tbl_Insert/1 and /0 that the summary looks up.
  const uint32_t options = state.range(0) ? 0 : TBL_OPTION_NO_TRANSACTION_LOG;
  timeFill<TblSet>(
      state, [options](TblSet& s) { return s.open("", options); },
      [](TblSet& s) { return s.fill(s.table, kRecords); });
}

// The key goes into the id field of a full record buffer, and TqTBLGetRec fills the same buffer
// with the found record through index 0, the id key.
void BM_Tbl_GetRec(benchmark::State& state) {
  TqTblTable* t = filledTables().table;
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    int64_t key = data().lookups[i++ & 0xFFFF];
    std::memcpy(buffer.data() + layout().id, &key, 8);
    if (TqTBLGetRec(t, 0, buffer.data()) != 0) state.SkipWithError("GetRec");
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_Tbl_GetRecPtr(benchmark::State& state) {
  // GetRecPtr is reached through the ISAM table class, which relies on the connection having been
  // opened with the ":TQISAM:" prefix in TblSet::open.
  auto* t = static_cast<TqISAMTblTable*>(filledTables().table);
  std::vector<char> key(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(key.data() + layout().id, &data().lookups[i++ & 0xFFFF], 8);
    void* p = nullptr;
    // p receives a pointer to the stored record, so unlike BM_Tbl_GetRec no record bytes are
    // copied.
    if (t->GetRecPtr(0, key.data(), &p) != 0) state.SkipWithError("GetRecPtr");
    benchmark::DoNotOptimize(p);
  }
}

// Enumeration callback: adds each record's n to the int64_t passed as user data, so the walk does
// observable work comparable to the reference loops.
uint32_t sumN(uint32_t, void* record, void* user) {
  *static_cast<int64_t*>(user) += nOf(static_cast<const char*>(record));
  return 0;
}

// from and to carry lo and hi in their id fields as the range bounds on index 0; the btree and
// SQLite counterparts treat both bounds as inclusive, giving 1000 records per iteration.
void BM_Tbl_Range1000(benchmark::State& state) {
  TqTblTable* t = filledTables().table;
  std::vector<char> from(layout().size, 0), to(layout().size, 0);
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    int64_t lo = data().lookups[i++ & 0xFFFF] % static_cast<int64_t>(kRecords - kRange);
    int64_t hi = lo + static_cast<int64_t>(kRange) - 1;
    std::memcpy(from.data() + layout().id, &lo, 8);
    std::memcpy(to.data() + layout().id, &hi, 8);
    if (TqTBLEnumRecs(t, 0, 0, from.data(), to.data(), sumN, &sum) != 0) state.SkipWithError("EnumRecs");
  }
  // sum accumulates over all iterations and is only consumed here to keep the enumeration from
  // being optimised away.
  benchmark::DoNotOptimize(sum);
}

void BM_Tbl_FullWalk(benchmark::State& state) {
  TqTblTable* t = filledTables().table;
  int64_t sum = 0;
  for (auto _ : state)
    if (TqTBLEnumRecs(t, 0, 0, nullptr, nullptr, sumN, &sum) != 0) state.SkipWithError("EnumRecs");
  benchmark::DoNotOptimize(sum);
}

// The i-th lookup's (name, n) key, written into a record buffer: the key of the record at a
// random position, so it exists.
void pairKey(size_t i, char* buffer) {
  // The lookup id is used as a position into the images, not as an id.
  const char* r = data().rec(static_cast<size_t>(data().lookups[i & 0xFFFF]));
  // 21 bytes covers the 20 name characters and the terminator written by snprintf.
  std::memcpy(buffer + layout().name, r + layout().name, 21);
  std::memcpy(buffer + layout().n, r + layout().n, 4);
}

// Same as BM_Tbl_GetRec but on table P, whose index 0 is the (name, n) key, so the probe buffer
// carries only name and n.
void BM_Tbl_GetRecPair(benchmark::State& state) {
  TqTblTable* t = filledTables().pair;
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    pairKey(i++, buffer.data());
    if (TqTBLGetRec(t, 0, buffer.data()) != 0) state.SkipWithError("GetRec");
    benchmark::DoNotOptimize(buffer.data());
  }
}

// ---- absl B+ trees over the same records -----------------------------------------------------

// The records live in one array, as the table's storage keeps them in blocks.
struct BtreeSet {
  // A copy of all images; byId points into it, and since storage is never resized, those pointers
  // stay valid, including after the lambda in filledBtree moves the vector out.
  std::vector<char> storage;
  absl::btree_map<int64_t, const char*> byId;
};

BtreeSet& filledBtree() {
  static BtreeSet b = [] {
    BtreeSet s;
    s.storage = data().images;
    for (size_t i = 0; i < kRecords; ++i) {
      const char* r = s.storage.data() + i * layout().size;
      s.byId.emplace(idOf(r), r);
    }
    return s;
  }();
  return b;
}

// Orders records by name, comparing up to the terminator within 21 bytes, then by n, the same key
// as index NK; records with equal keys compare equal, which the unique names rule out.
struct PairLess {
  bool operator()(const char* a, const char* b) const {
    int c = std::strncmp(a + layout().name, b + layout().name, 21);
    if (c != 0) return c < 0;
    return nOf(a) < nOf(b);
  }
};

// The pointers refer to filledBtree's storage, so that map is built first and both share one copy
// of the records.
absl::btree_set<const char*, PairLess>& filledPairBtree() {
  static absl::btree_set<const char*, PairLess> s = [] {
    absl::btree_set<const char*, PairLess> set;
    const std::vector<char>& storage = filledBtree().storage;
    for (size_t i = 0; i < kRecords; ++i) set.insert(storage.data() + i * layout().size);
    return set;
  }();
  return s;
}

// reserve makes the vector allocate once, so the pointer storage.data()+i*size taken after each
// append stays valid for the rest of the loop.
void BM_Btree_Insert(benchmark::State& state) {
  const size_t size = layout().size;
  for (auto _ : state) {
    std::vector<char> storage;
    absl::btree_map<int64_t, const char*> map;
    storage.reserve(kRecords * size);
    for (size_t i = 0; i < kRecords; ++i) {
      const char* r = data().rec(i);
      storage.insert(storage.end(), r, r + size);
      map.emplace(idOf(r), storage.data() + i * size);
    }
    benchmark::DoNotOptimize(map.size());
    // Freeing the map and the copied records is kept out of the timing, just as closing is in
    // timeFill.
    state.PauseTiming();
    map.clear();
    storage = std::vector<char>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
}

// Copies the whole record into a buffer after the find, matching the copy TqTBLGetRec makes.
void BM_Btree_GetRec(benchmark::State& state) {
  auto& map = filledBtree().byId;
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(data().lookups[i++ & 0xFFFF]);
    if (it == map.end()) state.SkipWithError("find");
    std::memcpy(buffer.data(), it->second, layout().size);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// Stops at the pointer, matching GetRecPtr.
void BM_Btree_GetRecPtr(benchmark::State& state) {
  auto& map = filledBtree().byId;
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(data().lookups[i++ & 0xFFFF]);
    if (it == map.end()) state.SkipWithError("find");
    benchmark::DoNotOptimize(it->second);
  }
}

void BM_Btree_Range1000(benchmark::State& state) {
  auto& map = filledBtree().byId;
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    int64_t lo = data().lookups[i++ & 0xFFFF] % static_cast<int64_t>(kRecords - kRange);
    int64_t hi = lo + static_cast<int64_t>(kRange) - 1;
    // Starts at the first id not below lo and stops past hi; since ids are dense this visits
    // exactly kRange entries.
    for (auto it = map.lower_bound(lo); it != map.end() && it->first <= hi; ++it) sum += nOf(it->second);
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Btree_FullWalk(benchmark::State& state) {
  auto& map = filledBtree().byId;
  int64_t sum = 0;
  for (auto _ : state)
    for (const auto& [id, r] : map) sum += nOf(r);
  benchmark::DoNotOptimize(sum);
}

// The buffer serves first as a probe record for PairLess and is then overwritten with the found
// record, as TqTBLGetRec reuses its buffer.
void BM_Btree_GetRecPair(benchmark::State& state) {
  auto& set = filledPairBtree();
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    pairKey(i++, buffer.data());
    auto it = set.find(buffer.data());
    if (it == set.end()) state.SkipWithError("find");
    std::memcpy(buffer.data(), *it, layout().size);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// ---- In-memory SQLite through prepared statements --------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* byId = nullptr;
  sqlite3_stmt* range = nullptr;
  sqlite3_stmt* all = nullptr;
  sqlite3_stmt* byPair = nullptr;

  // Opens a private in-memory database with unique indexes on id and (name, n), and prepares every
  // statement once so each benchmark only rebinds, steps and resets; amount and at are stored as
  // raw bytes.
  bool open() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return false;
    const char* ddl =
        "CREATE TABLE r (id INTEGER NOT NULL, n INTEGER NOT NULL, name TEXT NOT NULL, amount BLOB, at BLOB);"
        "CREATE UNIQUE INDEX r_id ON r (id); CREATE UNIQUE INDEX r_pair ON r (name, n);";
    return sqlite3_exec(db, ddl, nullptr, nullptr, nullptr) == SQLITE_OK &&
           prepare("INSERT INTO r VALUES (?, ?, ?, ?, ?)", &insert) &&
           prepare("SELECT id, n, name, amount, at FROM r WHERE id = ?", &byId) &&
           prepare("SELECT n FROM r WHERE id BETWEEN ? AND ? ORDER BY id", &range) &&
           prepare("SELECT n FROM r ORDER BY id", &all) &&
           prepare("SELECT id, n, name, amount, at FROM r WHERE name = ? AND n = ?", &byPair);
  }
  bool prepare(const char* sql, sqlite3_stmt** out) {
    // A length of -1 makes SQLite read the SQL up to its terminator.
    return sqlite3_prepare_v2(db, sql, -1, out, nullptr) == SQLITE_OK;
  }
  bool fill() {
    const Layout& l = layout();
    // BEGIN and COMMIT wrap all inserts in one transaction, as TblSet::fill does.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < kRecords; ++i) {
      const char* r = data().rec(i);
      sqlite3_bind_int64(insert, 1, idOf(r));
      sqlite3_bind_int(insert, 2, nOf(r));
      // SQLITE_STATIC is used because the images in data() outlive every step.
      sqlite3_bind_text(insert, 3, r + l.name, -1, SQLITE_STATIC);
      // The amount blob spans from its offset up to the at offset, so it includes any padding
      // between the two fields.
      sqlite3_bind_blob(insert, 4, r + l.amount, static_cast<int>(l.at - l.amount), SQLITE_STATIC);
      sqlite3_bind_blob(insert, 5, r + l.at, 10, SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) return false;
      // The reset lets the statement run again; the bound values are replaced on the next
      // iteration.
      sqlite3_reset(insert);
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The selected row copied into a record buffer, as GetRec copies it.
  static void copyRow(sqlite3_stmt* s, char* out) {
    // Columns are read by position in the SELECT order id, n, name, amount, at.
    const Layout& l = layout();
    int64_t id = sqlite3_column_int64(s, 0);
    int32_t n = sqlite3_column_int(s, 1);
    std::memcpy(out + l.id, &id, 8);
    std::memcpy(out + l.n, &n, 4);
    // The + 1 copies the text's terminator as well, since the column length counts only the
    // characters.
    std::memcpy(out + l.name, sqlite3_column_text(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)) + 1);
    std::memcpy(out + l.amount, sqlite3_column_blob(s, 3), static_cast<size_t>(sqlite3_column_bytes(s, 3)));
    std::memcpy(out + l.at, sqlite3_column_blob(s, 4), static_cast<size_t>(sqlite3_column_bytes(s, 4)));
  }
  void close() {
    // sqlite3_finalize on a null statement does nothing, so a partly prepared set is released
    // correctly; the reset to defaults makes a second close do nothing.
    for (sqlite3_stmt* s : {insert, byId, range, all, byPair}) sqlite3_finalize(s);
    sqlite3_close(db);
    *this = Sqlite();
  }
};

Sqlite& filledSqlite() {
  // Built once by the first SQLite lookup or walk benchmark, outside its timing, aborting on
  // failure, and never closed.
  static Sqlite s = [] {
    Sqlite q;
    if (!q.open() || !q.fill()) std::abort();
    return q;
  }();
  return s;
}

void BM_Sqlite_Insert(benchmark::State& state) {
  // Each iteration opens a fresh in-memory database and prepares its statements untimed, then
  // times the single-transaction fill.
  timeFill<Sqlite>(
      state, [](Sqlite& q) { return q.open(); }, [](Sqlite& q) { return q.fill(); });
}

void BM_Sqlite_GetRec(benchmark::State& state) {
  sqlite3_stmt* s = filledSqlite().byId;
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, data().lookups[i++ & 0xFFFF]);
    // sqlite3_step must return SQLITE_ROW since every lookup id exists; the reset after the copy
    // is needed before the statement can be rebound.
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("step");
    Sqlite::copyRow(s, buffer.data());
    sqlite3_reset(s);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// BETWEEN includes both ends, and ORDER BY id makes SQLite walk rows in key order as the other
// sides do.
void BM_Sqlite_Range1000(benchmark::State& state) {
  sqlite3_stmt* s = filledSqlite().range;
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    int64_t lo = data().lookups[i++ & 0xFFFF] % static_cast<int64_t>(kRecords - kRange);
    sqlite3_bind_int64(s, 1, lo);
    sqlite3_bind_int64(s, 2, lo + static_cast<int64_t>(kRange) - 1);
    while (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int(s, 0);
    sqlite3_reset(s);
  }
  benchmark::DoNotOptimize(sum);
}

void BM_Sqlite_FullWalk(benchmark::State& state) {
  sqlite3_stmt* s = filledSqlite().all;
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int(s, 0);
    sqlite3_reset(s);
  }
  benchmark::DoNotOptimize(sum);
}

// The name text is bound straight from the image with SQLITE_STATIC, without the probe buffer the
// other sides fill through pairKey.
void BM_Sqlite_GetRecPair(benchmark::State& state) {
  sqlite3_stmt* s = filledSqlite().byPair;
  std::vector<char> buffer(layout().size, 0);
  size_t i = 0;
  for (auto _ : state) {
    const char* r = data().rec(static_cast<size_t>(data().lookups[i++ & 0xFFFF]));
    sqlite3_bind_text(s, 1, r + layout().name, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 2, nOf(r));
    if (sqlite3_step(s) != SQLITE_ROW) state.SkipWithError("step");
    Sqlite::copyRow(s, buffer.data());
    sqlite3_reset(s);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// ---- Load from a SQLite file through the DB library ------------------------------------------

// The file is read through the SQLite3 driver where it is built, else through the ODBC driver
// (named by its library path, so the run needs no odbcinst.ini entry).
std::string loadDbText() {
  // Computed once: a probe connection with no scheme decides whether the SQLite3 driver is
  // available; it is freed at once, and only the chosen text is kept.
  static std::string text = [] {
    const std::string file = data().dir + "/load.db";
    std::string sqlite = "TqDBSQLite3;;" + file;
    TqDBConnection* probe = nullptr;
    if (TqDBOpenConnection(nullptr, sqlite.c_str(), &probe) == 0) {
      TqDBFreeConnection(probe);
      return sqlite;
    }
    return "TqDBODBC;;DRIVER=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;Database=" + file;
  }();
  return text;
}

bool makeLoadFile() {
  // The static makes the file get written once per run; later calls, from either load benchmark,
  // return the first result.
  static int made = [] {
    sqlite3* db = nullptr;
    std::string path = data().dir + "/load.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
    // amount and at are text columns, so the load has to convert them into the record's decimal
    // and time fields; BEGIN opens the transaction that the COMMIT below closes.
    sqlite3_exec(db,
                 "CREATE TABLE R (id INTEGER NOT NULL, n INTEGER NOT NULL, name VARCHAR(20) NOT NULL, "
                 "amount VARCHAR(24) NOT NULL, at VARCHAR(23) NOT NULL); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO R VALUES (?, ?, ?, ?, '2024-06-11 12:34:56.789')", -1, &ins, nullptr);
    for (size_t i = 0; i < kLoadRows; ++i) {
      const char* r = data().rec(i);
      sqlite3_bind_int64(ins, 1, idOf(r));
      sqlite3_bind_int(ins, 2, nOf(r));
      sqlite3_bind_text(ins, 3, r + layout().name, -1, SQLITE_STATIC);
      char amount[32];
      // Integer part id/1000 and six fractional digits (id%1000)*1000, e.g. id 123456 gives
      // "123.456000".
      std::snprintf(amount, sizeof amount, "%lld.%06lld", static_cast<long long>(idOf(r) / 1000),
                    static_cast<long long>(idOf(r) % 1000 * 1000));
      // SQLITE_TRANSIENT makes SQLite copy the text, since amount is a stack buffer overwritten by
      // the next row.
      sqlite3_bind_text(ins, 4, amount, -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    // Only the commit's result decides success; the individual inserts are not checked.
    int ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  }();
  return made != 0;
}

// The table set is opened with the DB driver text, so TqTBLLoadTable fills R from the file's table
// R; it is registered with one iteration, and the record count is checked against kLoadRows after
// the loop.
void BM_Tbl_LoadTable(benchmark::State& state) {
  if (!makeLoadFile()) {
    state.SkipWithError("load file");
    return;
  }
  TblSet s;
  if (!s.open(loadDbText())) {
    state.SkipWithError("open");
    return;
  }
  for (auto _ : state) {
    TqErr rc = TqTBLLoadTable(s.table);
    if (rc != 0) {
      state.SkipWithError(("TqTBLLoadTable " + std::to_string(rc)).c_str());
      break;
    }
  }
  uint64_t count = 0;
  TqTBLGetRecsCount(s.table, &count);
  if (count != kLoadRows) state.SkipWithError("row count");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoadRows));
  s.close();
}

// The same rows through TqDB alone: open a DB connection, fetch every row and copy its fields
// into a record buffer, as the load does before its inserts.
void BM_TqDB_ReadTable(benchmark::State& state) {
  if (!makeLoadFile()) {
    state.SkipWithError("load file");
    return;
  }
  TqDBScheme* scheme = nullptr;
  TqDBTableScheme* ts = nullptr;
  if (TqSchemeCreateSchemeFromIni2(&scheme, data().ini.c_str(), "S") != 0 ||
      TqSchemeGetTableByIndex(scheme, 0, &ts) != 0) {
    state.SkipWithError("scheme");
    return;
  }
  const Layout& l = layout();
  const size_t offsets[] = {l.id, l.n, l.name, l.amount, l.at};
  // Field sizes are taken from offset differences, so each buffer size includes the padding up to
  // the next field.
  const size_t sizes[] = {8, 4, l.amount - l.name, l.at - l.amount, l.size - l.at};
  std::vector<char> buffer(l.size, 0);
  for (auto _ : state) {
    TqDBConnection* db = nullptr;
    TqDBTable* t = nullptr;
    TqDBRecordset* rows = nullptr;
    // Each iteration opens its own connection, table and recordset, and frees them before the
    // result is checked.
    TqErr rc = TqDBOpenConnection(scheme, loadDbText().c_str(), &db);
    if (rc == 0) rc = TqDBOpenTable(db, ts, &t);
    if (rc == 0) rc = TqDBTableToRecordset(t, nullptr, nullptr, &rows);
    size_t n = 0;
    // The loop ends on the first nonzero code; a complete read ends with TQERR_DB_EOF after
    // exactly kLoadRows rows.
    while (rc == 0 && (rc = TqDBRecordsetFetchNext(rows)) == 0) {
      TqDBRecord* row = nullptr;
      rc = TqDBGetRecordFromRecordset(rows, &row);
      // Fields 0 to 4 are fetched in scheme order id, n, name, amount, at, which matches the
      // offsets and sizes arrays.
      for (uint32_t f = 0; rc == 0 && f < 5; ++f) {
        // size is passed by address, so it is reloaded from sizes before every call.
        size_t size = sizes[f];
        rc = TqRecordGetFieldByIndex(row, f, buffer.data() + offsets[f], &size);
      }
      TqRecordFree(row);
      ++n;
    }
    if (rows) TqDBFreeRecordset(rows);
    if (t) TqDBCloseTable(t);
    if (db) TqDBFreeConnection(db);
    if (rc != TQERR_DB_EOF || n != kLoadRows) {
      state.SkipWithError(("TqDB read " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLoadRows));
  // The table scheme obtained by index is freed on its own before the scheme that produced it.
  TqSchemeFreeTableScheme(ts);
  TqSchemeFreeScheme(scheme);
}

// One iteration each for the inserts and loads, since one run of each already covers a million or
// a hundred thousand records; the lookup and walk benchmarks let the library choose counts.
BENCHMARK(BM_Tbl_Insert)->Arg(1)->Arg(0)->Iterations(1);
BENCHMARK(BM_Btree_Insert)->Iterations(1);
BENCHMARK(BM_Sqlite_Insert)->Iterations(1);
BENCHMARK(BM_Tbl_GetRec);
BENCHMARK(BM_Tbl_GetRecPtr);
BENCHMARK(BM_Btree_GetRec);
BENCHMARK(BM_Btree_GetRecPtr);
BENCHMARK(BM_Sqlite_GetRec);
BENCHMARK(BM_Tbl_Range1000);
BENCHMARK(BM_Btree_Range1000);
BENCHMARK(BM_Sqlite_Range1000);
BENCHMARK(BM_Tbl_FullWalk);
BENCHMARK(BM_Btree_FullWalk);
BENCHMARK(BM_Sqlite_FullWalk);
BENCHMARK(BM_Tbl_GetRecPair);
BENCHMARK(BM_Btree_GetRecPair);
BENCHMARK(BM_Sqlite_GetRecPair);
BENCHMARK(BM_Tbl_LoadTable)->Iterations(1);
BENCHMARK(BM_TqDB_ReadTable)->Iterations(1);

class TblReporter : public tqbench::BenchReporter {
 public:
  void printSummary() override {
    // A ratio of at most 0.2 against SQLite is the "at least 5x faster" goal.
    std::printf("\nTable library time / reference time (medians; spread of each side). Goal for the i8 key: "
                "at most 1.5 against btree_map, at most 0.2 against in-memory SQLite\n");
    // Each name must match a registered benchmark name, including the /1 and /0 argument suffixes
    // of BM_Tbl_Insert.
    struct Row {
      const char* what;
      const char* ours;
      const char* btree;
      const char* sqlite;
    } rows[] = {
        {"1M inserts, log on", "BM_Tbl_Insert/1", "BM_Btree_Insert", "BM_Sqlite_Insert"},
        {"1M inserts, log off", "BM_Tbl_Insert/0", "BM_Btree_Insert", "BM_Sqlite_Insert"},
        {"lookup, TqTBLGetRec", "BM_Tbl_GetRec", "BM_Btree_GetRec", "BM_Sqlite_GetRec"},
        {"lookup, GetRecPtr", "BM_Tbl_GetRecPtr", "BM_Btree_GetRecPtr", "BM_Sqlite_GetRec"},
        {"1000-record range", "BM_Tbl_Range1000", "BM_Btree_Range1000", "BM_Sqlite_Range1000"},
        {"full walk", "BM_Tbl_FullWalk", "BM_Btree_FullWalk", "BM_Sqlite_FullWalk"},
        {"lookup, (c20, i4) key", "BM_Tbl_GetRecPair", "BM_Btree_GetRecPair", "BM_Sqlite_GetRecPair"},
    };
    for (const Row& r : rows) {
      const tqbench::Figure ours = time(r.ours), btree = time(r.btree), sqlite = time(r.sqlite);
      // A row is skipped when the library's own figure is missing; a missing reference prints a
      // ratio of 0.
      if (!ours.valid()) continue;
      std::printf("  %-22s %14.1f ns  vs btree %5.2f  vs SQLite %5.3f  (%s, %s, %s)\n", r.what, ours.median,
                  btree.valid() ? ours.median / btree.median : 0.0, sqlite.valid() ? ours.median / sqlite.median : 0.0,
                  spread(ours).c_str(), spread(btree).c_str(), spread(sqlite).c_str());
    }
    const tqbench::Figure load = time("BM_Tbl_LoadTable"), read = time("BM_TqDB_ReadTable");
    if (load.valid() && read.valid())
      std::printf("  %-22s %12.1f ms  vs reading through TqDB alone %5.2f  (%s, %s)\n", "100k-row load",
                  load.median / 1e6, load.median / read.median, spread(load).c_str(), spread(read).c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  TblReporter reporter;
  // makeDataSet is passed as the setup hook, so the data set exists before any benchmark reads
  // data().
  return tqbench::runBenchmarks(argc, argv, reporter, makeDataSet);
}
