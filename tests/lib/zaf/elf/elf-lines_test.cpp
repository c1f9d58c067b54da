// The line-information slots of the ELF vectors: the order in which the
// debug formats and the symbol table answer, symbol lines, the inlined
// callers of the ARM and generic vectors, the set-machine refusal, the
// release of the cached debug information, and the line-record slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/dwarf/dwarf_support.h"
#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"

namespace {

const std::string lines_c = "/fx/src/dwarf-lines.c";

std::string fixture_path(const char *name) { return zt::fixture(name); }

struct answer {
  bool found = false;
  std::string file;
  std::string function;
  unsigned line = 0;
  unsigned discriminator = 0;
  bool operator==(const answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const answer &a) {
  return os << a.found << " " << a.function << " " << a.file << ":" << a.line << " (" << a.discriminator << ")";
}

// One file opened by name (in the named format), detected as an object,
// with its symbols; asked through its vector's slots.
class vector_file {
 public:
  explicit vector_file(const char *fixture, const char *target = nullptr)
      : file_(zaf_open_input(fixture_path(fixture).c_str(), target)) {
    if (!file_ || !zaf_identify_format(file_.get(), ZAF_FORMAT_OBJECT)) {
      file_.reset();
      return;
    }
    long bytes = file_->target->symtab_size(file_.get());
    if (bytes > 0) {
      symbols_.resize(static_cast<size_t>(bytes) / sizeof(zaf_sym *));
      if (file_->target->read_symbols(file_.get(), symbols_.data()) <= 0) symbols_.clear();
    }
  }
  zaf_file *get() const { return file_.get(); }
  zaf_sym **symbols() { return symbols_.empty() ? nullptr : symbols_.data(); }
  zaf_sym *symbol(const std::string &name) {
    for (zaf_sym **s = symbols(); s && *s; s++)
      if (name == (*s)->name) return *s;
    return nullptr;
  }
  // The address of a symbol, as an offset in its section.
  answer at(const std::string &name, uint64_t delta = 0, bool with_symbols = true) {
    zaf_sym *s = symbol(name);
    return s ? in(s->section, s->value + delta, with_symbols) : answer{};
  }
  answer in(zaf_sect *section, uint64_t offset, bool with_symbols = true) {
    const char *file = nullptr, *function = nullptr;
    answer a;
    a.found = get()->target->nearest_line(get(), with_symbols ? symbols() : nullptr, section, offset, &file,
                                          &function, &a.line, &a.discriminator);
    a.file = zt::text_or_empty(file);
    a.function = zt::text_or_empty(function);
    return a;
  }
  std::vector<std::string> callers() {
    std::vector<std::string> out;
    const char *file = nullptr, *function = nullptr;
    unsigned line = 0;
    while (out.size() < 20 && get()->target->inlined_caller(get(), &file, &function, &line))
      out.push_back(zt::text_or_empty(function) + " " + zt::text_or_empty(file) + ":" + std::to_string(line));
    return out;
  }
  zaf_file *release() { return file_.release(); }

 private:
  zt::file_ptr file_;
  std::vector<zaf_sym *> symbols_;
};

TEST(ElfLines, DwarfThenSymbolTable) {
  vector_file v4("dwarf-v4-O0.elf");
  ASSERT_TRUE(v4.get());
  EXPECT_EQ(v4.at("dl_plain"), (answer{true, lines_c, "dl_plain", 20, 0}));
  // Without symbols DWARF alone still answers.
  EXPECT_EQ(v4.at("dl_plain", 0, false), (answer{true, lines_c, "dl_plain", 20, 0}));

  // Only a symbol table: the function, the one file symbol, line 0.
  vector_file bare("locus-nodebug.elf");
  ASSERT_TRUE(bare.get());
  EXPECT_EQ(bare.at("main", 4), (answer{true, "locus-t.c", "main", 0, 0}));
  EXPECT_EQ(bare.at("lt_label", 4), (answer{true, "locus-t.c", "lt_label", 0, 0}));
  EXPECT_FALSE(bare.at("main", 4, false).found);
  EXPECT_FALSE(bare.at("lt_data").found);
  EXPECT_TRUE(bare.callers().empty());
}

TEST(ElfLines, InlinedCallersOfArmAndGenericVectors) {
  vector_file arm("dwarf-v4-O2.elf");
  vector_file generic("dwarf-v4-O2.elf", "elf32-little");
  ASSERT_TRUE(arm.get() && generic.get());
  EXPECT_EQ(arm.get()->target->inlined_caller, &elf32_arm_inliner_info);
  EXPECT_EQ(generic.get()->target->inlined_caller, &zaf_elf_inlined_caller);
  for (vector_file *f : {&arm, &generic}) {
    EXPECT_EQ(f->at("dl_outer"), (answer{true, lines_c, "dl_inner", 8, 0}));
    EXPECT_EQ(f->callers(),
              (std::vector<std::string>{"dl_middle " + lines_c + ":12", "dl_outer " + lines_c + ":16"}));
    EXPECT_TRUE(f->callers().empty());  // exhausted
    EXPECT_TRUE(f->at("dl_outer").found);
    EXPECT_FALSE(f->in(zaf_find_section(f->get(), ".text"), 0x10000, false).found);
    EXPECT_TRUE(f->callers().empty());  // the lookup found nothing
  }
}

TEST(ElfLines, SymbolLine) {
  vector_file v4("dwarf-v4-O0.elf");
  ASSERT_TRUE(v4.get());
  const char *file = nullptr;
  unsigned line = 0;
  EXPECT_TRUE(zaf_elf_symbol_line(v4.get(), v4.symbols(), v4.symbol("dl_plain"), &file, &line));
  EXPECT_EQ(zt::text_or_empty(file), lines_c);
  EXPECT_EQ(line, 20u);
  EXPECT_TRUE(v4.get()->target->symbol_line(v4.get(), v4.symbols(), v4.symbol("dl_counter"), &file, &line));
  EXPECT_EQ(line, 4u);

  // No other format is asked: a symbol table alone gives nothing.
  vector_file bare("locus-nodebug.elf");
  ASSERT_TRUE(bare.get());
  EXPECT_FALSE(bare.get()->target->symbol_line(bare.get(), bare.symbols(), bare.symbol("main"), &file, &line));
}

// The release frees the reader's state with the file's memory (a leak
// check would see anything left); the same questions on the file opened
// again get the same answers.
TEST(ElfLines, ReleaseCachedInfo) {
  answer before, chain_before;
  for (int round = 0; round < 2; round++) {
    vector_file f("dwarf-v4-O2.elf");
    ASSERT_TRUE(f.get());
    answer a = f.at("dl_outer");
    std::vector<std::string> callers = f.callers();
    EXPECT_EQ(callers.size(), 2u);
    if (round == 0) before = a;
    EXPECT_EQ(a, before);
    EXPECT_EQ(f.at("dl_plain", 0).line, 21u);
    ASSERT_NE(zaf_elf_data(f.get())->dwarf2_state, nullptr);

    zaf_file *file = f.get();
    EXPECT_EQ(file->target->release_memory, &zaf_elf_release_cached_info);
    EXPECT_TRUE(file->target->release_memory(file));
    EXPECT_EQ(file->arena, nullptr);
    EXPECT_EQ(file->format_data, nullptr);
    EXPECT_EQ(file->sections, nullptr);
    EXPECT_STREQ(file->path, fixture_path("dwarf-v4-O2.elf").c_str());
  }
}

// An output's section-name pool is the release's too (the leak check sees
// it otherwise).
TEST(ElfLines, ReleaseFreesTheSectionNamePool) {
  ASSERT_EQ(zaf_initialize(), 272u);
  zt::temp_dir dir;
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(out);
  elf_output_data *output = zaf_elf_data(out.get())->output;
  ASSERT_NE(output, nullptr);
  output->section_names = zaf_elf_strpool_new();
  ASSERT_NE(output->section_names, nullptr);
  EXPECT_NE(zaf_elf_strpool_add(output->section_names, ".text", true), uint64_t(-1));
  EXPECT_TRUE(out->target->release_memory(out.get()));
}

TEST(ElfLines, SetMachine) {
  const auto other = static_cast<zaf_arch>(ZAF_ARCH_ARM + 1);
  vector_file arm("dwarf-v4-O0.elf");
  ASSERT_TRUE(arm.get());
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(arm.get()->target->set_machine(arm.get(), other, 0));
  EXPECT_EQ(zaf_file_arch(arm.get()), ZAF_ARCH_ARM);  // refused before anything changed
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  EXPECT_TRUE(arm.get()->target->set_machine(arm.get(), ZAF_ARCH_ARM, 0));
  EXPECT_EQ(zaf_file_arch(arm.get()), ZAF_ARCH_ARM);

  // A backend of no architecture leaves the decision to the generic
  // operation, which knows no record for the other architecture.
  vector_file generic("dwarf-v4-O0.elf", "elf32-little");
  ASSERT_TRUE(generic.get());
  EXPECT_FALSE(zaf_elf_set_machine(generic.get(), other, 0));
  EXPECT_EQ(zaf_file_arch(generic.get()), ZAF_ARCH_UNKNOWN);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_TRUE(zaf_elf_set_machine(generic.get(), ZAF_ARCH_ARM, 0));
  EXPECT_EQ(zaf_file_arch(generic.get()), ZAF_ARCH_ARM);
}

TEST(ElfLinesDeathTest, LineRecordsAreAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vector_file f("dwarf-v4-O0.elf");
  ASSERT_TRUE(f.get());
  zaf_sym *main_symbol = f.symbol("dl_plain");
  EXPECT_EXIT((void)f.get()->target->line_numbers(f.get(), main_symbol), testing::ExitedWithCode(1),
              "internal error, aborting at elf:[0-9]+ in _zaf_elf_get_lineno\nPlease report this bug.\n");
}

}  // namespace
