/*
 * Serves a photo library kept in a folder: lookups, image and data requests, deletions and change
 * notices. Core holds one immutable Snapshot of the index; a reader takes a shared pointer to it
 * under the mutex and then works without the lock, while a reload or a deletion builds a new
 * Snapshot and swaps it in. Requests, change blocks and completions run as tasks on Core's
 * Executor. Change observers run on the thread that publishes. A deletion moves files first, then
 * rewrites the index, then swaps the Snapshot and notifies.
 */
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <unordered_set>

#include "platform/fs/files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/photos/library.hpp"

namespace platform::photos {

// One reading of the index, not altered once built, so threads can share it without a lock. Each
// asset is copied behind its own shared pointer, so a fetch keeps its assets after a newer
// Snapshot replaces this one.
struct Snapshot {
    Index index;
    std::vector<std::shared_ptr<const Asset>> assets;
    std::map<std::string, std::size_t, std::less<>> positions;

    explicit Snapshot(Index from) : index(std::move(from)) {
        for (std::size_t i = 0; i < index.assets.size(); ++i) {
            assets.push_back(std::make_shared<const Asset>(index.assets[i]));
            // emplace keeps the first entry, so of two assets with the same identifier find
            // returns the earlier, while a walk over assets meets both.
            positions.emplace(index.assets[i].local_identifier, i);
        }
    }
    std::shared_ptr<const Asset> find(std::string_view id) const {
        auto it = positions.find(id);
        return it == positions.end() ? nullptr : assets[it->second];
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// Library threads: tasks run when due, the earliest first, on two threads so
// that a callback waiting on another delivery cannot stall the library.
class Executor {
public:
    // Each thread holds a reference to State, not to the Executor, so a thread detached by stop
    // can still leave its loop after the Executor is gone.
    explicit Executor(int threads) : state_(std::make_shared<State>()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([state = state_] { run(*state); });
    }
    ~Executor() { stop(); }
    // Ends the threads; what is still queued is dropped, not run.
    void stop() {
        // Declared outside the locked block, so the dropped closures are destroyed with the mutex
        // free and their destructors may call post.
        decltype(State::tasks) dropped;
        {
            std::lock_guard guard(state_->mutex);
            state_->stopping = true;
            std::swap(dropped, state_->tasks);
        }
        state_->wake.notify_all();
        for (auto& t : threads_) {
            if (!t.joinable()) continue;
            // A callback can release the Library, so stop may run on one of these threads. A
            // thread cannot join itself; it is detached and ends when its task returns.
            if (t.get_id() == std::this_thread::get_id()) t.detach();
            else t.join();
        }
    }
    void post(std::function<void()> task, std::chrono::milliseconds delay = {}) {
        {
            std::lock_guard guard(state_->mutex);
            // Once stopped, a task is discarded silently, so its callback never comes.
            if (state_->stopping) return;
            state_->tasks.push({Clock::now() + delay, state_->next++, std::move(task)});
        }
        state_->wake.notify_one();
    }

private:
    struct Task {
        Clock::time_point due;
        std::uint64_t order;
        std::function<void()> run;
        // With std::greater the earliest due task is on top. Equal due times fall back to the
        // posting number, so those tasks start in the order posted.
        bool operator>(const Task& other) const {
            return due != other.due ? due > other.due : order > other.order;
        }
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::priority_queue<Task, std::vector<Task>, std::greater<>> tasks;
        std::uint64_t next = 0;
        bool stopping = false;
    };
    // The lock is held except while waiting or running a task. After each wake the loop starts
    // over, since the other thread may have taken the task, an earlier one may have come, or stop
    // was called.
    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (state.tasks.empty()) {
                state.wake.wait(lock);
                continue;
            }
            auto due = state.tasks.top().due;
            if (Clock::now() < due) {
                state.wake.wait_until(lock, due);
                continue;
            }
            // top returns a const reference, so the cast lets the closure be moved out instead of
            // copied. The comparison reads only due and order, so the emptied closure does not
            // upset pop.
            auto task = std::move(const_cast<Task&>(state.tasks.top()).run);
            state.tasks.pop();
            lock.unlock();
            task();
            // Destroys the closure before locking again: it may hold the last reference to Core,
            // whose destruction calls stop, and stop locks this same mutex.
            task = nullptr;
            lock.lock();
        }
    }
    std::shared_ptr<State> state_;
    std::vector<std::thread> threads_;
};

LibraryError os_error(ErrorCode code, std::string what, int error) {
    return library_error(code, std::move(what) + ": " + std::strerror(error));
}

// Runs one query, by the first criterion that is set; with none set the result is empty.
// Identifiers keep the order asked, media types follow the index and albums their member list.
// Asking for A, B, A with B unknown gives A alone.
std::vector<std::shared_ptr<const Asset>> evaluate(const Snapshot& s, const std::optional<std::vector<std::string>>& ids,
                                                   const std::optional<std::int64_t>& media,
                                                   const std::optional<std::string>& album) {
    std::vector<std::shared_ptr<const Asset>> out;
    if (ids) {
        std::set<std::string_view> seen;
        for (const auto& id : *ids) {
            if (!seen.insert(id).second) continue;
            if (auto a = s.find(id)) out.push_back(std::move(a));
        }
    } else if (media) {
        for (const auto& a : s.assets)
            if (a->media_type == *media) out.push_back(a);
    } else if (album) {
        for (const auto& al : s.index.albums)
            if (al.local_identifier == *album)
                for (const auto& m : al.members)
                    if (auto a = s.find(m)) out.push_back(std::move(a));
    }
    return out;
}

bool has_access(int status) { return status == kAuthorized || status == kLimited; }

// The photo an image request renders: the edited full-size photo when there
// is one, else the original, else an alternate.
const Resource* photo_resource(const Asset& asset) {
    // Types form the outer loop, so preference beats list order: type 5 wins even when type 1 is
    // listed first. The pointer is into the asset and lives no longer than it.
    for (std::int64_t type : {5, 1, 4, 8})
        for (const auto& r : asset.resources)
            if (r.type == type) return &r;
    return nullptr;
}

// Cuts at the last slash: "files/a/x.jpg" gives "files/a" and "x.jpg", while a bare "x.jpg" gets
// "." as its folder.
std::pair<std::string, std::string> split(const std::string& relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string::npos) return {".", relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

struct ChangeBuilder {
    static AssetFetch after(const AssetFetch& before, const std::shared_ptr<const Snapshot>& now) {
        AssetFetch f;
        f.identifiers_ = before.identifiers_;
        f.media_type_ = before.media_type_;
        f.album_ = before.album_;
        if (now) f.assets_ = evaluate(*now, f.identifiers_, f.media_type_, f.album_);
        return f;
    }
    static AssetFetch make(std::vector<std::shared_ptr<const Asset>> assets,
                           std::optional<std::vector<std::string>> ids, std::optional<std::int64_t> media,
                           std::optional<std::string> album) {
        AssetFetch f;
        f.assets_ = std::move(assets);
        f.identifiers_ = std::move(ids);
        f.media_type_ = media;
        f.album_ = std::move(album);
        return f;
    }
};

bool AssetFetch::contains(std::string_view identifier) const {
    return std::any_of(assets_.begin(), assets_.end(),
                       [&](const auto& a) { return a->local_identifier == identifier; });
}

// Narrows a library-wide change to one fetch. Changed and removed identifiers count when the old
// fetch held them; inserted ones must be absent from it and present in the rerun query. For a
// fetch of A and B, a spec that removes B and C reports only B.
std::optional<ChangeDetails> Change::details_for(const AssetFetch& fetch) const {
    if (!spec_.described) return std::nullopt;
    ChangeDetails d;
    d.after = ChangeBuilder::after(fetch, after_);
    d.has_incremental_changes = spec_.incremental;
    // One lookup set per fetch: a change can name many assets of a large fetch.
    auto ids_of = [](const AssetFetch& f) {
        std::unordered_set<std::string_view> ids;
        ids.reserve(f.count());
        for (std::size_t i = 0; i < f.count(); ++i) ids.insert(f.at(i).local_identifier);
        return ids;
    };
    const auto before = ids_of(fetch);
    for (const auto& id : spec_.changed)
        if (before.contains(id)) d.changed.push_back(id);
    for (const auto& id : spec_.removed)
        if (before.contains(id)) d.removed.push_back(id);
    if (!spec_.inserted.empty()) {
        const auto after = ids_of(d.after);
        for (const auto& id : spec_.inserted)
            if (!before.contains(id) && after.contains(id)) d.inserted.push_back(id);
    }
    return d;
}

// Only records identifiers; perform_changes applies them after the block returns.
void ChangeRequests::delete_assets(const AssetFetch& assets) {
    for (std::size_t i = 0; i < assets.count(); ++i) deletions_.push_back(assets.at(i).local_identifier);
}

// State shared by the Library and its tasks. mutex guards the Snapshot pointer, faults, block
// size, observers, requests and both counters, and is free while handlers and observers run. When
// both locks are needed, changes is taken first.
struct Library::Core {
    std::string folder;
    ov_base::UniqueFd folder_fd;
    IndexLimits limits;

    mutable std::mutex mutex;
    // An empty index rather than null, so the result of current can be dereferenced unchecked.
    std::shared_ptr<const Snapshot> snapshot = std::make_shared<const Snapshot>(Index{});
    Faults faults;
    std::size_t block_size = 256 * 1024;
    std::map<ObserverId, std::shared_ptr<const std::function<void(const Change&)>>> observers;
    ObserverId next_observer = 1;
    RequestId next_request = 1;
    std::map<RequestId, std::shared_ptr<std::atomic<bool>>> requests;  // cancel marks of pending requests
    std::mutex changes;  // one change block at a time

    std::atomic<int> status{kRestricted};
    // Last, so its threads end before the state they use.
    Executor executor{2};

    std::shared_ptr<const Snapshot> current() const {
        std::lock_guard guard(mutex);
        return snapshot;
    }
    Faults current_faults() const {
        std::lock_guard guard(mutex);
        return faults;
    }
    // The cancel mark is shared by the map and the delivering task. The entry stays until
    // end_request or cancel removes it.
    std::pair<RequestId, std::shared_ptr<std::atomic<bool>>> begin_request() {
        std::lock_guard guard(mutex);
        auto id = next_request++;
        auto mark = std::make_shared<std::atomic<bool>>(false);
        requests.emplace(id, mark);
        return {id, mark};
    }
    // Requests call this before their final callback, so a cancel made from inside that callback
    // finds nothing.
    void end_request(RequestId id) {
        std::lock_guard guard(mutex);
        requests.erase(id);
    }
    void cancel(RequestId id) {
        std::lock_guard guard(mutex);
        // The delivery holds its own mark; a request that never answers leaves nothing behind.
        if (auto it = requests.find(id); it != requests.end()) {
            it->second->store(true);
            requests.erase(it);
        }
    }

    std::expected<Index, LibraryError> read_index() const {
        auto fd = fs::open_no_follow(folder_fd.get(), std::string(kIndexName), O_RDONLY);
        if (!fd) return std::unexpected(os_error(ErrorCode::index_unreadable, "The photo library index cannot be opened",
                                                 fd.error().value));
        auto text = fs::read_to_end(fd->get(), limits.max_bytes);
        if (!text) {
            if (text.error().value == EFBIG)
                return std::unexpected(library_error(ErrorCode::index_invalid,
                                                     "The photo library index is larger than " +
                                                         std::to_string(limits.max_bytes) + " bytes"));
            return std::unexpected(
                os_error(ErrorCode::index_unreadable, "The photo library index cannot be read", text.error().value));
        }
        return parse_index(*text, limits);
    }

    // Runs the observers on the calling thread, in the order they were added, with mutex free so
    // they can call the Library. A new Snapshot must be swapped in first, since current becomes
    // the after state.
    void notify(const ChangeSpec& spec) {
        Change change;
        std::vector<std::shared_ptr<const std::function<void(const Change&)>>> targets;
        {
            std::lock_guard guard(mutex);
            // The copied pointers keep a function alive if it is removed meanwhile, so an observer
            // may still be called just after its removal.
            for (const auto& [id, observer] : observers) targets.push_back(observer);
        }
        change.spec_ = spec;
        change.after_ = current();
        for (const auto& observer : targets) (*observer)(change);
    }

    std::expected<void, LibraryError> delete_assets(const std::vector<std::string>& ids);
};

Library::Library(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Pending deliveries hold the library's state; they are dropped here.
Library::~Library() { core_->executor.stop(); }

std::expected<std::shared_ptr<Library>, LibraryError> Library::open(const std::string& folder,
                                                                    const IndexLimits& limits) {
    auto core = std::make_shared<Core>();
    core->folder = folder;
    core->limits = limits;
    // Links in the folder's own path are the user's choice; below it none is followed.
    auto fd = fs::open_following(folder, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected(os_error(ErrorCode::index_unreadable, "The photo library folder cannot be opened",
                                             fd.error().value));
    core->folder_fd = *std::move(fd);
    auto index = core->read_index();
    if (!index) return std::unexpected(index.error());
    // An index without a status counts as authorized. Later reloads leave the status alone.
    core->status = index->authorization_status.value_or(kAuthorized);
    core->snapshot = std::make_shared<const Snapshot>(*std::move(index));
    return std::shared_ptr<Library>(new Library(std::move(core)));
}

std::shared_ptr<Library> Library::without_folder() {
    return std::shared_ptr<Library>(new Library(std::make_shared<Core>()));
}

bool Library::has_folder() const { return core_->folder_fd.get() >= 0; }
const std::string& Library::folder() const { return core_->folder; }

int Library::authorization_status() const { return core_->status.load(); }
void Library::set_authorization_status(int status) { core_->status.store(status); }

void Library::request_authorization(std::function<void(int)> callback) {
    core_->executor.post([core = core_, callback = std::move(callback)] { callback(core->status.load()); });
}

// The criterion goes in twice: once to run the query, once to be kept for details_for.
AssetFetch Library::fetch_assets(const std::vector<std::string>& identifiers) const {
    return ChangeBuilder::make(evaluate(*core_->current(), identifiers, std::nullopt, std::nullopt), identifiers,
                               std::nullopt, std::nullopt);
}

AssetFetch Library::fetch_assets(std::int64_t media_type) const {
    return ChangeBuilder::make(evaluate(*core_->current(), std::nullopt, media_type, std::nullopt), std::nullopt,
                               media_type, std::nullopt);
}

AssetFetch Library::fetch_assets_in(const std::string& album) const {
    return ChangeBuilder::make(evaluate(*core_->current(), std::nullopt, std::nullopt, album), std::nullopt,
                               std::nullopt, album);
}

std::vector<Album> Library::fetch_albums() const { return core_->current()->index.albums; }

std::vector<Album> Library::fetch_albums_containing(const std::string& asset) const {
    std::vector<Album> out;
    for (const auto& album : core_->current()->index.albums)
        if (std::find(album.members.begin(), album.members.end(), asset) != album.members.end()) out.push_back(album);
    return out;
}

std::vector<Resource> Library::resources_of(const std::string& asset) const {
    auto s = core_->current();
    if (auto a = s->find(asset)) return a->resources;
    return {};
}

ObserverId Library::add_change_observer(std::function<void(const Change&)> observer) {
    std::lock_guard guard(core_->mutex);
    auto id = core_->next_observer++;
    core_->observers.emplace(id, std::make_shared<const std::function<void(const Change&)>>(std::move(observer)));
    return id;
}

void Library::remove_change_observer(ObserverId id) {
    std::lock_guard guard(core_->mutex);
    core_->observers.erase(id);
}

// Reads and parses before locking, so fetches go on meanwhile. On failure the old Snapshot stays
// and no observer is told.
std::expected<void, LibraryError> Library::reload_and_publish(const ChangeSpec& spec) {
    if (has_folder()) {
        auto index = core_->read_index();
        if (!index) return std::unexpected(index.error());
        auto snapshot = std::make_shared<const Snapshot>(*std::move(index));
        // Released at the end of this block, because notify locks the same non-recursive mutex.
        std::lock_guard guard(core_->mutex);
        core_->snapshot = std::move(snapshot);
    }
    core_->notify(spec);
    return {};
}

void Library::publish(const ChangeSpec& spec) { core_->notify(spec); }

void Library::set_faults(Faults faults) {
    std::lock_guard guard(core_->mutex);
    core_->faults = std::move(faults);
}

Faults Library::faults() const { return core_->current_faults(); }

void Library::set_data_block_size(std::size_t bytes) {
    std::lock_guard guard(core_->mutex);
    // Zero becomes 1, as a read into an empty buffer gives 0 bytes, which data_step takes for the
    // end of the file.
    core_->block_size = std::max<std::size_t>(bytes, 1);
}

// The asset is only borrowed for this call, so the chosen resource is copied into the task. The
// handler runs twice when degraded_first is set and a preview can be made, and not at all under
// images_never_answer or if the Library goes away first.
RequestId Library::request_image(const Asset& asset, int target_width, int target_height, const ImageOptions&,
                                 ImageHandler handler) {
    auto [id, cancelled] = core_->begin_request();
    auto faults = core_->current_faults();
    if (faults.images_never_answer) return id;
    auto core = core_;
    const Resource* photo = photo_resource(asset);
    std::optional<Resource> resource = photo ? std::optional<Resource>(*photo) : std::nullopt;
    // The shorter target side, at least 1: 300 by 200 gives 200, and 0 by 200 gives 1.
    const int fit = std::max(1, std::min(target_width, target_height));
    core_->executor.post(
        [core, id, cancelled, faults, resource, fit, handler = std::move(handler)] {
            auto finish = [&](std::optional<vision::Image> image, ImageInfo info) {
                core->end_request(id);
                handler(std::move(image), info);
            };
            if (cancelled->load())
                return finish(std::nullopt, {.cancelled = true, .error = library_error(ErrorCode::cancelled, "cancelled")});
            if (faults.image_error) return finish(std::nullopt, {.error = faults.image_error});
            // Nothing on this computer to render: no image and no error.
            if (!resource || !resource->local || core->folder_fd.get() < 0) return finish(std::nullopt, {});
            auto fd = fs::open_no_follow(core->folder_fd.get(), resource->file, O_RDONLY);
            if (!fd) {
                if (fd.error().value == ENOENT) return finish(std::nullopt, {});
                return finish(std::nullopt, {.error = os_error(ErrorCode::read_failed, "The photo cannot be read",
                                                               fd.error().value)});
            }
            auto bytes = fs::read_to_end(fd->get(), vision::DecodeLimits{}.max_file_bytes);
            if (!bytes)
                return finish(std::nullopt, {.error = os_error(ErrorCode::read_failed, "The photo cannot be read",
                                                               bytes.error().value)});
            auto source = vision::ImageSource::from_bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
            auto image = source ? vision::decode(*source, fit)
                                : vision::DecodeResult<vision::Image>(std::unexpected(source.error()));
            if (!image)
                return finish(std::nullopt, {.error = library_error(ErrorCode::read_failed,
                                                                    "The photo cannot be decoded: " +
                                                                        image.error().reason)});
            // The request stays registered until the second task, so a cancel between preview and
            // final image still takes effect.
            if (faults.degraded_first) {
                auto small = vision::normalize(*image, 1, 32);
                if (small) handler(*small, {.degraded = true});
                core->executor.post(
                    [core, id, cancelled, handler, final_image = *image] {
                        core->end_request(id);
                        if (cancelled->load())
                            return handler(std::nullopt, {.cancelled = true,
                                                          .error = library_error(ErrorCode::cancelled, "cancelled")});
                        handler(final_image, {});
                    },
                    faults.delay);
                return;
            }
            finish(*image, {});
        },
        faults.delay);
    return id;
}

void Library::cancel_image_request(RequestId id) { core_->cancel(id); }
void Library::cancel_data_request(RequestId id) { core_->cancel(id); }

namespace {

// State of one data request, handed from step to step. Only one step is queued or running at a
// time, so offset and buffer need no lock.
struct DataJob {
    std::shared_ptr<Library::Core> core;
    RequestId id = 0;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Faults faults;
    ov_base::UniqueFd fd;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> buffer;
    DataHandler on_data;
    DataCompletion on_done;
};

}  // namespace

// Defined here so that DataJob sees Core whole.
static void data_step(const std::shared_ptr<DataJob>& job, Executor& executor);

RequestId Library::request_data(const Resource& resource, DataHandler on_data, DataCompletion on_done) {
    auto [id, cancelled] = core_->begin_request();
    auto job = std::make_shared<DataJob>();
    job->core = core_;
    job->id = id;
    job->cancelled = cancelled;
    job->faults = core_->current_faults();
    // The handlers are dropped uncalled; the id can still be cancelled.
    if (job->faults.data_never_answer) return id;
    {
        std::lock_guard guard(core_->mutex);
        job->buffer.resize(core_->block_size);
    }
    job->on_data = std::move(on_data);
    job->on_done = std::move(on_done);
    auto* executor = &core_->executor;
    core_->executor.post(
        [job, resource, executor] {
            auto fail = [&](LibraryError error) {
                job->core->end_request(job->id);
                job->on_done(std::move(error));
            };
            if (job->cancelled->load()) return fail(library_error(ErrorCode::cancelled, "cancelled"));
            if (job->faults.data_error) return fail(*job->faults.data_error);
            if (!resource.local || job->core->folder_fd.get() < 0)
                return fail(library_error(ErrorCode::not_local, "The resource is not on this computer"));
            auto fd = fs::open_no_follow(job->core->folder_fd.get(), resource.file, O_RDONLY);
            if (!fd) {
                if (fd.error().value == ENOENT)
                    return fail(library_error(ErrorCode::not_local, "The resource is not on this computer"));
                return fail(os_error(ErrorCode::read_failed, "The resource cannot be read", fd.error().value));
            }
            job->fd = *std::move(fd);
            data_step(job, *executor);
        },
        job->faults.delay);
    return id;
}

// Delivers one block and posts itself for the next, so other tasks can run in between and a cancel
// is seen before each read. With full reads, 600 KiB in 256 KiB blocks comes as 256, 256 and 88,
// and a fourth step reads 0 bytes and completes. The bytes passed to on_data are overwritten by
// later steps.
static void data_step(const std::shared_ptr<DataJob>& job, Executor& executor) {
    auto finish = [&](std::optional<LibraryError> error) {
        job->core->end_request(job->id);
        job->on_done(std::move(error));
        // A moved-from optional stays engaged, so this test still tells failure from success. The
        // late block follows a successful completion and has at most 16 bytes.
        if (!error && job->faults.late_block && !job->buffer.empty()) {
            job->buffer.assign(std::min<std::size_t>(job->buffer.size(), 16), 0x4c);
            job->on_data(job->buffer);
        }
    };
    if (job->cancelled->load()) return finish(library_error(ErrorCode::cancelled, "cancelled"));
    if (job->faults.before_block) job->faults.before_block(job->offset);
    auto n = fs::read_at(job->fd.get(), std::span<char>(reinterpret_cast<char*>(job->buffer.data()), job->buffer.size()),
                         job->offset);
    if (!n) return finish(os_error(ErrorCode::read_failed, "The resource cannot be read", n.error().value));
    if (*n == 0) return finish(std::nullopt);
    job->on_data(std::span<const std::uint8_t>(job->buffer.data(), *n));
    job->offset += *n;
    executor.post([job, &executor] { data_step(job, executor); }, job->faults.delay);
}

// Carries out a deletion in an order that can be rolled back: files move to the bin, the index is
// written, and only then do the Snapshot and the observers change. The caller holds changes, so no
// other change block starts from the same old index.
std::expected<void, LibraryError> Library::Core::delete_assets(const std::vector<std::string>& ids) {
    if (folder_fd.get() < 0) return std::unexpected(library_error(ErrorCode::change_failed, "The library has no folder"));
    auto snap = current();
    std::set<std::string> doomed;
    for (const auto& id : ids)
        if (snap->find(id)) doomed.insert(id);
    // With no known identifier left, the call succeeds without touching the disk or telling
    // observers.
    if (doomed.empty()) return {};

    const std::string bin(kRecentlyDeletedName);
    if (auto made = fs::make_directory_at(folder_fd.get(), bin, 0700); !made && made.error().value != EEXIST)
        return std::unexpected(os_error(ErrorCode::change_failed, "Recently Deleted cannot be made", made.error().value));
    auto bin_fd = fs::open_directory_at(folder_fd.get(), bin);
    if (!bin_fd)
        return std::unexpected(os_error(ErrorCode::change_failed, "Recently Deleted cannot be opened", bin_fd.error().value));

    struct Moved {
        ov_base::UniqueFd from;
        std::string from_name, to_name;
    };
    std::vector<Moved> moved;
    // Goes newest first and ignores failures, so it is a best effort. The rename does not replace,
    // so a file that has since taken the old name is kept.
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            (void)fs::rename_no_replace(bin_fd->get(), it->to_name, it->from.get(), it->from_name);
    };
    for (const auto& asset : snap->index.assets) {
        if (!doomed.contains(asset.local_identifier)) continue;
        std::string stem = asset.local_identifier;
        std::replace(stem.begin(), stem.end(), '/', '_');
        for (std::size_t i = 0; i < asset.resources.size(); ++i) {
            auto [dir, name] = split(asset.resources[i].file);
            auto dir_fd = dir == "." ? fs::open_directory_at(folder_fd.get(), ".")
                                     : fs::open_no_follow(folder_fd.get(), dir, O_RDONLY | O_DIRECTORY);
            if (!dir_fd) {
                if (dir_fd.error().value == ENOENT) continue;  // a resource only in the cloud
                undo();
                return std::unexpected(os_error(ErrorCode::change_failed, "A resource folder cannot be opened",
                                                dir_fd.error().value));
            }
            // Resource 0 of asset "A/1" at "files/x.jpg" becomes "A_1-0-x.jpg"; a slash left in
            // the stem would name a subfolder.
            std::string base = stem + "-" + std::to_string(i) + "-" + name;
            std::string target = base;
            // The first try uses the plain name. While the name is taken, " (2)", " (3)" and so on
            // follow, and after " (1000)" the whole deletion is undone.
            for (int n = 2;; ++n) {
                auto renamed = fs::rename_no_replace(dir_fd->get(), name, bin_fd->get(), target);
                if (renamed) {
                    moved.push_back({*std::move(dir_fd), name, target});
                    break;
                }
                // A missing file is no error; its asset still leaves the index.
                if (renamed.error().value == ENOENT) break;
                if (renamed.error().value != EEXIST || n > 1000) {
                    undo();
                    return std::unexpected(
                        os_error(ErrorCode::change_failed, "A resource cannot be moved", renamed.error().value));
                }
                target = base + " (" + std::to_string(n) + ")";
            }
        }
    }

    // Edits a copy, since readers may hold the current Snapshot. Albums are cleaned too, so no
    // member list names a deleted asset.
    Index next = snap->index;
    std::erase_if(next.assets, [&](const Asset& a) { return doomed.contains(a.local_identifier); });
    for (auto& album : next.albums) std::erase_if(album.members, [&](const std::string& m) { return doomed.contains(m); });
    // The last step that can return an error, so undo is not needed after it.
    if (auto written = fs::replace_file_contents(folder_fd.get(), std::string(kIndexName), write_index(next)); !written) {
        undo();
        return std::unexpected(
            os_error(ErrorCode::change_failed, "The photo library index cannot be written", written.error().value));
    }
    auto fresh = std::make_shared<const Snapshot>(std::move(next));
    {
        std::lock_guard guard(mutex);
        snapshot = std::move(fresh);
    }
    notify(ChangeSpec{.removed = std::vector<std::string>(doomed.begin(), doomed.end())});
    return {};
}

// The block runs on a library thread with changes held until the deletion and its observers are
// done. Neither the block nor an observer called from it may wait for another change to complete,
// since that change cannot start.
void Library::perform_changes(std::function<void(ChangeRequests&)> block,
                              std::function<void(bool, std::optional<LibraryError>)> completion) {
    auto core = core_;
    core_->executor.post([core, block = std::move(block), completion = std::move(completion)] {
        std::unique_lock serial(core->changes);
        ChangeRequests requests;
        block(requests);
        auto faults = core->current_faults();
        std::optional<LibraryError> error;
        bool success = false;
        // Checked after the block has run, so without access its requests are simply discarded.
        // The fail_without_error branch is empty because success is already false and error unset.
        if (!has_access(core->status.load())) {
            error = library_error(ErrorCode::not_authorized, "The photo library is not authorized");
        } else if (faults.change_outcome == ChangeOutcome::fail_without_error) {
        } else if (faults.change_outcome == ChangeOutcome::fail_with_error) {
            error = library_error(ErrorCode::injected, "The change failed");
        } else if (auto done = core->delete_assets(requests.deletions_); !done) {
            error = done.error();
        } else {
            success = true;
        }
        // The completion gets its own task after changes is released, so it does not hold up the
        // next change block.
        serial.unlock();
        core->executor.post([completion, success, error] { completion(success, error); });
    });
}

namespace {
std::mutex shared_mutex;
std::shared_ptr<Library> shared_instance;
}  // namespace

// Built on first use under the mutex, so two first callers get the same instance. An unset or
// empty variable, or a folder that fails to open, gives a library without a folder, and the open
// error is not passed on.
std::shared_ptr<Library> shared_library() {
    std::lock_guard guard(shared_mutex);
    if (!shared_instance) {
        const char* folder = std::getenv("TARNWELL_PHOTOS_LIBRARY");
        if (folder && *folder)
            if (auto opened = Library::open(folder)) shared_instance = *std::move(opened);
        if (!shared_instance) shared_instance = Library::without_folder();
    }
    return shared_instance;
}

// Passing null makes the next shared_library call build an instance again; holders of the old one
// keep it.
void set_shared_library(std::shared_ptr<Library> library) {
    std::lock_guard guard(shared_mutex);
    shared_instance = std::move(library);
}

}  // namespace platform::photos
