// SFrame sections in links: inputs assembled with hand-written .sframe data
// (starts `fn - .`) parsed and edited after layout, merged with their
// relocations applied and written; the merged output read back and decoded.
// Damaged and linker-made inputs are sections held in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/sframe.h"
#include "zaf/link/reloc.h"

namespace {

constexpr uint32_t RO = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
constexpr uint64_t TEXT_VMA = 0x8000;
constexpr uint64_t SFRAME_VMA = 0x9000;

bool said(const std::string &text) {
  for (const std::string &m : zt::recorded_messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

uint32_t load32(const std::vector<unsigned char> &bytes, size_t at, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | bytes[at + (big ? i : 3 - i)];
  return v;
}

void put32(std::vector<unsigned char> &bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<unsigned char>(v >> 8 * i);
}

// A little-endian version-2 image of ABI/arch 2: FDEs with the given stored
// starts, each of size 16 with one FRE (start 0, CFA = SP + 0).
std::vector<unsigned char> image(const std::vector<int32_t> &starts) {
  const uint32_t n = static_cast<uint32_t>(starts.size());
  std::vector<unsigned char> b(28 + 20 * n + 3 * n);
  b[0] = 0xe2, b[1] = 0xde, b[2] = 2, b[4] = 2;
  put32(b, 8, n);
  put32(b, 12, n);
  put32(b, 16, 3 * n);
  put32(b, 24, 20 * n);
  for (uint32_t i = 0; i < n; i++) {
    put32(b, 28 + 20 * i, static_cast<uint32_t>(starts[i]));
    put32(b, 32 + 20 * i, 16);
    put32(b, 36 + 20 * i, 3 * i);
    put32(b, 40 + 20 * i, 1);
    b[28 + 20 * n + 3 * i + 1] = 0x03;
  }
  return b;
}

// One decoded FDE of the output.
struct fde_row {
  int32_t start;
  uint32_t size;
  uint32_t fres;
};

class SframeLink : public zt::elflink_fixture {
 protected:
  void begin(uint32_t kind) {
    start(kind);
    text_out_ = text_->output_section;
    text_out_->flags = RO | ZAF_SECT_CODE;
    text_out_->vma = text_out_->lma = TEXT_VMA;
    sframe_out_ = zaf_new_section_flags(out_, ".sframe", RO);
    ASSERT_NE(sframe_out_, nullptr);
    sframe_out_->vma = sframe_out_->lma = SFRAME_VMA;
    sframe_out_->align_power = 2;
    tail_ = &in_->link_next;  // in_ stays the first input
  }
  // An assembled input: its symbols added, its code laid out in .text, its
  // .sframe placed and chained to the output's.
  zaf_file *add_fixture(const char *name) {
    files_.push_back(zt::file_ptr(zaf_open_input(zt::fixture(name).c_str(), nullptr)));
    zaf_file *f = files_.back().get();
    if (!f || !zaf_identify_format(f, ZAF_FORMAT_OBJECT)) return nullptr;
    *tail_ = f;
    tail_ = &f->link_next;
    f->link_next = nullptr;
    if (!f->target->add_link_symbols(f, &params_)) return nullptr;
    for (zaf_sect *s = f->sections; s; s = s->next) {
      if (std::strncmp(s->name, ".text", 5) == 0 && s->size) {
        s->output_section = text_out_;
        s->output_offset = (text_out_->size + 3) & ~uint64_t{3};
        text_out_->size = s->output_offset + s->size;
      } else if (std::strcmp(s->name, ".sframe") == 0) {
        place(s);
      }
    }
    return f;
  }
  void place(zaf_sect *s) {
    s->output_section = sframe_out_;
    s->output_offset = (sframe_out_->size + 3) & ~uint64_t{3};
    sframe_out_->size = s->output_offset + s->size;
    zaf_elf_chain_input(sframe_out_, s);
  }
  // A section of in_ holding bytes in memory, placed in the output .sframe.
  zaf_sect *memory_section(std::vector<unsigned char> &bytes, uint32_t extra_flags = 0) {
    zaf_sect *s = zaf_new_section_always_flags(in_, ".sframe", RO | ZAF_SECT_MEMORY | extra_flags);
    s->contents = bytes.data();
    s->size = bytes.size();
    memory_.push_back(s);
    place(s);
    return s;
  }
  void TearDown() override {
    for (zaf_sect *s : memory_) {
      s->contents = nullptr;
      s->flags &= ~ZAF_SECT_MEMORY;
    }
    zt::elflink_fixture::TearDown();
  }
  uint64_t address_of(const char *name) {
    auto *e = static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, false, false, false));
    EXPECT_NE(e, nullptr) << name;
    if (!e) return 0;
    zaf_sect *s = e->u.def.section;
    return s->output_section->vma + s->output_offset + e->u.def.value;
  }
  // The input's .sframe contents with its R_ARM_REL32 relocations applied
  // for its place in the output.
  std::vector<unsigned char> relocated(zaf_file *file, zaf_sect *sframe) {
    std::vector<unsigned char> bytes(sframe->size);
    EXPECT_TRUE(zaf_section_read_contents(file, sframe, bytes.data(), 0, bytes.size()));
    elf_reloc_cookie cookie{};
    EXPECT_TRUE(elf_reloc_cookie_init(&cookie, &params_, sframe, false));
    const zaf_reloc_desc *rel32 = elf32_arm_howto_by_name(file, "R_ARM_REL32");
    const bool big = file->target->data_byte_order == ZAF_ORDER_BIG;
    for (elf_rel_rec *r = cookie.begin; r && r < cookie.end; r++) {
      EXPECT_EQ(r->info & 0xff, 3u);
      const uint64_t index = r->info >> 8;
      EXPECT_GE(index, cookie.first_global);
      const uint64_t value = address_of(cookie.entries[index - cookie.first_global]->key);
      const int64_t addend = static_cast<int32_t>(load32(bytes, r->offset, big));
      EXPECT_EQ(_zaf_relocate_field_in_section(rel32, file, sframe, bytes.data(), r->offset, value, addend),
                ZAF_RELOC_ST_OK);
    }
    elf_reloc_cookie_release(&cookie, sframe);
    return bytes;
  }
  // Every .sframe input of the chain merged (with its contents relocated
  // unless it is held in memory); false when a merge failed.
  bool merge_all() {
    bool ok = true;
    for (zaf_sect *s = zaf_elf_first_chained_input(sframe_out_); s; s = zaf_elf_next_chained_input(s)) {
      if (s->info_kind != ELF_KIND_SFRAME) continue;
      std::vector<unsigned char> bytes =
          s->owner == in_ ? std::vector<unsigned char>(s->contents, s->contents + s->size) : relocated(s->owner, s);
      ok = zaf_elf_sframe_merge(s->owner, &params_, s, bytes.data()) && ok;
    }
    return ok;
  }
  // The written output closed and opened again: the bytes of its .sframe.
  std::vector<unsigned char> written() {
    std::vector<unsigned char> text(text_out_->size);
    if (!text.empty()) EXPECT_TRUE(zaf_section_write_contents(out_, text_out_, text.data(), 0, text.size()));
    EXPECT_TRUE(zaf_elf_sframe_write(out_, &params_));
    header_size_ = zaf_elf_section_data(sframe_out_)->header.size;
    const uint64_t size = sframe_out_->size;
    zaf_file *back = reopen_output();
    EXPECT_NE(back, nullptr);
    zaf_sect *s = back ? zaf_find_section(back, ".sframe") : nullptr;
    std::vector<unsigned char> bytes(size);
    EXPECT_NE(s, nullptr);
    if (s && size) EXPECT_TRUE(zaf_section_read_contents(back, s, bytes.data(), 0, size));
    return bytes;
  }
  // The FDEs of an image as the SFrame decoder reads them.
  static std::vector<fde_row> decoded(const std::vector<unsigned char> &bytes) {
    std::vector<fde_row> rows;
    int error = 0;
    sframe_decoder *d = sframe_decode(reinterpret_cast<const char *>(bytes.data()), bytes.size(), &error);
    EXPECT_NE(d, nullptr) << error;
    for (uint32_t i = 0; i < sframe_decoder_fde_count(d); i++) {
      fde_row r{};
      unsigned char info = 0;
      EXPECT_EQ(sframe_decoder_fde_info(d, i, &r.fres, &r.size, &r.start, &info), 0);
      rows.push_back(r);
    }
    sframe_decoder_release(&d);
    return rows;
  }
  // Parses and edits the chained inputs as the link does after layout.
  int discard_info() { return zaf_elf_link_discard_info(out_, &params_); }

  zaf_sect *text_out_ = nullptr;
  zaf_sect *sframe_out_ = nullptr;
  zaf_file **tail_ = nullptr;
  std::vector<zaf_sect *> memory_;
  uint64_t header_size_ = 0;
};

// Two inputs, one function of the first discarded: the output holds the
// other three FDEs sorted by start, each start plus the .sframe address
// being its function's address (by the decoder and by reading the table),
// with their FREs; the output's header records the section.
TEST_F(SframeLink, MergedStartsPointAtTheirFunctionsSortedWithoutDiscardedCode) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *a = add_fixture("sframe-link-a-le.o");
  zaf_file *b = add_fixture("sframe-link-b.o");
  ASSERT_TRUE(a && b);
  zaf_find_section(a, ".text.dropped")->output_section = &zaf_abs_section;
  EXPECT_EQ(discard_info(), 1);
  EXPECT_EQ(zaf_elf_data(out_)->output->sframe_section, sframe_out_);
  zaf_sect *sa = zaf_find_section(a, ".sframe");
  ASSERT_EQ(sa->info_kind, ELF_KIND_SFRAME);
  auto *info = static_cast<zaf_sframe_input_info *>(zaf_elf_section_data(sa)->kind_data);
  ASSERT_EQ(info->fde_count, 3u);
  EXPECT_FALSE(info->entries[0].deleted);
  EXPECT_TRUE(info->entries[1].deleted);
  EXPECT_EQ(info->entries[2].reloc_offset, 0x44u);
  EXPECT_EQ(info->entries[2].reloc_index, 2u);
  EXPECT_TRUE(zaf_elf_sframe_inputs_present(&params_));

  ASSERT_TRUE(merge_all());
  EXPECT_EQ(info->decoder, nullptr);
  const uint64_t keep_one = address_of("keep_one"), keep_two = address_of("keep_two"), other = address_of("other");
  const std::vector<unsigned char> out = written();
  EXPECT_TRUE(zt::recorded_assertions.empty()) << testing::PrintToString(zt::recorded_assertions);
  ASSERT_EQ(out.size(), 28u + 3 * 20 + (7 + 6 + 3));
  EXPECT_EQ(header_size_, out.size());
  EXPECT_EQ(out[3] & 1, 1);  // sorted
  const std::vector<fde_row> rows = decoded(out);
  ASSERT_EQ(rows.size(), 3u);
  const uint64_t expected[] = {keep_one, keep_two, other};
  const uint32_t sizes[] = {8, 12, 8}, fres[] = {2, 2, 1};
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SFRAME_VMA + rows[i].start, expected[i]);
    EXPECT_EQ((SFRAME_VMA + load32(out, 28 + 20 * i, false)) & 0xffffffffu, expected[i]);
    EXPECT_EQ(rows[i].size, sizes[i]);
    EXPECT_EQ(rows[i].fres, fres[i]);
  }
}

// A big-endian input gives a big-endian image of its ABI/arch whose
// starts point at the kept functions.
TEST_F(SframeLink, BigEndianInputKeepsItsByteOrder) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *a = add_fixture("sframe-link-a-be.o");
  ASSERT_NE(a, nullptr);
  zaf_find_section(a, ".text.dropped")->output_section = &zaf_abs_section;
  EXPECT_EQ(discard_info(), 1);
  ASSERT_TRUE(merge_all());
  const uint64_t keep_one = address_of("keep_one"), keep_two = address_of("keep_two");
  const std::vector<unsigned char> out = written();
  ASSERT_GE(out.size(), 28u + 2 * 20);
  EXPECT_EQ(out[0], 0xde);
  EXPECT_EQ(out[4], 1);
  const std::vector<fde_row> rows = decoded(out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(SFRAME_VMA + rows[0].start, keep_one);
  EXPECT_EQ(SFRAME_VMA + rows[1].start, keep_two);
  EXPECT_EQ((SFRAME_VMA + load32(out, 48, true)) & 0xffffffffu, keep_two);
}

// A relocatable link copies the stored starts and leaves the section's
// header size as laid out; a final link gives it the image's size.
TEST_F(SframeLink, RelocatableLinkKeepsStartsAndHeaderSize) {
  for (const uint32_t kind : {uint32_t{ZAF_LINK_RELOCATABLE}, uint32_t{ZAF_LINK_FIXED_EXECUTABLE}}) {
    SCOPED_TRACE(kind);
    begin(kind);
    ASSERT_NE(add_fixture("sframe-link-a-le.o"), nullptr);
    ASSERT_NE(add_fixture("sframe-link-b.o"), nullptr);
    const uint64_t laid_out = sframe_out_->size;
    EXPECT_EQ(discard_info(), 0);
    ASSERT_TRUE(merge_all());
    const std::vector<unsigned char> out = written();
    ASSERT_EQ(out.size(), 28u + 4 * 20 + 19);
    EXPECT_EQ(header_size_, kind == ZAF_LINK_RELOCATABLE ? laid_out : out.size());
    const std::vector<fde_row> rows = decoded(out);
    ASSERT_EQ(rows.size(), 4u);
    if (kind == ZAF_LINK_RELOCATABLE)
      for (const fde_row &r : rows) EXPECT_EQ(r.start, 0);
  }
}

// 100 FDEs sharing one FRE merge into an image larger than the space laid
// out for them: the write is refused with a message and nothing is
// written past the section, in both kinds of link; the whole link fails.
TEST_F(SframeLink, AMergedImageLargerThanItsSpaceIsRefused) {
  for (const uint32_t kind : {uint32_t{ZAF_LINK_RELOCATABLE}, uint32_t{ZAF_LINK_FIXED_EXECUTABLE}}) {
    SCOPED_TRACE(kind);
    begin(kind);
    zt::recorded_messages.clear();
    ASSERT_NE(add_fixture("sframe-shared-fre.o"), nullptr);
    const uint64_t laid_out = sframe_out_->size;
    EXPECT_EQ(discard_info(), 0);
    ASSERT_TRUE(merge_all());
    std::vector<unsigned char> text(text_out_->size);
    ASSERT_TRUE(zaf_section_write_contents(out_, text_out_, text.data(), 0, text.size()));
    EXPECT_FALSE(zaf_elf_sframe_write(out_, &params_));
    EXPECT_TRUE(said(": merged .sframe of 2328 bytes does not fit the 2031 bytes laid out for it"))
        << testing::PrintToString(zt::recorded_messages);
    EXPECT_EQ(sframe_out_->size, laid_out);
    EXPECT_EQ(zaf_elf_section_data(sframe_out_)->header.size, laid_out);
  }
  zt::temp_dir dir;
  for (const bool relocatable : {true, false}) {
    SCOPED_TRACE(relocatable);
    std::vector<std::string> args = {"link", "-O", "elf32-littlearm", "-o", dir.path() + "/out",
                                     zt::fixture("sframe-shared-fre.o")};
    if (relocatable) args.insert(args.begin() + 1, "-r");
    const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("does not fit the 2031 bytes laid out for it"), std::string::npos) << r.err;
  }
}

// Inputs that cannot merge: another ABI/arch, another version.  A
// discarded input is not parsed and says nothing; an input that does not
// decode says so and stays unparsed.
TEST_F(SframeLink, InputsThatCannotMergeOrParse) {
  struct row {
    const char *second;
    const char *message;
  };
  const row rows[] = {
      {"sframe-link-b-abi3.o", "input SFrame sections with different abi prevent .sframe generation"},
      {"sframe-link-b-v1.o", "input SFrame sections with different format versions prevent .sframe generation"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.second);
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    zt::recorded_messages.clear();
    ASSERT_NE(add_fixture("sframe-link-a-le.o"), nullptr);
    ASSERT_NE(add_fixture(r.second), nullptr);
    EXPECT_EQ(discard_info(), 0);
    EXPECT_FALSE(merge_all());
    EXPECT_TRUE(said(r.message)) << testing::PrintToString(zt::recorded_messages);
  }

  begin(ZAF_LINK_FIXED_EXECUTABLE);
  zt::recorded_messages.clear();
  zaf_file *a = add_fixture("sframe-link-a-le.o");
  ASSERT_NE(a, nullptr);
  zaf_sect *sa = zaf_find_section(a, ".sframe");
  sa->output_section = &zaf_abs_section;
  std::vector<unsigned char> damaged = image({0x10});
  damaged[2] = 3;  // version 3
  zaf_sect *bad = memory_section(damaged);
  EXPECT_EQ(discard_info(), 0);
  EXPECT_EQ(sa->info_kind, 0u);
  EXPECT_EQ(bad->info_kind, 0u);
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_EQ(zt::recorded_messages[0], "error in " + std::string(in_->path) + "(.sframe); no .sframe will be created");
  // Nothing merged: nothing written, and the write succeeds.
  EXPECT_TRUE(zaf_elf_sframe_write(out_, &params_));
}

// A linker-made section without relocations: the second FDE's start is the
// sum of the words at the header and 20 bytes on, plus the output offset
// and the header size.
TEST_F(SframeLink, LinkerMadeSectionSumsItsTwoStarts) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  std::vector<unsigned char> pad(40, 0);
  std::vector<unsigned char> bytes = image({0x100, 0x40});
  memory_section(pad)->flags &= ~ZAF_SECT_CONTENTS;  // moves the next one to offset 40
  zaf_sect *made = memory_section(bytes, ZAF_SECT_LINKER_MADE);
  ASSERT_EQ(made->output_offset, 40u);
  EXPECT_EQ(discard_info(), 0);
  ASSERT_EQ(made->info_kind, ELF_KIND_SFRAME);
  ASSERT_TRUE(merge_all());
  const std::vector<fde_row> rows = decoded(written());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].start, 0x100 + 40 + 28);
  EXPECT_EQ(rows[1].start, 0x100 + 0x40 + 40 + 28);
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// Relocations that do not match the FDEs draw assertion reports: fewer
// (the FDE without one reads no relocation past the end), more, and one
// whose field has no 4 bytes inside the section (that FDE goes with its
// FRE; the others stay).
TEST_F(SframeLink, RelocationsThatDoNotMatchTheFdes) {
  struct row {
    const char *what;
    std::vector<uint64_t> offsets;
    size_t parse_reports;
    size_t merge_reports;
    uint32_t kept;
  };
  const uint64_t end = 28 + 3 * 20 + 9;
  const row rows[] = {
      {"one per FDE", {28, 48, 68}, 0, 0, 3},
      {"fewer", {28, 48}, 1, 1, 3},
      {"more", {28, 48, 68, 68}, 1, 0, 3},
      {"last field past the end", {28, 48, end - 2}, 0, 1, 2},
      {"last field far past the end", {28, 48, 0xfffffffe}, 0, 1, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    zt::recorded_assertions.clear();
    std::vector<unsigned char> bytes = image({0, 0, 0});
    ASSERT_EQ(bytes.size(), end);
    zaf_sect *s = zaf_new_section_always_flags(in_, ".sframe", RO | ZAF_SECT_MEMORY);
    s->contents = bytes.data();
    s->size = bytes.size();
    memory_.push_back(s);
    s->output_section = sframe_out_;
    sframe_out_->size = s->size;  // the space laid out for the merged image
    std::vector<elf_rel_rec> relocs;
    for (uint64_t o : r.offsets) relocs.push_back(elf_rel_rec{o, 3, 0});
    elf_reloc_cookie cookie{};
    cookie.file = in_;
    cookie.begin = cookie.current = relocs.data();
    cookie.end = relocs.data() + relocs.size();
    cookie.sym_shift = 8;
    ASSERT_TRUE(zaf_elf_sframe_parse(in_, &params_, s, &cookie));
    EXPECT_EQ(zt::recorded_assertions.size(), r.parse_reports);
    zt::recorded_assertions.clear();
    std::vector<unsigned char> contents(bytes);
    ASSERT_TRUE(zaf_elf_sframe_merge(in_, &params_, s, contents.data()));
    EXPECT_EQ(zt::recorded_assertions.size(), r.merge_reports);
    EXPECT_EQ(sframe_encoder_fde_count(table_->sframe_info.encoder), r.kept);
    std::vector<unsigned char> out = written();
    const std::vector<fde_row> rows = decoded(out);
    EXPECT_EQ(rows.size(), r.kept);
    uint32_t fres = 0;
    for (const fde_row &f : rows) fres += f.fres;
    EXPECT_EQ(fres, r.kept);
    s->contents = nullptr;
    s->flags &= ~ZAF_SECT_MEMORY;
    memory_.clear();
  }
}

// An FDE that claims far more FREs than its bytes hold merges the ones
// there are, in time bounded by the section.
TEST_F(SframeLink, FreCountBeyondTheBytesIsBoundedByThem) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  std::vector<unsigned char> bytes = image({0x20, 0x10});
  put32(bytes, 40, 0xffffffffu);  // the first FDE's FRE count
  zaf_sect *made = memory_section(bytes, ZAF_SECT_LINKER_MADE);
  EXPECT_EQ(discard_info(), 0);
  ASSERT_EQ(made->info_kind, ELF_KIND_SFRAME);
  ASSERT_TRUE(merge_all());
  sframe_out_->size += 3;  // room for the FRE that the image holds twice
  const std::vector<fde_row> rows = decoded(written());
  ASSERT_EQ(rows.size(), 2u);
  // The first FDE reads its own FRE and the second's; the second its own.
  EXPECT_EQ(rows[0].fres + rows[1].fres, 3u);
}

// The editing step fails when an input's relocations cannot be read; an
// output without .sframe leaves it nothing to do.
TEST_F(SframeLink, EditingStepFailsWithUnreadableRelocations) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  std::vector<unsigned char> bytes = image({0});
  zaf_sect *s = memory_section(bytes, ZAF_SECT_RELOC);
  s->reloc_count = 1;
  EXPECT_EQ(discard_info(), -1);
  EXPECT_EQ(s->info_kind, 0u);
  zaf_section_rename(sframe_out_, ".sframe.renamed");
  EXPECT_EQ(discard_info(), 0);
  EXPECT_EQ(zaf_elf_data(out_)->output->sframe_section, nullptr);
}

}  // namespace
