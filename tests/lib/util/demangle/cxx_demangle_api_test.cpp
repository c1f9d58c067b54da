// Itanium C++ demangler: the lower-level interface (sinks, the text
// collector, printing built trees, the parser's entry points, fill
// operations).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "demangle_result.h"
#include "util/demangle/cxx-demangle.h"
#include "util/demangle/demangle.h"

namespace {

struct pieces {
  std::vector<std::string> parts;
  bool terminated = true;
};

void record(const char *text, size_t length, void *data) {
  auto *p = static_cast<pieces *>(data);
  if (text[length] != '\0') p->terminated = false;
  p->parts.emplace_back(text, length);
}

TEST(CpDemangleSink, LongTextArrivesInPiecesOf255) {
  std::string id(300, 'a');
  std::string mangled = "_Z300" + id + "v";
  pieces p;
  ASSERT_EQ(dm_itanium_decode_to_sink(mangled.c_str(), DEMANGLE_PARAMS, record, &p), 1);
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].size(), 255u);
  EXPECT_EQ(p.parts[0] + p.parts[1], id + "()");
  EXPECT_TRUE(p.terminated);

  pieces q;
  ASSERT_EQ(dm_itanium_decode_with_sink("_Z1fv", DEMANGLE_PARAMS, record, &q), 1);
  ASSERT_EQ(q.parts.size(), 1u);  // the final call carries everything
  EXPECT_EQ(q.parts[0], "f()");

  pieces j;
  ASSERT_EQ(dm_java_decode_to_sink("_ZN1A1fEv", record, &j), 1);
  EXPECT_EQ(j.parts.back(), "A.f()");
}

TEST(CpDemangleSink, FailuresStillEndWithTheFinalCall) {
  // A parse failure prints nothing at all.
  pieces p;
  EXPECT_EQ(dm_itanium_decode_to_sink("_Z2f", DEMANGLE_PARAMS, record, &p), 0);
  EXPECT_TRUE(p.parts.empty());
  // A print failure (a template parameter outside any template) still
  // passes what was waiting; the caller discards it.
  pieces q;
  EXPECT_EQ(dm_itanium_decode_to_sink("_Z1fT_", DEMANGLE_PARAMS, record, &q), 0);
  EXPECT_EQ(q.parts.size(), 1u);
  EXPECT_EQ(dm_itanium_decode("_Z1fT_", DEMANGLE_PARAMS), nullptr);
}

TEST(CpDemangleSink, GrowBufDoublesFromTwo) {
  dm_growbuf g{};
  dm_growbuf_append("a", 1, &g);
  EXPECT_EQ(g.alloc, 2u);
  dm_growbuf_append("bc", 2, &g);
  EXPECT_EQ(g.alloc, 4u);
  dm_growbuf_append("defgh", 5, &g);
  EXPECT_EQ(g.alloc, 16u);
  EXPECT_EQ(g.len, 8u);
  EXPECT_STREQ(g.buf, "abcdefgh");
  EXPECT_EQ(g.failed, 0);
  free(g.buf);

  dm_growbuf empty{};
  dm_growbuf_append("", 0, &empty);
  EXPECT_STREQ(empty.buf, "");
  free(empty.buf);
}

// A parser state over `text` with arrays owned by the fixture.
struct parser {
  std::string text;
  std::vector<dm_node> nodes;
  std::vector<dm_node *> subs;
  dm_state st;

  explicit parser(const std::string &t, unsigned options = DEMANGLE_PARAMS) : text(t) {
    dm_state_init(text.c_str(), options, text.size(), &st);
    nodes.resize(static_cast<size_t>(st.nodes_cap));
    subs.resize(static_cast<size_t>(st.subs_cap));
    st.nodes = nodes.data();
    st.subs = subs.data();
  }
};

std::string print(dm_node *tree, unsigned options = DEMANGLE_PARAMS) {
  size_t allocated = 0;
  return demangle_result(dm_print_to_buffer(options, tree, 0, &allocated)).value_or("<null>");
}

TEST(CpDemangleParser, StateInitSizesTheArrays) {
  parser p("PKc");
  EXPECT_EQ(p.st.nodes_cap, 6);
  EXPECT_EQ(p.st.subs_cap, 3);
  EXPECT_EQ(p.st.pos, p.st.start);
  EXPECT_EQ(p.st.end, p.st.start + 3);
  EXPECT_EQ(p.st.nodes_used, 0);
}

TEST(CpDemangleParser, EntryPoints) {
  parser type("PKc");
  EXPECT_EQ(print(dm_parse_type(&type.st)), "char const*");
  EXPECT_EQ(type.st.subs_used, 2);  // char const, char const*

  parser expr("plLi1ELi2E");
  EXPECT_EQ(print(dm_parse_expression(&expr.st)), "(1)+(2)");

  parser encoding("1fi");
  EXPECT_EQ(print(dm_parse_encoding(&encoding.st, true)), "f(int)");

  parser inner("Z1fv");  // inside a template argument the '_' is optional
  EXPECT_EQ(print(dm_parse_whole_name(&inner.st, false)), "f()");
  parser top("Z1fv");
  EXPECT_EQ(dm_parse_whole_name(&top.st, true), nullptr);

  // The component array is fixed: a tree that needs more slots fails.
  parser tight("PPPPi");
  tight.st.nodes_cap = 3;
  EXPECT_EQ(dm_parse_type(&tight.st), nullptr);
}

TEST(CpDemangleParser, PrintToBufferStartsAtTheEstimate) {
  parser p("PKc");
  dm_node *tree = dm_parse_type(&p.st);
  size_t allocated = 0;
  char *text = dm_print_to_buffer(DEMANGLE_PARAMS, tree, 20, &allocated);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "char const*");
  EXPECT_EQ(allocated, 32u);
  free(text);
}

TEST(CpDemangleParser, FillOperations) {
  static const char name_text[] = "xyz";
  dm_node name, ctor, dtor, op;
  EXPECT_EQ(dm_fill_name(nullptr, name_text, 3), 0);
  EXPECT_EQ(dm_fill_name(&name, name_text, 0), 0);
  ASSERT_EQ(dm_fill_name(&name, name_text, 3), 1);
  EXPECT_EQ(print(&name), "xyz");

  EXPECT_EQ(dm_fill_ctor(&ctor, 0, &name), 0);
  EXPECT_EQ(dm_fill_ctor(&ctor, 6, &name), 0);
  EXPECT_EQ(dm_fill_ctor(&ctor, 1, nullptr), 0);
  ASSERT_EQ(dm_fill_ctor(&ctor, 5, &name), 1);
  EXPECT_EQ(print(&ctor), "xyz");
  ASSERT_EQ(dm_fill_dtor(&dtor, 1, &name), 1);
  EXPECT_EQ(print(&dtor), "~xyz");

  EXPECT_EQ(dm_fill_extended_operator(&op, -1, &name), 0);
  EXPECT_EQ(dm_fill_extended_operator(&op, 2, nullptr), 0);
  ASSERT_EQ(dm_fill_extended_operator(&op, 2, &name), 1);
  EXPECT_EQ(print(&op), "operator xyz");
}

TEST(CpDemangleParser, TreeThatRefersToItselfFails) {
  static const char a[] = "a";
  dm_node name, qual;
  ASSERT_EQ(dm_fill_name(&name, a, 1), 1);
  qual.kind = DM_QUAL_NAME;
  qual.mark = qual.count_mark = 0;
  qual.u.s.left = &name;
  qual.u.s.right = &qual;
  EXPECT_EQ(print(&qual), "<null>");
  EXPECT_EQ(qual.mark, 0);  // the marks come down again
}

}  // namespace
