/*
 * TqSysExt: the system extensions. Filter language and its VM, access-control lists, P1
 * composer and parser, local RPC over shared memory.
 *
 * Every function has C linkage and returns a TqErr (TqSys.h), 0 for success, unless its
 * section says otherwise. Handles are object pointers freed by the component's Free or Close
 * function. A null handle, out-parameter or text where one is required gives
 * TQERR_COMMON_WRONG_ARGUMENTS (2) without other effect; running out of memory gives
 * TQERR_COMMON_NO_MEMORY (1). No exception leaves a function of this library. Memory the
 * library hands out comes from its private heap "TqArea: TqSysExt" and goes back through the
 * library's own free functions.
 */
#ifndef TQSYSEXT_H
#define TQSYSEXT_H

#include <stddef.h>
#include <stdint.h>

#include "TqSys.h"

#if defined(__GNUC__)
#define TQSYSEXT_API __attribute__((visibility("default")))
#else
#define TQSYSEXT_API
#endif

/* ===================================================================== Frame */

/* Loading the library claims the names "TqACL", "TqLRPC" and "TqVM" (in that order) for its
   components in the process's name table; a name that another loaded copy holds is reported
   ("Module has already been loaded", the name as title) and loading goes on. Unloading
   releases exactly the names this copy claimed, in reverse order. The library registers its
   version with the statistics registry ("BinaryModule") while it is loaded. */

#ifdef __cplusplus
class CVmProgram;
namespace NS_TqVM { class TqVMEnvironment; }
namespace NS_TqACL { class TqACL; }
typedef NS_TqVM::TqVMEnvironment TqVMEnvironment;
typedef NS_TqACL::TqACL TqACL;
extern "C" {
#else
typedef struct CVmProgram CVmProgram;
typedef struct TqVMEnvironment TqVMEnvironment;
typedef struct TqACL TqACL;
#endif

/* ===================================================================== Filter VM */

/* Filter programs: a text of nested prefix forms, e.g. (and (= (field rec Qty) 5) (> x 1.5)),
   compiled to byte code that runs on a stack machine against an environment of named
   variables. A program runs on one thread at a time; an environment serves one run at a time.

   Errors are logged under the category "tqvm" with their code, as "Error <what>" or, with a
   position, "Error <what> byte code offset <n>" (running, loading) or "Error <what> at <rest of
   the source>" (compiling); out of memory is returned as 1 and not logged.

   Define libraries: (define NAME "lib.dll" "function" "init" "deinit" "init text") loads a
   plug-in library ("X.dll" is looked up as libX.so, then X.so) when a program is compiled or
   loaded from a block. Only libraries named in the environment variable TQ_FILTER_LIBRARIES
   (';'-separated, compared exactly as the define writes them, no '/' allowed) are loaded; any
   other gives TQERR_VM_DLL_NOT_FOUND. */

/* Value kinds. */
#define TQVM_TYPE_NONE 0
#define TQVM_TYPE_INT32 1
#define TQVM_TYPE_INT64 2
#define TQVM_TYPE_UINT32 3
#define TQVM_TYPE_UINT64 4
#define TQVM_TYPE_DOUBLE 5
#define TQVM_TYPE_STRREF 6 /* text not owned by the value */
#define TQVM_TYPE_STRING 7 /* text owned by the value */
#define TQVM_TYPE_BCD 8
#define TQVM_TYPE_RECORD 9 /* TqDBRecord handle, not owned */
#define TQVM_TYPE_ACL 10   /* TqACL handle, not owned */

/* A filter value: a kind and its payload. A string's length counts its terminating NUL when the
   library built the text (abc has length 4). Values handed out are freed with
   TqVMVariantFree. */
typedef struct TqVMVariant {
  uint32_t type;
  union {
    int32_t i32;
    int64_t i64;
    uint32_t u32;
    uint64_t u64;
    double d;
    struct {
      uint64_t length;
      const char* text;
    } str;
    TqBCDII bcd;
    TqDBRecord* record;
    TqACL* acl;
    uint8_t raw[40];
  } v;
} TqVMVariant;

/* Functions of a define library, all returning a TqErr: init once when the define is loaded,
   deinit once when the program is freed, the function at each (extern NAME ...) call, where it
   pops its arguments (the last on top) with TqVMPopVariable and pushes its result. */
typedef TqErr (*TqVMDefineInit)(CVmProgram* program, const char* argument);
typedef TqErr (*TqVMDefineDeinit)(CVmProgram* program);
typedef TqErr (*TqVMDefineFunction)(CVmProgram* program, TqVMEnvironment* environment);

/* Programs. CreateFromSource: compiles the NUL-terminated text; the compile error's code
   (0xD000..0xD00E) on failure. CreateFromBlock: loads a block of TqVMSaveToBlock: null block or
   size 0: 2; below 16 bytes or below the block's total: 7; wrong signature, offsets or defines:
   0xD007; byte code that does not verify: 0xD003 (the executor's checks). TqVMFree runs every
   define's deinit and unloads its library; the first non-zero deinit result (or 4 for a failed
   unload) is returned, the program is freed in every case; null: 0. SaveToBlock always stores
   the needed size in *size; null buffer: 15; *size below the needed size: 7. */
TQSYSEXT_API TqErr TqVMCreateFromSource(CVmProgram** program, const char* source);
TQSYSEXT_API TqErr TqVMCreateFromBlock(CVmProgram** program, const void* block, uint64_t size);
TQSYSEXT_API TqErr TqVMFree(CVmProgram* program);
TQSYSEXT_API TqErr TqVMSaveToBlock(CVmProgram* program, void* buffer, uint64_t* size);

/* Runs the program. On success a non-null result receives the value left on top (free it with
   TqVMVariantFree); with a null result the values stay on the stack until the next run or
   TqVMFree. A program without code yields a value of kind 0. */
TQSYSEXT_API TqErr TqVMExecute(CVmProgram* program, TqVMEnvironment* environment,
                               TqVMVariant** result);

/* Environments: named variables, names compared bytewise and case-sensitively. Setting a name
   replaces its value. FreeEnvironment frees the environment and its values; null is ignored. */
TQSYSEXT_API TqErr TqVMCreateEnvironment(TqVMEnvironment** environment);
TQSYSEXT_API TqErr TqVMFreeEnvironment(TqVMEnvironment* environment);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarINT32(TqVMEnvironment* environment, const char* name,
                                              int32_t value);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarINT64(TqVMEnvironment* environment, const char* name,
                                              int64_t value);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarUINT32(TqVMEnvironment* environment, const char* name,
                                               uint32_t value);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarUINT64(TqVMEnvironment* environment, const char* name,
                                               uint64_t value);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarDOUBLE(TqVMEnvironment* environment, const char* name,
                                               double value);
/* An owned copy of the text; its length counts the NUL. */
TQSYSEXT_API TqErr TqVMEnvironmentSetVarSTR(TqVMEnvironment* environment, const char* name,
                                            const char* text);
/* A decimal of type bcdType (precision << 8 | scale) filled from value with TqBCDIICopy. */
TQSYSEXT_API TqErr TqVMEnvironmentSetVarBCD(TqVMEnvironment* environment, const char* name,
                                            const TqBCDII* value, uint16_t bcdType);
/* The handle is held as it is: it must outlive its use by the programs run with it. */
TQSYSEXT_API TqErr TqVMEnvironmentSetVarREC(TqVMEnvironment* environment, const char* name,
                                            TqDBRecord* record);
TQSYSEXT_API TqErr TqVMEnvironmentSetVarACL(TqVMEnvironment* environment, const char* name,
                                            TqACL* acl);
/* A value from raw data by its TqType text: "a" (1 byte, uint32), "c" (owned string of
   lengthOrPrecision bytes; all ones: strlen + 1), "d"/"s" (decimal of precision lengthOrPrecision
   and scale scale from the TqBCDII at data), "f" (double, 8 bytes), "i1" (1 byte, widened
   without sign), "i2", "i4" (int32), "i8" (int64), "u1", "u2", "u4" (uint32), "u8" (uint64);
   integers little-endian, unaligned. "b", "t", "w", "z": 5; a size that does not fit or
   another text: 2. */
TQSYSEXT_API TqErr TqVMEnvironmentSetVar(TqVMEnvironment* environment, const char* name,
                                         const void* data, uint64_t dataSize, const char* type,
                                         uint64_t lengthOrPrecision, uint32_t scale);
/* A copy of the variable's value (free it with TqVMVariantFree); a name never set: 0xD004. */
TQSYSEXT_API TqErr TqVMEnvironmentGetVar(TqVMEnvironment* environment, const char* name,
                                         TqVMVariant** value);
/* Frees a value handed out by the library; null is ignored. */
TQSYSEXT_API TqErr TqVMVariantFree(TqVMVariant* value);

/* The operand stack, for the functions of define libraries while (extern ...) calls them: Pop
   and Top reach the function's own arguments and what it pushed itself, 0xD00D below that.
   Push reads 4 bytes for kinds 1 and 3, 8 for 2, 4, 5 and the handles 9 and 10; kind 6 keeps a
   reference to the NUL-terminated text, 7 copies it, 8 copies the TqBCDII; other kinds: 0xD006,
   nothing pushed. */
TQSYSEXT_API TqErr TqVMPushVariable(CVmProgram* program, int32_t type, const void* value);
TQSYSEXT_API TqErr TqVMPopVariable(CVmProgram* program, TqVMVariant** value);
TQSYSEXT_API TqErr TqVMTopVariable(CVmProgram* program, TqVMVariant** value);

/* ===================================================================== Access-control lists */

/* (filled by the ACL component) */

/* Further components append their sections here, above the closing lines. */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TQSYSEXT_H */
