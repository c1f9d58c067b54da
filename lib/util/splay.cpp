// Splay tree map.  See splay.h.
#include "util/splay.h"

#include <cstdlib>
#include <cstring>

#include "util/util.h"

// Room of the in-order walk's stack before it first grows.
static constexpr size_t WALK_STACK_START = 100;

void *splay_map_default_alloc(size_t size, void *) { return alloc_or_die(size); }

void splay_map_default_release(void *ptr, void *) { free(ptr); }

// release serves the record as well as the nodes, so it must accept memory from both
// record_allocate and node_allocate. Only node_allocate is kept, because the record is allocated
// once.
splay_map *splay_map_new_split_alloc(splay_compare_fn compare, splay_delete_fn delete_key,
                                     splay_delete_fn delete_value,
                                     splay_alloc_fn record_allocate,
                                     splay_alloc_fn node_allocate, splay_release_fn release,
                                     void *data) {
  auto *map = static_cast<splay_map *>(record_allocate(sizeof(splay_map), data));
  if (!map) return nullptr;
  map->root = nullptr;
  map->compare = compare;
  map->delete_key = delete_key;
  map->delete_value = delete_value;
  map->allocate = node_allocate;
  map->release = release;
  map->data = data;
  return map;
}

splay_map *splay_map_new_with_alloc(splay_compare_fn compare, splay_delete_fn delete_key,
                                    splay_delete_fn delete_value, splay_alloc_fn allocate,
                                    splay_release_fn release, void *data) {
  return splay_map_new_split_alloc(compare, delete_key, delete_value, allocate, allocate,
                                   release, data);
}

splay_map *splay_map_new(splay_compare_fn compare, splay_delete_fn delete_key,
                         splay_delete_fn delete_value) {
  return splay_map_new_with_alloc(compare, delete_key, delete_value, splay_map_default_alloc,
                                  splay_map_default_release, nullptr);
}

// Disposes of the key and value only. The caller still has to release the node, and must do so
// afterwards because both words are read from it.
static void drop_pair(splay_map *map, splay_node *node) {
  if (map->delete_key) map->delete_key(node->key);
  if (map->delete_value) map->delete_value(node->value);
}

void splay_map_free(splay_map *map) {
  if (!map) return;
  // Rotate left children up until the root has none, then release the root
  // and go on with its right subtree: no stack and no recursion.
  splay_node *node = map->root;
  // No comparisons are made. With 1 as left child of 2, the rotation puts 1 on top with 2 on its
  // right, so nodes are released in ascending key order. Each rotation moves one node onto the
  // right spine for good, which keeps the work linear in the node count.
  while (node) {
    if (splay_node *left = node->left) {
      node->left = left->right;
      left->right = node;
      node = left;
      continue;
    }
    // Read before the release, since the node's memory is gone after it.
    splay_node *right = node->right;
    drop_pair(map, node);
    map->release(node, map->data);
    node = right;
  }
  map->release(map, map->data);
}

// ---- Splaying ---------------------------------------------------------------

// Brings parent's left child up into parent's place (*link).
static void rotate_right(splay_node **link, splay_node *parent, splay_node *child) {
  parent->left = child->right;
  child->right = parent;
  *link = child;
}

// Brings parent's right child up into parent's place (*link).
static void rotate_left(splay_node **link, splay_node *parent, splay_node *child) {
  parent->right = child->left;
  child->left = parent;
  *link = child;
}

// Restructures from the root in rounds, with no parent pointers or stack. If key is absent, the
// final root is its nearest smaller or larger neighbour; insert, before and after depend on that.
void splay_map_splay(splay_map *map, splay_key key) {
  if (!map->root) return;
  for (;;) {
    splay_node *n = map->root;
    int c1 = map->compare(key, n->key);
    if (c1 == 0) return;
    splay_node *c = c1 < 0 ? n->left : n->right;
    if (!c) return;

    int c2 = map->compare(key, c->key);
    // The search ends at c, either on a match or because c has no child on the key's side, so a
    // single rotation finishes. Passing this test also guarantees that the grandchild rotated
    // below is not null.
    if (c2 == 0 || (c2 < 0 && !c->left) || (c2 > 0 && !c->right)) {
      if (c1 < 0)
        rotate_right(&map->root, n, c);
      else
        rotate_left(&map->root, n, c);
      return;
    }

    // Bring c's child on the key's side above c, then above n.
    splay_node **link = c1 < 0 ? &n->left : &n->right;
    // For key 10 in the left chain 30, 20, 10, the first rotation puts 10 above 20 and the second
    // puts it above 30. The root is then 10, with 30 on its right and 20 as the left child of 30.
    // The next round finds the match and returns.
    if (c2 < 0)
      rotate_right(link, c, c->left);
    else
      rotate_left(link, c, c->right);
    // The child must be read again from n, because the rotation above replaced c there.
    if (c1 < 0)
      rotate_right(&map->root, n, n->left);
    else
      rotate_left(&map->root, n, n->right);
  }
}

// ---- Operations -------------------------------------------------------------

// The largest and smallest nodes of a subtree, or null for an empty one.
static splay_node *rightmost(splay_node *node) {
  if (node)
    while (node->right) node = node->right;
  return node;
}

static splay_node *leftmost(splay_node *node) {
  if (node)
    while (node->left) node = node->left;
  return node;
}

splay_node *splay_map_insert(splay_map *map, splay_key key, splay_value value) {
  // Stays 0 for an empty map, where the null root is tested before cmp is used.
  int cmp = 0;
  if (map->root) {
    splay_map_splay(map, key);
    cmp = map->compare(map->root->key, key);
    if (cmp == 0) {
      splay_node *root = map->root;
      // The very same word stored again is kept, not disposed of.
      if (map->delete_key && root->key != key) map->delete_key(root->key);
      if (map->delete_value && root->value != value) map->delete_value(root->value);
      // The key is replaced too: it may be a different word that merely compares equal, and the
      // old one may just have been deleted.
      root->key = key;
      root->value = value;
      return root;
    }
  }

  auto *node = static_cast<splay_node *>(map->allocate(sizeof(splay_node), map->data));
  // The delete functions have not been called for the new key and value, so they stay with the
  // caller. The splay may already have changed the tree's shape.
  if (!node) return nullptr;
  node->key = key;
  node->value = value;
  splay_node *root = map->root;
  if (!root) {
    node->left = node->right = nullptr;
  } else if (cmp < 0) {
    // The root is the nearest key below the new one, so its whole right subtree lies above it.
    // Inserting 25 with root 20 and right child 30 gives 25 the children 20 and 30, and 20 loses
    // its right link.
    node->left = root;
    node->right = root->right;
    root->right = nullptr;
  } else {
    node->right = root;
    node->left = root->left;
    root->left = nullptr;
  }
  map->root = node;
  return node;
}

void splay_map_remove(splay_map *map, splay_key key) {
  splay_map_splay(map, key);
  splay_node *root = map->root;
  // An empty map or an absent key removes nothing, though the tree may have been reshaped.
  if (!root || map->compare(root->key, key) != 0) return;

  splay_node *left = root->left;
  splay_node *right = root->right;
  drop_pair(map, root);
  map->release(root, map->data);
  if (left) {
    map->root = left;
    // Every key on the left is below every key on the right, and the largest left node has no
    // right child, so the right subtree can hang there without breaking the order.
    rightmost(left)->right = right;
  } else {
    map->root = right;
  }
}

// Even a lookup rewrites links, so it needs the same exclusive access to the map as an insertion.
splay_node *splay_map_find(splay_map *map, splay_key key) {
  splay_map_splay(map, key);
  if (map->root && map->compare(map->root->key, key) == 0) return map->root;
  return nullptr;
}

splay_node *splay_map_max(const splay_map *map) { return rightmost(map->root); }

splay_node *splay_map_min(const splay_map *map) { return leftmost(map->root); }

splay_node *splay_map_before(splay_map *map, splay_key key) {
  splay_map_splay(map, key);
  splay_node *root = map->root;
  if (!root) return nullptr;
  // The key itself need not be present. With keys 10, 20 and 30, asking for 20 makes 20 the root
  // and the answer is the largest node on its left, 10. Null means no smaller key exists.
  return map->compare(root->key, key) < 0 ? root : rightmost(root->left);
}

splay_node *splay_map_after(splay_map *map, splay_key key) {
  splay_map_splay(map, key);
  splay_node *root = map->root;
  if (!root) return nullptr;
  return map->compare(root->key, key) > 0 ? root : leftmost(root->right);
}

// The stack holds nodes whose left subtrees are being walked. visit must not insert, remove or
// even find in the same map, since each may move or free nodes the walk still needs.
int splay_map_each(splay_map *map, splay_visit_fn visit, void *data) {
  size_t room = WALK_STACK_START;
  size_t depth = 0;
  auto **stack = static_cast<splay_node **>(alloc_or_die(room * sizeof(splay_node *)));
  int result = 0;
  splay_node *node = map->root;
  for (;;) {
    for (; node; node = node->left) {
      if (depth == room) {
        room *= 2;
        stack = static_cast<splay_node **>(realloc_or_die(stack, room * sizeof(splay_node *)));
      }
      stack[depth++] = node;
    }
    if (depth == 0) break;
    node = stack[--depth];
    result = visit(node, data);
    if (result != 0) break;
    node = node->right;
  }
  free(stack);
  return result;
}

// ---- Comparison and delete helpers ------------------------------------------

int splay_map_cmp_int(splay_key a, splay_key b) {
  auto x = static_cast<intptr_t>(a);
  auto y = static_cast<intptr_t>(b);
  // Subtracting could overflow for distant values; the two tests cannot. For -1 and 2 this gives 0
  // - 1 = -1.
  return (x > y) - (x < y);
}

int splay_map_cmp_ptr(splay_key a, splay_key b) { return (a > b) - (a < b); }

int splay_map_cmp_str(splay_key a, splay_key b) {
  return strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b));
}

void splay_map_release_ptr(uintptr_t word) { free(reinterpret_cast<void *>(word)); }
