// Figures for the utility library's containers: arena allocation of small
// records against malloc/free, and the open-addressing hash table inserting
// and looking up a million pointers (std::unordered_set with the same
// pointer hash as a reference).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <unordered_set>
#include <vector>

#include "util/arena.h"
#include "util/hashtab.h"

namespace {

constexpr int RECORDS = 10000;

// Allocate RECORDS records of the given size, write a word into each, then
// release them all.
void BM_arena_small_records(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    chunk_arena *arena = chunk_arena_new();
    for (int i = 0; i < RECORDS; i++) {
      auto *record = static_cast<long *>(chunk_arena_alloc(arena, size));
      *record = i;
      benchmark::DoNotOptimize(record);
    }
    chunk_arena_free(arena);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_malloc_small_records(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<void *> records(RECORDS);
  for (auto _ : state) {
    for (int i = 0; i < RECORDS; i++) {
      auto *record = static_cast<long *>(malloc(size));
      *record = i;
      benchmark::DoNotOptimize(record);
      records[i] = record;
    }
    for (void *record : records) free(record);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}

BENCHMARK(BM_arena_small_records)->Arg(16)->Arg(32)->Arg(64)->Arg(200);
BENCHMARK(BM_malloc_small_records)->Arg(16)->Arg(32)->Arg(64)->Arg(200);

constexpr size_t KEYS = 1000000;

// A million distinct heap addresses, and the same in a shuffled order for
// the lookups.
struct pointer_set {
  std::vector<long> objects = std::vector<long>(KEYS);
  std::vector<void *> keys;
  std::vector<void *> shuffled;
  pointer_set() {
    for (long &object : objects) keys.push_back(&object);
    shuffled = keys;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(42));
  }
};

const pointer_set &pointers() {
  static const pointer_set set;
  return set;
}

open_hashtab *filled_table(const std::vector<void *> &keys) {
  open_hashtab *table =
      open_hashtab_new_checked(0, open_hashtab_ptr_hash, open_hashtab_ptr_equal, nullptr);
  for (void *key : keys) *open_hashtab_slot(table, key, OPEN_HASHTAB_FIND_OR_ADD) = key;
  return table;
}

// Inserting into a table that starts at the smallest size and grows.
void BM_hashtab_insert_1m(benchmark::State &state) {
  const auto &set = pointers();
  for (auto _ : state) {
    open_hashtab *table = filled_table(set.keys);
    benchmark::DoNotOptimize(table->slots);
    open_hashtab_free(table);
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_hashtab_lookup_1m(benchmark::State &state) {
  const auto &set = pointers();
  open_hashtab *table = filled_table(set.keys);
  for (auto _ : state) {
    for (void *key : set.shuffled) benchmark::DoNotOptimize(open_hashtab_find(table, key));
  }
  state.counters["collisions_per_search"] = open_hashtab_collision_ratio(table);
  open_hashtab_free(table);
  state.SetItemsProcessed(state.iterations() * KEYS);
}

// The identity hash of std::hash would keep consecutive addresses in
// consecutive buckets; the table's own mixing hash makes the comparison one
// of structure rather than of key locality.
struct mixed_hash {
  size_t operator()(void *key) const { return open_hashtab_ptr_hash(key); }
};
using reference_set = std::unordered_set<void *, mixed_hash>;

void BM_unordered_set_insert_1m(benchmark::State &state) {
  const auto &set = pointers();
  for (auto _ : state) {
    reference_set table;
    for (void *key : set.keys) table.insert(key);
    benchmark::DoNotOptimize(table.size());
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

void BM_unordered_set_lookup_1m(benchmark::State &state) {
  const auto &set = pointers();
  reference_set table(set.keys.begin(), set.keys.end());
  for (auto _ : state) {
    for (void *key : set.shuffled) benchmark::DoNotOptimize(table.find(key));
  }
  state.SetItemsProcessed(state.iterations() * KEYS);
}

BENCHMARK(BM_hashtab_insert_1m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hashtab_lookup_1m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_set_insert_1m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_set_lookup_1m)->Unit(benchmark::kMillisecond);

}  // namespace
