#pragma once
// The REGEDIT4 text form of the registry, parsed into keys and values. Pure: no file, no
// environment, so that the parser can be tested and fuzzed on a string.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn::win32 {

struct RegistryValue {
  uint32_t type = 0;          // REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_BINARY, or hex(n)'s n
  std::vector<uint8_t> data;  // as Windows stores it: REG_SZ with its terminator, hex() raw
};

// Keys by their full path folded to lower case ("hkey_local_machine\software\..."); values by
// their name folded to lower case, "" for the default value.
using RegistryKey = std::map<std::string, RegistryValue>;
using RegistryTree = std::map<std::string, RegistryKey>;

// A larger registry file is not one that any of our programs wrote, and is not read.
inline constexpr size_t kMaxRegistryTextBytes = size_t{16} << 20;

// The tree of a REGEDIT4 text, or nothing when the text is malformed in any way (a malformed
// file reads as a missing key, never as part of its keys).
std::optional<RegistryTree> ParseRegistryText(std::string_view text);

// A key path as the tree stores it: ASCII lower case, backslashes collapsed, no trailing one.
std::string FoldKeyPath(std::string_view path);

}  // namespace qarn::win32
