// The filter VM's exports (TqSysExt.h): argument checks, then the work inside guarded(), which
// turns every failure into its code (vm_error.h).
#include <cstring>
#include <utility>

#include "TqSysExt.h"
#include "sysext/vm/block.h"
#include "sysext/vm/compiler.h"
#include "sysext/vm/environment.h"
#include "sysext/vm/executor.h"
#include "sysext/vm/program.h"
#include "sysext/vm/vm_error.h"

using NS_TqVM::guarded;
using NS_TqVM::VariantPtr;

namespace {

// Owns a program under construction: freed (deinits run) unless handed out.
struct ProgramHolder {
  // The program is allocated when the holder is built. If compilation throws or reading fails, the
  // destructor releases its libraries and deletes it.
  CVmProgram* program = new CVmProgram;
  ~ProgramHolder() {
    if (program) {
      program->releaseLibraries();
      delete program;
    }
  }
  // Nulls the member so the destructor leaves the handed-out program alone.
  CVmProgram* release() { return std::exchange(program, nullptr); }
};

// env and name are checked before the guard. Anything make or set throws becomes a code through
// guarded.
TqErr setVar(TqVMEnvironment* env, const char* name, VariantPtr (*make)(const void*),
             const void* arg) {
  if (!env || !name) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    env->set(name, make(arg));
    return TqErr(0);
  });
}

// variantFromRaw reads from the address of the local copy: 4 bytes for 32-bit kinds, 8 for the
// others. For record and ACL kinds the pointer value itself is those 8 bytes.
template <class T, uint32_t Kind>
TqErr setScalar(TqVMEnvironment* env, const char* name, T value) {
  if (!env || !name) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    env->set(name, NS_TqVM::variantFromRaw(Kind, &value));
    return TqErr(0);
  });
}

// Little-endian: the loop runs from the last byte down, shifting left. Bytes {0x34, 0x12} with n =
// 2 give 0x1234.
uint64_t loadUnsigned(const uint8_t* data, uint64_t n) {
  uint64_t v = 0;
  for (uint64_t i = n; i-- > 0;) v = v << 8 | data[i];
  return v;
}

}  // namespace

extern "C" {

TQSYSEXT_API TqErr TqVMCreateFromSource(CVmProgram** program, const char* source) {
  if (!program || !source) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    ProgramHolder holder;
    NS_TqVM::compileSource(*holder.program, source);
    *program = holder.release();
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMCreateFromBlock(CVmProgram** program, const void* block, uint64_t size) {
  if (!program) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (!block || size == 0) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    ProgramHolder holder;
    // A nonzero code from readBlock is returned as is, and the holder frees the partial program.
    if (TqErr rc = NS_TqVM::readBlock(*holder.program, static_cast<const uint8_t*>(block), size))
      return rc;
    *program = holder.release();
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMFree(CVmProgram* program) {
  if (!program) return 0;
  // The program is deleted even when releaseLibraries reports a code, and that code is what the
  // caller gets back.
  TqErr rc = program->releaseLibraries();
  delete program;
  return rc;
}

TQSYSEXT_API TqErr TqVMSaveToBlock(CVmProgram* program, void* buffer, uint64_t* size) {
  if (!program || !size) return TQERR_COMMON_WRONG_ARGUMENTS;
  uint64_t need = NS_TqVM::blockSize(*program);
  uint64_t given = *size;
  *size = need;
  if (!buffer) return TQERR_COMMON_REAL_SIZE_RETURNED;
  if (given < need) return TQERR_COMMON_BUFFER_TOO_SMALL;
  NS_TqVM::writeBlock(*program, static_cast<uint8_t*>(buffer));
  return 0;
}

TQSYSEXT_API TqErr TqVMExecute(CVmProgram* program, TqVMEnvironment* environment,
                               TqVMVariant** result) {
  if (!program || !environment) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    VariantPtr value;
    // The result slot is passed only when the caller asked for one. The caller later frees the
    // released value with TqVMVariantFree.
    NS_TqVM::execute(*program, *environment, result ? &value : nullptr);
    if (result) *result = value.release();
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMCreateEnvironment(TqVMEnvironment** environment) {
  if (!environment) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    *environment = new TqVMEnvironment;
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMFreeEnvironment(TqVMEnvironment* environment) {
  delete environment;  // the deleting destructor, whatever the count
  return 0;
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVarINT32(TqVMEnvironment* env, const char* name,
                                              int32_t value) {
  return setScalar<int32_t, TQVM_TYPE_INT32>(env, name, value);
}
TQSYSEXT_API TqErr TqVMEnvironmentSetVarINT64(TqVMEnvironment* env, const char* name,
                                              int64_t value) {
  return setScalar<int64_t, TQVM_TYPE_INT64>(env, name, value);
}
TQSYSEXT_API TqErr TqVMEnvironmentSetVarUINT32(TqVMEnvironment* env, const char* name,
                                               uint32_t value) {
  return setScalar<uint32_t, TQVM_TYPE_UINT32>(env, name, value);
}
TQSYSEXT_API TqErr TqVMEnvironmentSetVarUINT64(TqVMEnvironment* env, const char* name,
                                               uint64_t value) {
  return setScalar<uint64_t, TQVM_TYPE_UINT64>(env, name, value);
}
TQSYSEXT_API TqErr TqVMEnvironmentSetVarDOUBLE(TqVMEnvironment* env, const char* name,
                                               double value) {
  return setScalar<double, TQVM_TYPE_DOUBLE>(env, name, value);
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVarSTR(TqVMEnvironment* env, const char* name,
                                            const char* text) {
  // Only text is checked here; setVar checks env and name. The length includes the NUL, so "ab" is
  // stored with length 3.
  if (!text) return TQERR_COMMON_WRONG_ARGUMENTS;
  return setVar(
      env, name,
      [](const void* t) {
        auto* s = static_cast<const char*>(t);
        return NS_TqVM::variantFromText(TQVM_TYPE_STRING, s, std::strlen(s) + 1);
      },
      text);
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVarBCD(TqVMEnvironment* env, const char* name,
                                            const TqBCDII* value, uint16_t bcdType) {
  if (!env || !name || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    // The length argument is unused for decimals, and bcdType chooses the decimal type the value
    // is copied into.
    env->set(name, NS_TqVM::variantFromText(TQVM_TYPE_BCD, value, 0, bcdType));
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVarREC(TqVMEnvironment* env, const char* name,
                                            TqDBRecord* record) {
  // A null record is rejected here, since setScalar checks only env and name.
  if (!record) return TQERR_COMMON_WRONG_ARGUMENTS;
  return setScalar<TqDBRecord*, TQVM_TYPE_RECORD>(env, name, record);
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVarACL(TqVMEnvironment* env, const char* name,
                                            TqACL* acl) {
  if (!acl) return TQERR_COMMON_WRONG_ARGUMENTS;
  return setScalar<TqACL*, TQVM_TYPE_ACL>(env, name, acl);
}

TQSYSEXT_API TqErr TqVMEnvironmentSetVar(TqVMEnvironment* env, const char* name,
                                         const void* data, uint64_t dataSize, const char* type,
                                         uint64_t lengthOrPrecision, uint32_t scale) {
  // The first character of type selects how data is decoded, and dataSize is checked only where a
  // case needs it.
  if (!env || !name || !data || !type) return TQERR_COMMON_WRONG_ARGUMENTS;
  auto* bytes = static_cast<const uint8_t*>(data);
  return guarded([&]() -> TqErr {
    VariantPtr value;
    switch (type[0]) {
      case 'a':
        // One byte, stored as a uint32 from 0 to 255.
        if (dataSize != 1) return TQERR_COMMON_WRONG_ARGUMENTS;
        value.reset(NS_TqVM::variantNew(TQVM_TYPE_UINT32));
        value->v.u32 = bytes[0];
        break;
      case 'c': {
        // UINT64_MAX asks for strlen + 1. Any other value is the exact length, and 0 stores no
        // buffer.
        uint64_t n = lengthOrPrecision == UINT64_MAX
                         ? std::strlen(static_cast<const char*>(data)) + 1
                         : lengthOrPrecision;
        value = NS_TqVM::variantFromText(TQVM_TYPE_STRING, data, n);
        break;
      }
      case 'd':
      case 's':
        // Only the low 8 bits of lengthOrPrecision and of scale reach the decimal type.
        value = NS_TqVM::variantFromText(
            TQVM_TYPE_BCD, data, 0,
            TQBCDII_TYPE(lengthOrPrecision & 0xFF, scale & 0xFF));
        break;
      case 'f': {
        // At least 8 bytes are required. The first 8 are read little-endian as the double's bit
        // pattern, and any extra bytes are ignored.
        if (dataSize < 8) return TQERR_COMMON_WRONG_ARGUMENTS;
        uint64_t bits = loadUnsigned(bytes, 8);
        value.reset(NS_TqVM::variantNew(TQVM_TYPE_DOUBLE));
        std::memcpy(&value->v.d, &bits, 8);
        break;
      }
      case 'i':
      case 'u': {
        // type[1] gives the width, type[2] must end the string so "i16" is rejected, and dataSize
        // must equal the width exactly.
        uint64_t width = type[1] == '1' ? 1 : type[1] == '2' ? 2 : type[1] == '4' ? 4
                         : type[1] == '8' ? 8 : 0;
        if (!width || type[2] != 0 || dataSize != width) return TQERR_COMMON_WRONG_ARGUMENTS;
        uint64_t bits = loadUnsigned(bytes, width);
        if (width == 8) {
          value.reset(NS_TqVM::variantNew(type[0] == 'i' ? TQVM_TYPE_INT64 : TQVM_TYPE_UINT64));
          value->v.u64 = bits;
        } else if (type[0] == 'i') {
          value.reset(NS_TqVM::variantNew(TQVM_TYPE_INT32));
          // i1 widens without sign; i2 and i4 are signed.
          value->v.i32 = width == 1   ? static_cast<int32_t>(bits)
                         : width == 2 ? static_cast<int16_t>(bits)
                                      : static_cast<int32_t>(static_cast<uint32_t>(bits));
        } else {
          value.reset(NS_TqVM::variantNew(TQVM_TYPE_UINT32));
          value->v.u32 = static_cast<uint32_t>(bits);
        }
        break;
      }
      case 'b':
      case 't':
      case 'w':
      // These letters are recognised but return NOT_IMPLEMENTED rather than WRONG_ARGUMENTS.
      case 'z': return TQERR_COMMON_NOT_IMPLEMENTED;
      default: return TQERR_COMMON_WRONG_ARGUMENTS;
    }
    env->set(name, std::move(value));
    return 0;
  });
}

TQSYSEXT_API TqErr TqVMEnvironmentGetVar(TqVMEnvironment* env, const char* name,
                                         TqVMVariant** value) {
  if (!env || !name || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&]() -> TqErr {
    // A missing name returns VARIABLE_NOT_SET. A found value is copied, and the caller frees the
    // copy with TqVMVariantFree.
    const TqVMVariant* found = env->find(name);
    if (!found) return TQERR_VM_VARIABLE_NOT_SET;
    *value = NS_TqVM::variantCopy(*found).release();
    return 0;
  });
}

TQSYSEXT_API TqErr TqVMVariantFree(TqVMVariant* value) {
  NS_TqVM::variantFree(value);
  return 0;
}

TQSYSEXT_API TqErr TqVMPushVariable(CVmProgram* program, int32_t type, const void* value) {
  if (!program || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  return guarded([&] {
    VariantPtr v;
    switch (type) {
      // A string reference keeps the caller's pointer, so that text must outlive the stack entry.
      // A string kind copies strlen + 1 bytes.
      case TQVM_TYPE_STRREF:
      case TQVM_TYPE_STRING: {
        auto* text = static_cast<const char*>(value);
        v = NS_TqVM::variantFromText(type, text, std::strlen(text) + 1);
        break;
      }
      case TQVM_TYPE_BCD: {
        auto* bcd = static_cast<const TqBCDII*>(value);
        // The decimal keeps the type carried in the value itself.
        v = NS_TqVM::variantFromText(type, bcd, 0, bcd->type);
        break;
      }
      default:
        // The range check on the signed code rejects negative kinds before the cast.
        // variantFromRaw raises for any kind in range it does not read raw.
        if (type < TQVM_TYPE_INT32 || type > TQVM_TYPE_ACL)
          NS_TqVM::raise(TQERR_VM_WRONG_VARIABLE_TYPE, "construct variant from string");
        v = NS_TqVM::variantFromRaw(static_cast<uint32_t>(type), value);
    }
    program->push(std::move(v));
    return TqErr(0);
  });
}

TQSYSEXT_API TqErr TqVMPopVariable(CVmProgram* program, TqVMVariant** value) {
  if (!program || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  // Only entries above argBase can be popped, so this check comes first; the popped value then
  // belongs to the caller.
  if (program->stack.size() <= program->argBase) return TQERR_VM_STACK_BOUNDS_EXCEEDED;
  *value = program->pop().release();
  return 0;
}

TQSYSEXT_API TqErr TqVMTopVariable(CVmProgram* program, TqVMVariant** value) {
  if (!program || !value) return TQERR_COMMON_WRONG_ARGUMENTS;
  if (program->stack.size() <= program->argBase) return TQERR_VM_STACK_BOUNDS_EXCEEDED;
  return guarded([&] {
    *value = NS_TqVM::variantCopy(*program->stack.back()).release();
    return TqErr(0);
  });
}

}  // extern "C"
