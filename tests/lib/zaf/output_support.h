// Writing output files through the library from tests: sections made from
// scratch, or copied with their contents and start address from an input
// file into an output of a named format.
#pragma once

#include <string>
#include <vector>

#include "lib/zaf/file_support.h"
#include "support/run.h"

namespace zt {

struct out_section {
  const char *name;
  uint32_t flags;
  uint64_t lma;
  std::string bytes;
  uint64_t vma = ~uint64_t{0};  // the LMA unless given
};

constexpr uint32_t loaded = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;

// A symbol of an output: in the section of that index among the output's
// sections, or in a static section.
struct out_symbol {
  enum : int { absolute = -1, common = -2, undefined = -3 };
  const char *name;
  int section;
  uint64_t value;
  uint32_t flags = ZAF_SYM_GLOBAL;
};

// Writes an object of the named format at path holding the sections; false
// (the library's error standing) when a step fails.  The sections' names
// must outlive the call.
inline bool write_output(const std::string &path, const char *target, const std::vector<out_section> &sections,
                         uint64_t start = 0, const std::vector<out_symbol> &symbols = {}) {
  zaf_file *out = zaf_open_output(path.c_str(), target);
  if (!out) return false;
  if (!zaf_declare_format(out, ZAF_FORMAT_OBJECT)) {
    (void)zaf_close_without_write(out);
    return false;
  }
  std::vector<zaf_sect *> made;
  for (const out_section &s : sections) {
    zaf_sect *section = zaf_new_section_flags(out, s.name, s.flags);
    if (!section || !zaf_section_assign_size(section, s.bytes.size())) {
      (void)zaf_close_without_write(out);
      return false;
    }
    section->lma = s.lma;
    section->vma = s.vma == ~uint64_t{0} ? s.lma : s.vma;
    made.push_back(section);
  }
  (void)zaf_set_entry_address(out, start);
  // The symbol table: the sections are their own output sections.
  std::vector<zaf_sym *> table;
  for (const out_symbol &o : symbols) {
    zaf_sym *symbol = out->target->new_symbol(out);
    if (!symbol) {
      (void)zaf_close_without_write(out);
      return false;
    }
    symbol->name = o.name;
    symbol->value = o.value;
    symbol->flags = o.flags;
    symbol->section = o.section >= 0                        ? made[static_cast<size_t>(o.section)]
                      : o.section == out_symbol::absolute ? &zaf_abs_section
                      : o.section == out_symbol::common   ? &zaf_com_section
                                                          : &zaf_und_section;
    if (o.section >= 0) symbol->section->output_section = symbol->section;
    table.push_back(symbol);
  }
  table.push_back(nullptr);
  if (!symbols.empty() && !zaf_install_symbols(out, table.data(), static_cast<uint32_t>(symbols.size()))) {
    (void)zaf_close_without_write(out);
    return false;
  }
  for (size_t i = 0; i < sections.size(); i++) {
    if ((sections[i].flags & ZAF_SECT_CONTENTS) &&
        !zaf_section_write_contents(out, made[i], sections[i].bytes.data(), 0, sections[i].bytes.size())) {
      (void)zaf_close_without_write(out);
      return false;
    }
  }
  return zaf_close_file(out);
}

// The sections of an object file as our reader gives them, contents
// included (empty for sections without contents), and its start address.
struct read_image {
  bool ok = false;
  std::vector<std::string> names;
  std::vector<out_section> sections;  // names point into names
  uint64_t start = 0;
  std::string target;  // the name of the format found
  // The symbol table: name, section name, address (value + section VMA) and
  // flags of each symbol in order.
  struct symbol {
    std::string name, section;
    uint64_t address;
    uint32_t flags;
    bool operator==(const symbol &) const = default;
  };
  std::vector<symbol> symbols;
};

inline read_image read_object(const std::string &path, const char *target) {
  read_image image;
  file_ptr in(zaf_open_input(path.c_str(), target));
  if (!in || !zaf_identify_format(in.get(), ZAF_FORMAT_OBJECT)) return image;
  image.names.reserve(in->section_count);
  for (zaf_sect *s = in->sections; s; s = s->next) {
    std::string bytes;
    if (s->flags & ZAF_SECT_CONTENTS) {
      unsigned char *contents = nullptr;
      if (!zaf_malloc_and_get_section(in.get(), s, &contents)) return image;
      bytes.assign(reinterpret_cast<char *>(contents), s->size);
      free(contents);
    }
    image.names.push_back(s->name);
    image.sections.push_back({nullptr, s->flags, s->lma, bytes, s->vma});
  }
  for (size_t i = 0; i < image.sections.size(); i++) image.sections[i].name = image.names[i].c_str();
  image.start = in->start_address;
  image.target = in->target->target_name;
  if (in->flags & ZAF_FILE_SYMBOLS) {
    long storage = in->target->symtab_size(in.get());
    if (storage <= 0) return image;
    std::vector<zaf_sym *> table(static_cast<size_t>(storage) / sizeof(zaf_sym *));
    long count = in->target->read_symbols(in.get(), table.data());
    if (count < 0) return image;
    for (long i = 0; i < count; i++) {
      const zaf_sym *s = table[static_cast<size_t>(i)];
      image.symbols.push_back({s->name, s->section->name, s->value + s->section->vma, s->flags});
    }
  }
  image.ok = true;
  return image;
}

// What a copy into another format does: every section of the input (only
// the loaded ones with loaded_only) with its flags (those the output format
// knows), addresses and contents, and the start address.
inline bool copy_object(const std::string &in_path, const std::string &out_path, const char *target,
                        bool loaded_only = false) {
  read_image image = read_object(in_path, nullptr);
  if (!image.ok) return false;
  if (loaded_only)
    std::erase_if(image.sections, [](const out_section &s) { return !(s.flags & ZAF_SECT_LOAD); });
  const zaf_target_ops *out_vec = zaf_find_target_by_name(target);
  if (!out_vec) return false;
  for (out_section &s : image.sections) s.flags &= out_vec->valid_section_flags;
  return write_output(out_path, target, image.sections, image.start);
}

// Writes a small image as target at path (code and data that are loaded,
// an allocated section without contents and one that is not loaded, start
// address 0x08000101) and checks that the loaded two read back with their
// addresses and bytes, and the start address.
inline void expect_image_round_trip(const std::string &path, const char *target) {
  const std::vector<out_section> sections = {
      {".text", loaded | ZAF_SECT_CODE, 0x08000000, pattern(300)},
      {".data", loaded | ZAF_SECT_DATA, 0x20000000, "0123456789abcdefghijklmnopqrstuvwxyz!"},
      {".bss", ZAF_SECT_ALLOC, 0x20001000, std::string(64, '\0')},
      {".comment", ZAF_SECT_CONTENTS, 0, "not loaded"},
  };
  ASSERT_TRUE(write_output(path, target, sections, 0x08000101));
  read_image image = read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.sections.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(image.sections[i].lma, sections[i].lma);
    EXPECT_EQ(image.sections[i].bytes, sections[i].bytes);
  }
  EXPECT_EQ(image.start, 0x08000101u);
}

// Copies the executable fixture image-le.elf into target at path and checks
// that its two loaded sections read back with their addresses and bytes,
// and its start address.
inline void expect_image_copy_reads_back(const std::string &path, const char *target) {
  ASSERT_TRUE(copy_object(fixture("image-le.elf"), path, target));
  read_image image = read_object(path, nullptr);
  ASSERT_TRUE(image.ok);
  ASSERT_EQ(image.sections.size(), 2u);
  EXPECT_EQ(image.sections[0].lma, 0x1000u);
  EXPECT_EQ(image.sections[0].bytes, "TEXT-0123456789abcdef");
  EXPECT_EQ(image.sections[1].lma, 0x1400u);
  EXPECT_EQ(image.sections[1].bytes, "DATA:xyz");
  EXPECT_EQ(image.start, read_object(fixture("image-le.elf"), nullptr).start);
}

// One of our programs run in the fixture directory.
inline run_result run_in_fixtures(const char *program, const std::vector<std::string> &args) {
  run_options opts;
  opts.cwd = fixture("");
  opts.argv0 = program;
  return run(bin(program), args, opts);
}

// A fixture whose scan fails with message (its path relative to the
// fixture directory, then the line and the text): size gives status 3,
// the message and "file format not recognized"; the recogniser of vec
// alone gives the same message (recorded in recorded_messages) and a bad
// value.
inline void expect_scan_fault(const zaf_target_ops &vec, const char *file, const char *message) {
  SCOPED_TRACE(file);
  run_result r = run_in_fixtures("size", {"-A", file});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, std::string("size: ") + message + "\nsize: " + file + ": file format not recognized\n");
  recorded_messages.clear();
  file_ptr opened(zaf_open_input(fixture(file).c_str(), vec.target_name));
  ASSERT_TRUE(opened);
  EXPECT_EQ(vec.recognise[ZAF_FORMAT_OBJECT](opened.get()), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(recorded_messages, std::vector<std::string>{fixture(message)});
}

}  // namespace zt
