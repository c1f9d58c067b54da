// A plugin library for the tests of the plugin format, built four ways:
//   (plain)                claims inputs that begin "ZAFPLUG1" through the first claim hook
//                          and adds its symbols through the first symbol call; inputs
//                          that begin "ZAFPLUG9" get one more symbol, of definition kind 9;
//   ZAF_TEST_PLUGIN_V2     the same through the second-version hook and symbol call;
//   ZAF_TEST_PLUGIN_ANY    claims every input;
//   ZAF_TEST_PLUGIN_DECLINE "onload" answers 1.
// Every claim is announced through the message function.  Unloading
// overwrites the symbol records and names, so that a reader that kept
// them sees the damage.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zaf/plugin-api.h"

namespace {

zaf_plugin_message_fn message;
zaf_plugin_register_claim_fn register_claim;
zaf_plugin_register_claim_v2_fn register_claim_v2;
zaf_plugin_add_symbols_fn add_symbols;
zaf_plugin_add_symbols_fn add_symbols_v2;

constexpr uint8_t function_type = 1;

char names[7][24] = {"plug_var",    "plug_weak_func", "plug_undef", "plug_weak_undef",
                     "plug_common", "plug_zeroed",    "plug_odd"};
zaf_plugin_symbol records[7] = {
    {names[0], nullptr, ZAF_PLUGIN_DEF, ZAF_PLUGIN_TYPE_VARIABLE, 0, 0, 0, 4, nullptr, 0},
    {names[1], nullptr, ZAF_PLUGIN_WEAK_DEF, function_type, 0, 0, 0, 0, nullptr, 0},
    {names[2], nullptr, ZAF_PLUGIN_UNDEF, 0, 0, 0, 0, 0, nullptr, 0},
    {names[3], nullptr, ZAF_PLUGIN_WEAK_UNDEF, 0, 0, 0, 0, 0, nullptr, 0},
    {names[4], nullptr, ZAF_PLUGIN_COMMON, ZAF_PLUGIN_TYPE_VARIABLE, 0, 0, 0, 8, nullptr, 0},
    {names[5], nullptr, ZAF_PLUGIN_DEF, ZAF_PLUGIN_TYPE_VARIABLE, ZAF_PLUGIN_SECTION_BSS, 0, 0, 4, nullptr, 0},
    {names[6], nullptr, 9, 0, 0, 0, 0, 0, nullptr, 0},
};

// The symbols a claimed input gets.
int symbol_count;

// Claims the input when it qualifies; 1 when it did.
int offer(const zaf_plugin_input *input) {
  char head[8];
  const bool read = pread(input->fd, head, sizeof head, input->offset) == sizeof head;
  const bool odd = read && memcmp(head, "ZAFPLUG9", 8) == 0;
  bool marked = odd || (read && memcmp(head, "ZAFPLUG1", 8) == 0);
  symbol_count = odd ? 7 : 6;
#ifdef ZAF_TEST_PLUGIN_ANY
  marked = true;
#endif
  if (!marked) return 0;
  message(0, "claimed %s fd %d offset %lld size %lld", input->name, input->fd, static_cast<long long>(input->offset),
          static_cast<long long>(input->size));
  return 1;
}

[[maybe_unused]] int claim(const zaf_plugin_input *input, int *claimed) {
  *claimed = offer(input);
  return *claimed ? add_symbols(input->handle, symbol_count, records) : 0;
}

[[maybe_unused]] int claim_v2(const zaf_plugin_input *input, int *claimed, int) {
  *claimed = offer(input);
  return *claimed ? add_symbols_v2(input->handle, symbol_count, records) : 0;
}

__attribute__((destructor)) void wipe() {
  for (auto &name : names) {
    memset(name, 'X', sizeof name - 1);
    name[sizeof name - 1] = 0;
  }
  for (zaf_plugin_symbol &r : records) {
    r.def = 0x7f;
    r.symbol_type = 0x7f;
    r.section_kind = 0x7f;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int onload(const zaf_plugin_tv *tv) {
  char tags[64] = "";
  for (;; tv++) {
    size_t used = strlen(tags);
    snprintf(tags + used, sizeof tags - used, "%s%lld", used ? " " : "", static_cast<long long>(tv->tag));
    switch (tv->tag) {
      case ZAF_PLUGIN_TV_MESSAGE: message = tv->value.message; break;
      case ZAF_PLUGIN_TV_REGISTER_CLAIM: register_claim = tv->value.register_claim; break;
      case ZAF_PLUGIN_TV_REGISTER_CLAIM_V2: register_claim_v2 = tv->value.register_claim_v2; break;
      case ZAF_PLUGIN_TV_ADD_SYMBOLS: add_symbols = tv->value.add_symbols; break;
      case ZAF_PLUGIN_TV_ADD_SYMBOLS_V2: add_symbols_v2 = tv->value.add_symbols; break;
      default: break;
    }
    if (tv->tag == ZAF_PLUGIN_TV_END) break;
  }
  message(0, "tags %s", tags);
#ifdef ZAF_TEST_PLUGIN_DECLINE
  return 1;
#elif defined(ZAF_TEST_PLUGIN_V2)
  return register_claim_v2(claim_v2);
#else
  return register_claim(claim);
#endif
}
