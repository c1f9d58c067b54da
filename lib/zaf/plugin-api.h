// The records shared with a plugin library: the transfer vector its
// "onload" entry receives, the input its claim hook is asked about and the
// symbol records it hands back.  Plain layouts, so that a plugin built
// apart from the library agrees on them.
#pragma once

#include <cstddef>
#include <cstdint>

// Tags of the transfer vector.
enum : int64_t {
  ZAF_PLUGIN_TV_END = 0,
  ZAF_PLUGIN_TV_REGISTER_CLAIM = 5,
  ZAF_PLUGIN_TV_ADD_SYMBOLS = 8,
  ZAF_PLUGIN_TV_MESSAGE = 11,
  ZAF_PLUGIN_TV_ADD_SYMBOLS_V2 = 33,
  ZAF_PLUGIN_TV_REGISTER_CLAIM_V2 = 35,
};

// Definition kinds of a plugin symbol.
enum : uint8_t {
  ZAF_PLUGIN_DEF = 0,
  ZAF_PLUGIN_WEAK_DEF = 1,
  ZAF_PLUGIN_UNDEF = 2,
  ZAF_PLUGIN_WEAK_UNDEF = 3,
  ZAF_PLUGIN_COMMON = 4,
};
// Symbol type of a variable, and section kind of uninitialised data.
inline constexpr uint8_t ZAF_PLUGIN_TYPE_VARIABLE = 2;
inline constexpr uint8_t ZAF_PLUGIN_SECTION_BSS = 1;

// One symbol as a plugin reports it.
struct zaf_plugin_symbol {
  const char *name;
  const char *version;
  uint8_t def;           // ZAF_PLUGIN_DEF ...
  uint8_t symbol_type;   // ZAF_PLUGIN_TYPE_VARIABLE for a variable
  uint8_t section_kind;  // ZAF_PLUGIN_SECTION_BSS for uninitialised data
  uint8_t unused;
  int32_t visibility;
  uint64_t size;
  const char *comdat_key;
  int64_t resolution;
};
static_assert(sizeof(zaf_plugin_symbol) == 48 && offsetof(zaf_plugin_symbol, def) == 16 &&
              offsetof(zaf_plugin_symbol, symbol_type) == 17 && offsetof(zaf_plugin_symbol, section_kind) == 18);

// The object a claim hook is asked about: bytes [offset, offset + size) of
// the file open on fd; handle goes back with the symbols.
struct zaf_plugin_input {
  const char *name;
  int32_t fd;
  int64_t offset;
  int64_t size;
  void *handle;
};

using zaf_plugin_claim_fn = int (*)(const zaf_plugin_input *input, int *claimed);
using zaf_plugin_claim_v2_fn = int (*)(const zaf_plugin_input *input, int *claimed, int known_used);
using zaf_plugin_message_fn = int (*)(int level, const char *format, ...);
using zaf_plugin_register_claim_fn = int (*)(zaf_plugin_claim_fn hook);
using zaf_plugin_register_claim_v2_fn = int (*)(zaf_plugin_claim_v2_fn hook);
using zaf_plugin_add_symbols_fn = int (*)(void *handle, int count, const zaf_plugin_symbol *symbols);

// One entry of the transfer vector; the vector ends with ZAF_PLUGIN_TV_END.
struct zaf_plugin_tv {
  int64_t tag;
  union {
    void *pointer;
    zaf_plugin_message_fn message;
    zaf_plugin_register_claim_fn register_claim;
    zaf_plugin_register_claim_v2_fn register_claim_v2;
    zaf_plugin_add_symbols_fn add_symbols;
  } value;
};

// The entry a plugin exports as "onload"; 0 when it is ready.
using zaf_plugin_onload_fn = int (*)(const zaf_plugin_tv *tv);

// Status of the transfer-vector functions.
inline constexpr int ZAF_PLUGIN_OK = 0;
inline constexpr int ZAF_PLUGIN_ERROR = 3;
