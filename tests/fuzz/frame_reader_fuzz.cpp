// libFuzzer entry: every frame read over arbitrary bytes. Sanitizers catch
// memory faults; a broken invariant aborts with its description.
#include <cstdio>
#include <cstdlib>

#include "frame_reader_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto broken = drovek::protocol::fuzz::read_all_frames({data, size})) {
    std::fprintf(stderr, "%s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
