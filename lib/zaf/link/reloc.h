// The relocation engine's internal interface: fields, storing values,
// clearing fields, the generic descriptors and the relocation and link
// defaults that format vectors put in their slots.
#pragma once

#include "zaf/libzaf.h"

// ---- Fields ------------------------------------------------------------------------------

// A field of desc->field_bytes bytes (0, 1, 2, 3, 4 or 8) in the file's data
// byte order; another size is an internal error.  Size 0 reads 0 and
// writes nothing.
[[nodiscard]] uint64_t read_reloc(zaf_file *file, const void *data, const zaf_reloc_desc *desc);
void write_reloc(zaf_file *file, uint64_t value, const zaf_reloc_desc *desc, void *data);
// Adds value (negated for a negating descriptor) to the field's read-mask
// bits and stores the sum's write-mask bits; no overflow check.
void _zaf_reloc_apply_field(zaf_file *file, void *data, const zaf_reloc_desc *desc, uint64_t value);

// Stores a final value in the field at location, with the descriptor's
// overflow check; the value is stored even when it overflows.
[[nodiscard]] zaf_reloc_status _zaf_relocate_contents(const zaf_reloc_desc *desc, zaf_file *file, uint64_t value,
                                                      unsigned char *location);
// Range check, pc-relative adjustment, then _zaf_relocate_contents at
// contents + offset (in addressable units).
[[nodiscard]] zaf_reloc_status _zaf_relocate_field_in_section(const zaf_reloc_desc *desc, zaf_file *file,
                                                              zaf_sect *section, unsigned char *contents,
                                                              uint64_t offset, uint64_t value, int64_t addend);
// Clears the field's write-mask bits at contents + octets (sets them to 1
// in ".debug_ranges").
zaf_reloc_status _zaf_zero_reloc_field(const zaf_reloc_desc *desc, zaf_file *file, zaf_sect *section,
                                       unsigned char *contents, uint64_t octets);
// Whether a field of the descriptor's size lies inside the section at
// octets.
[[nodiscard]] bool _zaf_reloc_offset_in_range(const zaf_reloc_desc *desc, zaf_file *file, zaf_sect *section,
                                              uint64_t octets);

// ---- Descriptors and slots -------------------------------------------------------------------

// A descriptor whose fields are all 0 but its name.
constexpr zaf_reloc_desc zaf_named_desc(const char *name) {
  zaf_reloc_desc d{};
  d.name = name;
  return d;
}

// Set elements ("VRT32") and relocations whose target was discarded
// ("unused").
extern const zaf_reloc_desc zaf_generic_ctor_desc;
extern const zaf_reloc_desc zaf_none_desc;

// reloc_desc_by_code of the generic ELF vectors: the set-element
// descriptor for ZAF_RELOC_CTOR in a file with 32-bit addresses, else null.
const zaf_reloc_desc *_zaf_generic_reloc_desc_for_code(zaf_file *file, zaf_reloc_code code);
// Slots of formats without relocations: ZAF_E_INVALID_OPERATION and null
// or -1.
const zaf_reloc_desc *_zaf_relocless_desc_for_code(zaf_file *file, zaf_reloc_code code);
const zaf_reloc_desc *_zaf_relocless_desc_for_name(zaf_file *file, const char *name);
long _zaf_relocless_read_dynamic_relocs(zaf_file *file, zaf_reloc_entry **relocs, zaf_sym **symbols);

// relocated_contents of the ELF and simple vectors: the order's input
// section read and relocated for the link; null on failure.
[[nodiscard]] unsigned char *_zaf_generic_relocated_contents(zaf_file *output, zaf_link_params *params,
                                                             zaf_link_order *order, unsigned char *buffer,
                                                             bool relocatable, zaf_sym **symbols);
// The per-section steps of the tool link of zaf_section_contents_relocated.
struct zaf_tool_link_save;
void _zaf_tool_link_save_section(zaf_file *file, zaf_sect *section, void *save_area);
void _zaf_tool_link_restore_section(zaf_file *file, zaf_sect *section, void *save_area);

// Link slots of formats without a link engine of their own.
bool _zaf_generic_relax_section(zaf_file *file, zaf_sect *section, zaf_link_params *params, bool *again);
bool _zaf_generic_skip_gc(zaf_file *output, zaf_link_params *params);
bool _zaf_generic_match_section_flags(zaf_link_params *params, zaf_section_flag_info *conditions,
                                      zaf_sect *section);
bool _zaf_generic_skip_merge(zaf_file *file, zaf_link_params *params);
// set_section_relocs of the ELF vectors.
void _zaf_generic_attach_relocs(zaf_file *file, zaf_sect *section, zaf_reloc_entry **relocs, unsigned count);

// Reports a relocation number the format does not know; false with
// ZAF_E_BAD_VALUE.
bool _zaf_report_unknown_reloc_type(zaf_file *file, zaf_sect *section, unsigned number);
