/*
 * Turns every answer but y or yes into a thrown Failure, so a caller must ask before it makes its
 * change.
 */
#include "tools/qarnbook/confirm.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "tools/qarnbook/output.h"

namespace qarnbook {

void Confirm(const Args& args, const std::string& question) {
  if (args.Has("--yes") || !isatty(STDIN_FILENO)) return;
  std::fprintf(stderr, "qarnbook: %s [y/N] ", Printable(question).c_str());
  std::fflush(stderr);
  std::string answer;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (!std::isspace(c)) answer += static_cast<char>(std::tolower(c));
  }
  if (answer == "y" || answer == "yes") return;
  // At end of input no Enter has ended the prompt's line, so a newline is written before the
  // error.
  if (answer.empty()) std::fprintf(stderr, "\n");
  throw Failure("nothing was changed: answer y to go ahead, or give --yes");
}

}  // namespace qarnbook
