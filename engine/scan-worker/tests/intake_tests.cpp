/*
 * Feeds requests and cancel lines through real pipes and files and checks what the worker accepts,
 * what it refuses and with which message. A `LineReader` over a descriptor yields the request line
 * first, and the same reader then goes to `listen_for_cancel`, which runs here on the calling
 * thread and returns at a cancel line or when the input ends. Request decoding is checked against
 * a second route through the full JSON parser. The tests own their descriptors and close them
 * after the reader's last use.
 */
#include <ov_worker/intake.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ov_json/record.hpp>
#include <ov_json/value.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "support.hpp"

namespace ov_worker {
namespace {

// A pipe holding `bytes`, its write end closed.
int pipe_with(const std::string& bytes) {
    // Everything is written before anyone reads, so the bytes must fit into the pipe, which is
    // enlarged to 1 MiB for that; more would block the write for good. Closing the write end lets
    // the reader see the end of input. The caller closes the returned descriptor.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    return fds[0];
}

TEST(RequestLine, BytesAfterTheRequestStayForTheListener) {
    const int fd = pipe_with("{\"jobId\":\"a\"}\n{\"type\":\"cancel\"}\n");
    // Both lines are in the pipe at once, so the first read may fetch both. The listener has to
    // share this reader: a new one on the same descriptor would miss whatever is already buffered.
    auto input = std::make_shared<LineReader>(fd);
    auto request = read_request_line(*input);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ((*request)["jobId"], "a");
    ov_scan::Cancellation cancellation;
    listen_for_cancel(input, cancellation);
    EXPECT_TRUE(cancellation.is_cancelled());
    ::close(fd);
}

TEST(RequestLine, FaultsOfTheLineItself) {
    struct Case {
        // An empty `message` means that the wording is not compared, only that there is some. The
        // third case shows that a second value on the request's line is refused, not ignored.
        std::string input, message;
    } cases[] = {
        {"", ""},  // the reader's description of empty input
        {"{\"a\":\"\xFF\"}\n", std::string(kInvalidUtf8)},
        {"{\"a\":1} {\"b\":2}\n", ""},
    };
    for (const auto& c : cases) {
        const int fd = pipe_with(c.input);
        LineReader input(fd);
        auto request = read_request_line(input);
        ASSERT_FALSE(request) << c.input;
        EXPECT_FALSE(request.error().message.empty());
        if (!c.message.empty()) {
            EXPECT_EQ(request.error().message, c.message);
        }
        ::close(fd);
    }
    const int fd = pipe_with("{\"jobId\":\"end\"}");
    LineReader input(fd);
    auto last = read_request_line(input);
    ASSERT_TRUE(last) << "a last line without its line feed is a request";
    EXPECT_EQ((*last)["jobId"], "end");
    ::close(fd);
}

// The request is kept as text where the worker does not look; decoding it
// answers what decoding its full parse answers, failures word for word.
TEST(RequestDecoding, SameRecordOrSameRefusalAsTheFullParse) {
    // Between them the cases hold unknown nested fields before and after known ones, a number
    // where text belongs, an incomplete identity, an object as a root and a request without roots.
    const std::string requests[] = {
        R"({"jobId":"j","roots":["/a","/b"],"pad":[{},{"x":[1,2]}],"hashConcurrency":3,"minimumBytes":9})",
        R"({"zz":{"deep":[[]]},"roots":["/a"],"jobId":"j","digestCache":[{"identity":{"device":1,"inode":2,"mode":33188,"links":1,"size":5,"modified":1,"nanos":2,"changed":3,"changeNanos":4},"partialDigest":"ab","fullDigest":"","digestVersion":"v"}]})",
        R"({"pad":[{},{}],"jobId":5,"roots":[]})",
        R"({"aa":[1],"roots":["/a"],"digestCache":[{"identity":{}}],"jobId":"j"})",
        R"({"jobId":"j","roots":[{"no":"path"}]})",
        R"({"jobId":"j"})",
    };
    for (const auto& text : requests) {
        auto lean = parse_request_bytes(text);
        ASSERT_TRUE(lean) << text;
        auto decoded = decode_request(std::move(*lean));
        auto full = ov_json::parse_value(text).value();
        // The reference goes the long way: parse everything, write it out again, read the record
        // from that text. Comparing both results as written JSON covers all the fields that are
        // written.
        auto reference = ov_json::read<ov_scan::ScanRequest>(ov_json::dump(full).value());
        ASSERT_EQ(decoded.has_value(), reference.has_value()) << text;
        if (!reference) {
            EXPECT_EQ(decoded.error().message, reference.error()) << text;
            continue;
        }
        EXPECT_EQ(ov_json::write(*decoded).value(), ov_json::write(*reference).value()) << text;
    }
}

TEST(CancelLines, OnlyAnObjectWithTypeCancelCounts) {
    struct Case {
        std::string line;
        bool cancels;
    } cases[] = {
        {"{\"type\":\"cancel\"}", true},
        {"{\"type\":\"cancel\"}\r", true},
        {" {\"reason\":\"user\",\"type\":\"cancel\"} ", true},
        {"{\"type\":\"Cancel\"}", false},
        {"[\"cancel\"]", false},
        {"\"cancel\"", false},
        {"{\"type\":1}", false},
        {"cancel", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_cancel_line(c.line), c.cancels) << c.line;
}

TEST(CancelLines, ListenerPassesOverOtherLinesAndStopsAtTheEnd) {
    struct Case {
        std::string input;
        bool cancels;
    } cases[] = {
        {"noise\n[1]\n{\"type\":\"Cancel\"}\n{\"type\":\"cancel\"}\r\n", true},
        {"{\"type\":\"scan\"}\n", false},
        // A line that is not UTF-8 ends the listener.
        {"\xFF\n{\"type\":\"cancel\"}\n", false},
        {"", false},
    };
    // The listener needs no thread here, as the closed write end guarantees that it returns even
    // without a cancel line.
    for (const auto& c : cases) {
        const int fd = pipe_with(c.input);
        ov_scan::Cancellation cancellation;
        listen_for_cancel(std::make_shared<LineReader>(fd), cancellation);
        EXPECT_EQ(cancellation.is_cancelled(), c.cancels) << c.input;
        ::close(fd);
    }
}

TEST(CancelLines, AnOverlongLineIsPassedOver) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The line is longer than the pipe can hold, so writing has to run beside the reading; on one
    // thread the write would block.
    std::thread feeder([fd = fds[1]] {
        const std::string chunk(1 << 20, ' ');
        // With `<=` the chunks always add up to more than the limit: at a limit of 4 MiB, five
        // chunks of 1 MiB are sent. The "x" and line feed that follow end the long line, and the
        // cancel line after it must still be noticed.
        for (std::size_t sent = 0; sent <= kTransportLimit; sent += chunk.size())
            if (::write(fd, chunk.data(), chunk.size()) < 0) break;
        const std::string tail = "x\n{\"type\":\"cancel\"}\n";
        (void)!::write(fd, tail.data(), tail.size());
        ::close(fd);
    });
    ov_scan::Cancellation cancellation;
    listen_for_cancel(std::make_shared<LineReader>(fds[0]), cancellation);
    // Joined before the read end is closed, because writing to a pipe without a reader raises
    // SIGPIPE.
    feeder.join();
    EXPECT_TRUE(cancellation.is_cancelled());
    ::close(fds[0]);
}

TEST(RequestFile, ReadThroughTheTransportBound) {
    test::TempDir dir;
    const std::string at_limit = dir / "at-limit";
    // The bound is inclusive: exactly `kTransportLimit` bytes are read, one more is refused as a
    // whole and not cut short.
    test::write_file(at_limit, std::string(kTransportLimit, ' '));
    auto read = read_limited(at_limit);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->size(), kTransportLimit);

    const std::string past = dir / "past";
    test::write_file(past, std::string(kTransportLimit + 1, ' '));
    auto refused = read_limited(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kTransportExceeded);

    auto missing = read_limited(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ov_worker
