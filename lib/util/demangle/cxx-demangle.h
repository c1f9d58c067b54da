// Itanium C++ demangler, private interface: the component tree, the parser
// state, the constant tables, the parser and printer entry points.
//
// The parser (cxx-demangle.cpp) turns a mangled name into a tree of
// components in a fixed array; the printer (cxx-demangle-print.cpp) walks the
// tree and writes text to a sink; the drivers (cxx-demangle-entry.cpp) size
// the arrays, run both and collect the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/demangle/demangle.h"

enum dm_kind : int {
  DM_NAME,
  DM_QUAL_NAME,
  DM_LOCAL_NAME,
  DM_TYPED_NAME,
  DM_TEMPLATE,
  DM_TEMPLATE_PARAM,
  DM_FUNCTION_PARAM,
  DM_CTOR,
  DM_DTOR,
  DM_VTABLE,
  DM_VTT,
  DM_CONSTRUCTION_VTABLE,
  DM_TYPEINFO,
  DM_TYPEINFO_NAME,
  DM_TYPEINFO_FN,
  DM_THUNK,
  DM_VIRTUAL_THUNK,
  DM_COVARIANT_THUNK,
  DM_JAVA_CLASS,
  DM_GUARD,
  DM_TLS_INIT,
  DM_TLS_WRAPPER,
  DM_REFTEMP,
  DM_HIDDEN_ALIAS,
  DM_TPARM_OBJECT,
  DM_STD_SUB,
  DM_RESTRICT,
  DM_VOLATILE,
  DM_CONST,
  DM_RESTRICT_THIS,
  DM_VOLATILE_THIS,
  DM_CONST_THIS,
  DM_REFERENCE_THIS,
  DM_RVALUE_REFERENCE_THIS,
  DM_XOBJ_MEMBER,
  DM_TRANSACTION_SAFE,
  DM_NOEXCEPT,
  DM_THROW_SPEC,
  DM_VENDOR_TYPE_QUAL,
  DM_POINTER,
  DM_REFERENCE,
  DM_RVALUE_REFERENCE,
  DM_COMPLEX,
  DM_IMAGINARY,
  DM_BUILTIN,
  DM_EXT_BUILTIN,
  DM_VENDOR_TYPE,
  DM_FUNCTION_TYPE,
  DM_ARRAY_TYPE,
  DM_PTRMEM_TYPE,
  DM_VECTOR_TYPE,
  DM_ARGLIST,
  DM_TEMPLATE_ARGLIST,
  DM_INIT_LIST,
  DM_OPERATOR,
  DM_EXT_OPERATOR,
  DM_CAST,
  DM_CONVERSION,
  DM_NULLARY,
  DM_UNARY,
  DM_BINARY,
  DM_BINARY_ARGS,
  DM_TRINARY,
  DM_TRINARY_ARG1,
  DM_TRINARY_ARG2,
  DM_LITERAL,
  DM_LITERAL_NEG,
  DM_VENDOR_EXPR,
  DM_JAVA_RESOURCE,
  DM_COMPOUND_NAME,
  DM_CHARACTER,
  DM_NUMBER,
  DM_DECLTYPE,
  DM_GLOBAL_CTORS,
  DM_GLOBAL_DTORS,
  DM_LAMBDA,
  DM_DEFAULT_ARG,
  DM_UNNAMED_TYPE,
  DM_TRANSACTION_CLONE,
  DM_NONTRANSACTION_CLONE,
  DM_PACK_EXPANSION,
  DM_TAGGED_NAME,
  DM_CLONE,
  DM_FRIEND,
  DM_STRUCTURED_BINDING,
  DM_MODULE_NAME,
  DM_MODULE_PARTITION,
  DM_MODULE_ENTITY,
  DM_MODULE_INIT,
  DM_TEMPLATE_HEAD,
  DM_TPARM_TYPE,
  DM_TPARM_NONTYPE,
  DM_TPARM_TEMPLATE,
  DM_TPARM_PACK,
  DM_CONSTRAINTS,
  DM_KIND_COUNT
};

// Print classes of builtin types (literal suffixes, bool and floating).
enum : int {
  DM_PRINT_PLAIN,
  DM_PRINT_INT,
  DM_PRINT_UNSIGNED,
  DM_PRINT_LONG,
  DM_PRINT_UNSIGNED_LONG,
  DM_PRINT_LONG_LONG,
  DM_PRINT_UNSIGNED_LONG_LONG,
  DM_PRINT_BOOL,
  DM_PRINT_FLOAT,
  DM_PRINT_VOID,
};

struct dm_builtin_row {
  const char *name;  // null for letters that are no builtin type
  int len;
  const char *java_name;
  int java_len;
  int print_class;
};

struct dm_operator_row {
  char code[3];
  const char *text;
  int len;
  int args;
};

struct dm_std_sub_row {
  char letter;
  const char *simple;
  int simple_len;
  const char *full;
  int full_len;
  const char *last;  // last component (the constructor name), or null
  int last_len;
};

inline constexpr int DM_BUILTIN_ROWS = 36;
inline constexpr int DM_BUILTIN_FLOAT_N = 34;  // "DF" <number> '_' / 'x'
inline constexpr int DM_BUILTIN_BFLOAT16 = 35;
inline constexpr int DM_OPERATOR_ROWS = 73;
inline constexpr int DM_STD_SUB_ROWS = 7;

extern const dm_builtin_row dm_builtin_table[DM_BUILTIN_ROWS];
extern const dm_operator_row dm_operator_table[DM_OPERATOR_ROWS];
extern const dm_std_sub_row dm_std_sub_table[DM_STD_SUB_ROWS];

// One component.  The payload depends on the kind (see dm_node_shape).
struct dm_node {
  int kind;
  int mark;        // times the printer is currently inside this component
  int count_mark;  // the same for the printer's pre-count pass
  union {
    struct {
      dm_node *left;
      dm_node *right;
    } s;  // subtree kinds
    struct {
      const char *text;
      int len;
    } name;  // name, standard substitution
    struct {
      dm_node *sub;
      int num;
    } ref;  // constructor, destructor (kind, name); extended operator
            // (argument count, name); default argument (number, name);
            // lambda (parameter list, number)
    struct {
      const dm_builtin_row *row;
      int width;   // extended builtin only (16-bit signed)
      int suffix;  // extended builtin only: 0 or 'x'
    } builtin;
    const dm_operator_row *op;
    int number;  // template and function parameters, number, character,
                 // unnamed type
  } u;
};

// How a kind uses the payload, for walkers that need the children.
enum dm_shape : int { DM_SHAPE_TREE, DM_SHAPE_REF, DM_SHAPE_LEAF };

constexpr dm_shape dm_shape_of(int kind) {
  switch (kind) {
    case DM_NAME:
    case DM_STD_SUB:
    case DM_TEMPLATE_PARAM:
    case DM_FUNCTION_PARAM:
    case DM_BUILTIN:
    case DM_EXT_BUILTIN:
    case DM_OPERATOR:
    case DM_CHARACTER:
    case DM_NUMBER:
    case DM_UNNAMED_TYPE:
      return DM_SHAPE_LEAF;
    case DM_CTOR:
    case DM_DTOR:
    case DM_EXT_OPERATOR:
    case DM_DEFAULT_ARG:
    case DM_LAMBDA:
      return DM_SHAPE_REF;
    default:
      return DM_SHAPE_TREE;
  }
}

struct dm_shape_table {
  uint8_t shape[DM_KIND_COUNT];
  constexpr dm_shape_table() : shape() {
    for (int k = 0; k < DM_KIND_COUNT; k++) shape[k] = static_cast<uint8_t>(dm_shape_of(k));
  }
};
inline constexpr dm_shape_table dm_shapes{};

inline dm_shape dm_node_shape(int kind) { return static_cast<dm_shape>(dm_shapes.shape[kind]); }

// The subtrees of a component (null where there is none).
inline void dm_node_children(const dm_node *dc, dm_node **left, dm_node **right) {
  *left = *right = nullptr;
  switch (dm_node_shape(dc->kind)) {
    case DM_SHAPE_TREE:
      *left = dc->u.s.left;
      *right = dc->u.s.right;
      break;
    case DM_SHAPE_REF:
      *left = dc->u.ref.sub;
      break;
    case DM_SHAPE_LEAF:
      break;
  }
}

// The qualifiers of member functions (they wrap a name or a function type).
constexpr bool dm_is_fnqual(int kind) {
  switch (kind) {
    case DM_RESTRICT_THIS:
    case DM_VOLATILE_THIS:
    case DM_CONST_THIS:
    case DM_REFERENCE_THIS:
    case DM_RVALUE_REFERENCE_THIS:
    case DM_XOBJ_MEMBER:
    case DM_TRANSACTION_SAFE:
    case DM_NOEXCEPT:
    case DM_THROW_SPEC:
      return true;
    default:
      return false;
  }
}

// Parser state: one per demangling attempt.
struct dm_state {
  const char *start;
  const char *end;
  unsigned options;
  const char *pos;
  dm_node *nodes;
  int nodes_used;
  int nodes_cap;
  dm_node **subs;
  int subs_used;
  int subs_cap;
  dm_node *last_name;
  long expansion;  // wider than the printed text can ever be
  int in_expr;
  int in_conv;
  int unresolved_state;
  int fn_depth;
  // Bounds on the parser's own recursion and work, whatever the options.
  int depth;
  long work;
  long work_limit;
};

// Nesting of the parser's recursive productions, under every option: deep
// enough for 2,049 nested function types, shallow enough for any stack.
inline constexpr int DM_MAX_PARSE_DEPTH = 2560;
// Recursive productions entered per attempt: the fixed part plus so many per
// input character.
inline constexpr long DM_PARSE_WORK_BASE = 1L << 19;
inline constexpr long DM_PARSE_WORK_PER_CHAR = 8;
// Function types nested in one another (unless DEMANGLE_NO_DEPTH_LIMIT).
inline constexpr int DM_MAX_FUNCTION_DEPTH = 2048;
// Mangled names longer than this are refused (unless DEMANGLE_NO_DEPTH_LIMIT).
inline constexpr size_t DM_MAX_MANGLED = 1024;

// Fills a parser state for `length` characters of `mangled`.  The caller
// attaches the component and substitution arrays (nodes, subs) whose
// capacities this sets to 2 x length and length.
void dm_state_init(const char *mangled, unsigned options, size_t length, dm_state *st);

// The parser's entry points; each returns null on failure.
dm_node *dm_parse_whole_name(dm_state *st, bool top_level);
dm_node *dm_parse_encoding(dm_state *st, bool top_level);
dm_node *dm_parse_type(dm_state *st);
dm_node *dm_parse_expression(dm_state *st);
// A "_GLOBAL_" constructor or destructor list: `text` is what follows the
// first eleven characters; `destructors` picks the kind.
dm_node *dm_parse_global_list(dm_state *st, const char *text, bool destructors);

// Fill operations for callers that build components themselves: 1, or 0
// without touching the component.
int dm_fill_name(dm_node *dc, const char *text, int len);
int dm_fill_extended_operator(dm_node *dc, int args, dm_node *name);
int dm_fill_ctor(dm_node *dc, int kind, dm_node *name);
int dm_fill_dtor(dm_node *dc, int kind, dm_node *name);

// Printer: 1 on success, 0 when the tree could not be printed.  The sink
// receives the text in pieces of at most 255 characters, then once more at
// the end (also after a failure).
int dm_print_to_sink(unsigned options, dm_node *tree, demangle_sink sink, void *data);
// Prints into a heap buffer started at the estimated size; null on failure.
[[nodiscard]] char *dm_print_to_buffer(unsigned options, dm_node *tree, int estimate,
                                       size_t *allocated);

// The printer refuses to write more text than this, or to visit more
// components than that, for one name.
inline constexpr size_t DM_MAX_OUTPUT = size_t{1} << 20;
inline constexpr long DM_MAX_PRINT_WORK = 1L << 22;
