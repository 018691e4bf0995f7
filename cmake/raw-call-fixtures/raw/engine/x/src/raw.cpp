// One wrapped open, then two global-scope system calls: getrandom and fstat.
auto file = platform::fs::open_at(dir, "a", 0);
const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
struct stat st {};
if (::fstat(fd, &st) != 0) return;
