// ARM outputs written by the library: the OS ABI by EABI version, exception
// index headers and their program header, execute-only segments and the
// architecture note.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "lib/zaf/arm/elf_image.h"
#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-phdrs.h"

namespace {

// Flags of an ordinary loaded code section. The tests remove ZAF_SECT_CODE from it to get loaded
// read-only data, which is what an exception index is.
constexpr uint32_t CODE = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY;

// A test opens an output, adds sections and then calls written, which closes it and returns the
// bytes on disk. The path is shared between the two steps, so one output at a time can be in use.
class arm_write : public zt::recording_test {
 protected:
  // Sets the path that written reads later, so the name in both lines must stay the same. Calls in
  // a loop reuse that name, and each image has to be fetched before the next open.
  zt::file_ptr open(const char *target = "elf32-littlearm") {
    path_ = dir_.path() + "/out.o";
    return zt::new_output_object(dir_, "out.o", target);
  }
  // The file has to be closed before its bytes are read, since closing completes the output.
  // Releasing the pointer hands it to the close call and leaves the caller's file_ptr empty, so
  // its destructor does not close it again.
  std::string written(zt::file_ptr &file) {
    EXPECT_TRUE(zaf_close_file(file.release()));
    return zt::read_file(path_);
  }
  zt::temp_dir dir_;
  std::string path_;
};

// The top byte of the header flags holds the EABI version. Version 0 gives ABI byte 97 and version
// 5 gives 0, while the FDPIC target gives 65 with version 5 too.
TEST_F(arm_write, the_os_abi_follows_the_eabi_version) {
  struct abi_case {
    const char *target;
    uint32_t flags;
    uint8_t osabi;
  };
  const abi_case cases[] = {
      {"elf32-littlearm", 0, 97},
      {"elf32-bigarm", 0, 97},
      {"elf32-littlearm", 0x05000000, 0},
      {"elf32-littlearm-fdpic", 0x05000000, 65},
  };
  for (const abi_case &c : cases) {
    zt::file_ptr file = open(c.target);
    ASSERT_NE(file, nullptr) << c.target;
    // The flags go straight into the header and must be set before closing, where the ABI byte is
    // settled from them.
    zaf_elf_data(file.get())->header.flags = c.flags;
    std::string image = written(file);
    // Byte 7 of an ELF file is EI_OSABI.
    EXPECT_EQ(static_cast<uint8_t>(image[7]), c.osabi) << c.target << " " << c.flags;
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  }
}

TEST_F(arm_write, exception_index_sections_get_their_type_and_link) {
  zt::file_ptr file = open();
  zaf_sect *text = zaf_new_section_flags(file.get(), ".text", CODE);
  zaf_sect *exidx = zaf_new_section_flags(file.get(), ".ARM.exidx", CODE & ~ZAF_SECT_CODE);
  ASSERT_TRUE(zaf_section_assign_size(text, 4));
  ASSERT_TRUE(zaf_section_assign_size(exidx, 8));
  // The index table describes code in another section, and this link is where the writer takes the
  // header's link field from.
  zaf_elf_section_data(exidx)->linked_to = text;
  std::string image = written(file);
  zt::elf32_headers h = zt::read_elf32(image);
  // Section 0 is the empty ELF entry, so .text, created first, is 1 and the index is 2. That is
  // also why the link below must be 1.
  ASSERT_EQ(h.sections[2].name, ".ARM.exidx");
  EXPECT_EQ(h.sections[2].type, 0x70000001u);
  EXPECT_EQ(h.sections[2].flags & SHF_LINK_ORDER, SHF_LINK_ORDER);
  EXPECT_EQ(h.sections[2].link, 1u);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

TEST_F(arm_write, a_loaded_exception_index_counts_one_program_header) {
  struct count_case {
    const char *name;
    uint32_t flags;
    int count;
  };
  // Both the name and the load flag count: the index without ZAF_SECT_LOAD gives 0, and so does
  // .ARM.extab with the same flags as the first case.
  const count_case cases[] = {
      {".ARM.exidx", CODE & ~ZAF_SECT_CODE, 1},
      {".ARM.exidx", ZAF_SECT_ALLOC | ZAF_SECT_READONLY, 0},
      {".ARM.extab", CODE & ~ZAF_SECT_CODE, 0},
  };
  for (const count_case &c : cases) {
    zt::file_ptr file = open();
    ASSERT_NE(zaf_new_section_flags(file.get(), c.name, c.flags), nullptr);
    // The count and the segment added below must agree, because headers are counted separately
    // from the building of the map. The map is null exactly when the count is 0.
    EXPECT_EQ(elf32_arm_extra_phdr_count(file.get(), nullptr), c.count) << c.name << c.flags;
    // Without the loaded table the map is left as it is.
    EXPECT_TRUE(elf32_arm_add_exidx_segment(file.get(), nullptr));
    EXPECT_EQ(zaf_elf_data(file.get())->output->segment_map == nullptr, c.count == 0);
  }
}

// Building the map already adds the index segment through the backend's hook, and puts it at the
// head of the list.
TEST_F(arm_write, an_executable_gets_one_exception_index_segment) {
  zt::file_ptr file = open();
  file->flags |= ZAF_FILE_EXECUTABLE;
  zaf_sect *text = zaf_new_section_flags(file.get(), ".text", CODE);
  zaf_sect *exidx = zaf_new_section_flags(file.get(), ".ARM.exidx", CODE & ~ZAF_SECT_CODE);
  ASSERT_TRUE(zaf_section_assign_size(text, 4));
  ASSERT_TRUE(zaf_section_assign_size(exidx, 8));
  // The 4 bytes of .text end at 0x8004, where the index begins, so the two sections are adjacent
  // without overlapping.
  text->vma = text->lma = 0x8000;
  exidx->vma = exidx->lma = 0x8004;
  zaf_elf_section_data(exidx)->linked_to = text;
  ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
  // Kept for the pointer comparison below: a second entry put in front would change the head of
  // the list.
  const elf_segment_map *head = zaf_elf_data(file.get())->output->segment_map;
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->p_type, PT_ARM_EXIDX);
  ASSERT_EQ(head->count, 1u);
  EXPECT_EQ(head->sections[0], exidx);
  // A map that has the entry (as a copied one does) keeps just that one.
  EXPECT_TRUE(elf32_arm_add_exidx_segment(file.get(), nullptr));
  EXPECT_EQ(zaf_elf_data(file.get())->output->segment_map, head);
  std::string image = written(file);
  // Counts the segments and does not stop at the first, so a duplicate would be seen in the
  // written file as well.
  int found = 0;
  for (const zt::elf32_segment &p : zt::read_elf32(image).segments) {
    if (p.type != PT_ARM_EXIDX) continue;
    found++;
    EXPECT_EQ(p.vaddr, 0x8004u);
    EXPECT_EQ(p.memsz, 8u);
    EXPECT_EQ(p.flags, PF_R);
  }
  EXPECT_EQ(found, 1);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
}

// One section without the pure code flag is enough to make the whole segment readable. Two pure
// sections give PF_X alone, and the mixed pair gives PF_R and PF_X.
TEST_F(arm_write, a_segment_of_pure_code_alone_is_execute_only) {
  for (bool mixed : {false, true}) {
    zt::file_ptr file = open();
    file->flags |= ZAF_FILE_EXECUTABLE;
    zaf_sect *a = zaf_new_section_flags(file.get(), ".text", CODE | ZAF_SECT_PURECODE);
    zaf_sect *b = zaf_new_section_flags(file.get(), ".text.b", CODE | (mixed ? 0 : ZAF_SECT_PURECODE));
    for (zaf_sect *s : {a, b}) ASSERT_TRUE(zaf_section_assign_size(s, 4));
    a->vma = a->lma = 0x8000;
    b->vma = b->lma = 0x8004;
    ASSERT_TRUE(zaf_elf_build_segment_map(file.get(), nullptr, false));
    std::string image = written(file);
    zt::elf32_headers h = zt::read_elf32(image);
    bool found = false;
    for (const zt::elf32_segment &p : h.segments) {
      // Picks the loaded segment that covers both sections, from 0x8000 to 0x8008. If they were
      // split over two segments none would match, and the check of found after the loop would
      // fail.
      if (p.type != PT_LOAD || p.vaddr > 0x8000 || p.vaddr + p.memsz < 0x8008) continue;
      found = true;
      EXPECT_EQ(p.flags, mixed ? PF_R | PF_X : PF_X) << mixed;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  }
}

// An architecture note of 12 + 8 + 8 bytes naming desc, in the byte order.
std::string arch_note(const char *desc, bool big) {
  std::string field(desc);
  // Pads the name with NULs to the fixed 8 bytes. A name of 8 or more characters would leave no
  // room for the closing NUL.
  field.resize(8, '\0');
  // The length 8 is needed because the name field itself ends in two NULs, at which a plain
  // literal would be cut. With the 12-byte header it puts the description at offset 20.
  const std::vector<unsigned char> note = zt::arm_note(big, 8, 8, std::string("arch: \0\0", 8), field);
  return std::string(note.begin(), note.end());
}

// The note is always stored as "XScale" and the machine is set apart from it, so any other name in
// the result was put there by the library.
TEST_F(arm_write, the_architecture_note_names_the_outputs_machine) {
  // Outputs opened by name or from a descriptor: the note stored with
  // the contents is read back and rewritten when the machine differs.
  struct note_case {
    const char *target;
    bool big;
    bool from_descriptor;
    bool executable;  // the note loaded, its contents written when stored
    unsigned long machine;
    const char *name;
  };
  const note_case cases[] = {
      {"elf32-littlearm", false, false, false, 13, "iWMMXt2"},
      {"elf32-bigarm", true, false, false, 6, "armv4t"},
      {"elf32-littlearm", false, true, false, 12, "iWMMXt"},
      {"elf32-bigarm", true, false, true, 12, "iWMMXt"},
      {"elf32-bigarm", true, true, false, 10, "XScale"},  // already named
  };
  for (const note_case &c : cases) {
    path_ = dir_.path() + "/note.o";
    zt::file_ptr file;
    if (c.from_descriptor) {
      // Opened for reading as well as writing, since the stored note has to be read back through
      // this descriptor.
      int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      file.reset(zaf_fdopenw(path_.c_str(), c.target, fd));
    } else {
      file.reset(zaf_open_output(path_.c_str(), c.target));
    }
    ASSERT_NE(file, nullptr) << c.name;
    ASSERT_TRUE(zaf_declare_format(file.get(), ZAF_FORMAT_OBJECT));
    ASSERT_TRUE(file->target->set_machine(file.get(), ZAF_ARCH_ARM, c.machine));
    uint32_t flags = ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
    // A loaded note in an executable takes the path where contents reach the file as soon as they
    // are stored, so the rewrite must work on bytes already on disk.
    if (c.executable) {
      file->flags |= ZAF_FILE_EXECUTABLE;
      flags |= ZAF_SECT_ALLOC | ZAF_SECT_LOAD;
    }
    zaf_sect *note = zaf_new_section_flags(file.get(), ".note.gnu.arm.ident", flags);
    note->vma = note->lma = 0x8000;
    std::string bytes = arch_note("XScale", c.big);
    ASSERT_TRUE(zaf_section_assign_size(note, bytes.size()));
    ASSERT_TRUE(zaf_section_write_contents(file.get(), note, bytes.data(), 0, bytes.size()));
    std::string image = written(file);
    EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{}) << c.name;

    // Opens the result as a new input, so the machine comes from the file alone and not from what
    // was set on the output.
    zt::image_file back(image);
    ASSERT_NE(back.detect(), "") << c.name;
    EXPECT_EQ(zaf_file_mach(back.get()), c.machine) << c.name;
    zt::elf32_headers h = zt::read_elf32(image);
    ASSERT_EQ(h.sections[1].name, ".note.gnu.arm.ident");
    // The description starts after the 12-byte header and the 8-byte name. All 8 bytes are
    // compared, padding included, so "iWMMXt2" must be followed by one NUL.
    EXPECT_EQ(image.substr(h.sections[1].offset + 20, 8), std::string(c.name).append(8 - strlen(c.name), '\0'))
        << c.name;
  }
  EXPECT_TRUE(zt::recorded_messages.empty());
}

}  // namespace
