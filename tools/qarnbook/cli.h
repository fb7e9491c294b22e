#pragma once
// Private to qarnbook: how a command reports a problem and the context it runs in. A command
// reports a problem by throwing UsageError (exit 2) or Failure (exit 1); main catches both
// once and prints the message, which always says what to do next. Nothing is thrown out of a
// driver callback.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qarnbook {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Format { kTable, kJson, kCsv };

// The settings of one run: global options and the environment, resolved once.
struct Context {
  std::string book;      // the book file as the user named it
  std::string registry;  // the registry file in effect (absolute), "" when none can be found
  Format format = Format::kTable;
  bool format_given = false;
  bool show_ids = true;  // tables show identifiers: --ids, or output that is not a terminal
};

// One command's arguments after option parsing.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // options that take a value
  std::set<std::string> flags;                // options without one
  bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

}  // namespace qarnbook
