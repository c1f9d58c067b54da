// strings -d as a user runs it: only the loaded sections with contents of
// an object file are scanned, section by section, with file offsets; every
// other input is scanned whole.  What each section holds is worked out here
// from the section headers with the test tree's own ELF32 reader.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/elf32_image.h"
#include "support/run.h"
#include "tools/size/elf32_sections.h"

using namespace std::string_literals;

namespace {

// ---- What the output should be -----------------------------------------

// The default scan over `bytes` (runs of at least four tabs or printable
// characters) printed as with -t x: each run's file offset, counted from
// `base`, in "%7lx " form.
std::string scan_hex(const std::string &bytes, uint64_t base) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t j = i;
    while (j < bytes.size() && (bytes[j] == '\t' || (bytes[j] >= 32 && bytes[j] <= 126))) j++;
    if (j - i >= 4) {
      char offset[32];
      snprintf(offset, sizeof offset, "%7lx ", static_cast<unsigned long>(base + i));
      out += offset + bytes.substr(i, j - i) + "\n";
    }
    i = j + 1;
  }
  return out;
}

// The loaded sections with contents of an ELF32 file, in header order.
std::vector<zt::elf32_section> loaded_sections(const elf32::file &f) {
  std::vector<zt::elf32_section> found;
  for (unsigned i = 1; i < f.headers.sections.size(); i++) {
    const zt::elf32_section &s = f.headers.sections[i];
    if (elf32::becomes_section(f, i) && elf32::allocated(s) && elf32::has_contents(s) && s.size != 0)
      found.push_back(s);
  }
  return found;
}

// What -d -t x prints for an ELF32 file whose headers lie within it.
std::string sections_hex(const std::string &bytes) {
  std::optional<elf32::file> f = elf32::read(bytes);
  if (!f) return "(not a readable ELF32 file)";
  std::string out;
  for (const zt::elf32_section &s : loaded_sections(*f)) out += scan_hex(bytes.substr(s.offset, s.size), s.offset);
  return out;
}

// ---- Running the program -----------------------------------------------

zt::run_result run_in(const std::string &dir, const std::vector<std::string> &args,
                      const std::string &stdin_data = "") {
  zt::run_options opts;
  opts.cwd = dir;
  opts.argv0 = "strings";
  opts.stdin_data = stdin_data;
  return zt::run(zt::bin("strings"), args, opts);
}

struct cli_case {
  const char *what;
  std::vector<std::string> args;
  std::string out;
  std::string err = "";
  int status = 0;
  std::string stdin_data = "";
};

// Runs each case in `dir`, with argv[0] "strings".
void run_cases(const std::string &dir, const std::vector<cli_case> &cases) {
  for (const cli_case &c : cases) {
    zt::run_result r = run_in(dir, c.args, c.stdin_data);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
}

// Offset of the sh_offset field of section header i.
size_t sh_offset_field(const std::string &image, unsigned i, bool big) {
  return zt::get_u32(image, zt::ELF32_E_SHOFF, big) + size_t{i} * 40 + 16;
}

// ---- Objects and executables --------------------------------------------

// Every ARM fixture, objects and executables of both byte orders: -d prints
// the strings of its loaded sections with contents, in header order, at
// their file offsets, and nothing from anywhere else.
TEST(StringsData, LoadedSectionsOfArmFixtures) {
  const char *names[] = {
      "demo-le.o",     "demo-be.o",     "demo-le.elf",    "demo-be.elf", "demo-relocs-le.elf",
      "arm-syms-le.o", "arm-syms-be.o", "arm-syms-le.so", "common-le.o", "common-be.o",
      "groups-le.o",   "groups-be.o",   "arm-note-xscale-le.o", "arm-note-ep9312-be.o",
  };
  zt::temp_dir dir;
  for (const char *name : names) {
    std::string bytes = zt::fixture_bytes(name);
    std::optional<elf32::file> f = elf32::read(bytes);
    ASSERT_TRUE(f) << name;
    ASSERT_FALSE(loaded_sections(*f).empty()) << name;
    zt::run_result r = run_in(dir.path(), {"-d", "-t", "x", zt::fixture(name)});
    EXPECT_EQ(r.out, sections_hex(bytes)) << name;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.status, 0) << name;
    // The whole file holds more: symbol and section names at least.
    EXPECT_NE(r.out, scan_hex(bytes, 0)) << name;
  }
}

// The demo program's read-only strings are in .rodata; its symbol names,
// section names, attributes and the linker's .comment are not loaded.
TEST(StringsData, DemoStringsWithoutNames) {
  zt::temp_dir dir;
  for (const char *name : {"demo-le.o", "demo-be.o", "demo-le.elf", "demo-be.elf"}) {
    std::string bytes = zt::fixture_bytes(name);
    size_t greeting = bytes.find("Hello from the demo fixture");
    size_t secret = bytes.find("rodata-only string");
    ASSERT_NE(greeting, std::string::npos);
    ASSERT_NE(secret, std::string::npos);

    zt::run_result r = run_in(dir.path(), {"-d", "-t", "d", zt::fixture(name)});
    char expected[128];
    snprintf(expected, sizeof expected, "%7zu Hello from the demo fixture\n%7zu rodata-only string\n",
             greeting, secret);
    EXPECT_NE(r.out.find(expected), std::string::npos) << name << ":\n" << r.out;
    for (const char *absent : {"demo_add", "demo_greeting", ".rodata", ".symtab", "aeabi", "Linker"})
      EXPECT_EQ(r.out.find(absent), std::string::npos) << name << ": " << absent;

    // Without -d the names are there.
    r = run_in(dir.path(), {zt::fixture(name)});
    EXPECT_NE(r.out.find("demo_add"), std::string::npos) << name;
  }
}

// Sections scanned with no strings in them print nothing: the whole file is
// not scanned instead.
TEST(StringsData, ScannedSectionsWithoutStringsPrintNothing) {
  zt::temp_dir dir;
  std::string path = zt::fixture("arm-syms-le.o");
  ASSERT_EQ(sections_hex(zt::fixture_bytes("arm-syms-le.o")), "");
  run_cases(dir.path(), {{"arm-syms-le.o", {"-d", path}, ""}});
}

// Byte-built objects: each section is scanned on its own, in the order of
// the section list, with offsets that are file positions.
TEST(StringsData, SectionBoundariesAndOrder) {
  zt::temp_dir dir;
  for (bool big : {false, true}) {
    const char *order = big ? "big-endian" : "little-endian";

    // A string that runs to the end of .rodata ends there, although .data
    // follows it in the file at once.
    zt::elf32_builder b(big);
    b.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, "abcdefgh");
    b.add(".data", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "ijklmnop");
    b.add(".comment", elf32::SHT_PROGBITS, 0, "not loaded at all");
    b.add(".bss", elf32::SHT_NOBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "", 0, 0, 1, 0, 0, 64);
    std::string image = b.build();
    const auto &built = b.built();
    dir.write("joined.o", image);
    char out[128];
    snprintf(out, sizeof out, "%7x abcdefgh\n%7x ijklmnop\n", built[1].offset, built[2].offset);
    ASSERT_EQ(built[2].offset, built[1].offset + 8);
    run_cases(dir.path(), {
                              {order, {"-d", "-t", "x", "joined.o"}, out},
                              {order, {"-t", "x", "joined.o"}, scan_hex(image, 0)},
                          });

    // UTF-8 mode: a sequence cut by the end of a section breaks the string;
    // in the whole file it is one piece.
    zt::elf32_builder u(big);
    u.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, "abcdefg\xc3");
    u.add(".data", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "\xa9xyz!");
    image = u.build();
    ASSERT_EQ(u.built()[2].offset, u.built()[1].offset + 8);
    dir.write("utf8.o", image);
    run_cases(dir.path(), {
                              {order, {"-d", "-U", "e", "utf8.o"}, "abcdefg\nxyz!\n"},
                              {order, {"-U", "e", "utf8.o"}, "abcdefg\\u00e9xyz!\n.rodata\n.data\n.shstrtab\n"},
                          });

    // A section of many pages and several blocks reads as a small one: a
    // string across the boundary of two blocks comes out whole.
    std::string large(256 * 1024, '\0');
    large.replace(128 * 1024 - 10, 25, "across a block boundary!!");
    large.replace(200000, 23, "deep in a large section");
    large.replace(large.size() - 9, 9, "last ones");
    zt::elf32_builder l(big);
    l.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, large);
    image = l.build();
    dir.write("large.o", image);
    run_cases(dir.path(), {{order, {"-d", "-t", "x", "large.o"}, scan_hex(large, l.built()[1].offset)}});

    // Headers in an order other than the file's: the section list's order
    // wins, and each string keeps its own file offset.
    zt::elf32_builder s(big);
    s.add(".data", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "first in the list");
    s.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, "second in the list");
    image = s.build();
    uint32_t data_at = s.built()[1].offset, rodata_at = s.built()[2].offset;
    // Swap the contents, so that the first header names the later bytes.
    std::string first = image.substr(data_at, 20), second = image.substr(rodata_at, 20);
    image.replace(data_at, 20, second);
    image.replace(rodata_at, 20, first);
    zt::put_u32(image, sh_offset_field(image, 1, big), rodata_at, big);
    zt::put_u32(image, sh_offset_field(image, 2, big), data_at, big);
    dir.write("swapped.o", image);
    snprintf(out, sizeof out, "%7u first in the list\n%7u second in the list\n", rodata_at, data_at);
    run_cases(dir.path(), {{order, {"-d", "-t", "d", "swapped.o"}, out}});
    ASSERT_EQ(sections_hex(image), scan_hex("first in the list", rodata_at) + scan_hex("second in the list", data_at));
  }
}

// ---- Falling back to the whole-file scan ---------------------------------

TEST(StringsData, WholeFileScanFallbacks) {
  zt::temp_dir dir;
  const std::string demo = zt::fixture_bytes("demo-le.o");
  const std::string demo_be = zt::fixture_bytes("demo-be.o");
  const std::string archive = zt::fixture_bytes("ar-map.a");
  dir.write("demo-le.o", demo);
  dir.write("demo-be.o", demo_be);
  dir.write("ar-map.a", archive);
  dir.write("text", "ab\0hello\0wxyz\1abc"s);
  dir.write("empty", "");

  // An object whose loaded sections are all empty or without contents.
  zt::elf32_builder b;
  b.add(".text", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_EXECINSTR);
  b.add(".bss", elf32::SHT_NOBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "", 0, 0, 1, 0, 0, 64);
  b.add(".comment", elf32::SHT_PROGBITS, 0, "only in the comment");
  std::string hollow = b.build();
  dir.write("hollow.o", hollow);
  ASSERT_TRUE(elf32::read(hollow));
  ASSERT_TRUE(loaded_sections(*elf32::read(hollow)).empty());

  // An object with no section headers at all.
  zt::elf32_builder n;
  n.without_name_table();
  std::string bare = n.build();
  bare.resize(52);
  zt::put_u32(bare, zt::ELF32_E_SHOFF, 0, false);
  zt::put_u16(bare, zt::ELF32_E_SHNUM, 0, false);
  bare += "a string after the header";
  dir.write("bare.o", bare);

  const std::string demo_sections = sections_hex(demo);
  const std::string demo_whole = scan_hex(demo, 0);
  run_cases(dir.path(), {
      {"a file in no object format", {"-d", "-t", "x", "text"}, scan_hex("ab\0hello\0wxyz\1abc"s, 0)},
      {"an empty file", {"-d", "empty"}, ""},
      {"an archive is no object", {"-d", "-t", "x", "ar-map.a"}, scan_hex(archive, 0)},
      {"loaded sections all empty", {"-d", "-t", "x", "hollow.o"}, scan_hex(hollow, 0)},
      {"no sections", {"-d", "-t", "x", "bare.o"}, scan_hex(bare, 0)},
      {"standard input", {"-d", "-t", "x"}, demo_whole, "", 0, demo},
      {"-a after -d", {"-d", "-a", "-t", "x", "demo-le.o"}, demo_whole},
      {"--all after --data", {"--data", "--all", "-t", "x", "demo-le.o"}, demo_whole},
      {"-d after -a", {"-a", "-d", "-t", "x", "demo-le.o"}, demo_sections},
      {"- switches later operands to whole files", {"-d", "-t", "x", "demo-le.o", "-", "demo-le.o"},
       demo_sections + demo_whole},
      {"mixed operands", {"-d", "-t", "x", "text", "demo-le.o"},
       scan_hex("ab\0hello\0wxyz\1abc"s, 0) + demo_sections},
  });

  // -T names the format to read the file as.
  run_cases(dir.path(), {
      {"-T the file's own format", {"-d", "-T", "elf32-littlearm", "-t", "x", "demo-le.o"}, demo_sections},
      {"--target= the file's own format", {"-d", "--target=elf32-bigarm", "-t", "x", "demo-be.o"},
       sections_hex(demo_be)},
      {"-T another format: the others are tried after it", {"-d", "-T", "elf32-bigarm", "-t", "x", "demo-le.o"},
       demo_sections},
      {"-T unknown: no message", {"-d", "-T", "no-such-format", "-t", "x", "demo-le.o"}, demo_whole},
      {"-T without -d changes nothing", {"-T", "elf32-littlearm", "-t", "x", "demo-le.o"}, demo_whole},
  });
}

// A FIFO is no object file: the library does not open it, and its bytes
// all go to the whole-file scan, which waits for the writer.
TEST(StringsData, AFifoIsScannedWhole) {
  zt::temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);
    static constexpr char text[] = "\x7f" "ELF string in a pipe\n";
    _exit(fd >= 0 && write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) ? 0 : 1);
  }
  zt::run_result r = zt::run(zt::bin("strings"), {"-d", fifo});
  // A reader of our own lets the writer go should strings not have read.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  if (reader >= 0) close(reader);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r.out, "ELF string in a pipe\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A file that cannot be opened is reported once, by the whole-file scan.
TEST(StringsData, UnopenableFileReportedOnce) {
  zt::temp_dir dir;
  chmod(dir.path().c_str(), 0755);
  chmod(dir.write("secret.o", zt::fixture_bytes("demo-le.o")).c_str(), 0);
  if (std::string why = zt::refusal_unavailable(dir.path(), "secret.o"); !why.empty()) GTEST_SKIP() << why;
  zt::run_options opts{.cwd = dir.path(), .argv0 = "strings", .unprivileged = true};
  zt::run_result r = zt::run(zt::bin("strings"), {"-d", "secret.o"}, opts);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "strings: secret.o: Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

// ---- Sections that cannot be read ------------------------------------------

// One loaded section lies past the end of the file: it is reported (after
// the library's own message) and the others are still printed.  The
// failure does not change the exit status.
TEST(StringsData, UnreadableSectionIsReportedAndSkipped) {
  zt::temp_dir dir;
  for (bool big : {false, true}) {
    zt::elf32_builder b(big);
    b.add(".text", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_EXECINSTR, "code string one");
    b.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, "never read string");
    b.add(".data", elf32::SHT_PROGBITS, elf32::SHF_ALLOC | elf32::SHF_WRITE, "data string two");
    std::string image = b.build();
    uint32_t text_at = b.built()[1].offset, data_at = b.built()[3].offset;
    zt::put_u32(image, sh_offset_field(image, 2, big), static_cast<uint32_t>(image.size()) + 0x1000, big);
    dir.write("holed.o", image);

    char out[128];
    snprintf(out, sizeof out, "%7x code string one\n%7x data string two\n", text_at, data_at);
    // The library warns when it reads the headers and again when it is
    // asked for the contents.
    const std::string library_header = "warning: holed.o has a section extending past end of file\n";
    const std::string library = "error: holed.o(.rodata) is too large (0x11 bytes)\n";
    const std::string ours = "holed.o: Reading section .rodata failed: file truncated\n";
    run_cases(dir.path(), {{big ? "big-endian" : "little-endian", {"-d", "-t", "x", "holed.o"}, out,
                            "strings: " + library_header + "strings: " + library + "strings: " + ours, 0}});

    // Every message carries the name the program was started by.
    zt::run_options opts{.cwd = dir.path(), .argv0 = "./bin/strings"};
    zt::run_result r = zt::run(zt::bin("strings"), {"-d", "holed.o", "nofile"}, opts);
    EXPECT_EQ(r.out, "code string one\ndata string two\n");
    EXPECT_EQ(r.err, "./bin/strings: " + library_header + "./bin/strings: " + library + "./bin/strings: " + ours +
                         "./bin/strings: 'nofile': No such file\n");
    EXPECT_EQ(r.status, 1);
  }

  // When no section can be read, the whole file is scanned after the reports.
  zt::elf32_builder b;
  b.add(".rodata", elf32::SHT_PROGBITS, elf32::SHF_ALLOC, "never read string");
  std::string image = b.build();
  zt::put_u32(image, sh_offset_field(image, 1, false), 0xfffffff0u, false);
  dir.write("lost.o", image);
  run_cases(dir.path(), {{"nothing readable", {"-d", "-t", "x", "lost.o"}, scan_hex(image, 0),
                          "strings: warning: lost.o has a section extending past end of file\n"
                          "strings: error: lost.o(.rodata) is too large (0x11 bytes)\n"
                          "strings: lost.o: Reading section .rodata failed: file truncated\n",
                          0}});
}

// ---- Start-up order --------------------------------------------------------

// Option errors, help and version output come before the library starts and
// do not depend on the files or the format named.
TEST(StringsData, OptionsBeforeLibraryStartUp) {
  zt::temp_dir dir;
  run_cases(dir.path(), {
      {"minimum length error", {"-d", "-T", "no-such-format", "-n", "0", "nofile"}, "",
       "strings: minimum string length is too small: 0\n", 1},
      {"bad unicode mode", {"-T", "no-such-format", "-d", "-U", "q"}, "",
       "strings: invalid argument to -U/--unicode: q\n", 1},
  });
  zt::run_result help = run_in(dir.path(), {"-d", "-T", "no-such-format", "--help", "nofile"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: strings [option(s)] [file(s)]\n", 0), 0u);
  EXPECT_NE(help.out.find("\nstrings: supported targets: elf32-littlearm "), std::string::npos);
  EXPECT_EQ(help.err, "");
  zt::run_result version = run_in(dir.path(), {"-d", "-T", "no-such-format", "-v", "nofile"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("Tavex strings (Tavex Kestrel) 2.44\n", 0), 0u);
  EXPECT_EQ(version.err, "");
}

// ---- A close that fails ------------------------------------------------------

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && defined(SECCOMP_IOCTL_NOTIF_RECV) && \
    defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE)
#define STRINGS_TEST_SECCOMP 1
#endif

#ifdef STRINGS_TEST_SECCOMP

// A message that carries one descriptor over a Unix socket.
struct fd_message {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};

  fd_message() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  fd_message(const fd_message &) = delete;
  fd_message &operator=(const fd_message &) = delete;
};

bool send_fd(int socket, int fd) {
  fd_message m;
  cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(socket, &m.msg, 0) == 1;
}

int receive_fd(int socket) {
  fd_message m;
  if (recvmsg(socket, &m.msg, 0) != 1) return -1;
  cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// The file a descriptor of a process is open on.
std::string fd_target(pid_t pid, uint64_t fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid), static_cast<unsigned long long>(fd));
  ssize_t n = readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Runs the program in `dir` and makes every close() of a descriptor open on
// `failing` (a path) fail with EIO; every other close goes through.
// Standard output and error go to files of `dir`.  Status 125: the filter
// could not be set up.
zt::run_result run_with_failing_close(const std::string &dir, const std::vector<std::string> &args,
                                      const std::string &failing) {
  zt::run_result result;
  std::vector<std::string> words = {"strings"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string path = zt::bin("strings");
  std::string out_path = dir + "/.out", err_path = dir + "/.err";
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return result;

  pid_t pid = fork();
  if (pid == 0) {
    close(sockets[0]);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#else
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    // close() of a descriptor above 2 asks the supervisor.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(125);
    // The listener and the socket are close-on-exec: no close() is needed.
    long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0 || !send_fd(sockets[1], static_cast<int>(listener))) _exit(125);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(sockets[1]);
  int listener = receive_fd(sockets[0]);
  close(sockets[0]);

  if (listener >= 0) {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!(p.revents & POLLIN)) break;  // the child has gone
      seccomp_notif request{};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        break;
      }
      seccomp_notif_resp response{};
      response.id = request.id;
      if (fd_target(static_cast<pid_t>(request.pid), request.data.args[0]) == failing)
        response.error = -EIO;
      else
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    close(listener);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = zt::read_file(out_path);
  result.err = zt::read_file(err_path);
  return result;
}

#endif

// Closing the object fails after its sections were printed: the failure is
// reported once, the file is not scanned a second time, and the status
// stays 0.  A file that is scanned whole and cannot be closed fails as
// before.
TEST(StringsData, FailedCloseAfterSections) {
#ifndef STRINGS_TEST_SECCOMP
  GTEST_SKIP() << "needs seccomp user notification to make close() fail";
#else
  zt::temp_dir dir;
  const std::string demo = zt::fixture_bytes("demo-le.o");
  const std::string demo_path = dir.write("demo-le.o", demo);
  const std::string text_path = dir.write("text", "ab\0hello\0wxyz\1abc"s);
  dir.write("other", "other file");
  const std::string io_error = strerror(EIO);

  zt::run_result r = run_with_failing_close(dir.path(), {"-d", "-t", "x", "demo-le.o"}, demo_path);
  if (r.status == 125) GTEST_SKIP() << "the seccomp filter could not be set up";
  EXPECT_EQ(r.out, sections_hex(demo));
  EXPECT_EQ(r.err, "strings: demo-le.o: " + io_error + "\n");
  EXPECT_EQ(r.status, 0);

  // The next operand is scanned as usual.
  r = run_with_failing_close(dir.path(), {"-d", "demo-le.o", "other"}, demo_path);
  EXPECT_EQ(r.out, "Hello from the demo fixture\nrodata-only string\nother file\n");
  EXPECT_EQ(r.err, "strings: demo-le.o: " + io_error + "\n");
  EXPECT_EQ(r.status, 0);

  // No object format: the library's close is not looked at; the whole-file
  // scan's close is, and it fails the operand.
  r = run_with_failing_close(dir.path(), {"-d", "text"}, text_path);
  EXPECT_EQ(r.out, "hello\nwxyz\n");
  EXPECT_EQ(r.err, "strings: text: " + io_error + "\n");
  EXPECT_EQ(r.status, 1);
#endif
}

}  // namespace
