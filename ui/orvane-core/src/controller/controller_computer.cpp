// The phone side of compression on the paired computer: send the chosen
// video, ask for a job, poll it, receive the smaller copy, and keep the
// unfinished job so that it can be resumed. Runs only with a client.

#include <fcntl.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "controller_internal.hpp"
#include "ov_base/os_error.hpp"
#include "platform/fs/fs.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/process/process.hpp"

namespace orvane {

namespace {

using namespace std::chrono_literals;

// The pause between two status requests in _receiveComputerResult, so a finished job is noticed
// roughly half a second late at worst, plus the time of the request.
constexpr auto kComputerPoll = 500ms;

// The export's resources, the primary one (the first whose path is the
// video's, else the first) and its position among them.
struct ExportResources {
  // Holds only the map entries of the export's list; anything else in it is dropped, and index
  // counts within what was kept.
  platform::channel::List list;
  Map primary;
  std::int64_t index = 0;
};

// Non-map items go first, so for [null, A, B] with B's path matching, index is 1 and not 2. When
// "resources" is absent or not a list, the list and the primary stay empty and index stays 0.
ExportResources exportResources(const Map& exported, const QString& videoPath) {
  ExportResources out;
  if (const Value* resources = exported.find("resources"); resources && resources->get_list())
    for (const Value& item : *resources->get_list())
      if (item.get_map()) out.list.push_back(item);
  // The first exact match wins, so a path listed twice gives the lower index.
  for (std::size_t i = 0; i < out.list.size(); ++i) {
    const Map& resource = *out.list[i].get_map();
    if (detail::stringValue(resource.find("path")) == videoPath) {
      out.primary = resource;
      out.index = static_cast<std::int64_t>(i);
      return out;
    }
  }
  // No path matched: the first resource stands in, which agrees with index still being 0.
  if (!out.list.empty()) out.primary = *out.list.front().get_map();
  return out;
}

// Starts from a copy of the export, so any key not overwritten below travels with the upload
// unchanged.
Map uploadMetadata(const Map& exported, const QString& videoPath, const QString& job) {
  Map metadata = exported;
  const ExportResources resources = exportResources(exported, videoPath);
  metadata.set("mediaType", Value("video"));
  metadata.set("bundleId", Value("compression-" + job.toStdString()));
  // Counts the whole list, though "resources" below carries only the primary one: three resources
  // with the second matching give count 3, index 1 and a single entry. An export without resources
  // still reports 1, for the video itself.
  metadata.set("resourceCount",
               Value::int64(std::max<std::int64_t>(1, static_cast<std::int64_t>(resources.list.size()))));
  // The index is capped, so position 40 is sent as 32.
  metadata.set("resourceIndex", Value::int64(std::min<std::int64_t>(resources.index, 32)));
  if (const Value* type = resources.primary.find("type")) metadata.set("resourceType", *type);
  if (const Value* name = resources.primary.find("originalFilename")) metadata.set("originalFilename", *name);
  platform::channel::List only;
  // With no resources the primary is an empty map, which must not be sent as if it were one.
  if (!resources.list.empty()) only.push_back(Value(resources.primary));
  metadata.set("resources", Value(std::move(only)));
  return metadata;
}

// Skips values that are absent, null or empty as text. An empty result means none was usable, and
// _receiveComputerResult turns that into an error.
QString firstText(std::initializer_list<const Value*> values) {
  for (const Value* value : values)
    if (value && !value->is_null() && !textForm(value).isEmpty()) return textForm(value);
  return {};
}

// JSON that keeps the maps' own key order (the stored job's keys have one).
nlohmann::ordered_json ordered(const Value& value) {
  // Maps and lists are walked here to keep the order; only the leaves go through to_json.
  if (const Map* map = value.get_map()) {
    auto out = nlohmann::ordered_json::object();
    // Keys become text, so two keys with the same text form collapse into one entry holding the
    // later value.
    for (const auto& entry : *map) out[textForm(&entry.key).toStdString()] = ordered(entry.value);
    return out;
  }
  if (const platform::channel::List* list = value.get_list()) {
    auto out = nlohmann::ordered_json::array();
    for (const Value& item : *list) out.push_back(ordered(item));
    return out;
  }
  // A leaf is written out and parsed again to turn to_json's result into the ordered type. A value
  // that cannot be converted throws, so callers never store half a job.
  auto json = platform::channel::to_json(value);
  if (!json) throw std::runtime_error(json.error());
  return nlohmann::ordered_json::parse(json->dump());
}

// Takes an errno value and never returns, which lets the caller use a descriptor or status right
// after its check.
[[noreturn]] void refuseFolder(const std::string& path, int error) {
  throw std::runtime_error("Cannot prepare the folder for received videos " + path + ": " +
                           ov_base::os_error_text(error));
}

}  // namespace

// Makes the stored copy match pendingComputerJob: a job is written, an empty one removes the key.
// Change the field first, then call this. Without preferences the job lives in memory only.
void OrvaneController::_savePendingComputerJob() {
  if (!_preferences) return;
  if (pendingComputerJob)
    _preferences->set_string("pendingComputerJob", ordered(Value(*pendingComputerJob))
                                                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  else
    _preferences->remove("pendingComputerJob");
  _preferences->sync();
}

std::string OrvaneController::_computerResultFolder() const {
  // The shared temporary folder is anyone's: the results go into a folder
  // of our own there, reached without following links, mode 0700.
  const std::string parent = options_.temporary();
  const std::string name = "orvane-computer-results";
  const std::string path = parent + "/" + name;
  // The folder is made and opened relative to this descriptor, so both steps act on the same
  // parent even if its path is renamed in between.
  auto parentFd = platform::fs::open_no_follow(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY);
  if (!parentFd) refuseFolder(parent, parentFd.error().value);
  // An existing folder is normal after an earlier job; whether it may be used is decided by the
  // status check below.
  if (auto made = platform::fs::make_directory_at(parentFd->get(), name, 0700); !made && made.error().value != EEXIST)
    refuseFolder(path, made.error().value);
  auto folder = platform::fs::open_directory_at(parentFd->get(), name);
  if (!folder) refuseFolder(path, folder.error().value);
  // Read from the open descriptor, so it describes the folder just opened and not whatever the
  // name points to by now.
  auto status = platform::fs::status_fd(folder->get());
  if (!status) refuseFolder(path, status.error().value);
  // A folder that was already there may have another owner or wider access: mode 0755 is refused
  // although we own it. EPERM is supplied by hand because no system call failed.
  if (status->owner != platform::process::effective_user_id() || (status->mode & 0777) != 0700)
    refuseFolder(path, EPERM);
  return path;
}

// Does nothing without a client or a chosen video, or while busy. resumeComputerJob passes the
// stored id, so a restarted job keeps its identity; otherwise a new one is made.
Task<> OrvaneController::compressOnComputer(std::optional<QString> requestedJobId) {
  if (!client || !videoPath || busy()) co_return;
  const QString job = requestedJobId ? *requestedJobId : newId();
  jobId = job;
  workState = WorkState::transferring;
  progress = 0.0;
  status = QStringLiteral("Sending original to your computer");
  compressionResult.reset();
  error.reset();
  _update();
  // During each co_await the controller may be disposed, the job cancelled, or another job may
  // take over jobId. Comparing with the local copy tells this coroutine whether the shared state
  // is still its own.
  auto stopped = [&] { return _disposed || jobId != job || workState == WorkState::cancelled; };
  std::exception_ptr failure;
  try {
    // Recorded before the upload begins, so an interruption at any later point leaves something to
    // resume. Until "remoteJob" is added, resuming means sending the video again.
    Map pending;
    pending.set("jobId", Value(job.toStdString()));
    pending.set("inputPath", Value(videoPath->toStdString()));
    pending.set("sourceAssetId", videoAssetId ? Value(videoAssetId->toStdString()) : Value());
    pending.set("videoExport", videoExport ? Value(*videoExport) : Value());
    pending.set("preset", Value(preset.toStdString()));
    pendingComputerJob = pending;
    _savePendingComputerJob();

    const Map metadata = uploadMetadata(videoExport.value_or(Map{}), *videoPath, job);
    const QString transfer = co_await client->upload(*videoPath, job, metadata);
    // Disposal is checked alone and first, since nothing of the controller may be touched after
    // it. The transfer id is then saved before stopped() is asked, so a cancel during the upload
    // does not lose it.
    if (_disposed) co_return;
    if (pendingComputerJob) {
      pendingComputerJob->set("transferId", Value(transfer.toStdString()));
      _savePendingComputerJob();
    }
    if (stopped()) co_return;

    const QString remote = co_await client->requestCompression(transfer, preset);
    if (_disposed) co_return;
    if (pendingComputerJob) {
      // This key decides the road of a later resume: with it, resumeComputerJob goes straight to
      // polling.
      pendingComputerJob->set("remoteJob", Value(remote.toStdString()));
      _savePendingComputerJob();
    }
    if (stopped()) co_return;
    status = QStringLiteral("Your computer is compressing the video");
    _update();
    co_await _receiveComputerResult(remote, job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (_disposed) co_return;
  // An error that arrives after a cancel or for a replaced job is dropped, as it would overwrite
  // the newer state. The pending job is not cleared here, so a failed one can still be resumed.
  if (failure && jobId == job && workState != WorkState::cancelled) _fail(failure);
  _update();
}

Task<> OrvaneController::resumeComputerJob() {
  if (busy() || !client || !pendingComputerJob) co_return;
  // A copy, because compressOnComputer replaces pendingComputerJob and the receiver clears it;
  // remote below points into this copy.
  const Map pending = *pendingComputerJob;
  videoPath = textForm(pending.find("inputPath"));
  videoAssetId = detail::stringValue(pending.find("sourceAssetId"));
  videoExport = jsonMap(pending.find("videoExport"));
  const std::optional<QString> chosen = detail::stringValue(pending.find("preset"));
  preset = chosen ? *chosen : QStringLiteral("balanced");
  const Value* remote = pending.find("remoteJob");
  // The computer never confirmed a job, so everything starts over under the same id. The call
  // comes before workState is changed, as compressOnComputer refuses to run while busy.
  if (!remote || remote->is_null()) {
    co_await compressOnComputer(textForm(pending.find("jobId")));
    co_return;
  }
  const QString job = textForm(pending.find("jobId"));
  jobId = job;
  // Must be set before the receiver starts: its loop runs only while the state is transferring and
  // jobId matches.
  workState = WorkState::transferring;
  status = QStringLiteral("Checking the interrupted computer job");
  _update();
  std::exception_ptr failure;
  try {
    co_await _receiveComputerResult(textForm(remote), job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (_disposed) co_return;
  if (failure && jobId == job && workState != WorkState::cancelled) _fail(failure);
  _update();
}

// Polls until the job ends, then downloads the result. The ids are taken by value so that they
// live in the coroutine's frame across its suspensions. Failures are thrown for the caller to
// report.
Task<> OrvaneController::_receiveComputerResult(QString remoteJobId, QString localJobId) {
  auto ours = [&] { return !_disposed && jobId == localJobId && workState == WorkState::transferring; };
  Map answer;
  bool finished = false;
  while (ours() && client) {
    const Value reply = co_await client->status(remoteJobId);
    if (_disposed) co_return;
    answer = jsonMap(&reply);
    const QString state = detail::field(answer, "state");
    // Completion is accepted from either field: "state" as complete or completed, or "status" as
    // complete.
    if (state == u"complete" || state == u"completed" || detail::field(answer, "status") == u"complete") {
      finished = true;
      break;
    }
    // The computer's own reason is preferred; the fixed texts serve only when "error" is absent or
    // null.
    if (state == u"failed" || state == u"error" || state == u"interrupted") {
      const Value* reason = answer.find("error");
      if (reason && !reason->is_null()) throw StateError(textForm(reason).toStdString());
      throw StateError(state == u"interrupted"
                           ? "The computer restarted. Your original is retained; start compression again."
                           : "Computer compression failed");
    }
    // Any other state counts as still running. There is no time limit; the loop ends by an answer,
    // an exception, a cancel, a newer job or the loss of the client.
    co_await platform::ui::delay(kComputerPoll, clock());
  }
  // Leaving without a result is not an error here, and the pending job stays stored.
  if (!finished || !ours()) co_return;

  Map result = jsonMap(answer.find("result"));
  // Nothing was produced, so there is no file to fetch: the job is complete and its stored record
  // goes.
  if (detail::isTrue(result.find("skipped"))) {
    pendingComputerJob.reset();
    _savePendingComputerJob();
    compressionResult = result;
    workState = WorkState::complete;
    status = QStringLiteral("This video is already efficient");
    _update();
    co_return;
  }
  // The answer's own id comes first, then the two spellings inside the result: with no id in the
  // answer and "transferId" t7 in the result, t7 is used.
  const QString output = firstText({answer.find("outputTransferId"), result.find("transferId"),
                                    result.find("outputTransferId")});
  if (output.isEmpty()) throw StateError("Computer did not return a verified output.");

  const std::string folder = _computerResultFolder();
  // Built from the local job id, so a resumed job finds the partial file of its earlier try.
  const std::string name = "orvane-" + localJobId.toStdString() + ".mp4";
  const QString destination = QString::fromStdString(folder + "/" + name);
  // A partial download may be resumed; a link in its place may not.
  if (auto existing = platform::fs::open_no_follow(AT_FDCWD, folder + "/" + name, O_RDONLY); !existing) {
    // A missing file just means a first download; any other failure to open stops the job before
    // data is written.
    if (existing.error().value != ENOENT)
      throw std::runtime_error("Cannot receive into " + destination.toStdString() + ": " +
                               ov_base::os_error_text(existing.error().value));
  } else if (auto kind = platform::fs::status_fd(existing->get()); !kind || (kind->mode & S_IFMT) != S_IFREG) {
    throw std::runtime_error("Cannot receive into " + destination.toStdString() + ": not a regular file");
  }
  status = QStringLiteral("Receiving your smaller video");
  _update();
  co_await client->download(output, destination);
  if (_disposed || workState == WorkState::cancelled || jobId != localJobId) co_return;
  // Replaces any path in the computer's result with that of the local copy.
  result.set("path", Value(destination.toStdString()));
  compressionResult = result;
  workState = WorkState::complete;
  progress = 1.0;
  status = QStringLiteral("Smaller copy received and verified");
  // Dropped only after the download has returned; an exception or a cancel before this point
  // leaves the job resumable.
  pendingComputerJob.reset();
  _savePendingComputerJob();
  _log(QStringLiteral("Computer compression completed"),
       QStringLiteral("Original retained; smaller copy ready for preview and import."));
}

}  // namespace orvane
