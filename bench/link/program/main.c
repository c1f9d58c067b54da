/* The real static link's program: a C main that runs a Lua script, keeps
   its results in an in-memory SQLite database, compresses the database's
   report with zlib and prints what each step gave; words.cpp adds a
   little C++ so that libstdc++ comes in too. */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

/* words.cpp: the distinct words of text, sorted, joined by spaces. */
const char *program_sorted_words(const char *text);

static const char script[] =
    "local t = {}\n"
    "for i = 1, 40 do t[#t + 1] = string.format('%d:%d', i, i * i % 97) end\n"
    "local sum = 0\n"
    "for _, v in ipairs(t) do local a, b = v:match('(%d+):(%d+)') sum = sum + a * b end\n"
    "result = table.concat(t, ',', 1, 5) .. ' sum=' .. sum .. ' pi=' .. string.format('%.5f', math.pi)\n";

static int row(void *out, int count, char **values, char **names) {
  (void)names;
  size_t used = strlen((char *)out);
  for (int i = 0; i < count; i++)
    used += (size_t)snprintf((char *)out + used, 4096 - used, "%s%s", i ? "|" : "", values[i] ? values[i] : "NULL");
  snprintf((char *)out + used, 4096 - used, "\n");
  return 0;
}

int main(void) {
  lua_State *lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_dostring(lua, script) != LUA_OK) {
    printf("lua: %s\n", lua_tostring(lua, -1));
    return 1;
  }
  lua_getglobal(lua, "result");
  char lua_result[256];
  snprintf(lua_result, sizeof lua_result, "%s", lua_tostring(lua, -1));
  lua_close(lua);
  printf("lua: %s\n", lua_result);

  sqlite3 *db;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  char *error = NULL;
  static char report[4096];
  const char *sql =
      "create table t(k integer primary key, v text);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200)"
      " insert into t select i, printf('row %03d', i * 7 % 200) from n;"
      "select count(*), min(v), max(v), sum(k) from t;"
      "select v from t where k % 50 = 0 order by v;";
  if (sqlite3_exec(db, sql, row, report, &error) != SQLITE_OK) {
    printf("sqlite: %s\n", error);
    return 1;
  }
  sqlite3_close(db);
  printf("sqlite %s:\n%s", sqlite3_libversion(), report);

  unsigned char packed[4096], unpacked[4096];
  uLongf packed_size = sizeof packed, unpacked_size = sizeof unpacked;
  if (compress2(packed, &packed_size, (const unsigned char *)report, strlen(report), 9) != Z_OK ||
      uncompress(unpacked, &unpacked_size, packed, packed_size) != Z_OK)
    return 1;
  printf("zlib %s: %zu -> %lu -> %lu bytes, crc32 %08lx, same %d\n", zlibVersion(), strlen(report),
         (unsigned long)packed_size, (unsigned long)unpacked_size,
         crc32(0, (const unsigned char *)report, (uInt)strlen(report)),
         unpacked_size == strlen(report) && memcmp(unpacked, report, unpacked_size) == 0);

  printf("c++: %s\n", program_sorted_words("the quick brown fox jumps over the lazy dog the end"));
  return 0;
}
