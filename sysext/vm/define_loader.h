// Loading the library of a define entry (define forms when compiling, define entries when a
// block is loaded) and walking the defines area.
//
// A library loads only when its name, exactly as the define writes it, is listed in the
// environment variable TQ_FILTER_LIBRARIES (names separated by ';'; unset or empty allows
// none) and holds no '/': filters arrive from other programs, and a define must not make a
// receiving process load code of the sender's choosing.
#pragma once

#include <cstdint>

#include "sysext/vm/program.h"

namespace NS_TqVM {

struct DefineEntry {
  const char* name;
  const char* library;
  const char* function;
  const char* init;
  const char* deinit;
  const char* argument;
};

// Loads the entry's library into the program: its init, deinit and function exports, init
// called with the argument, the function entered under the entry's name. Raises the loader's
// code with message (without a position): VM:DLL_NOT_FOUND (not allowed or not loadable),
// VM:FUNCTION_NOT_FOUND, VM:FUNCTION_EXEC_ERROR (init failed), VM:DUPLICATED_EXT_FUNC (name
// taken; that library's deinit is run and it is unloaded). A library that fails is not kept.
void loadDefine(CVmProgram& program, const DefineEntry& entry, const char* message);

// Appends an entry to the defines area in the block's layout.
void appendDefineEntry(platform::AreaVector<uint8_t>& area, const DefineEntry& entry);

// Loads every entry of the program's defines area in order. A cut entry raises
// VM:WRONG_BLOCK_FORMAT; nothing is read past the area.
void loadDefinesArea(CVmProgram& program);

}  // namespace NS_TqVM
