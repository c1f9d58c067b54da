// Ordered map from machine-word keys to machine-word values, kept in a splay
// tree: every lookup, insertion or removal first brings the key (or the last
// node on its search path) to the root.  The caller supplies the comparison,
// optional delete functions for keys and values, and optionally the
// allocators.
#pragma once

#include <cstddef>
#include <cstdint>

using splay_key = uintptr_t;
using splay_value = uintptr_t;

struct splay_node {
  splay_key key;
  splay_value value;
  splay_node *left;   // keys below this one
  splay_node *right;  // keys above this one
};

// Negative, 0 or positive as a is below, equal to or above b.
using splay_compare_fn = int (*)(splay_key a, splay_key b);
// Disposes of a key or a value that leaves the map.
using splay_delete_fn = void (*)(uintptr_t word);
using splay_alloc_fn = void *(*)(size_t size, void *data);
using splay_release_fn = void (*)(void *ptr, void *data);
// A non-zero result stops the walk and is returned by splay_map_each.
using splay_visit_fn = int (*)(splay_node *node, void *data);

struct splay_map {
  splay_node *root;
  splay_compare_fn compare;
  splay_delete_fn delete_key;    // or null
  splay_delete_fn delete_value;  // or null
  splay_alloc_fn allocate;
  splay_release_fn release;
  void *data;  // passed to allocate and release
};

// Node allocation of splay_map_new: alloc_or_die of the size, and free.
void *splay_map_default_alloc(size_t size, void *data);
void splay_map_default_release(void *ptr, void *data);

// Record and nodes from alloc_or_die; never null.
[[nodiscard]] splay_map *splay_map_new(splay_compare_fn compare, splay_delete_fn delete_key,
                                       splay_delete_fn delete_value);
// Record and nodes from allocate; null when the record cannot be had.
[[nodiscard]] splay_map *splay_map_new_with_alloc(splay_compare_fn compare,
                                                  splay_delete_fn delete_key,
                                                  splay_delete_fn delete_value,
                                                  splay_alloc_fn allocate,
                                                  splay_release_fn release, void *data);
// The record from record_allocate, nodes from node_allocate; null when the
// record cannot be had.
[[nodiscard]] splay_map *splay_map_new_split_alloc(splay_compare_fn compare,
                                                   splay_delete_fn delete_key,
                                                   splay_delete_fn delete_value,
                                                   splay_alloc_fn record_allocate,
                                                   splay_alloc_fn node_allocate,
                                                   splay_release_fn release, void *data);
// Every key and value goes to the delete functions once; the nodes and the
// record are released.
void splay_map_free(splay_map *map);

// Brings key, or the last node on its search path, to the root.
void splay_map_splay(splay_map *map, splay_key key);

// The node holding key.  An existing key takes the new key and value (the
// old ones go to the delete functions unless they are the very same words).
// Null when a node cannot be had; the map's contents are then unchanged.
splay_node *splay_map_insert(splay_map *map, splay_key key, splay_value value);
void splay_map_remove(splay_map *map, splay_key key);
[[nodiscard]] splay_node *splay_map_find(splay_map *map, splay_key key);
// Largest and smallest keys, without splaying.
[[nodiscard]] splay_node *splay_map_max(const splay_map *map);
[[nodiscard]] splay_node *splay_map_min(const splay_map *map);
// The node with the largest key below key, or the smallest key above it.
[[nodiscard]] splay_node *splay_map_before(splay_map *map, splay_key key);
[[nodiscard]] splay_node *splay_map_after(splay_map *map, splay_key key);
// In-order walk: 0, or the first non-zero result of visit.
int splay_map_each(splay_map *map, splay_visit_fn visit, void *data);

int splay_map_cmp_int(splay_key a, splay_key b);  // keys as signed integers
int splay_map_cmp_ptr(splay_key a, splay_key b);  // keys as unsigned addresses
int splay_map_cmp_str(splay_key a, splay_key b);  // keys as C strings
// A delete function that frees the key or value.
void splay_map_release_ptr(uintptr_t word);
