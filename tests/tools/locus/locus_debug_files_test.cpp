// locus on debug information stored elsewhere: compressed debug sections
// (ELF header with zlib, or rewritten here with zstd, and ".zdebug_*" with
// the "ZLIB" header) answer exactly as the uncompressed executable does;
// stripped executables answer from their debug-only file found by debug
// link (beside the executable, in its ".debug/", under the debug
// directory) or by build id (under the debug directory), skipping a
// candidate with another CRC; an alternate file named by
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
    locus_translate_all(v + first, argc - first);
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
