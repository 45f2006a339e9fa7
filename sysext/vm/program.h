// A compiled filter program (CVmProgram, TqSysExt.h): its byte code, the define entries it was
// built with and the libraries they loaded, and the state of a run (operand stack, mark
// stack, argument base, read cursor). Built once, run any number of times, by one thread at a
// time; nothing here is locked.
#pragma once

#include <cstdint>
#include <deque>

#include "TqSysExt.h"
#include "platform/area_allocator.h"
#include "sysext/vm/variant.h"

class CVmProgram final : public platform::AreaObject {
 public:
  struct Library {
    void* handle;
    TqVMDefineDeinit deinit;
  };
  // What FIELD and EMPTY learnt about a field at one opcode: the record's table scheme (one
  // reference held), the field's description and its byte size. Schemes never change once
  // built, so the description holds while the reference does.
  struct FieldSite {
    const uint8_t* site;
    TqDBTableScheme* table;
    FieldInfo info;
    size_t byteSize;
  };

  CVmProgram() = default;
  ~CVmProgram();
  CVmProgram(const CVmProgram&) = delete;
  CVmProgram& operator=(const CVmProgram&) = delete;

  // Calls each library's deinit, then unloads it, in load order; the first non-zero result
  // (a deinit's code, or COMMON:SYSCALL_FAILED for a failed unload), else 0. Logged.
  TqErr releaseLibraries() noexcept;

  void push(NS_TqVM::VariantPtr value);
  // The top value, handed to the caller; null when the stack is empty.
  NS_TqVM::VariantPtr pop();
  void clearStack() noexcept;

  platform::AreaVector<uint8_t> code;
  platform::AreaVector<uint8_t> defines;  // define entries as in the block
  platform::AreaMap<platform::AreaString, TqVMDefineFunction> externs;
  platform::AreaVector<Library> libraries;  // load order

  std::deque<TqVMVariant*, platform::AreaAllocator<TqVMVariant*>> stack;  // owned values
  std::deque<uint64_t, platform::AreaAllocator<uint64_t>> marks;          // SEQBEGIN depths
  uint64_t argBase = 0;  // depth an external function may not pop below
  platform::AreaVector<FieldSite> fieldSites;
};
