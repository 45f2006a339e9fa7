// Option strings: the text in which a program passes its login options ("APPNAME=x;
// PASSWORD=y", or the router's own "USERNAME=n;PASSWORD=p"). Items are separated by ';' or
// ',', each a name, '=' and a value, or a bare name. Names compare without regard to case;
// blanks and tabs before a name, between the name and '=' and after '=' are skipped. There is
// no quoting: a value ends at the next ';' or ',' (blanks at its end are kept).
#pragma once

#include <cstdint>
#include "router/modules/crypto/secret.h"

namespace NS_RouterCrypto {

// The value of the first item named name inside text, or null when there is none. The value
// is not terminated: *length receives its character count (0 for "NAME;" and "NAME=").
// A name that is the last item without '=' is absent.
const char* FindOption(const char* text, uint32_t* length, const char* name);

// The value as a text that is wiped when released; empty when absent.
Secret OptionValue(const char* text, const char* name);

}  // namespace NS_RouterCrypto
