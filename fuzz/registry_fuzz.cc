// The REGEDIT4 parser on any text. Beyond not crashing: a parsed tree holds only folded key
// paths, and folding is idempotent.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/win32/registry_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = qarn::win32::ParseRegistryText(text);
  const std::string folded = qarn::win32::FoldKeyPath(text);
  if (qarn::win32::FoldKeyPath(folded) != folded) {
    std::fprintf(stderr, "FoldKeyPath is not idempotent\n");
    std::abort();
  }
  if (!tree) return 0;
  for (const auto& [path, key] : *tree) {
    if (qarn::win32::FoldKeyPath(path) != path) {
      std::fprintf(stderr, "key path not folded: %s\n", path.c_str());
      std::abort();
    }
    for (const auto& [name, value] : key) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
          std::fprintf(stderr, "value name not folded: %s\n", name.c_str());
          std::abort();
        }
      }
      (void)value;
    }
  }
  return 0;
}
