#pragma once
// The codec targets share one check: what a reader produced can be written, and what was
// written reads back to the same contacts and writes the same bytes again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/qarnbook/codec/codec.h"

namespace qarn::fuzz {

inline bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

template <typename Parse, typename Write>
void CheckCodec(std::string_view bytes, Parse parse, Write write) {
  using qarnbook::codec::ParseResult;
  const ParseResult first = parse(bytes);
  if (first.report.parsed != first.contacts.size()) {
    std::fprintf(stderr, "report says %zu parsed, %zu contacts\n", first.report.parsed,
                 first.contacts.size());
    std::abort();
  }
  const std::string written = write(first.contacts);
  // Known and open (fuzz/open/vcard, fuzz/open/csv): a value holding a zero byte, or bytes
  // that are not UTF-8 (a CSV file with a UTF-8 mark), is kept as it is, and the file written
  // with it reads back differently. Left out here, so that the fuzzer looks further.
  for (const auto& contact : first.contacts)
    for (const std::string& value : contact.fields)
      if (value.find('\0') != std::string::npos || !ValidUtf8(value)) return;
  const ParseResult second = parse(written);
  const std::string again = write(second.contacts);
  if (again != written) {
    std::fprintf(stderr, "written text does not read back the same:\n--- first\n%s\n--- again\n%s\n",
                 written.c_str(), again.c_str());
    std::abort();
  }
}

}  // namespace qarn::fuzz
