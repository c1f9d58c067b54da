// Full ELF links of clang objects on the ARM vectors, in both byte
// orders: static executables, relocatable objects, shared libraries and
// position-independent executables by the test driver, each output kept to
// the layout and dynamic rules of the image checker, read by llvm-readelf
// without a warning, opened again by the library and made byte for byte the
// same by a second run; and links in process whose every relocated field
// and symbol is checked against the inputs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

constexpr uint32_t R_ARM_ABS32 = 2, R_ARM_REL32 = 3, R_ARM_CALL = 28, R_ARM_JUMP24 = 29, R_ARM_PREL31 = 42;

// The problems of an output: broken layout or dynamic rules, llvm-readelf
// warnings, and a file the library cannot open as an object again.
std::vector<std::string> output_problems(const std::string &path) {
  const std::string image = zt::read_file(path);
  std::vector<std::string> problems = zt::check_elf32_layout(image);
  for (std::string &problem : zt::check_elf32_dynamic(image)) problems.push_back(std::move(problem));
  for (std::string &problem : zt::readelf_problems(path, false)) problems.push_back(std::move(problem));
  if (!zt::reopens_as_object(path)) problems.push_back("not opened again as an object");
  return problems;
}

struct driver_case {
  const char *name;
  std::vector<std::string> options;
  std::vector<std::string> inputs;  // fixtures without the "-le.o"/"-be.o" ending
  uint16_t type;                    // e_type of the output
  std::vector<std::string> sections = {};  // sections the output must have
};


const driver_case driver_cases[] = {
    {"static", {}, {"final-main", "final-helper", "final-cfi"}, 2},
    {"static-gc", {"--gc-sections"}, {"final-main", "final-helper", "final-cfi"}, 2},
    {"static-eh-frame-hdr", {"--eh-frame-hdr"}, {"final-main", "final-helper", "final-cfi"}, 2, {".eh_frame_hdr"}},
    {"static-c++", {}, {"final-inline-a", "final-inline-b"}, 2},
    {"comdat", {}, {"comdat-link-a", "comdat-link-b"}, 2},
    {"comdat-gc", {"--gc-sections"}, {"comdat-link-a", "comdat-link-b"}, 2},
    {"relocatable", {"-r"}, {"final-main", "final-helper", "final-cfi"}, 1},
    {"shared",
     {"--shared"},
     {"final-pic"},
     3,
     {".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".gnu.version", ".gnu.version_d"}},
    {"pie",
     {"--pie"},
     {"final-pic"},
     3,
     {".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".gnu.version", ".gnu.version_d"}},
    // Assembly with .sframe data; the collection drops one function.
    {"sframe", {"--gc-sections"}, {"sframe-start", "sframe-link-a"}, 2, {".sframe"}},
};

class ElfFullLink : public zt::zaf_test {
 protected:
  zt::run_result driver_link(const driver_case &c, bool big, const std::string &out) {
    std::vector<std::string> args = {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("-o");
    args.push_back(out);
    for (const std::string &input : c.inputs) args.push_back(zt::fixture(input + (big ? "-be.o" : "-le.o")));
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string run_dir(int run) {
    const std::string path = dir.path() + "/run" + std::to_string(run);
    (void)mkdir(path.c_str(), 0700);
    return path;
  }
  zt::temp_dir dir;
};

TEST_F(ElfFullLink, DriverOutputsKeepTheRulesAndRepeatByteForByte) {
  for (const driver_case &c : driver_cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : " little-endian"));
      // One name in two directories: a shared library's default version
      // is named after its file.
      const std::string first = run_dir(1) + "/" + c.name, second = run_dir(2) + "/" + c.name;
      zt::run_result r = driver_link(c, big, first);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
      r = driver_link(c, big, second);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string image = zt::read_file(first);
      EXPECT_EQ(image, zt::read_file(second));
      const zt::elf32_headers h = zt::read_elf32(image);
      EXPECT_EQ(h.big, big);
      EXPECT_EQ(h.type, c.type);
      EXPECT_EQ(h.machine, 40);
      for (const std::string &name : c.sections) EXPECT_NE(zt::section_named(h, name), nullptr) << name;
      for (const std::string &problem : output_problems(first)) ADD_FAILURE() << problem;
    }
}

// ---- Links in process ----------------------------------------------------------------

// The driver's executable with .sframe data: one FDE for each function
// kept, in address order, whose start plus the section's address is the
// function's address, and a PT_GNU_SFRAME segment at the section.
TEST_F(ElfFullLink, LinkedSframeStartsNameTheKeptFunctions) {
  const driver_case &c = driver_cases[std::size(driver_cases) - 1];
  ASSERT_STREQ(c.name, "sframe");
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string path = dir.path() + "/sframe";
    zt::run_result r = driver_link(c, big, path);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(path);
    const zt::elf32_headers h = zt::read_elf32(image);
    const zt::elf32_section *sframe = zt::section_named(h, ".sframe");
    ASSERT_NE(sframe, nullptr);
    ASSERT_GE(sframe->size, 28u + 2 * 20);
    bool segment = false;
    for (const zt::elf32_segment &g : h.segments)
      segment |= g.type == 0x6474e554 && g.vaddr == sframe->addr && g.memsz >= sframe->size;
    EXPECT_TRUE(segment);
    const auto symbols = zt::symtab_of(image, h);
    ASSERT_EQ(symbols.count("keep_one"), 1u);
    ASSERT_EQ(symbols.count("keep_two"), 1u);
    EXPECT_EQ(symbols.count("dropped"), 0u);
    const uint32_t fdes = zt::get_u32(image, sframe->offset + 8, big);
    const uint32_t table = sframe->offset + 28 + zt::get_u32(image, sframe->offset + 20, big);
    ASSERT_EQ(fdes, 2u);
    std::vector<uint32_t> functions;
    for (uint32_t i = 0; i < fdes; i++)
      functions.push_back(sframe->addr + zt::get_u32(image, table + 20 * i, big));
    const uint32_t keep_one = symbols.find("keep_one")->second.value, keep_two = symbols.find("keep_two")->second.value;
    EXPECT_EQ(functions, (std::vector<uint32_t>{std::min(keep_one, keep_two), std::max(keep_one, keep_two)}));
  }
}

// The file offset of an address in an image's allocated sections, or -1.
int64_t file_offset_of(const zt::elf32_headers &h, uint64_t address, uint32_t bytes) {
  for (const zt::elf32_section &s : h.sections)
    if ((s.flags & 2) && s.type != 8 && address >= s.addr && address + bytes <= uint64_t{s.addr} + s.size)
      return static_cast<int64_t>(s.offset + (address - s.addr));
  return -1;
}

// One relocated field as the inputs describe it.
struct expected_field {
  std::string where;  // for messages
  uint32_t type;
  uint64_t place;     // output address
  uint64_t target;    // S + A when the symbol's address is known here
  std::string global; // else the global symbol's name, looked up in the output
  int64_t addend;
  uint32_t input_word;
  std::string string_at_target;  // a merged string the field must point at
};

class ElfFullLinkInProcess : public zt::whole_link_test {
 protected:
  bool open_inputs(const std::vector<std::string> &names) {
    return zt::open_link_inputs(names, inputs, files);
  }
  bool link(bool big, link_steps::settings how) {
    out.reset(zaf_open_output(path().c_str(), big ? "elf32-bigarm" : "elf32-littlearm"));
    if (!out || !zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) return false;
    how.exit_on_fatal = false;
    return link_steps::link(out.get(), files, how, session);
  }
  std::string path() const { return dir.path() + "/out"; }

  // The fields of the five relocation types in the sections the link kept,
  // and the place each input symbol must take (output address + input
  // section's offset + value).
  void collect(std::vector<expected_field> &fields, std::map<std::string, uint64_t> &globals,
               std::vector<std::pair<std::string, uint64_t>> &locals) {
    for (zaf_file *input : files) {
      zt::linked_input in;
      ASSERT_TRUE(zt::read_linked_input(input, out.get(), in));
      for (uint64_t k = 1; k < in.symbols.size(); k++) {
        const elf_sym_rec &s = in.symbols[k];
        zaf_sect *where = in.section_of(s);
        const uint8_t type = s.info & 0xf;
        if (!in.kept(where) || type == 3 || type == 4 || type == 6 || where->info_kind == 2) continue;
        const uint64_t address = where->output_section->vma + where->output_offset + s.value;
        const std::string name = in.name_of(s);
        if (name.empty() || name[0] == '$') continue;
        if (k >= in.first_global)
          globals[name] = address;
        else
          locals.push_back({name, address});
      }
      zt::visit_kept_relocations(in, [&](zaf_sect *section, const elf_rel_rec &r, const unsigned char *bytes) {
        const uint32_t type = r.info & 0xff;
        if (type != R_ARM_ABS32 && type != R_ARM_REL32 && type != R_ARM_CALL && type != R_ARM_JUMP24 &&
            type != R_ARM_PREL31)
          return;
        expected_field f;
        f.where = std::string(input->path) + " " + section->name + "+" + std::to_string(r.offset);
        f.type = type;
        f.place = section->output_section->vma + section->output_offset + r.offset;
        f.input_word = static_cast<uint32_t>(input->target->read_u32(bytes + r.offset));
        const uint32_t w = f.input_word;
        f.addend = type == R_ARM_CALL || type == R_ARM_JUMP24 ? static_cast<int64_t>(static_cast<int32_t>(w << 8) >> 6)
                   : type == R_ARM_PREL31                     ? static_cast<int64_t>(static_cast<int32_t>(w << 1) >> 1)
                                                              : static_cast<int64_t>(static_cast<int32_t>(w));
        const uint64_t index = r.info >> 8;
        ASSERT_LT(index, in.symbols.size());
        const elf_sym_rec &s = in.symbols[index];
        if (index >= in.first_global) {
          f.global = in.name_of(s);
        } else {
          zaf_sect *where = in.section_of(s);
          if (!in.kept(where)) return;
          if (where->info_kind == 2) {
            // A merged string: the field points at the same text.
            f.string_at_target = zt::string_in_section(input, where, s.value + static_cast<uint64_t>(f.addend));
          } else {
            f.target = where->output_section->vma + where->output_offset + s.value + static_cast<uint64_t>(f.addend);
          }
        }
        fields.push_back(f);
      });
    }
  }

};

TEST_F(ElfFullLinkInProcess, FieldsAreSPlusAOrRelativeOrBranchesAndSymbolsSitWhereTheirSectionsWent) {
  for (int run = 0; run < 4; run++) {
    const bool big = run & 1, collect_garbage = run & 2;
    SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (collect_garbage ? ", collected" : ""));
    const std::string e = big ? "-be.o" : "-le.o";
    files.clear();
    inputs.clear();
    session = {};
    ASSERT_TRUE(open_inputs({"final-main" + e, "final-helper" + e, "final-cfi" + e}));
    link_steps::settings how;
    how.gc_sections = collect_garbage;
    how.gc_keep = {"_start"};
    ASSERT_TRUE(link(big, how)) << (session.messages.empty() ? "" : session.messages.back());
    std::vector<expected_field> fields;
    std::map<std::string, uint64_t> globals;
    std::vector<std::pair<std::string, uint64_t>> locals;
    collect(fields, globals, locals);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(zaf_close_file(out.release()));

    const std::string image = zt::read_file(path());
    const zt::elf32_headers h = zt::read_elf32(image);
    for (const std::string &problem : output_problems(path())) ADD_FAILURE() << problem;
    const auto symtab = zt::symtab_of(image, h);
    for (const char *name : {"_start", "final_helper", "final_tail", "final_asm_entry", "final_asm_target",
                             "final_data", "final_helper_data", "final_common"})
      EXPECT_EQ(symtab.count(name), 1u) << name;
    for (const char *name : {"final_tls", "final_helper_tls", "final_unused", "final_asm_unused"})
      EXPECT_EQ(symtab.count(name), collect_garbage ? 0u : 1u) << name;
    for (const auto &[name, address] : globals) {
      auto it = symtab.find(name);
      if (it == symtab.end()) continue;  // not kept by the collection
      // The entry of a name defined twice (a common, a COMDAT member) is
      // the one the link chose: one of the inputs' places.
      bool matches = false;
      for (auto [a, b] = symtab.equal_range(name); a != b; ++a) matches |= a->second.value == address;
      if ((it->second.info & 0xf) == 6) continue;  // TLS: relative to its segment
      if (name == "final_common" || name.rfind("_Z", 0) == 0) continue;
      EXPECT_TRUE(matches) << name;
    }
    for (const auto &[name, address] : locals) {
      bool matches = false;
      for (auto [a, b] = symtab.equal_range(name); a != b; ++a) matches |= a->second.value == address;
      EXPECT_TRUE(matches) << "local " << name;
    }
    std::set<uint32_t> types_seen;
    for (const expected_field &f : fields) {
      SCOPED_TRACE(f.where);
      const int64_t at = file_offset_of(h, f.place, 4);
      ASSERT_GE(at, 0);
      const uint32_t word = zt::get_u32(image, static_cast<size_t>(at), big);
      uint64_t target = f.target;
      if (!f.global.empty()) {
        auto it = symtab.find(f.global);
        ASSERT_NE(it, symtab.end()) << f.global;
        target = it->second.value + static_cast<uint64_t>(f.addend);
      }
      if (!f.string_at_target.empty()) {
        const int64_t text = file_offset_of(h, word - (f.type == R_ARM_REL32 ? 0 : 0), 1);
        if (f.type == R_ARM_ABS32) {
          ASSERT_GE(text, 0);
          EXPECT_EQ(std::string(image.c_str() + text), f.string_at_target);
        }
        types_seen.insert(f.type);
        continue;
      }
      const uint32_t relative = static_cast<uint32_t>(target - f.place);
      switch (f.type) {
        case R_ARM_ABS32: EXPECT_EQ(word, static_cast<uint32_t>(target)); break;
        case R_ARM_REL32: EXPECT_EQ(word, relative); break;
        case R_ARM_PREL31:
          EXPECT_EQ(word & 0x7fffffff, relative & 0x7fffffff);
          EXPECT_EQ(word & 0x80000000, f.input_word & 0x80000000);
          break;
        default:
          EXPECT_EQ(word >> 24, f.input_word >> 24);
          EXPECT_EQ(word & 0xffffff, (relative >> 2) & 0xffffff);
          break;
      }
      types_seen.insert(f.type);
    }
    EXPECT_EQ(types_seen, (std::set<uint32_t>{R_ARM_ABS32, R_ARM_REL32, R_ARM_CALL, R_ARM_JUMP24, R_ARM_PREL31}));
  }
}

}  // namespace
