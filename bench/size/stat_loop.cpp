// The floor for size with the operand check's stat() before each open.
#define FLOOR_STAT_FIRST 1
#include "minimal_loop.cpp"
