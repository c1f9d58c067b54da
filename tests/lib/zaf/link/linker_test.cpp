// The symbols of a link input: read once into the file, the same table on
// every later call.
#include <gtest/gtest.h>

#include "lib/zaf/elf/elf_support.h"

namespace {

using LinkInputTest = zt::symbol_test;

TEST_F(LinkInputTest, SymbolsAreReadOnceIntoTheFile) {
  for (const char *name : {"demo-le.o", "demo-be.elf"}) {
    SCOPED_TRACE(name);
    zaf_file *file = open_image(zt::fixture_bytes(name));
    ASSERT_NE(file, nullptr);
    long count = read_symbols(file);
    ASSERT_GT(count, 0);
    ASSERT_TRUE(zaf_link_load_input_syms(file));
    EXPECT_EQ(file->symbol_count, static_cast<uint32_t>(count));
    zaf_sym **table = file->symbols;
    ASSERT_NE(table, nullptr);
    for (long i = 0; i < count; i++) EXPECT_STREQ(table[i]->name, symbols[i]->name);
    ASSERT_TRUE(zaf_link_load_input_syms(file));
    EXPECT_EQ(file->symbols, table);
  }
}

TEST_F(LinkInputTest, AFileWithoutASymbolTable) {
  zt::elf32_builder b;
  b.add(".text", 1, 6, "\x1e\xff\x2f\xe1", 0, 0, 4);
  zaf_file *file = open_image(b.build());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(zaf_link_load_input_syms(file), file->target->symtab_size(file) >= 0);
}

}  // namespace

namespace {

using LinkTableTest = zt::symbol_test;

TEST_F(LinkTableTest, AGenericTableHangsFromItsOutputUntilFreed) {
  zaf_file *file = open_image(zt::fixture_bytes("demo-le.o"));
  ASSERT_NE(file, nullptr);
  zaf_link_symtab *table = _zaf_generic_link_symtab_new(file);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(file->link_symtab, table);
  EXPECT_EQ(file->linker_output, 1u);
  EXPECT_EQ(table->kind, 0u);
  EXPECT_EQ(table->free_fn, _zaf_link_symtab_free);
  // Entries start cleared.
  auto *entry = static_cast<zaf_generic_link_sym *>(zaf_strhash_lookup(table, "sym", true, true));
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->key, "sym");
  EXPECT_EQ(entry->type, 0u);
  EXPECT_EQ(entry->flags, 0u);
  EXPECT_EQ(entry->undef_next, nullptr);
  EXPECT_EQ(entry->written, 0u);
  EXPECT_EQ(entry->symbol, nullptr);
  // One table per output.
  EXPECT_EQ(_zaf_generic_link_symtab_new(file), nullptr);
  EXPECT_EQ(file->link_symtab, table);
  _zaf_link_symtab_free(file);
  EXPECT_EQ(file->link_symtab, nullptr);
  EXPECT_EQ(file->linker_output, 0u);
}

}  // namespace
