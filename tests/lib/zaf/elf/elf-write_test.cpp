// Writing ELF outputs built section by section: the layout rules checked
// from the written bytes, the symbol table, and the messages of the write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-syms.h"

namespace {

using zt::file_ptr;

constexpr uint32_t CODE = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY;
constexpr uint32_t DATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_DATA;
constexpr uint32_t BSS = ZAF_SECT_ALLOC;

struct raw_symbol {
  std::string name;
  uint32_t value, size;
  uint8_t info;
  uint16_t shndx;
};

std::vector<raw_symbol> symbols_of(const std::string &image) {
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<raw_symbol> out;
  for (const zt::elf32_section &s : h.sections) {
    if (s.type != SHT_SYMTAB) continue;
    const zt::elf32_section &names = h.sections[s.link];
    for (uint32_t at = s.offset + 16; at < s.offset + s.size; at += 16) {
      raw_symbol r;
      uint32_t name = zt::get_u32(image, at, h.big);
      r.name = image.c_str() + names.offset + name;
      r.value = zt::get_u32(image, at + 4, h.big);
      r.size = zt::get_u32(image, at + 8, h.big);
      r.info = static_cast<uint8_t>(image[at + 12]);
      r.shndx = static_cast<uint16_t>(zt::get_u32(image, at + 12, h.big) >> (h.big ? 0 : 16));
      out.push_back(r);
    }
  }
  return out;
}

const zt::elf32_section *section_named(const zt::elf32_headers &h, const std::string &name) {
  for (const zt::elf32_section &s : h.sections)
    if (s.name == name) return &s;
  return nullptr;
}

class elf_write : public zt::assertion_test {
 public:
  file_ptr open(const char *target = "elf32-littlearm", const char *name = "out.o") {
    path_ = dir_.path() + "/" + name;
    return zt::new_output_object(dir_, name, target);
  }
  zaf_sect *section(zaf_file *file, const char *name, uint32_t flags, uint64_t size, uint64_t vma = 0,
                    uint32_t power = 2) {
    zaf_sect *s = zaf_new_section_flags(file, name, flags);
    EXPECT_NE(s, nullptr) << name;
    if (!s) return nullptr;
    EXPECT_TRUE(zaf_section_assign_size(s, size));
    s->vma = s->lma = vma;
    s->align_power = power;
    return s;
  }
  zaf_sym *symbol(zaf_file *file, const char *name, zaf_sect *in, uint64_t value, uint32_t flags) {
    zaf_sym *s = file->target->new_symbol(file);
    s->name = name;
    s->section = in;
    s->value = value;
    s->flags = flags;
    return s;
  }
  // Closes (writes) the file and returns its bytes, after an independent
  // reader has read them without a warning (when it is installed).  Files
  // laid out as a link does have no symbol table yet: that reader is not
  // asked about them.
  std::string written(file_ptr &file, bool complete = true) {
    EXPECT_TRUE(zaf_close_file(file.release()));
    for (const char *tool : {"/usr/bin/llvm-readelf", "/usr/lib/llvm-14/bin/llvm-readelf"}) {
      if (!complete || access(tool, X_OK) != 0) continue;
      zt::run_result r = zt::run(tool, {"-h", "-S", "-l", "-s", "-r", "-g", path_});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
      break;
    }
    return zt::read_file(path_);
  }
  zt::temp_dir dir_;
  std::string path_;
};

TEST_F(elf_write, relocatable_outputs_keep_the_layout_rules_and_the_symbol_table) {
  for (const char *target : {"elf32-littlearm", "elf32-bigarm"}) {
    file_ptr file = open(target);
    ASSERT_NE(file, nullptr);
    zaf_sect *text = section(file.get(), ".text", CODE | ZAF_SECT_RELOC, 8);
    zaf_sect *data = section(file.get(), ".data", DATA, 4);
    section(file.get(), ".bss", BSS, 16);
    std::vector<zaf_sym *> syms = {
        symbol(file.get(), "main", text, 0, ZAF_SYM_GLOBAL | ZAF_SYM_FUNC),
        symbol(file.get(), "ext", &zaf_und_section, 0, 0),
        symbol(file.get(), "loc", data, 0, ZAF_SYM_LOCAL | ZAF_SYM_OBJECT),
        symbol(file.get(), "c5", &zaf_com_section, 5, ZAF_SYM_GLOBAL),
        symbol(file.get(), "c40", &zaf_com_section, 40, ZAF_SYM_GLOBAL),
    };
    ASSERT_TRUE(zaf_install_symbols(file.get(), syms.data(), static_cast<uint32_t>(syms.size())));
    zaf_reloc_entry entries[2] = {{&syms[1], 0, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)},
                                  {&syms[2], 4, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)}};
    zaf_reloc_entry *pointers[2] = {&entries[0], &entries[1]};
    file->target->set_section_relocs(file.get(), text, pointers, 2);
    const char bytes[] = "\x01\x02\x03\x04\x05\x06\x07\x08";
    ASSERT_TRUE(zaf_section_write_contents(file.get(), text, bytes, 0, 8));
    ASSERT_TRUE(zaf_section_write_contents(file.get(), data, "abcd", 0, 4));
    std::string image = written(file);

    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << target;
    zt::elf32_headers h = zt::read_elf32(image);
    EXPECT_EQ(h.type, ET_REL);
    EXPECT_EQ(h.big, strcmp(target, "elf32-bigarm") == 0);
    std::vector<std::string> names;
    for (const zt::elf32_section &s : h.sections) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".rel.text", ".data", ".bss", ".symtab", ".strtab",
                                               ".shstrtab"}));
    const zt::elf32_section *t = section_named(h, ".text");
    EXPECT_EQ(image.substr(t->offset, 8), std::string(bytes, 8));
    EXPECT_EQ(t->flags, SHF_ALLOC | SHF_EXECINSTR);
    EXPECT_EQ(section_named(h, ".bss")->type, SHT_NOBITS);
    const zt::elf32_section *rel = section_named(h, ".rel.text");
    EXPECT_EQ(rel->info, 1u);
    EXPECT_EQ(rel->link, 5u);
    EXPECT_EQ(rel->size, 16u);

    std::vector<raw_symbol> symbols = symbols_of(image);
    ASSERT_EQ(symbols.size(), 5u);
    EXPECT_EQ(symbols[0].name, "loc");  // the local first
    for (const raw_symbol &s : symbols) {
      if (s.name == "c5") EXPECT_EQ(s.value, 8u);
      if (s.name == "c40") EXPECT_EQ(s.value, 16u);
      if (s.name == "c5" || s.name == "c40") EXPECT_EQ(s.shndx, SHN_COMMON);
      if (s.name == "main") EXPECT_EQ(s.info, (STB_GLOBAL << 4) | 2);
    }
    // The relocation against "ext" names its symbol index.
    uint32_t info = zt::get_u32(image, rel->offset + 4, h.big);
    EXPECT_EQ(symbols[(info >> 8) - 1].name, "ext");
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, relocations_without_symbols_still_give_the_symbol_tables) {
  file_ptr file = open();
  zaf_sect *text = section(file.get(), ".text", CODE | ZAF_SECT_RELOC, 4);
  zaf_sym *absolute = zaf_abs_section.symbol;
  zaf_reloc_entry entry = {&absolute, 0, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)};
  zaf_reloc_entry *pointer = &entry;
  file->target->set_section_relocs(file.get(), text, &pointer, 1);
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  EXPECT_NE(section_named(h, ".symtab"), nullptr);
  EXPECT_NE(section_named(h, ".strtab"), nullptr);
  EXPECT_EQ(section_named(h, ".symtab")->info, 1u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(elf_write, many_sections_add_the_extended_index_table) {
  file_ptr file = open();
  std::deque<std::string> names;
  for (int i = 0; i < 65290; i++) {
    names.push_back(".s" + std::to_string(i));
    ASSERT_NE(zaf_new_section_flags(file.get(), names.back().c_str(), ZAF_SECT_DATA), nullptr);
  }
  zaf_sym *symbols[1] = {symbol(file.get(), "last", zaf_find_section(file.get(), names.back().c_str()), 0,
                                ZAF_SYM_GLOBAL)};
  ASSERT_TRUE(zaf_install_symbols(file.get(), symbols, 1));
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *shndx = section_named(h, ".symtab_shndx");
  ASSERT_NE(shndx, nullptr);
  EXPECT_EQ(shndx->type, SHT_SYMTAB_SHNDX);
  EXPECT_EQ(&h.sections[shndx->link], section_named(h, ".symtab"));
  // The symbol's index lies past the 16-bit range: its entry says so.
  EXPECT_EQ(symbols_of(image)[0].shndx, SHN_XINDEX);
  EXPECT_EQ(zt::get_u32(image, shndx->offset + 4, false), 65290u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(elf_write, an_unknown_reserved_index_becomes_absolute) {
  file_ptr file = open();
  section(file.get(), ".text", CODE, 4);
  zaf_sym *s = symbol(file.get(), "odd", &zaf_abs_section, 7, ZAF_SYM_GLOBAL);
  elf_symbol_of(s)->internal.shndx = static_cast<int32_t>(0xfffffff5);
  ASSERT_TRUE(zaf_install_symbols(file.get(), &s, 1));
  std::string image = written(file);
  std::vector<raw_symbol> symbols = symbols_of(image);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].shndx, SHN_ABS);
  EXPECT_EQ(symbols[0].value, 7u);
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find(": Unable to handle section index fffffff5 in ELF symbol.  Using ABS "
                                          "instead."),
            std::string::npos)
      << zt::recorded_messages[0];
}

TEST_F(elf_write, executables_of_both_byte_orders_keep_the_layout_rules) {
  for (const char *target : {"elf32-littlearm", "elf32-bigarm"}) {
    file_ptr file = open(target, "out.elf");
    file->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
    file->start_address = 0x8000;
    zaf_sect *text = section(file.get(), ".text", CODE, 0x30, 0x8000);
    zaf_sect *data = section(file.get(), ".data", DATA, 0x10, 0x9000);
    section(file.get(), ".bss", BSS, 0x20, 0x9010);
    section(file.get(), ".comment", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY, 3, 0, 0);
    std::string code(0x30, 'c');
    ASSERT_TRUE(zaf_section_write_contents(file.get(), text, code.data(), 0, code.size()));
    ASSERT_TRUE(zaf_section_write_contents(file.get(), data, "0123456789abcdef", 0, 16));
    std::string image = written(file);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << target;
    zt::elf32_headers h = zt::read_elf32(image);
    EXPECT_EQ(h.type, ET_EXEC);
    EXPECT_EQ(h.entry, 0x8000u);
    ASSERT_GE(h.segments.size(), 2u);
    EXPECT_EQ(h.segments[0].type, PT_LOAD);
    EXPECT_EQ(h.segments[0].flags, PF_R | PF_X);
    const zt::elf32_section *d = section_named(h, ".data");
    EXPECT_EQ(image.substr(d->offset, 16), "0123456789abcdef");
    EXPECT_EQ(image.substr(section_named(h, ".text")->offset, 0x30), code);
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, layout_messages) {
  struct message_case {
    const char *what;
    void (*build)(elf_write *, zaf_file *);
    bool write_ok;
    const char *message;  // part of the one expected message
  };
  const message_case cases[] = {
      {"two writable code segments warn once",
       [](elf_write *t, zaf_file *f) {
         f->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
         t->section(f, ".a", (CODE | ZAF_SECT_DATA) & ~ZAF_SECT_READONLY, 4, 0x8000);
         t->section(f, ".b", (CODE | ZAF_SECT_DATA) & ~ZAF_SECT_READONLY, 4, 0x100000);
       },
       true, " has a LOAD segment with RWX permissions"},
      {"an allocated section outside the segments",
       [](elf_write *t, zaf_file *f) {
         f->flags |= ZAF_FILE_EXECUTABLE;
         zaf_sect *a = t->section(f, ".a", CODE, 4, 0x8000);
         t->section(f, ".lost", DATA, 4, 0x9000);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
       },
       true, ": warning: allocated section `.lost' not in segment"},
      {"alignment power 63",
       [](elf_write *t, zaf_file *f) { t->section(f, ".a", DATA, 4, 0, 63); }, false,
       ": error: alignment power 63 of section `.a' is too big"},
      {"a TLS segment with execute permission",
       [](elf_write *t, zaf_file *f) {
         f->flags |= ZAF_FILE_EXECUTABLE;
         zaf_sect *a = t->section(f, ".tdata", CODE | ZAF_SECT_TLS, 4, 0x8000);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
         ASSERT_TRUE(zaf_record_phdr(f, PT_TLS, true, PF_R | PF_X, false, 0, false, false, 1, &a));
       },
       true, " has a TLS segment with execute permission"},
      {"an allocated .bss with contents",
       [](elf_write *t, zaf_file *f) { t->section(f, ".bss", DATA, 4); }, true,
       "warning: section `.bss' type changed to PROGBITS"},
  };
  for (const message_case &c : cases) {
    zt::recorded_messages.clear();
    file_ptr file = open();
    c.build(this, file.get());
    EXPECT_EQ(zaf_close_file(file.release()), c.write_ok) << c.what;
    ASSERT_EQ(zt::recorded_messages.size(), 1u) << c.what;
    EXPECT_NE(zt::recorded_messages[0].find(c.message), std::string::npos) << zt::recorded_messages[0];
    if (c.write_ok) EXPECT_EQ(zt::check_elf32_layout(zt::read_file(path_)), std::vector<std::string>{}) << c.what;

  }
}

TEST_F(elf_write, a_section_outside_its_segment_is_reported_after_standard_output) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *a = section(file.get(), ".a", CODE, 4, 0x8000);
  zaf_sect *b = section(file.get(), ".b", BSS | ZAF_SECT_READONLY, 4, 0x7000);
  zaf_sect *both[2] = {a, b};
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 2, both));
  // Standard output and error go to one file: what was printed before
  // comes first.
  std::string log = dir_.path() + "/log";
  fflush(nullptr);
  int saved_out = dup(1), saved_err = dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  printf("before\n");
  bool ok = zaf_close_file(file.release());
  fflush(nullptr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_TRUE(ok);
  EXPECT_EQ(zt::read_file(log), "before\nLOAD: .a .b\n");
  ASSERT_EQ(zt::recorded_messages.size(), 2u) << testing::PrintToString(zt::recorded_messages);
  EXPECT_NE(zt::recorded_messages[0].find(": section .b lma 0x7000 adjusted to 0x8004"), std::string::npos)
      << zt::recorded_messages[0];
  EXPECT_NE(zt::recorded_messages[1].find(": section `.b' can't be allocated in segment 0"), std::string::npos)
      << zt::recorded_messages[1];
}

// As a link does: the map built first, then the layout with zero-filled
// link parameters.
TEST_F(elf_write, room_for_fewer_program_headers_than_segments_fails) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *a = section(file.get(), ".a", CODE, 4, 0x8000);
  zaf_sect *b = section(file.get(), ".b", DATA, 4, 0x9000);
  zaf_link_params params{};
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &a));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &b));
  zaf_elf_data(file.get())->output->program_header_size = 32;
  EXPECT_FALSE(_zaf_elf_lay_out_file(file.get(), &params));
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find(": not enough room for program headers, try linking with -N"),
            std::string::npos);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  (void)zaf_close_without_write(file.release());
}

TEST_F(elf_write, writing_twice_lays_out_once_and_late_sections_refuse_writes_past_their_end) {
  file_ptr file = open();
  zaf_sect *a = section(file.get(), ".a", DATA, 16);
  ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), nullptr));
  elf_file_data *data = zaf_elf_data(file.get());
  uint32_t count = data->section_count;
  ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), nullptr));
  EXPECT_EQ(data->section_count, count);
  // A section placed when written takes its bytes into its header buffer.
  elf_shdr_rec &h = zaf_elf_section_data(a)->header;
  h.offset = UINT64_MAX;
  unsigned char buffer[16] = {};
  h.contents = buffer;
  EXPECT_FALSE(zaf_section_write_contents(file.get(), a, "12345678", 12, 8));  // refused before the slot
  EXPECT_TRUE(zt::recorded_messages.empty());
  EXPECT_FALSE(file->target->write_section_data(file.get(), a, "12345678", 12, 8));
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find(":.a: error: attempting to write over the end of the section"),
            std::string::npos);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_TRUE(file->target->write_section_data(file.get(), a, "12345678", 8, 8));
  EXPECT_EQ(memcmp(buffer + 8, "12345678", 8), 0);
  h.contents = nullptr;
  h.offset = 0;
  (void)zaf_close_without_write(file.release());
}

TEST_F(elf_write, os_abi_features) {
  struct abi_case {
    uint8_t osabi, features;
    bool ok;
    uint8_t result;
    std::vector<std::string> messages;
  };
  const abi_case cases[] = {
      {0, 0, true, 0, {}},
      {0, ELF_FEATURE_IFUNC, true, ELFOSABI_GNU, {}},
      {9, ELF_FEATURE_UNIQUE | ELF_FEATURE_IFUNC, true, 9, {}},
      {97, ELF_FEATURE_IFUNC, false, 97, {"symbol type STT_GNU_IFUNC is supported only by GNU and FreeBSD targets"}},
      {97,
       ELF_FEATURE_MBIND | ELF_FEATURE_RETAIN | ELF_FEATURE_UNIQUE,
       false,
       97,
       {"GNU_MBIND section is supported only by GNU and FreeBSD targets",
        "symbol binding STB_GNU_UNIQUE is supported only by GNU and FreeBSD targets",
        "GNU_RETAIN section is supported only by GNU and FreeBSD targets"}},
  };
  for (const abi_case &c : cases) {
    zt::recorded_messages.clear();
    file_ptr file = open("elf32-little");
    elf_file_data *data = zaf_elf_data(file.get());
    data->header.ident[EI_OSABI] = c.osabi;
    data->osabi_features = c.features;
    EXPECT_EQ(zaf_elf_finish_output_header(file.get()), c.ok);
    EXPECT_EQ(data->header.ident[EI_OSABI], c.result);
    EXPECT_EQ(zt::recorded_messages, c.messages);
    if (!c.ok) EXPECT_EQ(zaf_last_error(), ZAF_E_CANNOT_HANDLE);
    (void)zaf_close_without_write(file.release());
  }
}

}  // namespace

namespace {

// As a link does: the layout with zero-filled link parameters, the symbols
// given their ELF indexes, then the write.
TEST_F(elf_write, compressed_debugging_sections_take_the_zdebug_names) {
  file_ptr file = open();
  file->flags |= ZAF_FILE_COMPRESS;
  zaf_sect *info = section(file.get(), ".debug_info", ZAF_SECT_CONTENTS | ZAF_SECT_DEBUG | ZAF_SECT_RELOC |
                                                          ZAF_SECT_READONLY, 256, 0, 0);
  zaf_sym *x = symbol(file.get(), "x", &zaf_und_section, 0, ZAF_SYM_GLOBAL);
  ASSERT_TRUE(zaf_install_symbols(file.get(), &x, 1));
  zaf_reloc_entry entry = {&x, 0, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)};
  zaf_reloc_entry *pointer = &entry;
  file->target->set_section_relocs(file.get(), info, &pointer, 1);
  zaf_link_params params{};
  ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), &params));
  x->client = 1;
  info->contents = static_cast<unsigned char *>(calloc(256, 1));
  ASSERT_NE(info->contents, nullptr);
  std::string image = written(file, false);
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<std::string> names;
  for (const zt::elf32_section &s : h.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", ".zdebug_info", ".rel.zdebug_info", ".symtab", ".strtab",
                                             ".shstrtab"}));
  const zt::elf32_section *z = section_named(h, ".zdebug_info");
  ASSERT_NE(z, nullptr);
  EXPECT_LT(z->size, 256u);
  EXPECT_EQ(image.substr(z->offset, 4), "ZLIB");
  EXPECT_EQ(section_named(h, ".rel.zdebug_info")->info, 1u);
}

}  // namespace
