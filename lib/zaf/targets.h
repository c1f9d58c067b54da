// Building format vectors: the header row of a vector, the shared base whose
// slots hold the operations that formats without their own use, and the
// vectors of the target list.
//
// A vector is made from a base and its row, then the slots its format
// replaces are assigned, all in a constant expression:
//
//   constinit const zaf_target_ops my_vec = [] {
//     zaf_target_ops v = zaf_make_vector(zaf_default_vector_ops, {.target_name = "my", ...});
//     v.recognise[ZAF_FORMAT_OBJECT] = my_recognise;
//     return v;
//   }();
#pragma once

#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

// Field designators out of declaration order are refused: a slot given in
// the wrong place does not compile.
#pragma clang diagnostic error "-Wreorder-init-list"

// The data fields at the head of a vector, in the same order.
struct zaf_vector_header {
  const char *target_name;
  zaf_flavour format_flavour;
  zaf_byte_order data_byte_order;
  zaf_byte_order header_byte_order;
  uint32_t valid_object_flags;
  uint32_t valid_section_flags;
  char symbol_prefix_char = 0;
  char archive_name_pad_char;
  uint8_t archive_name_limit;
  uint8_t match_rank;
  bool keep_section_symbols = true;
};

// The nine accessors of a byte order; a vector whose order is unknown uses
// the big-endian set.
constexpr const zaf_byte_order_set &zaf_accessors_for(zaf_byte_order order) {
  return order == ZAF_ORDER_LITTLE ? zaf_little_endian_set : zaf_big_endian_set;
}

// base with row's data fields and the accessors of row's byte orders.
constexpr zaf_target_ops zaf_make_vector(const zaf_target_ops &base, const zaf_vector_header &row) {
  zaf_target_ops v = base;
  v.target_name = row.target_name;
  v.format_flavour = row.format_flavour;
  v.data_byte_order = row.data_byte_order;
  v.header_byte_order = row.header_byte_order;
  v.valid_object_flags = row.valid_object_flags;
  v.valid_section_flags = row.valid_section_flags;
  v.symbol_prefix_char = row.symbol_prefix_char;
  v.archive_name_pad_char = row.archive_name_pad_char;
  v.archive_name_limit = row.archive_name_limit;
  v.match_rank = row.match_rank;
  v.keep_section_symbols = row.keep_section_symbols;
  const zaf_byte_order_set &data = zaf_accessors_for(row.data_byte_order);
  v.read_u64 = data.read_u64;
  v.read_s64 = data.read_s64;
  v.write_64 = data.write_64;
  v.read_u32 = data.read_u32;
  v.read_s32 = data.read_s32;
  v.write_32 = data.write_32;
  v.read_u16 = data.read_u16;
  v.read_s16 = data.read_s16;
  v.write_16 = data.write_16;
  const zaf_byte_order_set &header = zaf_accessors_for(row.header_byte_order);
  v.hdr_read_u64 = header.read_u64;
  v.hdr_read_s64 = header.read_s64;
  v.hdr_write_64 = header.write_64;
  v.hdr_read_u32 = header.read_u32;
  v.hdr_read_s32 = header.read_s32;
  v.hdr_write_32 = header.write_32;
  v.hdr_read_u16 = header.read_u16;
  v.hdr_read_s16 = header.read_s16;
  v.hdr_write_16 = header.write_16;
  return v;
}

// Every slot holds the operation that formats without their own use (the
// simple formats' defaults); the data fields are left to the row.  Slots
// whose operation lives in a unit not written yet hold the least that works
// until then, named in the comment: a refusal (ZAF_E_INVALID_OPERATION) or
// the operation's constant answer.
inline constexpr zaf_target_ops zaf_default_vector_ops = {
    .target_name = nullptr,
    .format_flavour = ZAF_FLAVOUR_UNKNOWN,
    .data_byte_order = ZAF_ORDER_UNKNOWN,
    .header_byte_order = ZAF_ORDER_UNKNOWN,
    .valid_object_flags = 0,
    .valid_section_flags = 0,
    .symbol_prefix_char = 0,
    .archive_name_pad_char = ' ',
    .archive_name_limit = 16,
    .match_rank = 0,
    .keep_section_symbols = true,
    .read_u64 = zaf_load_be64,
    .read_s64 = zaf_load_be64_signed,
    .write_64 = zaf_store_be64,
    .read_u32 = zaf_load_be32,
    .read_s32 = zaf_load_be32_signed,
    .write_32 = zaf_store_be32,
    .read_u16 = zaf_load_be16,
    .read_s16 = zaf_load_be16_signed,
    .write_16 = zaf_store_be16,
    .hdr_read_u64 = zaf_load_be64,
    .hdr_read_s64 = zaf_load_be64_signed,
    .hdr_write_64 = zaf_store_be64,
    .hdr_read_u32 = zaf_load_be32,
    .hdr_read_s32 = zaf_load_be32_signed,
    .hdr_write_32 = zaf_store_be32,
    .hdr_read_u16 = zaf_load_be16,
    .hdr_read_s16 = zaf_load_be16_signed,
    .hdr_write_16 = zaf_store_be16,
    .recognise = {_zaf_generic_wrong_format, _zaf_generic_wrong_format, _zaf_generic_wrong_format,
                  _zaf_generic_wrong_format},
    .setup_empty = {_zaf_generic_unsupported_false, _zaf_generic_unsupported_false,
                    _zaf_generic_unsupported_false, _zaf_generic_unsupported_false},
    .write_out = {_zaf_generic_unsupported_false, _zaf_generic_unsupported_false,
                  _zaf_generic_unsupported_false, _zaf_generic_unsupported_false},
    // 35-46
    .on_close = _zaf_generic_on_close,
    .release_memory = _zaf_file_drop_memory,
    .init_section = _zaf_generic_new_section,
    .read_section_data = _zaf_generic_get_section_contents,
    .copy_file_private = _zaf_generic_copy_file_private,
    .merge_file_private = _zaf_generic_merge_file_private,
    .init_section_private = _zaf_generic_init_section_private,
    .copy_section_private = _zaf_generic_copy_section_private,
    .copy_symbol_private = _zaf_generic_copy_symbol_private,
    .copy_header_private = _zaf_generic_copy_file_private,
    .store_format_flags = _zaf_generic_store_format_flags,
    .dump_private_info = _zaf_generic_dump_private_info,
    // 47-50
    .core_command = _zaf_nocore_core_command,
    .core_signal = _zaf_nocore_core_signal,
    .core_matches_exec = _zaf_nocore_core_matches_exec,
    .core_pid = _zaf_nocore_core_pid,
    // 51-61
    .read_symbol_map = _zaf_generic_unsupported_false,
    .read_long_names = _zaf_generic_unsupported_false,
    .build_long_names = _zaf_noarchive_build_long_names,
    .fit_member_name = _zaf_noarchive_fit_member_name,
    .write_symbol_map = _zaf_noarchive_write_symbol_map,
    .read_member_header = _zaf_generic_unsupported_null,
    .write_member_header = _zaf_noarchive_write_member_header,
    .next_member = _zaf_noarchive_next_member,
    .member_at_index = _zaf_noarchive_member_at_index,
    .member_stat = _zaf_generic_member_stat,
    .refresh_map_timestamp = _zaf_generic_unsupported_false,
    // 62-77
    .symtab_size = _zaf_nosymbols_symtab_size,
    .read_symbols = _zaf_nosymbols_read_symbols,
    .new_symbol = _zaf_generic_new_symbol,
    .describe_symbol = _zaf_nosymbols_describe_symbol,
    .symbol_summary = _zaf_nosymbols_symbol_summary,
    .symbol_version_text = _zaf_nosymbols_symbol_version_text,
    .local_label_test = _zaf_generic_local_label_test,
    .is_special_symbol = _zaf_generic_is_special_symbol,
    .line_numbers = _zaf_nodebug_line_numbers,
    .nearest_line = _zaf_nodebug_nearest_line,
    .nearest_line_alt = _zaf_nodebug_nearest_line_alt,
    .symbol_line = _zaf_nodebug_symbol_line,
    .inlined_caller = _zaf_nodebug_inlined_caller,
    .new_debug_symbol = _zaf_generic_new_debug_symbol,
    .read_compact_symbols = _zaf_generic_read_compact_symbols,
    .compact_to_symbol = _zaf_generic_compact_to_symbol,
    // 78-85
    .reloc_array_size = _zaf_norelocs_reloc_array_size,
    .read_relocs = _zaf_norelocs_read_relocs,
    .set_section_relocs = _zaf_norelocs_set_section_relocs,
    .reloc_desc_by_code = _zaf_relocless_desc_for_code,
    .reloc_desc_by_name = _zaf_relocless_desc_for_name,
    .set_machine = _zaf_generic_set_arch_mach,
    .write_section_data = _zaf_generic_write_section_contents,
    .header_bytes = _zaf_linkless_header_size,
    // 86-104
    .relocated_contents = _zaf_generic_relocated_contents,
    .relax = _zaf_generic_relax_section,
    .new_link_table = _zaf_generic_link_symtab_new,
    .add_link_symbols = _zaf_generic_link_add_syms,
    .mark_just_symbols = _zaf_generic_take_symbols_only,
    .copy_link_symbol_kind = _zaf_generic_copy_sym_attrs,
    .link_output = _zaf_generic_write_link_output,
    .split_for_link = _zaf_generic_no_split_section,
    .check_link_relocs = _zaf_generic_scan_relocs,
    .collect_garbage = _zaf_generic_skip_gc,
    .match_section_flags = _zaf_generic_match_section_flags,
    .merge_link_sections = _zaf_generic_skip_merge,
    .in_group = _zaf_generic_in_group,
    .group_signature = _zaf_generic_group_signature,
    .drop_group = _zaf_generic_drop_group,
    .handle_duplicate_section = _zaf_generic_drop_duplicate_section,
    .place_common_symbol = _zaf_generic_allocate_common,
    .hide_link_symbol = _zaf_generic_hide_sym,
    .define_boundary_symbol = _zaf_generic_define_section_bound_sym,
    // 105-109
    .dyn_symtab_size = _zaf_generic_unsupported_minus1,
    .read_dyn_symbols = _zaf_nosymbols_read_symbols,
    .make_synthetic_symbols = _zaf_nodynamic_make_synthetic_symbols,
    .dyn_reloc_array_size = _zaf_generic_unsupported_minus1,
    .read_dyn_relocs = _zaf_relocless_read_dynamic_relocs,
    .other_byte_order = nullptr,
    .format_private = nullptr,
};

// v with the archive-reading and archive-writing entries of the formats
// whose objects are kept in "ar" archives (ELF and the plugin format).
constexpr zaf_target_ops zaf_with_archive_reading(zaf_target_ops v) {
  v.recognise[ZAF_FORMAT_ARCHIVE] = _zaf_archive_recognise;
  v.setup_empty[ZAF_FORMAT_ARCHIVE] = _zaf_archive_setup_empty;
  v.write_out[ZAF_FORMAT_ARCHIVE] = _zaf_archive_write_out;
  v.build_long_names = _zaf_archive_build_long_names;
  v.fit_member_name = zaf_dont_truncate_arname;
  v.write_symbol_map = _zaf_archive_write_symbol_map;
  v.write_member_header = _zaf_archive_write_member_header;
  v.refresh_map_timestamp = _zaf_generic_return_true;
  v.read_symbol_map = _zaf_archive_read_symbol_map;
  v.read_long_names = _zaf_archive_read_long_names;
  v.read_member_header = _zaf_archive_read_member_header;
  v.next_member = _zaf_archive_next_member;
  v.member_at_index = _zaf_archive_member_at_index;
  return v;
}

// The header row of the simple formats: no byte order, member names padded
// with spaces to 16.
constexpr zaf_vector_header zaf_simple_header(const char *name, zaf_flavour flavour, uint32_t object_flags,
                                              uint32_t section_flags, uint8_t rank) {
  return {
      .target_name = name,
      .format_flavour = flavour,
      .data_byte_order = ZAF_ORDER_UNKNOWN,
      .header_byte_order = ZAF_ORDER_UNKNOWN,
      .valid_object_flags = object_flags,
      .valid_section_flags = section_flags,
      .archive_name_pad_char = ' ',
      .archive_name_limit = 16,
      .match_rank = rank,
  };
}

// v with the symbol slots of a format that has no symbols.
constexpr zaf_target_ops zaf_without_symbols(zaf_target_ops v) {
  v.symtab_size = _zaf_nosymbols_symtab_size;
  v.read_symbols = _zaf_nosymbols_read_symbols;
  v.describe_symbol = _zaf_nosymbols_describe_symbol;
  v.symbol_summary = _zaf_nosymbols_symbol_summary;
  v.local_label_test = _zaf_nosymbols_local_label_test;
  v.read_compact_symbols = _zaf_nosymbols_read_compact_symbols;
  v.compact_to_symbol = _zaf_nosymbols_compact_to_symbol;
  return v;
}

// The vectors of the target list.
extern const zaf_target_ops zaf_elf32_littlearm_vec;
extern const zaf_target_ops zaf_elf32_littlearm_fdpic_vec;
extern const zaf_target_ops zaf_elf32_bigarm_vec;
extern const zaf_target_ops zaf_elf32_bigarm_fdpic_vec;
extern const zaf_target_ops zaf_elf32_little_vec;
extern const zaf_target_ops zaf_elf32_big_vec;
extern const zaf_target_ops zaf_srec_vec;
extern const zaf_target_ops zaf_symbolsrec_vec;
extern const zaf_target_ops zaf_verilog_vec;
extern const zaf_target_ops zaf_tekhex_vec;
extern const zaf_target_ops zaf_binary_vec;
extern const zaf_target_ops zaf_ihex_vec;
extern const zaf_target_ops zaf_plugin_vec;

// Whether any plugin has been listed; detection then passes over the plugin
// vector.
[[nodiscard]] bool zaf_plugins_loaded();

// The default vector, library-wide: "elf32-littlearm" until
// zaf_choose_default_target picks another.
extern const zaf_target_ops *zaf_default_target;

// The first entry of the null-terminated list that equals name or ends with
// ':' followed by name; null when none does.
[[nodiscard]] const char *_zaf_name_in_list(const char *name, const char *const *list);
// The entry of arch_names that the part of target_name after its first '-'
// names (the whole name when it has no '-'), trying that part with its last
// '-'-separated components dropped one by one; null when none matches.
[[nodiscard]] const char *_zaf_target_arch_name(const char *target_name, const char *const *arch_names);
