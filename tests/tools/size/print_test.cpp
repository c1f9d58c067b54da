// The output styles of size on a file whose sections are made here, for
// the kinds of section that real fixtures do not have: a section without
// flags and a section of common symbols.
#include <gtest/gtest.h>

#include <string>

#include "tools/common/toolcom.h"
#include "tools/size/size-tool.h"
#include "zaf/zaf.h"

namespace {

class SizePrint : public testing::Test {
 protected:
  void SetUp() override {
    tool_program_name = "size";
    (void)zaf_initialize();
    file_ = zaf_create("x.o", nullptr);
    ASSERT_NE(file_, nullptr);
    add(".a", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY, 0x10, 0x100);
    add("junk", 0, 99, 0x9999);
    add("COMMON", ZAF_SECT_ALLOC | ZAF_SECT_COMMON, 7, 0x200);
    size_opts = size_settings();
    size_state = size_running();
  }
  void TearDown() override { (void)zaf_close_without_write(file_); }

  void add(const char *name, uint32_t flags, uint64_t size, uint64_t vma) {
    zaf_sect *section = zaf_new_section_flags(file_, name, flags);
    ASSERT_NE(section, nullptr);
    section->size = size;
    section->vma = vma;
  }

  std::string print() {
    testing::internal::CaptureStdout();
    size_print_object(file_);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  zaf_file *file_ = nullptr;
};

TEST_F(SizePrint, SystemVLeavesOutSectionsWithoutFlagsAndCommonSections) {
  size_opts.style = SIZE_STYLE_SYSV;
  // The name column is as wide as the widest name shown, even when the
  // titles are wider.
  EXPECT_EQ(print(),
            "x.o  :\n"
            "section   size   addr\n"
            ".a     16    256\n"
            "Total     16\n\n");
  // --common adds a *COM* row (nothing common here without symbols) and
  // makes the name column at least five wide.
  size_opts.show_common = 1;
  EXPECT_EQ(print(),
            "x.o  :\n"
            "section   size   addr\n"
            ".a        16    256\n"
            "*COM*      0      0\n"
            "Total     16\n\n");
}

TEST_F(SizePrint, BerkeleyCountsAllocatedSectionsOnly) {
  EXPECT_EQ(print(), "   text\t   data\t    bss\t    dec\t    hex\tfilename\n"
                     "     16\t      0\t      7\t     23\t     17\tx.o");
  size_opts.style = SIZE_STYLE_TAVEX;
  size_state = size_running();
  EXPECT_EQ(print(), "      text       data        bss      total filename\n"
                     "        16          0          7         23 x.o");
}

}  // namespace
