// The hex-digit value table lives in charclass.h as constant data.
#include "util/charclass.h"
#include "util/util.h"

void hex_table_init() {}
