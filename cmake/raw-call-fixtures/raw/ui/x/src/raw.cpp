// One global-scope statx call that asks for the inode number.
struct statx sx {};
if (::statx(dir, "a", 0, STATX_INO, &sx) != 0) return;
