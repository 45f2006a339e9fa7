// The per-connection stores of SQL hints and execution thresholds that drivers keep through
// the Prv helpers. Neither has a lock: a program changes them while no other thread uses the
// connection.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TqDB.h"
#include "common/db_driver.h"

// Hint texts indexed by hint number. A new store holds only the empty hint 0, so PrvSetHint
// rejects numbers 1..3 until PrvLoadHintsFromIni has grown the store to four entries.
struct TqDBHints {
  std::vector<std::string> texts{std::string()};  // hint 0 is always empty
};

struct TqDBThresholds {
  // Threshold values in microseconds, indexed by threshold number; both start at 0.
  uint64_t values[2] = {0, 0};  // [0] exec_total, [1] exec_per_record, microseconds
};

TQDB_API TqErr PrvCreateHintsHandle(TqDBHints** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = new (std::nothrow) TqDBHints;
  // When allocation fails, *out is left null and the caller gets NO_MEMORY.
  return *out ? 0 : TQERR_COMMON_NO_MEMORY;
}

TQDB_API TqErr PrvFreeHintsHandle(TqDBHints* hints) {
  if (!hints) return TQERR_COMMON_WRONG_ARGUMENTS;
  delete hints;
  return 0;
}

TQDB_API TqErr PrvLoadHintsFromIni(TqDBHints* hints, CIniImpl* ini) {
  if (!hints || !ini) return TQERR_COMMON_WRONG_ARGUMENTS;
  try {
    // Resetting to the single empty entry first makes a repeated load replace hints 1..3 instead
    // of appending after them.
    hints->texts.assign(1, std::string());
    for (int n = 1; n <= 3; ++n) {
      // Builds the keys "HINT1", "HINT2" and "HINT3" from the digit n.
      char key[] = {'H', 'I', 'N', 'T', static_cast<char>('0' + n), '\0'};
      char value[256] = {};
      TqIniCustGetStr(ini, value, sizeof value, "tqdb:hints", key, "");
      hints->texts.emplace_back(value);
    }
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TQDB_API TqErr PrvGetHint(TqDBHints* hints, uint32_t number, char* buffer, size_t* size) {
  if (!hints || !buffer || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  const char* text = number < hints->texts.size() ? hints->texts[number].c_str() : "";
  // Counts the terminator, so a hint of 8 characters needs 9 bytes.
  size_t needed = std::strlen(text) + 1;
  size_t given = *size;
  *size = needed;
  if (given < needed) return TQERR_COMMON_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, needed);
  return 0;
}

TQDB_API TqErr PrvSetHint(TqDBHints* hints, uint32_t number, const char* text) {
  if (!hints || !text) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Only existing entries can be replaced; this call never grows the store.
  if (number >= hints->texts.size()) return TQERR_DB_NO_SUCH_ITEM;
  try {
    hints->texts[number] = text;
  } catch (const std::bad_alloc&) {
    return TQERR_COMMON_NO_MEMORY;
  }
  return 0;
}

TQDB_API TqErr PrvCreateThresholdsHandle(TqDBThresholds** out) {
  if (!out) return TQERR_COMMON_WRONG_ARGUMENTS;
  *out = new (std::nothrow) TqDBThresholds;
  return *out ? 0 : TQERR_COMMON_NO_MEMORY;
}

TQDB_API TqErr PrvFreeThresholdsHandle(TqDBThresholds* thresholds) {
  if (!thresholds) return TQERR_COMMON_WRONG_ARGUMENTS;
  delete thresholds;
  return 0;
}

TQDB_API TqErr PrvLoadThresholdsFromIni(TqDBThresholds* thresholds, CIniImpl* ini) {
  if (!thresholds || !ini) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Read as signed 32-bit values and widened with their sign.
  thresholds->values[0] = static_cast<uint64_t>(static_cast<int64_t>(
      TqIniCustGetInt(ini, "tqdb:options", "exec_total_threshold", 0)));
  thresholds->values[1] = static_cast<uint64_t>(static_cast<int64_t>(
      TqIniCustGetInt(ini, "tqdb:options", "exec_per_record_threshold", 0)));
  return 0;
}

TQDB_API TqErr PrvGetThresholdValue(TqDBThresholds* thresholds, uint32_t number,
                                    uint64_t* value) {
  if (!thresholds || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Unlike PrvGetHint, which answers an empty text for an unknown number, an out-of-range
  // threshold number here is an error.
  if (number >= 2) return TQERR_DB_NO_SUCH_ITEM;
  *value = thresholds->values[number];
  return 0;
}
