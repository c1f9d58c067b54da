// The ARM format vectors and backend tables, recognition of real ARM files,
// FDPIC files, the machine from the architecture note and its rewrite, the
// ARM section types and the ARM per-file and per-section records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/zaf/arm/elf_image.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/targets.h"

namespace {

using ArmElf = zt::recording_test;

// Opens only: the callers identify the format themselves and check for a null result. Leaving the
// target null lets the library choose the vector, while a name asks for that one.
zt::file_ptr open_fixture(const std::string &name, const char *target = nullptr, const char *mode = "r") {
  return zt::file_ptr(zaf_open_mode(zt::fixture(name).c_str(), target, mode, -1));
}

// ---- Vectors and tables ------------------------------------------------------------------------

TEST_F(ArmElf, VectorsAndTheirTables) {
  struct vector_case {
    const zaf_target_ops *vec;
    const char *name;
    zaf_byte_order order;
    // Detection prefers the lower rank. The FDPIC vectors have 128 against 1 for the plain ones,
    // so a file that both accept goes to the plain vector.
    uint8_t rank;
    // The vector of the opposite byte order. The table has both directions of each pair, so a link
    // that leads to another variant is caught.
    const zaf_target_ops *other;
    const elf_backend_ops *backend;
    // Whether the vector can be found by its name. The NaCl and VxWorks vectors exist and are
    // complete enough to check, but are not in the list of targets.
    bool listed;
  };
  const vector_case cases[] = {
      {&zaf_elf32_littlearm_vec, "elf32-littlearm", ZAF_ORDER_LITTLE, 1, &zaf_elf32_bigarm_vec, &elf32_arm_backend,
       true},
      {&zaf_elf32_bigarm_vec, "elf32-bigarm", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_vec, &elf32_arm_backend, true},
      {&zaf_elf32_littlearm_fdpic_vec, "elf32-littlearm-fdpic", ZAF_ORDER_LITTLE, 128, &zaf_elf32_bigarm_fdpic_vec,
       &elf32_arm_fdpic_backend, true},
      {&zaf_elf32_bigarm_fdpic_vec, "elf32-bigarm-fdpic", ZAF_ORDER_BIG, 128, &zaf_elf32_littlearm_fdpic_vec,
       &elf32_arm_fdpic_backend, true},
      {&zaf_elf32_littlearm_nacl_vec, "elf32-littlearm-nacl", ZAF_ORDER_LITTLE, 1, &zaf_elf32_bigarm_nacl_vec,
       &elf32_arm_nacl_backend, false},
      {&zaf_elf32_bigarm_nacl_vec, "elf32-bigarm-nacl", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_nacl_vec,
       &elf32_arm_nacl_backend, false},
      {&zaf_elf32_littlearm_vxworks_vec, "elf32-littlearm-vxworks", ZAF_ORDER_LITTLE, 1,
       &zaf_elf32_bigarm_vxworks_vec, &elf32_arm_vxworks_backend, false},
      {&zaf_elf32_bigarm_vxworks_vec, "elf32-bigarm-vxworks", ZAF_ORDER_BIG, 1, &zaf_elf32_littlearm_vxworks_vec,
       &elf32_arm_vxworks_backend, false},
  };
  for (const vector_case &c : cases) {
    const zaf_target_ops &v = *c.vec;
    EXPECT_STREQ(v.target_name, c.name);
    EXPECT_EQ(v.format_flavour, ZAF_FLAVOUR_ELF);
    EXPECT_EQ(v.data_byte_order, c.order);
    EXPECT_EQ(v.header_byte_order, c.order);
    EXPECT_EQ(v.match_rank, c.rank) << c.name;
    EXPECT_EQ(v.other_byte_order, c.other) << c.name;
    EXPECT_EQ(v.format_private, c.backend) << c.name;
    // This mask and the next are compared as whole numbers, so a flag added to or removed from the
    // vectors has to be changed here too.
    EXPECT_EQ(v.valid_object_flags, 0xcec1ffu);
    EXPECT_EQ(v.valid_section_flags, 0x3c1a13fu);
    EXPECT_EQ(v.archive_name_pad_char, '/');
    EXPECT_EQ(v.archive_name_limit, 15);
    EXPECT_TRUE(v.keep_section_symbols);
    // All eight vectors share these hooks. This is what gives every file and section opened
    // through them the ARM records that the ARM code relies on.
    EXPECT_EQ(v.setup_empty[ZAF_FORMAT_OBJECT], elf32_arm_make_file_data);
    EXPECT_EQ(v.init_section, elf32_arm_init_section_data);
    EXPECT_EQ(v.is_special_symbol, elf32_arm_special_symbol_test);
    EXPECT_EQ(v.copy_file_private, elf32_arm_copy_header_flags);
    EXPECT_EQ(v.store_format_flags, elf32_arm_set_header_flags);
    EXPECT_EQ(v.dump_private_info, elf32_arm_print_header_flags);
    // Looks the name up in the library's list, unlike the checks above, which use the vector
    // directly.
    EXPECT_EQ(zaf_find_target_by_name(c.name) != nullptr, c.listed) << c.name;
  }

  // These columns are what differs between the four backends. What they have in common is checked
  // as constants in the loop below.
  struct backend_case {
    const elf_backend_ops *backend;
    uint32_t target_os, osabi, flags;
    bool (*finish)(zaf_file *);
    bool (*omit_dynsym)(zaf_file *, zaf_link_params *, zaf_sect *);
    bool (*copy_special)(zaf_file *, zaf_file *, const elf_shdr_rec *, elf_shdr_rec *);
  };
  // The NaCl and VxWorks tables finish their files their own way.
  const backend_case backends[] = {
      {&elf32_arm_backend, 0, 0, 0x113e4684, elf32_arm_finish_output_file, _zaf_elf_section_sym_not_dynamic,
       elf32_arm_fixup_special_section_header},
      {&elf32_arm_fdpic_backend, 0, 65, 0x113e4684, elf32_arm_finish_output_file,
       elf32_arm_fdpic_skip_dynsym_section, zaf_elf_copy_special_link_info},
      {&elf32_arm_nacl_backend, 3, 0, 0x113e8684, elf32_arm_nacl_finish_output_file,
       _zaf_elf_section_sym_not_dynamic, zaf_elf_copy_special_link_info},
      {&elf32_arm_vxworks_backend, 2, 0, 0x113e4eb8, elf32_arm_vxworks_finish_output_file,
       _zaf_elf_section_sym_not_dynamic, zaf_elf_copy_special_link_info},
  };
  for (const backend_case &c : backends) {
    const elf_backend_ops &b = *c.backend;
    EXPECT_EQ(b.target_os, c.target_os);
    EXPECT_EQ(b.elf_osabi, c.osabi);
    EXPECT_EQ(b.flags, c.flags);
    EXPECT_EQ(b.arch_id, ZAF_ARCH_ARM);
    // This id marks a file's ELF data as the ARM record. The recognition test finds the same 5 in
    // the data of real files.
    EXPECT_EQ(b.elf_target_id, 5u);
    // 40 is the ELF machine number of ARM, the same for all variants, so it cannot tell them
    // apart.
    EXPECT_EQ(b.elf_machine, 40u);
    EXPECT_EQ(b.max_page_size, 0x1000u);
    // Three words of 4 bytes at the start of the GOT.
    EXPECT_EQ(b.got_header_size, 12u);
    EXPECT_STREQ(b.attr_vendor_name, "aeabi");
    EXPECT_STREQ(b.attr_section_name, ".ARM.attributes");
    EXPECT_EQ(b.attr_section_type, 0x70000003u);
    EXPECT_EQ(b.class_ops, &elf32_arm_class_ops);
    EXPECT_EQ(b.object_recognized, elf32_arm_recognise_object);
    EXPECT_EQ(b.attr_arg_type, elf32_arm_attr_value_kind);
    EXPECT_EQ(b.attr_order, elf32_arm_attr_visit_order);
    EXPECT_EQ(b.handle_unknown_attribute, elf32_arm_unknown_attr_report);
    EXPECT_EQ(b.init_file_header, elf32_arm_fill_file_header);
    EXPECT_EQ(b.adjust_section_header, elf32_arm_classify_output_section);
    EXPECT_EQ(b.gc_mark_hook, elf32_arm_gc_mark_target);
    EXPECT_EQ(b.final_write_processing, c.finish);
    EXPECT_EQ(b.omit_section_dynsym, c.omit_dynsym);
    EXPECT_EQ(b.init_index_sections, _zaf_elf_pick_index_sections);
    EXPECT_EQ(b.copy_special_section_fields, c.copy_special);
  }
  // NaCl has its own hook for the index segment and a further one for the program headers. The
  // other three backends share the plain ARM hook, as checked further down.
  EXPECT_EQ(elf32_arm_nacl_backend.modify_segment_map, elf32_arm_nacl_add_exidx_segment);
  EXPECT_EQ(elf32_arm_nacl_backend.modify_program_headers, zaf_elf_nacl_modify_program_headers);
  for (const backend_case &c : backends) {
    // The PLT and GOT slots; the VxWorks symbol rule runs behind the ARM filter.
    EXPECT_EQ(c.backend->add_symbol_hook, elf32_arm_add_symbol_filter);
    EXPECT_EQ(c.backend->create_dynamic_sections, elf32_arm_create_dynamic_sections);
    EXPECT_EQ(c.backend->size_sections_early, elf32_arm_presize_fdpic_symbols);
    EXPECT_EQ(c.backend->size_dynamic_sections, elf32_arm_layout_dynamic_sections);
    EXPECT_EQ(c.backend->finish_dynamic_symbol, elf32_arm_complete_dynamic_symbol);
    EXPECT_EQ(c.backend->finish_dynamic_sections, elf32_arm_complete_dynamic_sections);
  }
  // Names for PLT entries come from ARM code in the plain vectors, while the FDPIC vector uses the
  // general ELF routine.
  EXPECT_EQ(zaf_elf32_littlearm_vec.make_synthetic_symbols, elf32_arm_make_plt_symbols);
  EXPECT_EQ(zaf_elf32_bigarm_vec.make_synthetic_symbols, elf32_arm_make_plt_symbols);
  EXPECT_EQ(zaf_elf32_littlearm_fdpic_vec.make_synthetic_symbols, zaf_elf_plt_synthetic_symbols);
  for (const elf_backend_ops *b : {&elf32_arm_backend, &elf32_arm_fdpic_backend, &elf32_arm_vxworks_backend})
    EXPECT_EQ(b->modify_segment_map, elf32_arm_add_exidx_segment);
  for (const backend_case &c : backends) {
    EXPECT_EQ(c.backend->extra_program_header_count, elf32_arm_extra_phdr_count);
    // VxWorks alone has its own way of writing relocations; the others append them as any ELF
    // backend does.
    EXPECT_EQ(c.backend->emit_relocs, c.backend == &elf32_arm_vxworks_backend ? zaf_elf_vxworks_emit_relocs
                                                                         : _zaf_elf_append_output_relocs);
  }
  // The ARM class record differs from the generic one in its symbol
  // converters only.
  EXPECT_EQ(elf32_arm_class_ops.symbol_in, elf32_arm_read_symbol_record);
  // The converters take bit 0 off function addresses and put it back. Two of the other entries are
  // then compared with the general table as a sample of what is shared.
  EXPECT_EQ(elf32_arm_class_ops.symbol_out, elf32_arm_write_symbol_record);
  EXPECT_EQ(elf32_arm_class_ops.sym_size, zaf_elf32_class_ops.sym_size);
  EXPECT_EQ(elf32_arm_class_ops.read_symbols, zaf_elf32_class_ops.read_symbols);
}

// ---- Recognition -----------------------------------------------------------------------------

TEST_F(ArmElf, RealFilesAreDetectedAsArm) {
  struct file_case {
    const char *fixture;
    const char *vector;
  };
  const file_case cases[] = {
      {"demo-le.o", "elf32-littlearm"}, {"demo-le.elf", "elf32-littlearm"}, {"arm-syms-le.o", "elf32-littlearm"},
      {"arm-syms-le.so", "elf32-littlearm"}, {"demo-be.o", "elf32-bigarm"}, {"demo-be.elf", "elf32-bigarm"},
      {"arm-syms-be.o", "elf32-bigarm"},
  };
  // No target is named, so each file goes through detection, and the result shows that the byte
  // order picks the right one of the two plain vectors.
  for (const file_case &c : cases) {
    zt::file_ptr file = open_fixture(c.fixture);
    ASSERT_NE(file, nullptr) << c.fixture;
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) << c.fixture << ": " << zaf_last_error();
    EXPECT_STREQ(file->target->target_name, c.vector) << c.fixture;
    EXPECT_EQ(zaf_file_arch(file.get()), ZAF_ARCH_ARM);
    // Without a note the machine comes from the processor attributes: the
    // fixtures are ARMv7 (Tag_CPU_arch 10).
    EXPECT_EQ(zaf_elf_obj_attrs(file.get(), OBJ_ATTR_PROC)[6].int_value, 10u) << c.fixture;
    // Architecture attribute 10 corresponds to machine 19; the attribute test below walks through
    // more of that mapping.
    EXPECT_EQ(zaf_file_mach(file.get()), 19u) << c.fixture;
    // The file's ELF data is the ARM record.
    elf32_arm_file_data *data = elf32_arm_data(file.get());
    // A null here would mean that the file was set up with another backend's record, so the test
    // stops before reading the id.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->target_id, 5u);
  }
  EXPECT_TRUE(zt::recorded_messages.empty());
}

// The same file that is an ARM file under detection is opened here by the name of the general
// vector. Its data is then not the ARM record, and elf32_arm_data has to answer null and not cast
// it, so callers must expect null for such files.
TEST_F(ArmElf, GenericVectorsGiveNoArmData) {
  zt::file_ptr file = open_fixture("demo-le.o", "elf32-little");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  EXPECT_EQ(elf32_arm_data(file.get()), nullptr);
}

TEST_F(ArmElf, FdpicFilesOpenAsNamedAndAreDetectedAsPlainArm) {
  for (const char *name : {"demo-le.o", "demo-be.elf"}) {
    // Two images of one fixture that differ in a single byte, so any difference in the results
    // comes from the ABI byte.
    zt::elf_image plain(name), fdpic(name);
    fdpic.bytes[7] = 65;  // EI_OSABI: ELFOSABI_ARM_FDPIC
    const char *plain_vec = plain.big ? "elf32-bigarm" : "elf32-littlearm";
    const char *fdpic_vec = plain.big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";

    // Detection keeps the lower rank: the plain vector.
    EXPECT_EQ(zt::image_file(fdpic.bytes).detect(), plain_vec) << name;

    // Named, the FDPIC vector takes the FDPIC file and refuses the other.
    zt::image_file named(fdpic.bytes, fdpic_vec);
    // The vector named at opening is tried first, so the rank does not matter when it accepts the
    // file.
    EXPECT_EQ(named.detect(), fdpic_vec) << name;
    EXPECT_NE(elf32_arm_data(named.get()), nullptr);

    const zaf_target_ops *fdpic_target = zaf_find_target_by_name(fdpic_vec);
    // Clears the last error, so the code checked below can only come from this attempt.
    zaf_set_error(ZAF_E_OK);
    // Recognition against just this target is needed to see the refusal, since ordinary detection
    // would move on to other vectors and succeed.
    EXPECT_FALSE(zt::image_file(plain.bytes, fdpic_vec).recognise_as(fdpic_target)) << name;
    EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
    EXPECT_TRUE(zt::image_file(fdpic.bytes, fdpic_vec).recognise_as(fdpic_target)) << name;
    // Detection then goes on through the list to the plain vector.
    EXPECT_EQ(zt::image_file(plain.bytes, fdpic_vec).detect(), plain_vec) << name;
  }
}

// A global because the handler is a plain function without a context argument. It is set to 0
// before each case.
int assertion_reports = 0;
void count_assertion(const char *, ...) { assertion_reports++; }

// Edits the attributes of an open file in memory and runs the recognition again for each case.
// Index 6 is the architecture, 5 the processor name and 11 the WMMX version.
TEST_F(ArmElf, MachineFromTheProcessorAttributes) {
  zt::file_ptr file = open_fixture("demo-le.o");
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  elf_obj_attr *attrs = zaf_elf_obj_attrs_for_update(file.get(), OBJ_ATTR_PROC);
  ASSERT_NE(attrs, nullptr);
  struct attr_case {
    uint32_t cpu_arch;
    const char *cpu_name;
    uint32_t wmmx_arch;
    uint64_t machine;
    // How often the library's assertion handler must run. Architecture 19 gives machine 0 with one
    // report, while 23 gives 0 without any.
    int reports;
  };
  // The name matters for architecture 4 here. "XSCALE" gives 10, 12 or 13 for WMMX version 0, 1 or
  // 2, and "IWMMXT2" gives 13 on its own. The comparison respects case, so "xscale" with version 2
  // falls back to 9.
  const attr_case cases[] = {
      {0, nullptr, 0, 4, 0},        {1, nullptr, 0, 5, 0},      {3, nullptr, 0, 8, 0},
      {4, nullptr, 0, 9, 0},        {4, "ARM946E-S", 0, 9, 0},  {4, "IWMMXT2", 0, 13, 0},
      {4, "IWMMXT", 0, 12, 0},      {4, "XSCALE", 0, 10, 0},    {4, "XSCALE", 1, 12, 0},
      {4, "XSCALE", 2, 13, 0},      {4, "xscale", 2, 9, 0},     {5, nullptr, 0, 14, 0},
      {10, nullptr, 0, 19, 0},      {13, nullptr, 0, 22, 0},    {17, nullptr, 0, 26, 0},
      {19, nullptr, 0, 0, 1},       {21, nullptr, 0, 27, 0},    {22, nullptr, 0, 28, 0},
      {23, nullptr, 0, 0, 0},
  };
  // The handler is shared by the whole library, so the old one is kept and put back after the
  // loop. The loop uses EXPECT and not ASSERT, as a failure that left the test early would skip
  // that step.
  zaf_assert_handler previous = zaf_set_assert_handler(count_assertion);
  for (const attr_case &c : cases) {
    // The attributes keep their values from one case to the next, so all three are set every time,
    // empty ones included.
    attrs[6].int_value = c.cpu_arch;
    attrs[5].string = c.cpu_name;
    attrs[11].int_value = c.wmmx_arch;
    assertion_reports = 0;
    // Recognition succeeds even for an unknown architecture; only the machine number 0 shows that
    // it was not understood.
    EXPECT_TRUE(elf32_arm_recognise_object(file.get()));
    EXPECT_EQ(zaf_file_mach(file.get()), c.machine) << c.cpu_arch << " " << (c.cpu_name ? c.cpu_name : "");
    EXPECT_EQ(assertion_reports, c.reports) << c.cpu_arch;
  }
  zaf_set_assert_handler(previous);

  // The note wins over the attributes.
  zt::file_ptr noted = open_fixture("arm-note-xscale-le.o");
  ASSERT_TRUE(zaf_identify_format(noted.get(), ZAF_FORMAT_OBJECT));
  elf_obj_attr *noted_attrs = zaf_elf_obj_attrs_for_update(noted.get(), OBJ_ATTR_PROC);
  ASSERT_NE(noted_attrs, nullptr);
  // Architecture 10 alone would give machine 19. The 10 expected below is the machine number of
  // XScale and has nothing to do with the attribute's value.
  noted_attrs[6].int_value = 10;
  EXPECT_TRUE(elf32_arm_recognise_object(noted.get()));
  EXPECT_EQ(zaf_file_mach(noted.get()), 10u);
}

// ---- The architecture note -----------------------------------------------------------------------

TEST_F(ArmElf, MachineFromTheNote) {
  struct note_case {
    const char *fixture;
    uint64_t machine;
    const char *name;
  };
  // The expected name is the library's printable one, not the text of the note: the note says
  // "XScale" and the machine prints as "xscale".
  const note_case cases[] = {{"arm-note-xscale-le.o", 10, "xscale"}, {"arm-note-ep9312-be.o", 6, "armv4t"}};
  for (const note_case &c : cases) {
    zt::file_ptr file = open_fixture(c.fixture);
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) << c.fixture;
    // The note wins over the ARMv7 attributes read with it.
    EXPECT_EQ(zaf_elf_get_obj_attr_int(file.get(), OBJ_ATTR_PROC, 6), 10u) << c.fixture;
    EXPECT_EQ(zaf_file_mach(file.get()), c.machine) << c.fixture;
    EXPECT_STREQ(zaf_file_printable_name(file.get()), c.name);
  }

  // Notes that name nothing known, or are damaged, leave the machine to the
  // attributes (ARMv7).
  struct patch_case {
    const char *what;
    // The name size is at 0, the description size at 4 and the description itself at 20, after the
    // 12-byte header and 8 bytes of name.
    size_t at;  // offset in the note
    // A std::string with an explicit length, because some patches contain NUL bytes that must be
    // written too.
    std::string bytes;
  };
  // The description begins at 20 and has 8 bytes, so a size of 9 ends at 29, one past the
  // section's 28. The size 0xfffffff8 added to 20 gives 12 in 32 bits, which would look as if it
  // fitted, so the check must not wrap. "XScaleXX" fills all 8 bytes and leaves no closing NUL.
  const patch_case patches[] = {
      {"a name not in the table", 20, std::string("armv7\0", 6)},
      {"a name of another case", 20, std::string("xscale\0", 7)},
      {"namesz 7", 0, std::string("\x07", 1)},
      {"descsz beyond the section", 4, std::string("\x09", 1)},
      {"descsz wrapping 32 bits", 4, std::string("\xf8\xff\xff\xff", 4)},
      {"a description without NUL", 20, "XScaleXX"},
  };
  for (const patch_case &p : patches) {
    // A fresh image for every patch, so the damage of one case does not carry over to the next.
    zt::elf_image image("arm-note-xscale-le.o");
    unsigned note = image.section_named(".note.gnu.arm.ident");
    // Index 0 is the empty ELF section and here means that the name was not found.
    ASSERT_NE(note, 0u);
    // Replaces as many bytes as it inserts, so the file keeps its length and the offsets in its
    // headers remain right.
    image.bytes.replace(image.section_field(note, zt::elf_image::sh_offset) + p.at, p.bytes.size(), p.bytes);
    zt::image_file file(image.bytes);
    ASSERT_NE(file.detect(), "") << p.what;
    EXPECT_EQ(zaf_file_mach(file.get()), 19u) << p.what;
  }
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(ArmElf, RefreshingTheNote) {
  zt::temp_dir dir;
  // Works on a copy in a temporary directory, since the update changes the file in place.
  std::string path = dir.write("note.o", zt::read_file(zt::fixture("arm-note-xscale-le.o")));
  zt::elf_image image("arm-note-xscale-le.o");
  // The position of the description in the file: the section's offset plus the 12-byte header and
  // the 8-byte name. It is used for both copies below, which have the same layout.
  size_t desc = image.section_field(image.section_named(".note.gnu.arm.ident"), zt::elf_image::sh_offset) + 20;

  {
    // The inner block closes the file at its end, so the changes are on disk before the bytes are
    // read back after it.
    zt::file_ptr file(zaf_open_mode(path.c_str(), nullptr, "r+", -1));
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    // The note already names the machine: nothing to write.
    EXPECT_TRUE(zaf_arm_refresh_arch_note(file.get(), ".note.gnu.arm.ident"));
    // No such section: nothing to do.
    EXPECT_TRUE(zaf_arm_refresh_arch_note(file.get(), ".note.missing"));

    // Changes the machine in memory only. The note still says XScale, so the next call has
    // something to write.
    zaf_set_arch_desc(file.get(), zaf_lookup_arch(ZAF_ARCH_ARM, 13));
    EXPECT_TRUE(zaf_arm_refresh_arch_note(file.get(), ".note.gnu.arm.ident"));
  }
  // Compares the whole 8-byte field, so the closing NUL is checked together with the name.
  EXPECT_EQ(zt::read_file(path).substr(desc, 8), std::string("iWMMXt2\0", 8));
  EXPECT_TRUE(zt::recorded_messages.empty());

  // A name longer than the description is not written over what follows.
  {
    zt::elf_image shorter("arm-note-xscale-le.o");
    // The description size is 16 bytes before the description, and it goes from 8 to 7. "iWMMXt2"
    // needs 8 bytes with its NUL and no longer fits, while "armv4" needs 6.
    shorter.put(desc - 16, 4, 7);  // descsz
    path = dir.write("short.o", shorter.bytes);
    zt::file_ptr file(zaf_open_mode(path.c_str(), nullptr, "r+", -1));
    ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
    zaf_set_arch_desc(file.get(), zaf_lookup_arch(ZAF_ARCH_ARM, 13));
    EXPECT_FALSE(zaf_arm_refresh_arch_note(file.get(), ".note.gnu.arm.ident"));
    // The refusal does not spoil the file: the same open file accepts a shorter name right
    // afterwards.
    zaf_set_arch_desc(file.get(), zaf_lookup_arch(ZAF_ARCH_ARM, 5));  // "armv4" fits
    EXPECT_TRUE(zaf_arm_refresh_arch_note(file.get(), ".note.gnu.arm.ident"));
  }
  EXPECT_EQ(zt::read_file(path).substr(desc, 8), std::string("armv4\0\0\0", 8));
  // Only the refused update leaves a message; the one that worked is silent. The text names the
  // file by its path, so it has to be the path of the second copy.
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_EQ(zt::recorded_messages[0],
            "warning: unable to update contents of .note.gnu.arm.ident section in " + path);

  // A file not open for writing cannot be updated.
  zt::recorded_messages.clear();
  zt::file_ptr file = open_fixture("arm-note-xscale-le.o");
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  // The machine must differ from the note again. Otherwise there would be nothing to write, and
  // the call would succeed even on a file open for reading.
  zaf_set_arch_desc(file.get(), zaf_lookup_arch(ZAF_ARCH_ARM, 5));
  EXPECT_FALSE(zaf_arm_refresh_arch_note(file.get(), ".note.gnu.arm.ident"));
  EXPECT_EQ(zt::recorded_messages.size(), 1u);
}

// ---- Sections --------------------------------------------------------------------------------------

TEST_F(ArmElf, ArmSectionTypesAndRecords) {
  zt::file_ptr file = open_fixture("arm-syms-le.o");
  ASSERT_TRUE(zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
  // The three sections have different types, two of them specific to ARM, to show that the record
  // does not depend on the type.
  for (const char *name : {".ARM.exidx", ".ARM.attributes", ".text"}) {
    zaf_sect *section = zaf_find_section(file.get(), name);
    ASSERT_NE(section, nullptr) << name;
    // Every section of an ARM file carries the ARM record, zeroed.
    auto *data = static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->map_count, 0u);
    EXPECT_EQ(data->map, nullptr);
    EXPECT_FALSE(section->flags & ZAF_SECT_PURECODE);
  }
  EXPECT_EQ(zaf_elf_section_data(zaf_find_section(file.get(), ".ARM.exidx"))->header.type, 0x70000001u);

  // Another processor-specific type is not ARM's to make.
  elf_shdr_rec header{};
  // Only the type is filled in. The hook must turn it down by returning false, although it lies in
  // the same processor-specific range as the ARM types above.
  header.type = 0x70000004;
  EXPECT_FALSE(elf32_arm_accept_section_header(file.get(), &header, ".other", 1));
}

TEST_F(ArmElf, PureCodeSections) {
  zt::elf_image image("demo-le.o");
  unsigned text = image.section_named(".text");
  ASSERT_NE(text, 0u);
  // Adds the pure code bit to the flags already there. Storing the bit alone would drop the
  // others, and the section would no longer be read as code.
  image.set_section_field(text, zt::elf_image::sh_flags,
                          image.section_field(text, zt::elf_image::sh_flags) | 0x20000000);
  zt::image_file file(image.bytes);
  ASSERT_EQ(file.detect(), "elf32-littlearm");
  EXPECT_TRUE(zaf_find_section(file.get(), ".text")->flags & ZAF_SECT_PURECODE);
  // Pure code is an addition and does not replace the code flag.
  EXPECT_TRUE(zaf_find_section(file.get(), ".text")->flags & ZAF_SECT_CODE);
  // The flag belongs to the one section whose header has the bit, so .data in the same file stays
  // without it.
  EXPECT_FALSE(zaf_find_section(file.get(), ".data")->flags & ZAF_SECT_PURECODE);
}

}  // namespace
