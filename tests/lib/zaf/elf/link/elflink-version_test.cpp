// Symbol versions in links: binding entries to version-script nodes, the
// nodes an executable makes for its own versions, hiding, and the version
// needs on shared libraries and on "libc.so.".
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/run.h"
#include "zaf/elf/elf-dynamic.h"

namespace {

// Exact names, and "*" for every name.
elf_version_pattern *match_name(elf_version_pattern *list, elf_version_pattern *previous, const char *name) {
  for (elf_version_pattern *p = previous ? previous->next : list; p; p = p->next)
    if (strcmp(p->pattern, name) == 0 || strcmp(p->pattern, "*") == 0) return p;
  return nullptr;
}

class ElfLinkVersion : public zt::elflink_fixture {
 protected:
  // start() with a script: V1 (global k, local hid and secret), V2 (global
  // plain).
  void start_with_script(uint32_t kind) {
    start(kind);
    // V1 exports k and makes hid and secret local; V2 exports plain.
    patterns_ = {{nullptr, "k", ELF_VERSION_LITERAL},
                 {nullptr, "hid", ELF_VERSION_LITERAL},
                 {nullptr, "secret", ELF_VERSION_LITERAL},
                 {nullptr, "plain", ELF_VERSION_LITERAL}};
    patterns_.reserve(8);  // tests add patterns; the nodes point into the vector
    patterns_[1].next = &patterns_[2];
    nodes_[0] = {&nodes_[1], "V1", 1, &patterns_[0], &patterns_[1], match_name, -1, false, nullptr};
    nodes_[1] = {nullptr, "V2", 2, &patterns_[3], nullptr, match_name, -1, false, nullptr};
    params_.version_tree = &nodes_[0];
  }
  // An entry defined by an ordinary object, versioned when its name says so.
  elf_link_sym *defined(const char *name, bool dynamic, uint8_t flags = ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR) {
    elf_link_sym *e = entry(name);
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = text_;
    e->elf_flags[0] |= flags;
    elf_link_set_version_state(e, strchr(name, '@') ? ELF_LINK_VERSIONED : ELF_LINK_UNVERSIONED);
    if (dynamic) EXPECT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, e));
    return e;
  }
  bool assign(elf_link_sym *e, elf_link_version_walk *walk) { return elf_link_assign_sym_version(e, walk); }
  bool hidden(const elf_link_sym *e) { return (e->elf_flags[1] & ELF_LINK_FORCED_LOCAL) && e->dyn_index == -1; }

  std::vector<elf_version_pattern> patterns_;
  elf_version_node nodes_[2]{};
};

// name@@ver takes the node of that name (hidden when the node makes the bare
// name local); other names take the node whose patterns match; a defined
// entry of a library in a discarded section is hidden.
TEST_F(ElfLinkVersion, BindsEntriesToScriptNodes) {
  start_with_script(ZAF_LINK_SHARED);
  elf_link_version_walk walk{&params_, false};
  struct row {
    const char *name;
    elf_version_node *node;
    bool hide;
  } rows[] = {{"k@@V1", &nodes_[0], false}, {"hid@@V1", &nodes_[0], true}, {"plain", &nodes_[1], false},
              {"secret", &nodes_[0], true},  {"other", nullptr, false},      {"empty@", nullptr, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_sym *e = defined(r.name, true);
    EXPECT_TRUE(assign(e, &walk));
    EXPECT_EQ(e->version, r.node);
    EXPECT_EQ(hidden(e), r.hide);
  }
  EXPECT_TRUE(nodes_[0].used);
  EXPECT_FALSE(walk.failed);

  // Exporting everything keeps name@@ver dynamic.
  params_.export_dynamic = 1;
  elf_link_sym *kept = defined("hid2@@V1", true);
  patterns_[2].pattern = "hid2";
  EXPECT_TRUE(assign(kept, &walk));
  EXPECT_FALSE(hidden(kept));

  // A library's definition: hidden only when its section was discarded.
  elf_link_sym *shared = defined("lib", true, ELF_LINK_DEF_DYNAMIC);
  EXPECT_TRUE(assign(shared, &walk));
  EXPECT_FALSE(hidden(shared));
  text_->output_section = &zaf_abs_section;
  EXPECT_TRUE(assign(shared, &walk));
  EXPECT_TRUE(hidden(shared));
  EXPECT_EQ(shared->version, nullptr);
}

// A version no script node names: an error in shared and relocatable
// outputs; an executable makes a node for an entry with a dynamic index,
// numbered after the existing ones, and leaves one without alone.
TEST_F(ElfLinkVersion, UnknownVersionNodes) {
  for (uint32_t kind : {ZAF_LINK_SHARED, ZAF_LINK_RELOCATABLE}) {
    SCOPED_TRACE(kind);
    start_with_script(kind);
    zt::recorded_messages.clear();
    elf_link_version_walk walk{&params_, false};
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(assign(defined("miss@@V9", true), &walk));
    EXPECT_TRUE(walk.failed);
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    EXPECT_EQ(zt::recorded_messages,
              std::vector<std::string>{std::string(out_->path) + ": version node not found for symbol miss@@V9"});
  }

  start_with_script(ZAF_LINK_PIE);
  zt::recorded_messages.clear();
  elf_link_version_walk walk{&params_, false};
  elf_link_sym *quiet = defined("quiet@@V8", false);
  EXPECT_TRUE(assign(quiet, &walk));
  EXPECT_EQ(quiet->version, nullptr);
  EXPECT_EQ(nodes_[1].next, nullptr);

  elf_link_sym *fresh = defined("fresh@@V7", true);
  EXPECT_TRUE(assign(fresh, &walk));
  const elf_version_node *node = nodes_[1].next;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(fresh->version, node);
  EXPECT_STREQ(node->name, "V7");
  EXPECT_EQ(node->version, 3u);  // two nodes, the first numbered
  EXPECT_EQ(node->dynstr_index, -1);
  EXPECT_TRUE(node->used);
  EXPECT_EQ(node->next, nullptr);
  EXPECT_FALSE(hidden(fresh));
  EXPECT_FALSE(walk.failed);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});

  // With an anonymous first node the count alone numbers it.
  nodes_[0].version = 0;
  elf_link_sym *another = defined("another@@V6", true);
  EXPECT_TRUE(assign(another, &walk));
  EXPECT_EQ(static_cast<elf_version_node *>(another->version)->version, 3u);

  // Without a script the first node made is numbered 1: 0 is the
  // anonymous node's.
  start(ZAF_LINK_FIXED_EXECUTABLE);
  elf_link_version_walk first_walk{&params_, false};
  elf_link_sym *first = defined("first@@V5", true);
  EXPECT_TRUE(assign(first, &first_walk));
  ASSERT_NE(params_.version_tree, nullptr);
  EXPECT_EQ(first->version, params_.version_tree);
  EXPECT_EQ(params_.version_tree->version, 1u);
}

// An executable's own name@@VER, exported without a version script, keeps
// VER in .dynsym: .gnu.version names the definition VER.
TEST(ElfLinkVersionOutput, AnExecutablesVersionedExportKeepsItsVersion) {
  zt::temp_dir dir;
  const std::string out = dir.path() + "/ver.elf";
  zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "-o", out,
                                               zt::fixture("symver-exec.o"), zt::fixture("symver-lib.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zt::run("/usr/bin/llvm-readelf", {"--dyn-syms", "-V", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" exe_cb@@VEXE\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name: VEXE\n"), std::string::npos) << r.out;
}

// Hiding alone: true only when the script makes the entry local.
TEST_F(ElfLinkVersion, AppliesVersionHiding) {
  start_with_script(ZAF_LINK_SHARED);
  struct row {
    const char *name;
    uint8_t flags;
    bool hides;
  } rows[] = {{"secret", ELF_LINK_DEF_REGULAR, true},
              {"hid@@V1", ELF_LINK_DEF_REGULAR, true},
              {"plain", ELF_LINK_DEF_REGULAR, false},
              {"k@@V1", ELF_LINK_DEF_REGULAR, false},
              {"from_lib", ELF_LINK_DEF_DYNAMIC, false}};
  patterns_.push_back({nullptr, "from_lib", ELF_VERSION_LITERAL});
  patterns_[2].next = &patterns_.back();
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_sym *e = defined(r.name, true, r.flags);
    EXPECT_EQ(zaf_elf_link_apply_version_hiding(&params_, e), r.hides);
    EXPECT_EQ(hidden(e), r.hides);
  }
  // A versioned name that already has its node is left to it.
  elf_link_sym *bound = defined("hid@@V2", true);
  bound->version = &nodes_[1];
  EXPECT_FALSE(zaf_elf_link_apply_version_hiding(&params_, bound));
}

class ElfLinkVersionNeeds : public ElfLinkVersion {
 protected:
  // A library needed under soname defining the versions names.
  zaf_file *library(const char *soname, int lib_class = 0) {
    zaf_file *lib = file();
    zaf_elf_set_needed_name(lib, soname);
    zaf_elf_set_dyn_lib_class(lib, lib_class);
    return lib;
  }
  elf_verdef_rec *version(zaf_file *lib, const char *name, uint64_t flags = 0) {
    auto *v = zaf_pool_new<elf_verdef_rec>(lib, 1);
    v->file = lib;
    v->name = name;
    v->flags = flags;
    return v;
  }
  // A dynamic entry that the library defines at that version.
  elf_link_sym *imported(const char *name, elf_verdef_rec *v, bool dynamic = true) {
    elf_link_sym *e = defined(name, dynamic, ELF_LINK_DEF_DYNAMIC | ELF_LINK_REF_REGULAR);
    e->version = v;
    return e;
  }
  static std::vector<std::tuple<std::string, uint64_t, uint64_t>> auxes(const elf_verneed_rec *need) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> out;
    for (const elf_vernaux_rec *a = need->aux; a; a = a->next) out.emplace_back(a->name, a->flags, a->other);
    return out;
  }
  elf_verneed_rec *need_of(zaf_file *lib) {
    for (elf_verneed_rec *n = zaf_elf_data(out_)->verneeds; n; n = n->next)
      if (n->file == lib) return n;
    return nullptr;
  }
};

// Each library version used once, numbered from the walk's counter; only
// libraries of the plain class, only entries a library alone defines.
TEST_F(ElfLinkVersionNeeds, CollectsTheNeedsOfLibraryDefinitions) {
  start_with_script(ZAF_LINK_FIXED_EXECUTABLE);
  zaf_file *libc = library("libc.so.6");
  zaf_file *libm = library("libm.so.6");
  zaf_file *lazy = library("liblazy.so", ELF_DYN_LIB_AS_NEEDED);
  zaf_file *pulled = library("libpulled.so", ELF_DYN_LIB_DT_NEEDED);
  elf_verdef_rec *g234 = version(libc, "GLIBC_2.34");
  elf_verdef_rec *m1 = version(libm, "M_1", 2);
  imported("printf", g234);
  imported("puts", g234);
  imported("cos", m1);
  imported("hidden_use", m1, false);
  imported("lazy_f", version(lazy, "L_1"));
  imported("pulled_f", version(pulled, "P_1"));
  elf_link_sym *both = imported("both", version(libm, "M_2"));
  both->elf_flags[0] |= ELF_LINK_DEF_REGULAR;

  elf_link_need_walk walk{out_, &params_, 4, false};
  zaf_link_symtab_walk(table_, elf_link_collect_version_need, &walk);
  EXPECT_FALSE(walk.failed);
  EXPECT_EQ(walk.index, 6u);
  ASSERT_TRUE(need_of(libc) && need_of(libm));
  EXPECT_EQ(need_of(lazy), nullptr);
  EXPECT_EQ(need_of(pulled), nullptr);
  EXPECT_EQ(need_of(libc)->aux_count, 1u);
  EXPECT_EQ(auxes(need_of(libc)), (decltype(auxes(nullptr)){{"GLIBC_2.34", 0, g234->ref_number + 1}}));
  EXPECT_EQ(auxes(need_of(libm)), (decltype(auxes(nullptr)){{"M_1", 2, m1->ref_number + 1}}));
  EXPECT_EQ((std::set<uint64_t>{g234->ref_number, m1->ref_number}), (std::set<uint64_t>{4, 5}));
}

// The needs on "libc.so.": a version below the lowest "GLIBC_2." one needed
// adds nothing, a newer one is added, and GLIBC_ABI_DT_RELR comes with
// packed relative relocations.
TEST_F(ElfLinkVersionNeeds, AddsGlibcVersionNeeds) {
  start_with_script(ZAF_LINK_SHARED);
  zaf_file *libc = library("libc.so.6");
  imported("printf", version(libc, "GLIBC_2.34"));
  elf_link_need_walk walk{out_, &params_, 1, false};
  zaf_link_symtab_walk(table_, elf_link_collect_version_need, &walk);
  elf_verneed_rec *need = need_of(libc);
  ASSERT_NE(need, nullptr);

  const char *old[] = {"GLIBC_2.17", nullptr};
  zaf_elf_add_glibc_version_needs(&walk, old);
  EXPECT_EQ(need->aux_count, 1u);
  _zaf_elf_need_dt_relr_version(&walk);
  EXPECT_EQ(need->aux_count, 1u);

  const char *newer[] = {"GLIBC_2.36", "GLIBC_2.34", "GLIBC_2.17", "GLIBC_2.40", nullptr};
  zaf_elf_add_glibc_version_needs(&walk, newer);
  params_.pack_relative_relocs = 1;
  _zaf_elf_need_dt_relr_version(&walk);
  _zaf_elf_need_dt_relr_version(&walk);
  EXPECT_EQ(auxes(need), (decltype(auxes(nullptr)){
                             {"GLIBC_ABI_DT_RELR", 0, 4}, {"GLIBC_2.36", 0, 3}, {"GLIBC_2.34", 0, 2}}));
  EXPECT_EQ(walk.index, 4u);
  EXPECT_FALSE(walk.failed);

  // Without a "GLIBC_2." need, or without libc, nothing is added.
  start_with_script(ZAF_LINK_SHARED);
  zaf_file *other = library("libc.so.7");
  imported("f", version(other, "OTHER_1"));
  zaf_file *libz = library("libz.so.1");
  imported("g", version(libz, "GLIBC_2.1"));
  elf_link_need_walk none{out_, &params_, 1, false};
  zaf_link_symtab_walk(table_, elf_link_collect_version_need, &none);
  int lowest = INT_MAX;
  EXPECT_EQ(zaf_elf_add_glibc_version_need(&none, nullptr, "GLIBC_2.40", &lowest), nullptr);
  EXPECT_EQ(need_of(other)->aux_count, 1u);
  EXPECT_EQ(need_of(libz)->aux_count, 1u);
}

}  // namespace
