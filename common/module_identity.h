// The identity of a library or program of the system in its process: load-once guards, the
// version note and the "BinaryModule" statistics registration. A deliverable states it once,
// at global namespace scope in one of its sources:
//
//   TQ_MODULE_IDENTITY("TqDB");                    // a library of its own
//   TQ_MODULE_IDENTITY("TqACL", "TqLRPC", "TqVM"); // one guard per component, no other name
//   TQ_LINKED_MODULE_IDENTITY("TqMQRouterPM");     // a module linked into a program
//
// A library's identity is its guards, its version note (FileVersion, TQSYS_FILE_VERSION) and its
// registration with the core library's statistics registry. A module linked into a program
// (the router's modules) has the guards alone: the program is the binary, and it carries the
// one note (TQ_FILE_VERSION_NOTE) and the one registration. libTqSys.so itself, which owns the
// statistics registry, takes its guards and registers from its own start-up steps
// (core/library.cpp) with the classes below instead of through these static objects.
//
// Load: the guards first, in the order given, then the registration; unload undoes them in
// reverse (static destructors run in reverse order of construction). The registration's
// result is not checked: a binary without statistics still works.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "TqSys.h"
#include "platform/load_guard.h"
#include "platform/version_note.h"
#include "tq_version.h"

// The binary's version note: its FileVersion in the US English table, no SpecialBuild.
#define TQ_FILE_VERSION_NOTE() \
  TQ_VERSION_NOTE(TQ_VERSION_ENTRY("/StringFileInfo/040904b0/FileVersion", TQSYS_FILE_VERSION))

// The load-once guards of a module linked into a program, taken before any other static
// object of the program is made.
#define TQ_LINKED_MODULE_IDENTITY(...)                                                        \
  namespace {                                                                                \
  __attribute__((init_priority(101))) tq::ModuleLoadGuards tqModuleGuards{__VA_ARGS__};      \
  }                                                                                          \
  static_assert(true, "")

// The whole identity of a library: guards, version note, "BinaryModule" registration.
#define TQ_MODULE_IDENTITY(...)                                                              \
  TQ_FILE_VERSION_NOTE();                                                                    \
  namespace {                                                                                \
  __attribute__((init_priority(101))) tq::ModuleLoadGuards tqModuleGuards{__VA_ARGS__};      \
  __attribute__((init_priority(102))) tq::BinaryModuleRegistration tqModuleRegistration;     \
  }                                                                                          \
  static_assert(true, "")

namespace tq {

class ModuleLoadGuards {
 public:
  ModuleLoadGuards(std::initializer_list<const char*> names) {
    for (const char* name : names) add(name);
  }
  // Empty, for a binary whose guards are taken one by one between other start-up steps (add);
  // all of them are still released together, in reverse, when the object goes.
  ModuleLoadGuards() = default;
  void add(const char* name) {
    if (count_ < kMax) atoms_[count_++] = platform::moduleLoadGuard(name);
  }
  ~ModuleLoadGuards() {
    while (count_ > 0) platform::moduleLoadGuardRelease(atoms_[--count_]);
  }
  ModuleLoadGuards(const ModuleLoadGuards&) = delete;
  ModuleLoadGuards& operator=(const ModuleLoadGuards&) = delete;

 private:
  static constexpr int kMax = 16;
  int atoms_[kMax] = {};
  int count_ = 0;
};

class BinaryModuleRegistration {
 public:
  // binary names the binary: its handle, or any address inside it (null: the registration
  // object itself, which is one).
  explicit BinaryModuleRegistration(const void* binary = nullptr) {
    TqMQStatSetBinaryModuleVersion(binary ? binary : this, &owner_, &name_, &module_, version_,
                                   static_cast<int32_t>(sizeof version_), path_,
                                   static_cast<int32_t>(sizeof path_));
  }
  ~BinaryModuleRegistration() {
    if (module_) TqMQStatUnregisterModule(module_);
  }
  BinaryModuleRegistration(const BinaryModuleRegistration&) = delete;
  BinaryModuleRegistration& operator=(const BinaryModuleRegistration&) = delete;

  StatModule* module() const { return module_; }
  const char* version() const { return version_; }
  const char* path() const { return path_; }

 private:
  const void* owner_ = nullptr;
  const char* name_ = nullptr;
  StatModule* module_ = nullptr;
  char version_[255] = {};
  char path_[260] = {};
};

}  // namespace tq
