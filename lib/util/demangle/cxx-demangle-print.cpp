// Itanium C++ demangler: the printer.  Walks the component tree and writes
// the readable form through a 256-byte buffer to the caller's sink, placing
// qualifiers, pointers, references, array bounds and parameter lists as C++
// declarators do, resolving template parameters and expanding packs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/charclass.h"
#include "util/demangle/cxx-demangle.h"

namespace {

// Turns a component tree into text. dm_print_to_sink sets up a dm_printer and calls print_comp,
// which checks the limits and passes the node to print_kind; the functions chosen there recurse
// through print_comp and write through put. C++ declarators read inside out, so type wrappers wait
// on the modifiers list until the base type is written, and function and array types then place
// them and mark them printed. A second list, templates, says which arguments a template parameter
// refers to. The entries of both lists mostly live in the stack frames of the functions that push
// them, so each function must restore the old head before it returns. Failure is a flag that
// silences later output and makes the result 0.
constexpr int MAX_PRINT_DEPTH = 1024;
constexpr int INLINE_SCOPES = 16;
constexpr int INLINE_COPIES = 128;
// Upper bounds on the saved-scope arrays. A tree that needs more runs out of room in save_scope,
// and printing fails.
constexpr long MAX_SCOPES = 1L << 14;
constexpr long MAX_COPIES = 1L << 16;

// The templates whose arguments template parameters refer to, innermost
// first.
struct tstack {
  // The enclosing scope, in which this template's own arguments are printed.
  const tstack *next;
  // This may also be a lambda, pushed by print_lambda; lookup_arg then finds no argument.
  dm_node *tmpl;
};

// A modifier waiting to be printed after (or around) what it modifies.
struct mod_entry {
  mod_entry *next;
  dm_node *mod;
  // Set by whichever declarator writes the modifier early, so that the function that pushed it
  // does not write it again.
  int printed;
  // The template scope at the time of the push. The modifier may be printed much deeper, where
  // another template is innermost.
  const tstack *templates;
};

// The template stack kept for a reference to a template parameter.
struct saved_scope {
  const dm_node *ref;
  const tstack *templates;
};

struct dm_printer {
  // Holds up to 255 characters of text; the last byte is kept for the null that flush writes.
  char buf[256];
  int len;
  // The last character written. It survives a flush, so spacing decisions use it instead of
  // looking into buf.
  char last;
  demangle_sink sink;
  void *data;
  unsigned options;
  const tstack *templates;
  mod_entry *modifiers;
  int failed;
  int depth;
  // Zero outside a lambda signature; inside one, the number of explicit template parameters plus
  // one.
  int lambda_count;
  const dm_node *lambda_head;
  // The element to take when a parameter stands for a pack; -1 inside fold expressions keeps the
  // pack whole.
  int pack_index;
  // Lets print_after_separator notice that a remembered buffer position is no longer valid.
  unsigned long flushes;
  dm_node *current_template;
  // The template whose requires clause print_typed_name will write after the parameter list, so
  // print_template must leave it out.
  const dm_node *deferred_constraints;
  // Null until ensure_scopes has run, which is how that function knows whether it has work to do.
  saved_scope *scopes;
  long nscopes, scope_cap;
  // Storage for the copied template stacks. Saved scopes point into it, so it must not be moved
  // once in use.
  tstack *copies;
  long ncopies, copy_cap;
  size_t total_out;
  // Steps spent so far. Shared subtrees can make the printed walk far longer than the tree, and
  // this bounds it.
  long work;
  dm_node *tree;
  long count_templates, count_scopes;
  saved_scope scope_inline[INLINE_SCOPES];
  tstack copy_inline[INLINE_COPIES];
};

// ---- Output ------------------------------------------------------------------

void fail(dm_printer *p) { p->failed = 1; }

// Charges n steps against the work limit. A false result means printing has failed, now or
// earlier, and the caller's loop should stop.
bool spend(dm_printer *p, long n = 1) {
  p->work += n;
  if (p->work > DM_MAX_PRINT_WORK) p->failed = 1;
  return !p->failed;
}

void flush(dm_printer *p) {
  // len is at most 255, so the null fits. It is not counted in the length given to the sink.
  p->buf[p->len] = '\0';
  p->sink(p->buf, static_cast<size_t>(p->len), p->data);
  p->len = 0;
  p->flushes++;
}

// Copies n bytes, 1 <= n <= 16, without a library call: names and the
// texts of the tables are short.
inline void copy_short(char *to, const char *from, size_t n) {
  // Two overlapping 8-byte copies cover 8 to 16 bytes: for n = 11 they are bytes 0 to 7 and 3 to
  // 10.
  if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, from, 8);
    memcpy(&b, from + n - 8, 8);
    memcpy(to, &a, 8);
    memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, from, 4);
    memcpy(&b, from + n - 4, 4);
    memcpy(to, &a, 4);
    memcpy(to + n - 4, &b, 4);
  } else {
    // First, middle and last byte cover 1 to 3 bytes; for n = 2 the indexes are 0, 1 and 1.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Appends n bytes, or fails without writing any of them when the total would pass DM_MAX_OUTPUT.
void put(dm_printer *p, const char *s, size_t n) {
  if (p->failed || n == 0) return;
  // total_out stays at or below the limit, so the subtraction cannot wrap, whereas adding n first
  // could.
  if (n > DM_MAX_OUTPUT - p->total_out) {
    fail(p);
    return;
  }
  p->total_out += n;
  p->last = s[n - 1];
  // The short path needs the text to fit whole. With len 250 and n 8 just 5 bytes are free, so the
  // loop writes 5, flushes and writes 3.
  if (n <= 16 && n <= 255 - static_cast<size_t>(p->len)) {
    copy_short(p->buf + p->len, s, n);
    p->len += static_cast<int>(n);
    return;
  }
  while (n) {
    // Flushing before a write instead of after it leaves a just filled buffer in place until more
    // text comes.
    if (p->len == 255) flush(p);
    size_t k = 255 - static_cast<size_t>(p->len);
    if (k > n) k = n;
    memcpy(p->buf + p->len, s, k);
    p->len += static_cast<int>(k);
    s += k;
    n -= k;
  }
}

void put(dm_printer *p, char c) {
  if (p->failed) return;
  if (p->total_out >= DM_MAX_OUTPUT) {
    fail(p);
    return;
  }
  if (p->len == 255) flush(p);
  p->buf[p->len++] = c;
  p->last = c;
  p->total_out++;
}

// Takes the length from the array type and drops the final null. It is meant for string literals;
// a partly filled char array would be written whole.
template <size_t N>
void put(dm_printer *p, const char (&s)[N]) {
  put(p, s, N - 1);
}

void put_num(dm_printer *p, long v) {
  char tmp[24];
  int i = sizeof tmp;
  // Negating as unsigned also works for the smallest long, whose positive value does not fit in a
  // long.
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  // Digits are produced from the right: 42 stores '2', then '4' before it. The do loop makes zero
  // print as "0".
  do {
    tmp[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) tmp[--i] = '-';
  put(p, tmp + i, sizeof tmp - static_cast<size_t>(i));
}

bool java(const dm_printer *p) { return (p->options & DEMANGLE_JAVA) != 0; }

void print_comp(dm_printer *p, dm_node *dc);
bool ensure_scopes(dm_printer *p);
void print_mod(dm_printer *p, dm_node *mod);
void print_mod_list(dm_printer *p, mod_entry *mods, bool suffix);
void print_function_declarator(dm_printer *p, dm_node *ft, mod_entry *mods);
void print_array_suffix(dm_printer *p, dm_node *at, mod_entry *mods);

// Names, qualified names, function parameters and initializer lists print
// as themselves in expressions; anything else goes in parentheses.
void print_subexpr(dm_printer *p, dm_node *dc) {
  bool simple = dc && (dc->kind == DM_NAME || dc->kind == DM_QUAL_NAME ||
                       dc->kind == DM_INIT_LIST || dc->kind == DM_FUNCTION_PARAM);
  if (!simple) put(p, '(');
  print_comp(p, dc);
  if (!simple) put(p, ')');
}

void print_expr_op(dm_printer *p, dm_node *op) {
  // An operator used in an expression is its bare text; print_comp would put the word "operator"
  // before it.
  if (op && op->kind == DM_OPERATOR) put(p, op->u.op->text, static_cast<size_t>(op->u.op->len));
  else print_comp(p, op);
}

// Compares the two-letter operator code of the mangling; a null or another kind of node does not
// match.
bool op_is(const dm_node *op, const char *code) {
  return op && op->kind == DM_OPERATOR && op->u.op->code[0] == code[0] &&
         op->u.op->code[1] == code[1];
}

// Java names carry "__U<hex>_" escapes for characters outside identifiers.
[[gnu::noinline]] void print_java_name(dm_printer *p, const char *text, int len) {
  int i = 0;
  while (i < len) {
    // The shortest escape, three letters, one digit and the closing underscore, takes 5
    // characters.
    if (len - i > 4 && text[i] == '_' && text[i + 1] == '_' && text[i + 2] == 'U') {
      int j = i + 3;
      long value = 0;
      while (j < len && is_xdigit(text[j])) {
        // Adding stops once the value passes 255, so a long run of digits cannot overflow, yet all
        // of them are skipped. "__U41_" gives 65 and prints 'A'; "__U100_" gives 256 and is
        // printed as it stands.
        if (value <= 255) value = value * 16 + hex_value(text[j]);
        j++;
      }
      // A NUL would cut the text short: "__U0_" stays as it is.
      if (j > i + 3 && j < len && text[j] == '_' && value > 0 && value <= 255) {
        put(p, static_cast<char>(value));
        i = j + 1;
        continue;
      }
    }
    put(p, text[i]);
    i++;
  }
}

void print_name(dm_printer *p, const char *text, int len) {
  if (java(p)) print_java_name(p, text, len);
  else put(p, text, static_cast<size_t>(len));
}

// ---- Template arguments ----------------------------------------------------

dm_node *index_arg(dm_printer *p, dm_node *args, int index) {
  // Each step is charged because expanding a pack walks the list from its head for every element.
  // An index past the end gives null.
  while (args && args->kind == DM_TEMPLATE_ARGLIST) {
    if (!spend(p)) return nullptr;
    if (index == 0) return args->u.s.left;
    index--;
    args = args->u.s.right;
  }
  return nullptr;
}

// The argument a template parameter stands for in the innermost template.
dm_node *lookup_arg(dm_printer *p, const dm_node *param) {
  // Null means there is no enclosing template or no such argument. The result may itself be an
  // argument list, when the parameter is a pack; callers then choose an element by pack_index.
  if (!p->templates) return nullptr;
  dm_node *t = p->templates->tmpl;
  if (t->kind != DM_TEMPLATE) return nullptr;
  dm_node *args = t->u.s.right;
  // A constrained template wraps its argument list in one more node, with the list on the left.
  if (args && args->kind == DM_CONSTRAINTS) args = args->u.s.left;
  return index_arg(p, args, param->u.number);
}

// The pack (argument list) that a pattern's template parameters expand.
dm_node *find_pack(dm_printer *p, dm_node *dc, int depth) {
  // Searches left before right and returns the first pack found. A parameter bound to a single
  // argument gives null, so the search goes on in its siblings.
  if (!dc || depth > MAX_PRINT_DEPTH || !spend(p)) return nullptr;
  if (dc->kind == DM_TEMPLATE_PARAM) {
    dm_node *a = lookup_arg(p, dc);
    return a && a->kind == DM_TEMPLATE_ARGLIST ? a : nullptr;
  }
  // A nested expansion has its own pack, which must not decide the length of the outer one. Nodes
  // of other shapes have no left and right to follow.
  if (dc->kind == DM_PACK_EXPANSION || dm_node_shape(dc->kind) != DM_SHAPE_TREE) return nullptr;
  dm_node *r = find_pack(p, dc->u.s.left, depth + 1);
  return r ? r : find_pack(p, dc->u.s.right, depth + 1);
}

long pack_length(dm_printer *p, const dm_node *pack) {
  long n = 0;
  // An empty pack is a list node without a left child, so it counts as 0.
  while (pack && pack->kind == DM_TEMPLATE_ARGLIST && pack->u.s.left) {
    if (!spend(p)) return 0;
    n++;
    pack = pack->u.s.right;
  }
  return n;
}

// ---- Saved scopes -----------------------------------------------------------

saved_scope *find_scope(dm_printer *p, const dm_node *ref) {
  for (long i = 0; i < p->nscopes; i++)
    if (p->scopes[i].ref == ref) return &p->scopes[i];
  // A miss pays for the full scan, so trees with many distinct references still meet the work
  // limit.
  spend(p, p->nscopes);
  return nullptr;
}

// Copies the current template stack, because the entries belong to stack frames that will be gone
// when the scope is used again. On false the copy may be incomplete and the caller must fail the
// print.
bool save_scope(dm_printer *p, const dm_node *ref) {
  if (p->nscopes >= p->scope_cap) return false;
  saved_scope *s = &p->scopes[p->nscopes++];
  s->ref = ref;
  s->templates = nullptr;
  // Appending through a pointer to the last link keeps the copy in the same order, innermost
  // template first.
  const tstack **tail = &s->templates;
  for (const tstack *t = p->templates; t; t = t->next) {
    if (p->ncopies >= p->copy_cap || !spend(p)) return false;
    tstack *c = &p->copies[p->ncopies++];
    c->tmpl = t->tmpl;
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return true;
}

// ---- Modifiers -------------------------------------------------------------

bool is_type_qual(int kind) { return kind == DM_RESTRICT || kind == DM_VOLATILE || kind == DM_CONST; }

// Pushes `dc` as a modifier, prints what it modifies, then its own text
// unless a declarator below printed it meanwhile.
void print_as_modifier(dm_printer *p, dm_node *dc, dm_node *inner) {
  // For a pointer to int the entry waits while "int" is written, and "*" follows. For a pointer to
  // a function the function's declarator writes "(*)" itself and sets printed, so nothing is added
  // here.
  mod_entry e{p->modifiers, dc, 0, p->templates};
  p->modifiers = &e;
  print_comp(p, inner);
  p->modifiers = e.next;
  if (!e.printed) print_mod(p, dc);
}

void print_type_qual(dm_printer *p, dm_node *dc) {
  // A qualifier that is still waiting on the stack is printed only once.
  for (const mod_entry *m = p->modifiers; m; m = m->next) {
    if (m->printed) continue;
    // Only qualifiers directly next to each other belong to the same type; a pointer between them
    // starts another level.
    if (!is_type_qual(m->mod->kind)) break;
    if (m->mod->kind == dc->kind) {
      // The repeated qualifier is skipped and just its operand is printed, so const applied twice
      // to int gives "int const".
      print_comp(p, dc->u.s.left);
      return;
    }
  }
  print_as_modifier(p, dc, dc->u.s.left);
}

// Writes a modifier's own text and not the type it modifies. Qualifiers begin with a space because
// they follow their type, as in "int const".
void print_mod(dm_printer *p, dm_node *mod) {
  switch (mod->kind) {
    case DM_RESTRICT:
    case DM_RESTRICT_THIS:
      put(p, " restrict");
      break;
    case DM_VOLATILE:
    case DM_VOLATILE_THIS:
      put(p, " volatile");
      break;
    case DM_CONST:
    case DM_CONST_THIS:
      put(p, " const");
      break;
    case DM_REFERENCE_THIS:
      put(p, " &");
      break;
    case DM_RVALUE_REFERENCE_THIS:
      put(p, " &&");
      break;
    case DM_XOBJ_MEMBER:
      // Nothing to write here: print_function_declarator puts "this " before the first parameter
      // instead.
      break;
    case DM_TRANSACTION_SAFE:
      put(p, " transaction_safe");
      break;
    case DM_NOEXCEPT:
      put(p, " noexcept");
      // The operand is optional: without one the text is a plain " noexcept".
      if (mod->u.s.right) {
        put(p, '(');
        print_comp(p, mod->u.s.right);
        put(p, ')');
      }
      break;
    case DM_THROW_SPEC:
      put(p, " throw");
      if (mod->u.s.right) {
        put(p, '(');
        print_comp(p, mod->u.s.right);
        put(p, ')');
      }
      break;
    case DM_VENDOR_TYPE_QUAL:
      put(p, ' ');
      print_comp(p, mod->u.s.right);
      break;
    case DM_POINTER:
      // Java class types are references already, so the pointer leaves no mark.
      if (!java(p)) put(p, '*');
      break;
    case DM_REFERENCE:
      put(p, '&');
      break;
    case DM_RVALUE_REFERENCE:
      put(p, "&&");
      break;
    case DM_COMPLEX:
      put(p, " _Complex");
      break;
    case DM_IMAGINARY:
      put(p, " _Imaginary");
      break;
    case DM_PTRMEM_TYPE:
      // Gives "int A::*" for a data member, but no space after the parenthesis in "int
      // (A::*)(char)".
      if (p->last != '(') put(p, ' ');
      print_comp(p, mod->u.s.left);
      put(p, "::*");
      break;
    case DM_VECTOR_TYPE:
      put(p, " __vector(");
      print_comp(p, mod->u.s.left);
      put(p, ')');
      break;
    default:
      // Reached for the name that print_typed_name pushes: the function type prints it as if it
      // were a modifier.
      print_comp(p, mod);
      break;
  }
}

// A local name on the modifier stack of a typed name: the enclosing
// encoding, then the entity without the member qualifiers already pulled.
void print_local_entry(dm_printer *p, dm_node *local) {
  mod_entry *hold = p->modifiers;
  // The enclosing function has its own declarator, which would otherwise consume the entries
  // waiting for the local entity.
  p->modifiers = nullptr;
  print_comp(p, local->u.s.left);
  p->modifiers = hold;
  if (java(p)) put(p, '.');
  else put(p, "::");
  dm_node *entity = local->u.s.right;
  if (entity && entity->kind == DM_DEFAULT_ARG) {
    put(p, "{default arg#");
    // Default arguments are numbered from 0 in the tree and from 1 in the text.
    put_num(p, static_cast<long>(entity->u.ref.num) + 1);
    put(p, "}::");
    entity = entity->u.ref.sub;
  }
  while (entity && dm_is_fnqual(entity->kind)) entity = entity->u.s.left;
  print_comp(p, entity);
}

// Prints the unprinted entries: the prefix walk skips member-function
// qualifiers, the suffix walk prints only those.
void print_mod_list(dm_printer *p, mod_entry *mods, bool suffix) {
  for (mod_entry *m = mods; m && !p->failed; m = m->next) {
    if (m->printed) continue;
    if (dm_is_fnqual(m->mod->kind) != suffix) continue;
    // Marked before printing, since the call below may walk the same list again.
    m->printed = 1;
    const tstack *hold = p->templates;
    // The modifier's operands must resolve in the scope where it was pushed, not in that of the
    // type being printed now.
    p->templates = m->templates;
    int kind = m->mod->kind;
    // A function or array entry takes the rest of the list with it, as m->next, and a local name
    // also ends the walk. Other entries are written one after another.
    if (kind == DM_FUNCTION_TYPE) {
      print_function_declarator(p, m->mod, m->next);
    } else if (kind == DM_ARRAY_TYPE) {
      print_array_suffix(p, m->mod, m->next);
    } else if (kind == DM_LOCAL_NAME) {
      print_local_entry(p, m->mod);
    } else {
      print_mod(p, m->mod);
      p->templates = hold;
      continue;
    }
    p->templates = hold;
    return;
  }
}

// ---- Function and array types ----------------------------------------------

// The declarator of a function type: the waiting modifiers (in parentheses
// when one of them binds tighter than the call), the parameter list, then
// the member-function qualifiers.
void print_function_declarator(dm_printer *p, dm_node *ft, mod_entry *mods) {
  // With a pointer waiting after "int " this writes "(", "*", ")" and then the parameters: "int
  // (*)(char)". Without such a modifier, a waiting name goes directly before the parameter list,
  // as in "f(char)".
  bool need_paren = false, need_space = false, xobj = false;
  for (mod_entry *m = mods; m && !m->printed; m = m->next) {
    int kind = m->mod->kind;
    if (kind == DM_POINTER || kind == DM_REFERENCE || kind == DM_RVALUE_REFERENCE) {
      need_paren = true;
      break;
    }
    if (is_type_qual(kind) || kind == DM_VENDOR_TYPE_QUAL || kind == DM_COMPLEX ||
        kind == DM_IMAGINARY || kind == DM_PTRMEM_TYPE) {
      need_paren = need_space = true;
      break;
    }
  }
  // A separate pass, because the first one stops at the modifier that settles the parentheses.
  for (mod_entry *m = mods; m && !m->printed; m = m->next)
    if (m->mod->kind == DM_XOBJ_MEMBER) xobj = true;
  if (need_paren) {
    // Nested declarators stay tight: after '(' or '*' the new parenthesis follows without a space.
    if (!need_space && p->last != '(' && p->last != '*') need_space = true;
    if (need_space && p->last != ' ') put(p, ' ');
    put(p, '(');
  }
  mod_entry *hold = p->modifiers;
  // The waiting entries are handled here through mods; parameter types must start with an empty
  // list or they would print them.
  p->modifiers = nullptr;
  print_mod_list(p, mods, false);
  if (need_paren) put(p, ')');
  put(p, '(');
  if (xobj) put(p, "this ");
  if (ft->u.s.right) print_comp(p, ft->u.s.right);
  put(p, ')');
  // Member qualifiers come after the parameters, as in "f() const"; the first walk left them
  // unprinted.
  print_mod_list(p, mods, true);
  p->modifiers = hold;
}

void print_function_type(dm_printer *p, dm_node *ft) {
  unsigned options = p->options;
  // Both options concern the outermost function. Clearing them makes a function pointer among the
  // parameters print its return type in the normal place.
  p->options &= ~static_cast<unsigned>(DEMANGLE_RETURN_LAST | DEMANGLE_NO_RETURN);
  if (options & DEMANGLE_RETURN_LAST) {
    // The return type follows the parameter list directly, with no separator.
    print_function_declarator(p, ft, p->modifiers);
    if (ft->u.s.left) print_comp(p, ft->u.s.left);
  } else {
    bool done = false;
    if (ft->u.s.left && !(options & DEMANGLE_NO_RETURN)) {
      // A return type that is itself a declarator (pointer to function,
      // pointer to array) places this function inside it.
      mod_entry e{p->modifiers, ft, 0, p->templates};
      // For f(int) returning a pointer to void(char), "void (*" is written first, then this entry
      // as "f(int)", then ")(char)", giving "void (*f(int))(char)".
      p->modifiers = &e;
      print_comp(p, ft->u.s.left);
      p->modifiers = e.next;
      // When the return type's declarator wrote this function already, writing it again would
      // double the name and parameters.
      if (e.printed) done = true;
      else put(p, ' ');
    }
    if (!done) print_function_declarator(p, ft, p->modifiers);
  }
  p->options = options;
}

void print_array_suffix(dm_printer *p, dm_node *at, mod_entry *mods) {
  bool need_space = true;
  if (mods) {
    bool need_paren = false;
    for (mod_entry *m = mods; m; m = m->next) {
      if (m->printed) continue;
      // The first waiting entry decides. An outer array gives "int [2][3]" without a space between
      // the bounds, while a pointer needs parentheses, "int (*) [5]".
      if (m->mod->kind == DM_ARRAY_TYPE) need_space = false;
      else need_paren = true;
      break;
    }
    if (need_paren) put(p, " (");
    // The outer modifiers go before this bound, so the bound of an outer array is written first.
    print_mod_list(p, mods, false);
    if (need_paren) put(p, ')');
  }
  if (need_space) put(p, ' ');
  put(p, '[');
  // An array of unknown bound has no left child and prints "[]".
  if (at->u.s.left) print_comp(p, at->u.s.left);
  put(p, ']');
}

void print_array(dm_printer *p, dm_node *at) {
  // Qualifiers that wrap the array apply to its elements: carry them.
  mod_entry entries[4];
  // Slot 0 is the array itself; the remaining three hold the qualifiers taken over from the list.
  entries[0] = mod_entry{p->modifiers, at, 0, p->templates};
  mod_entry *top = &entries[0];
  int n = 1;
  for (mod_entry *m = p->modifiers; m && is_type_qual(m->mod->kind); m = m->next) {
    if (m->printed) continue;
    if (n >= 4) {
      fail(p);
      return;
    }
    // The copy goes above the array entry, so the element type meets the qualifier first. Marking
    // the original as printed keeps its owner from writing it a second time.
    entries[n] = *m;
    entries[n].next = top;
    top = &entries[n];
    m->printed = 1;
    n++;
  }
  p->modifiers = top;
  print_comp(p, at->u.s.right);
  // Drops the array entry and all the copies at once, as they end with this call.
  p->modifiers = entries[0].next;
  // The element type's declarator has already written the bounds, as it does for an array of
  // function pointers.
  if (entries[0].printed) return;
  for (int i = 1; i < n; i++)
    if (!entries[i].printed) print_mod(p, entries[i].mod);
  print_array_suffix(p, at, p->modifiers);
}

// ---- References and template parameters ------------------------------------

// A reference to a template parameter resolves the parameter (in the scope
// saved at its first print) and collapses references to references.
void print_reference(dm_printer *p, dm_node *dc) {
  dm_node *sub = dc->u.s.left;
  // Inside a lambda signature parameters print as invented names, so there is no argument to
  // resolve or collapse.
  if (!sub || sub->kind != DM_TEMPLATE_PARAM || p->lambda_count > 0) {
    print_as_modifier(p, dc, sub);
    return;
  }
  if (!ensure_scopes(p)) {
    fail(p);
    return;
  }
  const tstack *hold = p->templates;
  saved_scope *scope = find_scope(p, dc);
  // The first print saves the current scope. Later prints of the same node, reached through a
  // substitution, use that scope even when another template is innermost by then.
  if (!scope) {
    if (!save_scope(p, dc)) {
      fail(p);
      return;
    }
  } else {
    p->templates = scope->templates;
  }
  dm_node *a = lookup_arg(p, sub);
  if (a && a->kind == DM_TEMPLATE_ARGLIST && p->pack_index >= 0)
    a = index_arg(p, a, p->pack_index);
  if (!a) {
    fail(p);
    p->templates = hold;
    return;
  }
  const tstack *scope_templates = p->templates;
  // The argument was written outside the template, so its own parameters refer to the next scope
  // out. A found argument implies that the stack is not empty.
  const tstack *outer = scope_templates->next;
  if (a->kind == DM_REFERENCE || a->kind == DM_RVALUE_REFERENCE) {
    // An lvalue reference wins whatever is added to it, and two rvalue references stay one, so the
    // argument prints as it is: "int&" under && remains "int&".
    if (a->kind == DM_REFERENCE || a->kind == dc->kind) {
      p->templates = outer;
      print_comp(p, a);
      p->templates = hold;
      return;
    }
    a = a->u.s.left;  // T&& & is T&
  }
  // The entry keeps the parameter's scope, while the argument below it is printed in the outer
  // one.
  mod_entry e{p->modifiers, dc, 0, scope_templates};
  p->modifiers = &e;
  p->templates = outer;
  print_comp(p, a);
  p->templates = scope_templates;
  p->modifiers = e.next;
  if (!e.printed) print_mod(p, dc);
  p->templates = hold;
}

long list_length(dm_printer *p, const dm_node *list) {
  long n = 0;
  for (; list && list->kind == DM_ARGLIST; list = list->u.s.right) {
    if (!spend(p)) return 0;
    n++;
  }
  return n;
}

// "$T", "$N" or "$TT": the synthesized name of a lambda template parameter.
bool put_synth_name(dm_printer *p, const dm_node *decl, long index) {
  if (decl && decl->kind == DM_TPARM_PACK) decl = decl->u.s.left;
  if (!decl) return false;
  switch (decl->kind) {
    case DM_TPARM_TYPE:
      put(p, "$T");
      break;
    case DM_TPARM_NONTYPE:
      put(p, "$N");
      break;
    case DM_TPARM_TEMPLATE:
      put(p, "$TT");
      break;
    default:
      return false;
  }
  // The index counts all the parameters of the head, not those of one kind: a type followed by a
  // value gives $T0 and $N1.
  put_num(p, index);
  return true;
}

void print_template_param(dm_printer *p, dm_node *dc) {
  long index = dc->u.number;
  if (p->lambda_count > 0) {
    // Indexes below the head size are explicit parameters and the rest come from auto. With one
    // explicit parameter lambda_count is 2, so index 0 prints "$T0" and index 1 prints "auto:2".
    if (p->lambda_head && index < p->lambda_count - 1) {
      const dm_node *item = p->lambda_head->u.s.left;
      for (long i = 0; i < index && item; i++) item = item->u.s.right;
      if (!item || !put_synth_name(p, item->u.s.left, index)) fail(p);
      return;
    }
    put(p, "auto:");
    put_num(p, index + 1);
    return;
  }
  dm_node *a = lookup_arg(p, dc);
  // Within an expansion this picks the current element; with pack_index -1 the whole list is
  // printed.
  if (a && a->kind == DM_TEMPLATE_ARGLIST && p->pack_index >= 0)
    a = index_arg(p, a, p->pack_index);
  if (!a) {
    fail(p);
    return;
  }
  const tstack *hold = p->templates;
  // The argument is resolved one scope out. Leaving this template on the stack could make a
  // parameter inside the argument refer to itself.
  p->templates = hold->next;
  print_comp(p, a);
  p->templates = hold;
}

// ---- Names ----------------------------------------------------------------------

void print_typed_name(dm_printer *p, dm_node *dc) {
  // The member-function qualifiers around the name become modifiers that
  // the function type prints after its parameter list.
  mod_entry entries[4];
  int n = 0;
  dm_node *name = dc->u.s.left;
  for (;;) {
    if (!name || n >= 4) {
      fail(p);
      return;
    }
    // Each entry links to the one before, and the name goes in last, on top. For "A::f() const"
    // the list is the name, then const, then whatever was waiting already.
    entries[n] = mod_entry{n ? &entries[n - 1] : p->modifiers, name, 0, p->templates};
    n++;
    if (!dm_is_fnqual(name->kind)) break;
    name = name->u.s.left;
  }
  if (name->kind == DM_LOCAL_NAME) {
    // Qualifiers of a member function of a local class: keep the local
    // name on top, slide its entity's qualifiers in below it.
    dm_node *entity = name->u.s.right;
    if (entity && entity->kind == DM_DEFAULT_ARG) entity = entity->u.ref.sub;
    while (entity && dm_is_fnqual(entity->kind)) {
      if (n >= 4) {
        fail(p);
        return;
      }
      // Moves the local name up one slot and reuses its old slot for the qualifier, which keeps
      // the links in order.
      entries[n] = entries[n - 1];
      entries[n].next = &entries[n - 1];
      entries[n - 1].mod = entity;
      n++;
      entity = entity->u.s.left;
    }
    if (!entity) {
      fail(p);
      return;
    }
    // From here on the entity decides whether this is a template; the local name on the list still
    // prints the full path.
    name = entity;
  }
  mod_entry *hold_mods = p->modifiers;
  const dm_node *hold_deferred = p->deferred_constraints;
  p->modifiers = &entries[n - 1];
  // Lives until the end of this function. It is pushed only for a template, so that parameters in
  // the signature find its arguments.
  tstack t{p->templates, name};
  dm_node *requires_expr = nullptr;
  bool is_template = name->kind == DM_TEMPLATE;
  if (is_template) {
    p->templates = &t;
    dm_node *args = name->u.s.right;
    if (args && args->kind == DM_CONSTRAINTS) {
      requires_expr = args->u.s.right;
      // The clause belongs after the parameter list, so print_template is told to skip it for this
      // node.
      p->deferred_constraints = name;
    }
  }
  // Printing the type writes the name too: the function type takes it from the modifiers list.
  // Only entries it did not use are left for the loop below.
  print_comp(p, dc->u.s.right);
  for (int i = n - 1; i >= 0; i--) {
    if (!entries[i].printed) {
      put(p, ' ');
      print_mod(p, entries[i].mod);
    }
  }
  p->modifiers = hold_mods;
  // Written while the template is still on the stack, as the clause may use its parameters.
  if (requires_expr) {
    put(p, " requires ");
    print_comp(p, requires_expr);
  }
  if (is_template) p->templates = t.next;
  p->deferred_constraints = hold_deferred;
}

void print_template(dm_printer *p, dm_node *dc) {
  dm_node *name = dc->u.s.left, *args = dc->u.s.right;
  mod_entry *hold_mods = p->modifiers;
  dm_node *hold_current = p->current_template;
  // Modifiers waiting outside apply to the whole template name; an argument with a declarator
  // would otherwise take them.
  p->modifiers = nullptr;
  p->current_template = dc;
  // A Java array is a template named JArray: with int as its argument it prints "int[]".
  if (java(p) && name->kind == DM_NAME && name->u.name.len == 6 &&
      memcmp(name->u.name.text, "JArray", 6) == 0) {
    print_comp(p, args);
    put(p, "[]");
  } else {
    print_comp(p, name);
    // Keeps "operator<" apart from the argument list, giving "operator< <int>".
    if (p->last == '<') put(p, ' ');
    put(p, '<');
    dm_node *requires_expr = nullptr;
    if (args->kind == DM_CONSTRAINTS) {
      requires_expr = args->u.s.right;
      args = args->u.s.left;
    }
    print_comp(p, args);
    // Separates the closing brackets of nested templates, as in "A<B<int> >".
    if (p->last == '>') put(p, ' ');
    put(p, '>');
    if (requires_expr && p->deferred_constraints != dc) {
      put(p, " requires ");
      print_comp(p, requires_expr);
    }
  }
  p->modifiers = hold_mods;
  p->current_template = hold_current;
}

// Writes ", " and then prints item; when the item prints nothing the
// separator is taken back, so that an empty pack leaves no trace.  (It can
// be taken back only while it is still whole in the buffer.)
void print_after_separator(dm_printer *p, dm_node *item) {
  int len1 = p->len;
  unsigned long flushes1 = p->flushes;
  char last1 = p->last;
  put(p, ", ");
  // Taken after the separator, so an equal count later means that the item itself wrote nothing.
  size_t out1 = p->total_out;
  print_comp(p, item);
  // The flush count must match too, because len1 is a position in a buffer that has not been
  // emptied since.
  if (!p->failed && p->total_out == out1 && p->flushes == flushes1) {
    p->len = len1;
    p->last = last1;
    p->total_out -= 2;
  }
}

// Items separated by ", ".  An item that prints nothing (an empty pack)
// brings no separator with it, wherever it stands in the list.
void print_list(dm_printer *p, dm_node *dc) {
  size_t out0 = p->total_out;
  if (dc->u.s.left) print_comp(p, dc->u.s.left);
  dm_node *rest = dc->u.s.right;
  if (!rest || p->failed) return;
  // The first item wrote nothing, so the rest begins the list without a separator.
  if (p->total_out == out0) {
    print_comp(p, rest);
    return;
  }
  // The separator goes into the buffer whole, where it can be taken back.
  if (p->len > 253) flush(p);
  print_after_separator(p, rest);
}

void print_lambda(dm_printer *p, dm_node *dc) {
  dm_node *params = dc->u.ref.sub;
  dm_node *head = nullptr;
  // Explicit template parameters arrive as the first item of the parameter list and are split off
  // here.
  if (params && params->kind == DM_ARGLIST && params->u.s.left &&
      params->u.s.left->kind == DM_TEMPLATE_HEAD) {
    head = params->u.s.left;
    params = params->u.s.right;
  }
  int hold_count = p->lambda_count;
  const dm_node *hold_head = p->lambda_head;
  long head_size = head ? list_length(p, head->u.s.left) : 0;
  // Set before the head is printed, so that a later parameter may name an earlier one.
  p->lambda_count = static_cast<int>(head_size + 1);
  p->lambda_head = head;
  put(p, "{lambda");
  if (head) {
    put(p, '<');
    long i = 0;
    for (dm_node *item = head->u.s.left; item && !p->failed; item = item->u.s.right, i++) {
      // The result has the form "{lambda<typename $T0>($T0, auto:2)#1}".
      if (i) put(p, ", ");
      print_comp(p, item->u.s.left);
      put(p, ' ');
      if (!put_synth_name(p, item->u.s.left, i)) fail(p);
    }
    put(p, '>');
  }
  // With a lambda on top of the stack, lookup_arg returns null here instead of taking arguments
  // from the enclosing template.
  tstack t{p->templates, dc};
  p->templates = &t;
  put(p, '(');
  if (params) print_comp(p, params);
  put(p, ")#");
  put_num(p, static_cast<long>(dc->u.ref.num) + 1);
  put(p, '}');
  p->templates = t.next;
  p->lambda_count = hold_count;
  p->lambda_head = hold_head;
}

void print_pack_expansion(dm_printer *p, dm_node *dc) {
  dm_node *pattern = dc->u.s.left;
  // Parameters of a lambda have no arguments to expand, so the pattern is printed with "..." after
  // it.
  dm_node *pack = p->lambda_count > 0 ? nullptr : find_pack(p, pattern, 0);
  if (!pack) {
    print_subexpr(p, pattern);
    put(p, "...");
    return;
  }
  long len = pack_length(p, pack);
  int hold = p->pack_index;
  size_t out0 = p->total_out;
  for (long i = 0; i < len && !p->failed; i++) {
    p->pack_index = static_cast<int>(i);
    // No separator until something has been written, so elements that print nothing at the start
    // leave no stray comma. Pattern T* over int and char gives "int*, char*".
    if (p->total_out == out0)
      print_comp(p, pattern);
    else
      print_after_separator(p, pattern);
  }
  // Restored for an outer expansion that may still be running.
  p->pack_index = hold;
}

// ---- Expressions -----------------------------------------------------------

bool is_designator(const dm_node *dc) {
  if (!dc) return false;
  if (dc->kind == DM_BINARY) return op_is(dc->u.s.left, "di") || op_is(dc->u.s.left, "dx");
  return dc->kind == DM_TRINARY && op_is(dc->u.s.left, "dX");
}

void print_designated_value(dm_printer *p, dm_node *value) {
  // A chain of designators gets a single '=' before the final value, as in ".a.b=1".
  if (is_designator(value)) {
    print_comp(p, value);
  } else {
    put(p, '=');
    print_subexpr(p, value);
  }
}

void print_unary(dm_printer *p, dm_node *dc) {
  dm_node *op = dc->u.s.left, *operand = dc->u.s.right;
  if (op_is(op, "ad") && operand->kind == DM_TYPED_NAME && operand->u.s.left->kind == DM_QUAL_NAME &&
      operand->u.s.right->kind == DM_FUNCTION_TYPE)
    operand = operand->u.s.left;  // &A::f, not &A::f()
  if (operand->kind == DM_BINARY_ARGS) {  // postfix ++ and --
    print_subexpr(p, operand->u.s.left);
    print_expr_op(p, op);
    return;
  }
  if (op_is(op, "sZ")) {
    // Prints the number of elements in place of the expression: for a pack of int and char it is
    // 2.
    put_num(p, pack_length(p, find_pack(p, operand, 0)));
    return;
  }
  if (op_is(op, "sP")) {
    long count = 0;
    for (dm_node *a = operand; a && a->kind == DM_TEMPLATE_ARGLIST && a->u.s.left; a = a->u.s.right) {
      if (!spend(p)) return;
      if (a->u.s.left->kind == DM_PACK_EXPANSION)
        count += pack_length(p, find_pack(p, a->u.s.left->u.s.left, 0));
      else
        count++;
    }
    put_num(p, count);
    return;
  }
  if (op->kind == DM_OPERATOR) {
    print_expr_op(p, op);
    if (op_is(op, "gs")) {
      print_comp(p, operand);
    } else if (op_is(op, "st") || op_is(op, "nx")) {
      // These operators need parentheses even around a plain name, where print_subexpr would leave
      // them out.
      put(p, '(');
      print_comp(p, operand);
      put(p, ')');
    } else {
      print_subexpr(p, operand);
    }
  } else if (op->kind == DM_CAST) {
    put(p, '(');
    print_comp(p, op->u.s.left);
    put(p, ')');
    print_subexpr(p, operand);
  } else {
    print_comp(p, op);
    print_subexpr(p, operand);
  }
}

void print_binary(dm_printer *p, dm_node *dc) {
  dm_node *op = dc->u.s.left, *args = dc->u.s.right;
  if (args->kind != DM_BINARY_ARGS) {
    fail(p);
    return;
  }
  dm_node *left = args->u.s.left, *right = args->u.s.right;
  // The named casts print as "static_cast<T>(x)", with the type on the left and the value on the
  // right.
  if (op_is(op, "rc") || op_is(op, "sc") || op_is(op, "cc") || op_is(op, "dc")) {
    print_expr_op(p, op);
    put(p, '<');
    print_comp(p, left);
    put(p, ">(");
    print_comp(p, right);
    put(p, ')');
    return;
  }
  if (op_is(op, "fl") || op_is(op, "fr")) {
    int hold = p->pack_index;
    // A fold names its pack as a whole, so no single element may be chosen while it prints.
    p->pack_index = -1;
    if (op_is(op, "fl")) {
      put(p, "(...");
      print_expr_op(p, left);
      print_subexpr(p, right);
      put(p, ')');
    } else {
      put(p, '(');
      print_subexpr(p, right);
      print_expr_op(p, left);
      put(p, "...)");
    }
    p->pack_index = hold;
    return;
  }
  if (op_is(op, "di") || op_is(op, "dx")) {
    if (op_is(op, "di")) {
      put(p, '.');
      print_comp(p, left);
    } else {
      put(p, '[');
      print_comp(p, left);
      put(p, ']');
    }
    print_designated_value(p, right);
    return;
  }
  // A bare '>' could be read as the end of a template argument list, so the comparison is put in
  // parentheses.
  bool paren = op->kind == DM_OPERATOR && op->u.op->len == 1 && op->u.op->text[0] == '>';
  if (paren) put(p, '(');
  // Calls the function by name: without this step its parameter types would appear before the
  // call's arguments.
  if (op_is(op, "cl") && left->kind == DM_TYPED_NAME) {
    if (left->u.s.right->kind != DM_FUNCTION_TYPE) {
      fail(p);
      return;
    }
    left = left->u.s.left;
  }
  print_subexpr(p, left);
  if (op_is(op, "ix")) {
    put(p, '[');
    print_comp(p, right);
    put(p, ']');
  } else if (op_is(op, "cl")) {
    // An argument list is not a simple operand, so print_subexpr supplies the parentheses of the
    // call.
    print_subexpr(p, right);
  } else {
    print_expr_op(p, op);
    print_subexpr(p, right);
  }
  if (paren) put(p, ')');
}

void print_trinary(dm_printer *p, dm_node *dc) {
  dm_node *op = dc->u.s.left, *a1 = dc->u.s.right;
  if (a1->kind != DM_TRINARY_ARG1 || a1->u.s.right->kind != DM_TRINARY_ARG2) {
    fail(p);
    return;
  }
  // Three operands are stored as two nested nodes: a, then the pair b and c.
  dm_node *a = a1->u.s.left, *b = a1->u.s.right->u.s.left, *c = a1->u.s.right->u.s.right;
  if (op_is(op, "fL") || op_is(op, "fR")) {
    int hold = p->pack_index;
    p->pack_index = -1;
    put(p, '(');
    // In a fold with an initial value, a is the operator and b and c are the operands, giving
    // "(x+...+y)" for simple ones.
    print_subexpr(p, b);
    print_expr_op(p, a);
    put(p, "...");
    print_expr_op(p, a);
    print_subexpr(p, c);
    put(p, ')');
    p->pack_index = hold;
    return;
  }
  if (op_is(op, "dX")) {
    put(p, '[');
    print_comp(p, a);
    put(p, " ... ");
    print_comp(p, b);
    put(p, ']');
    print_designated_value(p, c);
    return;
  }
  if (op_is(op, "qu")) {
    print_subexpr(p, a);
    put(p, '?');
    print_subexpr(p, b);
    put(p, " : ");
    print_subexpr(p, c);
    return;
  }
  // What remains is a new expression: a holds the placement arguments, b the type and c the
  // optional initializer. An empty placement list is left out.
  put(p, "new ");
  if (a && a->u.s.left) {
    print_subexpr(p, a);
    put(p, ' ');
  }
  print_comp(p, b);
  if (c) print_subexpr(p, c);
}

void print_literal(dm_printer *p, dm_node *dc) {
  dm_node *type = dc->u.s.left, *value = dc->u.s.right;
  bool negative = dc->kind == DM_LITERAL_NEG;
  int print_class = DM_PRINT_PLAIN;
  if (type->kind == DM_BUILTIN || type->kind == DM_EXT_BUILTIN)
    print_class = type->u.builtin.row->print_class;
  if (type->kind == DM_BUILTIN && value->kind == DM_NAME) {
    // print_class indexes the suffix table directly, so the order of the DM_PRINT values and of
    // the strings must stay in step.
    if (print_class >= DM_PRINT_INT && print_class <= DM_PRINT_UNSIGNED_LONG_LONG) {
      if (negative) put(p, '-');
      print_comp(p, value);
      static constexpr const char *suffixes[] = {"", "", "u", "l", "ul", "ll", "ull"};
      put(p, suffixes[print_class], strlen(suffixes[print_class]));
      return;
    }
    // Any other value, or a negated one, falls through to the cast form below.
    if (print_class == DM_PRINT_BOOL && !negative && value->u.name.len == 1 &&
        (value->u.name.text[0] == '0' || value->u.name.text[0] == '1')) {
      if (value->u.name.text[0] == '0') put(p, "false");
      else put(p, "true");
      return;
    }
  }
  // The general form is a cast: value 1 of an enumeration E prints "(E)1", and a negative one
  // "(E)-1".
  put(p, '(');
  print_comp(p, type);
  put(p, ')');
  if (negative) put(p, '-');
  if (print_class == DM_PRINT_FLOAT) put(p, '[');
  print_comp(p, value);
  if (print_class == DM_PRINT_FLOAT) put(p, ']');
}

// ---- Dispatch by kind ------------------------------------------------------

void print_prefixed(dm_printer *p, const char *text, size_t len, dm_node *dc) {
  put(p, text, len);
  print_comp(p, dc);
}

// Needs a string literal, since sizeof on a pointer would give the wrong length.
#define PREFIXED(text, dc) print_prefixed(p, text, sizeof(text) - 1, dc)

void print_kind(dm_printer *p, dm_node *dc) {
  dm_node *l = nullptr, *r = nullptr;
  // Only tree-shaped nodes keep left and right in the union; for other kinds those bytes hold
  // different members.
  if (dm_node_shape(dc->kind) == DM_SHAPE_TREE) {
    l = dc->u.s.left;
    r = dc->u.s.right;
  }
  // Handled before the switch, so the member qualifier kinds have no case of their own.
  if (dm_is_fnqual(dc->kind)) {
    print_as_modifier(p, dc, l);
    return;
  }
  switch (dc->kind) {
    case DM_NAME:
      print_name(p, dc->u.name.text, dc->u.name.len);
      return;
    case DM_STD_SUB:
      put(p, dc->u.name.text, static_cast<size_t>(dc->u.name.len));
      return;
    case DM_QUAL_NAME:
    case DM_LOCAL_NAME:
      print_comp(p, l);
      if (java(p)) put(p, '.');
      else put(p, "::");
      if (r && r->kind == DM_DEFAULT_ARG) {
        put(p, "{default arg#");
        put_num(p, static_cast<long>(r->u.ref.num) + 1);
        put(p, "}::");
        print_comp(p, r->u.ref.sub);
      } else {
        print_comp(p, r);
      }
      return;
    case DM_TYPED_NAME:
      print_typed_name(p, dc);
      return;
    case DM_TEMPLATE:
      print_template(p, dc);
      return;
    case DM_TEMPLATE_PARAM:
      print_template_param(p, dc);
      return;
    case DM_FUNCTION_PARAM:
      if (dc->u.number == 0) {
        put(p, "this");
      } else {
        put(p, "{parm#");
        put_num(p, dc->u.number);
        put(p, '}');
      }
      return;
    case DM_CTOR:
      print_comp(p, dc->u.ref.sub);
      return;
    case DM_DTOR:
      put(p, '~');
      print_comp(p, dc->u.ref.sub);
      return;
    case DM_VTABLE:
      PREFIXED("vtable for ", l);
      return;
    case DM_VTT:
      PREFIXED("VTT for ", l);
      return;
    case DM_CONSTRUCTION_VTABLE:
      PREFIXED("construction vtable for ", l);
      PREFIXED("-in-", r);
      return;
    case DM_TYPEINFO:
      PREFIXED("typeinfo for ", l);
      return;
    case DM_TYPEINFO_NAME:
      PREFIXED("typeinfo name for ", l);
      return;
    case DM_TYPEINFO_FN:
      PREFIXED("typeinfo fn for ", l);
      return;
    case DM_THUNK:
      PREFIXED("non-virtual thunk to ", l);
      return;
    case DM_VIRTUAL_THUNK:
      PREFIXED("virtual thunk to ", l);
      return;
    case DM_COVARIANT_THUNK:
      PREFIXED("covariant return thunk to ", l);
      return;
    case DM_JAVA_CLASS:
      PREFIXED("java Class for ", l);
      return;
    case DM_GUARD:
      PREFIXED("guard variable for ", l);
      return;
    case DM_TLS_INIT:
      PREFIXED("TLS init function for ", l);
      return;
    case DM_TLS_WRAPPER:
      PREFIXED("TLS wrapper function for ", l);
      return;
    case DM_REFTEMP:
      PREFIXED("reference temporary #", r);
      PREFIXED(" for ", l);
      return;
    case DM_HIDDEN_ALIAS:
      PREFIXED("hidden alias for ", l);
      return;
    case DM_TPARM_OBJECT:
      PREFIXED("template parameter object for ", l);
      return;
    case DM_BUILTIN: {
      const dm_builtin_row *row = dc->u.builtin.row;
      if (java(p)) put(p, row->java_name, static_cast<size_t>(row->java_len));
      else put(p, row->name, static_cast<size_t>(row->len));
      return;
    }
    case DM_EXT_BUILTIN: {
      const dm_builtin_row *row = dc->u.builtin.row;
      put(p, row->name, static_cast<size_t>(row->len));
      // The stored width is reinterpreted as a signed 16-bit number before printing.
      put_num(p, static_cast<int16_t>(dc->u.builtin.width));
      if (dc->u.builtin.suffix) put(p, static_cast<char>(dc->u.builtin.suffix));
      return;
    }
    case DM_VENDOR_TYPE:
    case DM_TPARM_NONTYPE:
      print_comp(p, l);
      return;
    case DM_RESTRICT:
    case DM_VOLATILE:
    case DM_CONST:
      print_type_qual(p, dc);
      return;
    case DM_POINTER:
    case DM_COMPLEX:
    case DM_IMAGINARY:
    case DM_VENDOR_TYPE_QUAL:
      print_as_modifier(p, dc, l);
      return;
    case DM_REFERENCE:
    case DM_RVALUE_REFERENCE:
      print_reference(p, dc);
      return;
    case DM_PTRMEM_TYPE:
    case DM_VECTOR_TYPE:
      // Here the modified type is on the right; the left child is the class or the vector size,
      // which print_mod writes.
      print_as_modifier(p, dc, r);
      return;
    case DM_FUNCTION_TYPE:
      print_function_type(p, dc);
      return;
    case DM_ARRAY_TYPE:
      print_array(p, dc);
      return;
    case DM_ARGLIST:
    case DM_TEMPLATE_ARGLIST:
      print_list(p, dc);
      return;
    case DM_INIT_LIST:
      if (l) print_comp(p, l);
      put(p, '{');
      print_comp(p, r);
      put(p, '}');
      return;
    case DM_OPERATOR: {
      const dm_operator_row *op = dc->u.op;
      put(p, "operator");
      // Word operators need the space, as in "operator new", while symbols do not, as in
      // "operator+".
      if (is_lower(op->text[0])) put(p, ' ');
      int len = op->len;
      // A trailing space in the table text serves expressions; in an operator's name it is
      // dropped.
      if (op->text[len - 1] == ' ') len--;
      put(p, op->text, static_cast<size_t>(len));
      return;
    }
    case DM_EXT_OPERATOR:
      PREFIXED("operator ", dc->u.ref.sub);
      return;
    case DM_CONVERSION:
      put(p, "operator ");
      // The target type may use parameters of the template whose name this operator is.
      // print_template records that template without pushing it, so it is pushed here for the time
      // of the type.
      if (p->current_template) {
        tstack t{p->templates, p->current_template};
        p->templates = &t;
        print_comp(p, l);
        p->templates = t.next;
      } else {
        print_comp(p, l);
      }
      return;
    case DM_NULLARY:
      print_expr_op(p, l);
      return;
    case DM_UNARY:
      print_unary(p, dc);
      return;
    case DM_BINARY:
      print_binary(p, dc);
      return;
    case DM_TRINARY:
      print_trinary(p, dc);
      return;
    case DM_LITERAL:
    case DM_LITERAL_NEG:
      print_literal(p, dc);
      return;
    case DM_VENDOR_EXPR:
      print_comp(p, l);
      put(p, '(');
      print_comp(p, r);
      put(p, ')');
      return;
    case DM_JAVA_RESOURCE:
      PREFIXED("java resource ", l);
      return;
    case DM_COMPOUND_NAME:
      print_comp(p, l);
      print_comp(p, r);
      return;
    case DM_CHARACTER:
      put(p, static_cast<char>(dc->u.number));
      return;
    case DM_NUMBER:
      put_num(p, dc->u.number);
      return;
    case DM_DECLTYPE:
      PREFIXED("decltype (", l);
      put(p, ')');
      return;
    case DM_GLOBAL_CTORS:
      PREFIXED("global constructors keyed to ", l);
      return;
    case DM_GLOBAL_DTORS:
      PREFIXED("global destructors keyed to ", l);
      return;
    case DM_LAMBDA:
      print_lambda(p, dc);
      return;
    case DM_UNNAMED_TYPE:
      put(p, "{unnamed type#");
      put_num(p, static_cast<long>(dc->u.number) + 1);
      put(p, '}');
      return;
    case DM_TRANSACTION_CLONE:
      PREFIXED("transaction clone for ", l);
      return;
    case DM_NONTRANSACTION_CLONE:
      PREFIXED("non-transaction clone for ", l);
      return;
    case DM_PACK_EXPANSION:
      print_pack_expansion(p, dc);
      return;
    case DM_TAGGED_NAME:
      print_comp(p, l);
      PREFIXED("[abi:", r);
      put(p, ']');
      return;
    case DM_CLONE:
      print_comp(p, l);
      PREFIXED(" [clone ", r);
      put(p, ']');
      return;
    case DM_FRIEND:
      print_comp(p, l);
      put(p, "[friend]");
      return;
    case DM_STRUCTURED_BINDING:
      PREFIXED("[", l);
      put(p, ']');
      return;
    case DM_MODULE_NAME:
      if (l) {
        print_comp(p, l);
        put(p, '.');
      }
      print_comp(p, r);
      return;
    case DM_MODULE_PARTITION:
      if (l) print_comp(p, l);
      PREFIXED(":", r);
      return;
    case DM_MODULE_ENTITY:
      print_comp(p, l);
      PREFIXED("@", r);
      return;
    case DM_MODULE_INIT:
      PREFIXED("initializer for module ", l);
      return;
    case DM_TEMPLATE_HEAD:
      PREFIXED("<", l);
      put(p, '>');
      return;
    case DM_TPARM_TYPE:
      put(p, "typename");
      return;
    case DM_TPARM_TEMPLATE:
      PREFIXED("template", l);
      put(p, " class");
      return;
    case DM_TPARM_PACK:
      print_comp(p, l);
      put(p, "...");
      return;
    case DM_CONSTRAINTS:
      print_comp(p, l);
      PREFIXED(" requires ", r);
      return;
    default:  // a cast outside an expression, a default argument alone
      fail(p);
      return;
  }
}

#undef PREFIXED

// Enters a component: at most twice at once (a tree that refers to itself
// through substitutions fails instead of looping), within the depth bound.
void print_comp(dm_printer *p, dm_node *dc) {
  if (p->failed) return;
  // A missing node is a failure, so callers must test optional children themselves before coming
  // here.
  if (!dc || dc->mark > 1 || p->depth > MAX_PRINT_DEPTH || !spend(p)) {
    fail(p);
    return;
  }
  dc->mark++;
  p->depth++;
  print_kind(p, dc);
  p->depth--;
  // The mark counts entries still open, so a shared node may be printed any number of times in
  // succession.
  dc->mark--;
}

// Counts the templates and the references to template parameters, which
// size the saved scopes.
void precount(dm_printer *p, dm_node *dc, int depth) {
  // Uses a mark of its own, because it runs in the middle of printing, when the print marks of the
  // open nodes are not zero.
  if (!dc || dc->count_mark > 1 || depth > MAX_PRINT_DEPTH || !spend(p)) return;
  dc->count_mark++;
  if (dc->kind == DM_TEMPLATE) {
    p->count_templates++;
  } else if ((dc->kind == DM_REFERENCE || dc->kind == DM_RVALUE_REFERENCE) && dc->u.s.left &&
             dc->u.s.left->kind == DM_TEMPLATE_PARAM) {
    p->count_scopes++;
  }
  dm_node *l, *r;
  dm_node_children(dc, &l, &r);
  precount(p, l, depth + 1);
  precount(p, r, depth + 1);
  dc->count_mark--;
}

// Reserves the saved scopes and their copied template-stack entries, with
// every size checked before anything is allocated.
bool reserve_scopes(dm_printer *p) {
  long scopes = p->count_scopes > 0 ? p->count_scopes : 1;
  long templates = p->count_templates > 0 ? p->count_templates : 1;
  if (scopes > MAX_SCOPES) scopes = MAX_SCOPES;
  long copies;
  // Each saved scope may copy the whole template stack, hence the product. 3 references and 2
  // templates need 6 entries and stay inline; 20 and 10 need 200, so both arrays go to the heap.
  if (__builtin_mul_overflow(scopes, templates, &copies) || copies > MAX_COPIES) copies = MAX_COPIES;
  p->scopes = p->scope_inline;
  p->scope_cap = scopes;
  if (scopes > INLINE_SCOPES) {
    p->scopes = static_cast<saved_scope *>(malloc(static_cast<size_t>(scopes) * sizeof(saved_scope)));
    if (!p->scopes) {
      // Back to the inline array with no capacity, so that the cleanup in dm_print_to_sink has
      // nothing to free.
      p->scopes = p->scope_inline;
      p->scope_cap = 0;
      return false;
    }
  }
  p->copies = p->copy_inline;
  p->copy_cap = copies;
  if (copies > INLINE_COPIES) {
    p->copies = static_cast<tstack *>(malloc(static_cast<size_t>(copies) * sizeof(tstack)));
    if (!p->copies) {
      p->copies = p->copy_inline;
      p->copy_cap = 0;
      return false;
    }
  }
  return true;
}

// The pre-count and the saved-scope arrays are only needed once a reference
// to a template parameter is printed; most names never get there.
bool ensure_scopes(dm_printer *p) {
  if (p->scopes) return true;
  precount(p, p->tree, 0);
  return !p->failed && reserve_scopes(p);
}

}  // namespace

int dm_print_to_sink(unsigned options, dm_node *tree, demangle_sink sink, void *data) {
  // The fields are set one by one, which leaves the buffer and the inline arrays unset until used.
  // A new field needs its own line below.
  dm_printer p;
  p.len = 0;
  p.last = 0;
  p.sink = sink;
  p.data = data;
  p.options = options;
  p.templates = nullptr;
  p.modifiers = nullptr;
  p.failed = 0;
  p.depth = 0;
  p.lambda_count = 0;
  p.lambda_head = nullptr;
  p.pack_index = 0;
  p.flushes = 0;
  p.current_template = nullptr;
  p.deferred_constraints = nullptr;
  p.scopes = nullptr;
  p.nscopes = p.scope_cap = 0;
  p.copies = nullptr;
  p.ncopies = p.copy_cap = 0;
  p.total_out = 0;
  p.work = 0;
  p.tree = tree;
  p.count_templates = p.count_scopes = 0;

  print_comp(&p, tree);
  // Runs after a failure as well, so the sink is called at least once and may receive text that
  // ends early.
  flush(&p);
  // Either pointer may still be null here, if no reference to a template parameter was printed,
  // and free accepts that.
  if (p.scopes != p.scope_inline) free(p.scopes);
  if (p.copies != p.copy_inline) free(p.copies);
  return p.failed ? 0 : 1;
}

// Returns a heap string that the caller frees. A positive estimate is rounded up to a power of two
// and allocated first: 100 gives 128 bytes.
char *dm_print_to_buffer(unsigned options, dm_node *tree, int estimate, size_t *allocated) {
  dm_growbuf g{};
  if (estimate > 0) {
    size_t size = 2;
    while (size < static_cast<size_t>(estimate)) size *= 2;
    g.buf = static_cast<char *>(malloc(size));
    if (g.buf) {
      g.alloc = size;
      g.buf[0] = '\0';
    } else {
      // Makes the append function ignore all text, so printing still runs and its result tells the
      // two kinds of failure apart.
      g.failed = 1;
    }
  }
  int ok = dm_print_to_sink(options, tree, dm_growbuf_append, &g);
  if (!ok) {
    free(g.buf);
    if (allocated) *allocated = 0;
    return nullptr;
  }
  // A null result with 1 here means that memory ran out; a null result with 0 means that the tree
  // could not be printed.
  if (allocated) *allocated = g.failed ? 1 : g.alloc;
  return g.buf;
}
