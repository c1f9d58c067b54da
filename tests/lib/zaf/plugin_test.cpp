// The plugin format: declining without a plugin, claims by the test plugin
// (its four builds) of files, archive members and objects that carry an
// object-only section, the plugin directories beside a program, running
// out of descriptors, the link hook and the vector's stubs.  Everything
// that changes process-wide state runs in a child process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "lib/zaf/file_support.h"
#include "support/run.h"
#include "zaf/plugin-api.h"
#include "zaf/targets.h"

namespace {

// Maps a build name used in the tests ("plain", "v2", "any", "decline") to the path of its shared
// library, so "v2" gives zaf-test-plugin-v2.so under the configured directory.
std::string plugin(const std::string &build) { return std::string(ZAF_TEST_PLUGIN_DIR) + "/zaf-test-plugin-" + build + ".so"; }

// RTLD_NOLOAD makes dlopen answer with a handle only when the library is already resident, so
// asking never loads it. That handle still counts as a reference and has to be closed, or the
// question itself would keep the library in the process.
bool loaded(const std::string &library) {
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

// Runs body in a child process; its failures fail the test, and what it
// changes for the whole process goes with it.
void in_child(const std::function<void()> &body) {
  // Text still buffered at the fork would exist in both processes and be written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An ASSERT that fails inside body returns from body alone, so control still reaches the exit
    // below and the failure becomes status 1.
    body();
    fflush(stdout);
    // _exit keeps the child from running the rest of the test program, exit handlers and the
    // destructors of the parent's objects, dir_ among them. It does not flush stdio either, hence
    // the fflush before it.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal fails here too, because WIFEXITED is false for it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with status " << status;
}

// What body writes on standard output.  The capture keeps to descriptors
// above the low ones, which body may be meant to get.
std::string stdout_of(const std::function<void()> &body) {
  // Empties the buffer first, so that text printed before the capture does not land in it.
  fflush(stdout);
  FILE *file = tmpfile();
  if (!file) return "(no capture)";
  // F_DUPFD_CLOEXEC takes the lowest free descriptor from 64 up. Closing the stream then frees the
  // low number tmpfile had taken, while the duplicate keeps the unnamed file alive.
  int capture = fcntl(fileno(file), F_DUPFD_CLOEXEC, 64);
  fclose(file);
  int saved = fcntl(1, F_DUPFD_CLOEXEC, 64);
  dup2(capture, 1);
  body();
  // Must come before descriptor 1 is restored; otherwise what body left in the buffer would go to
  // the real standard output and be missing from the result.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buffer[4096];
  // Descriptor 1 and capture shared one file offset, which the writes left at the end, so reading
  // has to start over from 0.
  lseek(capture, 0, SEEK_SET);
  for (ssize_t n; (n = read(capture, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(capture);
  return out;
}

// The fields of the test plugin's "claimed" message in out.
struct claim_message {
  std::string name;
  // The -1 values mark a field that was not found; 0 would not do, since it is a valid descriptor
  // and a valid offset.
  int fd = -1;
  long long offset = -1, size = -1;
};

// Reads the first claim in out and ignores later ones. For "zaf plugin: claimed /t/marked.txt fd 5
// offset 0 size 23" it yields the name /t/marked.txt, fd 5, offset 0 and size 23. Without such a
// message the name stays empty, which callers use as the sign that nothing was claimed.
claim_message claim_in(const std::string &out) {
  static const std::string head = "zaf plugin: claimed ";
  claim_message m;
  size_t at = out.find(head);
  if (at == std::string::npos) return m;
  // When no newline follows, find gives npos and the length becomes huge; substr then cuts it to
  // the rest of the text.
  std::string line = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  // Searched from the right, because the file name comes first and could itself contain " fd ".
  size_t fd_at = line.rfind(" fd ");
  if (fd_at == std::string::npos) return m;
  m.name = line.substr(0, fd_at);
  // A line whose numbers do not all parse keeps its name but gets fd -1, so a test for fd >= 0
  // fails on it.
  if (sscanf(line.c_str() + fd_at, " fd %d offset %lld size %lld", &m.fd, &m.offset, &m.size) != 3) m.fd = -1;
  return m;
}

// Asks the plugin vector about file as an object, expecting answer; what
// was printed meanwhile.
std::string ask(zaf_file *file, zaf_cleanup_fn answer) {
  // Calls the vector's recogniser directly instead of going through zaf_identify_format, so the
  // wanted format is set on the file by hand. The answer is a cleanup function for a claimed file
  // and null for a declined one.
  file->format = ZAF_FORMAT_OBJECT;
  return stdout_of([&] { EXPECT_EQ(zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](file), answer); });
}

// F_GETFD succeeds just for open descriptors. Numbers from 4096 up are not looked at, so a caller
// can rely on the count only for changes below that.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; fd++)
    if (fcntl(fd, F_GETFD) != -1) count++;
  return count;
}

// The name is copied, but section still points at the file's own or a static section, so a view
// must not be used for its section after the file is closed. Equality compares that pointer, not
// the section's contents.
struct symbol_view {
  std::string name;
  uint32_t flags;
  const zaf_sect *section;
  bool operator==(const symbol_view &) const = default;
};

// Lets a failed comparison print a readable symbol. It accepts a null section and a null section
// name, since a wrong result may well contain them. Symbol flags appear in hexadecimal, section
// flags in decimal.
std::ostream &operator<<(std::ostream &out, const symbol_view &s) {
  return out << s.name << " flags " << std::hex << s.flags << std::dec << " in "
             << (s.section ? (s.section->name ? s.section->name : "(null)") : "(none)") << " flags "
             << (s.section ? s.section->flags : 0);
}

// symtab_size answers in bytes and includes the closing null pointer: six symbols give 7 * 8 = 56.
// The array gets one slot more than that, here 8, and the entry after the last symbol must read
// back as null.
std::vector<symbol_view> symbols_of(zaf_file *file) {
  long size = file->target->symtab_size(file);
  EXPECT_GT(size, 0);
  std::vector<zaf_sym *> array(static_cast<size_t>(size) / sizeof(zaf_sym *) + 1);
  long count = file->target->read_symbols(file, array.data());
  EXPECT_GE(count, 0);
  std::vector<symbol_view> out;
  for (long i = 0; i < count; i++) out.push_back({array[i]->name, array[i]->flags, array[i]->section});
  EXPECT_EQ(array[static_cast<size_t>(count)], nullptr);
  return out;
}

// The plugin section a symbol lies in, by flags ("common", "text", "data",
// "bss"), or "und".
std::string section_kind(const zaf_sect *section) {
  // The undefined section is known by its address, so it is settled before the flags and name are
  // looked at.
  if (section == &zaf_und_section) return "und";
  if (!section) return "(none)";
  if (section->flags == ZAF_SECT_COMMON && std::string(section->name) == "") return "common";
  if (std::string(section->name) != "plug") return std::string("other ") + section->name;
  // The flags are compared as a whole: one bit too many or too few gives "plug?" and fails the
  // comparison in expect_symbols.
  switch (section->flags) {
    case ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CODE | ZAF_SECT_CONTENTS: return "text";
    case ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_DATA | ZAF_SECT_CONTENTS: return "data";
    case ZAF_SECT_ALLOC: return "bss";
    default: return "plug?";
  }
}

struct expected_symbol {
  const char *name;
  uint32_t flags;
  const char *kind;
};

void expect_symbols(const std::vector<symbol_view> &got, const std::vector<expected_symbol> &want) {
  // Stops before the loop, which would otherwise index past the end of the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(section_kind(got[i].section), want[i].kind);
    // A section made for a plugin symbol, or the common one, has to be its own output section. The
    // undefined section is exempt, and a null section has already failed the kind check above.
    if (got[i].section && got[i].section != &zaf_und_section) EXPECT_EQ(got[i].section->output_section, got[i].section);
  }
}

constexpr uint32_t G = ZAF_SYM_GLOBAL, W = ZAF_SYM_WEAK;

// dir_ has to stay the first member: members are initialised in order of declaration, and the two
// files are written through it. marked_ holds 23 bytes and begins with the eight the plugin looks
// for. plain_ is longer than eight bytes, so the plugin reads a full head and declines it for its
// contents, not for a short read.
class PluginTest : public zt::recording_test {
 protected:
  zt::temp_dir dir_;
  std::string marked_ = dir_.write("marked.txt", "ZAFPLUG1 a marked file\n");
  std::string plain_ = dir_.write("plain.txt", "an unmarked file, long enough\n");
};

// ---- Without a plugin ---------------------------------------------------------------------------

int io_calls;
// Returns the data pointer as the stream, so the read and stat hooks below receive the string
// given at opening and can pass it on to the string helpers.
void *counting_open(zaf_file *, void *data) {
  io_calls++;
  return data;
}
int64_t counting_pread(zaf_file *file, void *stream, void *buffer, uint64_t count, int64_t position) {
  io_calls++;
  return zt::string_pread(file, stream, buffer, count, position);
}
int counting_stat(zaf_file *file, void *stream, struct stat *st) {
  io_calls++;
  return zt::string_stat(file, stream, st);
}

// Runs in the test process itself and needs it to have no plugin chosen. That holds because the
// tests that choose one do so inside in_child; a choice made outside a child would break this
// test, depending on the order they run in.
TEST_F(PluginTest, WithoutAPluginNothingIsReadOrLoaded) {
  std::string bytes = "ZAFPLUG1 held in memory\n";
  zt::file_ptr file(
      zaf_open_callbacks(marked_.c_str(), "plugin", counting_open, &bytes, counting_pread, nullptr, counting_stat));
  ASSERT_TRUE(file);
  file->format = ZAF_FORMAT_OBJECT;
  // Calls made while opening do not count; from here a single read, stat or open by the recogniser
  // would show.
  io_calls = 0;
  EXPECT_EQ(zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](file.get()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_EQ(io_calls, 0);
  EXPECT_EQ(file->plugin_state, 0u);
  EXPECT_FALSE(zaf_plugins_loaded());
  EXPECT_FALSE(zaf_plugin_run_link_hook(file.get()));

  zt::run_result r = zt::run(zt::bin("size"), {marked_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("file format not recognized"), std::string::npos) << r.err;
}

// ---- Claims -----------------------------------------------------------------------------------

TEST_F(PluginTest, AChosenPluginClaimsAMarkedFileAndItsSymbolsOutliveIt) {
  struct build_case {
    const char *build;
    const char *variable_kind;  // the two variables: by section kind, or text
    const char *zeroed_kind;
  };
  // Both builds hand over the same records; what differs is the symbol call. Through the first one
  // the type and section kind have no effect, so plug_var and plug_zeroed both land in text.
  // Through the second, plug_var is a variable without a section kind and goes to data, while
  // plug_zeroed names the BSS kind and goes to bss.
  for (const build_case &c : {build_case{"plain", "text", "text"}, build_case{"v2", "data", "bss"}}) {
    SCOPED_TRACE(c.build);
    in_child([&] {
      zaf_plugin_choose_file(plugin(c.build).c_str());
      zt::file_ptr file(zaf_open_input(marked_.c_str(), nullptr));
      ASSERT_TRUE(file);
      bool found = false;
      std::string out = stdout_of([&] { found = zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT); });
      ASSERT_TRUE(found) << zaf_status_text(zaf_last_error());
      EXPECT_TRUE(zaf_is_plugin_vector(file->target));
      EXPECT_FALSE(zaf_is_plugin_vector(&zaf_elf32_littlearm_vec));
      EXPECT_EQ(file->plugin_state, 1u);
      EXPECT_TRUE(file->flags & ZAF_FILE_PLUGIN_OBJECT);
      EXPECT_TRUE(file->flags & ZAF_FILE_SYMBOLS);
      // The plugin prints the tag of each entry in the order the library passes them, up to and
      // including the end tag. A new or moved entry in the library's table changes this line, here
      // and in the other tests that compare it.
      EXPECT_EQ(out.substr(0, out.find('\n') + 1), "zaf plugin: tags 11 5 35 8 33 0\n");
      claim_message claim = claim_in(out);
      EXPECT_EQ(claim.name, marked_) << out;
      EXPECT_GE(claim.fd, 0);
      EXPECT_EQ(claim.offset, 0);
      EXPECT_EQ(claim.size, 23);
      // One line for the tags and one for the claim: the plugin was loaded once and asked once.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
      // A claimed file that is no object has no object-only section to read.
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{marked_ +
                                                                ": invalid file to extract object only section: "
                                                                "file format not recognized"});
      // The library is gone by now and its destructor has overwritten its records and names. The
      // symbols compared below are therefore right only if they were copied in time.
      EXPECT_FALSE(loaded(plugin(c.build)));
      EXPECT_EQ(file->target->symtab_size(file.get()), 7 * 8);
      expect_symbols(symbols_of(file.get()), {
                                                 {"plug_var", G, c.variable_kind},
                                                 {"plug_weak_func", G | W, "text"},
                                                 {"plug_undef", G, "und"},
                                                 {"plug_weak_undef", G | W, "und"},
                                                 {"plug_common", G, "common"},
                                                 {"plug_zeroed", G, c.zeroed_kind},
                                             });
      // With a plugin listed, detection passes over the vector.
      EXPECT_TRUE(zaf_plugins_loaded());
      // The same marked path would be claimed if the plugin were asked again. The empty output
      // shows that it was not even loaded, and the state stays 0.
      zt::file_ptr other(zaf_open_input(marked_.c_str(), nullptr));
      ASSERT_TRUE(other);
      EXPECT_EQ(stdout_of([&] { EXPECT_FALSE(zaf_identify_format(other.get(), ZAF_FORMAT_OBJECT)); }), "");
      EXPECT_EQ(zaf_last_error(), ZAF_E_FORMAT_UNKNOWN);
      EXPECT_EQ(other->plugin_state, 0u);
    });
  }
}

// The states seen in these tests are 0 for a file no plugin was tried on, 1 for a claimed one and
// 3 for one that was tried without success. State 3 lasts, which is why a second question prints
// nothing.
TEST_F(PluginTest, DeclinedFilesAreNotAskedAgain) {
  in_child([&] {
    // "onload" answering 1: the library goes, the file is not tried.
    zaf_plugin_choose_file(plugin("decline").c_str());
    zt::file_ptr file(zaf_open_input(marked_.c_str(), "plugin"));
    ASSERT_TRUE(file);
    EXPECT_EQ(ask(file.get(), nullptr), "zaf plugin: tags 11 5 35 8 33 0\n");
    EXPECT_EQ(file->plugin_state, 0u);
    EXPECT_FALSE(file->flags & ZAF_FILE_PLUGIN_OBJECT);
    EXPECT_FALSE(loaded(plugin("decline")));
  });
  in_child([&] {
    // A plugin that passes over the file leaves it tried.
    zaf_plugin_choose_file(plugin("plain").c_str());
    zt::file_ptr file(zaf_open_input(plain_.c_str(), "plugin"));
    ASSERT_TRUE(file);
    EXPECT_EQ(ask(file.get(), nullptr), "zaf plugin: tags 11 5 35 8 33 0\n");
    EXPECT_EQ(file->plugin_state, 3u);
    EXPECT_EQ(ask(file.get(), nullptr), "");
    EXPECT_EQ(file->flags & (ZAF_FILE_PLUGIN_OBJECT | ZAF_FILE_SYMBOLS), 0u);
  });
  in_child([&] {
    // A chosen file that is no library.
    zaf_plugin_choose_file(plain_.c_str());
    zt::file_ptr file(zaf_open_input(marked_.c_str(), "plugin"));
    ASSERT_TRUE(file);
    zt::recorded_messages.clear();
    EXPECT_EQ(zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](file.get()), nullptr);
    ASSERT_EQ(zt::recorded_messages.size(), 1u);
    const std::string &m = zt::recorded_messages[0];
    // The reason comes from the dynamic loader and varies between systems, so just the fixed
    // beginning is compared. The size check then asks for at least one character of reason besides
    // the newline.
    std::string head = "Failed to load plugin '" + plain_ + "', reason: ";
    EXPECT_EQ(m.substr(0, head.size()), head);
    EXPECT_GT(m.size(), head.size() + 1);
    EXPECT_EQ(m.back(), '\n');
    EXPECT_FALSE(zaf_plugins_loaded());
  });
}

// Each newly chosen plugin is the one tried next, also after others were
// loaded; choosing one again tries it again.
TEST_F(PluginTest, TheLatestChosenPluginIsTheOneTried) {
  in_child([&] {
    // All four choices share one child because the plugins loaded earlier must still be known when
    // the next is chosen. The repeated pair shows that choosing "decline" again displaces "plain",
    // and the other way round.
    const char *const order[] = {"decline", "plain", "decline", "plain"};
    for (const char *build : order) {
      SCOPED_TRACE(build);
      zaf_plugin_choose_file(plugin(build).c_str());
      zt::file_ptr file(zaf_open_input(marked_.c_str(), "plugin"));
      ASSERT_TRUE(file);
      const bool claims = std::string(build) == "plain";
      const std::string out = ask(file.get(), claims ? _zaf_generic_no_cleanup : nullptr);
      EXPECT_EQ(claim_in(out).name, claims ? marked_ : "") << out;
      EXPECT_EQ(file->plugin_state, claims ? 1u : 0u);
    }
  });
}

// With standard input closed, the first member's descriptor is 0 and the
// duplicate kept after the second one is 0 again: a real descriptor, which
// goes with the archive.
TEST_F(PluginTest, ArchiveMembersShareTheArchivesDescriptor) {
  for (bool stdin_closed : {false, true}) {
    SCOPED_TRACE(stdin_closed ? "standard input closed" : "standard input open");
    in_child([&] {
      zaf_plugin_choose_file(plugin("plain").c_str());
      const std::string path = zt::fixture("plugin-marked.a");
      // Counted before the archive is opened, so the comparison at the end covers the archive's
      // stream as well as the kept duplicate.
      const int before = open_descriptors();
      zaf_file *archive = zaf_open_input(path.c_str(), "plugin");
      ASSERT_TRUE(archive);
      ASSERT_TRUE(zaf_identify_format(archive, ZAF_FORMAT_ARCHIVE));
      // Closed after the archive has been opened and identified, so that 0 is the lowest free
      // descriptor when the first member is claimed.
      if (stdin_closed) close(0);
      int kept = -1;
      int members = 0;
      for (zaf_file *member = zaf_archive_next_member(archive, nullptr); member;
           member = zaf_archive_next_member(archive, member)) {
        SCOPED_TRACE(members);
        bool found = false;
        // The capture's own descriptors sit at 64 and above while the claim runs, so they do not
        // take the low numbers this test depends on.
        std::string out = stdout_of([&] { found = zaf_identify_format(member, ZAF_FORMAT_OBJECT); });
        ASSERT_TRUE(found);
        EXPECT_EQ(member->plugin_state, 1u);
        claim_message claim = claim_in(out);
        // The plugin is given the archive's path, not the member's name; offset and size tell it
        // which part of the archive is meant.
        EXPECT_EQ(claim.name, path) << out;
        EXPECT_EQ(claim.offset, static_cast<long long>(member->origin));
        EXPECT_EQ(claim.size, static_cast<long long>(member->member_info->parsed_size));
        EXPECT_EQ(claim.size, members == 0 ? 22 : 44);
        EXPECT_GE(claim.fd, 0);
        // With standard input closed the numbers go like this: the first claim uses 0 and a
        // duplicate n is kept; the second claim uses n, and the new duplicate takes the free 0.
        // The value to compare with is thus the one saved in the previous round, before plugin_fd
        // was replaced.
        if (members > 0) EXPECT_EQ(claim.fd, kept);  // the duplicate kept after the first member
        EXPECT_GE(archive->plugin_fd, 0);
        EXPECT_NE(archive->plugin_fd, claim.fd);
        // The user count must be back at zero between claims.
        EXPECT_EQ(archive->plugin_fd_users, 0u);
        kept = archive->plugin_fd;
        expect_symbols(symbols_of(member), {
                                               {"plug_var", G, "text"},
                                               {"plug_weak_func", G | W, "text"},
                                               {"plug_undef", G, "und"},
                                               {"plug_weak_undef", G | W, "und"},
                                               {"plug_common", G, "common"},
                                               {"plug_zeroed", G, "text"},
                                           });
        members++;
      }
      EXPECT_EQ(members, 2);
      if (stdin_closed) EXPECT_EQ(archive->plugin_fd, 0);
      EXPECT_TRUE(zaf_close_without_write(archive));
      // In the second round this test closed descriptor 0 itself, so one fewer than before is the
      // right count; a higher one would mean a descriptor was left behind.
      EXPECT_EQ(open_descriptors(), before - (stdin_closed ? 1 : 0));
    });
  }
}

TEST_F(PluginTest, PluginDirectoriesBesideTheProgramAreScannedOnce) {
  in_child([&] {
    // <tmp>/bin/<the test program>, <tmp>/lib/zaf-plugins/{the plugin, a text file}.
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "lib/zaf-plugins");
    const fs::path program = root / "bin/plugin_test";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // A hard link is enough for the program to exist at the new place, but it cannot cross file
    // systems; then the file is copied.
    if (link(self.c_str(), program.c_str()) != 0) fs::copy_file(self, program);
    fs::copy_file(plugin("plain"), root / "lib/zaf-plugins/plain.so");
    dir_.write("lib/zaf-plugins/README", "not a library\n");

    zaf_plugin_search_program(program.c_str());
    zt::file_ptr file(zaf_open_input(marked_.c_str(), nullptr));
    ASSERT_TRUE(file);
    bool found = false;
    std::string out = stdout_of([&] { found = zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT); });
    ASSERT_TRUE(found) << zaf_status_text(zaf_last_error());
    EXPECT_TRUE(zaf_is_plugin_vector(file->target));
    EXPECT_NE(out.find("zaf plugin: claimed " + marked_), std::string::npos) << out;
    // The README lies in the scanned directory and is no library; it must be passed over without a
    // failure message.
    for (const std::string &m : zt::recorded_messages) EXPECT_EQ(m.find("Failed to load plugin"), std::string::npos) << m;

    // A plugin added later is not seen: the directories were read once.
    fs::copy_file(plugin("any"), root / "lib/zaf-plugins/any.so");
    zt::file_ptr plain(zaf_open_input(plain_.c_str(), "plugin"));
    ASSERT_TRUE(plain);
    // The "any" build claims whatever it is offered, so had it been found, this unmarked file
    // would be claimed. Instead there is a single tag line, from "plain", which declines.
    EXPECT_EQ(ask(plain.get(), nullptr), "zaf plugin: tags 11 5 35 8 33 0\n");
    EXPECT_EQ(plain->plugin_state, 3u);
  });
}

// Out of descriptors, with the plugin already loaded (loading it again
// then opens nothing): a soft limit below the hard one is raised; when
// both are the same, the claim fails.
TEST_F(PluginTest, RunningOutOfDescriptors) {
  for (bool room_above : {true, false}) {
    SCOPED_TRACE(room_above ? "soft limit below the hard one" : "no room above the limit");
    in_child([&] {
      // This handle keeps the library resident through the library's own load and unload, so
      // loading it needs no descriptor and the shortage hits the claim alone.
      void *held = dlopen(plugin("plain").c_str(), RTLD_NOW);
      ASSERT_NE(held, nullptr);
      zaf_plugin_choose_file(plugin("plain").c_str());
      zt::file_ptr file(zaf_open_input(marked_.c_str(), "plugin"));
      ASSERT_TRUE(file);
      // Reading now forces the stream open while descriptors are still to be had.
      ASSERT_EQ(zt::read_at(file.get(), 0, 8), "ZAFPLUG1");  // the stream is open
      file->format = ZAF_FORMAT_OBJECT;
      struct rlimit limit;
      ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
      const rlim_t low = static_cast<rlim_t>(open_descriptors() + 16);
      ASSERT_LT(low, limit.rlim_max);
      limit.rlim_cur = low;
      // An unprivileged process cannot raise its hard limit again, one more reason for the child
      // process.
      if (!room_above) limit.rlim_max = low;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      while (open("/dev/null", O_RDONLY) >= 0) {
      }
      // EMFILE means this process reached its own limit; a shortage in the whole system would give
      // ENFILE and prove nothing here.
      ASSERT_EQ(errno, EMFILE);
      zt::recorded_messages.clear();
      // Called without ask, because the capture in stdout_of needs descriptors of its own and none
      // are left.
      zaf_cleanup_fn answer = zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](file.get());
      if (room_above) {
        EXPECT_NE(answer, nullptr);
        EXPECT_EQ(file->plugin_state, 1u);
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
        for (const std::string &m : zt::recorded_messages) EXPECT_EQ(m.find("plugin framework"), std::string::npos) << m;
      } else {
        EXPECT_EQ(answer, nullptr);
        // A claim that failed for want of descriptors counts as tried, just like one the plugin
        // declined.
        EXPECT_EQ(file->plugin_state, 3u);
        EXPECT_EQ(zt::recorded_messages,
                  std::vector<std::string>{
                      "plugin framework: out of file descriptors. Try using fewer objects/archives\n"});
      }
    });
  }
}

TEST_F(PluginTest, ObjectOnlySymbolsFollowThePlugins) {
  in_child([&] {
    zt::temp_dir scratch;
    // Sends temporary files to a directory of this test's own, where the last check can see that
    // none was left behind.
    setenv("TMPDIR", scratch.path().c_str(), 1);
    // The fixture is an object file without the plugin's marker, so it takes the build that claims
    // every input.
    zaf_plugin_choose_file(plugin("any").c_str());
    zt::file_ptr file(zaf_open_input(zt::fixture("plugin-object-only.o").c_str(), "plugin"));
    ASSERT_TRUE(file);
    bool found = false;
    (void)stdout_of([&] { found = zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT); });
    ASSERT_TRUE(found) << zaf_status_text(zaf_last_error());
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
    std::vector<symbol_view> symbols = symbols_of(file.get());
    EXPECT_EQ(file->target->symtab_size(file.get()), static_cast<long>((symbols.size() + 1) * 8));
    // Six symbols come from the plugin's records and six from the inner object. The plugin's come
    // first and are dropped below, so index 0 is then plug_inner_func. The table size checked
    // above is (12 + 1) * 8 = 104 bytes.
    ASSERT_EQ(symbols.size(), 12u);
    symbols.erase(symbols.begin(), symbols.begin() + 6);
    // In the order of the inner object's table; its own flags.
    std::vector<std::pair<std::string, std::string>> placed;
    for (const symbol_view &s : symbols) placed.push_back({s.name, section_kind(s.section)});
    EXPECT_EQ(placed, (std::vector<std::pair<std::string, std::string>>{{"plug_inner_func", "text"},
                                                                        {"plug_inner_zero", "bss"},
                                                                        {"plug_inner_data", "data"},
                                                                        {"plug_inner_weak", "text"},
                                                                        {"plug_inner_missing", "und"},
                                                                        {"plug_inner_common", "common"}}));
    EXPECT_TRUE(symbols[0].flags & ZAF_SYM_GLOBAL);
    EXPECT_TRUE(symbols[2].flags & ZAF_SYM_GLOBAL);
    EXPECT_TRUE(symbols[3].flags & ZAF_SYM_WEAK);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  });
}

// ---- Symbols kept by the file ------------------------------------------------------------------

// The records and names a plugin hands over are copied: they may go with
// the plugin.  A set with a definition kind above 4 is refused whole, with
// a message naming the symbol, and leaves the file as it was.
TEST_F(PluginTest, AddedSymbolsAreCopies) {
  zt::file_ptr file(zaf_open_input(plain_.c_str(), "plugin"));
  ASSERT_TRUE(file);
  char name[] = "plug_kept";
  char bad_name[] = "plug_bad";
  // The first record is valid and the second is not, so the refusal below also shows that a good
  // record ahead of a bad one is not kept.
  zaf_plugin_symbol records[2] = {};
  records[0].name = name;
  records[0].def = ZAF_PLUGIN_WEAK_DEF;
  records[1].name = bad_name;
  records[1].def = 5;
  zt::recorded_messages.clear();
  EXPECT_EQ(_zaf_plugin_add_symbols(file.get(), 2, records), ZAF_PLUGIN_ERROR);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{plain_ + ": plugin symbol `plug_bad' has unknown definition kind 5; the claim "
                                              "is refused"});
  EXPECT_FALSE(file->flags & ZAF_FILE_SYMBOLS);
  EXPECT_EQ(file->format_data, nullptr);

  zt::recorded_messages.clear();
  // A count of 1 passes just the good record, on the same file that refused the pair before.
  ASSERT_EQ(_zaf_plugin_add_symbols(file.get(), 1, records), ZAF_PLUGIN_OK);
  EXPECT_TRUE(file->flags & ZAF_FILE_SYMBOLS);
  // Damages the caller's name and kind after the call; the file must still give plug_kept as a
  // weak definition.
  memset(name, 'X', sizeof name - 1);
  records[0].def = ZAF_PLUGIN_UNDEF;
  // Reading the symbols must raise no assertion, so reports are recorded for that one call and the
  // former handler is put back at once.
  zaf_assert_handler old = zaf_set_assert_handler(zt::record_assertion);
  zt::recorded_assertions.clear();
  std::vector<symbol_view> symbols = symbols_of(file.get());
  zaf_set_assert_handler(old);
  ASSERT_EQ(symbols.size(), 1u);
  // The expected section is taken from the result itself, so this compares name and flags; the
  // section is judged on the next line.
  EXPECT_EQ(symbols[0], (symbol_view{"plug_kept", G | W, symbols[0].section}));
  EXPECT_EQ(section_kind(symbols[0].section), "text");
  EXPECT_TRUE(zt::recorded_assertions.empty());

  EXPECT_EQ(_zaf_plugin_add_symbols(file.get(), -1, records), ZAF_PLUGIN_ERROR);
}

// A plugin that claims a file but hands over a symbol of an unknown
// definition kind: the claim is refused with the message, the file is not
// recognised and keeps no symbols, and the plugin is not asked again.
TEST_F(PluginTest, AClaimWithAnUnknownDefinitionKindIsRefused) {
  const std::string odd = dir_.write("odd.txt", "ZAFPLUG9 a file with an odd symbol\n");
  for (const char *build : {"plain", "v2"}) {
    SCOPED_TRACE(build);
    in_child([&] {
      zaf_plugin_choose_file(plugin(build).c_str());
      zt::file_ptr file(zaf_open_input(odd.c_str(), nullptr));
      ASSERT_TRUE(file);
      zt::recorded_messages.clear();
      // Starts as true so that the check below passes only when detection really answered false.
      bool found = true;
      std::string out = stdout_of([&] { found = zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT); });
      EXPECT_FALSE(found);
      EXPECT_EQ(claim_in(out).name, odd) << out;  // the plugin did claim it
      EXPECT_EQ(zt::recorded_messages,
                std::vector<std::string>{odd + ": plugin symbol `plug_odd' has unknown definition kind 9; the claim "
                                               "is refused"});
      EXPECT_EQ(file->plugin_state, 3u);
      EXPECT_EQ(file->flags & (ZAF_FILE_PLUGIN_OBJECT | ZAF_FILE_SYMBOLS), 0u);
      EXPECT_EQ(file->format_data, nullptr);
      // State 3 keeps the plugin from being loaded again, so not even its tag line appears.
      EXPECT_EQ(ask(file.get(), nullptr), "");
    });
  }
}

// ---- The link hook ----------------------------------------------------------------------------

std::vector<std::pair<zaf_file *, int>> hook_calls;
zaf_file *hook_claims;

// Records both arguments of each call and claims the one file the test has named in hook_claims.
zaf_cleanup_fn link_hook(zaf_file *file, int known_used) {
  hook_calls.push_back({file, known_used});
  return file == hook_claims ? _zaf_generic_no_cleanup : nullptr;
}

TEST_F(PluginTest, ALinkHookAnswersForThePluginFormat) {
  in_child([&] {
    // This build would claim both files and print messages, so the empty output proves that the
    // hook took its place.
    zaf_plugin_choose_file(plugin("any").c_str());
    zaf_plugin_set_link_hook(link_hook);
    zt::file_ptr yes(zaf_open_input(marked_.c_str(), "plugin"));
    zt::file_ptr no(zaf_open_input(plain_.c_str(), "plugin"));
    ASSERT_TRUE(yes && no);
    hook_claims = yes.get();
    std::string out = stdout_of([&] {
      EXPECT_EQ(zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](yes.get()), _zaf_generic_no_cleanup);
      EXPECT_EQ(zaf_plugin_vec.recognise[ZAF_FORMAT_OBJECT](no.get()), nullptr);
      EXPECT_TRUE(zaf_plugin_run_link_hook(yes.get()));
      EXPECT_FALSE(zaf_plugin_run_link_hook(no.get()));
    });
    EXPECT_EQ(out, "");  // the chosen plugin is never asked
    // The second value tells the callers apart: the recogniser passes 1 and
    // zaf_plugin_run_link_hook passes 0. The order matches the four calls above.
    EXPECT_EQ(hook_calls, (std::vector<std::pair<zaf_file *, int>>{
                              {yes.get(), 1}, {no.get(), 1}, {yes.get(), 0}, {no.get(), 0}}));
    zaf_plugin_set_link_hook(nullptr);
    EXPECT_FALSE(zaf_plugin_run_link_hook(yes.get()));
  });
}

// ---- Stubs ---------------------------------------------------------------------------------------

TEST_F(PluginTest, StubsReportThemselves) {
  const zaf_target_ops &v = zaf_plugin_vec;
  zaf_file file{};
  zaf_sect section{};
  zaf_sym symbol{};
  // The stubs report through the assertion handler; recording the reports lets them be counted.
  zaf_assert_handler old = zaf_set_assert_handler(zt::record_assertion);
  zt::recorded_assertions.clear();
  EXPECT_EQ(v.header_bytes(&file, nullptr), 0);
  v.describe_symbol(&file, stdout, &symbol, 0);
  EXPECT_EQ(v.core_pid(&file), 0);
  EXPECT_EQ(v.core_signal(&file), 0);
  EXPECT_EQ(v.core_command(&file), nullptr);
  EXPECT_TRUE(v.dump_private_info(&file, stdout));
  EXPECT_TRUE(v.copy_symbol_private(&file, &symbol, &file, &symbol));
  EXPECT_TRUE(v.copy_section_private(&file, &section, &file, &section));
  EXPECT_TRUE(v.copy_file_private(&file, &file));
  zaf_set_assert_handler(old);
  // One report for each of the nine calls above. A stub added to or taken from that list changes
  // this number and the one below.
  ASSERT_EQ(zt::recorded_assertions.size(), 9u);
  std::set<std::string> distinct;
  for (const std::string &report : zt::recorded_assertions) {
    EXPECT_NE(report.find("assertion fail plugin:"), std::string::npos) << report;
    distinct.insert(report);
  }
  EXPECT_EQ(distinct.size(), 9u);  // each names its own line
  // This entry is the shared generic function and not a reporting stub, so its address is compared
  // and it is not called.
  EXPECT_EQ(v.core_matches_exec, _zaf_generic_core_matches_exec);
}

}  // namespace
