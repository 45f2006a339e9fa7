#include "sysext/vm/variant.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "platform/area.h"
#include "sysext/vm/vm_error.h"

namespace NS_TqVM {

namespace {

// A filter run makes and frees a value per operand and a text per string it builds. Blocks of
// the two common sizes are kept per thread for reuse, so that a warm evaluation does not go to
// the heap at all. Each cache holds at most kCacheDepth blocks; the rest go back to the heap.
constexpr size_t kCacheDepth = 32;
constexpr size_t kSmallText = 64;  // texts up to this size use one block size

// The caches are plain thread-local data in the static TLS block, reached without a call;
// a second thread-local object, touched once per thread, empties them when the thread ends.
// They are kept small (about 550 bytes together): a process that opens this library with
// dlopen takes them from the loader's small surplus of static TLS.
struct BlockCache {
  void* blocks[kCacheDepth];
  size_t count;
  bool registered;  // the thread's cleaner exists
  bool closed;      // the thread is ending: blocks go straight back to the heap
};

__attribute__((tls_model("initial-exec"))) thread_local BlockCache t_values;
__attribute__((tls_model("initial-exec"))) thread_local BlockCache t_texts;

void drain(BlockCache& cache) noexcept {
  while (cache.count) platform::areaFree(cache.blocks[--cache.count]);
  cache.closed = true;
}

struct CacheCleaner {
  ~CacheCleaner() {
    drain(t_values);
    drain(t_texts);
  }
};

void* take(BlockCache& cache, size_t size) {
  if (cache.count) return cache.blocks[--cache.count];
  if (!cache.registered) {
    thread_local CacheCleaner cleaner;
    (void)&cleaner;
    t_values.registered = t_texts.registered = true;
  }
  void* block = platform::areaMalloc(size);
  if (!block) throw std::bad_alloc();
  return block;
}

void give(BlockCache& cache, void* block) noexcept {
  if (cache.count < kCacheDepth && !cache.closed)
    cache.blocks[cache.count++] = block;
  else
    platform::areaFree(block);
}

// Text blocks carry their size class in the byte before the text.
char* textAlloc(uint64_t length) {
  if (length > UINT32_MAX) throw std::bad_alloc();
  char* block;
  if (length + 1 <= kSmallText) {
    block = static_cast<char*>(take(t_texts, kSmallText));
    block[0] = 1;
  } else {
    block = static_cast<char*>(platform::areaMalloc(length + 1));
    if (!block) throw std::bad_alloc();
    block[0] = 0;
  }
  return block + 1;
}

void textFree(const char* text) noexcept {
  char* block = const_cast<char*>(text) - 1;
  if (block[0])
    give(t_texts, block);
  else
    platform::areaFree(block);
}

// An owned copy of length bytes; null for 0.
char* copyText(const void* data, uint64_t length) {
  if (length == 0) return nullptr;
  char* text = textAlloc(length);
  std::memcpy(text, data, length);
  return text;
}

}  // namespace

TqVMVariant* variantNew(uint32_t type) {
  auto* value = static_cast<TqVMVariant*>(take(t_values, sizeof(TqVMVariant)));
  std::memset(value, 0, sizeof *value);
  value->type = type;
  return value;
}

void variantFree(TqVMVariant* value) noexcept {
  if (!value) return;
  if (value->type == TQVM_TYPE_STRING && value->v.str.text) textFree(value->v.str.text);
  give(t_values, value);
}

VariantPtr variantCopy(const TqVMVariant& source) {
  VariantPtr copy(variantNew(TQVM_TYPE_NONE));
  *copy = source;
  if (source.type == TQVM_TYPE_STRING) {
    copy->v.str.text = nullptr;  // not ours until copied
    copy->v.str.text = copyText(source.v.str.text, source.v.str.length);
  }
  return copy;
}

VariantPtr variantFromRaw(uint32_t type, const void* data) {
  VariantPtr value(variantNew(type));
  switch (type) {
    case TQVM_TYPE_INT32:
    case TQVM_TYPE_UINT32: std::memcpy(&value->v.u32, data, 4); break;
    case TQVM_TYPE_INT64:
    case TQVM_TYPE_UINT64:
    case TQVM_TYPE_DOUBLE: std::memcpy(&value->v.u64, data, 8); break;
    case TQVM_TYPE_RECORD:
    case TQVM_TYPE_ACL: std::memcpy(&value->v.record, data, 8); break;
    default:
      value->type = TQVM_TYPE_NONE;
      raise(TQERR_VM_WRONG_VARIABLE_TYPE, "construct variant from string");
  }
  return value;
}

VariantPtr variantFromText(uint32_t type, const void* data, uint64_t length, uint16_t bcdType) {
  switch (type) {
    case TQVM_TYPE_STRREF: {
      VariantPtr value(variantNew(type));
      value->v.str.length = length;
      value->v.str.text = static_cast<const char*>(data);
      return value;
    }
    case TQVM_TYPE_STRING: {
      VariantPtr value(variantNew(TQVM_TYPE_NONE));
      value->v.str.text = copyText(data, length);
      value->v.str.length = length;
      value->type = TQVM_TYPE_STRING;
      return value;
    }
    case TQVM_TYPE_BCD: {
      VariantPtr value(variantNew(type));
      TqBCDIIInit(&value->v.bcd, bcdType);
      checkBcdFlags(TqBCDIICopy(&value->v.bcd, static_cast<const TqBCDII*>(data)),
                    "construct variant with len or type");
      return value;
    }
    default: raise(TQERR_VM_WRONG_VARIABLE_TYPE, "construct variant with len or type");
  }
}

namespace {

// Working kinds, in the order of the table's rows and columns.
enum Work { kI32, kI64, kU32, kU64, kDbl, kBcd, kNotNumeric };

Work workOf(uint32_t type) {
  switch (type) {
    case TQVM_TYPE_INT32: return kI32;
    case TQVM_TYPE_INT64: return kI64;
    case TQVM_TYPE_UINT32: return kU32;
    case TQVM_TYPE_UINT64: return kU64;
    case TQVM_TYPE_DOUBLE: return kDbl;
    case TQVM_TYPE_BCD: return kBcd;
    default: return kNotNumeric;
  }
}

// The working kind of a pair, rows the left operand, columns the right one. Not symmetric:
// int32 with uint32 works in int64, uint32 with int32 in uint32.
constexpr Work kWorkTable[6][6] = {
    /* int32  */ {kI32, kI64, kI64, kU64, kDbl, kBcd},
    /* int64  */ {kI64, kI64, kI64, kU64, kDbl, kBcd},
    /* uint32 */ {kU32, kI64, kU32, kU64, kDbl, kBcd},
    /* uint64 */ {kU64, kU64, kU64, kU64, kDbl, kBcd},
    /* double */ {kDbl, kDbl, kDbl, kDbl, kDbl, kBcd},
    /* BCD    */ {kBcd, kBcd, kBcd, kBcd, kBcd, kBcd},
};

constexpr uint32_t kTypeOfWork[6] = {TQVM_TYPE_INT32,  TQVM_TYPE_INT64,  TQVM_TYPE_UINT32,
                                     TQVM_TYPE_UINT64, TQVM_TYPE_DOUBLE, TQVM_TYPE_BCD};

bool isString(uint32_t type) { return type == TQVM_TYPE_STRREF || type == TQVM_TYPE_STRING; }

// The integer bits of an integer kind, sign-extended for int32 and zero-extended for uint32.
uint64_t bitsOf(const TqVMVariant& v) {
  switch (v.type) {
    case TQVM_TYPE_INT32: return static_cast<uint64_t>(static_cast<int64_t>(v.v.i32));
    case TQVM_TYPE_UINT32: return v.v.u32;
    default: return v.v.u64;
  }
}

double doubleOf(const TqVMVariant& v) {
  switch (v.type) {
    case TQVM_TYPE_INT32: return v.v.i32;
    case TQVM_TYPE_INT64: return static_cast<double>(v.v.i64);
    case TQVM_TYPE_UINT32: return v.v.u32;
    case TQVM_TYPE_UINT64: return static_cast<double>(static_cast<int64_t>(v.v.u64));
    default: return v.v.d;
  }
}

TqBCDII bcdOf(const TqVMVariant& v) {
  TqBCDII out;
  if (v.type == TQVM_TYPE_BCD) return v.v.bcd;
  if (v.type == TQVM_TYPE_DOUBLE) {
    TqBCDIIInit(&out, TQBCDII_TYPE(64, 32));
    checkBcdFlags(TqBCDIIGetFromDouble(&out, v.v.d), "make BCD from double");
  } else {
    TqBCDIIInit(&out, TQBCDII_TYPE(32, 0));
    checkBcdFlags(TqBCDIIGetFromInt64(&out, static_cast<int64_t>(bitsOf(v)), 0),
                  "make BCD from INT64");
  }
  return out;
}

int scaleOf(const TqBCDII& b) { return static_cast<int8_t>(b.type & 0xFF); }

// The working kind of two numeric operands. The callers deal with strings first: a string pair
// under SUB, MUL, DIV or BITAND fails with VM:OPERATION_NOT_ALLOWED ("const str"), a string
// with a non-string with VM:WRONG_VARIABLE_TYPE ("make operation"). Any other operand that is
// not numeric (none, a record, an ACL, a code outside the table) fails here with the latter.
Work workingKind(uint8_t op, const TqVMVariant& left, const TqVMVariant& right) {
  Work l = workOf(left.type), r = workOf(right.type);
  if (l == kNotNumeric || r == kNotNumeric) raise(TQERR_VM_WRONG_VARIABLE_TYPE, "make operation");
  return kWorkTable[l][r];
}

template <class T>
T divideWrapping(T a, T b) {
  // The most negative value divided by -1 wraps to itself, as ADD, SUB and MUL wrap.
  if constexpr (std::is_signed_v<T>) {
    if (b == -1) return static_cast<T>(0 - static_cast<std::make_unsigned_t<T>>(a));
  }
  return a / b;
}

template <class T>
T integerOp(uint8_t op, T a, T b) {
  using U = std::make_unsigned_t<T>;
  switch (op) {
    case kOpAdd: return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
    case kOpSub: return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
    case kOpMul: return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
    case kOpDiv:
      if (b == 0) raise(TQERR_VM_VAR_ZERO, "numeric operation");
      return divideWrapping(a, b);
    default:  // kOpBitAnd
      if (b == 0) raise(TQERR_VM_VAR_ZERO, "bitwise and operation");
      return static_cast<T>(a & b);
  }
}

void concatenate(TqVMVariant& left, const TqVMVariant& right) {
  // The left text without its NUL, then the right text with its own; an empty left text
  // (only possible through type text "c" of length 0) adds nothing.
  uint64_t leftBytes = left.v.str.length ? left.v.str.length - 1 : 0;
  uint64_t length = leftBytes + right.v.str.length;
  char* text = nullptr;
  if (length) {
    text = textAlloc(length);
    if (leftBytes) std::memcpy(text, left.v.str.text, leftBytes);
    if (right.v.str.length) std::memcpy(text + leftBytes, right.v.str.text, right.v.str.length);
  }
  if (left.type == TQVM_TYPE_STRING && left.v.str.text) textFree(left.v.str.text);
  left.type = TQVM_TYPE_STRING;
  left.v.str.text = text;
  left.v.str.length = length;
}

}  // namespace

void applyArithmetic(uint8_t op, TqVMVariant& left, const TqVMVariant& right) {
  bool ls = isString(left.type), rs = isString(right.type);
  if (ls && rs) {
    if (op != kOpAdd) raise(TQERR_VM_OPERATION_NOT_ALLOWED, "const str");
    concatenate(left, right);
    return;
  }
  if (ls || rs) raise(TQERR_VM_WRONG_VARIABLE_TYPE, "make operation");
  Work work = workingKind(op, left, right);
  if (op == kOpBitAnd && (work == kDbl || work == kBcd))
    raise(TQERR_VM_OPERATION_NOT_ALLOWED, "bitwise and operation");

  TqVMVariant result{};
  result.type = kTypeOfWork[work];
  switch (work) {
    case kI32:
      result.v.i32 = integerOp<int32_t>(op, static_cast<int32_t>(bitsOf(left)),
                                        static_cast<int32_t>(bitsOf(right)));
      break;
    case kU32:
      result.v.u32 = integerOp<uint32_t>(op, static_cast<uint32_t>(bitsOf(left)),
                                         static_cast<uint32_t>(bitsOf(right)));
      break;
    case kI64:
      result.v.i64 = integerOp<int64_t>(op, static_cast<int64_t>(bitsOf(left)),
                                        static_cast<int64_t>(bitsOf(right)));
      break;
    case kU64: result.v.u64 = integerOp<uint64_t>(op, bitsOf(left), bitsOf(right)); break;
    case kDbl: {
      double a = doubleOf(left), b = doubleOf(right);
      switch (op) {
        case kOpAdd: result.v.d = a + b; break;
        case kOpSub: result.v.d = a - b; break;
        case kOpMul: result.v.d = a * b; break;
        default:
          if (b == 0.0) raise(TQERR_VM_VAR_ZERO, "numeric operation");
          result.v.d = a / b;
      }
      break;
    }
    default: {  // kBcd
      TqBCDII a = bcdOf(left), b = bcdOf(right);
      TqBCDII wide;
      int scale = scaleOf(a) > scaleOf(b) ? scaleOf(a) : scaleOf(b);
      TqBCDIIInit(&wide, TQBCDII_TYPE(63, scale));
      uint32_t flags;
      switch (op) {
        case kOpAdd: flags = TqBCDIIAdd(&wide, &a, &b); break;
        case kOpSub: flags = TqBCDIISub(&wide, &a, &b); break;
        case kOpMul: flags = TqBCDIIMul(&wide, &a, &b); break;
        default: flags = TqBCDIIDiv(&wide, &a, &b);
      }
      checkBcdFlags(flags, "get INT64 from BCD");
      TqBCDIIInit(&result.v.bcd, TqBCDIIGetValueType(&wide));
      checkBcdFlags(TqBCDIICopy(&result.v.bcd, &wide), "get INT64 from BCD");
    }
  }
  // Only a non-string left operand gets here, so there is no text buffer to free.
  left = result;
}

namespace {

// <0, 0, >0 for two strings: bytes as unsigned over the shorter length, then the longer wins.
int compareTexts(const TqVMVariant& l, const TqVMVariant& r) {
  uint64_t n = l.v.str.length < r.v.str.length ? l.v.str.length : r.v.str.length;
  int c = n ? std::memcmp(l.v.str.text, r.v.str.text, n) : 0;
  if (c) return c;
  return l.v.str.length < r.v.str.length ? -1 : l.v.str.length > r.v.str.length ? 1 : 0;
}

// EQ, GE and GT of two values; the other three are their negations.
template <class T>
void basicRelations(T a, T b, bool& eq, bool& ge, bool& gt) {
  eq = a == b;
  ge = a >= b;
  gt = a > b;
}

}  // namespace

bool applyComparison(uint8_t op, const TqVMVariant& left, const TqVMVariant& right) {
  bool eq = false, ge = false, gt = false;
  bool ls = isString(left.type), rs = isString(right.type);
  if (ls && rs) {
    int c = compareTexts(left, right);
    eq = left.v.str.length == right.v.str.length && c == 0;
    ge = c >= 0;
    gt = c > 0;
  } else {
    if (ls || rs) raise(TQERR_VM_WRONG_VARIABLE_TYPE, "make operation");
    switch (workingKind(op, left, right)) {
      case kI32:
        basicRelations(static_cast<int32_t>(bitsOf(left)), static_cast<int32_t>(bitsOf(right)),
                       eq, ge, gt);
        break;
      case kU32:
        basicRelations(static_cast<uint32_t>(bitsOf(left)), static_cast<uint32_t>(bitsOf(right)),
                       eq, ge, gt);
        break;
      case kI64:
        basicRelations(static_cast<int64_t>(bitsOf(left)), static_cast<int64_t>(bitsOf(right)),
                       eq, ge, gt);
        break;
      case kU64: basicRelations(bitsOf(left), bitsOf(right), eq, ge, gt); break;
      case kDbl: basicRelations(doubleOf(left), doubleOf(right), eq, ge, gt); break;
      default: {
        TqBCDII a = bcdOf(left), b = bcdOf(right);
        int c = TqBCDIICmp(&a, &b);
        basicRelations(c, 0, eq, ge, gt);
      }
    }
  }
  switch (op) {
    case kOpEq: return eq;
    case kOpNe: return !eq;
    case kOpGe: return ge;
    case kOpGt: return gt;
    case kOpLe: return !gt;
    default: return !ge;  // kOpLt
  }
}

bool truthOf(const TqVMVariant& value) {
  switch (value.type) {
    case TQVM_TYPE_INT32:
    case TQVM_TYPE_UINT32: return value.v.u32 != 0;
    case TQVM_TYPE_INT64:
    case TQVM_TYPE_UINT64: return value.v.u64 != 0;
    case TQVM_TYPE_DOUBLE: return value.v.d != 0.0;
    default: raise(TQERR_VM_WRONG_VARIABLE_TYPE, "get as bool");
  }
}

}  // namespace NS_TqVM
