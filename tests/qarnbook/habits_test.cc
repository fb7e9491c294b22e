// The habits of a command-line tool, through the built qarnbook: suggestions for a mistyped
// name, help after any command, examples a shell passes on as written.
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// Every command of `qarnbook --help`, from its list of commands.
std::vector<std::string> CommandsOfHelp(const std::string& help) {
  std::vector<std::string> names;
  const size_t start = help.find("commands:\n");
  const size_t end = help.find("\n\n", start);
  size_t line = help.find('\n', start) + 1;
  while (line < end) {
    const size_t next = help.find('\n', line);
    const std::string text = help.substr(line, next - line);
    const size_t first = text.find_first_not_of(' ');
    const std::string name = text.substr(first, text.find(' ', first) - first);
    if (name.rfind("--", 0) != 0 && name != "COMMAND") names.push_back(name);
    line = next + 1;
  }
  return names;
}

TEST_F(Qarnbook, MistypedNamesGetTheNearestSuggested) {
  ASSERT_EQ(Q({"mkdir", "Friends"}).status, 0);
  ASSERT_EQ(Q({"mkdir", "Friends/Climbing"}).status, 0);
  RunSteps({
      {"command, letters swapped", {"lsit"}, 2, {"no command 'lsit'", "did you mean 'list'?"}},
      {"command, a letter missing", {"folder"}, 2, {"did you mean 'folders'?"}},
      {"command, far from any", {"frobnicate"}, 2, {"no command 'frobnicate'", "--help"}, {"did you mean"}},
      {"help of a mistyped command", {"help", "improt"}, 2, {"did you mean 'import'?"}},
      {"global option", {"--regsitry", "x"}, 2, {"did you mean '--registry'?"}},
      {"command option", {"move", "#1", "--form", "Friends"}, 2, {"no option '--form'", "did you mean '--from'?"}},
      {"option with a value", {"list", "--sotr=NAME"}, 2, {"did you mean '--sort'?"}},
      {"field", {"add", "E-MAIL(0)=x@example.org"}, 2, {"no field 'E-MAIL(0)'", "'E-MAIL(O)'"}},
      {"folder path, letter case", {"list", "friends"}, 1, {"no folder 'friends'", "did you mean 'Friends'"}},
      {"nested folder path", {"list", "Friends/Climbnig"}, 1, {"did you mean 'Friends/Climbing'?"}},
  });
}

TEST_F(Qarnbook, DashHAndDashDashHelpAfterAnyCommandShowItsHelp) {
  const Result help = Q({"--help"});
  ASSERT_EQ(help.status, 0);
  const std::vector<std::string> commands = CommandsOfHelp(help.out);
  ASSERT_FALSE(commands.empty()) << help.out;
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{command, "-h"}, {command, "--help"}, {command, "#1", "-h"},
          {"help", command}}) {
      const Result r = Q(line);
      EXPECT_EQ(r.status, 0) << r.all();
      EXPECT_NE(r.out.find("usage: qarnbook [--book FILE] " + command), std::string::npos) << r.all();
      const size_t example = r.out.find("example:\n  qarnbook ");
      EXPECT_NE(example, std::string::npos) << r.all();
      EXPECT_NE(r.out.find(" " + command, example), std::string::npos) << r.all();
    }
  }
}

// "--" was taken as an argument itself, so that nothing could follow it: after it, what looks
// like an option is an argument like any other.
TEST_F(Qarnbook, ArgumentsAfterDashDashAreNoOptions) {
  ASSERT_EQ(Q({"add", "NAME=--in", "SURNAME=-h"}).status, 0);
  RunSteps({
      {"-h", {"find", "--", "-h"}, 0, {"--in"}, {"usage:"}},
      {"--in", {"find", "--", "--in"}, 0, {"-h --in"}},
      {"an option before it", {"find", "--field", "NAME", "--", "--in"}, 0, {"-h --in"}},
      {"--help", {"find", "--", "--help"}, 0, {"no record in / holds '--help'"}},
  });
}

// Examples such as "show #1" lost their REF to the shell ('#' starts a comment) and
// "add E-MAIL(O)=..." was a shell syntax error: every example now passes through sh as written.
TEST_F(Qarnbook, EveryExampleOfTheHelpSurvivesTheShell) {
  const Result help = Q({"--help"});
  ASSERT_EQ(help.status, 0);
  std::vector<std::string> examples;
  for (const std::string& command : CommandsOfHelp(help.out)) {
    const std::string text = Q({command, "--help"}).out;
    const size_t at = text.find("example:\n  ");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t start = at + std::string("example:\n  ").size();
    examples.push_back(text.substr(start, text.find('\n', start) - start));
  }
  for (size_t at = help.out.find("\n  qarnbook"); at != std::string::npos;
       at = help.out.find("\n  qarnbook", at + 1)) {
    examples.push_back(help.out.substr(at + 3, help.out.find('\n', at + 1) - at - 3));
  }
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    // The shell's words, one a line, with 'qarnbook' standing for the program.
    const Result words = RunShell("printf '%s\\n' " + example.substr(example.find(' ') + 1));
    ASSERT_EQ(words.status, 0) << words.all();
    size_t refs = 0;
    for (size_t p = example.find('#'); p != std::string::npos; p = example.find('#', p + 1)) ++refs;
    size_t kept = 0;
    for (size_t p = words.out.find("\n#"); p != std::string::npos; p = words.out.find("\n#", p + 1)) ++kept;
    if (words.out.rfind("#", 0) == 0) ++kept;
    EXPECT_EQ(kept, refs) << words.out;
    EXPECT_EQ(words.out.find('\''), std::string::npos) << words.out;
  }
}

}  // namespace
}  // namespace qarnbook_test
