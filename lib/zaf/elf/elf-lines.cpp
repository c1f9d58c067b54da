// ELF line information: the nearest-line, symbol-line and inlined-caller
// slots of the ELF vectors, which ask DWARF 2-5, DWARF 1, stabs and the
// symbol table in turn; the set-machine slot; and the release of every
// cached debug-information state.
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

// ---- The adapters -----------------------------------------------------------------------------

bool zaf_elf_nearest_line_alt(zaf_file *file, const char *alt_debug_path, zaf_sym **symbols, zaf_sect *section,
                              uint64_t offset, const char **file_name, const char **function, unsigned *line,
                              unsigned *discriminator) {
  elf_file_data *data = zaf_elf_data(file);
  if (_zaf_dwarf2_locate_line_ext(file, alt_debug_path, symbols, nullptr, section, offset, file_name, function,
                                  line, discriminator, dwarf2_debug_section_names, &data->dwarf2_state) != 0)
    return true;

  if (_zaf_dwarf1_locate_line(file, symbols, section, offset, file_name, function, line)) {
    if (!*function)
      (void)_zaf_elf_symtab_function_at(file, symbols, section, offset, *file_name ? nullptr : file_name, function);
    return true;
  }

  // A stabs index that cannot be built leaves the symbol table to answer,
  // as when stabs found nothing.
  bool found = false;
  if (_zaf_stab_locate_line(file, symbols, section, offset, &found, file_name, function, line, &data->stabs_state) &&
      found && (*function || *line != 0))
    return true;

  if (!symbols) return false;
  if (!_zaf_elf_symtab_function_at(file, symbols, section, offset, file_name, function)) return false;
  *line = 0;
  return true;
}

bool zaf_elf_nearest_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                          const char **file_name, const char **function, unsigned *line, unsigned *discriminator) {
  return zaf_elf_nearest_line_alt(file, nullptr, symbols, section, offset, file_name, function, line,
                                  discriminator);
}

bool zaf_elf_symbol_line(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, const char **file_name,
                         unsigned *line) {
  const char *function = nullptr;
  return _zaf_dwarf2_locate_line(file, symbols, symbol, nullptr, 0, file_name, &function, line, nullptr,
                                 dwarf2_debug_section_names, &zaf_elf_data(file)->dwarf2_state) != 0;
}

bool zaf_elf_inlined_caller(zaf_file *file, const char **file_name, const char **function, unsigned *line) {
  return _zaf_dwarf2_next_inline_caller(file, file_name, function, line, &zaf_elf_data(file)->dwarf2_state);
}

bool zaf_elf_set_machine(zaf_file *file, zaf_arch arch, uint64_t machine) {
  uint32_t own = zaf_elf_backend(file)->arch_id;
  if (own != ZAF_ARCH_UNKNOWN && arch != ZAF_ARCH_UNKNOWN && arch != own) return false;
  return _zaf_generic_set_arch_mach(file, arch, machine);
}

bool zaf_elf_release_cached_info(zaf_file *file) {
  if ((file->format == ZAF_FORMAT_OBJECT || file->format == ZAF_FORMAT_CORE) && file->format_data) {
    elf_file_data *data = zaf_elf_data(file);
    if (data->output) {
      zaf_elf_strpool_free(data->output->section_names);
      data->output->section_names = nullptr;
    }
    // Most files never had their debugging information read.
    if (data->dwarf2_state) _zaf_dwarf2_release_reader(file, &data->dwarf2_state);
    if (data->dwarf1_state) _zaf_dwarf1_release_reader(file, &data->dwarf1_state);
    if (data->stabs_state) _zaf_stab_release_index(file, &data->stabs_state);
    if (data->func_cache) _zaf_elf_symtab_func_index_free(data);
    // The symbol table's cached contents (the local symbols a link kept)
    // are arena blocks: they go with the file's memory.
    data->symtab_header.contents = nullptr;
    data->link_symbols = nullptr;
    data->link_symbols_tried = false;
  }
  return _zaf_file_drop_memory(file);
}
