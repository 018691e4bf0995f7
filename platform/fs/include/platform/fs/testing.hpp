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

// The fields of a statvfs answer that volume_space reads.
struct VolumeBlocks {
    std::uint64_t blocks = 0;            // f_blocks
    std::uint64_t available_blocks = 0;  // f_bavail
    std::uint64_t fragment_size = 0;     // f_frsize, the unit of both counts
    std::uint64_t block_size = 0;        // f_bsize, the unit where f_frsize is 0
};

// Sees (and may change) every statvfs answer volume_space is about to turn
// into bytes: the place to stand in for a volume this machine lacks.
using VolumeAnswer = std::function<void(VolumeBlocks& answer)>;

class ScopedVolumeAnswer {
public:
    explicit ScopedVolumeAnswer(VolumeAnswer answer);
    ~ScopedVolumeAnswer();
    ScopedVolumeAnswer(const ScopedVolumeAnswer&) = delete;
    ScopedVolumeAnswer& operator=(const ScopedVolumeAnswer&) = delete;

private:
    VolumeAnswer answer_;
    const VolumeAnswer* previous_;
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
