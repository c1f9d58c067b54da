// Section garbage collection and the editing that follows it, through the
// link steps on objects built from small sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elflink_fixture.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/elf-eh-frame.h"
#include "zaf/libzaf.h"

namespace {

// One link of fixtures into a fresh executable (the test backend, which
// can collect); the inputs and the output
// stay open for inspection.
struct gc_link {
  zt::temp_dir dir;
  std::vector<zt::file_ptr> inputs;
  zt::file_ptr out;
  link_steps::session session;
  bool ok = false;

  gc_link(std::initializer_list<const char *> fixtures, link_steps::settings how) {
    std::vector<zaf_file *> opened;
    for (const char *name : fixtures) {
      inputs.emplace_back(zaf_open_input(zt::fixture(name).c_str(), nullptr));
      EXPECT_TRUE(inputs.back() && link_steps::identify_input(inputs.back().get())) << name;
      if (!inputs.back()) return;
      opened.push_back(inputs.back().get());
    }
    out.reset(zaf_open_output((dir.path() + "/out").c_str(), "elf32-littlearm"));
    EXPECT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
    if (!out) return;
    test_backend::use_test_backend(out.get());
    how.prepare_input = [](zaf_file *file) { (void)test_backend::use_test_backend(file); };
    how.exit_on_fatal = false;
    ok = link_steps::link(out.get(), opened, how, session);
  }
  zaf_sect *input_section(size_t input, const char *name) const {
    return zaf_find_section(inputs.at(input).get(), name);
  }
  static bool kept(const zaf_sect *section) { return section && !(section->flags & ZAF_SECT_EXCLUDE); }
};

link_steps::settings collecting() {
  link_steps::settings how;
  how.gc_sections = true;
  return how;
}

TEST(GcLink, FrameRecordsOfDroppedCodeGoBeforeLayout) {
  gc_link link({"gc-frames.o"}, collecting());
  ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
  EXPECT_TRUE(gc_link::kept(link.input_section(0, ".text.gc_kept")));
  EXPECT_FALSE(gc_link::kept(link.input_section(0, ".text.gc_dropped")));
  // A CIE (20 bytes) and the kept function's FDE (24) stay; the dropped
  // function's FDE (20) goes, and the output section follows.
  zaf_sect *eh = link.input_section(0, ".eh_frame");
  ASSERT_NE(eh, nullptr);
  EXPECT_EQ(eh->info_kind, ELF_KIND_EH_FRAME);
  EXPECT_EQ(eh->size, 44u);
  zaf_sect *eh_out = zaf_find_section(link.out.get(), ".eh_frame");
  ASSERT_NE(eh_out, nullptr);
  EXPECT_EQ(eh_out->size, 44u);
  // The link orders made after the edit cover the inputs as laid out.
  ASSERT_NE(eh_out->link_orders, nullptr);
  EXPECT_EQ(eh_out->link_orders->kind, ZAF_LINK_ORDER_INDIRECT);
  EXPECT_EQ(eh_out->link_orders->u.indirect.section, eh);
  EXPECT_EQ(eh_out->link_orders->size, 44u);
}

}  // namespace
