// Peak heap of the largest lines the engine and the worker take in: a worker
// event line through accept_line into a batch whose events are then written
// as the store writes them, and a request line through the worker's intake and
// decoding. Each is set against the full-tree reference (parse, then write)
// run in the same process. Prints one line per case: size, peaks as multiples
// of the line's size, and times. An engine peak leaves out the line itself,
// which the supervisor holds already; a worker peak counts the reading too.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/worker_process.hpp"
#include "ov_json/record.hpp"
#include "ov_json/value.hpp"
#include "ov_scan/records.hpp"
#include "ov_worker/intake.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {}
    return p;
}

void uncounted(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace {

constexpr std::size_t kLine = ov_ffi::worker_process::kMaxLineBytes;  // newline included

// `head`, then `element` repeated with commas, then `tail` and a newline, all
// within `size` bytes.
std::string filled(std::string_view head, std::string_view element, std::string_view tail, std::size_t size) {
    std::string text(head);
    const std::size_t room = size - head.size() - tail.size() - 1;
    while (text.size() + element.size() + 1 <= head.size() + room) {
        if (text.size() > head.size()) text.push_back(',');
        text.append(element);
    }
    text.append(tail);
    text.push_back('\n');
    return text;
}

// Numbered members "k0000001":0, … of one object.
std::string many_members(std::string_view head, std::size_t size) {
    std::string text(head);
    char member[32];
    for (std::size_t i = 0;; ++i) {
        const int n = std::snprintf(member, sizeof member, ",\"k%08zu\":0", i);
        if (text.size() + static_cast<std::size_t>(n) + 2 > size) break;
        text.append(member, static_cast<std::size_t>(n));
    }
    text.append("}\n");
    return text;
}

struct Measure {
    std::size_t base = g_live.load();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Measure() { g_peak.store(base); }
    double peak_over(std::size_t size) const {
        return static_cast<double>(g_peak.load() - base) / static_cast<double>(size);
    }
    double ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
};

// What the engine did with a line before: a full tree, written whole.
void engine_reference(const std::string& line, double& peak, double& ms) {
    Measure m;
    {
        auto value = ov_json::parse_value(line, {.max_bytes = kLine});
        if (value) (void)ov_json::dump(*value);
    }
    peak = m.peak_over(line.size());
    ms = m.ms();
}

// accept_line into a batch; the flush writes each event as the store does.
void engine_now(const std::string& line, double& peak, double& ms) {
    Measure m;
    {
        ov_ffi::worker_process::ObservationBatch batch;
        batch.sink = [](std::string_view, std::vector<nlohmann::json> values) -> ov_ffi::Outcome<> {
            for (const auto& v : values) (void)ov_json::dump(v);
            return {};
        };
        bool finished = false;
        (void)ov_ffi::worker_process::accept_line("bench", line, batch, finished);
        (void)batch.flush("bench");
    }
    peak = m.peak_over(line.size());
    ms = m.ms();
}

// The request as a file read through the worker's line intake, then decoded.
void worker_request(const std::string& line, bool reference, double& peak, double& ms) {
    char path[] = "/tmp/ov-line-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        std::perror("request file");
        std::exit(1);
    }
    ::unlink(path);
    Measure m;
    {
        ov_worker::LineReader input(fd);
        if (reference) {
            auto text = input.read_line(line.size());
            auto value = ov_json::parse_value(text->text, {.max_bytes = kLine});
            text->text.clear();
            text->text.shrink_to_fit();
            if (value)
                if (auto canonical = ov_json::dump(*value)) (void)ov_json::read<ov_scan::ScanRequest>(*canonical);
        } else if (auto value = ov_worker::read_request_line(input)) {
            (void)ov_worker::decode_request(std::move(*value));
        }
    }
    peak = m.peak_over(line.size());
    ms = m.ms();
    ::close(fd);
}

std::string cache_entry(std::size_t i) {
    ov_scan::DigestCacheEntry entry;
    entry.identity.device = 66306;
    entry.identity.inode = 1'000'000 + i;
    entry.identity.mode = 0100644;
    entry.identity.links = 1;
    entry.identity.size = 4096 + i;
    entry.identity.modified = 1'765'000'000;
    entry.identity.nanos = 123'456'789;
    entry.identity.changed = 1'765'000'000;
    entry.identity.change_nanos = 123'456'789;
    entry.partial_digest = std::string(64, 'a');
    entry.full_digest = std::string(64, 'b');
    entry.digest_version = std::string(ov_scan::kDigestVersion);
    return ov_json::write(entry).value();
}

std::string cache_request(std::size_t size) {
    std::string text = R"({"jobId":"bench","roots":["/nonexistent"],"digestCache":[)";
    for (std::size_t i = 0;; ++i) {
        const std::string entry = cache_entry(i);
        if (text.size() + entry.size() + 4 > size) break;
        if (i > 0) text.push_back(',');
        text.append(entry);
    }
    text.append("]}\n");
    return text;
}

void report(const char* name, std::size_t size, double ref_peak, double ref_ms, double peak, double ms) {
    std::printf("%-28s %9zu bytes  peak %6.2fx (full tree %6.2fx)  %8.1f ms (full tree %8.1f ms)\n", name, size, peak,
                ref_peak, ms, ref_ms);
}

}  // namespace

int main() {
    const std::string header = R"({"protocolVersion":1,"jobId":"bench","type":"progress")";
    struct EngineCase {
        const char* name;
        std::string line;
    } engine_cases[] = {
        {"engine [{},{},...]", filled("[", "{}", "]", kLine)},
        {"engine progress+pad [{}]", filled(header + R"(,"pad":[)", "{}", "]}", kLine)},
        {"engine progress+pad [1e5]", filled(header + R"(,"pad":[)", "1e5", "]}", kLine)},
        {"engine many members", many_members(header, kLine)},
        {"engine members [{},{},...]",
         filled(R"({"protocolVersion":1,"jobId":"bench","type":"duplicateGroup","members":[)", "{}", "]}", kLine)},
    };
    for (const auto& c : engine_cases) {
        double ref_peak = 0, ref_ms = 0, peak = 0, ms = 0;
        engine_reference(c.line, ref_peak, ref_ms);
        engine_now(c.line, peak, ms);
        report(c.name, c.line.size(), ref_peak, ref_ms, peak, ms);
    }
    struct WorkerCase {
        const char* name;
        std::string line;
    } worker_cases[] = {
        {"worker request+pad [{}]", filled(R"({"jobId":"bench","roots":["/x"],"pad":[)", "{}", "]}", kLine)},
        {"worker request [{},{},...]", filled("[", "{}", "]", kLine)},
        {"worker digest cache", cache_request(kLine)},
    };
    for (const auto& c : worker_cases) {
        double ref_peak = 0, ref_ms = 0, peak = 0, ms = 0;
        worker_request(c.line, true, ref_peak, ref_ms);
        worker_request(c.line, false, peak, ms);
        report(c.name, c.line.size(), ref_peak, ref_ms, peak, ms);
    }
    return 0;
}
