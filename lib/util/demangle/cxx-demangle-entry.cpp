// Itanium C++ demangler: the drivers.  They classify the input, size the
// per-attempt arrays, run the parser (with one retry for the older form of
// unresolved names) and the printer, and collect the text.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/demangle/cxx-demangle.h"

namespace {

// The component and substitution arrays of one demangling.  Names within
// the usual length cap use the arrays inside this record (it lives on the
// caller's stack); longer ones, only reached when the cap is lifted or by
// the constructor and destructor queries, get checked heap arrays.
struct work_arrays {
  // Two nodes and one substitution slot per input character; reserve applies the same ratio to the
  // heap arrays.
  dm_node stack_nodes[2 * DM_MAX_MANGLED];
  dm_node *stack_subs[DM_MAX_MANGLED];
  dm_node *heap_nodes;
  dm_node **heap_subs;

  work_arrays() : heap_nodes(nullptr), heap_subs(nullptr) {}
  // Freeing null does nothing, so this also covers the stack case and a reserve that got just one
  // of its two blocks.
  ~work_arrays() {
    free(heap_nodes);
    free(heap_subs);
  }
  // A copy would free the same heap blocks twice.
  work_arrays(const work_arrays &) = delete;
  work_arrays &operator=(const work_arrays &) = delete;

  // Call this once before attach. On false the caller gives up, and the destructor releases
  // whatever was allocated.
  [[nodiscard]] bool reserve(size_t length) {
    if (length <= DM_MAX_MANGLED) return true;
    size_t node_bytes, sub_bytes, count;
    // The first test keeps twice the length within an int; the others keep the byte counts from
    // wrapping before malloc sees them.
    if (length > INT_MAX / 2 || __builtin_mul_overflow(length, size_t{2}, &count) ||
        __builtin_mul_overflow(count, sizeof(dm_node), &node_bytes) ||
        __builtin_mul_overflow(length, sizeof(dm_node *), &sub_bytes))
      return false;
    heap_nodes = static_cast<dm_node *>(malloc(node_bytes));
    heap_subs = static_cast<dm_node **>(malloc(sub_bytes));
    return heap_nodes && heap_subs;
  }

  // The state borrows these arrays, so this record must outlive it.
  void attach(dm_state *st) {
    st->nodes = heap_nodes ? heap_nodes : stack_nodes;
    st->subs = heap_subs ? heap_subs : stack_subs;
  }
};

enum input_kind { INPUT_MANGLED, INPUT_GLOBAL_CTORS, INPUT_GLOBAL_DTORS, INPUT_TYPE, INPUT_NONE };

// Each byte is read only after the ones before it matched, so a short string is not read past its
// null. "_GLOBAL__I_x" has '_' at 8, 'I' at 9 and '_' at 10, which gives INPUT_GLOBAL_CTORS.
input_kind classify(const char *mangled, unsigned options) {
  if (mangled[0] == '_' && mangled[1] == 'Z') return INPUT_MANGLED;
  if (strncmp(mangled, "_GLOBAL_", 8) == 0 &&
      (mangled[8] == '.' || mangled[8] == '_' || mangled[8] == '$') &&
      (mangled[9] == 'I' || mangled[9] == 'D') && mangled[10] == '_')
    return mangled[9] == 'I' ? INPUT_GLOBAL_CTORS : INPUT_GLOBAL_DTORS;
  if (options & DEMANGLE_TYPES) return INPUT_TYPE;
  return INPUT_NONE;
}

}  // namespace

// Returns 0 for input that is not recognised, too long, not parsed or not printed. The sink may
// already have received part of the text when printing fails, so callers must discard it on 0.
int dm_itanium_decode_to_sink(const char *mangled, int options, demangle_sink sink, void *data) {
  if (!mangled || !sink) return 0;
  unsigned opts = static_cast<unsigned>(options);
  input_kind kind = classify(mangled, opts);
  if (kind == INPUT_NONE) return 0;
  size_t length = strlen(mangled);
  if (!(opts & DEMANGLE_NO_DEPTH_LIMIT) && length > DM_MAX_MANGLED) return 0;
  work_arrays arrays;
  if (!arrays.reserve(length)) return 0;
  // The parser reads and may change its own copy in st; this variable carries the setting from one
  // attempt to the next.
  int unresolved_state = 1;
  for (;;) {
    dm_state st;
    // Each attempt starts from a fresh state over the same arrays, which drops whatever a failed
    // parse left behind.
    dm_state_init(mangled, opts, length, &st);
    arrays.attach(&st);
    st.unresolved_state = unresolved_state;
    dm_node *tree;
    switch (kind) {
      case INPUT_MANGLED:
        tree = dm_parse_whole_name(&st, true);
        break;
      case INPUT_TYPE:
        tree = dm_parse_type(&st);
        break;
      default:
        // The 11 bytes skipped are the prefix that classify matched, up to and including the
        // underscore at index 10.
        tree = dm_parse_global_list(&st, mangled + 11, kind == INPUT_GLOBAL_DTORS);
        break;
    }
    // With DEMANGLE_PARAMS the parse must have used up the input; without it, text after the name
    // is tolerated. A printing failure is final and does not lead to the retry.
    if (tree && (!(opts & DEMANGLE_PARAMS) || st.pos == st.end))
      return dm_print_to_sink(opts, tree, sink, data);
    // Only a failed attempt that left -1 here is worth repeating; any other failure ends the
    // search.
    if (st.unresolved_state != -1) return 0;
    unresolved_state = 0;  // retry once without the older form
  }
}

int dm_itanium_decode_with_sink(const char *mangled, int options, demangle_sink sink, void *data) {
  return dm_itanium_decode_to_sink(mangled, options, sink, data);
}

// A sink that collects text in a doubling heap buffer and keeps it null-terminated. With 5 bytes
// held in 8, appending 6 needs 12 and grows the buffer to 16. After a failure the buffer is gone
// and later calls do nothing.
void dm_growbuf_append(const char *text, size_t length, void *growbuf) {
  dm_growbuf *g = static_cast<dm_growbuf *>(growbuf);
  if (g->failed) return;
  size_t need;
  if (__builtin_add_overflow(g->len, length, &need) || __builtin_add_overflow(need, size_t{1}, &need)) {
    need = SIZE_MAX;
  }
  if (need > g->alloc) {
    size_t size = g->alloc ? g->alloc : 2;
    while (size < need && size <= SIZE_MAX / 2) size *= 2;
    // The size is still below the need only when another doubling would overflow; that counts as a
    // failed allocation.
    char *grown = size < need ? nullptr : static_cast<char *>(realloc(g->buf, size));
    if (!grown) {
      free(g->buf);
      g->buf = nullptr;
      g->len = g->alloc = 0;
      g->failed = 1;
      return;
    }
    g->buf = grown;
    g->alloc = size;
  }
  // memcpy must not be given a null pointer, even for zero bytes.
  if (length) memcpy(g->buf + g->len, text, length);
  g->len += length;
  g->buf[g->len] = '\0';
}

// The caller frees the result. If the buffer could not grow, g.buf is null, so the function
// returns null even though the decoder reported success.
char *dm_itanium_decode(const char *mangled, int options) {
  dm_growbuf g{};
  if (dm_itanium_decode_to_sink(mangled, options, dm_growbuf_append, &g)) return g.buf;
  free(g.buf);
  return nullptr;
}

static constexpr int JAVA_OPTIONS = DEMANGLE_PARAMS | DEMANGLE_JAVA | DEMANGLE_RETURN_LAST;

char *dm_java_decode(const char *mangled) { return dm_itanium_decode(mangled, JAVA_OPTIONS); }

int dm_java_decode_to_sink(const char *mangled, demangle_sink sink, void *data) {
  return dm_itanium_decode_to_sink(mangled, JAVA_OPTIONS, sink, data);
}

// Parses without printing, then follows the tree to the entity it names. For A::A() that is from
// the typed name left to the qualified name, then right to the constructor. The length cap is not
// applied here, and both outputs are written on every path.
int dm_ctor_dtor_kind(const char *mangled, int *ctor_kind, int *dtor_kind) {
  int ctor = 0, dtor = 0;
  if (mangled) {
    size_t length = strlen(mangled);
    work_arrays arrays;
    // If no arrays can be had, the result is the same as for a name that is neither a constructor
    // nor a destructor.
    if (arrays.reserve(length)) {
      dm_state st;
      dm_state_init(mangled, DEMANGLE_TAVEX_V3, length, &st);
      arrays.attach(&st);
      st.unresolved_state = 1;
      const dm_node *dc = dm_parse_whole_name(&st, true);
      while (dc) {
        switch (dc->kind) {
          case DM_QUAL_NAME:
          case DM_LOCAL_NAME:
            dc = dc->u.s.right;
            break;
          case DM_TYPED_NAME:
          case DM_TEMPLATE:
            dc = dc->u.s.left;
            break;
          case DM_CTOR:
            ctor = dc->u.ref.num;
            dc = nullptr;
            break;
          case DM_DTOR:
            dtor = dc->u.ref.num;
            dc = nullptr;
            break;
          default:
            dc = nullptr;
            break;
        }
      }
    }
  }
  if (ctor_kind) *ctor_kind = ctor;
  if (dtor_kind) *dtor_kind = dtor;
  return ctor || dtor;
}

int dm_ctor_kind(const char *mangled) {
  int ctor, dtor;
  return dm_ctor_dtor_kind(mangled, &ctor, &dtor) ? ctor : 0;
}

int dm_dtor_kind(const char *mangled) {
  int ctor, dtor;
  return dm_ctor_dtor_kind(mangled, &ctor, &dtor) ? dtor : 0;
}
