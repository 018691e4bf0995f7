#pragma once
// Test doubles for the file-system layer. Install one only while no other
// thread is inside the layer; each restores the previous state when it ends.

#include <platform/fs/fs.hpp>

#include <functional>

namespace platform::fs::testing {

enum class StatusCall { fd, at, beneath, followed };

// Sees (and may change) every status that status_fd, status_at and
// status_beneath are about to answer; the place to mark entries dataless.
using StatusProvider = std::function<void(StatusCall call, Status& status)>;

// Answers in place of getdents64.
using RecordReader = std::function<Result<std::size_t>(int dir_fd, std::span<std::byte> buffer)>;

class ScopedStatusProvider {
public:
    explicit ScopedStatusProvider(StatusProvider provider);
    ~ScopedStatusProvider();
    ScopedStatusProvider(const ScopedStatusProvider&) = delete;
    ScopedStatusProvider& operator=(const ScopedStatusProvider&) = delete;

private:
    StatusProvider provider_;
    const StatusProvider* previous_;
};

class ScopedRecordReader {
public:
    explicit ScopedRecordReader(RecordReader reader);
    ~ScopedRecordReader();
    ScopedRecordReader(const ScopedRecordReader&) = delete;
    ScopedRecordReader& operator=(const ScopedRecordReader&) = delete;

private:
    RecordReader reader_;
    const RecordReader* previous_;
};

// Makes open_no_follow behave as on a kernel without openat2 (ENOSYS).
class ScopedNoOpenat2 {
public:
    ScopedNoOpenat2();
    ~ScopedNoOpenat2();
    ScopedNoOpenat2(const ScopedNoOpenat2&) = delete;
    ScopedNoOpenat2& operator=(const ScopedNoOpenat2&) = delete;

private:
    bool previous_;
};

}  // namespace platform::fs::testing
