// Arena allocator: many small blocks handed out by bumping a pointer through
// fixed-size chunks, released all at once or back to a given block
// (everything allocated after that block goes with it).
//
// Chunks are CHUNK_ARENA_CHUNK_SIZE bytes including their header.  Requests
// are rounded up to a multiple of 8 (0 counts as 8) and served from the
// current ordinary chunk when they fit.  A request of CHUNK_ARENA_LARGE bytes
// or more that does not fit gets a chunk of its own; the current chunk stays
// current.  A smaller one that does not fit starts a new ordinary chunk and
// the rest of the old one is abandoned.
#pragma once

#include <cstddef>
#include <cstdint>

// Header at the start of every chunk; the data follows it.
struct arena_chunk {
  arena_chunk *next;  // next older chunk, or null
  // Null for an ordinary chunk.  For a chunk that holds one large block: the
  // arena's next-free pointer at the moment the chunk was made.
  char *saved_free;
};

struct chunk_arena {
  char *next_free;      // next free byte of the current ordinary chunk
  uint32_t left;        // bytes left in the current ordinary chunk
  arena_chunk *chunks;  // newest chunk first
};

inline constexpr size_t CHUNK_ARENA_CHUNK_SIZE = 4064;
inline constexpr size_t CHUNK_ARENA_HEADER = sizeof(arena_chunk);
inline constexpr size_t CHUNK_ARENA_USABLE = CHUNK_ARENA_CHUNK_SIZE - CHUNK_ARENA_HEADER;
inline constexpr size_t CHUNK_ARENA_LARGE = 512;
inline constexpr size_t CHUNK_ARENA_ALIGN = 8;

// A new arena with one ordinary chunk, or null when memory is short.
[[nodiscard]] chunk_arena *chunk_arena_new();

// chunk_arena_alloc for a request that does not fit the current chunk as
// it is (or asks for 0 bytes).
[[nodiscard]] void *chunk_arena_alloc_slow(chunk_arena *arena, size_t size);

// A block of at least size bytes, 8-byte aligned, or null when memory is
// short (the arena is then unchanged).  A request that fits the current
// chunk costs a few instructions and no call.
[[nodiscard]] inline void *chunk_arena_alloc(chunk_arena *arena, size_t size) {
  if (size - 1 < CHUNK_ARENA_USABLE) {
    size_t n = (size + CHUNK_ARENA_ALIGN - 1) & ~(CHUNK_ARENA_ALIGN - 1);
    if (n <= arena->left) {
      char *block = arena->next_free;
      arena->next_free += n;
      arena->left -= static_cast<uint32_t>(n);
      return block;
    }
  }
  return chunk_arena_alloc_slow(arena, size);
}

// Frees every chunk and the arena record.
void chunk_arena_free(chunk_arena *arena);

// Frees every block: the arena keeps only its first chunk, empty.
void chunk_arena_empty(chunk_arena *arena);

// For tests: the countdown-th chunk the arenas of this thread ask for from
// now on is refused, as when memory is short (0 refuses none).
void chunk_arena_fail_chunk(unsigned countdown);

// Releases block and everything allocated after it.  A block that does not
// belong to the arena aborts the process.
void chunk_arena_free_from(chunk_arena *arena, void *block);
