// DES validation records (NBS Special Publication 500-20); see des_vectors.cpp.
#pragma once

#include <cstdint>

namespace NS_TqCrypt {

// One record: the key, the input block and the block the cipher must produce from it.
struct DesRecord {
  uint64_t key;
  uint64_t input;
  uint64_t output;
};

extern const DesRecord kDesInversePermutation[64];
extern const DesRecord kDesVariablePlaintext[64];
extern const DesRecord kDesVariableKey[56];
extern const DesRecord kDesPermutationOperation[32];
extern const DesRecord kDesSubstitutionTable[19];

}  // namespace NS_TqCrypt
