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
class TqACLAdm;
namespace NS_TqVM { class TqVMEnvironment; }
namespace NS_TqACL { class TqACL; }
typedef NS_TqVM::TqVMEnvironment TqVMEnvironment;
typedef NS_TqACL::TqACL TqACL;
extern "C" {
#else
typedef struct CVmProgram CVmProgram;
typedef struct TqACLAdm TqACLAdm;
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

/* Which user (a node name) may use which right (a name such as "open"). Names are byte strings
   compared as unsigned bytes, case-sensitive. Codes: TQERR_ACL_* (0xF000..0xF009).

   TqACLAdm is the editable form: rights, roles that grant or deny rights and include other
   roles (cycles allowed), users that grant or deny rights and belong to roles. It is used by
   one thread at a time and compiled into a TqACL. No admin function logs. */
TQSYSEXT_API TqErr TqACLAdmCreate(TqACLAdm** admin);
/* Destroys the object with all its rights, roles and users (membership cycles included). */
TQSYSEXT_API TqErr TqACLAdmFree(TqACLAdm* admin);
/* 0xF000 / 0xF001 when the name is taken (nothing changes). */
TQSYSEXT_API TqErr TqACLAdmAddRole(TqACLAdm* admin, const char* role);
TQSYSEXT_API TqErr TqACLAdmAddUser(TqACLAdm* admin, const char* user);
/* Grant and deny set the role's (user's) flag for the right, creating the right when new;
   revoke removes the entry (0xF003 when the right is unknown or not held) and the right itself
   when nobody holds it any more. Unknown role: 0xF002; unknown user: 0xF004. */
TQSYSEXT_API TqErr TqACLAdmRoleGrantRight(TqACLAdm* admin, const char* role, const char* right);
TQSYSEXT_API TqErr TqACLAdmRoleDenyRight(TqACLAdm* admin, const char* role, const char* right);
TQSYSEXT_API TqErr TqACLAdmRoleRevokeRight(TqACLAdm* admin, const char* role, const char* right);
TQSYSEXT_API TqErr TqACLAdmRoleAddRole(TqACLAdm* admin, const char* role, const char* member);
TQSYSEXT_API TqErr TqACLAdmUserGrantRight(TqACLAdm* admin, const char* user, const char* right);
TQSYSEXT_API TqErr TqACLAdmUserDenyRight(TqACLAdm* admin, const char* user, const char* right);
TQSYSEXT_API TqErr TqACLAdmUserRevokeRight(TqACLAdm* admin, const char* user, const char* right);
TQSYSEXT_API TqErr TqACLAdmUserAddRole(TqACLAdm* admin, const char* user, const char* role);
/* Not implemented: 5 (2 for a null admin); the further arguments are not looked at. */
TQSYSEXT_API TqErr TqACLAdmAddRoleCopy(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmAddUserCopy(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmDelRole(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmDelUser(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmRoleDelRole(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmRoleRename(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmUserDelRole(TqACLAdm* admin, ...);
TQSYSEXT_API TqErr TqACLAdmUserRename(TqACLAdm* admin, ...);
/* The admin block through a binary composer / parser (TqSysCreateBinaryComposer, ...). Names
   longer than 128 characters are written but not read back (0x1004). A failed read leaves
   nothing behind and *admin unchanged; 0xF005 for an inconsistent block. */
TQSYSEXT_API TqErr TqACLAdmSaveToBlock(TqACLAdm* admin, ITqSysComposer* composer);
TQSYSEXT_API TqErr TqACLAdmCreateFromBlock(TqACLAdm** admin, ITqSysParser* parser);

/* TqACL, the compiled form: each user with the set of rights it holds (a right is held when
   some grant reaches the user, directly or through its roles, and no deny does). Never
   changed after creation, so any number of threads may use one; reference-counted: each
   creation and TqACLMakeNewPtr give one reference, TqACLFree releases one. */
TQSYSEXT_API TqErr TqACLCreate(TqACL** acl);
TQSYSEXT_API TqErr TqACLCreateFromAdm(TqACLAdm* admin, TqACL** acl);
/* The compiled-ACL block (version 1, signature ":-/", LZO1X-compressed body). Reading: 0xF008
   another version, 0xF009 another signature, 0xF007 a body that does not decompress to its
   stated size, 0x1004 data cut short or a name over 128 characters, 0xF005 a repeated user or
   right; *acl unchanged on failure. */
TQSYSEXT_API TqErr TqACLCreateFromBlock(TqACL** acl, ITqSysParser* parser);
TQSYSEXT_API TqErr TqACLSaveToBlock(TqACL* acl, ITqSysComposer* composer);
/* A deep copy through the block form. */
TQSYSEXT_API TqErr TqACLCopyACL(TqACL** out, TqACL* source);
/* *result = 1 when the user holds the right, else 0 (also for an unknown user). */
TQSYSEXT_API TqErr TqACLCheckRight(TqACL* acl, const char* user, const char* right,
                                   int32_t* result);
/* Calls proc for every right of every user between firstUser and lastUser (inclusive; null:
   open), users and rights in name order. proc returns 0 to go on, TQERR_COMMON_CANCEL_ENUM to
   stop with 0, any other code to stop with that code. */
typedef TqErr (*TqACLEnumProc)(const char* user, const char* right, void* context);
TQSYSEXT_API TqErr TqACLEnumRights(TqACL* acl, const char* firstUser, const char* lastUser,
                                   TqACLEnumProc proc, void* context);
/* *out = acl with one more reference (null stays null). */
TQSYSEXT_API TqErr TqACLMakeNewPtr(TqACL* acl, TqACL** out);
TQSYSEXT_API TqErr TqACLFree(TqACL* acl);
/* From the INI section "ACL:<name>": lines right=users, users separated by blanks, tabs, ','
   and ';'. A missing section gives an ACL without users. */
TQSYSEXT_API TqErr TqACLCreateFromIni(CIniImpl* ini, const char* name, TqACL** acl);
/* Logs the ACL under "tqacl": order 1 by user, 2 by right, 3 as an INI section "[ACL:section]"
   that TqACLCreateFromIni reads back. Another order: 2. Nothing is logged (and 0 returned)
   while the trace switch of the header line "Dump of ACL 0x%p:" is off. */
TQSYSEXT_API TqErr TqACLDumpACL(TqACL* acl, int32_t order);

/* Further components append their sections here, above the closing lines. */

/* ===================================================================== P1 composer and parser */

/* P1 bodies: a flat little-endian form without length prefixes for texts, without absent
   values, with packed decimals and times to the hundredth (drawn in sysext/p1/p1_format.h).
   The objects are driven by the core's calls (TqSysCompose ... TqSysFreeParser, and the record
   glue TqSysComposeFromRecord / TqSysParseToRecord) and freed by TqSysFreeComposer /
   TqSysFreeParser. Composer: option bit 0 (SetOption) permits i8 (written as 4 bytes, 0 to
   4294967295). Parser: c, w, b and z need their size in the format (b and z a non-zero one):
   it is the size of the caller's buffer; b's second argument is a uint32_t*. Neither object
   logs; one thread at a time uses an object.
   Codes: 1 no memory, 2 bad format, argument or too little data, 6 parser not bound, 8 a size
   that cannot be represented, and the packed-decimal conversion's codes (14 does not fit). */
#ifdef __cplusplus
extern "C++" {
struct ITqSysP1Composer : ITqSysComposer {};
struct ITqSysP1Parser : ITqSysParser {};
}
#endif


/* 0, 1 when the object cannot be allocated, 2 for a null out. Reference count 1. */
TQSYSEXT_API TqErr TqSysCreateP1Composer(ITqSysComposer** out);
TQSYSEXT_API TqErr TqSysCreateP1Parser(ITqSysParser** out);


/* ===================================================================== Local RPC (LRPC) */

/* A server process offers numbered functions to a client process of the same user through a
   named shared area. The area is described by a scheme: its name names the area's objects
   (in /dev/shm, mode 0600, names "<scheme>_mapping", "<scheme>_mem_sync_mutex", ...; a scheme
   name with '/' is refused with 2), table i is call i and its struct image is the call's
   parameter block. The objects live while any process has the area open; the last one to
   close it removes them.

   Handles are reference-counted objects; the Close calls release one reference (null is
   accepted). Codes: 1 no memory, 2 wrong arguments, 3 internal error (also a damaged area),
   4 system call failed, 6 not created or no server, 8 too large, 16 not supported,
   17 already initialised, 19 already defined, 24 not initialised, 25 time-out, 27 invalid
   object state, 28 no free objects, 0x8003 no such table, 0x8008 wrong scheme. Failures are
   logged under "tqlrpc".

   Waiting: TqLRPCServerGetWaitHandle and TqLRPCAsyncCall hand out a wait handle owned by the
   area (valid while it is open; never close it). Wait on it with
   platform::semaphoreWait(handle, timeoutMs) (platform/named_semaphore.h): 0 when it was
   signalled (the wait takes one count), ETIMEDOUT otherwise. The server's loop: wait on the
   server handle, then call TqLRPCServerProcessIncomingCall once. */
#ifdef __cplusplus
extern "C++" {
namespace platform { struct Semaphore; }
}
typedef platform::Semaphore* TqLRPCWaitHandle;
#else
typedef struct TqLRPCWaitHandle_* TqLRPCWaitHandle;
#endif
typedef struct TqLRPCArea TqLRPCArea;         /* server or client area */
typedef struct TqLRPCCall TqLRPCCall;
typedef struct TqLRPCCallPool TqLRPCCallPool;
/* Runs on the server with the parameter block (in the server's view) and the registered
   context; its code is only logged. Handlers of different calls may run in parallel. */
typedef TqErr (*TqLRPCHandler)(void* parameters, void* context);


TQSYSEXT_API TqErr TqLRPCStartup(void);
TQSYSEXT_API TqErr TqLRPCCleanup(void);
TQSYSEXT_API TqErr TqLRPCServerStartup(void);
TQSYSEXT_API TqErr TqLRPCServerCleanup(void);

/* Creates the area of the scheme, or re-opens one that a previous server left open with a
   client (with its pending calls). callCount 1..54; areaSize at least the scheme block's size
   + callCount + 129. */
TQSYSEXT_API TqErr TqLRPCServerCreateAreaEx(uint32_t areaSize, TqDBScheme* scheme,
                                            uint32_t callCount, TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCServerCreateArea(uint32_t areaSize, TqDBScheme* scheme,
                                          TqLRPCArea** area);
/* Opens the server's area; the scheme must equal the area's (0x8008). 6 when there is none.
   callTimeoutMs bounds TqLRPCSyncCall. */
TQSYSEXT_API TqErr TqLRPCOpenAreaEx(TqDBScheme* scheme, uint32_t callTimeoutMs,
                                    TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCOpenArea(uint32_t unused, TqDBScheme* scheme, uint32_t callTimeoutMs,
                                  TqLRPCArea** area);
TQSYSEXT_API TqErr TqLRPCCloseArea(TqLRPCArea* area);
TQSYSEXT_API TqErr TqLRPCServerCloseArea(TqLRPCArea* area);

/* Server side. */
TQSYSEXT_API TqErr TqLRPCServerRegisterHandlerByIndex(TqLRPCArea* area, uint32_t callIndex,
                                                      TqLRPCHandler handler, void* context);
TQSYSEXT_API TqErr TqLRPCServerGetWaitHandle(TqLRPCArea* area, TqLRPCWaitHandle* handle);
/* Takes the first posted call, runs its handler and completes it; 3 when none is posted. */
TQSYSEXT_API TqErr TqLRPCServerProcessIncomingCall(TqLRPCArea* area);

/* Client side. A call owns a parameter block in the area for its whole life and can be
   posted again once its previous posting completed and was waited for. */
TQSYSEXT_API TqErr TqLRPCCreateCall(TqLRPCArea* area, uint32_t callIndex, TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCGetCallParametersPointer(TqLRPCCall* call, void** parameters);
/* Posts and waits up to the area's call time-out (25; the call stays pending). */
TQSYSEXT_API TqErr TqLRPCSyncCall(TqLRPCCall* call);
/* Posts; the caller waits on *event for the completion. */
TQSYSEXT_API TqErr TqLRPCAsyncCall(TqLRPCCall* call, TqLRPCWaitHandle* event);
TQSYSEXT_API TqErr TqLRPCCloseCall(TqLRPCCall* call);

/* Pools of ready calls of one index. A call handed out holds its pool; give it back with
   TqLRPCReturnCallToPool (not TqLRPCCloseCall). */
TQSYSEXT_API TqErr TqLRPCCreateCallPool(TqLRPCArea* area, uint32_t callIndex, uint32_t capacity,
                                        TqLRPCCallPool** pool);
TQSYSEXT_API TqErr TqLRPCGetCallFromPoolEx(TqLRPCCallPool* pool, uint32_t timeoutMs,
                                           TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCGetCallFromPool(TqLRPCCallPool* pool, TqLRPCCall** call);
TQSYSEXT_API TqErr TqLRPCReturnCallToPool(TqLRPCCall* call);
TQSYSEXT_API TqErr TqLRPCCloseCallPool(TqLRPCCallPool* pool);

/* Free-form blocks of the area (either side); pointers are valid in this process only. */
TQSYSEXT_API TqErr TqLRPCAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer);
TQSYSEXT_API TqErr TqLRPCServerAllocBuffer(TqLRPCArea* area, uint32_t size, void** buffer);
TQSYSEXT_API TqErr TqLRPCFreeBuffer(TqLRPCArea* area, void* buffer);
TQSYSEXT_API TqErr TqLRPCServerFreeBuffer(TqLRPCArea* area, void* buffer);
TQSYSEXT_API TqErr TqLRPCGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree,
                                           uint32_t* largestFree);
TQSYSEXT_API TqErr TqLRPCServerGetFreeMemoryInfo(TqLRPCArea* area, uint32_t* totalFree,
                                                 uint32_t* largestFree);
/* The view's base address in this process; null for a null or wrong-side handle. */
TQSYSEXT_API void* TqLRPCGetBaseAddress(TqLRPCArea* area);
TQSYSEXT_API void* TqLRPCServerGetBaseAddress(TqLRPCArea* area);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TQSYSEXT_H */
