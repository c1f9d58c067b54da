// The import library of an ELF final link: the output's kept globals as
// absolute symbols of a relocatable object, and the link's failures when
// none is kept or the library cannot be written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/elf-syms.h"

namespace {

// The file the next link names as its import library.
zaf_file *import_file = nullptr;

struct read_symbol {
  uint64_t address;
  uint32_t flags;
  bool absolute;
};

// The global symbols of an ELF file read back by the library: their
// addresses (value plus section address) and flags.
std::map<std::string, read_symbol> globals_of(zaf_file *file) {
  std::map<std::string, read_symbol> out;
  const long bytes = file->target->symtab_size(file);
  if (bytes <= 0) return out;
  std::vector<zaf_sym *> symbols(static_cast<size_t>(bytes) / sizeof(zaf_sym *) + 1);
  const long count = file->target->read_symbols(file, symbols.data());
  for (long i = 0; i < count; i++) {
    const zaf_sym *s = symbols[i];
    if (!(s->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK)) || s->section == &zaf_und_section) continue;
    out[s->name] = {s->value + s->section->vma, s->flags, s->section == &zaf_abs_section};
  }
  return out;
}

class ElfImportLibrary : public zt::assertion_test {
 protected:
  void TearDown() override {
    if (import_file) (void)zaf_close_without_write(import_file);
    import_file = nullptr;
    out_.reset();
    inputs_.clear();
    zt::assertion_test::TearDown();
  }
  // Links the fixtures into a static executable at dir/out, naming
  // import_file (opened at import_path) as the import library; the output
  // is closed when the link succeeds.
  bool link(const std::vector<std::string> &names, const std::string &import_path, link_steps::settings how = {}) {
    if (!zt::open_link_inputs(names, inputs_, files_)) return false;
    const char *vector = big_ ? "elf32-bigarm" : "elf32-littlearm";
    import_file = zaf_open_output(import_path.c_str(), vector);
    if (!import_file) return false;
    out_.reset(zaf_open_output(path().c_str(), vector));
    if (!out_ || !zaf_declare_format(out_.get(), ZAF_FORMAT_OBJECT)) return false;
    how.exit_on_fatal = false;
    how.set_options = [](zaf_link_params *params) { params->import_library = import_file; };
    const bool ok = link_steps::link(out_.get(), files_, how, session_);
    // The final link closes the import library once it reaches it.
    if (!session_.params.import_library) import_file = nullptr;
    return ok && zaf_close_file(out_.release());
  }
  bool reported(const std::string &text) {
    for (const std::string &m : zt::recorded_messages)
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::string path() const { return dir_.path() + "/out"; }
  std::string import_path() const { return dir_.path() + "/implib.o"; }

  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<zt::file_ptr> inputs_;
  std::vector<zaf_file *> files_;
  link_steps::session session_;
  bool big_ = false;  // the output's byte order
};

// The inputs' globals reach the import library at their output addresses,
// absolute, in a relocatable object of the output's machine and byte order;
// symbols the link defined itself and locals stay out.
TEST_F(ElfImportLibrary, KeptGlobalsBecomeAbsoluteSymbolsAtTheirOutputAddresses) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    out_.reset();
    inputs_.clear();
    files_.clear();
    session_.messages.clear();
    session_.failed = false;
    big_ = big;
    const std::string e = big ? "-be.o" : "-le.o";
    ASSERT_TRUE(link({"final-main" + e, "final-helper" + e, "final-cfi" + e}, import_path()))
        << (session_.messages.empty() ? "" : session_.messages.back());
    EXPECT_EQ(import_file, nullptr);

    zt::file_ptr output(zaf_open_input(path().c_str(), nullptr));
    zt::file_ptr import(zaf_open_input(import_path().c_str(), nullptr));
    ASSERT_TRUE(output && zaf_identify_format(output.get(), ZAF_FORMAT_OBJECT));
    ASSERT_TRUE(import && zaf_identify_format(import.get(), ZAF_FORMAT_OBJECT));
    EXPECT_EQ(import->target, output->target);
    EXPECT_EQ(zaf_file_arch(import.get()), ZAF_ARCH_ARM);
    EXPECT_EQ(zaf_file_arch_desc(import.get())->machine, zaf_file_arch_desc(output.get())->machine);
    EXPECT_EQ(import->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_RELOCS | ZAF_FILE_DYNAMIC), 0u);
    EXPECT_EQ(zaf_elf_data(import.get())->header.flags, zaf_elf_data(output.get())->header.flags);

    const auto linked = globals_of(output.get());
    const auto kept = globals_of(import.get());
    for (const char *name : {"_start", "final_helper", "final_tail", "final_data", "final_helper_data",
                             "final_common", "final_asm_entry", "final_unused"})
      EXPECT_EQ(kept.count(name), 1u) << name;
    for (const auto &[name, symbol] : kept) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(symbol.absolute);
      auto it = linked.find(name);
      ASSERT_NE(it, linked.end());
      EXPECT_EQ(symbol.address, it->second.address);
      EXPECT_EQ(symbol.flags & (ZAF_SYM_FUNC | ZAF_SYM_OBJECT | ZAF_SYM_GLOBAL | ZAF_SYM_WEAK),
                it->second.flags & (ZAF_SYM_FUNC | ZAF_SYM_OBJECT | ZAF_SYM_GLOBAL | ZAF_SYM_WEAK));
    }
    EXPECT_NE(kept.at("final_helper").address, 0u);

    const zt::run_result header = zt::run("/usr/bin/llvm-readelf", {"--all", import_path()});
    EXPECT_NE(header.out.find("REL (Relocatable file)"), std::string::npos) << header.out;
    EXPECT_EQ((header.out + header.err).find("warning:"), std::string::npos) << header.out << header.err;
  }
}

// An output without symbols leaves nothing to import: the link fails.
TEST_F(ElfImportLibrary, NoKeptSymbolFailsTheLink) {
  link_steps::settings how;
  how.strip = 3;
  EXPECT_FALSE(link({"final-main-le.o", "final-helper-le.o", "final-cfi-le.o"}, import_path(), how));
  EXPECT_EQ(import_file, nullptr);
  EXPECT_STREQ(zaf_status_text(zaf_last_error()), "no symbols");
  EXPECT_TRUE(reported("implib.o: no symbol found for import library"));
  EXPECT_TRUE(reported("implib.o: failed to generate import library"));
  EXPECT_NE(access(import_path().c_str(), F_OK), 0) << "no import library is left";
}

// A library that cannot be written fails the link with the report.
TEST_F(ElfImportLibrary, UnwritableLibraryFailsTheLink) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_FALSE(link({"final-main-le.o", "final-helper-le.o", "final-cfi-le.o"}, "/dev/full"));
  EXPECT_EQ(import_file, nullptr);
  EXPECT_TRUE(reported("/dev/full: failed to generate import library"));
  EXPECT_FALSE(reported("no symbol found"));
}

}  // namespace
