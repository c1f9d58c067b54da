// Ordinary Linux programs linked by the test driver as a linker's front end
// links them, and by ld.lld, run under qemu-arm: the same standard output
// and exit status.  Their sources (tests/fixtures/src/programs-*) are
// compiled here for arm-linux-gnueabihf (ARMv7-A, hard float) in ARM and in
// Thumb code against the installed cross packages, whose start files, C
// library, C++ library and compiler support libraries the links take as a
// compiler driver hands them to a linker: static C and C++ programs
// (libraries in a group), a dynamic executable and position-independent
// ones (C, and C++ against libstdc++.so.6) against libc.so.6, a shared
// library of our own made by one linker and used by a program that the
// other links, and a program first linked into one relocatable object
// with its debugging information, which the final link keeps too.  No link
// by the driver says anything on standard error (an assertion report,
// say).  Without qemu-arm, clang, ld.lld or the packages the test skips,
// naming what is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/elf32_image.h"
#include "support/run.h"

namespace {

constexpr char qemu_arm[] = "/usr/bin/qemu-arm";
constexpr char ld_lld[] = "/usr/bin/ld.lld";
constexpr char clang[] = ZAF_CLANG;
const std::string libc_dir = "/usr/arm-linux-gnueabihf/lib/";
const std::string gcc_dir = "/usr/lib/gcc-cross/arm-linux-gnueabihf/12/";
constexpr char interpreter[] = "/lib/ld-linux-armhf.so.3";

// What the test needs, with the Debian package that brings each.
std::string missing_prerequisite() {
  const std::pair<std::string, const char *> needed[] = {
      {qemu_arm, "qemu-user"},
      {ld_lld, "lld"},
      {clang, "clang"},
      {"/usr/arm-linux-gnueabihf/include/stdio.h", "libc6-dev-armhf-cross"},
      {libc_dir + "libc.a", "libc6-dev-armhf-cross"},
      {libc_dir + "libc.so.6", "libc6-armhf-cross"},
      {libc_dir + "ld-linux-armhf.so.3", "libc6-armhf-cross"},
      {gcc_dir + "libgcc_eh.a", "libgcc-12-dev-armhf-cross"},
      {gcc_dir + "libstdc++.a", "libstdc++-12-dev-armhf-cross"},
      {libc_dir + "libstdc++.so.6", "libstdc++6-armhf-cross"},
      {libc_dir + "libgcc_s.so.1", "libgcc-s1-armhf-cross"},
  };
  for (const auto &[path, package] : needed)
    if (access(path.c_str(), R_OK) != 0) return path + " is missing (Debian package " + package + ")";
  return "";
}

// How a program is linked: the start files and libraries around its
// objects, and each linker's options.
enum class kind { static_c, static_cxx, executable, pie, pie_cxx, shared };

std::vector<std::string> in_libc(std::initializer_list<const char *> names, const std::string &dir = libc_dir) {
  std::vector<std::string> out;
  for (const char *name : names) out.push_back(dir + name);
  return out;
}

// The inputs of a link of kind around objects, for either linker; the
// static libraries of a static link go in a group.
std::vector<std::string> inputs_of(kind k, const std::vector<std::string> &objects) {
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string> &more) { out.insert(out.end(), more.begin(), more.end()); };
  switch (k) {
    case kind::static_c:
    case kind::static_cxx:
      add(in_libc({"crt1.o", "crti.o"}));
      add({gcc_dir + "crtbeginT.o"});
      add(objects);
      out.push_back("--start-group");
      if (k == kind::static_cxx) out.push_back(gcc_dir + "libstdc++.a");
      add(in_libc({"libgcc.a", "libgcc_eh.a"}, gcc_dir));
      add(in_libc({"libc.a"}));
      out.push_back("--end-group");
      add({gcc_dir + "crtend.o", libc_dir + "crtn.o"});
      break;
    case kind::executable:
    case kind::pie:
    case kind::pie_cxx:
    case kind::shared: {
      const bool pic = k != kind::executable;
      if (k != kind::shared) add({libc_dir + (pic ? "Scrt1.o" : "crt1.o")});
      add({libc_dir + "crti.o", gcc_dir + (pic ? "crtbeginS.o" : "crtbegin.o")});
      add(objects);
      if (k == kind::pie_cxx) add(in_libc({"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1"}));
      add(in_libc({"libc.so.6", "libc_nonshared.a", "ld-linux-armhf.so.3"}));
      if (k == kind::pie_cxx) add({gcc_dir + "libgcc.a"});
      add({gcc_dir + (pic ? "crtendS.o" : "crtend.o"), libc_dir + "crtn.o"});
      break;
    }
  }
  return out;
}

constexpr char soname[] = "libprograms.so";

// The driver's command line and ld.lld's for a link of kind.
std::vector<std::string> driver_line(kind k, const std::vector<std::string> &objects, const std::string &out) {
  std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "--arm", "--target2=got-rel", "-o", out};
  if (k == kind::pie || k == kind::pie_cxx) args.push_back("--pie");
  if (k == kind::shared) args.insert(args.end(), {"--shared", "--soname", soname});
  if (k != kind::static_c && k != kind::static_cxx && k != kind::shared)
    args.insert(args.end(), {"--dynamic-linker", interpreter});
  const std::vector<std::string> inputs = inputs_of(k, objects);
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

std::vector<std::string> lld_line(kind k, const std::vector<std::string> &objects, const std::string &out) {
  std::vector<std::string> args = {"-o", out};
  if (k == kind::static_c || k == kind::static_cxx) args.push_back("-static");
  if (k == kind::pie || k == kind::pie_cxx) args.push_back("-pie");
  if (k == kind::shared) args.insert(args.end(), {"-shared", "-soname", soname});
  if (k != kind::static_c && k != kind::static_cxx && k != kind::shared)
    args.insert(args.end(), {"-dynamic-linker", interpreter});
  const std::vector<std::string> inputs = inputs_of(k, objects);
  args.insert(args.end(), inputs.begin(), inputs.end());
  return args;
}

// One compiled source: the source, its instruction set and code model.
struct object {
  const char *source;  // under tests/fixtures/src
  const char *mode;    // "arm" or "thumb"
  const char *model;   // "-fno-pic", "-fPIE", "-fPIC"
  bool debug = false;
};

// A program linked by the driver and by ld.lld.  For a program that uses
// the shared library, library says which linker makes the library that
// the driver's or ld.lld's program (the other linker's) runs with; ld.lld's
// program with ld.lld's library is the reference.
struct program_case {
  const char *name;
  kind how;
  std::vector<object> objects;
  std::vector<std::string> lines;  // that the program prints
  int status;
  // A program of the shared library's: the library's object; the driver
  // makes the library when ours_makes_library, else ld.lld does and the
  // driver links the program.
  std::vector<object> library = {};
  bool ours_makes_library = false;
};

const std::vector<std::string> c_lines = {"constructors 1 2 3, arguments 1\n",
                                          "sorted -2.25 0.125 3.5 10 70\n",
                                          "joined aaaabbbbccccddddeeeeffffgggghhhh (32)\n",
                                          "environment hello, missing unset\n",
                                          "clock runs\n",
                                          "thread data 8, errno ERANGE\n",
                                          "destructor after main\n"};
const std::vector<std::string> cxx_lines = {"constructed global\n", "apple=2 fig=1 pear=3 \n",
                                            "error 'not a digit: x' at 2\n", "library threw out_of_range\n",
                                            "stream beef 2.500000, uses 1\n", "thread object gone after 107 calls\n",
                                            "destroyed global\n"};
const std::vector<std::string> library_lines = {"library prints hello (5)\n", "programs-lib applies: 23 35\n",
                                                "report 1247, counter 15, thread data 1005\n"};

const object lib_thumb{"programs-lib.c", "thumb", "-fPIC"}, lib_arm{"programs-lib.c", "arm", "-fPIC"};

const program_case program_cases[] = {
    {"static C, ARM code", kind::static_c, {{"programs-c.c", "arm", "-fno-pic"}}, c_lines, 7},
    {"static C, Thumb code", kind::static_c, {{"programs-c.c", "thumb", "-fno-pic"}}, c_lines, 7},
    {"static C++, ARM code", kind::static_cxx, {{"programs-cxx.cpp", "arm", "-fno-pic"}}, cxx_lines, 3},
    {"static C++, Thumb code", kind::static_cxx, {{"programs-cxx.cpp", "thumb", "-fno-pic"}}, cxx_lines, 3},
    {"dynamic executable, ARM code", kind::executable, {{"programs-c.c", "arm", "-fno-pic"}}, c_lines, 7},
    {"position-independent executable, Thumb code", kind::pie, {{"programs-c.c", "thumb", "-fPIE"}}, c_lines, 7},
    {"position-independent C++ executable, Thumb code",
     kind::pie_cxx,
     {{"programs-cxx.cpp", "thumb", "-fPIE"}},
     cxx_lines,
     3},
    {"the driver's Thumb library under ld.lld's ARM program",
     kind::executable,
     {{"programs-use.c", "arm", "-fno-pic"}},
     library_lines,
     5,
     {lib_thumb},
     true},
    {"ld.lld's ARM library under the driver's Thumb program",
     kind::executable,
     {{"programs-use.c", "thumb", "-fno-pic"}},
     library_lines,
     5,
     {lib_arm},
     false},
};

class DriverPrograms : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = missing_prerequisite();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // The dynamic loader and the C library's shared objects, as qemu-arm
    // -L finds them where the programs name them.
    namespace fs = std::filesystem;
    fs::create_directories(dir.path() + "/sysroot/lib");
    fs::create_symlink(libc_dir + "ld-linux-armhf.so.3", dir.path() + "/sysroot/lib/ld-linux-armhf.so.3");
    fs::create_symlink(libc_dir, dir.path() + "/sysroot/lib/arm-linux-gnueabihf");
  }

  // The object compiled from o, once ("" when that failed).
  std::string compiled(const object &o) {
    const std::string name = std::string(o.source) + "-" + o.mode + o.model + (o.debug ? "-g" : "") + ".o";
    const std::string out = dir.path() + "/" + name;
    if (objects.count(out)) return objects[out] ? out : "";
    std::vector<std::string> args = {"--target=arm-linux-gnueabihf", "-march=armv7-a", "-mfloat-abi=hard",
                                     "-O1", std::string("-m") + o.mode, o.model, "-c", "-o", out};
    if (std::string(o.source).ends_with(".cpp")) args.push_back("-std=c++17");
    if (o.debug) args.push_back("-g");
    args.push_back(std::string(ZAF_FIXTURE_DIR) + "/src/" + o.source);
    const zt::run_result r = zt::run(clang, args);
    EXPECT_EQ(r.status, 0) << o.source << " " << o.mode << ": " << r.err;
    objects[out] = r.status == 0;
    return r.status == 0 ? out : "";
  }

  // The objects compiled from list; empty when one failed.
  std::vector<std::string> compiled(const std::vector<object> &list) {
    std::vector<std::string> out;
    for (const object &o : list)
      if (const std::string path = compiled(o); !path.empty())
        out.push_back(path);
      else
        return {};
    return out;
  }

  // Links with the driver, which must say nothing; false when the link
  // failed.
  bool link_ours(kind k, const std::vector<std::string> &objects, const std::string &out) {
    const zt::run_result r = zt::run(ZAF_TEST_DRIVER, driver_line(k, objects, out));
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    EXPECT_EQ(r.err, "") << out;
    return r.status == 0;
  }

  bool link_theirs(kind k, const std::vector<std::string> &objects, const std::string &out) {
    const zt::run_result r = zt::run(ld_lld, lld_line(k, objects, out));
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    return r.status == 0;
  }

  // Runs a program under the emulator, finding its shared libraries in
  // library_dir.
  zt::run_result run_program(const std::string &program, const std::string &library_dir = "") {
    zt::run_options options;
    options.env["PROGRAM_GREETING"] = "hello";
    if (!library_dir.empty()) options.env["LD_LIBRARY_PATH"] = library_dir;
    return zt::run(qemu_arm, {"-L", dir.path() + "/sysroot", program}, options);
  }

  zt::temp_dir dir;
  std::map<std::string, bool> objects;  // compiled so far, and whether that worked
};

TEST_F(DriverPrograms, RunAsTheSameObjectsLinkedByLld) {
  int n = 0;
  for (const program_case &c : program_cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir.path() + "/p" + std::to_string(n++);
    const std::vector<std::string> inputs = compiled(c.objects);
    if (inputs.empty()) continue;
    std::string ours = base + "-ours", theirs = base + "-theirs", our_libs, their_libs;
    bool linked = true;
    if (c.library.empty()) {
      linked &= link_ours(c.how, inputs, ours);
      linked &= link_theirs(c.how, inputs, theirs);
    } else {
      // Each library in a directory of its own, under the one soname.
      const std::vector<std::string> library = compiled(c.library);
      if (library.empty()) continue;
      our_libs = base + "-ours-lib", their_libs = base + "-theirs-lib";
      std::filesystem::create_directory(our_libs);
      std::filesystem::create_directory(their_libs);
      const std::string our_lib = our_libs + "/" + soname, their_lib = their_libs + "/" + soname;
      linked &= c.ours_makes_library ? link_ours(kind::shared, library, our_lib)
                                     : link_theirs(kind::shared, library, our_lib);
      linked &= link_theirs(kind::shared, library, their_lib);
      std::vector<std::string> with_ours = inputs, with_theirs = inputs;
      with_ours.push_back(our_lib);
      with_theirs.push_back(their_lib);
      linked &= c.ours_makes_library ? link_theirs(c.how, with_ours, ours) : link_ours(c.how, with_ours, ours);
      linked &= link_theirs(c.how, with_theirs, theirs);
    }
    if (!linked) continue;
    const zt::run_result want = run_program(theirs, their_libs), got = run_program(ours, our_libs);
    EXPECT_EQ(want.status, c.status) << want.err;
    for (const std::string &line : c.lines) EXPECT_NE(want.out.find(line), std::string::npos) << line << want.out;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status) << got.err;
    EXPECT_EQ(got.err, "");
  }
}

// A relocatable link keeps what it is given beside the code: the
// debugging sections with their relocations, the comment and the stack
// note.  Its output links into the same program, by the driver and by
// ld.lld, as the object it came from does; the driver's program keeps the
// debugging information, in which locus finds each function's name and
// line as in ld.lld's link of the object.
TEST_F(DriverPrograms, LinksKeepDebuggingInformation) {
  const std::string object = compiled({"programs-c.c", "thumb", "-fno-pic", true});
  ASSERT_NE(object, "");
  const std::string partial = dir.path() + "/partial.o";
  const zt::run_result r =
      zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--arm", "-r", "-o", partial, object});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const zt::elf32_headers h = zt::read_elf32(zt::read_file(partial));
  constexpr uint32_t SHT_REL = 9;
  for (const char *name : {".debug_info", ".debug_line", ".debug_abbrev", ".debug_str", ".comment",
                           ".note.GNU-stack"}) {
    const zt::elf32_section *kept = zt::section_named(h, name);
    EXPECT_NE(kept, nullptr) << name;
  }
  for (const char *name : {".debug_info", ".debug_line"}) {
    const zt::elf32_section *relocs = zt::section_named(h, std::string(".rel") + name);
    ASSERT_NE(relocs, nullptr) << name;
    EXPECT_EQ(relocs->type, SHT_REL) << name;
    EXPECT_GT(relocs->size, 0u) << name;
    ASSERT_LT(relocs->info, h.sections.size()) << name;
    EXPECT_EQ(h.sections[relocs->info].name, name);
  }
  const std::string reference = dir.path() + "/reference", ours = dir.path() + "/ours", theirs = dir.path() + "/theirs";
  if (!link_theirs(kind::static_c, {object}, reference) || !link_ours(kind::static_c, {partial}, ours) ||
      !link_theirs(kind::static_c, {partial}, theirs))
    return;
  const zt::run_result want = run_program(reference);
  EXPECT_EQ(want.status, 7) << want.err;
  for (const std::string &program : {ours, theirs}) {
    const zt::run_result got = run_program(program);
    EXPECT_EQ(got.out, want.out) << program;
    EXPECT_EQ(got.status, want.status) << program << got.err;
  }

  // What locus says of the program's functions, one line per function.
  auto lines_of = [](const std::string &program) {
    const std::string image = zt::read_file(program);
    const zt::elf32_headers headers = zt::read_elf32(image);
    std::map<std::string, std::string> addresses;
    for (const zt::elf32_symbol &s : zt::read_elf32_symbols(image, headers))
      for (const char *name : {"main", "by_value", "first", "second", "last", "goodbye"})
        if (s.name == name && (s.info & 0xf) == 2 /* STT_FUNC */) {
          char text[16];
          snprintf(text, sizeof text, "%#x", s.value & ~1u);
          addresses[name] = text;
        }
    EXPECT_EQ(addresses.size(), 6u) << program;
    std::vector<std::string> args = {"-f", "-e", program};
    for (const auto &[name, address] : addresses) args.push_back(address);
    const zt::run_result r = zt::run(zt::bin("locus"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  EXPECT_NE(zt::section_named(zt::read_elf32(zt::read_file(ours)), ".debug_info"), nullptr);
  const std::string want_lines = lines_of(reference);
  EXPECT_NE(want_lines.find("main\n"), std::string::npos) << want_lines;
  EXPECT_NE(want_lines.find("programs-c.c:"), std::string::npos) << want_lines;
  EXPECT_EQ(lines_of(ours), want_lines);
}

}  // namespace
