// qarnbook's CSV reader on any bytes; what it read written as CSV reads back the same.
#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = qarnbook::codec;
  qarn::fuzz::CheckCodec(std::string_view(reinterpret_cast<const char*>(data), size), c::ParseCsv,
                         [](const std::vector<c::Contact>& contacts) { return c::WriteCsv(contacts); });
  return 0;
}
