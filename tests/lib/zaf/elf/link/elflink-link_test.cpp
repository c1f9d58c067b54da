// Whole links with the ELF link table: objects, a shared library and an
// archive on the ARM vectors (in process and by the test driver),
// generic ELF inputs through the generic final link, and program
// properties merged after intake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/zaf/link/link_inputs.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/link_steps.h"
#include "support/run.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-properties.h"
#include "zaf/elf/link/elflink.h"

namespace {

uint8_t kind_of(const elf_link_sym *entry) { return static_cast<const zaf_link_sym *>(entry)->type; }

class ElfLinkLink : public zt::whole_link_test {
 protected:
  // The inputs opened (objects or archives).
  bool open_inputs(const std::vector<std::string> &names) {
    return zt::open_link_inputs(names, inputs, files);
  }
  // An ARM output.
  bool open_output(const char *vector = "elf32-littlearm") {
    out.reset(zaf_open_output((dir.path() + "/out").c_str(), vector));
    if (!out || !zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) return false;
    return true;
  }
  bool link(link_steps::settings how = {}) {
    how.exit_on_fatal = false;
    return link_steps::link(out.get(), files, how, session);
  }
  // The link with the libraries' default version definitions made.
  bool link_with_default_version() {
    link_steps::settings how;
    how.exit_on_fatal = false;
    how.default_imported_version = true;
    return link_steps::link(out.get(), files, how, session);
  }
  elf_link_symtab *table() { return zaf_elf_link_table(&session.params); }
  // The entry of a name, indirect ones followed.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table(), name, false, false, true));
  }
  zt::run_result driver(std::vector<std::string> args) { return zt::run(ZAF_TEST_DRIVER, args); }

};

// The same links in either byte order: the fixture named base, or its
// big-endian twin (base-be.o for base.o), and the output's vector.
class ElfLinkLinkBoth : public ElfLinkLink, public testing::WithParamInterface<bool> {
 protected:
  static std::string named(const std::string &base) {
    if (!GetParam()) return base;
    const size_t dot = base.rfind('.');
    return base.substr(0, dot) + "-be" + base.substr(dot);
  }
  static const char *vector() { return GetParam() ? "elf32-bigarm" : "elf32-littlearm"; }
};

INSTANTIATE_TEST_SUITE_P(ByteOrders, ElfLinkLinkBoth, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Big" : "Little"; });

// An object, a shared library and an archive: the library is kept under
// its soname and holds nothing of the dynamic sections, which the object
// holds; the member that defines arc_func is pulled in; the references to
// the library resolve to its versioned definitions, which the executable
// then defines itself: the function at its PLT entry, the variable at its
// copy.
TEST_P(ElfLinkLinkBoth, ObjectsLibrariesAndArchivesMeetInOneTable) {
  ASSERT_TRUE(open_inputs({named("e2e-main.o"), named("e2e-lib.so"), named("e2e-arc.a")}));
  ASSERT_TRUE(open_output(vector()));
  EXPECT_TRUE(link()) << testing::PrintToString(session.messages);
  elf_link_symtab *t = table();
  ASSERT_NE(t, nullptr);
  zaf_file *lib = files[1];
  ASSERT_NE(t->loaded, nullptr);
  EXPECT_EQ(t->loaded->file, lib);
  EXPECT_EQ(t->loaded->next, nullptr);
  EXPECT_STREQ(zaf_elf_data(lib)->needed_name, "libe2e.so.1");
  EXPECT_TRUE(t->dynamic_sections_created);
  EXPECT_EQ(t->dynobj, files[0]);

  struct row {
    const char *name;
    const char *key;    // of the entry found
    uint8_t flags0;     // reference and definition flags it has at least
    const char *owner;    // the defining file (main: e2e-main.o or its twin)
    const char *section;  // and section
  } rows[] = {
      {"lib_func", "lib_func@@V1", ELF_LINK_DEF_DYNAMIC, "main", ".plt"},
      {"lib_data", "lib_data@@V1", ELF_LINK_DEF_DYNAMIC, "main", ".dynbss"},
      {"arc_func", "arc_func", ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK, "e2e-arc.o",
       ".text"},
      {"main_func", "main_func", ELF_LINK_DEF_REGULAR, "main", ".text"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_sym *e = entry(r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kind_of(e), ZAF_LINK_ENTRY_DEFINED);
    EXPECT_STREQ(e->key, r.key);
    EXPECT_EQ(e->elf_flags[0] & r.flags0, r.flags0);
    ASSERT_NE(e->u.def.section, nullptr);
    ASSERT_NE(e->u.def.section->owner, nullptr);
    const std::string owner = e->u.def.section->owner->path;
    const std::string want = strcmp(r.owner, "main") == 0 ? named("e2e-main.o") : r.owner;
    EXPECT_EQ(owner.substr(owner.size() - std::min(owner.size(), want.size())), want);
    EXPECT_STREQ(e->u.def.section->name, r.section);
  }
  // The object's references stay on the bare names, made indirect to the
  // library's default versions; a hidden version is entered only under
  // its own name.
  for (const char *name : {"lib_func", "lib_data"}) {
    auto *bare = static_cast<elf_link_sym *>(zaf_link_sym_find(t, name, false, false, false));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(kind_of(bare), ZAF_LINK_ENTRY_INDIRECT) << name;
    EXPECT_NE(bare->elf_flags[0] & ELF_LINK_REF_REGULAR, 0) << name;
  }
  EXPECT_NE(entry("lib_old@V0"), nullptr);
  EXPECT_EQ(entry("lib_old"), nullptr);
}

// Asked for, a library's version definitions end with a default one named
// by the name that intake gave the library (its soname).
TEST_P(ElfLinkLinkBoth, ImportedLibrariesGetADefaultVersionNamedBySoname) {
  ASSERT_TRUE(open_inputs({named("e2e-main.o"), named("e2e-lib.so"), named("e2e-arc.a")}));
  ASSERT_TRUE(open_output(vector()));
  ASSERT_TRUE(link_with_default_version()) << testing::PrintToString(session.messages);
  const elf_file_data *data = zaf_elf_data(files[1]);
  ASSERT_EQ(data->verdef_count, 4u);  // the base, V0, V1 and the default
  const elf_verdef_rec &def = data->verdefs[3];
  EXPECT_STREQ(def.name, "libe2e.so.1");
  EXPECT_EQ(def.index, 4u);
  EXPECT_EQ(def.flags, 1u);
  ASSERT_NE(def.aux, nullptr);
  EXPECT_STREQ(def.aux->name, "libe2e.so.1");
}

// The same link by the test driver writes an ELF output whose symbols are
// the objects' definitions.
TEST_P(ElfLinkLinkBoth, TheDriverLinksOnTheArmVectors) {
  const std::string out_path = dir.path() + "/linked.o";
  zt::run_result r = driver({"link", "-O", vector(), "-o", out_path, zt::fixture(named("e2e-main.o")),
                             zt::fixture(named("e2e-lib.so")), zt::fixture(named("e2e-arc.a"))});
  ASSERT_EQ(r.status, 0) << r.err;
  r = driver({"dump", out_path});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {"symbol main_func value 0x0 flags 0xa section .text",
                           "symbol arc_func value 0x3c flags 0xa section .text"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  // An undefined name fails the link.
  r = driver({"link", "-O", vector(), "-o", out_path, zt::fixture(named("e2e-main.o")),
              zt::fixture(named("e2e-arc.a"))});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("undefined reference to `lib_func'"), std::string::npos) << r.err;
}

// A generic ELF object (an unknown machine) links through the generic
// final link; one with relocations is refused.
TEST_F(ElfLinkLink, GenericElfObjectsLinkUnlessTheyHaveRelocations) {
  for (bool with_relocs : {false, true}) {
    SCOPED_TRACE(with_relocs);
    zt::elf32_builder b(false, 1, 0x1234);
    const uint32_t text = b.add(".text", 1, 6, std::string(8, '\0'), 0, 0, 4);
    // Symbols: null, the section, global function gen_f at 4 in .text.
    std::string symbols(16, '\0');
    symbols += b.u32(0) + b.u32(0) + b.u32(0) + std::string{3, 0} + b.u16(text);
    symbols += b.u32(1) + b.u32(4) + b.u32(0) + std::string{0x12, 0} + b.u16(text);
    const uint32_t strtab = b.add(".strtab", 3, 0, std::string("\0gen_f\0", 7));
    const uint32_t symtab = b.add(".symtab", 2, 0, symbols, strtab, 2, 4, 16);
    if (with_relocs) b.add(".rel.text", 9, 0, b.u32(0) + b.u32((2u << 8) | 2), symtab, text, 4, 8);
    const std::string path = dir.path() + "/gen.o";
    std::ofstream(path, std::ios::binary) << b.build();
    const std::string out_path = dir.path() + "/gen.out";
    zt::run_result r = driver({"link", "-O", "elf32-little", "-o", out_path, path});
    if (with_relocs) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(path + ": relocations in generic ELF (EM: 4660)"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("file in wrong format"), std::string::npos) << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    r = driver({"dump", out_path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("file elf32-little ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("symbol gen_f value 0x4 flags 0xa section .text"), std::string::npos) << r.out;
  }
}

// prop-a.o and prop-b.o: after intake one merged note is left in the
// chosen input, and the table holds where the 0xb0008000 value lies in it.
TEST_F(ElfLinkLink, PropertiesMergeIntoTheChosenInput) {
  ASSERT_TRUE(open_inputs({"prop-a.o", "prop-b.o"}));
  ASSERT_TRUE(open_output());
  session.params.symtab = nullptr;
  zaf_link_params &params = session.params;
  link_steps::current = &session;
  params = {};
  params.output = out.get();
  params.callbacks = &link_steps::callbacks;
  params.first_input = files[0];
  files[0]->link_next = files[1];
  params.symtab = out->target->new_link_table(out.get());
  ASSERT_NE(table(), nullptr);
  for (zaf_file *f : files) ASSERT_TRUE(f->target->add_link_symbols(f, &params));
  EXPECT_EQ(zaf_elf_link_prepare_properties(&params), files[0]);
  EXPECT_EQ(zaf_find_section(files[1], ".note.gnu.property")->output_section, &zaf_abs_section);
  zaf_sect *note = zaf_find_section(files[0], ".note.gnu.property");
  ASSERT_NE(note, nullptr);
  ASSERT_NE(note->contents, nullptr);
  // {1, 4, 0x10000}, {2, 0}, {0xb0000001, 4, 1}, then {0xb0008000, 4, 0}.
  const uint64_t at = 16 + 12 + 8 + 12 + 8;
  ASSERT_LE(at + 4, note->size);
  EXPECT_EQ(table()->needed_property, note->contents + at);
  EXPECT_EQ(zt::get_u32(std::string(reinterpret_cast<char *>(note->contents), note->size), at - 8, false),
            0xb0008000u);
}

}  // namespace
