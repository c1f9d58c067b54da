/*
 * Runs programs for the tests in child processes with a controlled environment and hands back
 * their output and exit status, and keeps the scratch files those tests need. A one-shot run
 * builds its vectors, forks, redirects the standard descriptors and then pumps the pipes until the
 * streams end; an interactive session keeps the pipes open between calls and is reaped at its end.
 * The scratch root is process-wide state that fix_test_environment must set before the first
 * temp_dir is made, since directories made earlier land directly in the temporary base. Failures
 * inside a child come back as exit codes, because after fork it has no other way to report them.
 */
#include "support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Picks how memory_cap_mb is enforced. AddressSanitizer reserves a huge range of address space at
// startup, so an RLIMIT_AS cap would stop the program from starting; the cap goes into
// ASAN_OPTIONS instead.
#define RUN_UNDER_ASAN 1
#endif
#endif

namespace zt {

namespace {

// The user a child becomes when it gives up root.
constexpr uid_t unprivileged_id = 65534;

// Where the tests keep temporary files: TMPDIR when it names a directory
// we may use, else /tmp.
std::string temp_base() {
  const char *base = getenv("TMPDIR");
  struct stat st;
  // Creating an entry in a directory takes both write and search permission, hence the two bits
  // together.
  if (base && *base && stat(base, &st) == 0 && S_ISDIR(st.st_mode) && access(base, W_OK | X_OK) == 0)
    return base;
  return "/tmp";
}

// Builds the environment from a fixed base rather than from the caller's, so a variable set in the
// developer's shell does not reach the program unless it is named here or in opts.env.
std::vector<std::string> child_environment(const run_options &opts) {
  std::map<std::string, std::string> vars = {
      {"LC_ALL", "C"}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"TMPDIR", temp_base()}};
  // The sanitizers' settings belong to the build, not to what a program does.
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char *value = getenv(name)) vars[name] = value;
  // Applied after the defaults, so a test can override any of them; an entry without a value
  // removes the variable, which differs from setting it to an empty string.
  for (const auto &[name, value] : opts.env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
#ifdef RUN_UNDER_ASAN
  if (opts.memory_cap_mb) {
    // Appends to settings already there. With "detect_leaks=0" and a cap of 256 the result is
    // "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=256". The first added
    // option makes an oversized request return null, as it would under a real limit, instead of
    // aborting.
    std::string &asan = vars["ASAN_OPTIONS"];
    asan += (asan.empty() ? "" : ":") + std::string("allocator_may_return_null=1:max_allocation_size_mb=") +
            std::to_string(opts.memory_cap_mb);
  }
#endif
  std::vector<std::string> out;
  for (const auto &[name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The program for a child that gives up root, opened while still root.  A
// program others may not execute (built under a strict umask) runs from a
// copy that they may.
int open_program_for_unprivileged(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path);
  if (st.st_mode & S_IXOTH) return fd;
  close(fd);
  std::string copy = temp_base() + "/zaf-program-XXXXXX";
  int out = mkstemp(copy.data());
  if (out < 0) throw std::runtime_error("mkstemp");
  close(out);
  // mkstemp has already created the file, so the copy must be allowed to overwrite it. The writing
  // descriptor is closed by now, since a file open for writing cannot be executed.
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  fd = chmod(copy.c_str(), 0755) == 0 ? open(copy.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  // The open descriptor keeps the contents alive after the name is gone, so nothing is left to
  // clean up once the child has run.
  unlink(copy.c_str());
  if (fd < 0) throw std::runtime_error("cannot copy " + path);
  return fd;
}

// The argument and environment vectors of a child, kept alive together.
struct child_vectors {
  // argv and envp point into these strings, so the strings must not be changed or the struct
  // copied once it is built.
  std::vector<std::string> arg_strings;
  std::vector<std::string> env_strings;
  std::vector<char *> argv;
  std::vector<char *> envp;

  child_vectors(const std::string &path, const std::vector<std::string> &args, const run_options &opts)
      : env_strings(child_environment(opts)) {
    arg_strings.push_back(opts.argv0.empty() ? path : opts.argv0);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    // Pointers are taken after the last string is in place; a later push_back could reallocate the
    // vector and leave them dangling.
    for (auto &a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

}  // namespace

run_result run(const std::string &path, const std::vector<std::string> &args,
               const run_options &opts) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");

  // Built before the fork, so the child finds its vectors ready and need not allocate.
  child_vectors v(path, args, opts);

  // Still -1 unless the child gives up root.
  int program_fd = opts.unprivileged && geteuid() == 0 ? open_program_for_unprivileged(path) : -1;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (opts.stdin_closed) {
      close(0);
    } else if (!opts.stdin_path.empty()) {
      // Exit codes from 123 to 127 mark setup steps that failed before the program started: 123
      // the memory limit, 124 a redirection, 125 giving up root, 126 the working directory, 127
      // the exec itself. A program that exits with one of these looks the same to the caller.
      int fd = open(opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(124);
    } else {
      dup2(in_pipe[0], 0);
    }
    if (opts.stdout_closed) {
      close(1);
    } else if (!opts.stdout_path.empty()) {
      // With standard input closed, this open can return descriptor 0. O_CLOEXEC then closes it
      // again at exec, so the program still starts without a standard input.
      int fd = open(opts.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(124);
    } else if (opts.stdout_reader_gone) {
      int gone[2];
      if (pipe(gone) != 0 || dup2(gone[1], 1) < 0) _exit(124);
      // With the read end closed here, the pipe has no reader, and the program's first write to
      // standard output raises SIGPIPE or fails with EPIPE.
      close(gone[0]);
      close(gone[1]);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    // The parent ignores SIGPIPE while it feeds standard input; the
    // program starts with the default, as from a shell.
    signal(SIGPIPE, SIG_DFL);
    // The program must not hold the write end of its own input pipe, or it would wait forever for
    // end of file.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      close(fd);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
#ifndef RUN_UNDER_ASAN
    if (opts.memory_cap_mb) {
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      // Megabytes to bytes: 256 << 20 is 268435456. The hard limit stays as getrlimit reported it.
      limit.rlim_cur = rlim_t{opts.memory_cap_mb} << 20;
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(123);
    }
#endif
    if (program_fd >= 0) {
      if (!drop_root()) _exit(125);
      // Executes the descriptor opened while still root, so directories above the program that the
      // unprivileged user may not search do not matter.
      fexecve(program_fd, v.argv.data(), v.envp.data());
      _exit(127);
    }
    // Runs after the chdir, so a relative path is looked up from opts.cwd and not from the test's
    // own directory.
    execve(path.c_str(), v.argv.data(), v.envp.data());
    _exit(127);
  }
  if (program_fd >= 0) close(program_fd);
  close(in_pipe[0]);
  // While the parent held these write ends, its reads would not reach end of file and the loop
  // below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);

  run_result result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no data, closing at once gives the program an immediate end of file.
  if (opts.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Feeding and draining share one thread. A blocking write of more than the pipe holds could
    // stall here while the program stalls on its full output pipe, and neither would move.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A program may exit without reading its input; the write must then fail with EPIPE rather than
  // kill the test. The setting is process-wide and stays in force after the return.
  signal(SIGPIPE, SIG_IGN);
  bool out_open = true, err_open = true;
  char buf[65536];
  // Ends when both outputs reach end of file and the input is done. A background process that the
  // program leaves behind with an inherited output keeps the loop waiting.
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      // A hangup sets revents even without POLLIN, so the closing of a stream is noticed here and
      // read then returns 0.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Once the reader is gone the rest cannot be delivered; counting it as written leads to
        // the close below.
        if (w < 0 && errno != EAGAIN) written = opts.stdin_data.size();
        if (written >= opts.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_pipe[0];
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
      } else {
        (is_out ? result.out : result.err).append(buf, static_cast<size_t>(r));
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: death by signal 11 is reported as 139.
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

bool drop_root() {
  if (geteuid() != 0) return true;
  // The order matters: changing groups takes root, which setuid gives up for good.
  return setgroups(0, nullptr) == 0 && setgid(unprivileged_id) == 0 && setuid(unprivileged_id) == 0;
}

// Returns an empty string when the unprivileged user really is refused the open, else the reason
// why that could not be shown. The try happens in a child because dropping root cannot be undone
// in the test process.
std::string refusal_unavailable(const std::string &dir, const std::string &name, int flags) {
  pid_t pid = fork();
  if (pid < 0) return "cannot fork to try the refusal";
  if (pid == 0) {
    // Entered while still root, so the directories above dir need not be searchable by the
    // unprivileged user; the open then uses a relative name.
    if (chdir(dir.c_str()) != 0) _exit(2);
    if (!drop_root()) _exit(3);
    int fd = open(name.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (flags & O_CREAT) unlink(name.c_str());
      _exit(4);
    }
    // EACCES alone counts as a refusal. A missing file, for example, gives ENOENT and so code 5.
    _exit(errno == EACCES ? 0 : 5);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  switch (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1) {
    case 0:
      return "";
    case 2:
      return "cannot enter " + dir;
    case 3:
      return "cannot become the unprivileged user " + std::to_string(unprivileged_id);
    case 4:
      return geteuid() == 0 ? "the unprivileged user is not refused " + name
                            : "running as user " + std::to_string(geteuid()) +
                                  ", whose privileges override file modes: not refused " + name;
    case 5:
      return name + " fails for another reason than a refusal";
    default:
      return "the child trying the refusal failed";
  }
}

namespace {

// Removes a directory tree, first giving back the permissions a test may
// have taken away.
void remove_tree(const std::string &path) {
  std::error_code ec;
  // Permissions are added to an entry before the iterator steps on, because that step is what
  // opens a directory and descends into it.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path, ec);
}

// Every scratch directory of one test program lies below one directory of
// its own, which the program removes when it ends.  A death test re-runs
// the program in a child that may end without unwinding (the library's
// internal errors call _exit), leaving its scratch directories behind: the
// child inherits the directory's name and works below it, so they go too.
constexpr const char *scratch_variable = "ZT_SCRATCH_ROOT";
std::string scratch_root;
// Stays 0 in a process that inherited its root, which matches no getpid result.
pid_t scratch_owner;

// Only the process that made the directory removes it: a forked child that
// exits normally runs the handlers it inherited.
void remove_scratch_root() {
  if (getpid() == scratch_owner) remove_tree(scratch_root);
}

// Falls back to the plain temporary base when no root could be made, so tests still run; each
// temp_dir then removes itself without the sweep at exit.
std::string scratch_base() { return scratch_root.empty() ? temp_base() : scratch_root; }

}  // namespace

void fix_test_environment() {
  for (const char *name : {"POSIXLY_CORRECT", "COLUMNS", "TAVEXTARGET", "SOURCE_DATE_EPOCH", "TMP",
                           "TEMP", "PWD", "LANG", "LANGUAGE", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE",
                           "LC_NUMERIC", "LC_TIME", "LC_MONETARY", "SFRAME_DEBUG"})
    unsetenv(name);
  setenv("LC_ALL", "C", 1);
  // Stores the checked value, so code that reads TMPDIR directly agrees with temp_base.
  setenv("TMPDIR", temp_base().c_str(), 1);
  // An inherited root belongs to the parent process, so no exit handler is registered for it.
  if (const char *inherited = getenv(scratch_variable)) {
    scratch_root = inherited;
    return;
  }
  std::string tmpl = temp_base() + "/zaf-tests-XXXXXX";
  if (!mkdtemp(tmpl.data())) return;
  scratch_root = tmpl;
  scratch_owner = getpid();
  // Reaches a re-run of the test program, but not programs started through run or interactive,
  // whose environment is built afresh.
  setenv(scratch_variable, scratch_root.c_str(), 1);
  atexit(remove_scratch_root);
}

// Connects standard input and output to pipes and leaves standard error shared with the test. The
// options for redirection and for giving up root have no effect here.
interactive::interactive(const std::string &path, const std::vector<std::string> &args, const run_options &opts) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe");
  child_vectors v(path, args, opts);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    signal(SIGPIPE, SIG_DFL);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), v.argv.data(), v.envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  signal(SIGPIPE, SIG_IGN);
}

interactive::~interactive() { (void)finish(); }

// Returns false once the input is closed or a write fails, in which case part of the text may
// already have been delivered.
bool interactive::send(const std::string &text) {
  size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

// Waits for at least count newlines but returns whatever arrived with them. If the program writes
// "a\nb\n" at once, read_lines(1) can return both lines, and the next call will not see the
// second. A short result means end of file, an error or a timeout.
std::string interactive::read_lines(int count) {
  std::string got;
  int lines = 0;
  while (out_ >= 0 && lines < count) {
    pollfd p{out_, POLLIN, 0};
    // The 20 seconds apply to each wait, not to the whole call, so a slow but steady program is
    // not cut off.
    if (poll(&p, 1, 20000) <= 0) break;
    char buf[256];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Closes the input first, so a program that reads to end of file can stop, and then waits for it.
// Repeated calls are harmless: the members are reset to -1, and a second call returns -1. The
// destructor relies on this after an explicit finish.
int interactive::finish() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  int status = -1;
  if (pid_ > 0) {
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    pid_ = -1;
  }
  // Closed after the wait, so a program that prints on its way out still has a reader for its
  // pipe.
  if (out_ >= 0) close(out_);
  out_ = -1;
  return status;
}

std::string banner(const std::string &program) {
  return "Tavex " + program +
         " (Tavex Kestrel) 2.44\n"
         "Copyright (C) 2026 The Tavex Kestrel developers.\n"
         "This program is free software; you may redistribute it under the terms of\n"
         "the licence that comes with it.  This program has absolutely no warranty,\n"
         "to the extent permitted by law.\n";
}

std::string bin(const std::string &program) { return std::string(ZAF_BIN_DIR) + "/" + program; }

std::string fixture(const std::string &name) {
  return std::string(ZAF_FIXTURE_DIR) + "/out/" + name;
}

temp_dir::temp_dir() {
  std::string tmpl = scratch_base() + "/zaf-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

temp_dir::~temp_dir() { remove_tree(path_); }

// Leaves a socket file under the directory with nobody listening, and returns its path, or an
// empty string on failure. A child enters the directory and binds the bare name, so a long scratch
// path does not count against the small sun_path, and the test's own working directory stays put.
std::string temp_dir::socket(const std::string &name) const {
  sockaddr_un address{};
  // Equality is refused too, because the terminating null needs a byte.
  if (name.size() >= sizeof address.sun_path) return "";
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const pid_t pid = fork();
  if (pid == 0) {
    // The leading colons are needed: inside this member, plain socket would name the member
    // itself.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    _exit(chdir(path_.c_str()) == 0 && fd >= 0 &&
                  bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
              ? 0
              : 1);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return "";
  return path_ + "/" + name;
}

// The name may contain subdirectories, which are created as needed. An existing file is replaced,
// and binary mode keeps the bytes as given.
std::string temp_dir::write(const std::string &name, const std::string &bytes) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// cares must check for existence itself.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zt
