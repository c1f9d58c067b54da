// ARM header flags: the private-data report, setting and copying e_flags,
// the ARM parts of an output file header, and output section headers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/zaf/arm/elf_image.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-dynamic.h"

namespace {

using ArmFlags = zt::recording_test;

using zt::printed;

// Returns a reference into the file's ELF data, so the tests can plant a flags word without going
// through the setter and later read back the same storage.
uint64_t &e_flags(zaf_file *file) { return zaf_elf_data(file)->header.flags; }
// The mark that the header flags have been given a value. The cases below show its effect: while
// it is 0 the next flags word is taken whole, and once it is 1 a differing word is merged or
// refused.
uint8_t &flags_set(zaf_file *file) { return zaf_elf_data(file)->output->header_flags_set; }

// ---- The private-data report -------------------------------------------------------------------------------

TEST_F(ArmFlags, PrivateDataReport) {
  struct print_case {
    uint32_t flags;
    uint8_t osabi;
    const char *words;
  };
  // The top byte is the EABI version and decides what the lower bits mean. 0x05000202 has version
  // 5, so 0x200 reads as soft-float and the leftover 0x2 is unrecognised; in 0x04000200 the same
  // 0x200 has no meaning. Likewise 0x4 is interworking without an EABI version but a sorted symbol
  // table in versions 1 and 2.
  const print_case cases[] = {
      {0x05000400, 0, " [Version5 EABI] [hard-float ABI]"},
      {0x05000202, 0, " [Version5 EABI] [soft-float ABI] <Unrecognised flag bits set>"},
      {0, 0, " [APCS-32] [FPA float format]"},
      {0x3000020, 0, " [Version3 EABI] [position independent]"},
      {0x04800000, 0, " [Version4 EABI] [BE8]"},
      {0x05c00000, 65, " [Version5 EABI] [BE8] [LE8] [FDPIC ABI supplement]"},
      {0x06000004, 0, " <EABI version unrecognised> <Unrecognised flag bits set>"},
      {0x7f000021, 0, " <EABI version unrecognised> [relocatable executable] [position independent]"},
      {0x000007bd, 0,
       " [interworking enabled] [APCS-26] [VFP float format] [floats passed in float registers] [position "
       "independent] [new ABI] [old ABI] [software FP] [relocatable executable]"},
      {0x00000842, 0, " [APCS-32] [FPA float format] <Unrecognised flag bits set>"},
      {0x01000004, 0, " [Version1 EABI] [sorted symbol table]"},
      {0x0200001d, 0,
       " [Version2 EABI] [sorted symbol table] [dynamic symbols use segment index] [mapping symbols precede "
       "others] [relocatable executable]"},
      {0x02000000, 0, " [Version2 EABI] [unsorted symbol table]"},
      {0x04000200, 0, " [Version4 EABI] <Unrecognised flag bits set>"},
  };
  // One little-endian executable and one big-endian object, so the flags word is decoded in both
  // byte orders and the report is checked with and without program headers.
  for (const char *fixture : {"demo-le.elf", "demo-be.o"}) {
    for (const print_case &c : cases) {
      zt::elf_image image(fixture);
      // Offset 36 is e_flags in a 32-bit ELF header and byte 7 is the OS/ABI. Both are patched
      // before the image is opened, so the values reach the report through normal header reading.
      image.put(36, 4, c.flags);
      image.bytes[7] = static_cast<char>(c.osabi);
      zt::image_file file(image.bytes);
      ASSERT_NE(file.detect(), "") << fixture;
      zaf_file *f = file.get();
      // The generic ELF report is captured from the same file instead of being spelled out, so the
      // comparison below pins only the ARM line that has to follow it.
      std::string generic = printed([&](FILE *out) { EXPECT_TRUE(zaf_elf_dump_private_info(f, out)); });
      char head[64];
      // The word is printed without leading zeros: 0x05000400 appears as 0x5000400.
      snprintf(head, sizeof head, "private flags = 0x%x:", c.flags);
      std::string text = printed([&](FILE *out) { EXPECT_TRUE(f->target->dump_private_info(f, out)); });
      EXPECT_EQ(text, generic + head + c.words + "\n") << fixture << " " << std::hex << c.flags;
    }
  }
  // An executable's report begins with its program headers.
  zt::image_file exec(zt::fixture_bytes("demo-le.elf"));
  ASSERT_NE(exec.detect(), "");
  // With a start position of 0, rfind can match only at the beginning of the text, so a result of
  // 0 means the report has this prefix and a later occurrence does not count.
  EXPECT_EQ(printed([&](FILE *out) { EXPECT_TRUE(elf32_arm_print_header_flags(exec.get(), out)); }).rfind("\nProgram Header:", 0),
            0u);
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// ---- Setting and copying the flags --------------------------------------------------------------------------

TEST_F(ArmFlags, SettingTheFlags) {
  zt::temp_dir dir;
  const std::string path = dir.path() + "/out.o";
  struct set_case {
    const char *what;
    bool was_set;
    uint32_t current, wanted, result;
    std::string message;
  };
  // Between two words without an EABI version only the interworking bit 0x4 is acted on. With 0x24
  // current and 0x200 wanted, 0x4 is cleared with a warning, 0x20 stays and 0x200 is not taken. A
  // wanted word with an EABI version leaves flags that were already set alone, silently.
  const set_case cases[] = {
      {"first setting", false, 0x4, 0x05000000, 0x05000000, ""},
      {"equal flags", true, 0x4, 0x4, 0x4, ""},
      {"old ABI without interworking", true, 0x4, 0x0, 0x0,
       "warning: clearing the interworking flag of " + path + " due to outside request"},
      {"old ABI keeping other bits", true, 0x24, 0x200, 0x20,
       "warning: clearing the interworking flag of " + path + " due to outside request"},
      {"old ABI with interworking", true, 0x0, 0x4, 0x0,
       "warning: not setting interworking flag of " + path +
           " since it has already been specified as non-interworking"},
      {"an EABI word", true, 0x4, 0x05000400, 0x4, ""},
  };
  for (const set_case &c : cases) {
    // The message list is shared by the cases and compared whole below, so it has to be empty
    // before each one.
    zt::recorded_messages.clear();
    zt::file_ptr out = zt::new_output_object(dir, "out.o");
    ASSERT_NE(out, nullptr);
    e_flags(out.get()) = c.current;
    flags_set(out.get()) = c.was_set;
    // The call succeeds even when the wanted flags are not adopted; a refusal shows only in the
    // flags and the warning.
    EXPECT_TRUE(out->target->store_format_flags(out.get(), c.wanted)) << c.what;
    EXPECT_EQ(e_flags(out.get()), c.result) << c.what;
    EXPECT_EQ(flags_set(out.get()), 1) << c.what;
    if (c.message.empty())
      EXPECT_TRUE(zt::recorded_messages.empty()) << c.what;
    else
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{c.message}) << c.what;
  }
}

TEST_F(ArmFlags, CopyingTheFlags) {
  zt::temp_dir dir;
  const std::string in_path = dir.path() + "/in.o", out_path = dir.path() + "/out.o";
  struct copy_case {
    const char *what;
    bool was_set;
    uint32_t out_flags, in_flags;
    bool ok;
    uint32_t result;
    std::string message;
  };
  // A difference in 0x8 (APCS-26) or 0x10 (float registers) fails the copy and leaves the output's
  // flags as they were. Differences in 0x4 and 0x20 are settled by dropping the bit: 0x224 copied
  // over 0x0 gives 0x200. Losing interworking the output already had is warned about, while not
  // taking it from the input is silent. An output with an EABI version skips these checks and
  // takes the input's word.
  const copy_case cases[] = {
      {"output not set", false, 0x8, 0x05000400, true, 0x05000400, ""},
      {"EABI output", true, 0x05000000, 0x18, true, 0x18, ""},
      {"equal", true, 0x14, 0x14, true, 0x14, ""},
      {"APCS-26 differs", true, 0x0, 0x8, false, 0x0, ""},
      {"float registers differ", true, 0x14, 0x4, false, 0x14, ""},
      {"interworking cleared", true, 0x4, 0x0, true, 0x0,
       "warning: clearing the interworking flag of " + out_path + " because non-interworking code in " + in_path +
           " has been linked with it"},
      {"interworking not taken", true, 0x0, 0x4, true, 0x0, ""},
      {"position independence dropped", true, 0x0, 0x224, true, 0x200, ""},
  };
  for (const copy_case &c : cases) {
    zt::recorded_messages.clear();
    zt::file_ptr in = zt::new_output_object(dir, "in.o");
    zt::file_ptr out = zt::new_output_object(dir, "out.o");
    ASSERT_TRUE(in && out);
    e_flags(in.get()) = c.in_flags;
    e_flags(out.get()) = c.out_flags;
    flags_set(out.get()) = c.was_set;
    EXPECT_EQ(out->target->copy_file_private(in.get(), out.get()), c.ok) << c.what;
    EXPECT_EQ(e_flags(out.get()), c.result) << c.what;
    // A successful copy marks the flags as set; a refused one leaves the mark as it was.
    EXPECT_EQ(flags_set(out.get()), c.ok || c.was_set) << c.what;
    if (c.message.empty())
      EXPECT_TRUE(zt::recorded_messages.empty()) << c.what;
    else
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{c.message}) << c.what;
  }

  // Files that are not ARM ELF files: nothing happens.
  zt::file_ptr generic = zt::new_output_object(dir, "generic.o", "elf32-little");
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(generic && out);
  // The two words differ, so a copy in either direction would show. Both calls still report
  // success, and the ARM file's flags stay unmarked.
  e_flags(generic.get()) = 0x8;
  e_flags(out.get()) = 0x4;
  EXPECT_TRUE(elf32_arm_copy_header_flags(generic.get(), out.get()));
  EXPECT_TRUE(elf32_arm_copy_header_flags(out.get(), generic.get()));
  EXPECT_EQ(e_flags(out.get()), 0x4u);
  EXPECT_EQ(e_flags(generic.get()), 0x8u);
  EXPECT_EQ(flags_set(out.get()), 0);
}

// ---- Output file headers ----------------------------------------------------------------------------

TEST_F(ArmFlags, FillingTheFileHeader) {
  zt::temp_dir dir;
  struct header_case {
    const char *what;
    const char *target;
    uint32_t file_flags;
    uint32_t e_flags;
    uint32_t vfp_args;  // Tag_ABI_VFP_args
    uint16_t type;
    uint8_t osabi;
    uint32_t result;
  };
  // Without an EABI version the OS/ABI byte becomes 97, otherwise 0. The float bits are added only
  // for EABI 5 in an executable or shared object: Tag_ABI_VFP_args 1 gives 0x400, while 2 or no
  // attribute gives 0x200. The EABI 5 object has the attribute too, but keeps its flags unchanged.
  const header_case cases[] = {
      {"old ABI object", "elf32-littlearm", 0, 0x4, 0, 1, 97, 0x4},
      {"old ABI FDPIC object", "elf32-bigarm-fdpic", 0, 0x0, 0, 1, 97, 0x0},
      {"EABI 5 object", "elf32-littlearm", 0, 0x05000000, 1, 1, 0, 0x05000000},
      {"EABI 5 executable, hard float", "elf32-littlearm", ZAF_FILE_EXECUTABLE, 0x05000000, 1, 2, 0, 0x05000400},
      {"EABI 5 executable, Tag_ABI_VFP_args 2", "elf32-bigarm", ZAF_FILE_EXECUTABLE, 0x05000000, 2, 2, 0,
       0x05000200},
      {"EABI 5 shared object", "elf32-littlearm", ZAF_FILE_DYNAMIC, 0x05000000, 0, 3, 0, 0x05000200},
      {"EABI 4 executable", "elf32-littlearm", ZAF_FILE_EXECUTABLE, 0x04000000, 1, 2, 0, 0x04000000},
  };
  // The loop variable has to be a reference: the first case is recognised below by its address,
  // which a copy would not share.
  for (const header_case &c : cases) {
    zt::file_ptr out = zt::new_output_object(dir, "out.o", c.target);
    ASSERT_NE(out, nullptr) << c.what;
    zaf_file *f = out.get();
    f->flags |= c.file_flags;
    f->start_address = 0x8000;
    e_flags(f) = c.e_flags;
    // A non-zero ABI version is planted so that the 0 expected later proves the call resets it.
    zaf_elf_data(f)->header.ident[EI_ABIVERSION] = 3;
    // e_machine is ARM's once the file has an architecture.
    const bool has_arch = &c != &cases[0];
    if (has_arch) zaf_set_arch_desc(f, zaf_lookup_arch(ZAF_ARCH_ARM, 19));
    // A value of 0 adds no attribute at all, so the shared object case covers a file where the tag
    // is absent.
    if (c.vfp_args) (void)zaf_elf_add_obj_attr_int(f, OBJ_ATTR_PROC, 28, c.vfp_args);
    const elf_backend_ops *backend = zaf_elf_backend(f);
    ASSERT_TRUE(backend->init_file_header(f, nullptr)) << c.what;
    const elf_hdr_rec &h = zaf_elf_data(f)->header;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(h.ident), 4), "\x7f" "ELF");
    EXPECT_EQ(h.ident[EI_CLASS], 1);
    EXPECT_EQ(h.ident[EI_DATA], f->target->data_byte_order == ZAF_ORDER_BIG ? 2 : 1) << c.what;
    EXPECT_EQ(h.ident[EI_VERSION], 1);
    EXPECT_EQ(h.ident[EI_OSABI], c.osabi) << c.what;
    EXPECT_EQ(h.ident[EI_ABIVERSION], 0) << c.what;
    EXPECT_EQ(h.type, c.type) << c.what;
    // 40 is EM_ARM; the first case has no architecture set and gets 0.
    EXPECT_EQ(h.machine, has_arch ? 40 : 0) << c.what;
    EXPECT_EQ(h.entry, 0x8000u);
    EXPECT_EQ(h.ehsize, 52u);
    EXPECT_EQ(h.shentsize, 40u);
    EXPECT_EQ(h.flags, c.result) << c.what;
    // Final processing of the plain and FDPIC tables.
    EXPECT_TRUE(backend->final_write_processing(f)) << c.what;
  }
}

TEST_F(ArmFlags, OutputSectionHeaders) {
  zt::temp_dir dir;
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_NE(out, nullptr);
  struct classify_case {
    const char *name;
    bool purecode;
    uint32_t type;
    uint64_t flags;
  };
  // 0x82 is SHF_ALLOC with SHF_LINK_ORDER (0x80). The linkonce prefix includes its final dot, so
  // the name without it stays ordinary data. Pure code adds 0x20000000 whatever the type, which
  // makes 0x20000082 for an index section.
  const classify_case cases[] = {
      {".ARM.exidx", false, SHT_ARM_EXIDX, 0x82},
      {".ARM.exidx.text.f", false, SHT_ARM_EXIDX, 0x82},
      {".gnu.linkonce.armexidx.f", false, SHT_ARM_EXIDX, 0x82},
      {".gnu.linkonce.armexidx", false, SHT_PROGBITS, 0x2},
      {".ARM.extab", false, SHT_PROGBITS, 0x2},
      {".text", true, SHT_PROGBITS, 0x20000002},
      {".ARM.exidx.pure", true, SHT_ARM_EXIDX, 0x20000082},
  };
  for (const classify_case &c : cases) {
    zaf_sect *section = zaf_new_section_always(out.get(), c.name);
    ASSERT_NE(section, nullptr);
    if (c.purecode) section->flags |= ZAF_SECT_PURECODE;
    elf_shdr_rec header{};
    // Each header starts as plain allocated data, so whatever differs afterwards was put there by
    // the backend call.
    header.type = SHT_PROGBITS;
    header.flags = SHF_ALLOC;
    EXPECT_TRUE(zaf_elf_backend(out.get())->adjust_section_header(out.get(), &header, section)) << c.name;
    EXPECT_EQ(header.type, c.type) << c.name;
    EXPECT_EQ(header.flags, c.flags) << c.name;
  }
}

// The exception-index link: output headers 0 (null), 1 code, 2 code in a
// group, 3 data, 4 the index; the input's index (its header 2) links to its
// code (header 1), whose output section is output header 1.
TEST_F(ArmFlags, ExceptionIndexHeadersWhenCopied) {
  zt::temp_dir dir;
  zt::file_ptr in = zt::new_output_object(dir, "in.o");
  zt::file_ptr out = zt::new_output_object(dir, "out.o");
  ASSERT_TRUE(in && out);
  zaf_sect *in_text = zaf_new_section_always(in.get(), ".text");
  zaf_sect *in_exidx = zaf_new_section_always(in.get(), ".ARM.exidx");
  zaf_sect *out_text = zaf_new_section_always(out.get(), ".text");
  zaf_sect *out_group = zaf_new_section_always(out.get(), ".text.g");
  zaf_sect *out_exidx = zaf_new_section_always(out.get(), ".ARM.exidx");
  ASSERT_TRUE(in_text && in_exidx && out_text && out_group && out_exidx);
  // These links let an input section header be followed to an output one: input header 1 names
  // in_text, whose output section is the one in output header 1.
  in_text->output_section = out_text;
  in_exidx->output_section = out_exidx;

  // The tables hold pointers into the object's own arrays, so it must not be copied and has to
  // outlive their use by the files.
  struct case_headers {
    elf_shdr_rec in[3]{}, out[5]{};
    elf_shdr_rec *in_table[3], *out_table[5];
    case_headers(zaf_sect *it, zaf_sect *ie, zaf_sect *ot, zaf_sect *og, zaf_sect *oe) {
      in[1] = {.type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .section = it};
      in[2] = {.type = SHT_ARM_EXIDX, .flags = SHF_ALLOC | SHF_LINK_ORDER, .link = 1, .section = ie};
      out[1] = {.type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR, .section = ot};
      out[2] = {.type = SHT_PROGBITS, .flags = SHF_ALLOC | SHF_EXECINSTR | SHF_GROUP, .section = og};
      out[3] = {.type = SHT_PROGBITS, .flags = SHF_ALLOC, .section = nullptr};
      // The index header starts with wrong flags, link and info, so a field that the call leaves
      // alone can be told from one it rewrites.
      out[4] = {.type = SHT_ARM_EXIDX, .flags = 0x7, .link = 9, .info = 5, .section = oe};
      for (int i = 0; i < 3; i++) in_table[i] = &in[i];
      for (int i = 0; i < 5; i++) out_table[i] = &out[i];
    }
  };
  struct fixup_case {
    const char *what;
    bool with_input;
    uint32_t in_link;
    uint32_t drop_code;  // an output code header made data (0: none)
    bool ok;
    uint32_t link;
    uint64_t flags;
  };
  // Without a usable input link the search runs down from the index: header 3 is not code, so
  // header 2 is chosen, and its group flag 0x200 is carried over to make 0x282. With header 2 made
  // data, the search goes on to header 1.
  const fixup_case cases[] = {
      {"through the input's link", true, 1, 0, true, 1, 0x82},
      {"no input header: the nearest code below", false, 1, 0, true, 2, 0x282},
      {"an input link out of range", true, 7, 0, true, 2, 0x282},
      {"an input link to index 0", true, 0, 0, true, 2, 0x282},
      {"the nearest without a group", false, 1, 2, true, 1, 0x82},
      {"no code below: the link stays", false, 1, 3, false, 9, 0x82},
  };
  for (const fixup_case &c : cases) {
    // Built afresh for each case, since the call rewrites the index header and some cases turn
    // code headers into data.
    case_headers h(in_text, in_exidx, out_text, out_group, out_exidx);
    h.in[2].link = c.in_link;
    // drop_code is a bit mask: 1 removes code from header 1, 2 from header 2, and 3 from both.
    if (c.drop_code & 1) h.out[1].flags = SHF_ALLOC;
    if (c.drop_code & 2) h.out[2].flags = SHF_ALLOC;
    elf_file_data *in_data = zaf_elf_data(in.get()), *out_data = zaf_elf_data(out.get());
    in_data->section_headers = h.in_table;
    in_data->section_count = 3;
    out_data->section_headers = h.out_table;
    out_data->section_count = 5;
    const elf_backend_ops *backend = zaf_elf_backend(out.get());
    // When no code is found the call returns false and the link stays 9, yet the flags are still
    // rewritten to 0x82 and info is cleared.
    EXPECT_EQ(backend->copy_special_section_fields(in.get(), out.get(), c.with_input ? &h.in[2] : nullptr, &h.out[4]),
              c.ok)
        << c.what;
    EXPECT_EQ(h.out[4].link, c.link) << c.what;
    EXPECT_EQ(h.out[4].flags, c.flags) << c.what;
    EXPECT_EQ(h.out[4].info, 0u) << c.what;
    // The headers live in this iteration's local object, so the files must let go of them before
    // it is destroyed; otherwise they would keep dangling pointers into the next case and their
    // own closing.
    in_data->section_headers = out_data->section_headers = nullptr;
    in_data->section_count = out_data->section_count = 0;
  }

  // The preemption map becomes allocated; other types are left alone.
  elf_shdr_rec map{}, text{};
  map.type = SHT_ARM_PREEMPTMAP;
  map.flags = 0x7;
  text.type = SHT_PROGBITS;
  text.flags = 0x7;
  // The result is false although the map's flags do change from 0x7 to SHF_ALLOC, so false does
  // not mean that the header was left untouched.
  EXPECT_FALSE(elf32_arm_fixup_special_section_header(in.get(), out.get(), nullptr, &map));
  EXPECT_EQ(map.flags, SHF_ALLOC);
  EXPECT_FALSE(elf32_arm_fixup_special_section_header(in.get(), out.get(), nullptr, &text));
  EXPECT_EQ(text.flags, 0x7u);
}

}  // namespace
