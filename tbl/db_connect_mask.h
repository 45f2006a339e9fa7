// Log lines that show a DB connection string (or text that may hold one) show it through this
// function, so that no password reaches a log.
#pragma once

#include <string>

namespace NS_TqISAM {

// The text with the value of every password key=value pair replaced by "*****"; everything
// else unchanged.
std::string MaskDbConnect(const std::string& text);

}  // namespace NS_TqISAM
