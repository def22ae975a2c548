// The libFuzzer entry of one target; QX_FUZZ_ENTRY names its function (set by CMake).
#include "tests/fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qxfuzz::QX_FUZZ_ENTRY(data, size);
  return 0;
}
