// Itanium C++ demangler: constant tables, component makers and the
// recursive-descent parser that builds the component tree.
#include "util/demangle/cxx-demangle.h"

#include <climits>
#include <cstring>

#include "util/charclass.h"

// ---- Constant tables -------------------------------------------------------

#define DM_TEXT(s) s, static_cast<int>(sizeof(s) - 1)

// Turns an Itanium-mangled C++ name into a tree of components, working on a dm_state that holds
// the read position, a fixed node array, a substitution table and running counters. dm_state_init
// sets up that state but leaves both arrays null, so they must be supplied before parsing.
// dm_parse_whole_name or dm_parse_global_list starts the descent, in which encodings, names,
// types, template arguments and expressions call each other. A parser moves the position past what
// it read and returns null on failure, which callers pass upward. Substitutions are numbered by
// the order of add_sub calls, so reading order matters.
const dm_builtin_row dm_builtin_table[DM_BUILTIN_ROWS] = {
    /* a */ {DM_TEXT("signed char"), DM_TEXT("signed char"), DM_PRINT_PLAIN},
    /* b */ {DM_TEXT("bool"), DM_TEXT("boolean"), DM_PRINT_BOOL},
    /* c */ {DM_TEXT("char"), DM_TEXT("byte"), DM_PRINT_PLAIN},
    /* d */ {DM_TEXT("double"), DM_TEXT("double"), DM_PRINT_FLOAT},
    /* e */ {DM_TEXT("long double"), DM_TEXT("long double"), DM_PRINT_FLOAT},
    /* f */ {DM_TEXT("float"), DM_TEXT("float"), DM_PRINT_FLOAT},
    /* g */ {DM_TEXT("__float128"), DM_TEXT("__float128"), DM_PRINT_FLOAT},
    /* h */ {DM_TEXT("unsigned char"), DM_TEXT("unsigned char"), DM_PRINT_PLAIN},
    /* i */ {DM_TEXT("int"), DM_TEXT("int"), DM_PRINT_INT},
    /* j */ {DM_TEXT("unsigned int"), DM_TEXT("unsigned"), DM_PRINT_UNSIGNED},
    /* k */ {nullptr, 0, nullptr, 0, DM_PRINT_PLAIN},
    /* l */ {DM_TEXT("long"), DM_TEXT("long"), DM_PRINT_LONG},
    /* m */ {DM_TEXT("unsigned long"), DM_TEXT("unsigned long"), DM_PRINT_UNSIGNED_LONG},
    /* n */ {DM_TEXT("__int128"), DM_TEXT("__int128"), DM_PRINT_PLAIN},
    /* o */ {DM_TEXT("unsigned __int128"), DM_TEXT("unsigned __int128"), DM_PRINT_PLAIN},
    /* p */ {nullptr, 0, nullptr, 0, DM_PRINT_PLAIN},
    /* q */ {nullptr, 0, nullptr, 0, DM_PRINT_PLAIN},
    /* r */ {nullptr, 0, nullptr, 0, DM_PRINT_PLAIN},
    /* s */ {DM_TEXT("short"), DM_TEXT("short"), DM_PRINT_PLAIN},
    /* t */ {DM_TEXT("unsigned short"), DM_TEXT("unsigned short"), DM_PRINT_PLAIN},
    /* u */ {nullptr, 0, nullptr, 0, DM_PRINT_PLAIN},
    /* v */ {DM_TEXT("void"), DM_TEXT("void"), DM_PRINT_VOID},
    /* w */ {DM_TEXT("wchar_t"), DM_TEXT("char"), DM_PRINT_PLAIN},
    /* x */ {DM_TEXT("long long"), DM_TEXT("long"), DM_PRINT_LONG_LONG},
    /* y */ {DM_TEXT("unsigned long long"), DM_TEXT("unsigned long long"),
             DM_PRINT_UNSIGNED_LONG_LONG},
    /* z */ {DM_TEXT("..."), DM_TEXT("..."), DM_PRINT_PLAIN},
    /* Df */ {DM_TEXT("decimal32"), DM_TEXT("decimal32"), DM_PRINT_PLAIN},
    /* Dd */ {DM_TEXT("decimal64"), DM_TEXT("decimal64"), DM_PRINT_PLAIN},
    /* De */ {DM_TEXT("decimal128"), DM_TEXT("decimal128"), DM_PRINT_PLAIN},
    /* Dh */ {DM_TEXT("half"), DM_TEXT("half"), DM_PRINT_FLOAT},
    /* Du */ {DM_TEXT("char8_t"), DM_TEXT("char8_t"), DM_PRINT_PLAIN},
    /* Ds */ {DM_TEXT("char16_t"), DM_TEXT("char16_t"), DM_PRINT_PLAIN},
    /* Di */ {DM_TEXT("char32_t"), DM_TEXT("char32_t"), DM_PRINT_PLAIN},
    /* Dn */ {DM_TEXT("decltype(nullptr)"), DM_TEXT("decltype(nullptr)"), DM_PRINT_PLAIN},
    /* DF<n>_ */ {DM_TEXT("_Float"), DM_TEXT("_Float"), DM_PRINT_FLOAT},
    /* DF16b */ {DM_TEXT("std::bfloat16_t"), DM_TEXT("std::bfloat16_t"), DM_PRINT_FLOAT},
};

// Rows 26 on, in table order, by the letter after 'D'.
static constexpr char dm_d_builtin_letters[] = "fdehusin";
// First row of the 'D' types, after the 26 single-letter rows. A letter's place in the string
// above is added to it: 'f' is at 0 and gives row 26, 'n' is at 7 and gives row 33. A new letter
// needs its row at the matching place, ahead of the two DF rows that close the table.
static constexpr int DM_D_BUILTIN_FIRST = 26;

// Kept in ASCII order of the two-letter codes, where capitals sort before small letters, because
// find_operator searches by halving; "aN" and "aS" therefore come before "aa". The last column is
// the operand count that parse_operator_expression switches on: "tr" has 0 and stands alone, "qu"
// has 3. The table is constexpr so that its order can be checked while compiling.
constexpr dm_operator_row dm_operator_table[DM_OPERATOR_ROWS] = {
    {"aN", DM_TEXT("&="), 2},
    {"aS", DM_TEXT("="), 2},
    {"aa", DM_TEXT("&&"), 2},
    {"ad", DM_TEXT("&"), 1},
    {"an", DM_TEXT("&"), 2},
    {"at", DM_TEXT("alignof "), 1},
    {"aw", DM_TEXT("co_await "), 1},
    {"az", DM_TEXT("alignof "), 1},
    {"cc", DM_TEXT("const_cast"), 2},
    {"cl", DM_TEXT("()"), 2},
    {"cm", DM_TEXT(","), 2},
    {"co", DM_TEXT("~"), 1},
    {"dV", DM_TEXT("/="), 2},
    {"dX", DM_TEXT("[...]="), 3},
    {"da", DM_TEXT("delete[] "), 1},
    {"dc", DM_TEXT("dynamic_cast"), 2},
    {"de", DM_TEXT("*"), 1},
    {"di", DM_TEXT("="), 2},
    {"dl", DM_TEXT("delete "), 1},
    {"ds", DM_TEXT(".*"), 2},
    {"dt", DM_TEXT("."), 2},
    {"dv", DM_TEXT("/"), 2},
    {"dx", DM_TEXT("]="), 2},
    {"eO", DM_TEXT("^="), 2},
    {"eo", DM_TEXT("^"), 2},
    {"eq", DM_TEXT("=="), 2},
    {"fL", DM_TEXT("..."), 3},
    {"fR", DM_TEXT("..."), 3},
    {"fl", DM_TEXT("..."), 2},
    {"fr", DM_TEXT("..."), 2},
    {"ge", DM_TEXT(">="), 2},
    {"gs", DM_TEXT("::"), 1},
    {"gt", DM_TEXT(">"), 2},
    {"ix", DM_TEXT("[]"), 2},
    {"lS", DM_TEXT("<<="), 2},
    {"le", DM_TEXT("<="), 2},
    {"li", DM_TEXT("operator\"\" "), 1},
    {"ls", DM_TEXT("<<"), 2},
    {"lt", DM_TEXT("<"), 2},
    {"mI", DM_TEXT("-="), 2},
    {"mL", DM_TEXT("*="), 2},
    {"mi", DM_TEXT("-"), 2},
    {"ml", DM_TEXT("*"), 2},
    {"mm", DM_TEXT("--"), 1},
    {"na", DM_TEXT("new[]"), 3},
    {"ne", DM_TEXT("!="), 2},
    {"ng", DM_TEXT("-"), 1},
    {"nt", DM_TEXT("!"), 1},
    {"nw", DM_TEXT("new"), 3},
    {"nx", DM_TEXT("noexcept"), 1},
    {"oR", DM_TEXT("|="), 2},
    {"oo", DM_TEXT("||"), 2},
    {"or", DM_TEXT("|"), 2},
    {"pL", DM_TEXT("+="), 2},
    {"pl", DM_TEXT("+"), 2},
    {"pm", DM_TEXT("->*"), 2},
    {"pp", DM_TEXT("++"), 1},
    {"ps", DM_TEXT("+"), 1},
    {"pt", DM_TEXT("->"), 2},
    {"qu", DM_TEXT("?"), 3},
    {"rM", DM_TEXT("%="), 2},
    {"rS", DM_TEXT(">>="), 2},
    {"rc", DM_TEXT("reinterpret_cast"), 2},
    {"rm", DM_TEXT("%"), 2},
    {"rs", DM_TEXT(">>"), 2},
    {"sP", DM_TEXT("sizeof..."), 1},
    {"sZ", DM_TEXT("sizeof..."), 1},
    {"sc", DM_TEXT("static_cast"), 2},
    {"ss", DM_TEXT("<=>"), 2},
    {"st", DM_TEXT("sizeof "), 1},
    {"sz", DM_TEXT("sizeof "), 1},
    {"tr", DM_TEXT("throw"), 0},
    {"tw", DM_TEXT("throw "), 1},
};

// Compares neighbouring rows and demands strict order, so a repeated code fails as well as a
// misplaced one. It feeds the static_assert further down, which stops the build when a new row is
// put in the wrong place.
static constexpr bool operator_table_sorted() {
  for (int i = 1; i < DM_OPERATOR_ROWS; i++) {
    const char *a = dm_operator_table[i - 1].code, *b = dm_operator_table[i].code;
    if (a[0] > b[0] || (a[0] == b[0] && a[1] >= b[1])) return false;
  }
  return true;
}

// Each row gives the letter after 'S', the short text, the full text and the bare class name that
// a following constructor or destructor takes from last_name. The 't' row has no such name, since
// a namespace has no constructor.
const dm_std_sub_row dm_std_sub_table[DM_STD_SUB_ROWS] = {
    {'t', DM_TEXT("std"), DM_TEXT("std"), nullptr, 0},
    {'a', DM_TEXT("std::allocator"), DM_TEXT("std::allocator"), DM_TEXT("allocator")},
    {'b', DM_TEXT("std::basic_string"), DM_TEXT("std::basic_string"), DM_TEXT("basic_string")},
    {'s', DM_TEXT("std::string"),
     DM_TEXT("std::basic_string<char, std::char_traits<char>, std::allocator<char> >"),
     DM_TEXT("basic_string")},
    {'i', DM_TEXT("std::istream"), DM_TEXT("std::basic_istream<char, std::char_traits<char> >"),
     DM_TEXT("basic_istream")},
    {'o', DM_TEXT("std::ostream"), DM_TEXT("std::basic_ostream<char, std::char_traits<char> >"),
     DM_TEXT("basic_ostream")},
    {'d', DM_TEXT("std::iostream"),
     DM_TEXT("std::basic_iostream<char, std::char_traits<char> >"), DM_TEXT("basic_iostream")},
};

#undef DM_TEXT

// ---- Component makers --------------------------------------------------------

namespace {

// The subtrees a kind cannot do without; make refuses to build the node when one of them is null.
enum need : uint8_t { NEED_NONE, NEED_LEFT, NEED_RIGHT, NEED_BOTH };

// Ties the failure of an inner parse to that of the outer one: calls such as make(st, DM_POINTER,
// dm_parse_type(st)) have no check of their own and rely on the kind being listed here. A new kind
// left out falls to NEED_NONE, and a failed subtree would then stay in the tree as a null pointer.
constexpr need kind_needs(int kind) {
  switch (kind) {
    case DM_QUAL_NAME:
    case DM_LOCAL_NAME:
    case DM_TYPED_NAME:
    case DM_TEMPLATE:
    case DM_CONSTRUCTION_VTABLE:
    case DM_VENDOR_TYPE_QUAL:
    case DM_PTRMEM_TYPE:
    case DM_VECTOR_TYPE:
    case DM_UNARY:
    case DM_BINARY:
    case DM_BINARY_ARGS:
    case DM_TRINARY:
    case DM_TRINARY_ARG1:
    case DM_LITERAL:
    case DM_LITERAL_NEG:
    case DM_VENDOR_EXPR:
    case DM_COMPOUND_NAME:
    case DM_TAGGED_NAME:
    case DM_CLONE:
    case DM_MODULE_ENTITY:
    case DM_CONSTRAINTS:
      return NEED_BOTH;
    case DM_VTABLE:
    case DM_VTT:
    case DM_TYPEINFO:
    case DM_TYPEINFO_NAME:
    case DM_TYPEINFO_FN:
    case DM_THUNK:
    case DM_VIRTUAL_THUNK:
    case DM_COVARIANT_THUNK:
    case DM_JAVA_CLASS:
    case DM_GUARD:
    case DM_TLS_INIT:
    case DM_TLS_WRAPPER:
    case DM_REFTEMP:
    case DM_HIDDEN_ALIAS:
    case DM_POINTER:
    case DM_REFERENCE:
    case DM_RVALUE_REFERENCE:
    case DM_COMPLEX:
    case DM_IMAGINARY:
    case DM_VENDOR_TYPE:
    case DM_CAST:
    case DM_CONVERSION:
    case DM_NULLARY:
    case DM_TRINARY_ARG2:
    case DM_JAVA_RESOURCE:
    case DM_DECLTYPE:
    case DM_GLOBAL_CTORS:
    case DM_GLOBAL_DTORS:
    case DM_TRANSACTION_CLONE:
    case DM_NONTRANSACTION_CLONE:
    case DM_PACK_EXPANSION:
    case DM_FRIEND:
    case DM_STRUCTURED_BINDING:
    case DM_MODULE_INIT:
    case DM_TPARM_OBJECT:
    case DM_TEMPLATE_HEAD:
    case DM_TPARM_NONTYPE:
    case DM_TPARM_TEMPLATE:
    case DM_TPARM_PACK:
      return NEED_LEFT;
    // The left side may be null for these: an array without a bound, a braced list without a type,
    // or a module name without a parent.
    case DM_ARRAY_TYPE:
    case DM_INIT_LIST:
    case DM_MODULE_NAME:
    case DM_MODULE_PARTITION:
      return NEED_RIGHT;
    // These kinds accept null on both sides, as for an empty argument list, a function type
    // without return type or parameters, or a qualifier whose inner slot is filled later. For them
    // make fails only when the node array is full, so a caller that must have a subtree has to
    // test it first.
    default:
      return NEED_NONE;
  }
}

// Hands out the next slot of the preallocated array, so nodes are not freed one by one. A slot may
// hold old data, for instance after the roll-back in parse_template_param_type, so its marks and
// pointers are cleared. Null means that the array is full.
dm_node *new_node(dm_state *st, int kind) {
  if (st->nodes_used >= st->nodes_cap) return nullptr;
  dm_node *n = &st->nodes[st->nodes_used++];
  n->kind = kind;
  n->mark = 0;
  n->count_mark = 0;
  n->u.s.left = nullptr;
  n->u.s.right = nullptr;
  return n;
}

// The general maker: refuses when a subtree the kind requires is missing.
dm_node *make(dm_state *st, int kind, dm_node *left, dm_node *right = nullptr) {
  need k = kind_needs(kind);
  if ((k == NEED_BOTH || k == NEED_LEFT) && !left) return nullptr;
  if ((k == NEED_BOTH || k == NEED_RIGHT) && !right) return nullptr;
  dm_node *n = new_node(st, kind);
  if (!n) return nullptr;
  n->u.s.left = left;
  n->u.s.right = right;
  return n;
}

// The text is not copied: the node points into the mangled string or at a static constant, so that
// memory must outlive the tree. A length of 0 is accepted, which parse_literal can produce for a
// literal with no value text.
dm_node *make_name(dm_state *st, const char *text, int len) {
  dm_node *n = new_node(st, DM_NAME);
  if (!n) return nullptr;
  n->u.name.text = text;
  n->u.name.len = len;
  return n;
}

dm_node *make_number_kind(dm_state *st, int kind, int number) {
  dm_node *n = new_node(st, kind);
  if (!n) return nullptr;
  n->u.number = number;
  return n;
}

// For kinds that hold one subtree and a number, such as constructors and lambdas. The subtree is
// not checked here, because parse_lambda passes null for an empty parameter list.
dm_node *make_ref(dm_state *st, int kind, dm_node *sub, int num) {
  dm_node *n = new_node(st, kind);
  if (!n) return nullptr;
  n->u.ref.sub = sub;
  n->u.ref.num = num;
  return n;
}

// The row must be a valid index of an entry that has a name. The name's length goes into
// expansion, the running tally of text growth, so code that drops the name again subtracts it, as
// parse_params does for a lone void.
dm_node *make_builtin(dm_state *st, int row) {
  dm_node *n = new_node(st, DM_BUILTIN);
  if (!n) return nullptr;
  n->u.builtin.row = &dm_builtin_table[row];
  n->u.builtin.width = 0;
  n->u.builtin.suffix = 0;
  st->expansion += dm_builtin_table[row].len;
  return n;
}

// Appends an entry whose index is what a later 'S' sequence refers to, so one call too many or too
// few shifts the entries behind it. A null component is refused, which lets callers hand over an
// unchecked parse result and test just this return value.
bool add_sub(dm_state *st, dm_node *dc) {
  if (!dc || st->subs_used >= st->subs_cap) return false;
  st->subs[st->subs_used++] = dc;
  return true;
}

// ---- Reading helpers ---------------------------------------------------------

inline char peek(const dm_state *st) { return st->pos < st->end ? *st->pos : 0; }
// The offset is compared with the number of characters left, so looking past the end gives 0, as
// peek does, and 0 matches none of the letters or digits the parsers test for.
inline char peek_at(const dm_state *st, long i) { return st->end - st->pos > i ? st->pos[i] : 0; }
inline bool take(dm_state *st, char c) {
  if (peek(st) != c) return false;
  st->pos++;
  return true;
}

// Bounds the recursion and the total work of the recursive productions.
struct guard {
  dm_state *st;
  bool ok;
  explicit guard(dm_state *s) : st(s) {
    // Depth is raised even when the check fails, and the destructor lowers it either way, so the
    // count stays balanced. Work is not lowered: it adds up over the whole parse and so also
    // limits long or repeated reading at small depth. Callers must test ok before they go on.
    ok = ++s->depth <= DM_MAX_PARSE_DEPTH && ++s->work <= s->work_limit;
  }
  ~guard() { st->depth--; }
  guard(const guard &) = delete;
  guard &operator=(const guard &) = delete;
};

// Saves and restores the in-expression flag around a production.
struct expr_scope {
  dm_state *st;
  int saved;
  // The destructor puts the old value back on early returns too. The flag decides how
  // parse_operator_name reads "cv": as a cast inside an expression, as a conversion operator
  // outside one.
  expr_scope(dm_state *s, int value) : st(s), saved(s->in_expr) { s->in_expr = value; }
  ~expr_scope() { st->in_expr = saved; }
  expr_scope(const expr_scope &) = delete;
  expr_scope &operator=(const expr_scope &) = delete;
};

// A list (argument list or template argument list) built item by item.
struct list_builder {
  dm_node *head = nullptr;
  // Points at the link that the next item fills: first head, then the right side of the last list
  // node. It starts as the address of this object's own head, so a copy made while the list is
  // empty would write to the old object's head.
  dm_node **tail = &head;

  // False when the item is missing or the component array is full.
  [[nodiscard]] bool add(dm_state *st, int kind, dm_node *item) {
    if (!item) return false;
    *tail = make(st, kind, item);
    if (!*tail) return false;
    tail = &(*tail)->u.s.right;
    return true;
  }
};

// Items read by `read` up to `terminator` (which is read too).
template <typename Reader>
dm_node *parse_list_until(dm_state *st, char terminator, Reader read, bool *ok) {
  // Null is the result for both a failure and an empty list, so ok tells them apart: an immediate
  // terminator gives null with ok true. At the end of the input the terminator cannot match, and
  // the loop ends because the reader finds nothing and returns null.
  list_builder list;
  *ok = false;
  while (!take(st, terminator))
    if (!list.add(st, DM_ARGLIST, read())) return nullptr;
  *ok = true;
  return list.head;
}

dm_node *parse_name(dm_state *st, bool add_to_subs);
dm_node *parse_unqualified_name(dm_state *st, dm_node *scope, dm_node *module);
dm_node *parse_prefix(dm_state *st, bool add_to_subs);
dm_node *parse_template_args(dm_state *st);
dm_node *parse_template_args_body(dm_state *st);
dm_node *parse_template_arg(dm_state *st);
dm_node *parse_special_name(dm_state *st);
dm_node *parse_function_type(dm_state *st);
dm_node *parse_bare_function_type(dm_state *st, bool has_return);
dm_node *parse_literal(dm_state *st);
dm_node *parse_operator_name(dm_state *st);

// An optional 'n', then decimal digits (none: 0); -1 on overflow.
int parse_number(dm_state *st) {
  // Callers that must refuse a minus sign look for 'n' before calling, because "n0" comes back as
  // plain 0 and cannot be told apart afterwards.
  bool negative = take(st, 'n');
  int value = 0;
  while (is_digit(peek(st))) {
    int digit = peek(st) - '0';
    // Tested before multiplying, as signed overflow is undefined. With a 32-bit int and 214748364
    // read so far, a digit 7 passes, since (2147483647 - 7) / 10 is 214748364, and the value
    // becomes INT_MAX; a digit 8 lowers the bound to 214748363 and returns -1.
    if (value > (INT_MAX - digit) / 10) return -1;
    value = value * 10 + digit;
    st->pos++;
  }
  return negative ? -value : value;
}

dm_node *parse_source_name(dm_state *st) {
  int len = parse_number(st);
  // A zero or negative length, or one that runs past the end, is refused before the text is
  // touched. For "3foo" the length is 3, the node covers foo and the position ends right behind
  // it.
  if (len <= 0 || st->end - st->pos < len) return nullptr;
  const char *text = st->pos;
  st->pos += len;
  if ((st->options & DEMANGLE_JAVA) && peek(st) == '$') st->pos++;
  dm_node *n;
  // The length test keeps the reads of text[8] and text[9] inside the name. For "12_GLOBAL__N_1"
  // these are '_' and 'N', so the node gets the fixed wording instead of its own text, and
  // expansion grows by 22 - 12 = 10.
  if (len >= 10 && memcmp(text, "_GLOBAL_", 8) == 0 &&
      (text[8] == '.' || text[8] == '_' || text[8] == '$') && text[9] == 'N') {
    st->expansion += 22 - len;
    static constexpr char anon[] = "(anonymous namespace)";
    n = make_name(st, anon, sizeof anon - 1);
  } else {
    n = make_name(st, text, len);
  }
  // Remembered for a constructor or destructor code, which carries no name of its own. In
  // "N3FooC1E" the C1 gets the name Foo from here.
  st->last_name = n;
  return n;
}

// Optional discriminator: '_' number, or "__" number '_' (number >= 10).
bool parse_discriminator(dm_state *st) {
  if (!take(st, '_')) return true;
  bool wide = take(st, '_');
  int n = parse_number(st);
  if (n < 0) return false;
  // The value is not kept in the tree; reading it just moves the position on. "__12_" must have
  // its closing underscore, while a number below 10 after a doubled underscore is accepted without
  // one.
  if (wide && n >= 10 && !take(st, '_')) return false;
  return true;
}

// "_" is 0, <number> "_" is number + 1 (lambdas, unnamed types, default
// arguments); -1 when malformed.
int parse_seq_number(dm_state *st) {
  if (take(st, '_')) return 0;
  int n = parse_number(st);
  // INT_MAX is refused because the result is one higher and would overflow.
  if (n < 0 || n == INT_MAX || !take(st, '_')) return -1;
  return n + 1;
}

// 'B' <source name> tags; the last name stays what it was.
dm_node *parse_abi_tags(dm_state *st, dm_node *dc) {
  // Tags are read with parse_source_name, which sets last_name; without the restore below, a
  // constructor after a tagged class would be named after the tag. Tags nest in reading order, so
  // "3FooB1xB1y" gives y around x around Foo.
  dm_node *saved_last = st->last_name;
  while (dc && peek(st) == 'B') {
    st->pos++;
    dm_node *tag = parse_source_name(st);
    dc = make(st, DM_TAGGED_NAME, dc, tag);
  }
  st->last_name = saved_last;
  return dc;
}

// ---- Qualifiers ----------------------------------------------------------------

bool is_qualifier_start(const dm_state *st) {
  char c = peek(st);
  if (c == 'r' || c == 'V' || c == 'K') return true;
  if (c != 'D') return false;
  char d = peek_at(st, 1);
  return d == 'x' || d == 'o' || d == 'O' || d == 'w';
}

// Reads a chain of qualifiers: the first read is the outermost; each one's
// left subtree is the slot for the next.  Returns the innermost slot (where
// the qualified thing goes), or null on failure.
dm_node **parse_qualifiers(dm_state *st, dm_node **chain, bool member_fn) {
  // The slot starts at the caller's own pointer, so with no qualifier the caller gets chain back
  // and can compare against it, as parse_nested_name does. For "VK" the chain is volatile over
  // const, and the returned slot is the left side of const.
  dm_node **slot = chain;
  *chain = nullptr;
  while (is_qualifier_start(st)) {
    char c = peek(st);
    int kind;
    dm_node *right = nullptr;
    if (c == 'r') {
      // The _THIS kinds qualify the object a member function is called on; the plain kinds qualify
      // a type.
      kind = member_fn ? DM_RESTRICT_THIS : DM_RESTRICT;
      st->expansion += 9;
      st->pos++;
    } else if (c == 'V') {
      kind = member_fn ? DM_VOLATILE_THIS : DM_VOLATILE;
      st->expansion += 9;
      st->pos++;
    } else if (c == 'K') {
      kind = member_fn ? DM_CONST_THIS : DM_CONST;
      st->expansion += 6;
      st->pos++;
    } else {
      char d = peek_at(st, 1);
      st->pos += 2;
      if (d == 'x') {
        kind = DM_TRANSACTION_SAFE;
        st->expansion += 17;
      } else if (d == 'o' || d == 'O') {
        kind = DM_NOEXCEPT;
        st->expansion += 9;
        if (d == 'O') {
          // The condition of a noexcept is an expression, so a "cv" within it has to be read as a
          // cast.
          expr_scope scope(st, 1);
          right = dm_parse_expression(st);
          if (!right || !take(st, 'E')) return nullptr;
        }
      } else {
        kind = DM_THROW_SPEC;
        st->expansion += 6;
        bool ok;
        right = parse_list_until(st, 'E', [st] { return dm_parse_type(st); }, &ok);
        if (!ok) return nullptr;
      }
    }
    dm_node *q = make(st, kind, nullptr, right);
    if (!q) return nullptr;
    *slot = q;
    slot = &q->u.s.left;
  }
  return slot;
}

// Used when the qualifiers were read before it was known that a function type follows. The other
// qualifier kinds, noexcept among them, have a single form and pass through unchanged.
int this_kind(int kind) {
  switch (kind) {
    case DM_RESTRICT:
      return DM_RESTRICT_THIS;
    case DM_VOLATILE:
      return DM_VOLATILE_THIS;
    case DM_CONST:
      return DM_CONST_THIS;
    default:
      return kind;
  }
}

// ---- Template parameters, substitutions ------------------------------------

dm_node *parse_template_param(dm_state *st) {
  if (!take(st, 'T')) return nullptr;
  int index;
  if (take(st, '_')) {
    index = 0;
  } else {
    // parse_number would accept the minus sign, and "Tn0_" would then pass as "T0_".
    if (peek(st) == 'n') return nullptr;
    int n = parse_number(st);
    if (n < 0 || n == INT_MAX || !take(st, '_')) return nullptr;
    index = n + 1;
  }
  return make_number_kind(st, DM_TEMPLATE_PARAM, index);
}

const dm_std_sub_row *find_std_sub(char c) {
  for (const dm_std_sub_row &row : dm_std_sub_table)
    if (row.letter == c) return &row;
  return nullptr;
}

// 'S' ... : an entry of the table, or a standard substitution.  `for_prefix`
// asks for the full text when a constructor or destructor follows.
dm_node *parse_substitution(dm_state *st, bool for_prefix) {
  if (!take(st, 'S')) return nullptr;
  char c = peek(st);
  // The letters of the standard table are small ones, so a digit, a capital or an underscore here
  // means a numbered entry.
  if (c == '_' || is_digit(c) || is_upper(c)) {
    int id = 0;
    if (c != '_') {
      for (;;) {
        c = peek(st);
        int v;
        if (is_digit(c)) v = c - '0';
        else if (is_upper(c)) v = c - 'A' + 10;
        else break;
        if (id > (INT_MAX - v) / 36) return nullptr;
        // Base 36 with the digits before the capitals, and then one is added because "S_" is entry
        // 0: "SA_" gives 10 and so entry 11, "S10_" gives 36 and so entry 37.
        id = id * 36 + v;
        st->pos++;
      }
      if (id == INT_MAX) return nullptr;
      id++;
    }
    // Only entries added so far can be named, so a forward reference fails. The stored node itself
    // is returned, not a copy, so one node can hang in several places of the tree.
    if (!take(st, '_') || id >= st->subs_used) return nullptr;
    return st->subs[id];
  }
  const dm_std_sub_row *row = find_std_sub(c);
  if (!row) return nullptr;
  bool full = (st->options & DEMANGLE_VERBOSE) != 0;
  if (!full && for_prefix) {
    // The position is still on the table letter, so the next code is one ahead. In "NSsC1E" it is
    // 'C', and the full basic_string text is chosen to go with the constructor name basic_string
    // that is put in last_name below.
    char next = peek_at(st, 1);
    full = next == 'C' || next == 'D';
  }
  st->pos++;
  dm_node *n = new_node(st, DM_STD_SUB);
  if (!n) return nullptr;
  n->u.name.text = full ? row->full : row->simple;
  n->u.name.len = full ? row->full_len : row->simple_len;
  st->expansion += n->u.name.len;
  if (row->last) {
    st->last_name = make_name(st, row->last, row->last_len);
    if (!st->last_name) return nullptr;
  }
  // A tagged standard name is a component of its own and gets a table entry, unlike the plain one.
  if (peek(st) == 'B') {
    n = parse_abi_tags(st, n);
    if (!add_sub(st, n)) return nullptr;
  }
  return n;
}

// ---- Names -----------------------------------------------------------------------

// Whether the last component of a name is a constructor, destructor or
// conversion operator.
bool is_ctor_dtor_or_conversion(const dm_node *dc) {
  // Follows the side that holds the last component: the right for qualified and local names, the
  // left where a tag or a module is wrapped around the name.
  while (dc) {
    switch (dc->kind) {
      case DM_QUAL_NAME:
      case DM_LOCAL_NAME:
        dc = dc->u.s.right;
        break;
      case DM_TAGGED_NAME:
      case DM_MODULE_ENTITY:
        dc = dc->u.s.left;
        break;
      case DM_CTOR:
      case DM_DTOR:
      case DM_CONVERSION:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Whether the function type of an encoding with this name carries a return
// type: the name is a template that is not a constructor, destructor or
// conversion operator.
bool has_return_type(const dm_node *dc) {
  // Qualifiers wrap the name from outside, and a local name is judged by its inner entity, so both
  // are unwrapped first. In "3fooIiEvT_" the name is a template, so 'v' is the return type and T_
  // the one parameter; in "3fooi" the 'i' is already a parameter.
  while (dc) {
    if (dc->kind == DM_LOCAL_NAME) {
      dc = dc->u.s.right;
    } else if (dm_is_fnqual(dc->kind)) {
      dc = dc->u.s.left;
    } else {
      return dc->kind == DM_TEMPLATE && !is_ctor_dtor_or_conversion(dc->u.s.left);
    }
  }
  return false;
}

dm_node *strip_fnquals(dm_node *dc) {
  while (dc && dm_is_fnqual(dc->kind)) dc = dc->u.s.left;
  return dc;
}

dm_node *parse_nested_name(dm_state *st) {
  if (!take(st, 'N')) return nullptr;
  dm_node *outer = nullptr;
  dm_node **slot;
  dm_node *quals;
  if (take(st, 'H')) {
    // 'H' takes the place of the qualifiers and the ref-qualifier, so neither is read after it.
    // The node is built empty and gets its content through slot once the prefix has been read.
    outer = make(st, DM_XOBJ_MEMBER, nullptr);
    if (!outer) return nullptr;
    st->expansion += 5;
    slot = &outer->u.s.left;
  } else {
    slot = parse_qualifiers(st, &quals, true);
    if (!slot) return nullptr;
    outer = quals;
    char c = peek(st);
    if (c == 'R' || c == 'O') {
      st->pos++;
      st->expansion += c == 'R' ? 2 : 3;
      dm_node *ref = make(st, c == 'R' ? DM_REFERENCE_THIS : DM_RVALUE_REFERENCE_THIS, quals);
      if (!ref) return nullptr;
      // Without cv-qualifiers the slot still points at the local quals, so the name has to go into
      // the new reference node. With them it already points inside the chain that the reference
      // wraps: "NKR" gives reference over const over the name.
      if (slot == &quals) slot = &ref->u.s.left;
      outer = ref;
    }
  }
  dm_node *prefix = parse_prefix(st, true);
  if (!prefix || !take(st, 'E')) return nullptr;
  *slot = prefix;
  // outer was copied before the store above. For a name with no qualifiers it is therefore null,
  // the store reached just the local variable, and the prefix itself is the result.
  return outer ? outer : prefix;
}

dm_node *parse_decltype(dm_state *st) {
  if (peek(st) != 'D' || (peek_at(st, 1) != 'T' && peek_at(st, 1) != 't')) return nullptr;
  st->pos += 2;
  expr_scope scope(st, 1);
  dm_node *e = dm_parse_expression(st);
  if (!e || !take(st, 'E')) return nullptr;
  return make(st, DM_DECLTYPE, e);
}

// Builds the qualified name from left to right, wrapping what it has so far in ret and entering
// the intermediate steps in the table. For "3foo3barE" it adds foo, builds foo::bar and returns at
// 'E' without adding that, as the caller decides about the whole name. The 'E' is left for the
// caller to take.
dm_node *parse_prefix(dm_state *st, bool add_to_subs) {
  guard g(st);
  if (!g.ok) return nullptr;
  dm_node *ret = nullptr;
  dm_node *module = nullptr;
  for (;;) {
    char c = peek(st);
    if (!c) return nullptr;
    bool add = true;
    if (c == 'D' && (peek_at(st, 1) == 'T' || peek_at(st, 1) == 't')) {
      if (ret) return nullptr;
      ret = parse_decltype(st);
    } else if (c == 'I') {
      if (!ret) return nullptr;
      dm_node *args = parse_template_args(st);
      ret = make(st, DM_TEMPLATE, ret, args);
    } else if (c == 'T') {
      if (ret) return nullptr;
      ret = parse_template_param(st);
    } else if (c == 'M') {
      if (!ret) return nullptr;
      // 'M' adds nothing to the tree: it is stepped over, and the component read before it stays
      // current.
      st->pos++;
      continue;
    } else if (c == 'S') {
      dm_node *sub = parse_substitution(st, true);
      if (!sub) return nullptr;
      if (sub->kind == DM_MODULE_NAME || sub->kind == DM_MODULE_PARTITION) {
        if (module) return nullptr;
        module = sub;
        continue;
      }
      if (ret) return nullptr;
      ret = sub;
      // A substitution is in the table already or is a standard one, so a new entry would shift
      // the numbers of later ones.
      add = false;
    } else {
      ret = parse_unqualified_name(st, ret, module);
      module = nullptr;
    }
    if (!ret) return nullptr;
    if (module) return nullptr;  // a module must name the next component
    if (peek(st) == 'E') return ret;
    if (add && add_to_subs && !add_sub(st, ret)) return nullptr;
  }
}

// A reference to a parameter has '_' or a digit after the 'T', so it is not mistaken for a
// declaration.
bool is_tparm_decl_start(const dm_state *st) {
  if (peek(st) != 'T') return false;
  char c = peek_at(st, 1);
  return c == 'y' || c == 'n' || c == 't' || c == 'p';
}

// A template parameter declaration of a lambda's template head.
dm_node *parse_template_param_decl(dm_state *st) {
  guard g(st);
  if (!g.ok || !is_tparm_decl_start(st)) return nullptr;
  char c = peek_at(st, 1);
  st->pos += 2;
  switch (c) {
    case 'y':
      return make(st, DM_TPARM_TYPE, nullptr);
    case 'n':
      return make(st, DM_TPARM_NONTYPE, dm_parse_type(st));
    case 't': {
      bool ok;
      // The ok flag needs no test here, because DM_TEMPLATE_HEAD requires its left side: a failed
      // list and an empty one both become null in the nested make.
      dm_node *params = parse_list_until(st, 'E', [st] { return parse_template_param_decl(st); }, &ok);
      return make(st, DM_TPARM_TEMPLATE, make(st, DM_TEMPLATE_HEAD, params));
    }
    case 'p':
      return make(st, DM_TPARM_PACK, parse_template_param_decl(st));
    default:
      return nullptr;
  }
}

// Parameter types up to the end, 'E', '.', 'Q' or a ref-qualifier before
// 'E'.  A list that is only void becomes empty (null).  False on failure.
bool parse_params(dm_state *st, dm_node **out) {
  list_builder list;
  for (;;) {
    char c = peek(st);
    if (!c || c == 'E' || c == '.' || c == 'Q') break;
    // An 'R' or 'O' normally starts a reference type. Right before 'E' it is the ref-qualifier of
    // the enclosing function type and is left for parse_function_type.
    if ((c == 'R' || c == 'O') && peek_at(st, 1) == 'E') break;
    if (!list.add(st, DM_ARGLIST, dm_parse_type(st))) return false;
  }
  dm_node *head = list.head;
  // A function without parameters is written with a single 'v', so finding no type at all is an
  // error and not an empty list.
  if (!head) return false;
  const dm_node *only = head->u.s.left;
  if (!head->u.s.right && only->kind == DM_BUILTIN &&
      only->u.builtin.row->print_class == DM_PRINT_VOID) {
    // Takes back the 4 that make_builtin counted for the word void, as its node is dropped from
    // the tree.
    st->expansion -= 4;
    head = nullptr;
  }
  *out = head;
  return true;
}

dm_node *parse_lambda(dm_state *st) {
  st->pos += 2;  // "Ul"
  list_builder head_list;
  while (is_tparm_decl_start(st))
    if (!head_list.add(st, DM_ARGLIST, parse_template_param_decl(st))) return nullptr;
  dm_node *params;
  if (!parse_params(st, &params) || !take(st, 'E')) return nullptr;
  // The template head becomes the first item, ahead of the parameters, so code that walks the list
  // of a generic lambda must expect a DM_TEMPLATE_HEAD there. The list may hold nothing else when
  // the lambda takes no parameters.
  if (head_list.head) {
    dm_node *head = make(st, DM_TEMPLATE_HEAD, head_list.head);
    params = make(st, DM_ARGLIST, head, params);
    if (!params) return nullptr;
  }
  int number = parse_seq_number(st);
  if (number < 0) return nullptr;
  return make_ref(st, DM_LAMBDA, params, number);
}

dm_node *parse_ctor_dtor_name(dm_state *st) {
  char c = peek(st);
  if (c == 'C') {
    // "CI" moves the digit one place on and puts a type behind it, so "C1" takes two characters
    // and "CI1" three before the type.
    bool inheriting = peek_at(st, 1) == 'I';
    char d = peek_at(st, inheriting ? 2 : 1);
    if (d < '1' || d > '5') return nullptr;
    st->pos += inheriting ? 3 : 2;
    if (inheriting && !dm_parse_type(st)) return nullptr;
    // If no name has been read yet, there is nothing to call the constructor by. The node keeps
    // the pointer as it is at this moment, so later changes to last_name do not affect it.
    if (!st->last_name) return nullptr;
    if (st->last_name->kind == DM_NAME) st->expansion += st->last_name->u.name.len;
    return make_ref(st, DM_CTOR, st->last_name, d - '0');
  }
  int kind;
  // Codes 0, 1 and 2 are stored as 1, 2 and 3, while 4 and 5 keep their value and 3 is not
  // accepted. The stored numbers thus stay in the range 1 to 5 that dm_fill_dtor also requires.
  switch (peek_at(st, 1)) {
    case '0': kind = 1; break;
    case '1': kind = 2; break;
    case '2': kind = 3; break;
    case '4': kind = 4; break;
    case '5': kind = 5; break;
    default: return nullptr;
  }
  st->pos += 2;
  if (!st->last_name) return nullptr;
  if (st->last_name->kind == DM_NAME) st->expansion += st->last_name->u.name.len;
  return make_ref(st, DM_DTOR, st->last_name, kind);
}

dm_node *parse_unqualified_name(dm_state *st, dm_node *scope, dm_node *module) {
  guard g(st);
  if (!g.ok) return nullptr;
  // Each module part wraps the one before it and takes its table entry at once. "W3fooWP3bar"
  // gives a partition bar whose left side is the module foo, and both can be referred to later.
  while (peek(st) == 'W') {
    st->pos++;
    bool partition = take(st, 'P');
    dm_node *name = parse_source_name(st);
    module = make(st, partition ? DM_MODULE_PARTITION : DM_MODULE_NAME, module, name);
    if (!add_sub(st, module)) return nullptr;
  }
  bool friend_mark = take(st, 'F');
  char c = peek(st);
  dm_node *ret = nullptr;
  if (is_digit(c)) {
    ret = parse_source_name(st);
  } else if (is_lower(c)) {
    int saved_expr = st->in_expr;
    if (c == 'o' && peek_at(st, 1) == 'n') {
      st->pos += 2;
      // After "on" an operator is named rather than applied, so "cv" must give a conversion
      // operator even inside an expression. The old flag comes back as soon as the operator has
      // been read.
      st->in_expr = 0;
    }
    ret = parse_operator_name(st);
    st->in_expr = saved_expr;
    if (ret && ret->kind == DM_OPERATOR) {
      st->expansion += ret->u.op->len + 7;
      if (strcmp(ret->u.op->code, "li") == 0) ret = make(st, DM_UNARY, ret, parse_source_name(st));
    }
  } else if (c == 'D' && peek_at(st, 1) == 'C') {
    // This branch has to come before the constructor and destructor one, which would also match
    // the 'D' and then fail on the 'C'.
    st->pos += 2;
    bool ok;
    dm_node *names = parse_list_until(st, 'E', [st] { return parse_source_name(st); }, &ok);
    ret = make(st, DM_STRUCTURED_BINDING, names);
  } else if (c == 'C' || c == 'D') {
    ret = parse_ctor_dtor_name(st);
  } else if (c == 'L') {
    st->pos++;
    ret = parse_source_name(st);
    if (ret && !parse_discriminator(st)) return nullptr;
  } else if (c == 'U' && peek_at(st, 1) == 't') {
    st->pos += 2;
    int number = parse_seq_number(st);
    if (number < 0) return nullptr;
    ret = make_number_kind(st, DM_UNNAMED_TYPE, number);
    if (!add_sub(st, ret)) return nullptr;
  } else if (c == 'U' && peek_at(st, 1) == 'l') {
    ret = parse_lambda(st);
  }
  if (!ret) return nullptr;
  // The wrapping order is fixed: the module innermost, then the tags, then the friend mark, and
  // the scope outermost. is_ctor_dtor_or_conversion depends on it when it goes right through
  // scopes and left through tags and modules.
  if (module) ret = make(st, DM_MODULE_ENTITY, ret, module);
  ret = parse_abi_tags(st, ret);
  if (friend_mark) ret = make(st, DM_FRIEND, ret);
  if (scope) ret = make(st, DM_QUAL_NAME, scope, ret);
  return ret;
}

dm_node *parse_special_or_encoding(dm_state *st) {
  char c = peek(st);
  if (c == 'G' || c == 'T') return parse_special_name(st);
  return dm_parse_encoding(st, false);
}

dm_node *parse_local_name(dm_state *st) {
  if (!take(st, 'Z')) return nullptr;
  dm_node *encoding = parse_special_or_encoding(st);
  if (!encoding || !take(st, 'E')) return nullptr;
  dm_node *entity;
  if (take(st, 's')) {
    static constexpr char literal[] = "string literal";
    entity = make_name(st, literal, sizeof literal - 1);
  } else if (take(st, 'd')) {
    // Refused here because "dn0_" would otherwise be read as "d0_".
    if (peek(st) == 'n') return nullptr;
    int number = parse_seq_number(st);
    if (number < 0) return nullptr;
    dm_node *name = parse_name(st, false);
    if (!name) return nullptr;
    entity = make_ref(st, DM_DEFAULT_ARG, name, number);
  } else {
    entity = parse_name(st, false);
  }
  if (!entity) return nullptr;
  // Lambdas and unnamed types carry a sequence number of their own, so no discriminator is read
  // after them.
  if (entity->kind != DM_LAMBDA && entity->kind != DM_UNNAMED_TYPE && !parse_discriminator(st))
    return nullptr;
  if (encoding->kind == DM_TYPED_NAME && encoding->u.s.right->kind == DM_FUNCTION_TYPE)
    encoding->u.s.right->u.s.left = nullptr;
  return make(st, DM_LOCAL_NAME, encoding, entity);
}

// An unqualified name, or a template of it; added to the table when asked.
dm_node *finish_unscoped(dm_state *st, dm_node *ret, bool add_to_subs) {
  if (!ret) return nullptr;
  if (peek(st) == 'I') {
    // The template's own name must be entered before its arguments are read, since they can refer
    // back to it and add entries themselves. For the type "3FooI3BarE" entry 0 is Foo, 1 is Bar
    // and 2 is Foo<Bar>. This entry is made even when add_to_subs is false.
    if (!add_sub(st, ret)) return nullptr;
    ret = make(st, DM_TEMPLATE, ret, parse_template_args(st));
    if (!ret) return nullptr;
  }
  if (add_to_subs && !add_sub(st, ret)) return nullptr;
  return ret;
}

dm_node *parse_name(dm_state *st, bool add_to_subs) {
  guard g(st);
  if (!g.ok) return nullptr;
  dm_node *ret;
  switch (peek(st)) {
    case 'N':
      ret = parse_nested_name(st);
      if (ret && add_to_subs && !add_sub(st, ret)) return nullptr;
      return ret;
    case 'Z':
      ret = parse_local_name(st);
      if (ret && add_to_subs && !add_sub(st, ret)) return nullptr;
      return ret;
    case 'S': {
      // "St" is a scope that an unqualified name must follow, so it is handled ahead of
      // parse_substitution. For the type "St3foo" the table gets std::foo, while std alone gets no
      // entry.
      if (peek_at(st, 1) == 't') {
        st->pos += 2;
        static constexpr char std_text[] = "std";
        dm_node *std_name = make_name(st, std_text, 3);
        if (!std_name) return nullptr;
        st->expansion += 3;
        return finish_unscoped(st, parse_unqualified_name(st, std_name, nullptr), add_to_subs);
      }
      dm_node *sub = parse_substitution(st, false);
      if (!sub) return nullptr;
      if (sub->kind == DM_MODULE_NAME || sub->kind == DM_MODULE_PARTITION)
        return finish_unscoped(st, parse_unqualified_name(st, nullptr, sub), add_to_subs);
      // A bare substitution is returned without a new entry; with arguments behind it the template
      // as a whole is new and can get one.
      if (peek(st) != 'I') return sub;
      ret = make(st, DM_TEMPLATE, sub, parse_template_args(st));
      if (ret && add_to_subs && !add_sub(st, ret)) return nullptr;
      return ret;
    }
    default:
      return finish_unscoped(st, parse_unqualified_name(st, nullptr, nullptr), add_to_subs);
  }
}

// ---- Special names ---------------------------------------------------------------

bool parse_call_offset(dm_state *st) {
  char c = peek(st);
  if (c != 'h' && c != 'v') return false;
  st->pos++;
  // The offsets are read to move past them, and their values are not kept. 'h' has one number, as
  // in "h16_", and 'v' has two, as in "v0_n24_".
  parse_number(st);
  if (c == 'v') {
    if (!take(st, '_')) return false;
    parse_number(st);
  }
  return take(st, '_');
}

dm_node *parse_java_resource(dm_state *st) {
  int n = parse_number(st);
  // The count includes the underscore, so "5_a$Sb" has 4 characters of text, and a count of 1
  // would leave none. The pieces a, '/' and b are then joined from the left by DM_COMPOUND_NAME.
  if (n <= 1 || !take(st, '_')) return nullptr;
  long len = n - 1;
  if (st->end - st->pos < len) return nullptr;
  const char *p = st->pos, *end = st->pos + len;
  st->pos = end;
  dm_node *ret = nullptr;
  while (p < end) {
    dm_node *piece;
    if (*p == '$') {
      // An escape takes two characters, and both must lie inside the resource, so a lone '$' at
      // its end is an error.
      if (end - p < 2) return nullptr;
      int ch;
      switch (p[1]) {
        case 'S': ch = '/'; break;
        case '_': ch = '.'; break;
        case '$': ch = '$'; break;
        default: return nullptr;
      }
      piece = make_number_kind(st, DM_CHARACTER, ch);
      p += 2;
    } else {
      const char *q = p;
      while (q < end && *q != '$') q++;
      piece = make_name(st, p, static_cast<int>(q - p));
      p = q;
    }
    if (!piece) return nullptr;
    ret = ret ? make(st, DM_COMPOUND_NAME, ret, piece) : piece;
    if (!ret) return nullptr;
  }
  return make(st, DM_JAVA_RESOURCE, ret);
}

dm_node *parse_module_names(dm_state *st) {
  dm_node *module = nullptr;
  while (take(st, 'W')) {
    bool partition = take(st, 'P');
    dm_node *name = parse_source_name(st);
    module = make(st, partition ? DM_MODULE_PARTITION : DM_MODULE_NAME, module, name);
    if (!add_sub(st, module)) return nullptr;
  }
  return module;
}

dm_node *parse_special_name(dm_state *st) {
  guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st), d = peek_at(st, 1);
  if (!d) return nullptr;
  st->pos += 2;
  // A flat allowance for the words that go with the name. 'V' and 'T' lower it to 15 and 10, and a
  // construction vtable raises it to 25.
  st->expansion += 20;
  if (c == 'T') {
    switch (d) {
      case 'V':
        st->expansion -= 5;
        return make(st, DM_VTABLE, dm_parse_type(st));
      case 'T':
        st->expansion -= 10;
        return make(st, DM_VTT, dm_parse_type(st));
      case 'I':
        return make(st, DM_TYPEINFO, dm_parse_type(st));
      case 'S':
        return make(st, DM_TYPEINFO_NAME, dm_parse_type(st));
      case 'F':
        return make(st, DM_TYPEINFO_FN, dm_parse_type(st));
      case 'J':
        return make(st, DM_JAVA_CLASS, dm_parse_type(st));
      case 'H':
        return make(st, DM_TLS_INIT, parse_name(st, false));
      case 'W':
        return make(st, DM_TLS_WRAPPER, parse_name(st, false));
      case 'A':
        return make(st, DM_TPARM_OBJECT, parse_template_arg(st));
      case 'C': {
        dm_node *derived = dm_parse_type(st);
        if (!derived || parse_number(st) < 0 || !take(st, '_')) return nullptr;
        dm_node *base = dm_parse_type(st);
        st->expansion += 5;
        // The type read first goes to the right side and the one read second to the left, so the
        // order in the tree is the reverse of the mangled text.
        return make(st, DM_CONSTRUCTION_VTABLE, base, derived);
      }
      case 'h':
      case 'v':
        st->pos--;  // the letter starts the call offset
        if (!parse_call_offset(st)) return nullptr;
        return make(st, d == 'h' ? DM_THUNK : DM_VIRTUAL_THUNK, parse_special_or_encoding(st));
      case 'c':
        if (!parse_call_offset(st) || !parse_call_offset(st)) return nullptr;
        return make(st, DM_COVARIANT_THUNK, parse_special_or_encoding(st));
      default:
        return nullptr;
    }
  }
  if (c != 'G') return nullptr;
  switch (d) {
    case 'V':
      return make(st, DM_GUARD, parse_name(st, false));
    case 'R': {
      dm_node *name = parse_name(st, false);
      if (!name) return nullptr;
      dm_node *number = make_number_kind(st, DM_NUMBER, parse_number(st));
      return make(st, DM_REFTEMP, name, number);
    }
    case 'A':
      return make(st, DM_HIDDEN_ALIAS, dm_parse_encoding(st, false));
    case 'I':
      if (peek(st) != 'W') return nullptr;
      return make(st, DM_MODULE_INIT, parse_module_names(st));
    case 'T': {
      char letter = peek(st);
      if (!letter) return nullptr;
      st->pos++;
      // 'n' selects the non-transaction clone; another letter is taken as the transaction clone.
      return make(st, letter == 'n' ? DM_NONTRANSACTION_CLONE : DM_TRANSACTION_CLONE,
                  dm_parse_encoding(st, false));
    }
    case 'r':
      return parse_java_resource(st);
    default:
      return nullptr;
  }
}

// ---- Types -----------------------------------------------------------------------

dm_node *parse_function_type(dm_state *st) {
  if (!take(st, 'F')) return nullptr;
  bool counted = !(st->options & DEMANGLE_NO_DEPTH_LIMIT);
  if (counted) {
    // Limits the nesting of function types, apart from the general check in guard. The count is
    // lowered at the end of the function, so there must be no early return in between; failures
    // set ret to null instead.
    if (st->fn_depth > DM_MAX_FUNCTION_DEPTH) return nullptr;
    st->fn_depth++;
  }
  // An optional 'Y', the mark of extern "C" linkage, is read and not kept.
  take(st, 'Y');
  dm_node *ret = parse_bare_function_type(st, true);
  if (ret) {
    char c = peek(st);
    if (c == 'R' || c == 'O') {
      st->pos++;
      st->expansion += c == 'R' ? 2 : 3;
      // The reference wraps the function type for now; dm_parse_type moves it outside any
      // qualifiers that were read before the 'F'.
      ret = make(st, c == 'R' ? DM_REFERENCE_THIS : DM_RVALUE_REFERENCE_THIS, ret);
    }
    if (!take(st, 'E')) ret = nullptr;
  }
  if (counted) st->fn_depth--;
  return ret;
}

dm_node *parse_bare_function_type(dm_state *st, bool has_return) {
  // 'J' states that a return type is present, even where has_return_type said otherwise.
  if (take(st, 'J')) has_return = true;
  dm_node *ret = nullptr;
  if (has_return) {
    ret = dm_parse_type(st);
    if (!ret) return nullptr;
  }
  dm_node *params;
  if (!parse_params(st, &params)) return nullptr;
  return make(st, DM_FUNCTION_TYPE, ret, params);
}

dm_node *parse_array_type(dm_state *st) {
  if (!take(st, 'A')) return nullptr;
  dm_node *dim = nullptr;
  if (peek(st) != '_') {
    if (is_digit(peek(st))) {
      // The bound is kept as text and not converted, so its size does not matter. "A10_i" gives
      // the text 10 over int, and "A_i" has a null bound.
      const char *s = st->pos;
      while (is_digit(peek(st))) st->pos++;
      dim = make_name(st, s, static_cast<int>(st->pos - s));
    } else {
      expr_scope scope(st, 1);
      dim = dm_parse_expression(st);
    }
    if (!dim) return nullptr;
  }
  if (!take(st, '_')) return nullptr;
  return make(st, DM_ARRAY_TYPE, dim, dm_parse_type(st));
}

dm_node *parse_vector_type(dm_state *st) {
  st->pos += 2;  // "Dv"
  dm_node *dim;
  // "Dv4_f" gives the number directly, while an underscore right after "Dv" announces an
  // expression. Either way another underscore must close the dimension before the element type.
  if (take(st, '_')) {
    expr_scope scope(st, 1);
    dim = dm_parse_expression(st);
  } else {
    dim = make_number_kind(st, DM_NUMBER, parse_number(st));
  }
  if (!dim || !take(st, '_')) return nullptr;
  return make(st, DM_VECTOR_TYPE, dim, dm_parse_type(st));
}

// 'T': a template parameter, perhaps with template arguments.
dm_node *parse_template_param_type(dm_state *st) {
  dm_node *param = parse_template_param(st);
  // The parameter gets its entry before its arguments are looked at and before saved_subs is
  // taken, so the roll-back below leaves that entry in place.
  if (!add_sub(st, param)) return nullptr;
  if (peek(st) != 'I') return param;
  if (st->in_conv) {
    // The arguments may belong to the conversion operator instead: they
    // are the type's only when more arguments follow them.
    const char *saved_pos = st->pos;
    int saved_nodes = st->nodes_used, saved_subs = st->subs_used;
    long saved_expansion = st->expansion;
    dm_node *args = parse_template_args(st);
    if (!args) return nullptr;
    // For "cvT_IiE" with no further 'I', the list belongs to the operator, so what the trial
    // changed is put back and the list is read again later. In "cvT_IiEIcE" the first list is the
    // type's and the second the operator's. last_name needs no restoring here, as
    // parse_template_args_body has done it, and work stays counted, so trials use up the limit as
    // well.
    if (peek(st) != 'I') {
      st->pos = saved_pos;
      st->nodes_used = saved_nodes;
      st->subs_used = saved_subs;
      st->expansion = saved_expansion;
      return param;
    }
    dm_node *ret = make(st, DM_TEMPLATE, param, args);
    return add_sub(st, ret) ? ret : nullptr;
  }
  dm_node *ret = make(st, DM_TEMPLATE, param, parse_template_args(st));
  return add_sub(st, ret) ? ret : nullptr;
}

dm_node *parse_d_type(dm_state *st) {
  char d = peek_at(st, 1);
  // strchr also finds the closing zero of the string, so without this test a 'D' at the end of the
  // input would count as a letter at place 8.
  if (d) {
    const char *hit = strchr(dm_d_builtin_letters, d);
    if (hit) {
      st->pos += 2;
      return make_builtin(st, DM_D_BUILTIN_FIRST + static_cast<int>(hit - dm_d_builtin_letters));
    }
  }
  switch (d) {
    case 'a': {
      st->pos += 2;
      static constexpr char text[] = "auto";
      st->expansion += 4;
      return make_name(st, text, 4);
    }
    case 'c': {
      st->pos += 2;
      static constexpr char text[] = "decltype(auto)";
      st->expansion += 14;
      return make_name(st, text, 14);
    }
    case 'F': {
      st->pos += 2;
      int width = parse_number(st);
      char s = peek(st);
      if (s == 'b') {
        st->pos++;
        // The 'b' form exists for 16 bits alone, so another width is an error.
        if (width != 16) return nullptr;
        return make_builtin(st, DM_BUILTIN_BFLOAT16);
      }
      if (s != '_' && s != 'x') return nullptr;
      st->pos++;
      // Starts as an ordinary builtin and is then switched to the extended kind, which adds the
      // width and suffix: "DF32x" has width 32 and suffix 'x', "DF32_" has width 32 and none. With
      // the changed kind it no longer matches the DM_BUILTIN tests in parse_params and
      // parse_literal.
      dm_node *n = make_builtin(st, DM_BUILTIN_FLOAT_N);
      if (!n) return nullptr;
      n->kind = DM_EXT_BUILTIN;
      n->u.builtin.width = static_cast<int16_t>(width);
      n->u.builtin.suffix = s == 'x' ? 'x' : 0;
      return n;
    }
    case 'p': {
      st->pos += 2;
      dm_node *ret = make(st, DM_PACK_EXPANSION, dm_parse_type(st));
      return add_sub(st, ret) ? ret : nullptr;
    }
    case 'T':
    case 't': {
      dm_node *ret = parse_decltype(st);
      return add_sub(st, ret) ? ret : nullptr;
    }
    case 'v': {
      dm_node *ret = parse_vector_type(st);
      return add_sub(st, ret) ? ret : nullptr;
    }
    default:
      return nullptr;
  }
}

// ---- Template arguments, literals ------------------------------------------------

dm_node *parse_template_arg(dm_state *st) {
  switch (peek(st)) {
    case 'I':
    case 'J':
      return parse_template_args(st);
    case 'L':
      return parse_literal(st);
    case 'X': {
      st->pos++;
      expr_scope scope(st, 1);
      dm_node *e = dm_parse_expression(st);
      if (!e || !take(st, 'E')) return nullptr;
      return e;
    }
    default:
      return dm_parse_type(st);
  }
}

// Arguments up to 'E' (the opening letter already read).
dm_node *parse_template_args_body(dm_state *st) {
  // Arguments contain names of their own, which overwrite last_name. In "N3FooI3BarEC1E" the
  // constructor must be called Foo and not Bar, so the old value is put back after the list.
  dm_node *saved_last = st->last_name;
  list_builder list;
  dm_node *requires_expr = nullptr;
  for (;;) {
    if (take(st, 'E')) break;
    // The 'E' that closes the constraint ends the whole argument list too, so no second one is
    // read.
    if (take(st, 'Q')) {
      expr_scope scope(st, 1);
      requires_expr = dm_parse_expression(st);
      if (!requires_expr || !take(st, 'E')) return nullptr;
      break;
    }
    if (!list.add(st, DM_TEMPLATE_ARGLIST, parse_template_arg(st))) return nullptr;
  }
  // An empty list becomes a node with nothing in it, because null would look like a failure to the
  // caller.
  dm_node *ret = list.head ? list.head : make(st, DM_TEMPLATE_ARGLIST, nullptr);
  if (ret && requires_expr) ret = make(st, DM_CONSTRAINTS, ret, requires_expr);
  st->last_name = saved_last;
  return ret;
}

dm_node *parse_template_args(dm_state *st) {
  guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st);
  if (c != 'I' && c != 'J') return nullptr;
  st->pos++;
  return parse_template_args_body(st);
}

dm_node *parse_literal(dm_state *st) {
  if (!take(st, 'L')) return nullptr;
  char c = peek(st);
  if (c == '_' || c == 'Z') {
    // This literal is itself a mangled name. With top_level false the leading underscore may be
    // absent, so text starting with "L_Z" or with "LZ" is read alike.
    dm_node *e = dm_parse_whole_name(st, false);
    if (!e || !take(st, 'E')) return nullptr;
    return e;
  }
  dm_node *type = dm_parse_type(st);
  if (!type) return nullptr;
  if (type->kind == DM_BUILTIN) {
    const dm_builtin_row *row = type->u.builtin.row;
    // Takes back the length that make_builtin added for the type name: in "Li5E" the int counts 3
    // and is then removed again. Types with the plain print class keep their count.
    if (row->print_class != DM_PRINT_PLAIN) st->expansion -= row->len;
    // This is row 33, the "Dn" type. Its literal may end right after the type, and then the type
    // node alone stands for it.
    if (row == &dm_builtin_table[DM_D_BUILTIN_FIRST + 7] && take(st, 'E')) return type;
  }
  // The minus sign goes into the kind and not into the text: "Lin5E" gives DM_LITERAL_NEG with int
  // and the text 5. The text is taken as it stands up to the 'E', without a check against the
  // type.
  bool negative = take(st, 'n');
  const char *s = st->pos;
  while (peek(st) && peek(st) != 'E') st->pos++;
  if (!take(st, 'E')) return nullptr;
  dm_node *value = make_name(st, s, static_cast<int>(st->pos - 1 - s));
  return make(st, negative ? DM_LITERAL_NEG : DM_LITERAL, type, value);
}

// ---- Expressions -----------------------------------------------------------------

const dm_operator_row *find_operator(char c1, char c2) {
  int lo = 0, hi = DM_OPERATOR_ROWS;
  // Searches the half-open range from lo to hi. As mid stays below hi, each step makes the range
  // smaller, and an unknown code ends with it empty.
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    const dm_operator_row *row = &dm_operator_table[mid];
    if (row->code[0] == c1 && row->code[1] == c2) return row;
    if (row->code[0] < c1 || (row->code[0] == c1 && row->code[1] < c2)) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

dm_node *parse_operator_name(dm_state *st) {
  char c1 = peek(st), c2 = peek_at(st, 1);
  if (!c1 || !c2) return nullptr;
  st->pos += 2;
  // The digit is the operand count and not part of the name's length, so "v13foo" is an operator
  // foo with 1 operand.
  if (c1 == 'v' && is_digit(c2)) {
    dm_node *name = parse_source_name(st);
    if (!name) return nullptr;
    return make_ref(st, DM_EXT_OPERATOR, name, c2 - '0');
  }
  if (c1 == 'c' && c2 == 'v') {
    // in_conv tells parse_template_param_type that arguments after a 'T' may belong to the
    // operator instead. The old value is restored because conversions can be nested. "cv" has no
    // row in the operator table, so it must be dealt with before the lookup.
    int saved = st->in_conv;
    st->in_conv = 1;
    dm_node *type = dm_parse_type(st);
    st->in_conv = saved;
    return make(st, st->in_expr ? DM_CAST : DM_CONVERSION, type);
  }
  const dm_operator_row *row = find_operator(c1, c2);
  if (!row) return nullptr;
  dm_node *n = new_node(st, DM_OPERATOR);
  if (n) n->u.op = row;
  return n;
}

// Expressions up to `terminator` (read too); an empty list is an argument
// list with nothing in it.
dm_node *parse_expr_list(dm_state *st, char terminator) {
  bool ok;
  dm_node *head = parse_list_until(st, terminator, [st] {
    expr_scope scope(st, 1);
    return dm_parse_expression(st);
  }, &ok);
  if (!ok) return nullptr;
  // Null is kept for failure, so a call without arguments still satisfies DM_BINARY_ARGS, which
  // needs both sides.
  return head ? head : make(st, DM_ARGLIST, nullptr);
}

dm_node *parse_name_with_args(dm_state *st) {
  dm_node *name = parse_unqualified_name(st, nullptr, nullptr);
  if (name && peek(st) == 'I') name = make(st, DM_TEMPLATE, name, parse_template_args(st));
  return name;
}

dm_node *parse_unresolved_name(dm_state *st) {
  st->pos += 2;  // "sr"
  char c = peek(st);
  dm_node *type;
  // With the state at 0, as dm_state_init leaves it, the scope is read as a type. Otherwise
  // something that looks like a name is read as a prefix whose own steps are not entered in the
  // table, the state becomes -1, and the 'E' that parse_prefix leaves behind is taken here.
  if (st->unresolved_state != 0 &&
      (is_digit(c) || c == 'C' || c == 'L' || c == 'U' || is_lower(c))) {
    st->unresolved_state = -1;
    type = parse_prefix(st, false);
    take(st, 'E');
  } else {
    type = dm_parse_type(st);
  }
  if (!type) return nullptr;
  return make(st, DM_QUAL_NAME, type, parse_name_with_args(st));
}

// The kind is tested first because u.op is set just for DM_OPERATOR; casts and extended operators
// use other members of the same union.
bool op_is(const dm_node *op, const char *code) {
  return op->kind == DM_OPERATOR && op->u.op->code[0] == code[0] && op->u.op->code[1] == code[1];
}

dm_node *parse_operator_expression(dm_state *st) {
  dm_node *op = parse_operator_name(st);
  if (!op) return nullptr;
  int args;
  if (op->kind == DM_OPERATOR) {
    // The operator's text replaces a two-letter code, so the growth is the difference and can be
    // negative: for "pl" it is 1 - 2 = -1.
    st->expansion += op->u.op->len - 2;
    // The operand is a type here, whereas the general path for one operand would read an
    // expression.
    if (op_is(op, "st")) return make(st, DM_UNARY, op, dm_parse_type(st));
    args = op->u.op->args;
  } else if (op->kind == DM_EXT_OPERATOR) {
    args = op->u.ref.num;
    if (args >= 2) return nullptr;
  } else {
    args = 1;  // cast or conversion
  }
  switch (args) {
    case 0:
      return make(st, DM_NULLARY, op);
    case 1: {
      dm_node *operand;
      if ((op_is(op, "pp") || op_is(op, "mm")) && take(st, '_')) {
        operand = dm_parse_expression(st);
        // With the underscore the operand is hung in twice, so "pp_" and "pp" give trees of
        // different shape. Both sides are the same node, not two copies.
        operand = make(st, DM_BINARY_ARGS, operand, operand);
      } else if (op->kind == DM_CAST && take(st, '_')) {
        // After the underscore a cast takes a list up to 'E', so it can have no value or several;
        // without it exactly one expression follows.
        operand = parse_expr_list(st, 'E');
      } else if (op_is(op, "sP")) {
        operand = parse_template_args_body(st);
      } else {
        operand = dm_parse_expression(st);
      }
      return make(st, DM_UNARY, op, operand);
    }
    case 2: {
      dm_node *left;
      if (op_is(op, "cc") || op_is(op, "dc") || op_is(op, "rc") || op_is(op, "sc"))
        left = dm_parse_type(st);
      else if (op_is(op, "fl") || op_is(op, "fr"))
        left = parse_operator_name(st);
      else if (op_is(op, "di"))
        left = parse_unqualified_name(st, nullptr, nullptr);
      else
        left = dm_parse_expression(st);
      if (!left) return nullptr;
      dm_node *right;
      if (op_is(op, "cl")) {
        right = parse_expr_list(st, 'E');
      } else if (op_is(op, "dt") || op_is(op, "pt")) {
        char c1 = peek(st), c2 = peek_at(st, 1);
        // What follows "." or "->" is a member name, so small letters there name an operator and
        // must not be read as an expression to evaluate. "gs" and "sr" are the two codes that do
        // start an expression.
        if ((c1 == 'g' && c2 == 's') || (c1 == 's' && c2 == 'r')) right = dm_parse_expression(st);
        else right = parse_name_with_args(st);
      } else {
        right = dm_parse_expression(st);
      }
      // A null right side needs no test, since both kinds require both sides and null passes up
      // through the two calls. "plLi1ELi2E" becomes DM_BINARY of + and the pair 1 and 2.
      return make(st, DM_BINARY, op, make(st, DM_BINARY_ARGS, left, right));
    }
    case 3: {
      dm_node *a, *b, *c;
      if (op_is(op, "qu") || op_is(op, "dX")) {
        a = dm_parse_expression(st);
        b = a ? dm_parse_expression(st) : nullptr;
        c = b ? dm_parse_expression(st) : nullptr;
        if (!c) return nullptr;
      } else if (op_is(op, "fL") || op_is(op, "fR")) {
        a = parse_operator_name(st);
        b = a ? dm_parse_expression(st) : nullptr;
        c = b ? dm_parse_expression(st) : nullptr;
        if (!c) return nullptr;
      } else if (op_is(op, "nw") || op_is(op, "na")) {
        // Placement arguments come first, up to '_', then the type, then 'E' for no initializer,
        // "pi" with a list, or a braced "il" list. "nw_iE" has an empty placement list, the type
        // int and a null c.
        a = parse_expr_list(st, '_');
        b = a ? dm_parse_type(st) : nullptr;
        if (!b) return nullptr;
        if (take(st, 'E')) {
          c = nullptr;
        } else if (peek(st) == 'p' && peek_at(st, 1) == 'i') {
          st->pos += 2;
          c = parse_expr_list(st, 'E');
          if (!c) return nullptr;
        } else if (peek(st) == 'i' && peek_at(st, 1) == 'l') {
          c = dm_parse_expression(st);
          if (!c) return nullptr;
        } else {
          return nullptr;
        }
      } else {
        return nullptr;
      }
      // The operands hang in a chain of pairs: a on the left, with b and c one level down on the
      // right. DM_TRINARY_ARG2 requires just its left side, so c may be null, and the branches
      // above test it themselves where it has to be there.
      return make(st, DM_TRINARY, op, make(st, DM_TRINARY_ARG1, a, make(st, DM_TRINARY_ARG2, b, c)));
    }
    default:
      return nullptr;
  }
}

}  // namespace

static_assert(operator_table_sorted(), "operator codes must be sorted for the binary search");

// ---- Entry points ------------------------------------------------------------------

dm_node *dm_parse_expression(dm_state *st) {
  guard g(st);
  if (!g.ok) return nullptr;
  char c = peek(st), d = peek_at(st, 1);
  if (c == 'L') return parse_literal(st);
  if (c == 'T') return parse_template_param(st);
  if (c == 'f' && d == 'p') {
    st->pos += 2;
    // Index 0 is the this pointer, so the ordinary parameters begin at 1: "fp_" is 1 and "fp0_" is
    // 2. The added 2 is why the number may not exceed INT_MAX - 2.
    if (take(st, 'T')) return make_number_kind(st, DM_FUNCTION_PARAM, 0);
    if (take(st, '_')) return make_number_kind(st, DM_FUNCTION_PARAM, 1);
    if (peek(st) == 'n') return nullptr;
    int n = parse_number(st);
    if (n < 0 || n > INT_MAX - 2 || !take(st, '_')) return nullptr;
    return make_number_kind(st, DM_FUNCTION_PARAM, n + 2);
  }
  if (c == 'i' && d == 'l') {
    st->pos += 2;
    return make(st, DM_INIT_LIST, nullptr, parse_expr_list(st, 'E'));
  }
  if (c == 't' && d == 'l') {
    st->pos += 2;
    dm_node *type = dm_parse_type(st);
    if (!type) return nullptr;
    return make(st, DM_INIT_LIST, type, parse_expr_list(st, 'E'));
  }
  if (c == 's' && d == 'r') return parse_unresolved_name(st);
  if (c == 's' && d == 'p') {
    st->pos += 2;
    return make(st, DM_PACK_EXPANSION, dm_parse_expression(st));
  }
  if ((c == 'o' && d == 'n') || is_digit(c)) return parse_name_with_args(st);
  if (c == 'u') {
    st->pos++;
    dm_node *name = parse_source_name(st);
    if (!name) return nullptr;
    return make(st, DM_VENDOR_EXPR, name, parse_template_args_body(st));
  }
  // Codes with an operand layout of their own have been handled by now; what is left must be in
  // the operator table, a "cv" cast or a vendor operator.
  return parse_operator_expression(st);
}

dm_node *dm_parse_type(dm_state *st) {
  guard g(st);
  if (!g.ok) return nullptr;
  if (is_qualifier_start(st)) {
    dm_node *chain;
    dm_node **slot = parse_qualifiers(st, &chain, false);
    if (!slot) return nullptr;
    if (peek(st) == 'F') {
      // The chain is still open at its inner end, so the walk stops at the last qualifier. Run
      // after the function type is in place, it would go on into that type and its return type.
      for (dm_node *q = chain; q; q = q->u.s.left) q->kind = this_kind(q->kind);
      *slot = parse_function_type(st);
    } else {
      *slot = dm_parse_type(st);
    }
    dm_node *inner = *slot;
    if (!inner) return nullptr;
    // A ref-qualifier read with the function type has to end up outside the qualifiers. "KFvvRE"
    // arrives as const over reference over function and leaves as reference over const over
    // function.
    if (inner->kind == DM_REFERENCE_THIS || inner->kind == DM_RVALUE_REFERENCE_THIS) {
      *slot = inner->u.s.left;
      chain = make(st, inner->kind, chain);
    }
    // The whole chain gets one entry and not one per qualifier. In "PVKc" the first entry is the
    // volatile const char and the second the pointer to it; plain char gets none.
    return add_sub(st, chain) ? chain : nullptr;
  }
  char c = peek(st);
  if (is_lower(c)) {
    // The test for a small letter keeps the index within 0 to 25, the single-letter rows. Letters
    // without a builtin type have a null name and go on to the switch, which is how 'u' reaches
    // its case. Builtins return without a table entry.
    const dm_builtin_row &row = dm_builtin_table[c - 'a'];
    if (row.name) {
      st->pos++;
      return make_builtin(st, c - 'a');
    }
  }
  dm_node *ret;
  switch (c) {
    case 'u':
      st->pos++;
      ret = make(st, DM_VENDOR_TYPE, parse_source_name(st));
      break;
    case 'F':
      ret = parse_function_type(st);
      break;
    case 'A':
      ret = parse_array_type(st);
      break;
    case 'M': {
      st->pos++;
      dm_node *cls = dm_parse_type(st);
      ret = cls ? make(st, DM_PTRMEM_TYPE, cls, dm_parse_type(st)) : nullptr;
      break;
    }
    case 'T':
      // Leaves without the add_sub at the end, as that parser makes its own entries and another
      // one would shift the numbering. The same holds for the 'D' types and for names.
      return parse_template_param_type(st);
    case 'P':
    case 'R':
    case 'O':
    case 'C':
    case 'G': {
      st->pos++;
      int kind = c == 'P' ? DM_POINTER
                 : c == 'R' ? DM_REFERENCE
                 : c == 'O' ? DM_RVALUE_REFERENCE
                 : c == 'C' ? DM_COMPLEX
                            : DM_IMAGINARY;
      ret = make(st, kind, dm_parse_type(st));
      break;
    }
    case 'U': {
      st->pos++;
      dm_node *name = parse_source_name(st);
      if (name && peek(st) == 'I') name = make(st, DM_TEMPLATE, name, parse_template_args(st));
      if (!name) return nullptr;
      // The qualifier's name is read ahead of the type but stored on the right, with the type on
      // the left.
      ret = make(st, DM_VENDOR_TYPE_QUAL, dm_parse_type(st), name);
      break;
    }
    case 'D':
      return parse_d_type(st);
    default:
      return parse_name(st, true);
  }
  return add_sub(st, ret) ? ret : nullptr;
}

dm_node *dm_parse_encoding(dm_state *st, bool top_level) {
  guard g(st);
  if (!g.ok) return nullptr;
  dm_node *name = parse_name(st, false);
  if (!name) return nullptr;
  // Without DEMANGLE_PARAMS the bare name is enough: function qualifiers are stripped and the
  // parameter types stay unread. The position then stops short of the end, which is no sign of
  // failure in this mode.
  if (top_level && !(st->options & DEMANGLE_PARAMS)) {
    name = strip_fnquals(name);
    if (name && name->kind == DM_LOCAL_NAME) {
      name->u.s.right = strip_fnquals(name->u.s.right);
      if (!name->u.s.right) return nullptr;
    }
    return name;
  }
  char c = peek(st);
  // A name with nothing behind it, such as a variable's, has no function type. An 'E' belongs to
  // the construct around the encoding and is left for it.
  if (!c || c == 'E') return name;
  dm_node *type = parse_bare_function_type(st, has_return_type(name));
  if (!type) return nullptr;
  // Below the top level a local name keeps its parameter types but not its return type.
  if (!top_level && name->kind == DM_LOCAL_NAME) type->u.s.left = nullptr;
  dm_node *ret = make(st, DM_TYPED_NAME, name, type);
  if (ret && take(st, 'Q')) {
    expr_scope scope(st, 1);
    ret = make(st, DM_CONSTRAINTS, ret, dm_parse_expression(st));
  }
  return ret;
}

dm_node *dm_parse_whole_name(dm_state *st, bool top_level) {
  guard g(st);
  if (!g.ok) return nullptr;
  if (!take(st, '_') && top_level) return nullptr;
  if (!take(st, 'Z')) return nullptr;
  char c = peek(st);
  dm_node *ret = (c == 'G' || c == 'T') ? parse_special_name(st) : dm_parse_encoding(st, top_level);
  if (ret && top_level && (st->options & DEMANGLE_PARAMS)) {
    // Clone suffixes: ".cold", ".isra.0", ".constprop.1.2" ...
    while (peek(st) == '.') {
      char d = peek_at(st, 1);
      // A suffix needs a small letter, digit or underscore behind its dot; otherwise the rest
      // stays unread. The dotted numbers that follow join the same suffix, so ".constprop.1.2" is
      // one DM_CLONE, while ".isra.0.cold" makes two, with the later one outermost.
      if (!is_lower(d) && !is_digit(d) && d != '_') break;
      const char *s = st->pos;
      st->pos += 2;
      while (is_lower(peek(st)) || is_digit(peek(st)) || peek(st) == '_') st->pos++;
      while (peek(st) == '.' && is_digit(peek_at(st, 1))) {
        st->pos++;
        while (is_digit(peek(st))) st->pos++;
      }
      ret = make(st, DM_CLONE, ret, make_name(st, s, static_cast<int>(st->pos - s)));
      if (!ret) return nullptr;
    }
  }
  return ret;
}

dm_node *dm_parse_global_list(dm_state *st, const char *text, bool destructors) {
  dm_node *ret;
  if (text[0] == '_' && text[1] == 'Z') {
    // The text must lie in the buffer the state was set up with, because reading stops at st->end.
    st->pos = text + 2;
    ret = parse_special_or_encoding(st);
  } else {
    size_t len = strlen(text);
    // Text that is not mangled is kept as it stands and must end in a zero for strlen. Empty text
    // gives null, which make then refuses.
    ret = len ? make_name(st, text, static_cast<int>(len)) : nullptr;
  }
  // The whole input counts as read from here on, even if the inner parse stopped earlier.
  st->pos = st->end;
  return make(st, destructors ? DM_GLOBAL_DTORS : DM_GLOBAL_CTORS, ret);
}

void dm_state_init(const char *mangled, unsigned options, size_t length, dm_state *st) {
  // The string is not copied, and name nodes point into it, so it has to stay alive and unchanged
  // as long as the tree is used.
  st->start = mangled;
  st->end = mangled + length;
  st->options = options;
  st->pos = mangled;
  st->nodes = nullptr;
  st->nodes_used = 0;
  // Allows two components and one table entry per input character, so 10 characters give 20 and
  // 10. The arrays put in place afterwards must be at least this large, since new_node and add_sub
  // check against the capacities alone.
  st->nodes_cap = static_cast<int>(2 * length);
  st->subs = nullptr;
  st->subs_used = 0;
  st->subs_cap = static_cast<int>(length);
  st->last_name = nullptr;
  st->expansion = 0;
  st->in_expr = 0;
  st->in_conv = 0;
  st->unresolved_state = 0;
  st->fn_depth = 0;
  st->depth = 0;
  st->work = 0;
  // The limit grows in step with the input length, so the work done through guard stays linear in
  // it even when parts are read more than once.
  st->work_limit = DM_PARSE_WORK_BASE + DM_PARSE_WORK_PER_CHAR * static_cast<long>(length);
}

// ---- Fill operations -------------------------------------------------------------

// Sets a component's kind and clears its marks.
static void fill_kind(dm_node *dc, int kind) {
  dc->kind = kind;
  dc->mark = 0;
  dc->count_mark = 0;
}

int dm_fill_name(dm_node *dc, const char *text, int len) {
  // Unlike make_name this refuses empty text. A refusal returns 0 and leaves dc as it was.
  if (!dc || !text || len <= 0) return 0;
  fill_kind(dc, DM_NAME);
  dc->u.name.text = text;
  dc->u.name.len = len;
  return 1;
}

// Kinds that hold a number and a name: extended operators, constructors,
// destructors.
static int fill_numbered_name(dm_node *dc, int kind, int number, dm_node *name) {
  // The name is stored as a pointer, so it must live as long as dc. On null input nothing is
  // written and the result is 0.
  if (!dc || !name) return 0;
  fill_kind(dc, kind);
  dc->u.ref.sub = name;
  dc->u.ref.num = number;
  return 1;
}

int dm_fill_extended_operator(dm_node *dc, int args, dm_node *name) {
  // The count is tested first, so a negative one gives 0 without touching dc.
  return args >= 0 && fill_numbered_name(dc, DM_EXT_OPERATOR, args, name);
}

int dm_fill_ctor(dm_node *dc, int kind, dm_node *name) {
  // Accepts the same numbers that parse_ctor_dtor_name stores, 1 to 5; another number gives 0 and
  // leaves dc unchanged.
  return kind >= 1 && kind <= 5 && fill_numbered_name(dc, DM_CTOR, kind, name);
}

int dm_fill_dtor(dm_node *dc, int kind, dm_node *name) {
  return kind >= 1 && kind <= 5 && fill_numbered_name(dc, DM_DTOR, kind, name);
}
