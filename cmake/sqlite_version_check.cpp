// Compiled into every target that links tw_sqlite3, with that target's include
// path: a target that picks up another sqlite3.h (Debian's is older) fails to
// build instead of mixing declarations with the pinned library.
#include <sqlite3.h>

static_assert(SQLITE_VERSION_NUMBER >= 3051000,
              "sqlite3.h is older than 3.51: an unexpected sqlite3.h is first on the include path");
#ifdef TW_SQLITE_VERSION_NUMBER
static_assert(SQLITE_VERSION_NUMBER == TW_SQLITE_VERSION_NUMBER, "sqlite3.h does not match the pinned SQLite version");
#endif
