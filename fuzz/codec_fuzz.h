#pragma once
// The codec targets share one check: what a reader produced can be written, and what was
// written reads back to the same contacts and writes the same bytes again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/qarnbook/codec/codec.h"

namespace qarn::fuzz {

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
  // Values holding a zero byte, and CSV values that were not UTF-8, once came back changed;
  // fuzz/crashers/vcard and fuzz/crashers/csv keep the inputs that showed it.
  const ParseResult second = parse(written);
  const std::string again = write(second.contacts);
  if (again != written) {
    std::fprintf(stderr, "written text does not read back the same:\n--- first\n%s\n--- again\n%s\n",
                 written.c_str(), again.c_str());
    std::abort();
  }
}

}  // namespace qarn::fuzz
