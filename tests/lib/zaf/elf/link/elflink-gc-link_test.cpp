// Section garbage collection and the editing that follows it, through the
// link steps on objects built from small sources.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/libzaf.h"

namespace {

// One link of fixtures into a fresh ARM executable (big-endian when asked);
// the inputs and the output stay open for inspection.
struct gc_link {
  zt::temp_dir dir;
  std::vector<zt::file_ptr> inputs;
  zt::file_ptr out;
  link_steps::session session;
  bool ok = false;

  // Names without a slash are fixtures.
  gc_link(std::initializer_list<const char *> files, link_steps::settings how, bool exit_on_fatal = false,
          bool big = false) {
    std::vector<zaf_file *> opened;
    for (const char *name : files) {
      const std::string path = strchr(name, '/') ? std::string(name) : zt::fixture(name);
      inputs.emplace_back(zaf_open_input(path.c_str(), nullptr));
      EXPECT_TRUE(inputs.back() && link_steps::identify_input(inputs.back().get())) << name;
      if (!inputs.back()) return;
      opened.push_back(inputs.back().get());
    }
    out.reset(zaf_open_output((dir.path() + "/out").c_str(), big ? "elf32-bigarm" : "elf32-littlearm"));
    EXPECT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
    if (!out) return;
    how.exit_on_fatal = exit_on_fatal;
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
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    gc_link link({big ? "gc-frames-be.o" : "gc-frames.o"}, collecting(), false, big);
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
    EXPECT_EQ(link.session.discard_info, 1);
    // The link orders made after the edit cover the inputs as laid out.
    ASSERT_NE(eh_out->link_orders, nullptr);
    EXPECT_EQ(eh_out->link_orders->kind, ZAF_LINK_ORDER_INDIRECT);
    EXPECT_EQ(eh_out->link_orders->u.indirect.section, eh);
    EXPECT_EQ(eh_out->link_orders->size, 44u);
  }
}

// After the edit, .eh_frame inputs left empty at the end of the output
// leave it and the others are padded to its alignment; a link with
// nothing to edit reports no change.
TEST(GcLink, FrameInputsTrimmedAndPadded) {
  {
    link_steps::settings how = collecting();
    how.gc_keep = {"walk_one"};
    gc_link link({"gc-frames.o", "eh-walk.o", "gc-frames-dead.o"}, how);
    ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
    EXPECT_EQ(link.session.discard_info, 1);
    zaf_sect *first = link.input_section(0, ".eh_frame");
    zaf_sect *second = link.input_section(1, ".eh_frame");
    zaf_sect *last = link.input_section(2, ".eh_frame");
    EXPECT_EQ(first->size, 48u);  // 44 rounded to the output's 8
    EXPECT_EQ(second->size, 64u);  // its CIE merged with the first's
    EXPECT_EQ(last->size, 0u);
    EXPECT_TRUE(last->flags & ZAF_SECT_EXCLUDE);
    zaf_sect *eh_out = zaf_find_section(link.out.get(), ".eh_frame");
    ASSERT_NE(eh_out, nullptr);
    EXPECT_EQ(eh_out->size, 48u + second->size);
  }
  {
    // Without collection the inputs are parsed one by one as they are
    // edited: the first input's terminator goes all the same, as another
    // input follows it.
    gc_link link({"eh-walk-abs.o", "gc-frames.o"}, link_steps::settings{});
    ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
    EXPECT_EQ(link.input_section(0, ".eh_frame")->size, 32u);  // 36 less the terminator
    EXPECT_EQ(link.session.discard_info, 1);
  }
  {
    // Nothing dropped, one input of aligned records, in either byte order.
    for (const bool big : {false, true}) {
      gc_link link({big ? "eh-walk-be.o" : "eh-walk.o"}, link_steps::settings{}, false, big);
      ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
      EXPECT_EQ(link.session.discard_info, 0);
      EXPECT_EQ(link.input_section(0, ".eh_frame")->size, 0x54u);
    }
  }
}

// .eh_frame inputs of the zero terminator alone (a C run-time's last
// object, say): the last one stays as the output's whole .eh_frame, an
// earlier one goes, and nothing is padded, without an assertion report.
TEST(GcLink, FrameTerminatorsAloneStayUnpadded) {
  const struct {
    std::initializer_list<const char *> inputs;
    bool collect;
  } cases[] = {{{"eh-terminator.o"}, false}, {{"eh-terminator.o"}, true}, {{"eh-terminator.o", "eh-terminator.o"}, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputs.size() << " inputs" << (c.collect ? ", collecting" : ""));
    zt::recorded_assertions.clear();
    const zaf_assert_handler previous = zaf_set_assert_handler(zt::record_assertion);
    gc_link link(c.inputs, c.collect ? collecting() : link_steps::settings{});
    zaf_set_assert_handler(previous);
    ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
    EXPECT_EQ(zt::recorded_assertions, std::vector<std::string>{});
    zaf_sect *last = link.input_section(c.inputs.size() - 1, ".eh_frame");
    ASSERT_TRUE(gc_link::kept(last));
    EXPECT_EQ(last->size, 4u);
    if (c.inputs.size() > 1) EXPECT_EQ(link.input_section(0, ".eh_frame")->size, 0u);
    ASSERT_TRUE(zaf_close_file(link.out.release()));
    const std::string image = zt::read_file(link.dir.path() + "/out");
    const zt::elf32_headers h = zt::read_elf32(image);
    const zt::elf32_section *eh = zt::section_named(h, ".eh_frame");
    ASSERT_NE(eh, nullptr);
    EXPECT_EQ(image.substr(eh->offset, eh->size), std::string(4, '\0'));
  }
}

// A .stab input whose relocations cannot be read (they lie past the end
// of the file; only the edit after layout reads them) fails the link there.
TEST(GcLink, StabsWhoseRelocationsCannotBeReadFailTheEdit) {
  zt::temp_dir dir;
  std::string bytes = zt::fixture_bytes("stabs-link-b.o");
  uint32_t shoff, count = 0;
  uint16_t shentsize, shnum;
  ASSERT_GT(bytes.size(), 0x34u);
  memcpy(&shoff, &bytes[0x20], 4);
  memcpy(&shentsize, &bytes[0x2e], 2);
  memcpy(&shnum, &bytes[0x30], 2);
  for (uint32_t i = 0; i < shnum; i++) {
    const size_t header = shoff + size_t{i} * shentsize;
    ASSERT_LE(header + 40, bytes.size());
    uint32_t type;
    memcpy(&type, &bytes[header + 4], 4);
    if (type != 9) continue;  // SHT_REL: only .rel.stab
    const uint32_t past_end = 0xffffff00u;
    memcpy(&bytes[header + 16], &past_end, 4);  // sh_offset
    count++;
  }
  ASSERT_EQ(count, 1u);
  const std::string damaged = dir.write("stabs-bad-relocs.o", bytes);
  gc_link link({"stabs-link-a.o", damaged.c_str()}, link_steps::settings{});
  EXPECT_FALSE(link.ok);
  EXPECT_EQ(link.session.discard_info, -1);
  ASSERT_FALSE(link.session.messages.empty());
  EXPECT_EQ(link.session.messages.back().rfind("cannot edit the debugging and frame sections: ", 0), 0u);
}

// A patchable-entry table without linked-to section ends the link.
TEST(GcLinkDeathTest, PatchableEntriesWithoutLinkedToSection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        link_steps::settings how = collecting();
        how.gc_keep = {"gc_patched"};
        gc_link link({"gc-patchable.o"}, how, true);
      },
      testing::ExitedWithCode(1),
      "driver: .*gc-patchable.o\\(__patchable_function_entries\\): error: need linked-to section for --gc-sections");
}

// Whether the link's messages hold text.
bool said(const link_steps::session &session, const std::string &text) {
  for (const std::string &m : session.messages)
    if (m == text) return true;
  return false;
}

TEST(GcLink, CodeReachedOnlyFromDroppedCodeGoesAndAStartSymbolKeepsItsSections) {
  for (const bool big : {false, true})
    for (const bool start_stop_gc : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (start_stop_gc ? ", start-stop gc" : ""));
      const std::string main_o = big ? "gc-main-be.o" : "gc-main.o", other_o = big ? "gc-other-be.o" : "gc-other.o";
      link_steps::settings how = collecting();
      how.gc_keep = {"main"};
      how.set_options = start_stop_gc ? [](zaf_link_params *params) {
        params->print_gc_sections = 1;
        params->start_stop_gc = 1;
      } : [](zaf_link_params *params) { params->print_gc_sections = 1; };
      gc_link link({main_o.c_str(), other_o.c_str()}, how, false, big);
      ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
      for (const char *name : {".text.main", ".text.used", ".data.counter", ".ARM.exidx.text.main"})
        EXPECT_TRUE(gc_link::kept(link.input_section(0, name))) << name;
      for (const char *name : {".text.dead", ".text.dead_callee", ".ARM.exidx.text.dead"})
        EXPECT_FALSE(gc_link::kept(link.input_section(0, name))) << name;
      EXPECT_FALSE(gc_link::kept(link.input_section(1, ".data.unused_data")));
      EXPECT_EQ(gc_link::kept(link.input_section(0, "mysec")), !start_stop_gc);
      EXPECT_EQ(gc_link::kept(link.input_section(1, "mysec")), !start_stop_gc);
      EXPECT_TRUE(said(link.session, "removing unused section '.text.dead' in file '" + zt::fixture(main_o) + "'"));
      EXPECT_TRUE(said(link.session, "removing unused section '.data.unused_data' in file '" + zt::fixture(other_o) +
                                         "'"));
      EXPECT_FALSE(said(link.session, "removing unused section '.text.used' in file '" + zt::fixture(main_o) + "'"));
      // What went takes no room in the output.
      zaf_sect *text_out = zaf_find_section(link.out.get(), ".text.used");
      EXPECT_NE(text_out, nullptr);
      EXPECT_EQ(zaf_find_section(link.out.get(), ".text.dead"), nullptr);
    }
}

// Notes outside groups, init arrays of relocatable links and retained
// sections (of files that declare the GNU OS ABI) are roots; a line table
// of its own goes with its code.
TEST(GcLink, RootsKeptWithoutReferences) {
  zt::temp_dir dir;
  // The same object declaring no OS ABI: its retain flag means nothing.
  std::string bytes = zt::fixture_bytes("gc-roots.o");
  ASSERT_GT(bytes.size(), 7u);
  ASSERT_EQ(bytes[7], 3);  // EI_OSABI
  bytes[7] = 0;
  const std::string plain = dir.write("gc-roots-osabi0.o", bytes);
  struct row {
    std::string input;
    uint32_t output_kind;
    bool retained, init_array;
  } rows[] = {
      {zt::fixture("gc-roots.o"), ZAF_LINK_FIXED_EXECUTABLE, true, false},
      {zt::fixture("gc-roots.o"), ZAF_LINK_RELOCATABLE, true, true},
      {plain, ZAF_LINK_FIXED_EXECUTABLE, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.input + " " + std::to_string(r.output_kind));
    link_steps::settings how = collecting();
    how.output_kind = r.output_kind;
    gc_link link({r.input.c_str()}, how);
    ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
    EXPECT_TRUE(gc_link::kept(link.input_section(0, ".note.gc")));
    EXPECT_EQ(gc_link::kept(link.input_section(0, ".text.gc_retained")), r.retained);
    EXPECT_EQ(gc_link::kept(link.input_section(0, ".init_array")), r.init_array);
    EXPECT_EQ(gc_link::kept(link.input_section(0, ".text.gc_init")), r.init_array);
    EXPECT_FALSE(gc_link::kept(link.input_section(0, ".text.gc_foo")));
    EXPECT_FALSE(gc_link::kept(link.input_section(0, ".debug_line.text.gc_foo")));
  }
}

// The stabs of code and data the collection dropped leave the .stab
// inputs after layout; the debugging sections that refer to that code do
// not keep it.
TEST(GcLink, StabsOfDroppedCodeGo) {
  uint64_t sizes[2][2];
  for (const bool collect : {false, true}) {
    link_steps::settings how;
    how.gc_sections = collect;
    how.gc_keep = {"fa", "fb"};
    gc_link link({"stabs-link-a.o", "stabs-link-b.o"}, how);
    ASSERT_TRUE(link.ok) << testing::PrintToString(link.session.messages);
    for (size_t i = 0; i < 2; i++) {
      zaf_sect *stab = link.input_section(i, ".stab");
      ASSERT_NE(stab, nullptr);
      EXPECT_EQ(stab->info_kind, 1u);
      sizes[collect][i] = stab->size;
    }
    // Placed for the edit alone, the stabs leave the output.
    for (zaf_sect *out = link.out->sections; out; out = out->next)
      EXPECT_NE(strncmp(out->name, ".stab", 5), 0) << out->name;
  }
  // Merged at intake, the second input keeps 10 of its 15 entries (its
  // header goes, its header-file blocks repeat the first's).  Collection
  // drops gone (its function, line and end entries)
  // and the data of sv and lv, with their entries; fa and fb stay.
  EXPECT_EQ(sizes[0][0], 11u * 12);
  EXPECT_EQ(sizes[0][1], 10u * 12);
  EXPECT_EQ(sizes[1][0], 11u * 12);
  EXPECT_EQ(sizes[1][1], 5u * 12);
}

}  // namespace
