// Generic linking: the symbols of a link input.
#include <cstdlib>

#include "zaf/libzaf.h"

bool zaf_link_load_input_syms(zaf_file *file) {
  if (file->symbols) return true;
  long bytes = file->target->symtab_size(file);
  if (bytes < 0) return false;
  if (bytes == 0) {
    file->symbol_count = 0;
    return true;
  }
  auto *symbols = static_cast<zaf_sym **>(zaf_pool_alloc(file, static_cast<size_t>(bytes)));
  if (!symbols) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  file->symbols = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

bool _zaf_generic_check_endian_match(zaf_file *input, zaf_link_params *params) {
  const zaf_byte_order in = input->target->data_byte_order;
  const zaf_byte_order out = params->output->target->data_byte_order;
  if (in == out || in == ZAF_ORDER_UNKNOWN || out == ZAF_ORDER_UNKNOWN) return true;
  if (in == ZAF_ORDER_BIG)
    _zaf_report_error("%pB: compiled for a big endian system and target is little endian", input);
  else
    _zaf_report_error("%pB: compiled for a little endian system and target is big endian", input);
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return false;
}
