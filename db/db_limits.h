// Limits of the DB library's texts.
#pragma once

#include <cstddef>

namespace NS_TqDB {

// The driver field of a DB connection string (a plug-in file name).
constexpr size_t kMaxDriverName = 271;
// One statement of a startup section; a whole section as read from the INI.
constexpr size_t kMaxStatement = 32767;
// The name of a statement section without its "tqdb:" prefix.
constexpr size_t kMaxSectionName = 250;

}  // namespace NS_TqDB
