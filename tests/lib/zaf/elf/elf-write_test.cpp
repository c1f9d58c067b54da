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

// Builds ELF files from hand-made sections, symbols, relocations and program headers, lets the
// library lay them out and write them, and checks the bytes with a separate ELF32 reader. The
// usual path is open, then section and symbol, then written, which closes the file, and closing is
// what writes it. Tests about a link call _zaf_elf_lay_out_file themselves, with link parameters,
// before the close; sections, addresses and segments have to be in place by then. A file that is
// not meant to be written goes to zaf_close_without_write instead. Messages and failed assertions
// collect in shared lists, which loops clear between cases where they count them.
constexpr uint32_t CODE = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY;
constexpr uint32_t DATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_DATA;
// Memory but no file bytes: without the contents and load flags such a section becomes SHT_NOBITS.
constexpr uint32_t BSS = ZAF_SECT_ALLOC;

// A symbol as it stands in the file. The section index is kept unresolved, so an escape such as
// SHN_XINDEX stays visible to the tests.
struct raw_symbol {
  std::string name;
  uint32_t value, size;
  uint8_t info;
  uint16_t shndx;
};

// Reads the symbol table without the library under test. The null symbol is left out, so element i
// is table index i + 1; code that follows an index from a relocation or a group has to subtract 1.
std::vector<raw_symbol> symbols_of(const std::string &image) {
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<raw_symbol> out;
  for (const zt::elf32_section &s : h.sections) {
    if (s.type != SHT_SYMTAB) continue;
    const zt::elf32_section &names = h.sections[s.link];
    // Starts one 16-byte entry into the table to pass over the null symbol.
    for (uint32_t at = s.offset + 16; at < s.offset + s.size; at += 16) {
      raw_symbol r;
      uint32_t name = zt::get_u32(image, at, h.big);
      // Copies up to the first NUL, so it relies on the names being terminated in the string
      // table.
      r.name = image.c_str() + names.offset + name;
      r.value = zt::get_u32(image, at + 4, h.big);
      r.size = zt::get_u32(image, at + 8, h.big);
      r.info = static_cast<uint8_t>(image[at + 12]);
      // The word at offset 12 holds info, other and the 16-bit section index. Little-endian bytes
      // 12 00 f2 ff read as 0xfff20012, with the index in the upper half; big-endian bytes 12 00
      // ff f2 read as 0x1200fff2, with it in the lower half, which the cast keeps.
      r.shndx = static_cast<uint16_t>(zt::get_u32(image, at + 12, h.big) >> (h.big ? 0 : 16));
      out.push_back(r);
    }
  }
  return out;
}

// The helpers are public because the case builders below reach them through a plain elf_write
// pointer and make_group is a free function; protected members would be closed to both.
class elf_write : public zt::assertion_test {
 public:
  // Remembers the path, which written reads back later. With two files open at a time, written
  // would return the bytes of the one opened last.
  file_ptr open(const char *target = "elf32-littlearm", const char *name = "out.o") {
    path_ = dir_.path() + "/" + name;
    return zt::new_output_object(dir_, name, target);
  }
  // Gives null after recording a failure, so a caller that goes on has to check. The default power
  // of 2 means an alignment of 4 bytes.
  zaf_sect *section(zaf_file *file, const char *name, uint32_t flags, uint64_t size, uint64_t vma = 0,
                    uint32_t power = 2) {
    zaf_sect *s = zaf_new_section_flags(file, name, flags);
    EXPECT_NE(s, nullptr) << name;
    if (!s) return nullptr;
    EXPECT_TRUE(zaf_section_assign_size(s, size));
    // Load and run address start out equal; a test that needs them apart sets lma afterwards.
    s->vma = s->lma = vma;
    s->align_power = power;
    return s;
  }
  // Stores the name pointer as it is, so the text has to live until the file is written or closed.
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
    // The close takes the file over whether or not it succeeds, so the pointer is released first
    // to keep it from being closed twice.
    EXPECT_TRUE(zaf_close_file(file.release()));
    // The first of these paths that can be executed does the reading, and the break keeps the
    // second from repeating it. With neither there, the loop passes without a check.
    for (const char *tool : {"/usr/bin/llvm-readelf", "/usr/lib/llvm-14/bin/llvm-readelf"}) {
      if (!complete || access(tool, X_OK) != 0) continue;
      zt::run_result r = zt::run(tool, {"-h", "-S", "-l", "-s", "-r", "-g", path_});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      // Warnings may come on standard output among the listing, so an empty error stream is not
      // enough.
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
    // The relocation flag is what calls for a .rel.text section next to this one.
    zaf_sect *text = section(file.get(), ".text", CODE | ZAF_SECT_RELOC, 8);
    zaf_sect *data = section(file.get(), ".data", DATA, 4);
    section(file.get(), ".bss", BSS, 16);
    // The local symbol stands between globals on purpose: ELF wants locals first, so the writer
    // has to reorder. The relocations point at elements of this vector, which therefore must not
    // grow or go away before the write.
    std::vector<zaf_sym *> syms = {
        symbol(file.get(), "main", text, 0, ZAF_SYM_GLOBAL | ZAF_SYM_FUNC),
        symbol(file.get(), "ext", &zaf_und_section, 0, 0),
        symbol(file.get(), "loc", data, 0, ZAF_SYM_LOCAL | ZAF_SYM_OBJECT),
        symbol(file.get(), "c5", &zaf_com_section, 5, ZAF_SYM_GLOBAL),
        symbol(file.get(), "c40", &zaf_com_section, 40, ZAF_SYM_GLOBAL),
    };
    ASSERT_TRUE(zaf_install_symbols(file.get(), syms.data(), static_cast<uint32_t>(syms.size())));
    // Each entry holds the address of a symbol pointer, not the symbol itself: the first refers to
    // "ext" at offset 0, the second to "loc" at offset 4.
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
    // A relocation section follows the section it applies to, and the symbol and string tables
    // come last. The null section is number 0, which puts .text at 1 and .symtab at 5.
    EXPECT_EQ(names, (std::vector<std::string>{"", ".text", ".rel.text", ".data", ".bss", ".symtab", ".strtab",
                                               ".shstrtab"}));
    const zt::elf32_section *t = section_named(h, ".text");
    EXPECT_EQ(image.substr(t->offset, 8), std::string(bytes, 8));
    EXPECT_EQ(t->flags, SHF_ALLOC | SHF_EXECINSTR);
    EXPECT_EQ(section_named(h, ".bss")->type, SHT_NOBITS);
    const zt::elf32_section *rel = section_named(h, ".rel.text");
    // The info field names the section the relocations apply to, .text at index 1, and the link
    // below the symbol table at 5.
    EXPECT_EQ(rel->info, 1u);
    EXPECT_EQ(rel->link, 5u);
    // Two REL entries of 8 bytes each.
    EXPECT_EQ(rel->size, 16u);

    std::vector<raw_symbol> symbols = symbols_of(image);
    ASSERT_EQ(symbols.size(), 5u);
    EXPECT_EQ(symbols[0].name, "loc");  // the local first
    for (const raw_symbol &s : symbols) {
      // A common symbol's value in the file is its alignment, derived from its size: 5 rounds up
      // to 8.
      if (s.name == "c5") EXPECT_EQ(s.value, 8u);
      // Size 40 would round up to 64, but the alignment stops at 16.
      if (s.name == "c40") EXPECT_EQ(s.value, 16u);
      if (s.name == "c5" || s.name == "c40") EXPECT_EQ(s.shndx, SHN_COMMON);
      if (s.name == "main") EXPECT_EQ(s.info, (STB_GLOBAL << 4) | 2);
    }
    // The relocation against "ext" names its symbol index.
    uint32_t info = zt::get_u32(image, rel->offset + 4, h.big);
    // The upper 24 bits of the info word are the symbol's table index. The subtraction makes up
    // for the null symbol that symbols_of leaves out.
    EXPECT_EQ(symbols[(info >> 8) - 1].name, "ext");
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, relocations_without_symbols_still_give_the_symbol_tables) {
  file_ptr file = open();
  zaf_sect *text = section(file.get(), ".text", CODE | ZAF_SECT_RELOC, 4);
  // The symbol of the absolute section was not installed in the file. The entry below takes the
  // address of this local variable, so it has to last until the write.
  zaf_sym *absolute = zaf_abs_section.symbol;
  zaf_reloc_entry entry = {&absolute, 0, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)};
  zaf_reloc_entry *pointer = &entry;
  file->target->set_section_relocs(file.get(), text, &pointer, 1);
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  EXPECT_NE(section_named(h, ".symtab"), nullptr);
  EXPECT_NE(section_named(h, ".strtab"), nullptr);
  // No local symbol beyond the null one, so the first global would have index 1.
  EXPECT_EQ(section_named(h, ".symtab")->info, 1u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(elf_write, many_sections_add_the_extended_index_table) {
  file_ptr file = open();
  // A deque does not move its elements when it grows at the end, so the name pointers handed to
  // the library stay valid. A growing vector would move the short strings and leave those pointers
  // dangling.
  std::deque<std::string> names;
  // Ordinary section numbers end below 0xff00, which is 65280. With the null section at 0 the last
  // of these gets 65290, past that limit.
  for (int i = 0; i < 65290; i++) {
    names.push_back(".s" + std::to_string(i));
    ASSERT_NE(zaf_new_section_flags(file.get(), names.back().c_str(), ZAF_SECT_DATA), nullptr);
  }
  // The symbol lies in the last section, the one whose number needs the extended table.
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
  // Word 0 belongs to the null symbol, so the first real symbol's word is 4 bytes in. It holds the
  // full section number.
  EXPECT_EQ(zt::get_u32(image, shndx->offset + 4, false), 65290u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(elf_write, an_unknown_reserved_index_becomes_absolute) {
  file_ptr file = open();
  section(file.get(), ".text", CODE, 4);
  zaf_sym *s = symbol(file.get(), "odd", &zaf_abs_section, 7, ZAF_SYM_GLOBAL);
  // The index is kept as a signed 32-bit number; the message prints the same bits in hexadecimal.
  // It is neither the absolute nor the common index, so the writer has no section to give it.
  elf_symbol_of(s)->internal.shndx = static_cast<int32_t>(0xfffffff5);
  ASSERT_TRUE(zaf_install_symbols(file.get(), &s, 1));
  std::string image = written(file);
  std::vector<raw_symbol> symbols = symbols_of(image);
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].shndx, SHN_ABS);
  // Just the section index is replaced; the value goes out unchanged.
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
    // No program headers are recorded in this test, so the library makes the segment map from the
    // sections itself.
    file->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
    file->start_address = 0x8000;
    zaf_sect *text = section(file.get(), ".text", CODE, 0x30, 0x8000);
    zaf_sect *data = section(file.get(), ".data", DATA, 0x10, 0x9000);
    // Starts where .data ends, 0x9000 + 0x10, so it can extend the data segment in memory without
    // file bytes.
    section(file.get(), ".bss", BSS, 0x20, 0x9010);
    // Not allocated, so it has no place in memory and its address of 0 does not matter.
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
    // Read-only code gives a segment that can be read and executed but not written.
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
    // A plain function pointer, so the builders capture nothing and get the fixture and the file
    // as arguments. A failed ASSERT in one leaves the builder alone, not the test.
    void (*build)(elf_write *, zaf_file *);
    bool write_ok;
    const char *message;  // part of the one expected message
  };
  const message_case cases[] = {
      {"an allocated section outside the segments",
       [](elf_write *t, zaf_file *f) {
         f->flags |= ZAF_FILE_EXECUTABLE;
         zaf_sect *a = t->section(f, ".a", CODE, 4, 0x8000);
         // Recording one program header by hand replaces the map the library would make. This
         // section is in none of the recorded segments, which earns a warning but does not stop
         // the write.
         t->section(f, ".lost", DATA, 4, 0x9000);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
       },
       true, ": warning: allocated section `.lost' not in segment"},
      {"alignment power 63",
       [](elf_write *t, zaf_file *f) { t->section(f, ".a", DATA, 4, 0, 63); }, false,
       ": error: alignment power 63 of section `.a' is too big"},
      {"an allocated .bss with contents",
       [](elf_write *t, zaf_file *f) { t->section(f, ".bss", DATA, 4); }, true,
       "warning: section `.bss' type changed to PROGBITS"},
  };
  for (const message_case &c : cases) {
    // The count below has to be this case's own, so what the last case left is dropped first.
    zt::recorded_messages.clear();
    file_ptr file = open();
    c.build(this, file.get());
    EXPECT_EQ(zaf_close_file(file.release()), c.write_ok) << c.what;
    ASSERT_EQ(zt::recorded_messages.size(), 1u) << c.what;
    EXPECT_NE(zt::recorded_messages[0].find(c.message), std::string::npos) << zt::recorded_messages[0];
    // The two cases that merely warn must still leave a file with a correct layout.
    if (c.write_ok) EXPECT_EQ(zt::check_elf32_layout(zt::read_file(path_)), std::vector<std::string>{}) << c.what;

  }
}

TEST_F(elf_write, a_section_outside_its_segment_is_reported_after_standard_output) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *a = section(file.get(), ".a", CODE, 4, 0x8000);
  // Sorted by load address .b follows .a, overlapping its end; its
  // address lies below the segment.
  zaf_sect *b = section(file.get(), ".b", BSS | ZAF_SECT_READONLY, 4, 0x7000);
  // .a ends at 0x8000 + 4 = 0x8004, so this load address reaches 2 bytes into it and has to be
  // moved up.
  b->lma = 0x8002;
  // Recorded in the wrong order on purpose; the printed list shows them sorted by load address.
  zaf_sect *both[2] = {b, a};
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 2, both));
  // Standard output and error go to one file: what was printed before
  // comes first.
  std::string log = dir_.path() + "/log";
  // Empties the buffers while the descriptors still lead to the real output, so earlier text does
  // not land in the log.
  fflush(nullptr);
  // Copies of both descriptors are kept so that the test's own output can be brought back.
  int saved_out = dup(1), saved_err = dup(2);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  // Descriptors 1 and 2 hold the log open by themselves now.
  close(fd);
  // With a file behind it, standard output is buffered and this line waits in memory. If the
  // library printed its segment list to standard error without flushing first, the list would come
  // before it in the log.
  printf("before\n");
  bool ok = zaf_close_file(file.release());
  // Whatever is still buffered must go out before the descriptors are switched back, or it would
  // miss the log.
  fflush(nullptr);
  // Restored before the checks, so that a failure is printed to the real output and not to the
  // log.
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  EXPECT_TRUE(ok);
  EXPECT_EQ(zt::read_file(log), "before\nLOAD: .a .b\n");
  ASSERT_EQ(zt::recorded_messages.size(), 2u) << testing::PrintToString(zt::recorded_messages);
  // The load address moves to the end of .a. The address in memory stays at 0x7000, below the
  // segment's 0x8000, and so leads to the second message.
  EXPECT_NE(zt::recorded_messages[0].find(": section .b lma 0x8002 adjusted to 0x8004"), std::string::npos)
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
  // Room for one 32-byte program header, while two segments were recorded.
  zaf_elf_data(file.get())->output->program_header_size = 32;
  EXPECT_FALSE(_zaf_elf_lay_out_file(file.get(), &params));
  // The shortage is also recorded as a failed assertion, next to the message for the user.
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
  // The second call finds the layout done and succeeds without numbering the sections again, so
  // the count must stay the same.
  ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), nullptr));
  EXPECT_EQ(data->section_count, count);
  // A section placed when written takes its bytes into its header buffer.
  elf_shdr_rec &h = zaf_elf_section_data(a)->header;
  // This offset marks a section without a place in the file yet; its bytes are collected in memory
  // instead.
  h.offset = UINT64_MAX;
  unsigned char buffer[16] = {};
  h.contents = buffer;
  // 12 + 8 is 20, past the 16 bytes of the section. The general entry point refuses without a
  // message.
  EXPECT_FALSE(zaf_section_write_contents(file.get(), a, "12345678", 12, 8));  // refused before the slot
  EXPECT_TRUE(zt::recorded_messages.empty());
  // Called directly, the target's function has to make the same check itself, or the bytes would
  // run over the buffer. This one does report.
  EXPECT_FALSE(file->target->write_section_data(file.get(), a, "12345678", 12, 8));
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find(":.a: error: attempting to write over the end of the section"),
            std::string::npos);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  // 8 + 8 is exactly 16: a write that ends at the section's end is allowed.
  EXPECT_TRUE(file->target->write_section_data(file.get(), a, "12345678", 8, 8));
  EXPECT_EQ(memcmp(buffer + 8, "12345678", 8), 0);
  // The buffer is on this test's stack, so the header must let go of it before the file is closed.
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
  // An unset ABI (0) becomes GNU as soon as a GNU feature is used, and stays 0 without one. A
  // value of 9 is kept and accepted with these features. With 97 the header is refused, its value
  // is left as it was, and there is one message for each feature in a fixed order, which differs
  // from the order of the flags here.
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
    // The features are set directly, so no section or symbol that would need them has to be built.
    data->osabi_features = c.features;
    // Called without a layout or a write, since the result can be seen in the header in memory.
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
  // Not allocated, as debugging sections are; the relocation flag brings in a second section whose
  // name has to change too.
  zaf_sect *info = section(file.get(), ".debug_info", ZAF_SECT_CONTENTS | ZAF_SECT_DEBUG | ZAF_SECT_RELOC |
                                                          ZAF_SECT_READONLY, 256, 0, 0);
  zaf_sym *x = symbol(file.get(), "x", &zaf_und_section, 0, ZAF_SYM_GLOBAL);
  ASSERT_TRUE(zaf_install_symbols(file.get(), &x, 1));
  zaf_reloc_entry entry = {&x, 0, 0, zaf_reloc_desc_for_code(file.get(), ZAF_RELOC_32)};
  zaf_reloc_entry *pointer = &entry;
  file->target->set_section_relocs(file.get(), info, &pointer, 1);
  zaf_link_params params{};
  ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), &params));
  // The symbol's index in the output table, which the relocation will carry. A link would have set
  // it; here it is the first after the null symbol.
  x->client = 1;
  // 256 zero bytes shrink well, so the compressed form is sure to be smaller than the original.
  info->contents = static_cast<unsigned char *>(calloc(256, 1));
  ASSERT_NE(info->contents, nullptr);
  // The symbol table is incomplete in a file laid out as a link does, so the outside reader is not
  // run.
  std::string image = written(file, false);
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<std::string> names;
  for (const zt::elf32_section &s : h.sections) names.push_back(s.name);
  // The relocation section takes its name from the renamed section, not from .debug_info.
  EXPECT_EQ(names, (std::vector<std::string>{"", ".zdebug_info", ".rel.zdebug_info", ".symtab", ".strtab",
                                             ".shstrtab"}));
  const zt::elf32_section *z = section_named(h, ".zdebug_info");
  ASSERT_NE(z, nullptr);
  EXPECT_LT(z->size, 256u);
  // The compressed data starts with this four-letter mark, ahead of the stream itself.
  EXPECT_EQ(image.substr(z->offset, 4), "ZLIB");
  EXPECT_EQ(section_named(h, ".rel.zdebug_info")->info, 1u);
}

}  // namespace

namespace {

std::vector<std::string> link_messages;
// Keeps the format alone and drops the arguments, so the tests compare the unexpanded text. The
// function has no room for a data pointer, which is why the list is global.
void record_link_message(const char *format, ...) { link_messages.push_back(format); }

// Finds the first entry of a type in the file's segment map, or null. Tests use it to set sizes on
// an entry after recording it and before the layout.
elf_segment_map *map_entry(zaf_file *file, uint32_t type) {
  for (elf_segment_map *m = zaf_elf_data(file)->output->segment_map; m; m = m->next)
    if (m->p_type == type) return m;
  return nullptr;
}

// The result points into the headers passed in, so those must outlive it. Null when no segment has
// the type.
const zt::elf32_segment *segment_of_type(const zt::elf32_headers &h, uint32_t type) {
  for (const zt::elf32_segment &s : h.segments)
    if (s.type == type) return &s;
  return nullptr;
}

// The layout of an executable with link parameters (the map built first
// when none was recorded), as a link does.
TEST_F(elf_write, link_layout_checks) {
  struct link_case {
    const char *what;
    void (*build)(elf_write *, zaf_file *);
    void (*adjust)(zaf_link_params &);  // null: zero-filled parameters
    // Two separate switches: whether the layout gets link parameters at all, and whether it is
    // expected to succeed.
    bool with_params, ok;
    std::vector<std::string> messages;
    std::vector<std::string> link;      // formats given to the link's info callback
  };
  // "{}" stands for the output's path.
  auto writable_code = [](elf_write *t, zaf_file *f) {
    // Taking the read-only flag off code makes it writable as well as executable.
    t->section(f, ".a", (CODE | ZAF_SECT_DATA) & ~ZAF_SECT_READONLY, 4, 0x8000);
    // Far enough from .a to fall into a segment of its own, so there are two writable and
    // executable segments but a single warning.
    t->section(f, ".b", (CODE | ZAF_SECT_DATA) & ~ZAF_SECT_READONLY, 4, 0x100000);
  };
  auto executable_tls = [](elf_write *t, zaf_file *f) {
    zaf_sect *a = t->section(f, ".tdata", CODE | ZAF_SECT_TLS, 4, 0x8000);
    ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
    // The flags are given explicitly here, so the TLS segment is executable whatever its section
    // asks for.
    ASSERT_TRUE(zaf_record_phdr(f, PT_TLS, true, PF_R | PF_X, false, 0, false, false, 1, &a));
  };
  auto uncovered_phdr = [](elf_write *t, zaf_file *f) {
    zaf_sect *a = t->section(f, ".a", CODE, 4, 0x8000);
    // A segment for the program headers alone, while the load segment below holds neither header;
    // nothing loads what this one describes.
    ASSERT_TRUE(zaf_record_phdr(f, PT_PHDR, false, 0, false, 0, false, true, 0, nullptr));
    ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
  };
  // The same finding can end in different ways. A permission problem warns, or fails the layout
  // when the link makes it an error. An uncovered PHDR with link parameters is passed to the link
  // through its callback and the layout succeeds, but without them the layout itself fails.
  const link_case cases[] = {
      {"two RWX segments warn once", writable_code, nullptr, true, true,
       {"warning: {} has a LOAD segment with RWX permissions"}, {}},
      {"RWX checks switched off", writable_code, [](zaf_link_params &p) { p.no_segment_permission_checks = 1; },
       true, true, {}, {}},
      {"RWX as an error", writable_code, [](zaf_link_params &p) { p.segment_permission_errors = 1; }, true, false,
       {"error: {} has a LOAD segment with RWX permissions"}, {}},
      {"RWX is not checked without link parameters", writable_code, nullptr, false, true, {}, {}},
      {"TLS with execute permission", executable_tls, nullptr, true, true,
       {"warning: {} has a TLS segment with execute permission"}, {}},
      {"TLS with execute permission as an error", executable_tls,
       [](zaf_link_params &p) { p.segment_permission_errors = 1; }, true, false,
       {"error: {} has a TLS segment with execute permission"}, {}},
      {"PHDR outside the loads fails the link", uncovered_phdr, nullptr, true, true,
       {"{}: error: PHDR segment not covered by LOAD segment"}, {"%X"}},
      {"PHDR outside the loads fails the layout", uncovered_phdr, nullptr, false, false,
       {"{}: error: PHDR segment not covered by LOAD segment"}, {}},
      {"PT_DYNAMIC not led by .dynamic",
       [](elf_write *t, zaf_file *f) {
         // Both sections are in the segment, but .dyn2 has the lower address and so leads it.
         zaf_sect *two[2] = {t->section(f, ".dyn2", DATA, 8, 0x9000), t->section(f, ".dynamic", DATA, 8, 0x9008)};
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 2, two));
         ASSERT_TRUE(zaf_record_phdr(f, PT_DYNAMIC, false, 0, false, 0, false, false, 2, two));
       },
       nullptr, false, false, {"{}: The first section in the PT_DYNAMIC segment is not the .dynamic section"},
       {}},
      {"a note segment holding the file header",
       [](elf_write *t, zaf_file *f) {
         zaf_sect *a = t->section(f, ".a", CODE, 4, 0x8000);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
         // The note segment claims the file header, which just a load segment may hold. The
         // message calls it segment 1 because the load recorded before it is number 0.
         ASSERT_TRUE(zaf_record_phdr(f, PT_NOTE, false, 0, false, 0, true, false, 0, nullptr));
       },
       nullptr, false, false, {"{}: error: non-load segment 1 includes file header and/or program header"}, {}},
      {"headers below a load address that leaves them no room",
       [](elf_write *t, zaf_file *f) {
         zaf_sect *a = t->section(f, ".a", CODE, 4, 0x8000);
         // The file header and one program header take 52 + 32 = 84 bytes, but there are just 16
         // below this load address.
         a->lma = 0x10;
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, true, true, 1, &a));
       },
       nullptr, false, false, {"{}: not enough room for program headers, try linking with -N"}, {}},
      {"program headers alone below a load address that leaves them no room",
       [](elf_write *t, zaf_file *f) {
         // Even without the file header, the 32 bytes of one program header do not fit below 0x10.
         zaf_sect *a = t->section(f, ".a", CODE, 4, 0x10);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, true, 1, &a));
       },
       nullptr, false, false, {"{}: not enough room for program headers, try linking with -N"}, {}},
      {"relro over no section",
       [](elf_write *t, zaf_file *f) {
         zaf_sect *a = t->section(f, ".a", DATA, 4, 0x8000);
         ASSERT_TRUE(zaf_record_phdr(f, PT_LOAD, false, 0, false, 0, false, false, 1, &a));
         // The region set for this case starts at 0xa000 while the one section is at 0x8000, so
         // the segment stays empty and a warning is due.
         ASSERT_TRUE(zaf_record_phdr(f, PT_GNU_RELRO, false, 0, false, 0, false, false, 0, nullptr));
       },
       [](zaf_link_params &p) { p.relro_start = 0xa000, p.relro_end = 0xa010; }, true, true,
       {"{}: warning: unable to allocate any sections to PT_GNU_RELRO segment"}, {}},
  };
  zaf_link_callbacks callbacks{};
  callbacks.info_message = record_link_message;
  for (const link_case &c : cases) {
    zt::recorded_messages.clear();
    link_messages.clear();
    file_ptr file = open("elf32-littlearm", "out.elf");
    file->flags |= ZAF_FILE_EXECUTABLE;
    c.build(this, file.get());
    zaf_link_params params{};
    params.callbacks = &callbacks;
    if (c.adjust) c.adjust(params);
    bool ok;
    if (c.with_params) {
      // The map has to exist before the layout runs with parameters; a map the builder recorded
      // serves as it is.
      ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), &params, false)) << c.what;
      ok = _zaf_elf_lay_out_file(file.get(), &params);
    } else {
      ok = _zaf_elf_lay_out_file(file.get(), nullptr);
    }
    EXPECT_EQ(ok, c.ok) << c.what;
    // Each failing layout in the table reports the same error code, whatever its message.
    if (!ok) EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE) << c.what;
    ASSERT_EQ(zt::recorded_messages.size(), c.messages.size())
        << c.what << testing::PrintToString(zt::recorded_messages);
    for (size_t i = 0; i < c.messages.size(); i++) {
      std::string expected = c.messages[i];
      // The path is known just after open, which is why the expected texts carry a placeholder.
      expected.replace(expected.find("{}"), 2, path_);
      EXPECT_EQ(zt::recorded_messages[i], expected);
    }
    EXPECT_EQ(link_messages, c.link) << c.what;
    // A layout that succeeded with messages is still written and checked. A failed one is given up
    // unwritten.
    if (ok) {
      std::string image = written(file);
      EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << c.what;
    } else {
      (void)zaf_close_without_write(file.release());
    }
  }
}

// Non-load segments: PT_GNU_RELRO from the link's region or from its own
// first section and size, and PT_GNU_STACK's given size.
TEST_F(elf_write, relro_and_stack_segments) {
  struct segment_case {
    const char *what;
    bool with_params;
    uint64_t relro_start, relro_end;  // of the link parameters
    zt::elf32_segment relro;          // expected; type 0: zeroed
  };
  // .text 0x8000, .data.rel.ro 0x9000 and .data 0x9010 (0x10 bytes each)
  // in two loads; the second load's file bytes start at 0xc4.
  const segment_case cases[] = {
      {"the link's region", true, 0x9000, 0x9010, {PT_GNU_RELRO, 0xc4, 0x9000, 0x9000, 0x10, 0x10, PF_R, 1}},
      {"a region reaching into .data", true, 0x8ff0, 0x9018, {PT_GNU_RELRO, 0xc4, 0x9000, 0x9000, 0x18, 0x18, PF_R, 1}},
      {"a region past the file bytes", true, 0x9000, 0x9040, {PT_GNU_RELRO, 0xc4, 0x9000, 0x9000, 0x20, 0x40, PF_R, 1}},
      {"an empty region", true, 0x9000, 0x9000, {}},
      {"its first section and size", false, 0, 0, {PT_GNU_RELRO, 0xc4, 0x9000, 0x9000, 0x10, 0x10, PF_R, 1}},
  };
  for (const segment_case &c : cases) {
    zt::recorded_messages.clear();
    file_ptr file = open("elf32-littlearm", "out.elf");
    file->flags |= ZAF_FILE_EXECUTABLE;
    zaf_sect *text = section(file.get(), ".text", CODE, 0x10, 0x8000);
    zaf_sect *data[2] = {section(file.get(), ".data.rel.ro", DATA, 0x10, 0x9000),
                         section(file.get(), ".data", DATA, 0x10, 0x9010)};
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &text));
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 2, data));
    // With link parameters the segment lists no section and its extent comes from the region.
    // Without them it lists .data.rel.ro and needs a size of its own.
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_GNU_RELRO, false, 0, false, 0, false, false, c.with_params ? 0 : 1,
                                data));
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_GNU_STACK, true, PF_R | PF_W, false, 0, false, false, 0, nullptr));
    elf_segment_map *stack = map_entry(file.get(), PT_GNU_STACK);
    // The stack segment has no section to take a size from, so the size is set on the map entry,
    // and the flag after it says that it counts.
    stack->p_size = 0x20000;
    stack->p_size_valid = 1;
    zaf_link_params params{};
    params.relro_start = c.relro_start;
    params.relro_end = c.relro_end;
    if (!c.with_params) {
      map_entry(file.get(), PT_GNU_RELRO)->p_size = 0x10;
      map_entry(file.get(), PT_GNU_RELRO)->p_size_valid = 1;
    }
    ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), c.with_params ? &params : nullptr)) << c.what;
    std::string image = written(file, !c.with_params);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << c.what;
    zt::elf32_headers h = zt::read_elf32(image);
    // Two loads, relro and stack. The written order is the recorded one, so relro is at index 2,
    // also when it was zeroed.
    ASSERT_EQ(h.segments.size(), 4u);
    const zt::elf32_segment &r = h.segments[2];
    EXPECT_EQ(section_named(h, ".data.rel.ro")->offset, 0xc4u);
    EXPECT_EQ(std::vector<uint32_t>({r.type, r.offset, r.vaddr, r.paddr, r.filesz, r.memsz, r.flags, r.align}),
              std::vector<uint32_t>({c.relro.type, c.relro.offset, c.relro.vaddr, c.relro.paddr, c.relro.filesz,
                                     c.relro.memsz, c.relro.flags, c.relro.align}))
        << c.what;
    // Just the empty region gives a message, the warning that nothing could be put into the
    // segment.
    EXPECT_EQ(zt::recorded_messages.size(), c.relro.type == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(segment_of_type(h, PT_GNU_STACK)->memsz, 0x20000u);
  }
}

TEST_F(elf_write, relro_segment_with_sections_but_no_size_is_an_internal_error) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *a = section(file.get(), ".a", DATA, 4, 0x8000);
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &a));
  // One section but no size on the map entry, and no link parameters below to give a region.
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_GNU_RELRO, false, 0, false, 0, false, false, 1, &a));
  // The process is expected to stop, so the layout runs in a child. The file in this process is
  // untouched by it and can be closed normally.
  EXPECT_EXIT((void)_zaf_elf_lay_out_file(file.get(), nullptr), testing::ExitedWithCode(1),
              "internal error, aborting at elf-write:[0-9]+ in assign_file_positions_for_non_load_sections");
  (void)zaf_close_without_write(file.release());
}

// Paged loads: the page of the link or the backend, the backend's legacy
// alignment, and its page step between segments.
TEST_F(elf_write, paged_load_alignment) {
  struct align_case {
    const char *what;
    uint64_t legacy;
    bool page_step;
    uint32_t text_power;
    void (*adjust)(zaf_link_params &);  // with link parameters when set
    uint32_t text_vma, data_vma;
    uint32_t text_offset, text_align, data_offset, data_align;
  };
  // Headers end at 0x74, so .text at 0x8000 moves to 0x1000, the next offset equal to it modulo
  // the page. .data at 0x9010 then fits at 0x1010, right after .text. The legacy alignment
  // replaces the page in the header unless a section needs more: power 8 is 0x100, above 0x40, so
  // the page is used. With the page step .data goes on to 0x2010; at 0x9008 it would need 0x1008,
  // which is taken, so it is at 0x2008 already and takes no further step.
  const align_case cases[] = {
      {"page alignment", 0, false, 2, nullptr, 0x8000, 0x9010, 0x1000, 0x1000, 0x1010, 0x1000},
      {"legacy alignment", 0x10000, false, 2, nullptr, 0x21000, 0x32000, 0x1000, 0x10000, 0x2000, 0x10000},
      {"legacy alignment switched off", 0x10000, false, 2, [](zaf_link_params &p) { p.no_legacy_alignment = 1; },
       0x21000, 0x32000, 0x1000, 0x1000, 0x2000, 0x1000},
      {"legacy alignment below a section's", 0x40, false, 8, nullptr, 0x8000, 0x9010, 0x1000, 0x1000, 0x1010,
       0x40},
      {"a section aligned beyond the page", 0x10000, false, 17, nullptr, 0x20000, 0x30010, 0x20000, 0x20000,
       0x20010, 0x10000},
      {"the link's page size", 0, false, 2, [](zaf_link_params &p) { p.max_page_size = 0x10000; }, 0x8000,
       0x9010, 0x8000, 0x10000, 0x9010, 0x10000},
      {"page step", 0, true, 2, nullptr, 0x8000, 0x9010, 0x1000, 0x1000, 0x2010, 0x1000},
      {"page step after a move onto the next page", 0, true, 2, nullptr, 0x8000, 0x9008, 0x1000, 0x1000, 0x2008,
       0x1000},
  };
  for (const align_case &c : cases) {
    file_ptr file = open("elf32-littlearm", "out.elf");
    // The target and backend tables are shared, so the case changes copies. The file points at
    // them from here on, so it has to be written within the same pass.
    zaf_target_ops target = *file->target;
    elf_backend_ops backend = *zaf_elf_backend(file.get());
    // Sets the page to 4096 bytes for the cases, whatever the real backend uses; the link's own
    // page size can still override it.
    backend.max_page_size = 0x1000;
    backend.legacy_load_align = c.legacy;
    if (c.page_step) backend.flags |= ELF_BACKEND_PAGE_STEP_SEGMENTS;
    target.format_private = &backend;
    file->target = &target;
    file->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
    zaf_sect *text = section(file.get(), ".text", CODE, 0x10, c.text_vma, c.text_power);
    zaf_sect *data = section(file.get(), ".data", DATA, 0x10, c.data_vma);
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &text));
    ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &data));
    zaf_link_params params{};
    if (c.adjust) c.adjust(params);
    // Parameters are passed just for the cases that adjust them, so the others show the backend's
    // own rules.
    ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), c.adjust ? &params : nullptr)) << c.what;
    std::string image = written(file);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << c.what;
    zt::elf32_headers h = zt::read_elf32(image);
    ASSERT_EQ(h.segments.size(), 2u);
    EXPECT_EQ(std::vector<uint32_t>({h.segments[0].offset, h.segments[0].align, h.segments[1].offset,
                                     h.segments[1].align}),
              std::vector<uint32_t>({c.text_offset, c.text_align, c.data_offset, c.data_align}))
        << c.what;
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// The headers' room is taken before the first section is moved to its
// page offset: a section closer to its page start than that moves a page on.
TEST_F(elf_write, a_segment_holding_the_headers_starts_a_page_below_its_first_section) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
  // The headers need 52 + 32 = 0x54 bytes, more than the 0x40 between the page start and this
  // address, so offset 0x40 is taken.
  zaf_sect *a = section(file.get(), ".a", CODE, 0x10, 0x8040);
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, true, true, 1, &a));
  std::string image = written(file);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  zt::elf32_headers h = zt::read_elf32(image);
  ASSERT_EQ(h.segments.size(), 1u);
  const zt::elf32_segment &p = h.segments[0];
  // .a goes a page further, to 0x1040. The segment starts at offset 0 and so at address 0x8040 -
  // 0x1040 = 0x7000, and its size is 0x1040 + 0x10 = 0x1050.
  EXPECT_EQ(std::vector<uint32_t>({p.offset, p.vaddr, p.filesz, h.phoff, section_named(h, ".a")->offset}),
            std::vector<uint32_t>({0, 0x7000, 0x1050, 52, 0x1040}));
}

// A TLS section without file bytes in no load gets the first offset after
// the loads that agrees with its address.
TEST_F(elf_write, thread_local_bss_outside_the_loads) {
  file_ptr file = open("elf32-littlearm", "out.elf");
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *text = section(file.get(), ".text", CODE, 0x10, 0x8000);
  // Power 4 asks for 16-byte alignment, which the offset in the file has to respect even though no
  // bytes are stored.
  zaf_sect *tbss = section(file.get(), ".tbss", BSS | ZAF_SECT_TLS, 8, 0x9000, 4);
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &text));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_TLS, false, 0, false, 0, false, false, 1, &tbss));
  std::string image = written(file);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_segment *tls = segment_of_type(h, PT_TLS);
  ASSERT_NE(tls, nullptr);
  // .text ends at 52 + 2 x 32 + 0x10 = 0x84; the next offset that is 0
  // modulo 16 is 0x90.
  EXPECT_EQ(section_named(h, ".tbss")->offset, 0x90u);
  // Nothing in the file but 8 bytes in memory: each thread gets them zeroed.
  EXPECT_EQ(std::vector<uint32_t>({tls->offset, tls->vaddr, tls->filesz, tls->memsz, tls->align}),
            std::vector<uint32_t>({0x90, 0x9000, 0, 8, 16}));
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, core_notes_take_the_first_section_alone) {
  // Set by hand because open makes relocatable objects or executables from an object file, and
  // this test needs a core file. written still reads this path.
  path_ = dir_.path() + "/core";
  file_ptr file(zaf_open_mode(path_.c_str(), "elf32-littlearm", "w", -1));
  ASSERT_NE(file, nullptr);
  // The format has to be declared before sections can be added.
  ASSERT_TRUE(zaf_declare_format(file.get(), ZAF_FORMAT_CORE));
  zaf_sect *load = section(file.get(), ".load", DATA, 0x10, 0x8000);
  // Both are recorded in the note segment, but neither is allocated. The second gets no bytes
  // written.
  zaf_sect *notes[2] = {section(file.get(), "note0", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY, 0x14, 0, 0),
                        section(file.get(), ".reg/7", ZAF_SECT_CONTENTS | ZAF_SECT_READONLY, 0x8, 0, 0)};
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_LOAD, false, 0, false, 0, false, false, 1, &load));
  ASSERT_TRUE(zaf_record_phdr(file.get(), PT_NOTE, false, 0, false, 0, false, false, 2, notes));
  // Twelve bytes of note header, the name CORE and four zero bytes make 20, the 0x14 given as the
  // section's size.
  ASSERT_TRUE(zaf_section_write_contents(file.get(), notes[0], "\4\0\0\0\0\0\0\0\1\0\0\0CORE\0\0\0\0", 0, 0x14));
  std::string image = written(file);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  zt::elf32_headers h = zt::read_elf32(image);
  EXPECT_EQ(h.type, ET_CORE);
  const zt::elf32_segment *note = segment_of_type(h, PT_NOTE);
  ASSERT_NE(note, nullptr);
  const zt::elf32_section *first = section_named(h, "note0");
  const zt::elf32_section *other = section_named(h, ".reg/7");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  // The segment covers the first section alone: its file size is 0x14 and not 0x14 + 8, and its
  // size in memory is 0.
  EXPECT_EQ(std::vector<uint32_t>({note->offset, note->filesz, note->memsz, note->align}),
            std::vector<uint32_t>({first->offset, 0x14, 0, 1}));
  // The notes follow directly after the 0x10 bytes of the load.
  EXPECT_EQ(first->offset, segment_of_type(h, PT_LOAD)->offset + 0x10);
  EXPECT_EQ(image.substr(first->offset + 12, 4), "CORE");
  // The second section keeps a header, but with no offset, size or flags, so it claims no part of
  // the file.
  EXPECT_EQ(std::vector<uint32_t>({other->offset, other->size, other->flags}), std::vector<uint32_t>({0, 0, 0}));
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, a_symbol_without_an_equivalent_output_section) {
  zt::temp_dir other_dir;
  file_ptr other = zt::new_output_object(other_dir, "other.o");
  ASSERT_NE(other, nullptr);
  // The section belongs to a different file and is not mapped to an output section, so the file
  // being written has no match for it.
  zaf_sect *elsewhere = zaf_new_section_flags(other.get(), ".elsewhere", DATA);
  ASSERT_NE(elsewhere, nullptr);
  struct symbol_case {
    const char *name;
    const char *shown;
  };
  // A symbol without a name must still give a readable message.
  for (const symbol_case &c : {symbol_case{"x", "'x'"}, symbol_case{nullptr, "'<Local sym>'"}}) {
    zt::recorded_messages.clear();
    file_ptr file = open();
    section(file.get(), ".data", DATA, 4);
    // Installing the symbol succeeds; the mismatch comes to light when the layout looks for its
    // section.
    zaf_sym *s = symbol(file.get(), c.name, elsewhere, 0, ZAF_SYM_GLOBAL);
    ASSERT_TRUE(zaf_install_symbols(file.get(), &s, 1));
    EXPECT_FALSE(_zaf_elf_lay_out_file(file.get(), nullptr));
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
    EXPECT_EQ(zt::recorded_messages,
              std::vector<std::string>{std::string("unable to find equivalent output section for symbol ") +
                                       c.shown + " from section '.elsewhere'"});
    (void)zaf_close_without_write(file.release());
  }
  (void)zaf_close_without_write(other.release());
}

TEST_F(elf_write, a_group_without_a_symbol_in_the_table_fails_with_a_reason) {
  file_ptr file = open();
  zaf_sect *group = section(file.get(), ".group", ZAF_SECT_GROUP, 8);
  zaf_sect *member = section(file.get(), ".text.f", CODE, 4);
  ASSERT_TRUE(group && member);
  zaf_elf_section_data(group)->next_in_group = member;
  // The members of a group form a ring, and a single member points to itself.
  zaf_elf_section_data(member)->next_in_group = member;
  zaf_elf_section_data(member)->group_section = group;
  // Clears an older error, so that the code checked below must come from this layout.
  zaf_set_error(ZAF_E_OK);
  // The group has members but no symbol to name it, so the layout can't fill in the header's
  // symbol index.
  EXPECT_FALSE(_zaf_elf_lay_out_file(file.get(), nullptr));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  (void)zaf_close_without_write(file.release());
}

// The relocation of .text.f in make_group, which lives until the file is written.
struct member_reloc {
  zaf_sym *absolute = zaf_abs_section.symbol;
  // The entry will hold the address of absolute, and pointer holds the address of entry. A copy of
  // this struct would still point into the original, so it is passed by reference.
  zaf_reloc_entry entry{};
  zaf_reloc_entry *pointer = &entry;
};

// A COMDAT group of .text.f (with a relocation section) and .data.f, keyed
// by the global "f"; the group section is made before its members or after
// them.  Returns the group.
zaf_sect *make_group(elf_write &t, zaf_file *file, bool group_first, member_reloc &reloc) {
  // 16 bytes are four words: the flag word and one each for .text.f, its relocation section and
  // .data.f.
  zaf_sect *group = group_first ? t.section(file, ".group", ZAF_SECT_GROUP | ZAF_SECT_LINK_ONCE, 16) : nullptr;
  zaf_sect *text = t.section(file, ".text.f", CODE | ZAF_SECT_RELOC, 4);
  zaf_sect *data = t.section(file, ".data.f", DATA, 4);
  if (!group_first) group = t.section(file, ".group", ZAF_SECT_GROUP | ZAF_SECT_LINK_ONCE, 16);
  if (!group || !text || !data) return nullptr;
  // The group points to the first member, and the members form a ring that does not include the
  // group: text, data, text.
  zaf_elf_section_data(group)->next_in_group = text;
  zaf_elf_section_data(text)->next_in_group = data;
  zaf_elf_section_data(data)->next_in_group = text;
  // Members also point back to their group, so it can be found from either side.
  zaf_elf_section_data(text)->group_section = zaf_elf_section_data(data)->group_section = group;
  // The key symbol is set on the group section and is not among the symbols installed below; the
  // writer has to bring it into the table by itself.
  group->symbol = t.symbol(file, "f", text, 0, ZAF_SYM_GLOBAL | ZAF_SYM_FUNC);
  // Filled in place, in the caller's struct, because the library will use it when the file is
  // written.
  reloc.entry = {&reloc.absolute, 0, 0, zaf_reloc_desc_for_code(file, ZAF_RELOC_32)};
  file->target->set_section_relocs(file, text, &reloc.pointer, 1);
  zaf_sym *local = t.symbol(file, "d", data, 0, ZAF_SYM_LOCAL | ZAF_SYM_OBJECT);
  if (!zaf_install_symbols(file, &local, 1) || !zaf_section_write_contents(file, text, "\1\2\3\4", 0, 4))
    return nullptr;
  return group;
}

// The words of a group section and the index of each member they name.
struct group_words {
  std::vector<uint32_t> words;
  std::vector<std::string> members;
};

// Takes whole words, so a size that is not a multiple of 4 loses its tail instead of reading past
// the section.
group_words read_group_words(const std::string &image, const zt::elf32_headers &h, const zt::elf32_section &group) {
  group_words out;
  for (uint32_t at = 0; at + 4 <= group.size; at += 4) {
    out.words.push_back(zt::get_u32(image, group.offset + at, h.big));
    // The first word holds flags and names no member. An index beyond the section headers becomes
    // "?", so bad output fails a comparison instead of reading out of range.
    if (at != 0) out.members.push_back(out.words.back() < h.sections.size() ? h.sections[out.words.back()].name : "?");
  }
  return out;
}

TEST_F(elf_write, a_group_written_by_the_library_holds_its_flag_word_and_members) {
  for (const char *target : {"elf32-littlearm", "elf32-bigarm"}) {
    file_ptr file = open(target);
    ASSERT_NE(file, nullptr);
    member_reloc reloc;
    ASSERT_NE(make_group(*this, file.get(), true, reloc), nullptr) << target;
    std::string image = written(file);
    zt::elf32_headers h = zt::read_elf32(image);
    const zt::elf32_section *group = section_named(h, ".group");
    ASSERT_NE(group, nullptr) << target;
    EXPECT_EQ(group->type, SHT_GROUP);
    EXPECT_EQ(group->entsize, 4u);
    EXPECT_EQ(h.sections[group->link].name, ".symtab");
    std::vector<raw_symbol> symbols = symbols_of(image);
    // Checked before it is used as an index: 0 would be the null symbol and a larger value would
    // lie past the table.
    ASSERT_TRUE(group->info >= 1 && group->info <= symbols.size()) << group->info;
    EXPECT_EQ(symbols[group->info - 1].name, "f");
    // The first member last, its relocation section just before it.
    const group_words g = read_group_words(image, h, *group);
    ASSERT_EQ(g.words.size(), 4u) << target;
    EXPECT_EQ(g.words[0], GRP_COMDAT) << target;
    EXPECT_EQ(g.members, (std::vector<std::string>{".data.f", ".rel.text.f", ".text.f"})) << target;
    // The relocation section belongs to the group as well and must carry the flag, or it would
    // stay behind when the group is dropped.
    EXPECT_EQ(section_named(h, ".rel.text.f")->flags & SHF_GROUP, SHF_GROUP);
    EXPECT_EQ(section_named(h, ".text.f")->flags & SHF_GROUP, SHF_GROUP);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << target;
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

TEST_F(elf_write, group_sections_come_first_and_linker_made_groups_go) {
  file_ptr file = open();
  ASSERT_NE(file, nullptr);
  // Made first, yet it must be missing from the output.
  ASSERT_NE(section(file.get(), ".group.made", ZAF_SECT_GROUP | ZAF_SECT_LINKER_MADE, 8), nullptr);
  member_reloc reloc;
  // Here the group section is made after its members, but has to be written ahead of them.
  ASSERT_NE(make_group(*this, file.get(), false, reloc), nullptr);
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  std::vector<std::string> names;
  for (const zt::elf32_section &s : h.sections) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", ".group", ".text.f", ".rel.text.f", ".data.f", ".symtab", ".strtab",
                                             ".shstrtab"}));
  const zt::elf32_section *group = section_named(h, ".group");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(read_group_words(image, h, *group).members,
            (std::vector<std::string>{".data.f", ".rel.text.f", ".text.f"}));
  // .text.f is number 2 now that the group comes first, and the relocations have to follow the new
  // numbering.
  EXPECT_EQ(section_named(h, ".rel.text.f")->info, 2u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(elf_write, local_symbol_values_for_relocations) {
  file_ptr file = open();
  zaf_sect *out = section(file.get(), ".text", CODE, 0x40, 0x8000);
  zaf_sect *in = section(file.get(), ".text.f", CODE, 0x10);
  in->output_section = out;
  in->output_offset = 0x20;
  elf_sym_rec symbol{};
  symbol.value = 4;
  elf_rel_rec reloc{};
  reloc.addend = 8;
  // The output section's address, the place of the input section within it and the symbol's value
  // add up: 0x8000 + 0x20 + 4 = 0x8024.
  EXPECT_EQ(zaf_elf_rela_local_sym_value(file.get(), &symbol, &in, &reloc), 0x8024u);
  // The addend is given by pointer and could be changed; for an ordinary section it must stay as
  // it was.
  EXPECT_EQ(reloc.addend, 8);
  // This form returns the symbol's value plus the addend, 4 + 8 = 12, without the section's
  // address or offset.
  EXPECT_EQ(zaf_elf_rel_local_sym_value(file.get(), &symbol, &in, 8), 12u);
  // An offset into an ordinary section comes back unchanged.
  EXPECT_EQ(zaf_elf_output_offset(file.get(), nullptr, in, 6), 6u);
  (void)zaf_close_without_write(file.release());
}

// A type the link requested for a section wins over the one its flags give
// (and sets the entry size that goes with it); a TLS section without
// contents or size takes its size from its last link order and carries no
// file bytes.
TEST_F(elf_write, requested_types_and_thread_local_sizes) {
  file_ptr file = open();
  zaf_sect *array = section(file.get(), ".my_array", DATA, 8);
  array->requested_type = SHT_INIT_ARRAY;
  // Its flags alone would give SHT_NOBITS, so SHT_NOTE in the result shows that the request won.
  zaf_sect *note = section(file.get(), ".my_note", BSS, 4);
  note->requested_type = SHT_NOTE;
  // No type was requested, so this one shows what the flags give by themselves.
  section(file.get(), ".plain", DATA, 4);
  zaf_sect *tbss = section(file.get(), ".tbss", BSS | ZAF_SECT_TLS, 0);
  zaf_link_order *first = zaf_link_order_append(file.get(), tbss);
  zaf_link_order *last = zaf_link_order_append(file.get(), tbss);
  ASSERT_TRUE(first && last);
  // The first order is there to be passed over: its size of 4 must not reach the result.
  first->size = 4;
  // The section ends where the last order ends, 12 + 8 = 20.
  last->offset = 12;
  last->size = 8;
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  struct row {
    const char *name;
    uint32_t type, entsize, size;
  } rows[] = {{".my_array", SHT_INIT_ARRAY, 4, 8}, {".my_note", SHT_NOTE, 0, 4}, {".plain", SHT_PROGBITS, 0, 4},
              {".tbss", SHT_NOBITS, 0, 20}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const zt::elf32_section *got = section_named(h, r.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type, r.type);
    EXPECT_EQ(got->entsize, r.entsize);
    EXPECT_EQ(got->size, r.size);
  }
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
}

// A link that keeps relocations gives a section relocated both ways a REL
// and a RELA header; otherwise the section gets one header.
TEST_F(elf_write, relocations_of_both_kinds_kept_by_a_link_get_both_headers) {
  // The counts are the same in the three rows; the kind of link and emit_relocs decide whether the
  // relocations are kept. The last row keeps none and gets a single header.
  struct row {
    uint32_t kind;
    bool emit_relocs;
    bool rel, rela;
  } rows[] = {{ZAF_LINK_RELOCATABLE, false, true, true},
              {ZAF_LINK_FIXED_EXECUTABLE, true, true, true},
              {ZAF_LINK_FIXED_EXECUTABLE, false, true, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.kind << " " << r.emit_relocs);
    file_ptr file = open();
    zaf_sect *text = section(file.get(), ".text", CODE, 8);
    // The relocation count is set by hand, without entries, because the layout needs just the
    // numbers: 2 of one kind and 1 of the other make the 3 below.
    text->flags |= ZAF_SECT_RELOC;
    text->reloc_count = 3;
    elf_sect_data *data = zaf_elf_section_data(text);
    elf_output_sect_data *output = zaf_elf_output_data(text);
    ASSERT_NE(output, nullptr);
    output->link_rel_count = 2;
    output->link_rela_count = 1;
    zaf_link_params params{};
    params.output = file.get();
    params.output_kind = r.kind;
    params.emit_relocs = r.emit_relocs;
    ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), &params));
    // Asserted and not merely expected, because the headers are read through these pointers next.
    ASSERT_EQ(data->rel_header.hdr != nullptr, r.rel);
    ASSERT_EQ(data->rela_header.hdr != nullptr, r.rela);
    EXPECT_EQ(data->rel_header.hdr->type, SHT_REL);
    if (r.rela) {
      EXPECT_EQ(data->rela_header.hdr->type, SHT_RELA);
      // A RELA entry has an addend word that REL lacks, 12 bytes against 8.
      EXPECT_EQ(data->rela_header.hdr->entsize, 12u);
    }
    (void)zaf_close_without_write(file.release());
  }
}

// The hooks a link may set run after the headers are written, in order;
// the first failing stops the write, and the last one's answer is the
// write's.
bool after_headers_answer, last_write_answer;
std::vector<std::string> hooks_run;

TEST_F(elf_write, hooks_after_the_headers) {
  struct row {
    bool after, last, set_last, written;
    // The expected calls are also a record of what must not run: in the third row the first hook
    // fails and the last one is not reached.
    std::vector<std::string> run;
  } rows[] = {{true, true, true, true, {"after", "last"}},
              {true, false, true, false, {"after", "last"}},
              {false, true, true, false, {"after"}},
              {true, false, false, true, {"after"}}};
  for (const row &r : rows) {
    file_ptr file = open();
    section(file.get(), ".data", DATA, 4);
    elf_output_data *output = zaf_elf_data(file.get())->output;
    after_headers_answer = r.after;
    last_write_answer = r.last;
    hooks_run.clear();
    output->after_headers_hook = [](zaf_file *) {
      hooks_run.push_back("after");
      return after_headers_answer;
    };
    // A hook that is not set is skipped, and then the first hook's success is enough for the
    // write.
    if (r.set_last)
      output->last_write_hook = [](zaf_file *) {
        hooks_run.push_back("last");
        return last_write_answer;
      };
    // The hooks run inside the close, so the answers and the empty list have to be in place before
    // it.
    EXPECT_EQ(zaf_close_file(file.release()), r.written);
    EXPECT_EQ(hooks_run, r.run);
  }
}

// A version section whose header already counts another number of
// versions than the file is reported.
TEST_F(elf_write, version_counts_that_disagree_are_reported) {
  for (const uint32_t type : {SHT_GNU_verdef, SHT_GNU_verneed}) {
    // The file counts 2 versions. A header with 0 has not been filled in, 2 agrees and 3 does not.
    for (const uint32_t info : {0u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << type << " " << info);
      zt::recorded_assertions.clear();
      file_ptr file = open();
      zaf_sect *s = section(file.get(), ".versions", DATA, 20);
      // The type is set in the header itself before the layout, so the section is taken for a
      // version section despite its name.
      zaf_elf_section_data(s)->header.type = type;
      zaf_elf_section_data(s)->header.info = info;
      elf_file_data *data = zaf_elf_data(file.get());
      (type == SHT_GNU_verdef ? data->verdef_count : data->verneed_count) = 2;
      ASSERT_TRUE(_zaf_elf_lay_out_file(file.get(), nullptr));
      // An empty count is filled in with 2. A count that is already there stays, so 3 is reported
      // but not replaced.
      EXPECT_EQ(zaf_elf_section_data(s)->header.info, info ? info : 2u);
      EXPECT_EQ(zt::recorded_assertions.size(), info == 3 ? 1u : 0u);
      (void)zaf_close_without_write(file.release());
    }
  }
}

}  // namespace
