// Building ELF32 format vectors and backend tables.  Every ELF32 vector
// starts from zaf_elf32_vector_ops (the operations the generic ELF32
// vectors use) and every backend table from zaf_elf32_backend_defaults (the
// generic ELF32 table); a processor backend then replaces what it does
// differently:
//
//   constinit const elf_backend_ops my_backend = [] {
//     elf_backend_ops b = zaf_elf32_backend_defaults;
//     b.elf_machine = 40;
//     return b;
//   }();
//   constinit const zaf_target_ops my_vec =
//       zaf_elf32_vector("my-little", ZAF_ORDER_LITTLE, 1, &my_big_vec, &my_backend);
#pragma once

#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/elf/elf-properties.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/targets.h"

// Slots whose operation lives in a unit not written yet keep the base's
// default, named in the comment.
inline constexpr zaf_target_ops zaf_elf32_vector_ops = [] {
  // The table is built in layers on a copy, and the last assignment to a slot wins. The whole
  // lambda runs at compile time, so each helper called here has to be usable in a constant
  // expression.
  zaf_target_ops v = zaf_with_archive_reading(zaf_default_vector_ops);
  // Runs before the single assignments, so a slot set both in this helper and by name below ends
  // up with the value below.
  zaf_elf_set_symbol_slots(v);
  // Only the object and core entries are replaced here; the array's other entries keep what the
  // steps above left in them.
  v.recognise[ZAF_FORMAT_OBJECT] = zaf_elf32_recognize_object;
  v.recognise[ZAF_FORMAT_CORE] = zaf_elf32_recognize_core;
  // zaf_elf_make_core_file calls back through this slot. A vector that needs a larger per-file
  // record can replace this entry alone, and its core files then get that record too.
  v.setup_empty[ZAF_FORMAT_OBJECT] = zaf_elf_prepare_object;
  v.setup_empty[ZAF_FORMAT_CORE] = zaf_elf_make_core_file;
  v.init_section = zaf_elf_init_new_section;
  v.copy_file_private = zaf_elf_copy_file_header_info;
  v.init_section_private = zaf_elf_init_section_copy;
  v.copy_section_private = zaf_elf_copy_section_info;
  v.copy_symbol_private = zaf_elf_copy_symbol_info;
  v.copy_header_private = zaf_elf_copy_segment_layout;
  // Both group operations ignore the file argument and read only the section's ELF data, so they
  // give a negative answer, false or null, when a section has none.
  v.in_group = zaf_elf_section_in_group;
  v.group_signature = zaf_elf_section_group_signature;
  v.release_memory = zaf_elf_release_cached_info;
  // The function behind this slot does nothing but raise an internal error, so no caller may ask
  // an ELF file for line records through it.
  v.line_numbers = _zaf_elf_get_lineno;
  v.nearest_line = zaf_elf_nearest_line;
  v.nearest_line_alt = zaf_elf_nearest_line_alt;
  v.symbol_line = zaf_elf_symbol_line;
  v.inlined_caller = zaf_elf_inlined_caller;
  v.set_machine = zaf_elf_set_machine;
  v.reloc_array_size = zaf_elf_reloc_bytes;
  v.read_relocs = zaf_elf_get_section_relocs;
  v.set_section_relocs = _zaf_generic_attach_relocs;
  v.reloc_desc_by_code = _zaf_generic_reloc_desc_for_code;
  v.merge_link_sections = _zaf_generic_skip_merge;
  // The link slots set here do not name add_link_symbols. The generic little and big vectors
  // assign it afterwards in generic_vector, with a version that rejects any input holding a
  // section flagged ZAF_SECT_RELOC.
  v.collect_garbage = zaf_elf_link_collect_garbage;
  v.match_section_flags = zaf_elf_match_section_flags;
  v.check_link_relocs = _zaf_elf_link_scan_relocs;
  v.hide_link_symbol = _zaf_elf_link_hide_sym;
  v.handle_duplicate_section = _zaf_elf_drop_duplicate_section;
  v.dyn_reloc_array_size = zaf_elf_dynamic_reloc_bytes;
  v.read_dyn_relocs = zaf_elf_get_dynamic_relocs;
  // The position matters: this helper can override anything assigned above it, while the write_out
  // entries below override the helper. Moving it may change which function a slot ends up with.
  zaf_elf_set_core_slots(v);
  v.write_out[ZAF_FORMAT_OBJECT] = zaf_elf_write_contents;
  v.write_out[ZAF_FORMAT_CORE] = zaf_elf_write_core_contents;
  v.write_section_data = zaf_elf_store_section_contents;
  v.header_bytes = zaf_elf_headers_size;
  v.on_close = zaf_elf_close_file;
  // The result is a constant that zaf_elf32_vector passes to zaf_make_vector for each vector it
  // builds. A slot changed here therefore changes for all of those vectors, except where one
  // replaces the slot itself.
  return v;
}();

// The generic ELF32 backend table.  Hooks whose operation lives in a unit
// not written yet are null, their eventual default named in the comment.
inline constexpr elf_backend_ops zaf_elf32_backend_defaults = {
    .arch_id = ZAF_ARCH_UNKNOWN,
    .elf_target_id = 44,
    .target_os = 0,
    .elf_machine = 0,
    .elf_osabi = 0,
    .max_page_size = 1,
    .min_page_size = 1,
    .common_page_size = 1,
    .legacy_load_align = 0,
    .dynamic_section_flags = 0x104103,
    .howto_from_rela = zaf_elf_unknown_howto_rela,
    .howto_from_rel = zaf_elf_unknown_howto_rel,
    .is_global_symbol = nullptr,
    .object_recognized = nullptr,
    .process_read_symbol = nullptr,
    .process_symbol_table = nullptr,
    .output_symbol_type = nullptr,
    .archive_symbol_lookup = _zaf_elf_archive_sym_find,
    .name_section_symbols = nullptr,
    .process_section_header = nullptr,
    .section_from_header = zaf_elf_build_section_from_header,
    .section_flags_from_header = nullptr,
    .special_section_lookup = zaf_elf_find_special_section,
    .section_from_phdr = zaf_elf_make_segment_section,
    .adjust_section_header = nullptr,
    .section_index_of_section = nullptr,
    .add_symbol_hook = nullptr,
    .output_symbol_hook = nullptr,
    .create_dynamic_sections = nullptr,
    .omit_section_dynsym = _zaf_elf_section_sym_not_dynamic,
    .relocs_compatible = _zaf_elf_same_target_relocs,
    .check_relocs = nullptr,
    .size_relative_relocs = nullptr,
    .finish_relative_relocs = nullptr,
    .post_add_symbols = nullptr,
    .notice_as_needed = _zaf_elf_pass_as_needed_notice,
    .adjust_dynamic_symbol = nullptr,
    .size_sections_early = nullptr,
    .size_dynamic_sections = nullptr,
    .init_index_sections = _zaf_generic_no_action,
    .relocate_section = nullptr,
    .finish_dynamic_symbol = nullptr,
    .finish_dynamic_sections = nullptr,
    .begin_write_processing = nullptr,
    .final_write_processing = zaf_elf_finish_output_header,
    .extra_program_header_count = nullptr,
    .modify_segment_map = nullptr,
    .modify_program_headers = zaf_elf_adjust_file_type,
    .gc_keep = _zaf_elf_gc_keep_listed,
    .gc_mark_dynamic_ref = _zaf_elf_gc_keep_dynamic_refs,
    .gc_mark_hook = _zaf_elf_gc_target_section,
    .gc_mark_extra_sections = _zaf_elf_gc_mark_extra,
    .init_file_header = zaf_elf_fill_file_header,
    .print_symbol_value = nullptr,
    .output_backend_local_symbols = nullptr,
    .output_backend_global_symbols = nullptr,
    .filter_import_library_symbols = nullptr,
    .copy_indirect_symbol = _zaf_elf_link_sym_copy_indirect,
    .hide_symbol = _zaf_elf_link_sym_force_local,
    .fixup_symbol = nullptr,
    .merge_symbol_visibility = nullptr,
    .dynamic_tag_name = nullptr,
    .emit_relocs = _zaf_elf_append_output_relocs,
    .update_relocs = nullptr,
    .count_additional_relocs = nullptr,
    .sort_output_relocs = nullptr,
    .read_prstatus_note = nullptr,
    .read_psinfo_note = nullptr,
    .write_core_note = nullptr,
    .section_flag_by_name = nullptr,
    .dynamic_reloc_class = zaf_elf_default_reloc_class,
    .discard_section_info = nullptr,
    .ignore_discarded_relocs = nullptr,
    .discarded_reloc_action = _zaf_elf_discarded_ref_action,
    .eh_frame_address_size = _zaf_elf_eh_frame_addr_size,
    .can_make_relative_eh_frame = _zaf_elf_eh_frame_allow_relative,
    .eh_frame_permission_2 = _zaf_elf_eh_frame_allow_relative,
    .eh_frame_suffix_names = 0,
    .encode_eh_address = _zaf_elf_eh_frame_default_encoding,
    .write_section = nullptr,
    .add_relr_version_need = _zaf_elf_need_dt_relr_version,
    .record_local_symbol_boundary = nullptr,
    .image_from_memory = zaf_elf32_image_from_memory,
    .core_find_build_id = zaf_elf32_core_scan_build_id,
    .plt_symbol_value = nullptr,
    .is_common_symbol = _zaf_elf_is_common_shndx,
    .common_section_index = _zaf_elf_common_shndx_value,
    .common_section = _zaf_elf_common_sect_default,
    .merge_symbol = nullptr,
    .symbol_in_hash_table = _zaf_elf_sym_enters_hash,
    .record_extended_hash_symbol = nullptr,
    .is_function_type = zaf_elf_is_func_type,
    .maybe_function_symbol = zaf_elf_function_size_at,
    .section_for_dynamic_tag = zaf_elf_section_for_dynamic_tag,
    .copy_special_section_fields = zaf_elf_copy_special_link_info,
    .error_reporter = _zaf_report_error,
    .plt_reloc_section_name = nullptr,
    .alt_machine_1 = 0,
    .alt_machine_2 = 0,
    .class_ops = &zaf_elf32_class_ops,
    .special_sections = nullptr,
    .got_header_size = 0,
    .got_entry_size = [](zaf_file *output, elf_link_sym *, zaf_file *, uint64_t) -> uint64_t {
      // The symbol, the input file and the last argument are ignored, so entry size depends on the
      // output file alone. A backend whose entries differ from symbol to symbol has to replace
      // this hook. The lambda captures nothing, which lets it convert to a plain function pointer.
      return _zaf_elf_got_entry_bytes(output);
    },
    .attr_vendor_name = nullptr,
    .attr_section_name = nullptr,
    .attr_arg_type = nullptr,
    .attr_kinds = nullptr,
    .attr_kind_count = 0,
    .attr_section_type = SHT_GNU_ATTRIBUTES,
    .attr_order = nullptr,
    .handle_unknown_attribute = nullptr,
    .parse_processor_property = nullptr,
    .merge_processor_property = nullptr,
    .setup_program_properties = zaf_elf_link_prepare_properties,
    .adjust_merged_properties = nullptr,
    .compact_eh_encoding = nullptr,
    .cant_unwind_opcode = nullptr,
    .symbol_section_index = nullptr,
    .section_from_header_secondary = zaf_elf_section_from_header_hook,
    .read_secondary_relocs = zaf_elf_read_secondary_relocs,
    .write_secondary_relocs = zaf_elf_write_secondary_relocs,
    .allow_phdr_outside_load = nullptr,
    .tls_end_rounding = 1,
    .stack_segment_align = 16,
    .string_table_flags = 0,
    .flags = 0x01184038,
};

// Ties the numeric flags word to its named bits, so changing either side alone stops the build.
// The PLT alignment is a shifted number, not a single flag: a backend that wants 4 there must
// clear the old 2 first, since OR-ing them gives 6. ELF_BACKEND_MMAP_SECTION_CONTENTS is not among
// the terms, so a backend keeping this word takes the ordinary read in elf_mmap_section_contents.
// Only the defaults are checked; a derived table that edits its flags is not.
static_assert(zaf_elf32_backend_defaults.flags ==
                  (ELF_BACKEND_MAY_USE_RELA | ELF_BACKEND_SECTIONS_USE_RELA | ELF_BACKEND_DYNAMIC_USES_RELA |
                   (2u << ELF_BACKEND_PLT_ALIGN_POWER_SHIFT) | ELF_BACKEND_GOT_SYMBOL | ELF_BACKEND_WANT_DYNBSS |
                   ELF_BACKEND_NO_STACK_NOTE_EXEC),
              "the generic flag word names exactly these bits");

// An ELF32 vector: the shared ELF32 operations, the fixed fields of every
// ELF vector, the name, byte order, rank, partner and backend table.
constexpr zaf_target_ops zaf_elf32_vector(const char *name, zaf_byte_order order, uint8_t rank,
                                          const zaf_target_ops *other, const elf_backend_ops *backend) {
  // Combines the shared operations with the fields that describe one format. One order argument
  // fills both byte-order fields, so data and headers cannot differ in a vector built here. A
  // lower rank is preferred in format detection: a processor vector passing 1 goes ahead of the
  // generic ones, which pass 2. The name limit of 15 leaves room for the closing '/' in the
  // 16-byte name field of an archive member header.
  zaf_target_ops v = zaf_make_vector(zaf_elf32_vector_ops, {
                                                               .target_name = name,
                                                               .format_flavour = ZAF_FLAVOUR_ELF,
                                                               .data_byte_order = order,
                                                               .header_byte_order = order,
                                                               .valid_object_flags = 0xcec1ff,
                                                               .valid_section_flags = 0x3c1a13f,
                                                               .archive_name_pad_char = '/',
                                                               .archive_name_limit = 15,
                                                               .match_rank = rank,
                                                           });
  // Only the address is stored. The little and big vectors point at each other, and the first is
  // initialised before the second is defined, so reading through other here would break their
  // constant initialisation.
  v.other_byte_order = other;
  // The table is referenced, not copied, so it must live as long as the vector. Vectors may share
  // one, as the two generic byte orders do.
  v.format_private = backend;
  // Returned by value, so a caller can still replace slots before the constant is formed, as
  // generic_vector does.
  return v;
}
