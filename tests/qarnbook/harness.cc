/*
 * Runs the built program as a child process, collects what it prints, and builds the fixture's
 * commands on top of that. Spawn forks with one pipe each for output and errors, Finish drains
 * both and reaps the child through Wait, and RunQarnbook joins the two. Q puts the registry and
 * book options in front of a command line, and RunSteps checks a table of such runs. A test that
 * acts on a running child calls Spawn itself and must still end with Finish or Wait, or the
 * process is never reaped.
 */
#include "tests/qarnbook/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qarnbook_test {

namespace {

// The environment of a child: ours without any QARN_ or XDG_ setting, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // The '=' limits the second match to that one variable, while the first drops whatever begins
    // with QARN_. `extra` is added after this filter, so a test can still set either.
    if (var.rfind("QARN_", 0) == 0 || var.rfind("XDG_CONFIG_HOME=", 0) == 0) continue;
    env.push_back(var);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The null-ended array that execve takes. The pointers lead into `strings`, which must outlive
// them unchanged.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children running at the same time: a write end
  // held there would delay the end of file that Finish waits for. The copies dup2 makes at 1 and 2
  // do not inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> argv_strings{QARNBOOK_PROGRAM};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> envp = Pointers(env_strings);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: everything was prepared before the fork.
    const int in = open(options.stdin_path.c_str(), O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
    if (in > 2) close(in);
    if (!options.stdout_path.empty()) {
      const int out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    }
    if (options.own_process_group) setpgid(0, 0);
    // Limits come before the change of user, since raising a hard limit takes privileges the new
    // user may lack.
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (options.uid != static_cast<uid_t>(-1)) {
      const gid_t gid = static_cast<gid_t>(options.uid);
      // The user goes last: once root is given up, the group calls would be refused.
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(options.uid, options.uid, options.uid) != 0) {
        _exit(126);
      }
    }
    execve(QARNBOOK_PROGRAM, argv.data(), envp.data());
    _exit(127);
  }
  // While the parent holds a write end, reading the pipe never reports end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return Child{pid, out_pipe[0], err_pipe[0]};
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Result Finish(Child child) {
  Result result;
  // Both pipes are polled together, because a child blocked on a full error pipe would never
  // finish the output we were reading.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  result.status = Wait(child.pid);
  return result;
}

bool ReadUntil(int fd, std::string* seen, const std::string& wanted, std::chrono::seconds limit) {
  return ReadUntil(
      fd, seen, [&](const std::string& s) { return s.find(wanted) != std::string::npos; }, limit);
}

bool ReadUntil(int fd, std::string* seen, const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Text already in `seen` counts before anything is read. Waiting in slices of 200 ms lets the
  // deadline be checked while the child is silent.
  while (!done(*seen) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    seen->append(buf, static_cast<size_t>(n));
  }
  return done(*seen);
}

Result RunQarnbook(const std::vector<std::string>& args, const SpawnOptions& options) {
  return Finish(Spawn(args, options));
}

std::vector<std::string> InotifyNames(int inotify, std::chrono::milliseconds wait) {
  std::vector<std::string> names;
  pollfd p{inotify, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return names;
  alignas(inotify_event) char buffer[16384];
  const ssize_t n = read(inotify, buffer, sizeof buffer);
  // Events vary in length: a header, then `len` bytes of padded name. With a 16-byte header and a
  // `len` of 16, the next event starts 32 bytes on. A failed read gives -1 and skips the loop.
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    if (event->len > 0 && event->name[0] != '\0') names.emplace_back(event->name);
  }
  return names;
}

Result RunShell(const std::string& line) {
  Result r;
  FILE* shell = popen(line.c_str(), "r");
  if (shell == nullptr) return r;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) r.out.append(buffer, n);
  const int status = pclose(shell);
  // A shell ended by a signal gives -1, as does a popen that failed.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ShellQuoted(const std::string& word) {
  std::string out = "'";
  // A quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Json(const std::string& utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so a program started next finds
  // the bytes written.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Qarnbook::SetUp() {
  ASSERT_EQ(RunQarnbook(Global({"setup"})).status, 0);
  const Result created = RunQarnbook(Global({"create", book_}));
  ASSERT_EQ(created.status, 0) << created.all();
}

std::vector<std::string> Qarnbook::Global(std::vector<std::string> args, const std::string& book) {
  // {"list"} becomes --registry R --book B list, with the fixture's own book when `book` is empty.
  args.insert(args.begin(), {"--registry", registry_, "--book", book.empty() ? book_ : book});
  return args;
}

Result Qarnbook::Q(const std::vector<std::string>& args, const std::string& book) {
  return RunQarnbook(Global(args, book));
}

void Qarnbook::RunSteps(const std::vector<Step>& steps, const std::string& book) {
  // Steps share one book, so later ones see what earlier ones changed; a failed expectation does
  // not stop the table.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const Result r = Q(s.args, book);
    EXPECT_EQ(r.status, s.status) << r.all();
    for (const std::string& f : s.expect) {
      EXPECT_NE(r.all().find(f), std::string::npos) << "missing: " << f << "\nin:\n" << r.all();
    }
    for (const std::string& f : s.absent) {
      EXPECT_EQ(r.all().find(f), std::string::npos) << "unexpected: " << f << "\nin:\n" << r.all();
    }
  }
}

std::vector<std::string> Qarnbook::MappedFields() {
  const Result r = Q({"mapping"});
  EXPECT_EQ(r.status, 0) << r.all();
  std::vector<std::string> fields;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, number, length, row;
    // A row counts only with at least four words, the fourth not "-".
    if (words >> keyword >> number >> length >> row && row != "-") fields.push_back(keyword);
  }
  return fields;
}

}  // namespace qarnbook_test
