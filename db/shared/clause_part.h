// A WHERE, ORDER BY or SET clause of a DB connection (CClausePart): a copy of its text and
// nothing more; the part does not record its kind. Reference counted; the last Release frees
// it.
#pragma once

#include <string>

#include "common/db_driver.h"
#include "common/rc.h"

namespace tq {
namespace db {

class CClausePart final : public tq::RefCounted<TqDBClausePart> {
 public:
  explicit CClausePart(const char* text) : text_(text ? text : "") {}
  // *size in = buffer size, out = length + 1; 7 when the buffer is missing or smaller.
  TqErr GetText(char* buffer, size_t* size) override;

 private:
  const std::string text_;
};

// A new part with a copy of the text: 2 for a null out pointer, 1 when memory runs out.
TqErr CreateClausePart(const char* text, TqDBClausePart** out);

}  // namespace db
}  // namespace tq
