// The built-in operations of the filter VM: FIELD, EMPTY and NULL on the record being
// filtered, FIRM on an address, SUBSTR on a text and CHECK on a compiled ACL.
#include <cstring>

#include "common/bytes.h"
#include "sysext/vm/byte_code.h"
#include "sysext/vm/executor.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

namespace {

// FIELD checks names against this less 2, EMPTY against this less 1.
constexpr size_t kFieldName = 64;   // FIELD copies the name into 64 bytes and adds a NUL
constexpr size_t kNodeName = 1025;  // FIRM's buffer for the node name
// FieldBuffer keeps fields of at most this many bytes in its inline array and puts larger ones on
// the heap.
constexpr size_t kLocalField = 256; // field values up to this size are read on the stack

// Gathers what one builtin run needs: the program whose stack it uses, the opcode's address with
// the code start for positioned errors, and the message for every error it raises.
class Builtin {
 public:
  Builtin(CVmProgram& program, const uint8_t* at, const uint8_t* start, const char* message)
      : p_(program), at_(at), start_(start), message_(message) {}

  // A positioned error adds the opcode's offset within the code to the logged line, for example
  // "byte code offset 34".
  [[noreturn]] void fail(TqErr code, bool positioned) const {
    if (positioned) raise(code, message_, at_, start_);
    raise(code, message_);
  }

  // An empty stack raises STACK_UNDERFLOW with the message "pop" instead of the opcode's message.
  VariantPtr pop() {
    VariantPtr v = p_.pop();
    if (!v) raise(TQERR_VM_STACK_UNDERFLOW, "pop");
    return v;
  }
  // Pops a value of one of the kinds (the second may be 0 for none), with position.
  VariantPtr pop(uint32_t kind, uint32_t other = 0) {
    // The kind is checked only after the pop, so a wrong kind has already taken the value off the
    // stack.
    VariantPtr v = pop();
    if (v->type != kind && (other == 0 || v->type != other))
      fail(TQERR_VM_WRONG_VARIABLE_TYPE, true);
    return v;
  }

  // The NUL-terminated text of a string value; a text without its NUL (possible through
  // type text "c") is copied into holder first.
  const char* text(const TqVMVariant& v, platform::AreaString& holder) const {
    const char* t = v.v.str.text;
    uint64_t n = v.v.str.length;
    // The stored text is used directly only when its last counted byte is a NUL. A null or empty
    // text becomes holder's empty string.
    if (t && n && t[n - 1] == 0) return t;
    holder.assign(t ? t : "", t ? n : 0);
    return holder.c_str();
  }

  void push(VariantPtr v) { p_.push(std::move(v)); }

 private:
  CVmProgram& p_;
  const uint8_t* at_;
  const uint8_t* start_;
  const char* message_;
};

// Gives the byte size of a field's type letter with its size and scale. It returns 0 for a letter
// outside 'a'..'z' or when the type library rejects it.
size_t byteSizeOf(const FieldInfo& info) {
  char letter = info.type[0];
  if (letter < 'a' || letter > 'z') return 0;
  size_t size = 0, align = 0;
  if (TqSysTypeGetSizeAndAlign(letter, info.size, static_cast<size_t>(info.scale), &size, &align))
    return 0;
  return size;
}

// The scheme's description of a record's field, remembered per opcode and table scheme;
// failures carry the position.
const CVmProgram::FieldSite& fieldOf(Builtin& op, CVmProgram& program, const uint8_t* at,
                                     TqDBRecord* record, const TqVMVariant& name, size_t maxName) {
  // The constant's length counts its NUL.
  if (name.v.str.length == 0 || name.v.str.length - 1 > maxName ||
      name.v.str.text[name.v.str.length - 1] != 0)
    op.fail(TQERR_COMMON_WRONG_ARGUMENTS, true);
  // Each lookup gets its own scheme reference. A cache hit releases it, and a new site keeps it.
  TqDBTableScheme* table = nullptr;
  if (TqErr rc = TqRecordGetSchemeFromRecord(record, &table)) op.fail(rc, true);
  // A site matches only on all three: the same opcode address, the same table scheme and the same
  // name. The same FIELD run on records of another table therefore adds a second site.
  for (const CVmProgram::FieldSite& f : program.fieldSites) {
    if (f.site == at && f.table == table && std::strcmp(f.info.name, name.v.str.text) == 0) {
      TqSchemeFreeTableScheme(table);
      return f;
    }
  }
  // The field's info and byte size are resolved once and reused on later runs of this opcode.
  CVmProgram::FieldSite fresh{at, table, {}, 0};
  if (TqErr rc = TqSchemeGetFieldInfoByName(table, name.v.str.text, &fresh.info)) {
    TqSchemeFreeTableScheme(table);
    op.fail(rc, true);
  }
  fresh.byteSize = byteSizeOf(fresh.info);
  try {
    program.fieldSites.push_back(fresh);  // keeps the reference
  } catch (...) {
    TqSchemeFreeTableScheme(table);
    throw;
  }
  // The returned reference stays valid only until fieldSites grows again.
  return program.fieldSites.back();
}

uint16_t decimalType(const FieldInfo& info) { return TQBCDII_TYPE(info.size, info.scale); }

// The type's empty value over size bytes; false for a letter without one.
bool writeEmpty(const FieldInfo& info, uint8_t* buffer, size_t size) {
  // Zeroing first makes the integer, character and float letters' empty value all zero bytes.
  // Decimals and times are then overwritten with their own encoding.
  std::memset(buffer, 0, size);
  switch (info.type[0]) {
    case 'a': case 'b': case 'c': case 'i': case 'u': case 'w': case 'z': return true;
    case 'f': return true;  // 0.0 is all zero bytes
    case 'd':
    case 's': {
      TqBCDII zero;
      TqBCDIIInit(&zero, decimalType(info));
      TqBCDIISetZero(&zero);
      std::memcpy(buffer, &zero, size < sizeof zero ? size : sizeof zero);
      return true;
    }
    case 't': {
      TqTIME null;
      TqTimeSetNULL(&null);
      std::memcpy(buffer, &null, size < sizeof null ? size : sizeof null);
      return true;
    }
    default: return false;
  }
}

// A buffer of a field's size, on the stack when small.
class FieldBuffer {
 public:
  // Sizes above kLocalField bytes use heap_, and the rest use local_. data() chooses by the same
  // test.
  explicit FieldBuffer(size_t size) : size_(size) {
    if (size > sizeof local_) heap_.resize(size);
  }
  uint8_t* data() { return size_ > sizeof local_ ? heap_.data() : local_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  alignas(8) uint8_t local_[kLocalField];
  platform::AreaVector<uint8_t> heap_;
};

// Copies n bytes into a new STRING whose counted length includes a terminating NUL, for example
// "FRM" with n 3 gives length 4.
VariantPtr ownedString(const char* data, size_t n) {
  // n bytes and a NUL: length n + 1.
  VariantPtr v = variantFromText(TQVM_TYPE_STRING, data, n + 1);
  // Writes the NUL itself, since the n source bytes need not end in one.
  const_cast<char*>(v->v.str.text)[n] = 0;
  return v;
}

// Pops the field name, then the record, reads the field into a buffer of the scheme's size, and
// pushes a variant by type letter. A null field yields the type's empty value instead of failing.
void field(Builtin& op, CVmProgram& program, const uint8_t* at) {
  VariantPtr name = op.pop(TQVM_TYPE_STRREF);
  VariantPtr rec = op.pop(TQVM_TYPE_RECORD);
  // Names of up to 62 bytes pass, which means a constant length of at most 63 with its NUL.
  const CVmProgram::FieldSite& site = fieldOf(op, program, at, rec->v.record, *name, kFieldName - 2);
  const FieldInfo& info = site.info;
  FieldBuffer buffer(site.byteSize);
  size_t size = buffer.size();
  int isNull = 0;
  if (TqErr rc = TqRecordGetFieldByIndexEx(rec->v.record, info.index, buffer.data(), &size, &isNull))
    op.fail(rc, false);
  if (isNull) {
    // The read may have changed size, so the empty value is written over the full field width.
    size = buffer.size();
    if (!writeEmpty(info, buffer.data(), size)) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
  }
  const uint8_t* b = buffer.data();
  VariantPtr v;
  char letter = info.type[0];
  switch (letter) {
    case 'a':
      if (size != 1) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
      // A zero byte gives the empty text, and any other byte gives a one-character text.
      v = ownedString(reinterpret_cast<const char*>(b), b[0] ? 1 : 0);
      break;
    case 'c':
      // Stops at the first NUL within the field. For example "hello" in a c10 field gives 5 bytes
      // plus the added NUL.
      v = ownedString(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), size));
      break;
    case 'd':
    case 's': {
      TqBCDII value;
      std::memset(&value, 0, sizeof value);
      // The field may be shorter than a full TqBCDII, so it is copied into a zeroed one.
      std::memcpy(&value, b, size < sizeof value ? size : sizeof value);
      v = variantFromText(TQVM_TYPE_BCD, &value, 0, decimalType(info));
      break;
    }
    case 'f':
      if (size != 8) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
      v.reset(variantNew(TQVM_TYPE_DOUBLE));
      std::memcpy(&v->v.d, b, 8);
      break;
    case 'i':
    case 'u': {
      // The width is the type's second character as a digit, for example "i4" gives 4, and it must
      // equal the bytes read.
      size_t width = static_cast<size_t>(info.type[1] - '0');
      if ((width != 1 && width != 2 && width != 4 && width != 8) || width != size)
        op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
      uint64_t bits = 0;
      // Builds the value from the bytes read as little-endian. For example i4 bytes F9 FF FF FF
      // give 0xFFFFFFF9, which is -7.
      for (size_t i = width; i-- > 0;) bits = bits << 8 | b[i];
      if (width == 8) {
        v.reset(variantNew(letter == 'i' ? TQVM_TYPE_INT64 : TQVM_TYPE_UINT64));
        v->v.u64 = bits;
      } else if (letter == 'i') {
        v.reset(variantNew(TQVM_TYPE_INT32));
        v->v.i32 = width == 1   ? static_cast<int8_t>(bits)
                   : width == 2 ? static_cast<int16_t>(bits)
                                : static_cast<int32_t>(static_cast<uint32_t>(bits));
      } else {
        v.reset(variantNew(TQVM_TYPE_UINT32));
        v->v.u32 = static_cast<uint32_t>(bits);
      }
      break;
    }
    case 't': {
      if (size != 10) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
      char text[32];
      size_t n = sizeof text;
      // The 10-byte time is pushed as its text form, so comparisons act on that text.
      if (TqErr rc = TqTypeToStr(text, &n, "t", 0, 0, b, 10, 0)) op.fail(rc, false);
      v = variantFromText(TQVM_TYPE_STRING, text, n);
      break;
    }
    case 'b':
    case 'w':
    // fail never returns, so these letters do not fall through to the default.
    case 'z': op.fail(TQERR_COMMON_NOT_IMPLEMENTED, false);
    default: op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
  }
  op.push(std::move(v));
}

// Only a non-null field is overwritten with its type's empty value, and a null field stays null.
// Nothing is pushed, so the statement leaves the stack two values shorter.
void empty(Builtin& op, CVmProgram& program, const uint8_t* at) {
  VariantPtr name = op.pop(TQVM_TYPE_STRREF);
  VariantPtr rec = op.pop(TQVM_TYPE_RECORD);
  const CVmProgram::FieldSite& site = fieldOf(op, program, at, rec->v.record, *name, kFieldName - 1);
  const FieldInfo& info = site.info;
  int isNull = 0;
  if (TqErr rc = TqRecordIsFieldNullByIndex(rec->v.record, info.index, &isNull))
    op.fail(rc, false);
  if (isNull) return;
  FieldBuffer buffer(site.byteSize);
  if (!writeEmpty(info, buffer.data(), buffer.size())) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, false);
  // Sets the field by name, so the name's text must carry its NUL, which fieldOf already checked.
  if (TqErr rc = TqRecordSetField(rec->v.record, name->v.str.text, buffer.data(), buffer.size()))
    op.fail(rc, false);
}

void setNull(Builtin& op) {
  VariantPtr name = op.pop(TQVM_TYPE_STRREF);
  VariantPtr rec = op.pop(TQVM_TYPE_RECORD);
  platform::AreaString holder;
  // The name goes through text(), so a name without its NUL is copied first.
  if (TqErr rc = TqRecordSetFieldNull(rec->v.record, op.text(*name, holder))) op.fail(rc, true);
}

// Takes an address, asks for its node name and pushes part of it. The part is the text before '@'
// if there is one, otherwise the text between the first and second '_' (or to the end), otherwise
// an empty text. For example "n_FRM_z" gives "FRM".
void firm(Builtin& op) {
  VariantPtr address = op.pop(TQVM_TYPE_STRREF, TQVM_TYPE_STRING);
  platform::AreaString holder;
  char node[kNodeName];
  size_t size = sizeof node;
  if (TqErr rc = TqMQGetNodeNameFromAddr(op.text(*address, holder), node, &size))
    op.fail(rc, true);
  const char* from = node;
  size_t n = 0;
  if (const char* at = std::strchr(node, '@')) {
    n = static_cast<size_t>(at - node);
  } else if (const char* first = std::strchr(node, '_')) {
    from = first + 1;
    const char* second = std::strchr(from, '_');
    n = second ? static_cast<size_t>(second - from) : std::strlen(from);
  }
  op.push(ownedString(from, n));
}

void substr(Builtin& op) {
  // Arguments come off in reverse: count, then start, then the text.
  VariantPtr count = op.pop(TQVM_TYPE_UINT32);
  VariantPtr start = op.pop(TQVM_TYPE_UINT32);
  VariantPtr text = op.pop(TQVM_TYPE_STRREF, TQVM_TYPE_STRING);
  uint64_t length = text->v.str.length;
  uint64_t from = start->v.u32;
  // The counted length includes the NUL. For "abcdef" that length is 7, so a start of 7 is allowed
  // and gives an empty text, while a start of 8 fails.
  if (from > length) op.fail(TQERR_COMMON_WRONG_ARGUMENTS, true);
  // The count is clamped to what remains. Start 4 with count 10 on length 7 takes 3 bytes, "ef"
  // plus its NUL, and ownedString adds one more NUL, giving length 4.
  uint64_t n = length - from < count->v.u32 ? length - from : count->v.u32;
  op.push(ownedString(text->v.str.text ? text->v.str.text + from : "", static_cast<size_t>(n)));
}

void check(Builtin& op) {
  // The right comes off first, then the user, then the ACL.
  VariantPtr right = op.pop(TQVM_TYPE_STRREF, TQVM_TYPE_STRING);
  VariantPtr user = op.pop(TQVM_TYPE_STRREF, TQVM_TYPE_STRING);
  VariantPtr acl = op.pop(TQVM_TYPE_ACL);
  platform::AreaString userText, rightText;
  int32_t holds = 0;
  if (TqErr rc = TqACLCheckRight(acl->v.acl, op.text(*user, userText), op.text(*right, rightText),
                                 &holds))
    op.fail(rc, false);
  VariantPtr answer(variantNew(TQVM_TYPE_UINT32));
  // Any nonzero answer from the ACL becomes uint32 1, and zero becomes 0.
  answer->v.u32 = holds ? 1 : 0;
  op.push(std::move(answer));
}

}  // namespace

// Builds a Builtin whose message names the opcode and runs that operation. Any opcode not listed
// here runs CHECK.
void runBuiltin(uint8_t opcode, CVmProgram& program, const uint8_t* at, const uint8_t* codeStart) {
  switch (opcode) {
    case kField: {
      Builtin op(program, at, codeStart, "execute FIELD");
      field(op, program, at);
      break;
    }
    case kEmpty: {
      Builtin op(program, at, codeStart, "execute EMPTY");
      empty(op, program, at);
      break;
    }
    case kNull: {
      Builtin op(program, at, codeStart, "execute NULL");
      setNull(op);
      break;
    }
    case kFirm: {
      Builtin op(program, at, codeStart, "execute FIRM");
      firm(op);
      break;
    }
    case kSubstr: {
      Builtin op(program, at, codeStart, "execute SUBSTR");
      substr(op);
      break;
    }
    default: {
      Builtin op(program, at, codeStart, "execute CHECK");
      check(op);
    }
  }
}

}  // namespace NS_TqVM
