// qarnbook as installed (cmake --install into a prefix of the test's own) and as a shell
// completes it: the installed program finds its libraries and registers the installed
// address-book library, the manual page holds every command, and the completions offer
// commands, options, fields and the book's folder paths.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/qarnbook/harness.h"

namespace qarnbook_test {
namespace {

// What `line` prints through /bin/sh (standard error too), and its exit status.
Result Shell(const std::string& line) {
  return RunShell("env -u QARN_BOOK -u QARN_REGISTRY -u QARN_DRIVER " + line + " 2>&1");
}

std::vector<std::string> Commands() {
  const Result help = RunQarnbook({"--complete", "commands"});
  std::vector<std::string> names;
  for (size_t at = 0, end; (end = help.out.find('\n', at)) != std::string::npos; at = end + 1) {
    names.push_back(help.out.substr(at, end - at));
  }
  return names;
}

TEST_F(Qarnbook, TheInstalledQarnbookUsesTheInstalledLibraries) {
  const std::string prefix = dir_.File("prefix");
  const Result installed = Shell(ShellQuoted(QARNBOOK_CMAKE) + " --install " + ShellQuoted(QARNBOOK_BUILD_DIR) +
                                 " --prefix " + ShellQuoted(prefix));
  ASSERT_EQ(installed.status, 0) << installed.out;
  const std::string program = prefix + "/bin/qarnbook";
  const std::string q = ShellQuoted(program) + " --registry " + ShellQuoted(dir_.File("installed.reg")) +
                        " --book " + ShellQuoted(dir_.File("installed.wab"));
  const Result setup = Shell(q + " setup");
  ASSERT_EQ(setup.status, 0) << setup.out;
  EXPECT_NE(setup.out.find("address-book library: " + prefix + "/lib/libwab32.so"), std::string::npos) << setup.out;
  EXPECT_NE(ReadFile(dir_.File("installed.reg")).find("@=\"" + prefix + "/lib/libwab32.so\""), std::string::npos);
  ASSERT_EQ(Shell(q + " create " + ShellQuoted(dir_.File("installed.wab"))).status, 0);
  ASSERT_EQ(Shell(q + " add SURNAME=Zoé NAME=Roux").status, 0);
  const Result found = Shell(q + " find zoe");
  EXPECT_EQ(found.status, 0) << found.out;
  EXPECT_NE(found.out.find("Zoé Roux"), std::string::npos) << found.out;
  // Every library the program links is the installed one.
  const Result linked = Shell("ldd " + ShellQuoted(program));
  ASSERT_EQ(linked.status, 0) << linked.out;
  for (const char* library : {"libqarnengine.so", "libqarnwin32.so"}) {
    EXPECT_NE(linked.out.find(std::string(library) + " => " + prefix + "/bin/../lib/" + library),
              std::string::npos) << linked.out;
  }
  EXPECT_EQ(linked.out.find(QARNBOOK_BUILD_DIR), std::string::npos) << linked.out;

  const std::string manual = ReadFile(prefix + "/share/man/man1/qarnbook.1");
  EXPECT_EQ(manual.rfind(".TH QARNBOOK 1", 0), 0u) << manual.substr(0, 200);
  for (const std::string& command : Commands()) {
    EXPECT_NE(manual.find("\n.B " + command), std::string::npos) << command;
  }
  EXPECT_NE(manual.find("qarnbook show '#1'"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/bash-completion/completions/qarnbook"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/share/zsh/site-functions/_qarnbook"));
}

struct CompletionCase {
  const char* name;
  std::string words;  // the command line so far; the last word is completed
  std::vector<std::string> offered, not_offered;
};

// The book of the completion tests: a few nested folders, and the cases every shell must meet.
std::vector<CompletionCase> CompletionCases(const std::string& registry, const std::string& book) {
  const std::string global = "--registry " + ShellQuoted(registry) + " --book " + ShellQuoted(book) + " ";
  return {
      {"a command", "qarnbook li", {"list"}, {"find"}},
      {"commands after global options", "qarnbook " + global + "f", {"find", "folders", "fields"}, {"list"}},
      {"a command's options", "qarnbook list --", {"--sort", "--reverse", "--ids", "--format", "--help"},
       {"--field"}},
      {"a field to sort by", "qarnbook list --sort E-MAIL", {"E-MAIL(O)", "E-MAIL(H)"}, {"NAME"}},
      {"a field to find in", "qarnbook find x --field NA", {"NAME"}, {"E-MAIL(O)"}},
      {"a field to set", "qarnbook add PHONE", {"PHONE(STD)=", "PHONE(DIR)="}, {"NAME="}},
      {"the book's folders", "qarnbook " + global + "list ", {"Friends", "Friends/Climbing", "Work/Big clients"}, {}},
      {"a folder by its start", "qarnbook " + global + "find x --in Fr", {"Friends", "Friends/Climbing"},
       {"Work"}},
      {"a format", "qarnbook list --format j", {"json"}, {"csv"}},
      {"help on a command", "qarnbook help imp", {"import"}, {"export"}},
  };
}

// Runs each case through `shell -c body completion WORDS`, where body prints one offer a line.
void ExpectCompletions(const std::vector<CompletionCase>& cases, const std::string& shell, const std::string& body) {
  for (const CompletionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = Shell(shell + " -c " + ShellQuoted(body) + " completion " + ShellQuoted(c.words));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const std::string& w : c.offered) EXPECT_NE(("\n" + r.out).find("\n" + w + "\n"), std::string::npos) << w << "\n" << r.out;
    for (const std::string& w : c.not_offered) EXPECT_EQ(("\n" + r.out).find("\n" + w + "\n"), std::string::npos) << w << "\n" << r.out;
  }
}

const char* const kCompletionFolders[] = {"Friends", "Friends/Climbing", "Work", "Work/Big clients"};

std::string ProgramDir() { return std::filesystem::path(QARNBOOK_PROGRAM).parent_path().string(); }

TEST_F(Qarnbook, BashCompletesCommandsOptionsFieldsAndFolderPaths) {
  if (Shell("bash -c true").status != 0) GTEST_SKIP() << "no bash here";
  for (const char* path : kCompletionFolders) ASSERT_EQ(Q({"mkdir", path}).status, 0) << path;
  const std::string script = std::string(QARNBOOK_SOURCE_DIR) + "/tools/qarnbook/completion/qarnbook.bash";
  // COMP_WORDS as bash splits the line, the last word possibly empty.
  const std::string body =
      "source " + ShellQuoted(script) + "; PATH=" + ShellQuoted(ProgramDir()) + ":$PATH; eval \"COMP_WORDS=($1)\"; " +
      "[[ $1 == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qarnbook; " +
      "printf '%s\\n' \"${COMPREPLY[@]}\"";
  ExpectCompletions(CompletionCases(registry_, book_), "bash", body);
}

// The zsh function run outside the completion system: compadd and _files stand in, compadd
// offering what starts with the word being completed, as zsh's default matching does.
TEST_F(Qarnbook, ZshCompletesCommandsOptionsFieldsAndFolderPaths) {
  if (Shell("zsh -fc true").status != 0) GTEST_SKIP() << "no zsh here";
  for (const char* path : kCompletionFolders) ASSERT_EQ(Q({"mkdir", path}).status, 0) << path;
  const std::string script = std::string(QARNBOOK_SOURCE_DIR) + "/tools/qarnbook/completion/_qarnbook";
  const std::string body =
      "compadd() { local -a a; a=(\"$@\"); while (( $#a )); do case $a[1] in --) shift a; break ;; "
      "-S) shift 2 a ;; -*) shift a ;; *) break ;; esac; done; "
      "local w; for w in $a; do [[ $w == ${PREFIX}* ]] && print -r -- $w; done; return 0; }; "
      "_files() { print -r -- '<files>'; }; "
      "PATH=" + ShellQuoted(ProgramDir()) + ":$PATH; "
      "words=(); CURRENT=1; PREFIX=''; source " + ShellQuoted(script) + " >/dev/null; "
      "words=(${(Q)${(z)1}}); [[ $1 == *' ' ]] && words+=(''); CURRENT=$#words; PREFIX=$words[CURRENT]; "
      "_qarnbook";
  ExpectCompletions(CompletionCases(registry_, book_), "zsh -f", body);
}

}  // namespace
}  // namespace qarnbook_test
