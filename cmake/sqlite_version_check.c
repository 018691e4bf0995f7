/* Built into tw_sqlite3: the amalgamation must be compiled against its own
   header, never an older system one. */
#include <sqlite3.h>

#if SQLITE_VERSION_NUMBER < 3051000
#error "sqlite3.h is older than 3.51: an unexpected sqlite3.h is first on the include path"
#endif
#if defined(TW_SQLITE_VERSION_NUMBER) && SQLITE_VERSION_NUMBER != TW_SQLITE_VERSION_NUMBER
#error "sqlite3.h does not match the pinned SQLite version"
#endif

/* Keeps the translation unit non-empty. */
typedef int tw_sqlite_version_checked;
