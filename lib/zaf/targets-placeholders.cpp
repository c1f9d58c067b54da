// The vectors of the target list whose formats have no operations of their
// own yet: each carries its header row, byte-order accessors and partner,
// and every slot of the shared base, so it recognises nothing; and whether
// plugins are loaded.  Each moves to its format's unit when that unit is
// written.
#include "zaf/targets.h"

namespace {

// The simple formats: no byte order, names padded with spaces to 16.
constexpr zaf_vector_header simple_header(const char *name, zaf_flavour flavour, uint32_t object_flags,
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

constexpr zaf_target_ops simple_vector(const char *name, zaf_flavour flavour, uint32_t object_flags,
                                       uint32_t section_flags, uint8_t rank) {
  return zaf_make_vector(zaf_default_vector_ops,
                         simple_header(name, flavour, object_flags, section_flags, rank));
}

}  // namespace

// ---- Simple formats -----------------------------------------------------------------------------

constinit const zaf_target_ops zaf_srec_vec = simple_vector("srec", ZAF_FLAVOUR_SREC, 0x2, 0x173, 0);
constinit const zaf_target_ops zaf_symbolsrec_vec =
    simple_vector("symbolsrec", ZAF_FLAVOUR_SREC, 0x12, 0x173, 0);
// Verilog's relaxation, section-flag matching and section merging come
// with its own unit; until then they keep the stand-ins.
constinit const zaf_target_ops zaf_verilog_vec = [] {
  zaf_target_ops v = simple_vector("verilog", ZAF_FLAVOUR_VERILOG, 0x2, 0x173, 0);
  v.relax = _zaf_generic_unsupported_false;
  v.match_section_flags = _zaf_generic_unsupported_false;
  v.merge_link_sections = _zaf_generic_return_true;
  return v;
}();
constinit const zaf_target_ops zaf_tekhex_vec = simple_vector("tekhex", ZAF_FLAVOUR_TEKHEX, 0x12, 0x173, 0);
constinit const zaf_target_ops zaf_binary_vec =
    simple_vector("binary", ZAF_FLAVOUR_UNKNOWN, 0x2, 0x173, 255);
constinit const zaf_target_ops zaf_ihex_vec = simple_vector("ihex", ZAF_FLAVOUR_IHEX, 0, 0x103, 0);

// ---- Plugin ----------------------------------------------------------------------------------------

constinit const zaf_target_ops zaf_plugin_vec = [] {
  zaf_target_ops v = zaf_with_archive_reading(zaf_make_vector(zaf_default_vector_ops, {
                                                                 .target_name = "plugin",
                                                                 .format_flavour = ZAF_FLAVOUR_UNKNOWN,
                                                                 .data_byte_order = ZAF_ORDER_LITTLE,
                                                                 .header_byte_order = ZAF_ORDER_LITTLE,
                                                                 .valid_object_flags = 0x1ff,
                                                                 .valid_section_flags = 0x177,
                                                                 .archive_name_pad_char = '/',
                                                                 .archive_name_limit = 15,
                                                                 .match_rank = 255,
                                                             }));
  v.core_matches_exec = _zaf_generic_core_matches_exec;
  return v;
}();

// No plugin is ever listed while the plugin format recognises nothing.
bool zaf_plugins_loaded() { return false; }
