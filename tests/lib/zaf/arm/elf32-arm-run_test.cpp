// Freestanding programs linked by the test driver with the ARM vectors run
// under the user-mode emulator as the same objects linked by ld.lld do: the
// same standard output and exit status.  The program (start code in ARM or Thumb
// code; C compiled -marm with MOVW/MOVT and -mthumb with literal pools, calling
// each other directly and through tables of function pointers; a table in a
// named section that both add entries to, walked from its "__start_" to its
// "__stop_" symbol; a weak undefined function tested for null; a library member
// pulled in by need beside one that a weak reference must not pull in) writes
// through the write system call and exits through the exit system call.  Static
// executables (one of position-independent code, whose GOT slots the link
// fills), and a position-independent one without an interpreter whose code
// reaches everything PC-relative, so that it runs unrelocated wherever it is
// loaded; the static program with its two halves first linked into one
// relocatable object (whose relocations still reach the strings they name); and
// the static program big-endian (the BE32 form), run under qemu-armeb, which
// must do what ld.lld's link of the little-endian objects does (this ld.lld
// links no big-endian ARM).  Without the emulators the programs are linked and
// checked, not run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "lib/zaf/elf/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr char qemu_arm[] = "/usr/bin/qemu-arm";
constexpr char qemu_armeb[] = "/usr/bin/qemu-armeb";
constexpr char ld_lld[] = "/usr/bin/ld.lld";

constexpr uint32_t PT_LOAD = 1, PT_INTERP = 3, PF_X = 1, SHT_REL = 9, SHF_ALLOC = 2;

struct program_case {
  const char *name;
  std::vector<std::string> inputs;   // fixtures; "partial" stands for the next field's
  std::vector<std::string> options;  // for both linkers
  std::vector<std::string> lines;    // that the program prints
  bool thumb_start;
  bool big = false;  // big-endian inputs, whose names end "-be"
  // Fixtures that the driver first links into one relocatable object (for
  // ld.lld: the fixtures themselves).
  std::vector<std::string> partial = {};
};

const std::vector<std::string> program_lines = {"hello from arm\n", "square 9\n", "table square 49\n", "table twice 17\n",
                                                "no hook\n", "checksum "};

const program_case program_cases[] = {
    {"ARM start",
     {"run-start-arm.o", "run-arm.o", "run-thumb.o", "run-lib.a"},
     {},
     program_lines,
     false},
    {"Thumb start, unused sections collected",
     {"run-start-thumb.o", "run-arm.o", "run-thumb.o", "run-lib.a"},
     {"--gc-sections"},
     program_lines,
     true},
    {"position-independent code",
     {"run-start-arm.o", "run-arm-pic.o", "run-thumb-pic.o", "run-lib.a"},
     {},
     program_lines,
     false},
    {"position-independent executable",
     {"run-start-arm.o", "run-pie.o", "run-lib.a"},
     {"--pie", "--no-dynamic-linker"},
     {"position independent\n"},
     false},
    {"relocatable link first",
     {"run-start-arm.o", "partial", "run-lib.a"},
     {"--gc-sections"},
     program_lines,
     false,
     false,
     {"run-arm.o", "run-thumb.o"}},
    {"relocatable link first, position-independent code",
     {"run-start-arm.o", "partial", "run-lib.a"},
     {},
     program_lines,
     false,
     false,
     {"run-arm-pic.o", "run-thumb-pic.o"}},
    {"big-endian",
     {"run-start-arm-be.o", "run-arm-be.o", "run-thumb-be.o", "run-lib-be.a"},
     {},
     program_lines,
     false,
     true},
};

// A big-endian fixture's little-endian twin.
std::string little_twin(std::string name) {
  if (const size_t at = name.rfind("-be."); at != std::string::npos) name.erase(at, 3);
  return name;
}

// The emulator runs the program in the fixed environment of every child;
// a link that left the program looping is stopped after a minute (status
// 124) rather than hanging the test.
zt::run_result run_program(const char *emulator, const std::string &path) {
  if (access("/usr/bin/timeout", X_OK) == 0) return zt::run("/usr/bin/timeout", {"60", emulator, path});
  return zt::run(emulator, {path});
}

// What the words of an image's .got stand for: the first name (in name
// order) of a function, object or untyped symbol at that address (with
// the Thumb bit) other than a mapping symbol, or "0".
std::multiset<std::string> got_meanings(const std::string &image) {
  const zt::elf32_headers h = zt::read_elf32(image);
  std::multiset<std::string> out;
  const zt::elf32_section *got = zt::section_named(h, ".got");
  if (!got) return out;
  const auto symbols = zt::symtab_of(image, h);
  for (uint32_t at = 0; at + 4 <= got->size; at += 4) {
    const uint32_t word = zt::get_u32(image, got->offset + at, h.big);
    std::string meaning = word == 0 ? "0" : "?";
    for (const auto &[name, symbol] : symbols)  // in name order
      if (word != 0 && symbol.value == word && (symbol.info & 0xf) <= 2 && name[0] != '$') {
        meaning = name;
        break;
      }
    out.insert(meaning);
  }
  return out;
}

TEST(ArmRun, ProgramsRunAsTheSameObjectsLinkedByLld) {
  if (access(ld_lld, X_OK) != 0) GTEST_SKIP() << ld_lld << " is missing";
  bool ran_all = true;
  zt::temp_dir dir;
  for (const program_case &c : program_cases) {
    SCOPED_TRACE(c.name);
    const bool pie = !c.options.empty() && c.options.front() == "--pie";
    std::vector<std::string> inputs, lld_inputs;
    for (const std::string &name : c.inputs) {
      if (name != "partial") {
        inputs.push_back(zt::fixture(name));
        lld_inputs.push_back(zt::fixture(little_twin(name)));
        continue;
      }
      const std::string partial = dir.path() + "/partial.o";
      std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o", partial};
      for (const std::string &part : c.partial) {
        args.push_back(zt::fixture(part));
        lld_inputs.push_back(zt::fixture(part));
      }
      const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      ASSERT_EQ(r.status, 0) << r.err;
      inputs.push_back(partial);
    }
    const std::string ours = dir.path() + "/ours", theirs = dir.path() + "/theirs";

    std::vector<std::string> args = {"link", "-O", c.big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", ours});
    args.insert(args.end(), inputs.begin(), inputs.end());
    zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    args = c.options;
    args.insert(args.end(), {"-o", theirs});
    args.insert(args.end(), lld_inputs.begin(), lld_inputs.end());
    r = zt::run(ld_lld, args);
    ASSERT_EQ(r.status, 0) << r.err;

    // An executable entered at _start (bit 0 for Thumb code), whose code
    // an executable load segment holds; a position-independent one asks
    // for no interpreter and holds no dynamic relocation.
    const std::string image = zt::read_file(ours);
    for (const std::string &problem : zt::readelf_problems(ours, true)) ADD_FAILURE() << problem;
    for (const std::string &problem : zt::check_elf32_layout(image)) ADD_FAILURE() << problem;
    const zt::elf32_headers h = zt::read_elf32(image);
    EXPECT_EQ(h.type, pie ? 3 : 2);
    EXPECT_EQ(h.big, c.big);
    const auto symbols = zt::symtab_of(image, h);
    ASSERT_EQ(symbols.count("_start"), 1u);
    const uint32_t start = symbols.find("_start")->second.value;
    EXPECT_EQ(start & 1, c.thumb_start ? 1u : 0u);
    EXPECT_EQ(h.entry, start);
    bool entry_loaded = false;
    for (const zt::elf32_segment &p : h.segments) {
      EXPECT_NE(p.type, PT_INTERP);
      if (p.type == PT_LOAD && (p.flags & PF_X) && p.vaddr <= (start & ~1u) && (start & ~1u) < p.vaddr + p.filesz)
        entry_loaded = true;
    }
    EXPECT_TRUE(entry_loaded);
    for (const zt::elf32_section &s : h.sections)
      EXPECT_FALSE(s.type == SHT_REL && (s.flags & SHF_ALLOC) && s.size != 0) << s.name;
    EXPECT_EQ(symbols.count("lib_checksum"), 1u);
    // The weak reference left the hook's member out.
    if (const auto hook = symbols.find("optional_hook"); hook != symbols.end()) EXPECT_EQ(hook->second.shndx, 0u);
    // The section table's bounds are its output section's.
    if (const zt::elf32_section *table = zt::section_named(h, "run_table")) {
      ASSERT_EQ(symbols.count("__start_run_table"), 1u);
      ASSERT_EQ(symbols.count("__stop_run_table"), 1u);
      EXPECT_EQ(symbols.find("__start_run_table")->second.value, table->addr);
      EXPECT_EQ(symbols.find("__stop_run_table")->second.value, table->addr + table->size);
      EXPECT_EQ(table->size, 24u);  // three entries
    }

    // The GOT slots hold what ld.lld's hold.
    EXPECT_EQ(got_meanings(image), got_meanings(zt::read_file(theirs)));

    const char *emulator = c.big ? qemu_armeb : qemu_arm;
    if (access(qemu_arm, X_OK) != 0 || access(emulator, X_OK) != 0) {
      ran_all = false;
      continue;
    }
    const zt::run_result want = run_program(qemu_arm, theirs), got = run_program(emulator, ours);
    // What the program prints shows that it ran its course.
    EXPECT_LT(want.status, 128) << want.err;
    for (const std::string &line : c.lines) EXPECT_NE(want.out.find(line), std::string::npos) << want.out;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status) << got.err;
    EXPECT_EQ(got.err, "");
  }
  if (!ran_all) GTEST_SKIP() << qemu_arm << " or " << qemu_armeb << " is missing (Debian's qemu-user provides them)";
}

}  // namespace
