// The plugin vector, whose format has no operations of its own yet: it
// carries its header row, byte-order accessors and every slot of the shared
// base, so it recognises nothing; and whether plugins are loaded.
#include "zaf/targets.h"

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
