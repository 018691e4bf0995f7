// Runs a fuzz target without libFuzzer, so that the project's own compiler
// and its sanitizers can drive it. Each argument is an input file or a
// folder of them.
//
//   target CORPUS...                    replays every input once
//   target --runs=N [--seed=S] CORPUS...  replays them, then runs N inputs
//                                       made by mutating them
//
// Options: --max-len=BYTES caps a mutated input (default: four times the
// largest input, at least 4 KiB, at most 1 MiB); --artifacts=FOLDER is where
// the input that broke the target is written (default: the current folder).
// The same seed gives the same inputs. A broken invariant, a sanitizer
// report or a crash ends the run with a failure and leaves the input behind
// as "crash-<seed>-<run>".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// The input being run and where it goes if the run dies; written from a
// signal handler or the sanitizer's death callback, so kept in plain arrays.
const Bytes* g_current = nullptr;
const char* g_replaying = nullptr;
char g_artifact[4096] = {};

void write_text(const char* text) { (void)!::write(2, text, std::strlen(text)); }

void save_current() {
    static volatile sig_atomic_t saved = 0;
    if (saved) return;
    saved = 1;
    if (g_replaying != nullptr) {
        write_text("fuzz: the failing input is ");
        write_text(g_replaying);
        write_text("\n");
        return;
    }
    if (g_current == nullptr || g_artifact[0] == '\0') return;
    const int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* at = g_current->data();
    std::size_t left = g_current->size();
    while (left > 0) {
        const ssize_t wrote = ::write(fd, at, left);
        if (wrote <= 0) break;
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
    ::close(fd);
    write_text("fuzz: the failing input is in ");
    write_text(g_artifact);
    write_text("\n");
}

// Ends with a status rather than the signal, as a sanitizer report does,
// so that a test of the driver can read what it said.
void on_fatal_signal(int signal) {
    save_current();
    write_text("fuzz: ended by a fatal signal\n");
    ::_exit(128 + signal);
}

void run(const Bytes& input) {
    g_current = &input;
    // A copy of exactly the input's size, so a read past its end is seen.
    std::vector<std::uint8_t> exact(input.begin(), input.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
    g_current = nullptr;
}

// Pieces of the inputs' languages that random bytes rarely make: JSON and
// line syntax, limits of the number types, and what a container header holds.
constexpr std::array<std::string_view, 40> kTokens = {
    "{", "}", "[", "]", "\"", ":", ",", "\\", "\\u0000", "\\ud800", "\n", "\r\n", std::string_view("\0", 1), "null", "true", "false",
    "0", "-0", "-1", "1e999", "-1e999", "0.1e-400", "NaN", "9223372036854775807", "9223372036854775808",
    "-9223372036854775809", "18446744073709551615", "18446744073709551616", "340282366920938463463374607431768211456",
    "\"id\"", "\"type\"", "\"path\"", "/..", "/", "\xff\xfe", "\xc0\x80", "\xed\xa0\x80", "ftyp", "moov", "\x89PNG"};

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len, const std::vector<Bytes>& corpus)
        : random_(seed), max_len_(max_len), corpus_(corpus) {}

    Bytes next() {
        Bytes data = corpus_[below(corpus_.size())];
        const std::size_t steps = 1 + below(below(4) == 0 ? 16 : 4);
        for (std::size_t i = 0; i < steps; ++i) mutate(data);
        if (data.size() > max_len_) data.resize(max_len_);
        return data;
    }

private:
    std::mt19937_64 random_;
    std::size_t max_len_;
    const std::vector<Bytes>& corpus_;

    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random_() % n); }
    std::size_t at(const Bytes& data) { return below(data.size() + 1); }
    // A length that is mostly short but sometimes spans much of the input.
    std::size_t span(std::size_t limit) {
        if (limit == 0) return 0;
        return 1 + below(below(8) == 0 ? limit : std::min<std::size_t>(limit, 8));
    }

    void mutate(Bytes& data) {
        switch (below(12)) {
            case 0:  // flip one bit
                if (!data.empty()) data[below(data.size())] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // set a byte to a value of interest or any value
                if (!data.empty()) {
                    static constexpr unsigned char kBytes[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '[', '0'};
                    data[below(data.size())] =
                        static_cast<char>(below(2) ? kBytes[below(sizeof kBytes)] : below(256));
                }
                break;
            case 2: {  // erase a run
                if (data.empty()) break;
                const std::size_t from = below(data.size());
                data.erase(from, span(data.size() - from));
                break;
            }
            case 3:  // truncate
                data.resize(below(data.size() + 1));
                break;
            case 4: {  // insert random bytes
                Bytes noise(span(16), '\0');
                for (auto& c : noise) c = static_cast<char>(below(256));
                data.insert(at(data), noise);
                break;
            }
            case 5:  // insert a token
                data.insert(at(data), kTokens[below(kTokens.size())]);
                break;
            case 6: {  // splice: our head, another input's tail
                const Bytes& other = corpus_[below(corpus_.size())];
                data = data.substr(0, at(data)) + other.substr(below(other.size() + 1));
                break;
            }
            case 7: {  // copy a piece of another input into this one
                const Bytes& other = corpus_[below(corpus_.size())];
                if (other.empty()) break;
                const std::size_t from = below(other.size());
                data.insert(at(data), other.substr(from, span(other.size() - from)));
                break;
            }
            case 8: {  // repeat a piece many times: long arrays, many members, many lines
                if (data.empty()) break;
                const std::size_t from = below(data.size());
                const Bytes piece = data.substr(from, span(data.size() - from));
                const std::size_t times = 2 + below(below(4) == 0 ? 2000 : 16);
                Bytes repeated;
                for (std::size_t i = 0; i < times && repeated.size() < max_len_; ++i) repeated += piece;
                data.insert(from, repeated);
                break;
            }
            case 9: {  // deep structure: a value wrapped in many levels
                static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLevels = {
                    {{"[", "]"}, {"{\"a\":", "}"}, {"[{\"a\":[", "]}]"}}};
                const auto& [open, close] = kLevels[below(kLevels.size())];
                const std::size_t depth = 1 + below(below(3) == 0 ? 5000 : 200);
                const std::size_t where = at(data);
                std::size_t end = where + below(data.size() - where + 1);
                Bytes opens, closes;
                for (std::size_t i = 0; i < depth && opens.size() < max_len_ / 2; ++i) {
                    opens += open;
                    closes += close;
                }
                // Sometimes left unclosed, as a truncated deep file is.
                if (below(4) != 0) data.insert(end, closes);
                data.insert(where, opens);
                break;
            }
            case 10: {  // swap two runs
                if (data.size() < 2) break;
                const std::size_t a = below(data.size()), b = below(data.size());
                const std::size_t n = std::min({span(data.size()), data.size() - a, data.size() - b});
                if (a + n <= b || b + n <= a)
                    std::swap_ranges(data.begin() + static_cast<std::ptrdiff_t>(a),
                                     data.begin() + static_cast<std::ptrdiff_t>(a + n),
                                     data.begin() + static_cast<std::ptrdiff_t>(b));
                break;
            }
            default: {  // change a decimal number in place
                const std::size_t from = below(data.size() + 1);
                const auto digit = std::find_if(data.begin() + static_cast<std::ptrdiff_t>(from), data.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
                if (digit == data.end()) break;
                const auto last = std::find_if(digit, data.end(), [](char c) { return c < '0' || c > '9'; });
                data.replace(digit, last, kTokens[19 + below(10)]);
                break;
            }
        }
    }
};

bool number_option(std::string_view arg, std::string_view name, std::uint64_t& value) {
    if (!arg.starts_with(name)) return false;
    value = std::strtoull(std::string(arg.substr(name.size())).c_str(), nullptr, 10);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 0, seed = 1, max_len = 0;
    fs::path artifacts = ".";
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (number_option(arg, "--runs=", runs) || number_option(arg, "--seed=", seed) ||
            number_option(arg, "--max-len=", max_len))
            continue;
        if (arg.starts_with("--artifacts=")) {
            artifacts = fs::path(arg.substr(12));
            continue;
        }
        const fs::path path(arg);
        if (fs::is_directory(path)) {
            for (const auto& entry : fs::directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(path);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    std::error_code ignored;
    fs::create_directories(artifacts, ignored);
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::vector<Bytes> corpus;
    std::size_t largest = 0;
    for (const auto& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        largest = std::max(largest, bytes.size());
        corpus.push_back(std::move(bytes));
    }
    for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, on_fatal_signal);
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(save_current);

    for (std::size_t i = 0; i < corpus.size(); ++i) {
        // A saved input that fails is already on disk: name it.
        g_replaying = inputs[i].c_str();
        run(corpus[i]);
    }
    g_replaying = nullptr;
    std::printf("%zu inputs replayed\n", corpus.size());
    if (runs == 0) return 0;

    if (max_len == 0) max_len = std::clamp<std::size_t>(largest * 4, 4096, std::size_t{1} << 20);
    Mutator mutator(seed, static_cast<std::size_t>(max_len), corpus);
    for (std::uint64_t n = 0; n < runs; ++n) {
        const Bytes input = mutator.next();
        const std::string name = "crash-" + std::to_string(seed) + "-" + std::to_string(n);
        std::snprintf(g_artifact, sizeof g_artifact, "%s", (artifacts / name).c_str());
        run(input);
    }
    std::printf("%llu mutated inputs run (seed %llu)\n", static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(seed));
    return 0;
}
