// Demangling: the style table, option bits and the entry points of the
// demanglers (Itanium C++ with its Java presentation, D, Rust, Ada).
#pragma once

#include <cstddef>

// Option bits shared by every demangler.
enum : int {
  DEMANGLE_PARAMS = 0x1,
  DEMANGLE_BIT2 = 0x2,  // accepted; no demangler tests it
  DEMANGLE_JAVA = 0x4,
  DEMANGLE_VERBOSE = 0x8,
  DEMANGLE_TYPES = 0x10,
  DEMANGLE_RETURN_LAST = 0x20,
  DEMANGLE_NO_RETURN = 0x40,
  DEMANGLE_AUTO = 0x100,
  DEMANGLE_TAVEX_V3 = 0x4000,
  DEMANGLE_OXEL = 0x8000,
  DEMANGLE_DLANG = 0x10000,
  DEMANGLE_RUST = 0x20000,
  DEMANGLE_NO_DEPTH_LIMIT = 0x40000,
  DEMANGLE_STYLE_BITS = 0x3C104,
};

using demangle_style_value = unsigned int;

struct demangle_style_row {
  const char *name;
  demangle_style_value value;
  const char *description;
};

// The style table, ended by a row whose name is null and value 0.
extern const demangle_style_row demangle_style_table[];

int set_demangle_style(int style);
int demangle_style_by_name(const char *name);
// The current style (initially "auto", 0x100).
int current_demangle_style();

// Heap text the caller frees, or null when no demangler accepted the name.
[[nodiscard]] char *demangle_by_style(const char *mangled, int options);

// Receives the demangled text in pieces.
using demangle_sink = void (*)(const char *text, size_t length, void *data);

// Ada (style "oxel"): never null.
[[nodiscard]] char *dm_ada_decode(const char *mangled, int options);

// Itanium C++ and its Java presentation.
[[nodiscard]] char *dm_itanium_decode(const char *mangled, int options);
int dm_itanium_decode_to_sink(const char *mangled, int options, demangle_sink sink, void *data);
int dm_itanium_decode_with_sink(const char *mangled, int options, demangle_sink sink, void *data);
[[nodiscard]] char *dm_java_decode(const char *mangled);
int dm_java_decode_to_sink(const char *mangled, demangle_sink sink, void *data);
int dm_ctor_kind(const char *mangled);
int dm_dtor_kind(const char *mangled);
int dm_ctor_dtor_kind(const char *mangled, int *ctor_kind, int *dtor_kind);

// Text collector used as the sink data of dm_growbuf_append: the heap buffer
// is NUL-terminated when not null; an allocation failure frees it and sets
// `failed`.  Start it zeroed.
struct dm_growbuf {
  char *buf;
  size_t len;
  size_t alloc;
  int failed;
};
void dm_growbuf_append(const char *text, size_t length, void *growbuf);

// D.
[[nodiscard]] char *dm_d_decode(const char *mangled, int options);

// Rust (legacy and v0 manglings).
[[nodiscard]] char *dm_rust_decode(const char *mangled, int options);
int dm_rust_decode_to_sink(const char *mangled, int options, demangle_sink sink, void *data);
