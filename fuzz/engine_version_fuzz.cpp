// The engine file is walked as a PE image to find its version: any bytes must give a version or 0, never a read
// outside the file or a crash.

#include "agent/bases_mgr_engine.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_n::log_everything_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz_n::memory_file_t image(data, size);
  read_engine_version(image.path());
  return 0;
}
