#pragma once
// What the codec tests share: a file's bytes, and a report's skipped lines for a failure
// message.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/qarnbook/codec/contact.h"

namespace qarnbook::codec {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Reasons(const ImportReport& r) {
  std::string s;
  for (const Issue& i : r.skipped) {
    s += std::to_string(i.line) + " " + i.subject + ": " + i.reason + "\n";
  }
  return s;
}

}  // namespace qarnbook::codec
