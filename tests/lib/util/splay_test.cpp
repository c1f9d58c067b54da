/*
 * Tests the splay tree map: order, neighbour queries, walks, comparison functions, ownership and
 * allocators. Keys and values are integer-sized words that hold either a number or a string
 * pointer. Inserting a key, or finding one that is present, makes its node the root, which the
 * tests check through map->root. The drop callbacks log to shared vectors, which must be cleared
 * before each use, while walk callbacks and allocators reach their state through a data pointer.
 */
#include "util/splay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct map_deleter {
  void operator()(splay_map *map) const { splay_map_free(map); }
};
using map_ptr = std::unique_ptr<splay_map, map_deleter>;

// Negative numbers wrap to large words, -1 to the largest; casting back to intptr_t restores them.
splay_key k(intptr_t v) { return static_cast<splay_key>(v); }

int collect(splay_node *node, void *data) {
  static_cast<std::vector<intptr_t> *>(data)->push_back(static_cast<intptr_t>(node->key));
  return 0;
}

// Uses EXPECT because a gtest ASSERT returns without a value, which a function returning a vector
// cannot do. For string maps the numbers are addresses, so only their count is of use.
std::vector<intptr_t> keys_of(splay_map *map) {
  std::vector<intptr_t> keys;
  EXPECT_EQ(splay_map_each(map, collect, &keys), 0);
  return keys;
}

// Checks the search-tree order of every subtree against the bounds it must
// respect; returns the node count.
size_t check_order(splay_node *node, const splay_node *low, const splay_node *high) {
  size_t count = 0;
  // An explicit stack instead of recursion, so a very deep tree cannot exhaust the call stack.
  // Each item is a node with its nearest lower and upper bounds, where null means unbounded.
  std::vector<std::tuple<splay_node *, const splay_node *, const splay_node *>> todo{{node, low, high}};
  while (!todo.empty()) {
    auto [n, lo, hi] = todo.back();
    todo.pop_back();
    if (!n) continue;
    count++;
    // Strict, so a duplicate key fails too. The comparison is fixed to integers, so this suits
    // only maps ordered by splay_map_cmp_int.
    if (lo) EXPECT_GT(splay_map_cmp_int(n->key, lo->key), 0);
    if (hi) EXPECT_LT(splay_map_cmp_int(n->key, hi->key), 0);
    // n bounds its left subtree from above and its right subtree from below. Handing bounds down
    // catches a node that is in order with its parent but not with a higher ancestor.
    todo.emplace_back(n->left, lo, n);
    todo.emplace_back(n->right, n, hi);
  }
  return count;
}

TEST(SplayMap, InOrderInsertionThenFindBringsKeyToRoot) {
  map_ptr map(splay_map_new(splay_map_cmp_int, nullptr, nullptr));
  for (intptr_t i = 1; i <= 1000; i++) {
    splay_node *node = splay_map_insert(map.get(), k(i), k(i * 10));
    ASSERT_EQ(node, map->root);
  }
  // Each new key became the root with the old root as its left child: a
  // left spine 1,000 deep, so the walk's stack has to grow.
  std::vector<intptr_t> keys = keys_of(map.get());
  ASSERT_EQ(keys.size(), 1000u);
  for (intptr_t i = 0; i < 1000; i++) ASSERT_EQ(keys[i], i + 1);

  // Key 1 is the deepest node of the spine, so this lookup has the longest way to bring a node to
  // the root.
  splay_node *one = splay_map_find(map.get(), k(1));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(map->root, one);
  EXPECT_EQ(one->value, k(10));
  // Restructuring must neither lose a node nor break the order.
  EXPECT_EQ(check_order(map->root, nullptr, nullptr), 1000u);
  for (intptr_t i = 1000; i >= 1; i -= 37) EXPECT_EQ(splay_map_find(map.get(), k(i))->value, k(i * 10));
  EXPECT_EQ(splay_map_find(map.get(), k(1001)), nullptr);
  EXPECT_EQ(splay_map_find(map.get(), k(0)), nullptr);
}

// Neighbours are strict: the stored key 20 has 10 and 30, not itself, and the absent key 25 has 20
// and 30.
TEST(SplayMap, NeighboursOfKeys) {
  map_ptr map(splay_map_new(splay_map_cmp_int, nullptr, nullptr));
  EXPECT_EQ(splay_map_before(map.get(), k(1)), nullptr);
  EXPECT_EQ(splay_map_after(map.get(), k(1)), nullptr);
  EXPECT_EQ(splay_map_min(map.get()), nullptr);
  EXPECT_EQ(splay_map_max(map.get()), nullptr);
  for (intptr_t key : {30, -10, 20, 10, 40}) splay_map_insert(map.get(), k(key), 0);

  struct {
    intptr_t key;
    intptr_t before;  // 0: none
    intptr_t after;
  } const cases[] = {{-10, 0, 10}, {40, 30, 0},  {25, 20, 30}, {20, 10, 30},
                     {-50, 0, -10}, {99, 40, 0}, {0, -10, 10}};
  for (const auto &c : cases) {
    splay_node *b = splay_map_before(map.get(), k(c.key));
    splay_node *a = splay_map_after(map.get(), k(c.key));
    // 0 can stand for no neighbour because it is never stored, only asked about in the last case.
    EXPECT_EQ(b ? static_cast<intptr_t>(b->key) : 0, c.before) << c.key;
    EXPECT_EQ(a ? static_cast<intptr_t>(a->key) : 0, c.after) << c.key;
  }

  splay_node *root = map->root;
  EXPECT_EQ(static_cast<intptr_t>(splay_map_min(map.get())->key), -10);
  EXPECT_EQ(static_cast<intptr_t>(splay_map_max(map.get())->key), 40);
  EXPECT_EQ(map->root, root);  // no splaying
}

// Two of five equally likely operations insert. With 601 possible keys and 20000 steps, keys
// repeat often, so replacements and operations on present as well as absent keys all come up.
TEST(SplayMap, MatchesAnOrderedMapUnderRandomOperations) {
  map_ptr map(splay_map_new(splay_map_cmp_int, nullptr, nullptr));
  std::map<intptr_t, intptr_t> model;
  // The fixed seed makes a failure repeatable, though another standard library may draw different
  // numbers from the distributions.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> op(0, 4);
  std::uniform_int_distribution<intptr_t> key(-300, 300);
  for (int i = 0; i < 20000; i++) {
    intptr_t x = key(rng);
    switch (op(rng)) {
      case 0:
      case 1: {
        splay_node *node = splay_map_insert(map.get(), k(x), k(i));
        ASSERT_EQ(node, map->root);
        model[x] = i;
        break;
      }
      case 2:
        splay_map_remove(map.get(), k(x));
        model.erase(x);
        break;
      case 3: {
        splay_node *node = splay_map_find(map.get(), k(x));
        auto it = model.find(x);
        ASSERT_EQ(node != nullptr, it != model.end()) << x;
        if (node) ASSERT_EQ(static_cast<intptr_t>(node->value), it->second);
        break;
      }
      default: {
        splay_node *b = splay_map_before(map.get(), k(x));
        // lower_bound gives the first key not below x, so the element before it is the largest key
        // below x. At begin() there is none.
        auto it = model.lower_bound(x);
        if (it == model.begin())
          ASSERT_EQ(b, nullptr) << x;
        else
          ASSERT_EQ(static_cast<intptr_t>(b->key), std::prev(it)->first) << x;
        splay_node *a = splay_map_after(map.get(), k(x));
        // upper_bound gives the first key above x, which skips x itself when it is stored.
        it = model.upper_bound(x);
        if (it == model.end())
          ASSERT_EQ(a, nullptr) << x;
        else
          ASSERT_EQ(static_cast<intptr_t>(a->key), it->first) << x;
      }
    }
  }
  std::vector<intptr_t> expected;
  for (const auto &entry : model) expected.push_back(entry.first);
  EXPECT_EQ(keys_of(map.get()), expected);
  EXPECT_EQ(check_order(map->root, nullptr, nullptr), model.size());
}

int stop_at_second(splay_node *, void *data) {
  int *calls = static_cast<int *>(data);
  return ++*calls == 2 ? 5 : 0;
}

// The walk hands back the callback's nonzero result, here 5, and gives 0 for an empty map without
// calling it.
TEST(SplayMap, EachStopsOnNonZero) {
  map_ptr map(splay_map_new(splay_map_cmp_int, nullptr, nullptr));
  int calls = 0;
  EXPECT_EQ(splay_map_each(map.get(), stop_at_second, &calls), 0);
  EXPECT_EQ(calls, 0);
  for (intptr_t i = 0; i < 10; i++) splay_map_insert(map.get(), k(i), 0);
  EXPECT_EQ(splay_map_each(map.get(), stop_at_second, &calls), 5);
  EXPECT_EQ(calls, 2);
}

TEST(SplayMap, ComparisonHelpers) {
  splay_key minus_one = k(-1);
  EXPECT_LT(splay_map_cmp_int(minus_one, k(1)), 0);
  // As an unsigned word -1 is the largest value, so pointer order puts it after 1.
  EXPECT_GT(splay_map_cmp_ptr(minus_one, k(1)), 0);
  EXPECT_EQ(splay_map_cmp_int(k(7), k(7)), 0);
  EXPECT_EQ(splay_map_cmp_ptr(k(7), k(7)), 0);
  // The difference of these extremes overflows, so a comparison by subtraction could get the sign
  // wrong.
  EXPECT_LT(splay_map_cmp_int(k(INTPTR_MIN), k(INTPTR_MAX)), 0);
  EXPECT_LT(splay_map_cmp_ptr(k(INTPTR_MAX), k(INTPTR_MIN)), 0);
  EXPECT_LT(splay_map_cmp_str(reinterpret_cast<splay_key>("abc"), reinterpret_cast<splay_key>("abd")), 0);
}

// ---- Ownership of keys and values -------------------------------------------

std::vector<std::string> dropped_keys;
std::vector<std::string> dropped_values;
void drop_key(uintptr_t word) {
  // The text is copied before the release, after which the word must not be read.
  dropped_keys.emplace_back(reinterpret_cast<char *>(word));
  splay_map_release_ptr(word);
}
void drop_value(uintptr_t word) {
  dropped_values.emplace_back(reinterpret_cast<char *>(word));
  splay_map_release_ptr(word);
}

// Each call makes a fresh copy, so two calls with "b" give equal keys at different addresses. A
// stored copy belongs to the map, which disposes of it through the drop callbacks.
splay_key dup(const char *text) { return reinterpret_cast<splay_key>(strdup(text)); }
const char *text(uintptr_t word) { return reinterpret_cast<const char *>(word); }

TEST(SplayMap, ReplacingAKeyDisposesOfTheOldPairOnly) {
  dropped_keys.clear();
  dropped_values.clear();
  splay_map *map = splay_map_new(splay_map_cmp_str, drop_key, drop_value);
  splay_map_insert(map, dup("b"), dup("1"));
  splay_map_insert(map, dup("a"), dup("2"));

  // An equal key under a new pointer replaces key and value.
  splay_node *node = splay_map_insert(map, dup("b"), dup("3"));
  EXPECT_EQ(dropped_keys, std::vector<std::string>{"b"});
  EXPECT_EQ(dropped_values, std::vector<std::string>{"1"});
  EXPECT_STREQ(text(node->value), "3");
  EXPECT_EQ(keys_of(map).size(), 2u);

  // The very same key and value stored again stay alive.
  splay_key key = node->key;
  splay_value value = node->value;
  // Disposing of the old pair here would free the very memory being stored and leave the node with
  // dangling pointers.
  node = splay_map_insert(map, key, value);
  EXPECT_EQ(dropped_keys.size(), 1u);
  EXPECT_EQ(dropped_values.size(), 1u);
  EXPECT_STREQ(text(node->key), "b");
  EXPECT_STREQ(text(node->value), "3");

  // The same key with a new value: only the value goes.
  node = splay_map_insert(map, key, dup("4"));
  EXPECT_EQ(dropped_keys.size(), 1u);
  EXPECT_EQ(dropped_values.back(), "3");
  EXPECT_STREQ(text(node->key), "b");

  // The literal is matched by its text and stays with the caller; the dropped key is the map's own
  // copy.
  splay_map_remove(map, reinterpret_cast<splay_key>("a"));
  EXPECT_EQ(dropped_keys.back(), "a");
  EXPECT_EQ(dropped_values.back(), "2");
  splay_map_remove(map, reinterpret_cast<splay_key>("zzz"));
  EXPECT_EQ(dropped_keys.size(), 2u);

  splay_map_free(map);
  // The replaced b, the removed a, then the last b when the map is freed.
  EXPECT_EQ(dropped_keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(dropped_values, (std::vector<std::string>{"1", "3", "2", "4"}));
}

// An allocator that counts its blocks, checks the data pointer and fails
// once armed.
struct counting_pool {
  int live = 0;
  // -1 means no limit, 0 makes allocation fail, and a positive count allows that many more.
  int allocations_left = -1;
};

void *pool_alloc(size_t size, void *data) {
  auto *pool = static_cast<counting_pool *>(data);
  if (pool->allocations_left == 0) return nullptr;
  if (pool->allocations_left > 0) pool->allocations_left--;
  pool->live++;
  return malloc(size);
}

void pool_release(void *ptr, void *data) {
  static_cast<counting_pool *>(data)->live--;
  free(ptr);
}

void *never_alloc(size_t, void *) { return nullptr; }

TEST(SplayMap, CustomAllocatorServesRecordAndNodes) {
  counting_pool pool;
  splay_map *map = splay_map_new_with_alloc(splay_map_cmp_int, nullptr, nullptr, pool_alloc,
                                            pool_release, &pool);
  ASSERT_NE(map, nullptr);
  // 7 and 50 share no factor, so i * 7 % 50 takes each value from 0 to 49 once, in the order 0, 7,
  // 14 and so on. That makes 50 nodes, plus the record.
  for (intptr_t i = 0; i < 50; i++) splay_map_insert(map, k(i * 7 % 50), 0);
  EXPECT_EQ(pool.live, 51);
  splay_map_remove(map, k(3));
  EXPECT_EQ(pool.live, 50);
  splay_map_free(map);
  EXPECT_EQ(pool.live, 0);

  map = splay_map_new_split_alloc(splay_map_cmp_int, nullptr, nullptr, splay_map_default_alloc,
                                  pool_alloc, pool_release, &pool);
  splay_map_insert(map, k(1), 0);
  EXPECT_EQ(pool.live, 1);  // the record came from the other allocator
  splay_map_remove(map, k(1));
  EXPECT_EQ(pool.live, 0);
  // The map's release function also frees the record. With no nodes left it can be switched to the
  // default one that matches the record's allocator; pool_release would take live to -1.
  map->release = splay_map_default_release;
  splay_map_free(map);
}

TEST(SplayMap, FailingAllocatorGivesNullAndLeavesMapAlone) {
  counting_pool pool;
  EXPECT_EQ(splay_map_new_with_alloc(splay_map_cmp_int, nullptr, nullptr, never_alloc,
                                     pool_release, &pool),
            nullptr);
  EXPECT_EQ(splay_map_new_split_alloc(splay_map_cmp_int, nullptr, nullptr, never_alloc,
                                      pool_alloc, pool_release, &pool),
            nullptr);
  // Below 0 would mean that a failed creation released a block it never got.
  EXPECT_EQ(pool.live, 0);

  dropped_keys.clear();
  dropped_values.clear();
  splay_map *map = splay_map_new_with_alloc(splay_map_cmp_str, drop_key, drop_value, pool_alloc,
                                            pool_release, &pool);
  ASSERT_NE(map, nullptr);
  splay_map_insert(map, dup("m"), dup("1"));
  splay_map_insert(map, dup("c"), dup("2"));

  pool.allocations_left = 0;
  splay_key key = dup("x");
  splay_value value = dup("3");
  // The drop callbacks must not run for the refused pair, as the caller still owns it and searches
  // with the same key below.
  EXPECT_EQ(splay_map_insert(map, key, value), nullptr);
  splay_node *node = splay_map_insert(map, dup("m"), dup("4"));  // replacing needs no node
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(text(node->value), "4");
  EXPECT_EQ(splay_map_find(map, key), nullptr);
  EXPECT_EQ(keys_of(map).size(), 2u);
  // The record and two nodes; the strings come from strdup and are not counted.
  EXPECT_EQ(pool.live, 3);
  EXPECT_EQ(dropped_keys, std::vector<std::string>{"m"});
  EXPECT_EQ(dropped_values, std::vector<std::string>{"1"});
  // The refused pair still belongs to the caller.
  splay_map_release_ptr(key);
  splay_map_release_ptr(value);

  pool.allocations_left = -1;
  splay_map_free(map);
  EXPECT_EQ(pool.live, 0);
}

}  // namespace
