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
