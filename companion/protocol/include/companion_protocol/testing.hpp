#pragma once
// Faults injected into the companion's file writes, for tests. Install one
// only on the main thread while no write is in progress.

#include <functional>
#include <string>

namespace orvane::companion::testing {

// `folder_sync` is the flush of the folder after the rename, `chunk_write`
// and `chunk_sync` the write and the flush of an upload's chunk into its
// data file, `export_move` the move of a verified export into place.
enum class SaveStep { create, write, sync, protect, rename, folder_sync, chunk_write, chunk_sync, export_move };

// Called before each step of a JSON file save with the temporary's path
// (and before a chunk's write with the data file's, on a worker thread);
// a non-zero answer fails that step with that error number.
using SaveFault = std::function<int(SaveStep step, const std::string& temporary)>;

class ScopedSaveFault {
public:
    explicit ScopedSaveFault(SaveFault fault);
    ~ScopedSaveFault();
    ScopedSaveFault(const ScopedSaveFault&) = delete;
    ScopedSaveFault& operator=(const ScopedSaveFault&) = delete;

private:
    SaveFault fault_;
    const SaveFault* previous_;
};

}  // namespace orvane::companion::testing
