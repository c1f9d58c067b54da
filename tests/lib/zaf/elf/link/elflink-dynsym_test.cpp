// The dynamic symbol table of a link: numbering, the bucket counts, the
// SysV and GNU hash tables, .gnu.version, .dynsym and the finished .dynstr.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/link_steps.h"
#include "zaf/elf/elf-dynamic.h"

namespace {

constexpr int64_t TAG_NEEDED = 1;
constexpr int64_t TAG_VERSYM = 0x6ffffff0;

// A word of a linker-made section, in its file's byte order.
uint32_t word(const zaf_sect *section, uint64_t index) {
  return static_cast<uint32_t>(section->owner->target->read_u32(section->contents + 4 * index));
}

// Exact names.
elf_version_pattern *match_literal(elf_version_pattern *list, elf_version_pattern *previous, const char *name) {
  for (elf_version_pattern *p = previous ? previous->next : list; p; p = p->next)
    if (strcmp(p->pattern, name) == 0) return p;
  return nullptr;
}

class ElfLinkDynsym : public zt::elflink_fixture {
 protected:
  // A dynamic symbol defined in .text, or undefined.
  elf_link_sym *dynamic(const char *name, bool defined = true) {
    elf_link_sym *e = entry(name);
    if (defined) {
      elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
      e->u.def.section = text_;
      e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    } else {
      elf_link_kind(e) = ZAF_LINK_ENTRY_UNDEFINED;
      e->elf_flags[0] |= ELF_LINK_REF_REGULAR;
    }
    EXPECT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, e));
    return e;
  }
  zaf_file *fixture(const std::string &name) {
    images_.push_back(std::make_unique<std::string>(zt::fixture_bytes(name)));
    files_.emplace_back(zaf_open_callbacks(name.c_str(), nullptr, zt::string_open, images_.back().get(),
                                           zt::string_pread, nullptr, zt::string_stat));
    zaf_file *f = files_.back().get();
    return f && zaf_identify_format(f, ZAF_FORMAT_OBJECT) ? f : nullptr;
  }
  zaf_sect *holder_section(const char *name) { return zaf_find_section(table_->dynobj, name); }
  // The .dynamic entries as (tag, value).
  std::vector<std::pair<int64_t, uint64_t>> tags() {
    std::vector<std::pair<int64_t, uint64_t>> out;
    const zaf_sect *d = table_->dynamic;
    for (uint64_t at = 0; at + 8 <= d->size; at += 8) out.emplace_back(word(d, at / 4), word(d, at / 4 + 1));
    return out;
  }
  // The finished .dynstr as the final link writes it.
  std::string dynstr_bytes() {
    std::string bytes(1, '\0');
    for (uint64_t i = 1; i < table_->dynstr->count; i++) {
      const elf_strpool_entry *e = table_->dynstr->array[i];
      if (e->len > 0) bytes.append(e->key, static_cast<size_t>(e->len));
    }
    return bytes;
  }

  std::vector<std::unique_ptr<std::string>> images_;
};

// Without the optimise option the count comes from the fixed list; the SysV
// table gets at least 1 bucket and the GNU table at least 2.  With it, the
// count lies in the searched range (2 x count when nothing beats it), never a
// multiple of 32 for the GNU table.
TEST_F(ElfLinkDynsym, BucketCounts) {
  start(ZAF_LINK_SHARED);
  struct row {
    uint64_t count;
    bool gnu;
    uint64_t buckets;
  } rows[] = {{16, false, 3},   {17, false, 17}, {0, false, 1},       {1, false, 1},  {0, true, 2},
              {1, true, 2},     {3, true, 3},    {40000, false, 32771}, {36, true, 17}};
  std::vector<uint64_t> hashes(40000);
  for (uint64_t i = 0; i < hashes.size(); i++) hashes[i] = zaf_elf_hash_gnu(("s" + std::to_string(i)).c_str());
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.count) + (r.gnu ? " gnu" : " sysv"));
    EXPECT_EQ(zaf_elf_link_bucket_count(&params_, hashes.data(), r.count, r.gnu), r.buckets);
  }

  params_.optimize_hash = 1;
  // No hashed symbols: a SysV table a loader can divide by.
  EXPECT_EQ(zaf_elf_link_bucket_count(&params_, hashes.data(), 0, false), 1u);
  for (uint64_t count : {1u, 7u, 50u, 300u}) {
    for (bool gnu : {false, true}) {
      SCOPED_TRACE(std::to_string(count) + (gnu ? " gnu" : " sysv"));
      table_->dynsym_count = count + 1;
      const uint64_t buckets = zaf_elf_link_bucket_count(&params_, hashes.data(), count, gnu);
      const uint64_t low = std::max<uint64_t>(count / 4, gnu ? 2 : 1);
      uint64_t start = 2 * count;
      if (gnu && start % 32 == 0) start++;
      EXPECT_TRUE((buckets >= low && buckets < 2 * count) || buckets == start) << buckets;
      if (gnu) EXPECT_NE(buckets % 32, 0u);
    }
  }
}

// Section symbols first (allocated, kept output sections of a
// position-independent output with dynamic relocations), then forced-local
// entries, then the recorded local symbols, then the rest.
TEST_F(ElfLinkDynsym, RenumbersInOrder) {
  start(ZAF_LINK_PIE);
  zaf_sect *data = zaf_new_section_flags(out_, ".data", ZAF_SECT_ALLOC);
  zaf_sect *comment = zaf_new_section_flags(out_, ".comment", 0);
  zaf_sect *excluded = zaf_new_section_flags(out_, ".gone", ZAF_SECT_ALLOC | ZAF_SECT_EXCLUDE);
  ASSERT_TRUE(data && comment && excluded);
  table_->rel_tag_added = true;
  elf_link_sym *g1 = dynamic("g1");
  elf_link_sym *local = dynamic("local");
  elf_link_sym *g2 = dynamic("g2", false);
  local->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;

  // demo_secret (4) lives in section 6, kept; $a.0 (3) in .text, discarded.
  zaf_file *demo = fixture("demo-le.o");
  ASSERT_NE(demo, nullptr);
  zaf_sect *kept = zaf_elf_section_by_index(demo, 6);
  zaf_sect *gone = zaf_elf_section_by_index(demo, 2);
  ASSERT_TRUE(kept && gone);
  kept->output_section = data;
  gone->output_section = &zaf_abs_section;
  EXPECT_EQ(zaf_elf_link_record_local_dynsym(&params_, demo, 3), 2);
  EXPECT_EQ(zaf_elf_link_record_local_dynsym(&params_, demo, 4), 1);
  EXPECT_EQ(zaf_elf_link_record_local_dynsym(&params_, demo, 4), 1);
  EXPECT_EQ(table_->dynsym_count, 5u);  // null, three entries, one local symbol

  uint64_t section_syms = 99;
  EXPECT_EQ(zaf_elf_link_renumber_dynsyms(out_, &params_, &section_syms), 7u);
  EXPECT_EQ(section_syms, 2u);
  EXPECT_EQ(zaf_elf_section_data(text_->output_section)->dynamic_symbol_index, 1);
  EXPECT_EQ(zaf_elf_section_data(data)->dynamic_symbol_index, 2);
  EXPECT_EQ(zaf_elf_section_data(comment)->dynamic_symbol_index, 0);
  EXPECT_EQ(zaf_elf_section_data(excluded)->dynamic_symbol_index, 0);
  EXPECT_EQ(local->dyn_index, 3);
  EXPECT_EQ(zaf_elf_link_local_dynsym_index(&params_, demo, 4), 4);
  EXPECT_EQ(zaf_elf_link_local_dynsym_index(&params_, demo, 3), -1);
  EXPECT_EQ(table_->local_dynsym_count, 4u);
  EXPECT_EQ((std::set<int64_t>{g1->dyn_index, g2->dyn_index}), (std::set<int64_t>{5, 6}));
  EXPECT_EQ(table_->dynsym_count, 7u);

  // A fixed executable has no section symbols.
  params_.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  EXPECT_EQ(zaf_elf_link_renumber_dynsyms(out_, &params_, &section_syms), 5u);
  EXPECT_EQ(section_syms, 0u);
  EXPECT_EQ(local->dyn_index, 1);
}

// A GNU-hash lookup as a loader does it: the index of name, or -1.
int64_t gnu_lookup(const zaf_sect *hash, const std::map<int64_t, std::string> &names, const std::string &name) {
  const uint32_t buckets = word(hash, 0), first = word(hash, 1), bloom_words = word(hash, 2), shift = word(hash, 3);
  const uint32_t h = zaf_elf_hash_gnu(name.c_str());
  const uint32_t bloom = word(hash, 4 + (h >> 5) % bloom_words);
  const uint32_t mask = (1u << (h % 32)) | (1u << ((h >> shift) % 32));
  if ((bloom & mask) != mask) return -1;
  const uint64_t chains = 4 + bloom_words + buckets;
  uint32_t i = word(hash, 4 + bloom_words + h % buckets);
  if (i < first) return -1;
  for (;; i++) {
    const uint32_t chain = word(hash, chains + i - first);
    auto it = names.find(i);
    if ((chain | 1) == (h | 1) && it != names.end() && it->second == name) return i;
    if (chain & 1) return -1;
  }
}

// The whole sizing: every dynamic symbol numbered, unhashed ones before the
// hashed ones, both hash tables, .gnu.version and .dynsym sized, .dynstr
// finished with every recorded reference turned into its offset, and
// .dynamic ending with one DT_NULL and the spare tags.
TEST_F(ElfLinkDynsym, SizesTheTablesAndFinishesDynstr) {
  start(ZAF_LINK_SHARED);
  params_.emit_sysv_hash = 1;
  params_.emit_gnu_hash = 1;
  params_.spare_dynamic_tags = 2;
  ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(in_, &params_));
  const uint64_t needed = zaf_elf_strpool_add(table_->dynstr, "libneed.so", true);
  ASSERT_TRUE(zaf_elf_link_push_dynamic_tag(&params_, TAG_NEEDED, needed));

  std::vector<elf_link_sym *> hashed, unhashed;
  for (int i = 0; i < 20; i++) hashed.push_back(dynamic(("sym" + std::to_string(i)).c_str()));
  elf_link_sym *versioned = dynamic("f@@V1");
  elf_link_set_version_state(versioned, ELF_LINK_VERSIONED);
  hashed.push_back(versioned);
  for (const char *name : {"u1", "u2", "ym1"}) unhashed.push_back(dynamic(name, false));
  elf_link_sym *forced = dynamic("forced");
  forced->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  unhashed.push_back(forced);
  zaf_file *demo = fixture("demo-le.o");
  ASSERT_NE(demo, nullptr);
  zaf_elf_section_by_index(demo, 6)->output_section = text_->output_section;
  ASSERT_EQ(zaf_elf_link_record_local_dynsym(&params_, demo, 4), 1);

  ASSERT_TRUE(zaf_elf_size_dynsym_hash_dynstr(out_, &params_));
  const uint64_t count = table_->dynsym_count;
  EXPECT_EQ(count, 1 + 21 + 4 + 1u);
  EXPECT_EQ(holder_section(".gnu.version")->size, 2 * count);
  EXPECT_EQ(holder_section(".dynsym")->size, 16 * count);

  // .hash: 17 buckets for 25 global symbols, chains for all.
  const zaf_sect *sysv = holder_section(".hash");
  EXPECT_EQ(sysv->size, 4 * (2 + 17 + count));
  EXPECT_EQ(word(sysv, 0), 17u);
  EXPECT_EQ(word(sysv, 1), count);
  EXPECT_EQ(versioned->sysv_hash, zaf_elf_hash_sysv("f"));

  // .gnu.hash: the hashed symbols take the last indexes, each found by name.
  const zaf_sect *gnu = holder_section(".gnu.hash");
  const uint64_t first = count - hashed.size();
  EXPECT_EQ(word(gnu, 1), first);
  std::map<int64_t, std::string> names;
  for (elf_link_sym *e : hashed) {
    std::string name = e->key;
    names[e->dyn_index] = name.substr(0, name.find('@'));
  }
  for (elf_link_sym *e : hashed) {
    SCOPED_TRACE(e->key);
    EXPECT_GE(static_cast<uint64_t>(e->dyn_index), first);
    EXPECT_EQ(gnu_lookup(gnu, names, names[e->dyn_index]), e->dyn_index);
  }
  EXPECT_EQ(gnu_lookup(gnu, names, "f@@V1"), -1);
  std::set<int64_t> low;
  for (elf_link_sym *e : unhashed) low.insert(e->dyn_index);
  low.insert(zaf_elf_link_local_dynsym_index(&params_, demo, 4));
  EXPECT_EQ(low, (std::set<int64_t>{1, 2, 3, 4, 5}));

  // .dynstr: finished, every reference consumed, each name at its offset.
  const std::string strings = dynstr_bytes();
  EXPECT_EQ(holder_section(".dynstr")->size, strings.size());
  for (uint64_t i = 1; i < table_->dynstr->count; i++)
    EXPECT_EQ(table_->dynstr->array[i]->refcount, 0u) << table_->dynstr->array[i]->key;
  for (auto &[index, name] : names) {
    (void)index;
    const elf_link_sym *e = nullptr;
    for (elf_link_sym *h : hashed)
      if (h->dyn_index == index) e = h;
    ASSERT_LT(e->dynstr_index, strings.size());
    EXPECT_STREQ(strings.c_str() + e->dynstr_index, name.c_str());
  }
  for (elf_link_sym *e : unhashed) EXPECT_STREQ(strings.c_str() + e->dynstr_index, e->key);
  const auto *local = static_cast<elf_link_local_dynsym *>(table_->local_dynsyms);
  EXPECT_STREQ(strings.c_str() + local->sym.name, "demo_secret");

  const std::vector<std::pair<int64_t, uint64_t>> expected = {
      {TAG_NEEDED, strings.find("libneed.so")}, {TAG_VERSYM, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(tags(), expected);
  EXPECT_EQ(zt::recorded_assertions, std::vector<std::string>{});
}

// The GNU header of one hashed symbol (2 buckets, its index, 1 bloom word,
// shift 5), and of none; with the optimise option and no symbols at all the
// SysV table still has a bucket.
TEST_F(ElfLinkDynsym, SmallGnuAndSysvTables) {
  struct row {
    const char *what;
    bool defined;
    bool optimise;
    std::vector<uint32_t> gnu_words;
    uint64_t gnu_size;
    uint32_t sysv_buckets;
  } rows[] = {
      {"one hashed", true, false, {2, 2, 1, 5}, 4 * (4 + 2 + 1) + 4, 1},
      {"none hashed", false, false, {1, 1, 1, 0, 0, 0}, 24, 1},
      {"none hashed, optimised", false, true, {1, 1, 1, 0, 0, 0}, 24, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(ZAF_LINK_SHARED);
    params_.emit_sysv_hash = 1;
    params_.emit_gnu_hash = 1;
    params_.optimize_hash = r.optimise;
    ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(in_, &params_));
    if (r.defined) dynamic("only");
    if (!r.optimise) dynamic("undef", false);
    ASSERT_TRUE(zaf_elf_size_dynsym_hash_dynstr(out_, &params_));
    const zaf_sect *gnu = holder_section(".gnu.hash");
    ASSERT_EQ(gnu->size, r.gnu_size);
    for (size_t i = 0; i < r.gnu_words.size(); i++) EXPECT_EQ(word(gnu, i), r.gnu_words[i]) << i;
    EXPECT_EQ(word(holder_section(".hash"), 0), r.sysv_buckets);
  }
}

// The whole chain of a shared-library link: the strings of .dynamic,
// .gnu.version_d, .gnu.version_r and the dynamic symbols all end up as
// offsets of the finished .dynstr, and .dynamic ends with its DT_NULLs.
elf_version_pattern exported[] = {{nullptr, "main_func", ELF_VERSION_LITERAL}};
elf_version_node out_version = {nullptr, "VOUT", 1, exported, nullptr, match_literal, -1, false, nullptr};

TEST_F(ElfLinkDynsym, LinkPatchesEveryStringOffset) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // The output is closed first: its table refers to the inputs.
    files_.push_back(zt::new_output_object(dir_, big ? "big" : "little", big ? "elf32-bigarm" : "elf32-littlearm"));
    zaf_file *out = files_.back().get();
    ASSERT_NE(out, nullptr);
    std::vector<zaf_file *> inputs;
    for (const char *name : {big ? "e2e-main-be.o" : "e2e-main.o", big ? "e2e-lib-be.so" : "e2e-lib.so"}) {
      files_.emplace_back(zaf_open_input(zt::fixture(name).c_str(), nullptr));
      ASSERT_TRUE(files_.back() && link_steps::identify_input(files_.back().get()));
      inputs.push_back(files_.back().get());
    }
    link_steps::settings how;
    how.output_kind = ZAF_LINK_SHARED;
    how.soname = "libout.so";
    how.set_options = [](zaf_link_params *p) {
      p->emit_sysv_hash = 1;
      p->emit_gnu_hash = 1;
      p->spare_dynamic_tags = 1;
      p->version_tree = &out_version;
    };
    link_steps::session session;
    (void)link_steps::link(out, inputs, how, session);
    elf_link_symtab *table = zaf_elf_link_table(&session.params);
    ASSERT_TRUE(table && table->dynamic_sections_created) << testing::PrintToString(session.messages);
    ASSERT_TRUE(table->dynstr && table->dynstr->size) << testing::PrintToString(session.messages);
    table_ = table;
    const std::string strings = dynstr_bytes();
    auto text = [&](uint64_t offset) { return offset < strings.size() ? std::string(strings.c_str() + offset) : "?"; };
    for (uint64_t i = 1; i < table->dynstr->count; i++)
      EXPECT_EQ(table->dynstr->array[i]->refcount, 0u) << table->dynstr->array[i]->key;

    // .dynamic: the names by offset, the final size, then the DT_NULLs.
    std::vector<std::pair<int64_t, uint64_t>> t = tags();
    table_ = nullptr;
    ASSERT_GE(t.size(), 2u);
    std::map<int64_t, std::string> named;
    for (auto [tag, value] : t) {
      if (tag == 1 || tag == 14) named[tag] = text(value);
      if (tag == 10) EXPECT_EQ(value, strings.size());
    }
    EXPECT_EQ(named, (std::map<int64_t, std::string>{{1, "libe2e.so.1"}, {14, "libout.so"}}));
    EXPECT_EQ(std::count(t.begin(), t.end(), std::pair<int64_t, uint64_t>{0, 0}), 2);
    EXPECT_EQ(t[t.size() - 2].first, 0);
    EXPECT_EQ(t.back().first, 0);

    // .gnu.version_d: the output's name and VOUT; .gnu.version_r: the
    // library and V1.
    const zaf_sect *verdef = zaf_find_section(table->dynobj, ".gnu.version_d");
    const zaf_sect *verneed = zaf_find_section(table->dynobj, ".gnu.version_r");
    ASSERT_TRUE(verdef && verdef->contents && verneed && verneed->contents);
    const std::string d(reinterpret_cast<const char *>(verdef->contents), verdef->size);
    const std::string r(reinterpret_cast<const char *>(verneed->contents), verneed->size);
    ASSERT_EQ(d.size(), 56u);
    EXPECT_EQ(text(zt::get_u32(d, 20, big)), "libout.so");
    EXPECT_EQ(text(zt::get_u32(d, 28 + 20, big)), "VOUT");
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(text(zt::get_u32(r, 4, big)), "libe2e.so.1");
    EXPECT_EQ(text(zt::get_u32(r, 16 + 8, big)), "V1");

    // The dynamic symbols' names, without their versions.
    for (const char *name : {"main_func", "lib_func@@V1", "VOUT"}) {
      auto *e = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, false));
      ASSERT_NE(e, nullptr) << name;
      ASSERT_NE(e->dyn_index, -1) << name;
      EXPECT_EQ(text(e->dynstr_index), std::string(name).substr(0, std::string(name).find('@')));
    }
  }
}

}  // namespace
