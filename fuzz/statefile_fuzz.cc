// The state-file reader, and the renderer (the template engine with the
// server's functions) over every declaration of a file that reads, with a
// fixed set of facts.

#include "fuzz/fuzz_input.h"
#include "kit/dynamic.h"
#include "statemgmt/parser.h"
#include "statemgmt/renderer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qmhub;
  auto file = statemgmt::Parse(fuzz::Text(data, std::min(size, fuzz::kMaxInput)));
  if (!file) return 0;
  static const statemgmt::Renderer renderer = statemgmt::NewRenderer();
  static const Dynamic::Map facts = [] {
    Dynamic::Map m;
    m["hostname"] = Dynamic("web-1");
    m["os"] = Dynamic("linux");
    m["cpus"] = Dynamic(int64_t{4});
    m["tags"] = Dynamic::Strings({"a", "b"});
    return m;
  }();
  (void)renderer.RenderStateFile(*file, facts);
  return 0;
}
