// Fuzz target: the Ada decoder, the demangler dispatch and the file-symbol
// wrapper around it.  Input: a style byte, an options byte, then the name
// (up to the first NUL).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/demangle/demangle.h"
#include "zaf/zaf.h"

namespace {

constexpr int explicit_styles[] = {
    0, DEMANGLE_AUTO, DEMANGLE_TAVEX_V3, DEMANGLE_JAVA, DEMANGLE_OXEL, DEMANGLE_DLANG, DEMANGLE_RUST,
    DEMANGLE_OXEL | DEMANGLE_JAVA,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t rows = 0;
  while (demangle_style_table[rows].name) rows++;
  set_demangle_style(static_cast<int>(demangle_style_table[data[0] % rows].value));
  int options = explicit_styles[data[1] & 7] | ((data[1] >> 3) & 0x7F) | (data[1] & 0x80 ? DEMANGLE_NO_DEPTH_LIMIT : 0);
  std::string name(reinterpret_cast<const char *>(data + 2), size - 2);
  name.resize(strlen(name.c_str()));

  char *ada = dm_ada_decode(name.c_str(), options);
  if (!ada) __builtin_trap();  // the Ada decoder always answers
  free(ada);

  free(demangle_by_style(name.c_str(), options));
  free(zaf_demangle_symbol(nullptr, name.c_str(), options));
  return 0;
}
