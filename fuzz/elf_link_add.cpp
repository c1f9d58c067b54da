// Adds the symbols of arbitrary bytes to an ELF link table beside a fixed
// object (tests/fixtures/out/link-fuzz-fixed.o: references, a common and
// weak definitions for the bytes to meet), on the ARM vectors.
// The first byte chooses how: bits 0-1 the kind of input (0 and 3 the bytes
// as an object or a shared library, 1 as the one member of an archive whose
// map offers the fixed object's names, 2 the bytes first and the fixed
// object after), bits 2-3 the output kind, bit 4 an as-needed library and
// relocation references noted, bit 5 the default imported version, bit 6
// alternate-machine warnings (the little-endian files then of a machine
// that takes ARM as its alternate), bit 7 commons kept as references.  The rest
// is the file.  The link then sizes its dynamic sections: exports, the
// version definitions (bit 5 also asks for the default one) and the needs
// on the libraries' versions, the stack flags and the tags.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "callback_file.h"
#include "link_fixture.h"
#include "support/alt_machine_vec.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/targets.h"

namespace {

fuzz::link_fixture *const fixture = fuzz::start_link_fixture("fuzz_elf_link_add", "fuzz_elf_link_add");
using file_ptr = fuzz::link_file_ptr;

void ignore_message(const char *, ...) {}

void use_alternate(zaf_file *file) {
  if (file->target == &zaf_elf32_littlearm_vec) file->target = &alt_machine::vec;
}

const zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.add_archive_member = [](zaf_link_params *, zaf_file *, const char *, zaf_file **) { return true; };
  c.multiple_definition = [](zaf_link_params *, zaf_link_sym *, zaf_file *, zaf_sect *, uint64_t) {};
  c.multiple_common = [](zaf_link_params *, zaf_link_sym *, zaf_file *, zaf_link_sym_kind, uint64_t) {};
  c.add_to_set = [](zaf_link_params *, zaf_link_sym *, zaf_reloc_code, zaf_file *, zaf_sect *, uint64_t) {};
  c.constructor = [](zaf_link_params *, bool, const char *, zaf_file *, zaf_sect *, uint64_t) {};
  c.warning = [](zaf_link_params *, const char *, const char *, zaf_file *, zaf_sect *, uint64_t) {};
  c.undefined_symbol = [](zaf_link_params *, const char *, zaf_file *, zaf_sect *, uint64_t, bool) {};
  c.notice = [](zaf_link_params *, zaf_link_sym *, zaf_link_sym *, zaf_file *, zaf_sect *, uint64_t, uint32_t) {
    return true;
  };
  c.error_message = ignore_message;
  c.info_message = ignore_message;
  c.map_message = ignore_message;
  return c;
}();

// An archive whose map offers the fixed object's names from its one member.
std::string archive_of(const uint8_t *data, size_t size) {
  static const char *const names[] = {"fuzz_ref", "fuzz_data", "fuzz_common", "fuzz_weak", "fixed"};
  std::string map;
  const uint32_t count = std::size(names);
  auto be32 = [](std::string &s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
  };
  std::string strings;
  for (const char *name : names) strings += std::string(name) + '\0';
  if (strings.size() % 2) strings += '\0';
  const uint32_t map_size = 4 + 4 * count + static_cast<uint32_t>(strings.size());
  const uint32_t member_at = 8 + 60 + map_size;
  be32(map, count);
  for (uint32_t i = 0; i < count; i++) be32(map, member_at);
  map += strings;
  auto header = [](const std::string &name, size_t length) {
    char h[61];
    snprintf(h, sizeof h, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0", "0", "0", "644", length);
    return std::string(h, 60);
  };
  std::string ar = "!<arch>\n" + header("/", map.size()) + map + header("m.o/", size);
  ar.append(reinterpret_cast<const char *>(data), size);
  if (size % 2) ar += '\n';
  return ar;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t how = data[0];
  const unsigned kind = how & 3;
  std::string bytes = kind == 1 ? archive_of(data + 1, size - 1)
                                : std::string(reinterpret_cast<const char *>(data + 1), size - 1);
  fuzz::input fixed_in = {reinterpret_cast<const uint8_t *>(fixture->fixed_bytes.data()),
                          fixture->fixed_bytes.size()};
  fuzz::input in = {reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
  file_ptr fixed(fuzz::open_input_file("link-fuzz-fixed.o", nullptr, &fixed_in, true));
  file_ptr input(fuzz::open_input_file("input", nullptr, &in, true));
  if (!fixed || !input || !zaf_identify_format(fixed.get(), ZAF_FORMAT_OBJECT)) return 0;
  if (!zaf_identify_format(input.get(), kind == 1 ? ZAF_FORMAT_ARCHIVE : ZAF_FORMAT_OBJECT)) return 0;
  fixed->linker_input = 1;
  input->linker_input = 1;
  const bool alternate = how & 0x40;
  if (alternate) {
    use_alternate(fixed.get());
    use_alternate(input.get());
  }
  file_ptr out(zaf_open_output(fixture->output_path.c_str(), "elf32-littlearm"));
  if (out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT)) {
    if (alternate) use_alternate(out.get());
    zaf_link_params params{};
    params.output = out.get();
    params.callbacks = &callbacks;
    params.output_kind = (how >> 2) & 3;
    params.note_non_plugin_refs = (how >> 4) & 1;
    params.default_imported_version = (how >> 5) & 1;
    params.warn_alternate_machine = (how >> 6) & 1;
    params.keep_common_as_refs = (how >> 7) & 1;
    params.default_version = (how >> 5) & 1;
    params.export_dynamic = (how >> 7) & 1;
    params.emit_sysv_hash = 1;
    params.emit_gnu_hash = 1;
    params.dynamic_undefined_weak = (how & 0x40) ? 1 : -1;
    params.no_note_means_execstack = (how >> 4) & 1;
    // The objects that take part in the link, in the order they are added.
    zaf_file *first = kind == 2 ? input.get() : fixed.get();
    zaf_file *second = kind == 2 ? fixed.get() : input.get();
    first->link_next = nullptr;
    second->link_next = nullptr;
    params.first_input = first;
    if (kind != 1) first->link_next = second;
    params.symtab = out->target->new_link_table(out.get());
    if (params.symtab) {
      if (how & 0x10) zaf_elf_set_dyn_lib_class(input.get(), ELF_DYN_LIB_AS_NEEDED);
      if (kind == 2) {
        (void)elf_link_add_object_symbols(input.get(), &params);
        (void)elf_link_add_object_symbols(fixed.get(), &params);
      } else {
        (void)elf_link_add_object_symbols(fixed.get(), &params);
        (void)elf_link_add_object_symbols(input.get(), &params);
      }
      elf_link_needed *needed = nullptr;
      (void)zaf_elf_read_needed_entries(input.get(), &needed);
      zaf_sect *interp = nullptr;
      const char *const filters[] = {"libaux.so", nullptr};
      const char *soname = params.output_kind == ZAF_LINK_SHARED ? "libfuzz.so" : nullptr;
      (void)zaf_elf_link_size_dynamic_sections(out.get(), soname, "/run", "libfilter.so", nullptr, nullptr, filters,
                                               &params, &interp);
    }
  }
  // The table refers to the inputs' sections: it goes first.
  out.reset();
  return 0;
}
