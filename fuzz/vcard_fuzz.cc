// qarnbook's vCard reader on any bytes; what it read written as vCard 4.0 reads back the same.
#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = qarnbook::codec;
  qarn::fuzz::CheckCodec(
      std::string_view(reinterpret_cast<const char*>(data), size), c::ParseVCard,
      [](const std::vector<c::Contact>& contacts) { return c::WriteVCard(contacts); });
  return 0;
}
