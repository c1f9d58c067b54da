/*
 * Tests an arena that hands out 8-byte-aligned blocks from a linked list of chunks, newest first.
 * Small blocks are cut one after another from the current ordinary chunk; a large request that
 * doesn't fit there gets a chunk of its own, whose saved_free keeps the position in the ordinary
 * chunk. Releasing a block also releases everything allocated after it, and the tests compare
 * next_free, left and the list with the state before that block. Several tests first use a helper
 * to bring the current chunk to a chosen number of free bytes.
 */
#include "util/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

// A request that malloc must refuse returns null instead of ending the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct arena_deleter {
  void operator()(chunk_arena *arena) const { chunk_arena_free(arena); }
};
using arena_ptr = std::unique_ptr<chunk_arena, arena_deleter>;

arena_ptr make_arena() {
  arena_ptr arena(chunk_arena_new());
  EXPECT_NE(arena, nullptr);
  return arena;
}

char *data_of(arena_chunk *chunk) { return reinterpret_cast<char *>(chunk + 1); }

// The chunk list, newest first.
std::vector<arena_chunk *> chunks_of(const chunk_arena *arena) {
  std::vector<arena_chunk *> list;
  for (arena_chunk *c = arena->chunks; c; c = c->next) list.push_back(c);
  return list;
}

// Allocates until exactly `left` bytes remain in the current chunk.
void leave(chunk_arena *arena, uint32_t left) {
  ASSERT_GE(arena->left, left);
  // Requests round up to 8, so a difference that isn't a multiple of 8 would overshoot. Going from
  // 4048 to 600 asks for 3448, which is 431 * 8.
  ASSERT_EQ((arena->left - left) % 8, 0u);
  // A request for 0 would still take 8 bytes, so nothing is asked for when the count is already
  // right.
  if (arena->left > left) ASSERT_NE(chunk_arena_alloc(arena, arena->left - left), nullptr);
  ASSERT_EQ(arena->left, left);
}

TEST(ChunkArena, FreshArenaHasOneOrdinaryChunk) {
  // 4064 - 16 = 4048 is the room in an empty chunk, from which the counts below start.
  static_assert(CHUNK_ARENA_CHUNK_SIZE == 4064 && CHUNK_ARENA_HEADER == 16);
  arena_ptr arena = make_arena();
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->saved_free, nullptr);
  EXPECT_EQ(arena->next_free, data_of(list[0]));
  EXPECT_EQ(arena->left, 4048u);
}

TEST(ChunkArena, RequestsRoundUpToEightBytes) {
  struct {
    size_t request;
    uint32_t taken;
  } const cases[] = {{0, 8}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {63, 64}, {511, 512}, {512, 512}};
  for (const auto &c : cases) {
    arena_ptr arena = make_arena();
    char *before = arena->next_free;
    char *block = static_cast<char *>(chunk_arena_alloc(arena.get(), c.request));
    EXPECT_EQ(block, before) << c.request;
    EXPECT_EQ(arena->next_free, before + c.taken) << c.request;
    EXPECT_EQ(arena->left, 4048u - c.taken) << c.request;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
  }
}

TEST(ChunkArena, SixtyFourthBlockOfSixtyFourStartsSecondChunk) {
  arena_ptr arena = make_arena();
  arena_chunk *first = arena->chunks;
  // 63 blocks take 63 * 64 = 4032 bytes and leave 16, too few for one more.
  for (int i = 0; i < 63; i++) {
    char *block = static_cast<char *>(chunk_arena_alloc(arena.get(), 64));
    ASSERT_EQ(block, data_of(first) + 64 * i);
    memset(block, 0xa5, 64);
  }
  EXPECT_EQ(arena->left, 16u);
  EXPECT_EQ(chunks_of(arena.get()).size(), 1u);

  char *block = static_cast<char *>(chunk_arena_alloc(arena.get(), 64));
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], first);
  EXPECT_EQ(list[0]->saved_free, nullptr);
  EXPECT_EQ(block, data_of(list[0]));
  EXPECT_EQ(arena->left, 4048u - 64);
}

TEST(ChunkArena, RequestThatFitsExactlyUsesTheRest) {
  arena_ptr arena = make_arena();
  leave(arena.get(), 600);
  char *before = arena->next_free;
  EXPECT_EQ(chunk_arena_alloc(arena.get(), 600), before);
  EXPECT_EQ(arena->left, 0u);
  EXPECT_EQ(chunks_of(arena.get()).size(), 1u);
}

TEST(ChunkArena, LargeRequestGetsOwnChunkAndCurrentChunkStays) {
  arena_ptr arena = make_arena();
  leave(arena.get(), 104);
  char *free_before = arena->next_free;

  char *large = static_cast<char *>(chunk_arena_alloc(arena.get(), 600));
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(large, data_of(list[0]));
  // A non-null saved_free marks a large chunk and holds the position that a release of its block
  // has to bring back.
  EXPECT_EQ(list[0]->saved_free, free_before);
  memset(large, 0x5a, 600);
  EXPECT_EQ(arena->next_free, free_before);
  EXPECT_EQ(arena->left, 104u);

  // The head of the list is now the large chunk, yet small blocks go on in the older ordinary one:
  // 104 - 8 = 96.
  EXPECT_EQ(chunk_arena_alloc(arena.get(), 8), free_before);
  EXPECT_EQ(arena->left, 96u);
}

TEST(ChunkArena, SmallRequestThatDoesNotFitStartsNewOrdinaryChunk) {
  arena_ptr arena = make_arena();
  leave(arena.get(), 104);
  // 500 rounds up to 504, more than the 104 left. The new chunk becomes current and the old
  // chunk's 104 bytes stay unused.
  char *block = static_cast<char *>(chunk_arena_alloc(arena.get(), 500));
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->saved_free, nullptr);
  EXPECT_EQ(block, data_of(list[0]));
  EXPECT_EQ(arena->left, 4048u - 504);
}

TEST(ChunkArena, FailedRequestsReturnNullAndLeaveArenaAlone) {
  arena_ptr arena = make_arena();
  chunk_arena before = *arena;
  // Too large to round, too large for the header on top, too large for malloc.
  EXPECT_EQ(chunk_arena_alloc(arena.get(), SIZE_MAX), nullptr);
  // With a 64-bit size_t this rounds up to 2^64 - 16, and adding the 16-byte header would wrap to
  // 0. An unchecked sum would then ask malloc for nothing and appear to succeed.
  EXPECT_EQ(chunk_arena_alloc(arena.get(), SIZE_MAX - 20), nullptr);
  EXPECT_EQ(chunk_arena_alloc(arena.get(), size_t{1} << 52), nullptr);
  EXPECT_EQ(arena->next_free, before.next_free);
  EXPECT_EQ(arena->left, before.left);
  EXPECT_EQ(arena->chunks, before.chunks);
  EXPECT_EQ(arena->chunks->next, nullptr);
}

TEST(ChunkArena, ReleaseToFirstBlockLeavesOneEmptyChunk) {
  arena_ptr arena = make_arena();
  void *first = chunk_arena_alloc(arena.get(), 40);
  // 100 rounds up to 104, and 38 such blocks fit in a chunk, so 200 of them reach into a sixth
  // chunk.
  for (int i = 0; i < 200; i++) ASSERT_NE(chunk_arena_alloc(arena.get(), 100), nullptr);
  ASSERT_NE(chunk_arena_alloc(arena.get(), 2000), nullptr);  // a large chunk in between
  for (int i = 0; i < 50; i++) ASSERT_NE(chunk_arena_alloc(arena.get(), 100), nullptr);
  ASSERT_GT(chunks_of(arena.get()).size(), 3u);

  chunk_arena_free_from(arena.get(), first);
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(arena->next_free, first);
  EXPECT_EQ(arena->left, 4048u);
  EXPECT_EQ(chunk_arena_alloc(arena.get(), 8), first);
}

TEST(ChunkArena, ReleaseToLargeBlockRestoresStateBeforeIt) {
  arena_ptr arena = make_arena();
  ASSERT_NE(chunk_arena_alloc(arena.get(), 100), nullptr);
  leave(arena.get(), 200);
  arena_chunk *first = arena->chunks;
  char *free_before = arena->next_free;
  uint32_t left_before = arena->left;

  void *large = chunk_arena_alloc(arena.get(), 1000);
  // Afterwards: more blocks, a second ordinary chunk and another large one.
  ASSERT_NE(chunk_arena_alloc(arena.get(), 16), nullptr);
  leave(arena.get(), 0);
  ASSERT_NE(chunk_arena_alloc(arena.get(), 64), nullptr);
  ASSERT_NE(chunk_arena_alloc(arena.get(), 5000), nullptr);
  ASSERT_EQ(chunks_of(arena.get()).size(), 4u);

  chunk_arena_free_from(arena.get(), large);
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], first);
  // The 16-byte block was cut from this chunk after the large one was made, so it is released too
  // and the count returns to 200.
  EXPECT_EQ(arena->next_free, free_before);
  EXPECT_EQ(arena->left, left_before);
  EXPECT_EQ(chunk_arena_alloc(arena.get(), 8), free_before);
}

TEST(ChunkArena, ReleaseToLargeBlockFindsOlderOrdinaryChunk) {
  // Large chunks made one after another sit between the head and the
  // ordinary chunk that becomes current again.
  arena_ptr arena = make_arena();
  arena_chunk *first = arena->chunks;
  leave(arena.get(), 104);
  char *p0 = arena->next_free;
  void *l1 = chunk_arena_alloc(arena.get(), 800);
  ASSERT_NE(chunk_arena_alloc(arena.get(), 900), nullptr);
  ASSERT_EQ(chunk_arena_alloc(arena.get(), 24), p0);
  void *l3 = chunk_arena_alloc(arena.get(), 5000);
  ASSERT_EQ(chunks_of(arena.get()).size(), 4u);

  chunk_arena_free_from(arena.get(), l3);
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], first);
  EXPECT_EQ(arena->next_free, p0 + 24);
  // Both remaining large chunks precede the ordinary one in the list, so the count must be taken
  // from the end of the oldest chunk, not the head: 104 - 24 = 80.
  EXPECT_EQ(arena->left, 80u);

  // The 900-byte chunk and the 24-byte block are both newer than l1, so one release drops them
  // along with it.
  chunk_arena_free_from(arena.get(), l1);
  ASSERT_EQ(chunks_of(arena.get()).size(), 1u);
  EXPECT_EQ(arena->next_free, p0);
  EXPECT_EQ(arena->left, 104u);
}

TEST(ChunkArena, ReleaseIntoOrdinaryChunkKeepsOlderLargeChunksInOrder) {
  arena_ptr arena = make_arena();
  arena_chunk *first = arena->chunks;
  ASSERT_NE(chunk_arena_alloc(arena.get(), 16), nullptr);
  leave(arena.get(), 200);
  void *before_a = chunk_arena_alloc(arena.get(), 1000);  // large, made before the block
  void *before_b = chunk_arena_alloc(arena.get(), 2000);  // large, made before the block
  char *block = static_cast<char *>(chunk_arena_alloc(arena.get(), 32));
  ASSERT_NE(chunk_arena_alloc(arena.get(), 700), nullptr);  // large, after the block
  ASSERT_NE(chunk_arena_alloc(arena.get(), 48), nullptr);
  leave(arena.get(), 0);
  ASSERT_NE(chunk_arena_alloc(arena.get(), 8), nullptr);    // second ordinary chunk
  ASSERT_NE(chunk_arena_alloc(arena.get(), 5000), nullptr);  // large, newer still
  ASSERT_EQ(chunks_of(arena.get()).size(), 6u);

  // The list order alone can't date block against the large chunks, since its own chunk is the
  // oldest. saved_free can: it equals block in the two older large chunks and block + 32 in the
  // 700-byte one.
  chunk_arena_free_from(arena.get(), block);
  auto list = chunks_of(arena.get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(data_of(list[0]), before_b);
  EXPECT_EQ(data_of(list[1]), before_a);
  EXPECT_EQ(list[2], first);
  EXPECT_EQ(arena->next_free, block);
  // 200 bytes were left when block was cut, at offset 3848, so 200 are left after its release.
  EXPECT_EQ(arena->left, static_cast<uint32_t>(data_of(first) + 4048 - block));
  memset(before_a, 1, 1000);
  memset(before_b, 2, 2000);
  EXPECT_EQ(chunk_arena_alloc(arena.get(), 32), block);
}

// The ordinary chunks of freed arenas serve the next arenas, each chunk to
// one arena at a time, as good as new ones; a refusal a test asks for still
// comes, kept chunks or not.
TEST(ChunkArena, ChunksOfFreedArenasServeLaterArenas) {
  {
    arena_ptr first = make_arena();
    for (int i = 0; i < 5 * 64; i++) ASSERT_NE(chunk_arena_alloc(first.get(), 63), nullptr);
    ASSERT_GE(chunks_of(first.get()).size(), 5u);
    // A large chunk is given back to the system, not kept.
    ASSERT_NE(chunk_arena_alloc(first.get(), 2000), nullptr);
  }
  arena_ptr a = make_arena();
  arena_ptr b = make_arena();
  std::vector<char *> blocks_a, blocks_b;
  // The arenas grow in turn, so a chunk given to both would show up as one letter overwriting the
  // other.
  for (int i = 0; i < 3 * 64; i++) {
    auto *x = static_cast<char *>(chunk_arena_alloc(a.get(), 63));
    auto *y = static_cast<char *>(chunk_arena_alloc(b.get(), 63));
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    memset(x, 'a', 63);
    memset(y, 'b', 63);
    blocks_a.push_back(x);
    blocks_b.push_back(y);
  }
  for (char *x : blocks_a) EXPECT_EQ(x[0], 'a');
  for (char *y : blocks_b) EXPECT_EQ(y[62], 'b');
  for (const chunk_arena *arena : {a.get(), b.get()}) {
    for (arena_chunk *chunk : chunks_of(arena)) EXPECT_EQ(chunk->saved_free, nullptr);
    // A reused chunk must not bring along its old next link, or the list could run on into chunks
    // the arena doesn't own.
    EXPECT_EQ(chunks_of(arena).back()->next, nullptr);
  }
  // Released back to its first block, an arena keeps one chunk.
  chunk_arena_free_from(a.get(), blocks_a[0]);
  EXPECT_EQ(chunks_of(a.get()).size(), 1u);
  EXPECT_EQ(a->left, 4048u);

  // The argument picks which coming chunk request is refused. With 1, the arena can't get its
  // first chunk; with 2, it is created but can't grow; 0 ends the refusals.
  chunk_arena_fail_chunk(1);
  EXPECT_EQ(chunk_arena_new(), nullptr);
  chunk_arena_fail_chunk(2);
  arena_ptr c = make_arena();
  ASSERT_NE(c, nullptr);
  // A full chunk makes the next 8 bytes ask for the second chunk, the one to be refused.
  leave(c.get(), 0);
  EXPECT_EQ(chunk_arena_alloc(c.get(), 8), nullptr);
  chunk_arena_fail_chunk(0);
  EXPECT_NE(chunk_arena_alloc(c.get(), 8), nullptr);
}

TEST(ChunkArenaDeathTest, BlockNotInArenaAborts) {
  arena_ptr arena = make_arena();
  leave(arena.get(), 16);
  void *large = chunk_arena_alloc(arena.get(), 1024);
  ASSERT_NE(large, nullptr);
  // Makes sure the head is the large chunk, so that chunks->next below is the ordinary one.
  ASSERT_NE(arena->chunks->saved_free, nullptr);
  int outside = 0;
  // Each abort happens in a child process, so the arena here stays intact for the next case.
  EXPECT_DEATH(chunk_arena_free_from(arena.get(), &outside), "");
  // The chunk's own start is its header, not a block.
  EXPECT_DEATH(chunk_arena_free_from(arena.get(), arena->chunks->next), "");
  // Inside a large chunk but not its block.
  EXPECT_DEATH(chunk_arena_free_from(arena.get(), static_cast<char *>(large) + 8), "");
  // Past the end of the ordinary chunk.
  EXPECT_DEATH(chunk_arena_free_from(arena.get(), data_of(arena->chunks->next) + 4048), "");
}

}  // namespace
