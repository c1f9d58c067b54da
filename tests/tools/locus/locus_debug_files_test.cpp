// locus on debug information stored elsewhere: compressed debug sections
// (ELF header with zlib, or rewritten here with zstd, and ".zdebug_*" with
// the "ZLIB" header) answer exactly as the uncompressed executable does;
// stripped executables answer from their debug-only file found by debug
// link (beside the executable, in its ".debug/", under the debug
// directory) or by build id (under the debug directory), skipping a
// candidate with another CRC, also when stripped of every symbol, and so
// does a relocatable object split the same way; an alternate file named by
// ".gnu_debugaltlink" supplies names given by the alternate forms.
//
// The debug directory is a build setting; the cases that need it run the
// program's own code in a child process after pointing the directory at a
// scratch directory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/elf32_image.h"
#include "support/run.h"
#include "tools/common/toolcom.h"
#include "tools/locus/locus-tool.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t SHF_COMPRESSED = 0x800;

// Every other word of the .text of the O0 executables (0x2011c, 532 bytes)
// and of the build-id executable.
std::vector<std::string> addresses(uint32_t start, uint32_t size) {
  std::vector<std::string> out;
  char text[16];
  for (uint32_t a = start; a < start + size; a += 8) {
    snprintf(text, sizeof text, "0x%x", a);
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> args_for(const std::string &exe, const std::vector<std::string> &addrs) {
  std::vector<std::string> args = {"-a", "-f", "-i", "-e", exe};
  args.insert(args.end(), addrs.begin(), addrs.end());
  return args;
}

zt::run_options options() {
  zt::run_options opts;
  opts.argv0 = "locus";
  opts.env = {{"TAVEXTARGET", std::nullopt}, {"POSIXLY_CORRECT", std::nullopt}, {"LC_ALL", "C"}};
  return opts;
}

zt::run_result locus(const std::string &exe, const std::vector<std::string> &addrs) {
  return zt::run(zt::bin("locus"), args_for(exe, addrs), options());
}

// locus's own code in a child process whose debug directory is dir.
zt::run_result locus_with_debug_dir(const std::string &dir, const std::string &exe,
                                    const std::vector<std::string> &addrs, const zt::temp_dir &scratch) {
  std::string out_path = scratch.path() + "/child.out", err_path = scratch.path() + "/child.err";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(99);
    std::vector<std::string> args = args_for(exe, addrs);
    args.insert(args.begin(), "locus");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char **v = argv.data();
    tool_record_program_name(&argc, &v, "locus");
    tool_start_library();
    _zaf_set_debug_directory(dir.c_str());
    int first = locus_parse_command_line(argc, v);
    if (!locus_open_file()) _exit(1);
    (void)locus_translate_all(v + first, argc - first);
    locus_close_file();
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {zt::read_file(out_path), zt::read_file(err_path), WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

void expect_same(const zt::run_result &got, const zt::run_result &want) {
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  EXPECT_EQ(got.status, want.status);
}

// A relocatable object with a section per function answers every offset
// of each ".text." section as the committed fixture `reference` does;
// the number of sections compared.
int expect_sections_answer_alike(const std::string &reference, const std::string &object) {
  int sections = 0;
  for (const zt::elf32_section &s : zt::read_elf32(zt::fixture_bytes(reference)).sections) {
    if (s.name.rfind(".text.", 0) != 0) continue;
    SCOPED_TRACE(s.name);
    sections++;
    auto in_section = [&](const std::string &file) {
      std::vector<std::string> args = {"-f", "-i", "-j", s.name, "-e", file};
      for (const std::string &offset : addresses(0, s.size)) args.push_back(offset);
      return zt::run(zt::bin("locus"), args, options());
    };
    zt::run_result whole = in_section(zt::fixture(reference));
    EXPECT_NE(whole.out.find("dwarf-lines.c:"), std::string::npos);
    expect_same(in_section(object), whole);
  }
  return sections;
}

// ---- Compressed sections ---------------------------------------------------------------------------

// The image with every SHF_COMPRESSED zlib section recompressed with zstd
// (header type 2), its new bytes appended to the file.
std::string rewrite_with_zstd(std::string image) {
  zt::elf32_headers h = zt::read_elf32(image);
  int rewritten = 0;
  for (size_t i = 1; i < h.sections.size(); i++) {
    const zt::elf32_section &s = h.sections[i];
    if (!(s.flags & SHF_COMPRESSED)) continue;
    EXPECT_EQ(zt::get_u32(image, s.offset, false), 1u);
    uint32_t size = zt::get_u32(image, s.offset + 4, false);
    std::string plain(size, '\0');
    uLongf n = size;
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &n,
                         reinterpret_cast<const Bytef *>(image.data() + s.offset + 12), s.size - 12),
              Z_OK);
    std::string z(ZSTD_compressBound(size), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 19));
    std::string header = image.substr(s.offset, 12);
    zt::put_u32(header, 0, 2, false);
    while (image.size() % 4) image += '\0';
    uint32_t offset = static_cast<uint32_t>(image.size());
    image += header + z;
    size_t shdr = h.shoff + 40 * i;
    zt::put_u32(image, shdr + 16, offset, false);
    zt::put_u32(image, shdr + 20, static_cast<uint32_t>(12 + z.size()), false);
    rewritten++;
  }
  EXPECT_GT(rewritten, 3);
  return image;
}

bool has_section(const std::string &image, const std::string &name, uint32_t flags) {
  for (const zt::elf32_section &s : zt::read_elf32(image).sections)
    if (s.name == name && (s.flags & flags) == flags) return true;
  return false;
}

TEST(LocusDebugFiles, CompressedSectionsAnswerAsUncompressed) {
  zt::temp_dir dir;
  std::vector<std::string> addrs = addresses(0x2011c, 532);
  struct {
    const char *what;
    std::string image;
    const char *compressed_name;
    uint32_t compressed_flags;
    const char *reference;
  } cases[] = {
      {"DWARF 4, ELF header, zlib", zt::fixture_bytes("dwarf-v4-zlib.elf"), ".debug_info", SHF_COMPRESSED,
       "dwarf-v4-O0.elf"},
      {"DWARF 5, ELF header, zlib", zt::fixture_bytes("dwarf-v5-zlib.elf"), ".debug_line_str", SHF_COMPRESSED,
       "dwarf-v5-O0.elf"},
      {"DWARF 4, ELF header, zstd", rewrite_with_zstd(zt::fixture_bytes("dwarf-v4-zlib.elf")), ".debug_info",
       SHF_COMPRESSED, "dwarf-v4-O0.elf"},
      {"DWARF 5, ELF header, zstd", rewrite_with_zstd(zt::fixture_bytes("dwarf-v5-zlib.elf")), ".debug_str_offsets",
       SHF_COMPRESSED, "dwarf-v5-O0.elf"},
      {"DWARF 4, ZLIB header", zt::fixture_bytes("dwarf-v4-zlib-gnu.elf"), ".zdebug_info", 0, "dwarf-v4-O0.elf"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(has_section(c.image, c.compressed_name, c.compressed_flags));
    zt::run_result want = locus(zt::fixture(c.reference), addrs);
    ASSERT_NE(want.out.find("dwarf-lines.c:"), std::string::npos);
    expect_same(locus(dir.write("compressed.elf", c.image), addrs), want);
  }
}

// The stored bytes of a compressed section changed: its ELF compression
// header's type and claimed size (kept when negative), and the stream cut
// by cut bytes.
std::string damage(std::string image, const std::string &name, int64_t type, int64_t size_change, uint32_t cut = 0) {
  zt::elf32_headers h = zt::read_elf32(image);
  for (size_t i = 1; i < h.sections.size(); i++) {
    const zt::elf32_section &s = h.sections[i];
    if (s.name != name) continue;
    EXPECT_TRUE(s.flags & SHF_COMPRESSED);
    if (type >= 0) zt::put_u32(image, s.offset, static_cast<uint32_t>(type), false);
    uint32_t size = zt::get_u32(image, s.offset + 4, false);
    zt::put_u32(image, s.offset + 4, static_cast<uint32_t>(size + size_change), false);
    zt::put_u32(image, h.shoff + 40 * i + 20, s.size - cut, false);
    return image;
  }
  ADD_FAILURE() << "no section " << name;
  return image;
}

// A compressed debug section that does not decompress to the size it
// claims, claims more than the file could hold, or whose compression type
// is unknown, is refused: one message however many addresses ask, and
// nothing of it read as data.
TEST(LocusDebugFiles, DamagedCompressedSectionsAreRefused) {
  zt::temp_dir dir;
  std::vector<std::string> addrs = addresses(0x2011c, 532);
  std::string zlib = zt::fixture_bytes("dwarf-v4-zlib.elf");
  std::string zstd = rewrite_with_zstd(zlib);
  uint32_t half = zt::section_named(zt::read_elf32(zlib), ".debug_line")->size / 2;
  struct {
    const char *what;
    std::string image;
    const char *section;
    bool lines_lost;
    const char *message = "unable to decompress section %s";
  } cases[] = {
      {"zlib cut", damage(zlib, ".debug_line", -1, 0, half), ".debug_line", true},
      {"zlib claiming 5 bytes less", damage(zlib, ".debug_line", -1, -5), ".debug_line", true},
      {"zlib claiming 100 bytes more", damage(zlib, ".debug_line", -1, 100), ".debug_line", true},
      {"zlib .debug_info claiming 100 bytes more", damage(zlib, ".debug_info", -1, 100), ".debug_info", true},
      {"unknown type 9", damage(zlib, ".debug_line", 9, 0), ".debug_line", true},
      {"unknown type 9 on .debug_info", damage(zlib, ".debug_info", 9, 0), ".debug_info", true},
      {"zstd claiming 100 bytes more", damage(zstd, ".debug_line", -1, 100), ".debug_line", true},
      {"zstd .debug_str claiming 100 bytes more", damage(zstd, ".debug_str", -1, 100), ".debug_str", false},
      {"zstd .debug_abbrev claiming 5 bytes less", damage(zstd, ".debug_abbrev", -1, -5), ".debug_abbrev", true},
      {"zlib .debug_str claiming 100,000 bytes more", damage(zlib, ".debug_str", -1, 100000), ".debug_str", false,
       "section %s is too big"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::run_result r = locus(dir.write("damaged.elf", c.image), addrs);
    char message[100];
    snprintf(message, sizeof message, c.message, c.section);
    EXPECT_EQ(r.err, std::string("locus: DWARF error: ") + message + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("dwarf-lines.c:") == std::string::npos, c.lines_lost) << r.out;
    for (char ch : r.out) ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << r.out;
  }
}

// The image with the section `name` renamed `new_name` and its contents
// compressed behind the "ZLIB" header; the new bytes and the new section
// name table are appended to the file.
std::string as_zlib_gnu(std::string image, const std::string &name, const std::string &new_name) {
  zt::elf32_headers h = zt::read_elf32(image);
  auto append = [&](const std::string &bytes) {
    while (image.size() % 4) image += '\0';
    uint32_t at = static_cast<uint32_t>(image.size());
    image += bytes;
    return at;
  };
  const zt::elf32_section &names = h.sections[h.shstrndx];
  std::string table = image.substr(names.offset, names.size) + new_name + '\0';
  for (size_t i = 1; i < h.sections.size(); i++) {
    const zt::elf32_section &s = h.sections[i];
    if (s.name != name) continue;
    std::string plain = image.substr(s.offset, s.size);
    uLongf n = compressBound(plain.size());
    std::string z(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef *>(z.data()), &n, reinterpret_cast<const Bytef *>(plain.data()),
                       plain.size()),
              Z_OK);
    z.resize(n);
    std::string size(8, '\0');
    for (int b = 0; b < 8; b++) size[7 - b] = static_cast<char>(uint64_t{plain.size()} >> (8 * b));
    std::string stored = "ZLIB" + size + z;
    uint32_t offset = append(stored);
    size_t shdr = h.shoff + 40 * i;
    zt::put_u32(image, shdr, names.size, false);
    zt::put_u32(image, shdr + 16, offset, false);
    zt::put_u32(image, shdr + 20, static_cast<uint32_t>(stored.size()), false);
    uint32_t table_offset = append(table);
    zt::put_u32(image, h.shoff + 40 * h.shstrndx + 16, table_offset, false);
    zt::put_u32(image, h.shoff + 40 * h.shstrndx + 20, static_cast<uint32_t>(table.size()), false);
    return image;
  }
  ADD_FAILURE() << "no section " << name;
  return image;
}

// DWARF 5 range lists compressed as ".zdebug_rnglists": the unit whose
// ranges they hold keeps its lines.
TEST(LocusDebugFiles, CompressedRangeListsByTheirFullName) {
  zt::temp_dir dir;
  std::string plain = zt::fixture_bytes("locus-fs-v5.o");
  std::string object = dir.write("fs.o", as_zlib_gnu(plain, ".debug_rnglists", ".zdebug_rnglists"));
  ASSERT_TRUE(has_section(zt::read_file(object), ".zdebug_rnglists", 0));
  ASSERT_FALSE(has_section(zt::read_file(object), ".debug_rnglists", 0));
  EXPECT_EQ(expect_sections_answer_alike("locus-fs-v5.o", object), 4);
}

// dwz moved what the units share into a partial unit on the first unit's
// line table: every address answers as before, inlined callers included.
TEST(LocusDebugFiles, PartialUnitsAnswerAsBeforeDwz) {
  std::vector<std::string> addrs;
  for (const zt::elf32_section &s : zt::read_elf32(zt::fixture_bytes("dwz-v4.elf")).sections)
    if (s.name == ".text") addrs = addresses(s.addr, s.size);
  ASSERT_FALSE(addrs.empty());
  zt::run_result want = locus(zt::fixture("dwz-v4-plain.elf"), addrs);
  ASSERT_NE(want.out.find("dz_width\n/fx/src/dwz-shared.h:14"), std::string::npos) << want.out;
  expect_same(locus(zt::fixture("dwz-v4.elf"), addrs), want);
}

// Programs whose unit starts with a range above the calls inlined in them,
// rewritten by dwz -m into partial units of an alternate file: an address
// in the innermost inlined call names every caller out to the exported
// function, as the same program without dwz does, and so does DWARF 5.
TEST(LocusDebugFiles, InlinedChainsWholeThroughAnAlternateFile) {
  const char *chain_a =
      "dm_inner\n/fx/src/dwz-m-shared.h:10\ndm_middle\n/fx/src/dwz-m-shared.h:14\ndm_run\n/fx/src/dwz-m-a.c:10\n";
  const char *chain_b =
      "dm_inner\n/fx/src/dwz-m-shared.h:10\ndm_middle\n/fx/src/dwz-m-shared.h:14\ndm_walk\n/fx/src/dwz-m-b.c:8\n";
  struct {
    const char *dwz, *plain, *chain;
  } cases[] = {
      {"dwz-m-a.elf", "dwz-m-a-plain.elf", chain_a},
      {"dwz-m-b.elf", "dwz-m-b-plain.elf", chain_b},
      {"dwz-m-a-v5.elf", "dwz-m-a-v5.elf", chain_a},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dwz);
    std::vector<std::string> addrs;
    for (const zt::elf32_section &s : zt::read_elf32(zt::fixture_bytes(c.plain)).sections)
      if (s.name == ".text" || s.name == "late_text")
        for (uint32_t a = s.addr; a < s.addr + s.size; a += 4) {
          char text[16];
          snprintf(text, sizeof text, "0x%x", a);
          addrs.push_back(text);
        }
    ASSERT_FALSE(addrs.empty());
    zt::run_result want = locus(zt::fixture(c.plain), addrs);
    EXPECT_NE(want.out.find(std::string("0x00020108\n") + c.chain), std::string::npos) << want.out;
    EXPECT_EQ(want.err, "");
    expect_same(locus(zt::fixture(c.dwz), addrs), want);
  }
}

// ---- Separate debug files -----------------------------------------------------------------------------

TEST(LocusDebugFiles, DebugLinkBesideTheExecutable) {
  std::vector<std::string> addrs = addresses(0x2011c, 532);
  zt::run_result want = locus(zt::fixture("dwarf-v4-O0.elf"), addrs);
  std::string debug = zt::fixture_bytes("dwarf-link.debug");
  std::string other = zt::fixture_bytes("dwarf-bid.debug");
  struct {
    const char *what;
    std::vector<std::pair<std::string, std::string>> files;
    bool found;
  } cases[] = {
      {"beside", {{"bin/dwarf-link.debug", debug}}, true},
      {"in .debug/", {{"bin/.debug/dwarf-link.debug", debug}}, true},
      {"another CRC beside, the right one in .debug/",
       {{"bin/dwarf-link.debug", other}, {"bin/.debug/dwarf-link.debug", debug}}, true},
      {"another CRC only", {{"bin/dwarf-link.debug", other}}, false},
      {"none", {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::temp_dir dir;
    std::string exe = dir.write("bin/app", zt::fixture_bytes("dwarf-link-stripped.elf"));
    for (const auto &[name, bytes] : c.files) dir.write(name, bytes);
    zt::run_result got = locus(exe, addrs);
    if (c.found) {
      expect_same(got, want);
    } else {
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.out.find("dwarf-lines.c"), std::string::npos);
      EXPECT_NE(got.out.find("dl_outer\n??:"), std::string::npos);
    }
  }
}

// Files stripped of their symbol tables as well: the debug-only file's
// symbols name a function without debug information (dn_bare, from
// assembly), and the debug-only file of a relocatable object takes the
// places its object's sections are spread to while a lookup runs.
TEST(LocusDebugFiles, StrippedOfEverySymbol) {
  zt::temp_dir dir;
  std::vector<std::string> addrs = addresses(0x2011c, 532);
  zt::run_result want = locus(zt::fixture("dwarf-v4-O0.elf"), addrs);
  ASSERT_NE(want.out.find("\ndn_bare\n"), std::string::npos);
  std::string exe = dir.write("bin/app", zt::fixture_bytes("split-stripped.elf"));
  dir.write("bin/dwarf-link.debug", zt::fixture_bytes("dwarf-link.debug"));
  expect_same(locus(exe, addrs), want);

  std::string object = dir.write("obj/fs.o", zt::fixture_bytes("split-fs-v4-stripped.o"));
  dir.write("obj/split-fs-v4.debug", zt::fixture_bytes("split-fs-v4.debug"));
  EXPECT_EQ(expect_sections_answer_alike("locus-fs-v4.o", object), 4);
}

TEST(LocusDebugFiles, UnderTheDebugDirectory) {
  zt::temp_dir dir;
  std::vector<std::string> v4 = addresses(0x2011c, 532);
  std::string stripped = dir.write("bin/bid", zt::fixture_bytes("dwarf-bid-stripped.elf"));
  std::string linked = dir.write("bin/link", zt::fixture_bytes("dwarf-link-stripped.elf"));
  std::string debug_dir = dir.path() + "/debug";

  // The build id's path, as the library makes it.
  std::string relative;
  {
    zaf_file *file = zaf_open_input(stripped.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(zaf_identify_format(file, ZAF_FORMAT_OBJECT));
    const zaf_build_id *id = nullptr;
    char *path = zaf_build_id_debug_path(file, &id);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(id->size, 20u);
    relative = path;
    free(path);
    (void)zaf_close_file(file);
  }
  char *canonical_bin = realpath((dir.path() + "/bin").c_str(), nullptr);
  std::string link_path = std::string("debug") + canonical_bin + "/dwarf-link.debug";
  free(canonical_bin);

  // The build-id executable's .text follows its note.
  zt::elf32_headers h = zt::read_elf32(zt::fixture_bytes("dwarf-bid.elf"));
  uint32_t text = 0, text_size = 0;
  for (const zt::elf32_section &s : h.sections)
    if (s.name == ".text") text = s.addr, text_size = s.size;
  std::vector<std::string> bid = addresses(text, text_size);
  zt::run_result want_bid = locus(zt::fixture("dwarf-bid.elf"), bid);
  zt::run_result want_link = locus(zt::fixture("dwarf-v4-O0.elf"), v4);
  ASSERT_NE(want_bid.out.find("dwarf-lines.c:"), std::string::npos);

  // Nothing under the directory yet.
  EXPECT_EQ(locus_with_debug_dir(debug_dir, stripped, bid, dir).out.find("dwarf-lines.c"), std::string::npos);
  dir.write("debug/" + relative, zt::fixture_bytes("dwarf-bid.debug"));
  expect_same(locus_with_debug_dir(debug_dir, stripped, bid, dir), want_bid);
  // A file under the build-id path with another build id is passed over.
  dir.write("debug/" + relative, zt::fixture_bytes("dwarf-link.debug"));
  EXPECT_EQ(locus_with_debug_dir(debug_dir, stripped, bid, dir).out.find("dwarf-lines.c"), std::string::npos);

  EXPECT_EQ(locus_with_debug_dir(debug_dir, linked, v4, dir).out.find("dwarf-lines.c"), std::string::npos);
  dir.write(link_path, zt::fixture_bytes("dwarf-link.debug"));
  expect_same(locus_with_debug_dir(debug_dir, linked, v4, dir), want_link);
}

}  // namespace

// ---- The alternate file ------------------------------------------------------------------------------

namespace alt {

std::string u8(unsigned v) { return std::string(1, static_cast<char>(v)); }
std::string u32(uint32_t v) { return u8(v & 0xff) + u8((v >> 8) & 0xff) + u8((v >> 16) & 0xff) + u8(v >> 24); }
std::string uleb(unsigned v) { return v < 0x80 ? u8(v) : u8((v & 0x7f) | 0x80) + uleb(v >> 7); }

constexpr unsigned TAG_compile_unit = 0x11, TAG_subprogram = 0x2e;
constexpr unsigned AT_name = 0x03, AT_stmt_list = 0x10, AT_low_pc = 0x11, AT_high_pc = 0x12,
                   AT_abstract_origin = 0x31;
constexpr unsigned FORM_addr = 0x01, FORM_data4 = 0x06, FORM_string = 0x08, FORM_strp = 0x0e, FORM_sec_offset = 0x17,
                   FORM_GNU_ref_alt = 0x1f20, FORM_GNU_strp_alt = 0x1f21;

std::string abbrev(unsigned number, unsigned tag, bool children, std::vector<std::pair<unsigned, unsigned>> attrs) {
  std::string out = uleb(number) + uleb(tag) + u8(children);
  for (auto [name, form] : attrs) out += uleb(name) + uleb(form);
  return out + u8(0) + u8(0);
}

// A DWARF 4 unit: abbreviations at 0, 4-byte addresses.
std::string unit(const std::string &dies) {
  return u32(static_cast<uint32_t>(dies.size() + 7)) + u8(4) + u8(0) + u32(0) + u8(4) + dies;
}

// The main file's unit: the unit's and one function's names are strings of
// the alternate file (GNU_strp_alt); another function's name comes from the
// DIE at offset 16 of the alternate .debug_info (GNU_ref_alt).
const std::string main_abbrev =
    abbrev(1, TAG_compile_unit, true,
           {{AT_name, FORM_GNU_strp_alt}, {AT_stmt_list, FORM_sec_offset}, {AT_low_pc, FORM_addr},
            {AT_high_pc, FORM_data4}}) +
    abbrev(2, TAG_subprogram, false, {{AT_name, FORM_GNU_strp_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}) +
    abbrev(3, TAG_subprogram, false,
           {{AT_abstract_origin, FORM_GNU_ref_alt}, {AT_low_pc, FORM_addr}, {AT_high_pc, FORM_data4}}) +
    u8(0);
const std::string main_info = unit(u8(1) + u32(1) + u32(0) + u32(0x8000) + u32(16) +  //
                                   u8(2) + u32(7) + u32(0x8000) + u32(8) +   //
                                   u8(3) + u32(16) + u32(0x8008) + u32(8) + u8(0));
// Line 3 at 0x8000 and line 7 at 0x8008 of src/a.c.
std::string set_address(uint32_t a) { return u8(0) + uleb(5) + u8(2) + u32(a); }
const std::string program = set_address(0x8000) + u8(3) + u8(2) + u8(1) + set_address(0x8008) + u8(3) + u8(4) +
                            u8(1) + set_address(0x8010) + u8(0) + uleb(1) + u8(1);
const std::string line_header_rest = u8(1) + u8(1) + u8(1) + u8(0xfb) + u8(14) + u8(13) +
                                     std::string("\0\1\1\1\1\0\0\0\1\0\0\1", 12) + "src" + u8(0) + u8(0) +
                                     "a.c" + u8(0) + u8(1) + u8(0) + u8(0) + u8(0);
const std::string main_line = u32(static_cast<uint32_t>(2 + 4 + line_header_rest.size() + program.size())) + u8(4) +
                              u8(0) + u32(static_cast<uint32_t>(line_header_rest.size())) + line_header_rest + program;
const std::string alt_str = std::string("\0alt.c\0alt_named\0alt_origin\0", 28);
const std::string alt_abbrev = abbrev(1, TAG_compile_unit, true, {{AT_name, FORM_string}}) +
                               abbrev(2, TAG_subprogram, false, {{AT_name, FORM_strp}}) + u8(0);
// The subprogram DIE lies at 11 + 1 + 4 = 16.
const std::string alt_info = unit(u8(1) + "alt" + u8(0) + u8(2) + u32(17) + u8(0));

// The build id the main file's link records, and the alternate file's note.
const std::string link_id(20, '\x5a');
std::string build_id_note(const std::string &id) {
  return u32(4) + u32(static_cast<uint32_t>(id.size())) + u32(3) + std::string("GNU\0", 4) + id;
}

// The main file names the alternate file link_name; the alternate file
// carries the build id alt_id (none when empty).
std::string image(bool main, const std::string &link_name = "alt.debug", const std::string &alt_id = link_id) {
  zt::elf32_builder b(false, 2, 40);
  b.add(".text", 1, 6, main ? std::string(16, '\0') : "", 0, 0, 4, 0, 0x8000);
  if (main) {
    b.add(".debug_abbrev", 1, 0, main_abbrev);
    b.add(".debug_info", 1, 0, main_info);
    b.add(".debug_line", 1, 0, main_line);
    b.add(".gnu_debugaltlink", 1, 0, link_name + '\0' + link_id);
  } else {
    if (!alt_id.empty()) b.add(".note.gnu.build-id", 7, 0, build_id_note(alt_id));
    b.add(".debug_abbrev", 1, 0, alt_abbrev);
    b.add(".debug_info", 1, 0, alt_info);
    b.add(".debug_str", 1, 0, alt_str);
  }
  return b.build();
}

}  // namespace alt

TEST(LocusDebugFiles, AlternateFileSuppliesNames) {
  zt::temp_dir dir;
  std::string exe = dir.write("bin/app", alt::image(true));
  zt::run_result without = zt::run(zt::bin("locus"), {"-f", "-e", exe, "0x8000", "0x8008"}, options());
  dir.write("bin/alt.debug", alt::image(false));
  zt::run_result with = zt::run(zt::bin("locus"), {"-f", "-e", exe, "0x8000", "0x8008"}, options());
  // Found under the debug directory too, by the canonical directory.
  std::string moved = dir.path() + "/debug";
  char *bin = realpath((dir.path() + "/bin").c_str(), nullptr);
  std::string under = std::string("debug") + bin + "/alt.debug";
  free(bin);
  dir.write(under, zt::read_file(dir.path() + "/bin/alt.debug"));
  unlink((dir.path() + "/bin/alt.debug").c_str());
  EXPECT_EQ(locus_with_debug_dir(moved, exe, {"0x8000", "0x8008"}, dir).out,
            "0x00008000\nalt_named\nsrc/a.c:3\n0x00008008\nalt_origin\nsrc/a.c:7\n");
  // Without the alternate file the unit cannot be read: one message, no
  // answer, no crash.
  EXPECT_EQ(without.out, "??\n??:0\n??\n??:0\n");
  EXPECT_EQ(without.err, "locus: DWARF error: unable to read alt ref 16\n");
  EXPECT_EQ(without.status, 0);
  EXPECT_EQ(with.out, "alt_named\nsrc/a.c:3\nalt_origin\nsrc/a.c:7\n");
  EXPECT_EQ(with.err, "");
  EXPECT_EQ(with.status, 0);
}

// The link's name may lead into any folder (".." and all): a file there is
// the alternate file only when it carries the build id the link records.
// Anything else is not read: the forms that need it fail as without one.
TEST(LocusDebugFiles, AlternateFileMustCarryTheRecordedBuildId) {
  const std::string without_out = "??\n??:0\n??\n??:0\n";
  const std::string without_err = "locus: DWARF error: unable to read alt ref 16\n";
  const std::string with_out = "alt_named\nsrc/a.c:3\nalt_origin\nsrc/a.c:7\n";
  struct {
    const char *what;
    std::string link_name;
    std::string at;     // where the candidate lies, below the scratch directory
    std::string bytes;  // the candidate
    bool used;
  } cases[] = {
      {"another folder, an unrelated file", "../lib/alt.debug", "lib/alt.debug", alt::image(false, "", ""), false},
      {"another folder, another build id", "../lib/alt.debug", "lib/alt.debug",
       alt::image(false, "", std::string(20, '\x5b')), false},
      {"beside, a build id cut short", "alt.debug", "bin/alt.debug", alt::image(false, "", std::string(19, '\x5a')),
       false},
      {"beside, not an object", "alt.debug", "bin/alt.debug", "alt.c alt_named alt_origin", false},
      {"another folder, the recorded build id", "../lib/alt.debug", "lib/alt.debug", alt::image(false), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    zt::temp_dir dir;
    std::string exe = dir.write("bin/app", alt::image(true, c.link_name));
    dir.write(c.at, c.bytes);
    zt::run_result r = zt::run(zt::bin("locus"), {"-f", "-e", exe, "0x8000", "0x8008"}, options());
    EXPECT_EQ(r.out, c.used ? with_out : without_out);
    EXPECT_EQ(r.err, c.used ? "" : without_err);
    EXPECT_EQ(r.status, 0);
  }
}
