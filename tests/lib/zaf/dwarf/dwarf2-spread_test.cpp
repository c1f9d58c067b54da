// Lookups in relocatable objects, whose sections all start at 0: one file
// asked again and again, in every section in turn and back, answers as a
// file opened afresh for each question does (where the first lookup
// spreads the sections), and leaves every section at its own address, also
// one the caller moved between lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/dwarf/dwarf_support.h"
#include "zaf/libzaf.h"

namespace {

struct question {
  std::string section;
  uint64_t offset;
};

std::string text_of(const zt::line_answer &a, const std::vector<std::string> &callers) {
  std::string s = std::to_string(a.result) + " " + a.function + " " + a.file + ":" + std::to_string(a.line) + " d" +
                  std::to_string(a.discriminator);
  for (const std::string &c : callers) s += " / " + c;
  return s;
}

// Every section's address.
std::vector<uint64_t> addresses(zaf_file *file) {
  std::vector<uint64_t> out;
  for (zaf_sect *s = file->sections; s; s = s->next) out.push_back(s->vma);
  return out;
}

TEST(Dwarf2Spread, RepeatedLookupsAnswerAsFreshOnes) {
  for (const char *fixture : {"locus-fs-v4.o", "locus-fs-v5.o", "locus-fs-v4-zlib.o", "dwarf-v4-le.o",
                              "locus-v5-thumb-be.o"}) {
    SCOPED_TRACE(fixture);
    zt::debug_file f(zt::fixture_path(fixture));
    ASSERT_NE(f.get(), nullptr);
    std::vector<question> questions;
    for (zaf_sym **sp = f.symbols(); *sp; sp++) {
      zaf_sym *s = *sp;
      if (!s->section || !(s->section->flags & ZAF_SECT_ALLOC) || (s->flags & ZAF_SYM_SECTION)) continue;
      for (uint64_t delta : {0, 2, 6}) questions.push_back({s->section->name, (s->value & ~uint64_t{1}) + delta});
    }
    ASSERT_GT(questions.size(), 6u);
    std::vector<question> order = questions;
    order.insert(order.end(), questions.rbegin(), questions.rend());
    const std::vector<uint64_t> own = addresses(f.get());
    for (const question &q : order) {
      SCOPED_TRACE(q.section + " + " + std::to_string(q.offset));
      zt::debug_file fresh(zt::fixture_path(fixture));
      zt::line_answer want = fresh.lookup_in(fresh.section(q.section.c_str()), q.offset);
      std::string want_text = text_of(want, fresh.callers());
      zt::line_answer got = f.lookup_in(f.section(q.section.c_str()), q.offset);
      EXPECT_EQ(text_of(got, f.callers()), want_text);
      EXPECT_EQ(addresses(f.get()), own);
    }
    // A section the caller moves keeps the address it was given; the
    // answers stay those of the spread sections.
    const question &q = questions.back();
    zaf_sect *moved = f.section(q.section.c_str());
    zt::line_answer before = f.lookup_in(moved, q.offset);
    std::string before_text = text_of(before, f.callers());
    const uint64_t was = moved->vma;
    moved->vma = was + 0x4000;
    zt::line_answer after = f.lookup_in(moved, q.offset);
    EXPECT_EQ(text_of(after, f.callers()), before_text);
    EXPECT_EQ(moved->vma, was + 0x4000);
    moved->vma = was;
    EXPECT_EQ(addresses(f.get()), own);
  }
}

}  // namespace
