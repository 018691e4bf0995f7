// ::open( in a comment is no call.
auto file = platform::fs::open_at(dir, "a", 0);
ov_json::Codec<T>::read(r, v);
Codec<std::string>::write(w, text);
std::filesystem::path::stat(x);
reader.syscall(3);
auto status = platform::fs::fstat(fd);
reader.statx(3);
