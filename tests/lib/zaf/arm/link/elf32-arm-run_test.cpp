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
// relocatable object (whose relocations still reach the strings they name); the
// static program with a part built -marm -mno-movt -funwind-tables (its
// exception-index table needs its program header) that calls from ARM and
// Thumb code a function placed 48 MiB above the rest, which calls back (long
// branches both ways); and the static program big-endian: in the BE32 form,
// run under qemu-armeb, which must do what ld.lld's link of the little-endian
// objects does (this ld.lld links no big-endian ARM), and in the BE8 form
// (code little-endian, data big-endian), which must do under qemu-armeb what
// ld.lld 19's BE8 link of the same objects does, also with all symbols
// stripped (code swapped without mapping symbols).  Programs linked against
// shared libraries (thread-local variables of every model; a Thumb-only
// library calling another through its PLT, near and through stubs) run
// under the armhf dynamic loader, and a Thumb ADR.W to a function below it
// runs as ld.lld's link does.  Without the emulators (or the loader) the
// programs are linked and checked, not run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr char qemu_arm[] = "/usr/bin/qemu-arm";
constexpr char qemu_armeb[] = "/usr/bin/qemu-armeb";
constexpr char ld_lld[] = "/usr/bin/ld.lld";
constexpr char ld_lld_19[] = "/usr/bin/ld.lld-19";  // links BE8, which ld.lld 14 does not

constexpr uint32_t PT_LOAD = 1, PT_INTERP = 3, PT_ARM_EXIDX = 0x70000001, PF_X = 1, SHT_REL = 9,
                   SHT_ARM_EXIDX = 0x70000001, SHF_ALLOC = 2, EF_ARM_BE8 = 0x00800000;
constexpr size_t ELF32_E_FLAGS = 36;

// The byte order of a program: big-endian inputs have names ending "-be".
enum class order { little, be32, be8 };

struct program_case {
  const char *name;
  std::vector<std::string> inputs;   // fixtures; "partial" stands for the next field's
  std::vector<std::string> options;  // for both linkers
  std::vector<std::string> lines;    // that the program prints
  bool thumb_start;
  order form = order::little;
  // Fixtures that the driver first links into one relocatable object (for
  // ld.lld: the fixtures themselves).
  std::vector<std::string> partial = {};
  bool strip_all = false;  // all symbols stripped by both linkers
};

const std::vector<std::string> program_lines = {"hello from arm\n", "square 9\n", "table square 49\n", "table twice 17\n",
                                                "no hook\n", "checksum "};
// The far part's lines besides; the far function lies 48 MiB above the
// text, out of reach of every direct branch.
const std::vector<std::string> far_lines = {"hello from arm\n", "far scale far 33\n", "far twice far 30\n", "checksum "};
const std::vector<std::string> far_options = {"--section-start", ".text=0x20000", "--section-start", ".far=0x3000000"};
const std::vector<std::string> far_gc_options = {"--gc-sections", "--section-start", ".text=0x20000", "--section-start",
                                                 ".far=0x3000000"};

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
     order::little,
     {"run-arm.o", "run-thumb.o"}},
    {"relocatable link first, position-independent code",
     {"run-start-arm.o", "partial", "run-lib.a"},
     {},
     program_lines,
     false,
     order::little,
     {"run-arm-pic.o", "run-thumb-pic.o"}},
    {"far code and unwind tables",
     {"run-start-arm.o", "run-arm.o", "run-thumb.o", "run-unwind.o", "run-far.o", "run-lib.a"},
     far_options,
     far_lines,
     false},
    {"far code and unwind tables, Thumb start, unused sections collected",
     {"run-start-thumb.o", "run-arm.o", "run-thumb.o", "run-unwind.o", "run-far.o", "run-lib.a"},
     far_gc_options,
     far_lines,
     true},
    {"big-endian",
     {"run-start-arm-be.o", "run-arm-be.o", "run-thumb-be.o", "run-lib-be.a"},
     {},
     program_lines,
     false,
     order::be32},
};

// Linked BE8 by both linkers.
const program_case be8_cases[] = {
    {"BE8",
     {"run-start-arm-be.o", "run-arm-be.o", "run-thumb-be.o", "run-lib-be.a"},
     {},
     program_lines,
     false,
     order::be8},
    {"BE8, Thumb start, far code and unwind tables",
     {"run-start-thumb-be.o", "run-arm-be.o", "run-thumb-be.o", "run-unwind-be.o", "run-far-be.o", "run-lib-be.a"},
     far_options,
     far_lines,
     true,
     order::be8},
    {"BE8, all symbols stripped, Thumb start, far code and unwind tables",
     {"run-start-thumb-be.o", "run-arm-be.o", "run-thumb-be.o", "run-unwind-be.o", "run-far-be.o", "run-lib-be.a"},
     far_options,
     far_lines,
     true,
     order::be8,
     {},
     true},
};

// A big-endian fixture's little-endian twin.
std::string little_twin(std::string name) {
  if (const size_t at = name.rfind("-be."); at != std::string::npos) name.erase(at, 3);
  return name;
}

// The emulator runs the program in the fixed environment of every child;
// a link that left the program looping is stopped after a minute (status
// 124) rather than hanging the test.  The arguments follow the emulator.
zt::run_result run_program(const char *emulator, const std::vector<std::string> &args) {
  if (access("/usr/bin/timeout", X_OK) != 0) return zt::run(emulator, args);
  std::vector<std::string> timed = {"60", emulator};
  timed.insert(timed.end(), args.begin(), args.end());
  return zt::run("/usr/bin/timeout", timed);
}

// What the words of an image's .got stand for: the first name (in name
// order) of a function, object or untyped symbol at that address (with
// the Thumb bit) other than a mapping symbol, or "0".  With header, the
// .got starts with the three reserved words of the PLT's part, which are
// left out.
std::multiset<std::string> got_meanings(const std::string &image, bool header) {
  const zt::elf32_headers h = zt::read_elf32(image);
  std::multiset<std::string> out;
  const zt::elf32_section *got = zt::section_named(h, ".got");
  if (!got) return out;
  const auto symbols = zt::symtab_of(image, h);
  for (uint32_t at = header ? 12 : 0; at + 4 <= got->size; at += 4) {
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

// The n bytes at an address of an image's loaded contents ("" outside
// them).
std::string bytes_at(const std::string &image, const zt::elf32_headers &h, uint32_t address, uint32_t n) {
  constexpr uint32_t SHT_NOBITS = 8;
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & SHF_ALLOC) && s.type != SHT_NOBITS && s.addr <= address && n <= s.size &&
        address - s.addr <= s.size - n && s.offset + size_t{s.size} <= image.size())
      return image.substr(s.offset + (address - s.addr), n);
  return "";
}

// Words that no link changes: the first instruction of functions (a
// halfword of Thumb code) and an initialised data word.  Each is stored
// as the reference linker stores it from the same objects: in BE8 outputs
// instructions little-endian, data big-endian.
const char *const unrelocated_words[] = {"_start", "arm_negate", "thumb_square", "lib_checksum", "counter"};

// Links one program with the driver and with the reference linker, checks
// ours and runs both; false when an emulator is missing (the program is
// then linked and checked only).
bool link_check_and_run(const program_case &c, const zt::temp_dir &dir) {
  SCOPED_TRACE(c.name);
  const bool pie = !c.options.empty() && c.options.front() == "--pie";
  const bool be8 = c.form == order::be8;
  std::vector<std::string> inputs, lld_inputs;
  for (const std::string &name : c.inputs) {
    if (name != "partial") {
      inputs.push_back(zt::fixture(name));
      lld_inputs.push_back(zt::fixture(be8 ? name : little_twin(name)));
      continue;
    }
    const std::string partial = dir.path() + "/partial.o";
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o", partial};
    for (const std::string &part : c.partial) {
      args.push_back(zt::fixture(part));
      lld_inputs.push_back(zt::fixture(part));
    }
    const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return true;
    inputs.push_back(partial);
  }
  const std::string ours = dir.path() + "/ours", theirs = dir.path() + "/theirs";

  std::vector<std::string> args = {"link", "-O", c.form == order::little ? "elf32-littlearm" : "elf32-bigarm",
                                   "--arm"};
  if (be8) args.push_back("--be8");
  if (c.strip_all) args.insert(args.end(), {"--strip", "3"});
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"-o", ours});
  args.insert(args.end(), inputs.begin(), inputs.end());
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return true;
  EXPECT_EQ(r.err, "");
  args = c.options;
  if (be8) args.push_back("--be8");
  if (c.strip_all) args.push_back("--strip-all");
  args.insert(args.end(), {"-o", theirs});
  args.insert(args.end(), lld_inputs.begin(), lld_inputs.end());
  r = zt::run(be8 ? ld_lld_19 : ld_lld, args);
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return true;

  // An executable entered at _start (bit 0 for Thumb code), whose code
  // an executable load segment holds; a position-independent one asks
  // for no interpreter and holds no dynamic relocation.
  const std::string image = zt::read_file(ours);
  for (const std::string &problem : zt::readelf_problems(ours, true)) ADD_FAILURE() << problem;
  for (const std::string &problem : zt::check_elf32_layout(image)) ADD_FAILURE() << problem;
  const zt::elf32_headers h = zt::read_elf32(image);
  EXPECT_EQ(h.type, pie ? 3 : 2);
  EXPECT_EQ(h.big, c.form != order::little);
  EXPECT_EQ((zt::get_u32(image, ELF32_E_FLAGS, h.big) & EF_ARM_BE8) != 0, be8);
  const auto symbols = zt::symtab_of(image, h);
  EXPECT_EQ(zt::section_named(h, ".symtab") == nullptr, c.strip_all);
  const uint32_t start = h.entry;
  EXPECT_EQ(start & 1, c.thumb_start ? 1u : 0u);
  if (!c.strip_all) {
    EXPECT_EQ(symbols.count("_start"), 1u);
    if (symbols.count("_start") == 1) EXPECT_EQ(symbols.find("_start")->second.value, start);
    EXPECT_EQ(symbols.count("lib_checksum"), 1u);
  }
  bool entry_loaded = false;
  for (const zt::elf32_segment &p : h.segments) {
    EXPECT_NE(p.type, PT_INTERP);
    if (p.type == PT_LOAD && (p.flags & PF_X) && p.vaddr <= (start & ~1u) && (start & ~1u) < p.vaddr + p.filesz)
      entry_loaded = true;
  }
  EXPECT_TRUE(entry_loaded);
  for (const zt::elf32_section &s : h.sections)
    EXPECT_FALSE(s.type == SHT_REL && (s.flags & SHF_ALLOC) && s.size != 0) << s.name;
  // The weak reference left the hook's member out.
  if (const auto hook = symbols.find("optional_hook"); hook != symbols.end()) EXPECT_EQ(hook->second.shndx, 0u);
  // The section table's bounds are its output section's.
  if (const zt::elf32_section *table = zt::section_named(h, "run_table")) {
    EXPECT_EQ(symbols.count("__start_run_table"), c.strip_all ? 0u : 1u);
    EXPECT_EQ(symbols.count("__stop_run_table"), c.strip_all ? 0u : 1u);
    if (symbols.count("__start_run_table") == 1 && symbols.count("__stop_run_table") == 1) {
      EXPECT_EQ(symbols.find("__start_run_table")->second.value, table->addr);
      EXPECT_EQ(symbols.find("__stop_run_table")->second.value, table->addr + table->size);
    }
    EXPECT_EQ(table->size, 24u);  // three entries
  }
  // Sections placed at fixed addresses are there.
  for (size_t i = 0; i + 1 < c.options.size(); i++) {
    if (c.options[i] != "--section-start") continue;
    const std::string &place = c.options[i + 1];
    const zt::elf32_section *section = zt::section_named(h, place.substr(0, place.find('=')));
    EXPECT_TRUE(section) << place;
    if (section) EXPECT_EQ(section->addr, std::stoul(place.substr(place.find('=') + 1), nullptr, 0)) << place;
  }
  // The exception-index table (the compiler gives every function an
  // entry) has the one program header that covers it.
  const zt::elf32_section *exidx = zt::section_named(h, ".ARM.exidx");
  EXPECT_TRUE(exidx && exidx->type == SHT_ARM_EXIDX && exidx->size % 8 == 0 && exidx->size != 0);
  std::vector<zt::elf32_segment> exidx_headers;
  for (const zt::elf32_segment &p : h.segments)
    if (p.type == PT_ARM_EXIDX) exidx_headers.push_back(p);
  EXPECT_EQ(exidx_headers.size(), 1u);
  if (exidx && exidx_headers.size() == 1) {
    EXPECT_EQ(exidx_headers[0].vaddr, exidx->addr);
    EXPECT_EQ(exidx_headers[0].filesz, exidx->size);
  }

  // The GOT slots hold what ld.lld's hold.
  const std::string their_image = zt::read_file(theirs);
  EXPECT_EQ(got_meanings(image, true), got_meanings(their_image, false));
  if (c.form != order::be32) {
    const zt::elf32_headers their_h = zt::read_elf32(their_image);
    const auto their_symbols = zt::symtab_of(their_image, their_h);
    for (const char *name : unrelocated_words) {
      const auto mine = symbols.find(name), their = their_symbols.find(name);
      if (mine == symbols.end() || their == their_symbols.end() || mine->second.shndx == 0) continue;
      const uint32_t n = (mine->second.value & 1) ? 2 : 4;
      const std::string want = bytes_at(their_image, their_h, their->second.value & ~1u, n);
      EXPECT_NE(want, "") << name;
      EXPECT_EQ(bytes_at(image, h, mine->second.value & ~1u, n), want) << name;
    }
  }

  const char *emulator = c.form == order::little ? qemu_arm : qemu_armeb;
  const char *their_emulator = be8 ? qemu_armeb : qemu_arm;
  if (access(emulator, X_OK) != 0 || access(their_emulator, X_OK) != 0) return false;
  const zt::run_result want = run_program(their_emulator, {theirs}), got = run_program(emulator, {ours});
  // What the program prints shows that it ran its course.
  EXPECT_LT(want.status, 128) << want.err;
  for (const std::string &line : c.lines) EXPECT_NE(want.out.find(line), std::string::npos) << want.out;
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.status, want.status) << got.err;
  EXPECT_EQ(got.err, "");
  return true;
}

template <size_t N>
void link_check_and_run_all(const program_case (&cases)[N], const char *reference) {
  if (access(reference, X_OK) != 0) GTEST_SKIP() << reference << " is missing";
  bool ran_all = true;
  zt::temp_dir dir;
  for (const program_case &c : cases) ran_all &= link_check_and_run(c, dir);
  if (!ran_all) GTEST_SKIP() << qemu_arm << " or " << qemu_armeb << " is missing (Debian's qemu-user provides them)";
}

// The dynamic loader of armhf systems (libc6-armhf-cross), run by the
// emulator with the program as its argument.
constexpr char armhf_loader[] = "/usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3";

// A program linked by the driver against shared libraries it linked
// before, each library from fixtures and the libraries before it, run
// under the loader.
struct library {
  const char *soname;
  std::vector<std::string> options;
  std::vector<std::string> inputs;  // fixtures, or earlier libraries by soname
};
struct loaded_case {
  const char *name;
  std::vector<library> libraries;
  std::vector<std::string> inputs;  // of the program: fixtures; the libraries follow
  std::string output;               // what the program prints
};

const loaded_case loaded_cases[] = {
    // Thread-local variables reached by TLS descriptor sequences, by
    // initial exec and by general dynamic: every reader returns its
    // variable's initial value.  ld.lld links no TLS descriptor sequence.
    {"thread-local variables",
     {{"libtm.so", {}, {"tls-mixed-lib-le.o"}}},
     {"run-start-hf.o", "tls-mixed-main.o"},
     "g desc 11223344\n"
     "g desc thumb 11223344\n"
     "g ie 11223344\n"
     "l desc 55667788\n"
     "l desc thumb 55667788\n"
     "l ie 55667788\n"
     "d desc 99aabbcc\n"},
    // A Thumb-only (ARMv7-M) library, whose code the emulator's default
    // processor runs too, calling another library through its Thumb PLT:
    // a conditional B.W and a BL at their entries, and from 48 MiB away a
    // BL, a conditional B.W and a B.W through stubs.  ld.lld 19 links it
    // with stubs that enter the Thumb entries in ARM state.
    {"Thumb-only PLT",
     {{"libext.so", {}, {"thumb-only-ext.o"}},
      {"libto.so", {"--section-start", ".far=0x3000000"}, {"thumb-only-lib.o", "libext.so"}}},
     {"run-start-hf.o", "thumb-only-main.o"},
     "near cond 00000002\n"
     "near cond skipped 00000000\n"
     "near call 00000065\n"
     "far call 00000067\n"
     "far cond 00000004\n"
     "far cond skipped 00000000\n"
     "far tail 00000005\n"},
};

// Programs with shared libraries, linked with lazy and with immediate
// binding, print under the loader what their sources make them print.
TEST(ArmRun, ProgramsWithSharedLibrariesRunUnderTheLoader) {
  zt::temp_dir dir;
  bool ran = true;
  for (const loaded_case &c : loaded_cases)
    for (bool now : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (now ? ", -z now" : ", lazy binding"));
      std::vector<std::string> bind;
      if (now) bind = {"-z", "now"};
      std::vector<std::string> libraries;
      const auto link = [&](const std::vector<std::string> &options, const std::string &out,
                            const std::vector<std::string> &inputs) {
        std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm"};
        args.insert(args.end(), bind.begin(), bind.end());
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-o", out});
        for (const std::string &input : inputs)
          args.push_back(input.find(".so") != std::string::npos ? dir.path() + "/" + input : zt::fixture(input));
        const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const std::string &problem : zt::readelf_problems(out, true)) ADD_FAILURE() << problem;
        return r.status == 0;
      };
      bool linked = true;
      for (const library &l : c.libraries) {
        std::vector<std::string> options = {"--shared", "--soname", l.soname};
        options.insert(options.end(), l.options.begin(), l.options.end());
        linked = linked && link(options, dir.path() + "/" + l.soname, l.inputs);
        libraries.push_back(l.soname);
      }
      std::vector<std::string> inputs = c.inputs;
      inputs.insert(inputs.end(), libraries.begin(), libraries.end());
      const std::string program = dir.path() + "/program";
      if (!linked || !link({}, program, inputs)) continue;
      if (access(qemu_arm, X_OK) != 0 || access(armhf_loader, X_OK) != 0) {
        ran = false;
        continue;
      }
      const zt::run_result r = run_program(qemu_arm, {armhf_loader, "--library-path", dir.path(), program});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.output);
      EXPECT_EQ(r.err, "");
    }
  if (!ran) GTEST_SKIP() << qemu_arm << " or " << armhf_loader << " is missing (Debian's qemu-user and libc6-armhf-cross)";
}

// A Thumb ADR.W to a Thumb function below it (R_ARM_THM_ALU_PREL_11_0)
// reaches the function's first instruction, as ld.lld's link of the same
// object does: the program exits with the function's 42, not with the 13
// of the branch 2 bytes before it.
TEST(ArmRun, ThumbAddressOfAFunctionBelowRunsIt) {
  if (access(ld_lld, X_OK) != 0) GTEST_SKIP() << ld_lld << " is missing";
  zt::temp_dir dir;
  const std::string ours = dir.path() + "/ours", theirs = dir.path() + "/theirs";
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "-o", ours,
                                               zt::fixture("thumb-adr-back.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zt::run(ld_lld, {"-o", theirs, zt::fixture("thumb-adr-back.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  if (access(qemu_arm, X_OK) != 0) GTEST_SKIP() << qemu_arm << " is missing";
  const zt::run_result want = run_program(qemu_arm, {theirs}), got = run_program(qemu_arm, {ours});
  EXPECT_EQ(want.status, 42) << want.err;
  EXPECT_EQ(got.status, want.status) << got.err;
}

// Two objects with copies of a strong global function (COMDAT groups of
// one signature, link-once sections of one name) that return 5 and 7, each
// calling it: linked, directly or through a relocatable object, the program
// exits with 55, both calls reaching the first copy, as ld.lld's link of
// the grouped objects does (ld.lld takes link-once sections for ordinary
// ones and refuses the second kept_fn).
TEST(ArmRun, CallsOfDuplicateCopiesReachTheKeptOne) {
  zt::temp_dir dir;
  const std::string ours = dir.path() + "/ours", partial = dir.path() + "/partial.o", theirs = dir.path() + "/theirs";
  bool ran = true;
  for (const char *kind : {"comdat", "once"})
    for (const bool relocatable : {false, true}) {
      SCOPED_TRACE(std::string(kind) + (relocatable ? ", relocatable first" : ""));
      const std::string a = zt::fixture(std::string("dup-") + kind + "-a.o"),
                        b = zt::fixture(std::string("dup-") + kind + "-b.o"), start = zt::fixture("dup-start.o");
      std::vector<std::string> inputs = {start, a, b};
      if (relocatable) {
        const zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o",
                                                           partial, start, a, b});
        ASSERT_EQ(r.status, 0) << r.err;
        inputs = {partial};
      }
      std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "-o", ours};
      args.insert(args.end(), inputs.begin(), inputs.end());
      const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
      ASSERT_EQ(r.status, 0) << r.err;
      if (access(qemu_arm, X_OK) != 0) {
        ran = false;
        continue;
      }
      const zt::run_result got = run_program(qemu_arm, {ours});
      EXPECT_EQ(got.status, 55) << got.err;
      if (std::string(kind) != "comdat" || relocatable || access(ld_lld, X_OK) != 0) continue;
      ASSERT_EQ(zt::run(ld_lld, {"-o", theirs, start, a, b}).status, 0);
      EXPECT_EQ(run_program(qemu_arm, {theirs}).status, got.status);
    }
  if (!ran) GTEST_SKIP() << qemu_arm << " is missing (Debian's qemu-user provides it)";
}

TEST(ArmRun, ProgramsRunAsTheSameObjectsLinkedByLld) { link_check_and_run_all(program_cases, ld_lld); }

// A static program whose indirect functions have Thumb resolvers, one
// called through its .iplt entry and one loaded from its GOT slot; its
// start code applies the R_ARM_IRELATIVE records itself, as a static C
// library's does, at the address the link is asked to place them: each
// slot's first word is called as the resolver, in its own instruction
// set.  The program exits with 10 * seven() + five().
TEST(ArmRun, ThumbIndirectFunctionsResolveThroughTheStartCodesRecords) {
  zt::temp_dir dir;
  const std::string out = dir.path() + "/ifunc";
  const zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "--section-start",
                                                     ".rel.iplt=0x30000", "-o", out, zt::fixture("ifunc-run-le.o")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The start code reads two records from 0x30000.
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(out));
  std::vector<std::pair<uint32_t, uint32_t>> records;
  for (const zt::elf32_section &s : h.sections)
    if (s.type == SHT_REL && (s.flags & SHF_ALLOC) && s.size != 0) records.emplace_back(s.addr, s.size);
  EXPECT_EQ(records, (std::vector<std::pair<uint32_t, uint32_t>>{{0x30000, 16}}));
  if (access(qemu_arm, X_OK) != 0) GTEST_SKIP() << qemu_arm << " is missing (Debian's qemu-user provides it)";
  const zt::run_result run = run_program(qemu_arm, {out});
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST(ArmRun, Be8ProgramsRunAsTheSameObjectsLinkedByLld19) { link_check_and_run_all(be8_cases, ld_lld_19); }

}  // namespace
