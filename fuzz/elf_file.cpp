// Arbitrary bytes opened as a file through caller callbacks, once with its
// size known and once without: detected as an object; when that succeeds,
// every section with contents is read whole, every section is asked for
// its group, the string tables are read at a few offsets, and the static
// and dynamic symbol tables are read, each symbol asked the format's
// symbol questions, and single symbols read through the local-symbol
// cache; every section's relocations are read and applied to a copy of its
// contents, and the dynamic relocations are read; each symbol is described
// with its version, synthetic PLT symbols are made, the attributes read at
// recognition are written out again and the private data is printed; the
// file is merged twice into an in-memory output of its own format (first
// and later input), and its program properties made into a link's note.  Bytes that are no object are tried as a core file: its sections
// are read and its core record asked.  The bytes are then opened once more
// by name, from a file with a descriptor, and examined the same way through
// the library's stream cache.  Messages are formatted and dropped; printed
// text goes to a sink.

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "callback_file.h"
#include "disk_file.h"
#include "quiet_messages.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-properties.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// Where printed descriptions go.
FILE *sink() {
  static FILE *stream = fopen("/dev/null", "w");
  return stream;
}

// The static or dynamic symbol table in a heap array (null when there is
// none) and its count.
zaf_sym **symbol_table(zaf_file *file, bool dynamic, long *count) {
  const zaf_target_ops *t = file->target;
  *count = -1;
  long bytes = dynamic ? t->dyn_symtab_size(file) : t->symtab_size(file);
  if (bytes <= 0) return nullptr;
  auto **symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
  if (symbols) *count = dynamic ? t->read_dyn_symbols(file, symbols) : t->read_symbols(file, symbols);
  return symbols;
}

void read_symbols(zaf_file *file, bool dynamic) {
  const zaf_target_ops *t = file->target;
  long count;
  zaf_sym **symbols = symbol_table(file, dynamic, &count);
  if (!symbols) return;
  const elf_backend_ops *backend = t->format_flavour == ZAF_FLAVOUR_ELF ? zaf_elf_backend(file) : nullptr;
  for (long i = 0; i < count; i++) {
    zaf_sym_summary summary;
    (void)zaf_symbol_summary(symbols[i], &summary);
    (void)t->is_special_symbol(file, symbols[i]);
    (void)zaf_symbol_is_local_label(file, symbols[i]);
    uint64_t offset;
    if (backend && backend->maybe_function_symbol)
      (void)backend->maybe_function_symbol(symbols[i], symbols[i]->section, &offset);
    bool hidden;
    (void)t->symbol_version_text(file, symbols[i], true, &hidden);
    if (sink()) t->describe_symbol(file, sink(), symbols[i], 2);
  }
  if (dynamic && count > 0) {
    zaf_sym *made = nullptr;
    (void)t->make_synthetic_symbols(file, 0, nullptr, count, symbols, &made);
    free(made);
  }
  free(symbols);

  // Single symbols through the local-symbol cache, in and past the table.
  if (!dynamic && backend) {
    elf_sym_cache cache{};
    for (uint64_t index : {uint64_t{0}, uint64_t{1}, uint64_t{33}, static_cast<uint64_t>(count)})
      (void)zaf_elf_cached_local_symbol(&cache, file, index);
  }
}

// Every section's relocations applied to a copy of its contents, then the
// dynamic relocations read.
void relocate(zaf_file *file) {
  long count;
  zaf_sym **symbols = symbol_table(file, false, &count);
  for (zaf_sect *section = file->sections; section; section = section->next) {
    long bytes = zaf_reloc_storage_bound(file, section);
    if (bytes <= 0) continue;
    auto **relocs = static_cast<zaf_reloc_entry **>(malloc(static_cast<size_t>(bytes)));
    long n = relocs ? zaf_read_section_relocs(file, section, relocs, symbols) : -1;
    unsigned char *contents = nullptr;
    if (n > 0 && (section->flags & ZAF_SECT_CONTENTS) && zaf_malloc_and_get_section(file, section, &contents) &&
        contents) {
      for (long i = 0; i < n; i++) {
        char *message = nullptr;
        (void)zaf_reloc_entry_apply(file, relocs[i], contents, section, nullptr, &message);
      }
    }
    free(contents);
    free(relocs);
  }

  zaf_sym **dynamic_symbols = symbol_table(file, true, &count);
  long bytes = file->target->dyn_reloc_array_size(file);
  if (bytes > 0) {
    auto **relocs = static_cast<zaf_reloc_entry **>(malloc(static_cast<size_t>(bytes)));
    if (relocs) (void)file->target->read_dyn_relocs(file, relocs, dynamic_symbols);
    free(relocs);
  }
  free(dynamic_symbols);
  free(symbols);
}

// The attributes read from the file written as an output section would be.
void write_attributes(zaf_file *file) {
  uint64_t size = zaf_elf_obj_attr_size(file);
  if (size == 0) return;
  auto *bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
  if (bytes) zaf_elf_set_obj_attr_contents(file, bytes, size);
  free(bytes);
}

// The file as the only input of a link: its attributes and flags merged as
// the first and as a later input, then its program properties prepared.
void link_into_output(zaf_file *file) {
  zaf_file *out = zaf_create("out.o", file);
  if (out && zaf_make_writable(out)) {
    zaf_link_params params{};
    params.output = out;
    params.first_input = file;
    params.indirect_extern_access = -1;
    params.stack_size = 0x100;
    (void)file->target->merge_file_private(file, &params);
    (void)file->target->merge_file_private(file, &params);
    (void)zaf_elf_link_prepare_properties(&params);
  }
  if (out) (void)zaf_close_without_write(out);
}

// The stored contents of a section.  A text-record format spreads a few
// records over as many bytes as their addresses span: a section of more
// than 64 MiB is read at its two ends only, as a reader walking it would
// start.
void read_contents(zaf_file *file, zaf_sect *section) {
  if (!(section->flags & ZAF_SECT_CONTENTS)) return;
  constexpr uint64_t whole_limit = uint64_t{64} << 20, window = 4096;
  if (section->size <= whole_limit) {
    unsigned char *contents = nullptr;
    if (zaf_malloc_and_get_section(file, section, &contents)) free(contents);
    return;
  }
  static unsigned char buffer[window];
  (void)file->target->read_section_data(file, section, buffer, 0, window);
  (void)file->target->read_section_data(file, section, buffer, section->size - window, window);
}

void walk(zaf_file *file) {
  for (zaf_sect *section = file->sections; section; section = section->next) {
    (void)file->target->in_group(file, section);
    (void)file->target->group_signature(file, section);
    // A section without contents reads as its size in zeros: only the
    // stored ones are read.
    read_contents(file, section);
    if (file->target->format_flavour != ZAF_FLAVOUR_ELF) continue;
    // Strings of every string table, by offsets taken from the contents.
    const elf_sect_data *data = zaf_elf_section_data(section);
    if (data->header.type == SHT_STRTAB) {
      for (uint32_t offset : {0u, 1u, static_cast<uint32_t>(section->size / 2), static_cast<uint32_t>(section->size)})
        (void)zaf_elf_string_at(file, data->elf_index, offset);
    }
  }
  read_symbols(file, false);
  read_symbols(file, true);
  relocate(file);
  if (file->target->format_flavour == ZAF_FLAVOUR_ELF) write_attributes(file);
  if (sink()) (void)file->target->dump_private_info(file, sink());
  if (file->target->format_flavour == ZAF_FLAVOUR_ELF) link_into_output(file);
}

void walk_core(zaf_file *file) {
  for (zaf_sect *section = file->sections; section; section = section->next) read_contents(file, section);
  (void)zaf_core_command(file);
  (void)zaf_core_signal(file);
  (void)zaf_core_pid(file);
  if (sink()) (void)file->target->dump_private_info(file, sink());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();

  auto examine = [](zaf_file *file) {
    if (zaf_identify_format(file, ZAF_FORMAT_OBJECT))
      walk(file);
    else if (zaf_identify_format(file, ZAF_FORMAT_CORE))
      walk_core(file);
    (void)zaf_close_without_write(file);
  };
  fuzz::input in = {data, size};
  for (bool known_size : {true, false}) {
    zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, known_size);
    if (!file) abort();
    examine(file);
  }
  // Once more as a file opened by name, read through the stream cache.
  if (const char *path = fuzz::disk_copy(data, size))
    if (zaf_file *file = zaf_open_input(path, nullptr)) examine(file);
  return 0;
}
