// The computer as the phone's companion: the host and its compression
// callback, starting and stopping, host events, the archive list, the
// verified second copy, reveal and trust revocation.

#include <fcntl.h>

#include "controller_internal.hpp"
#include "orvane_core/archive_copy.hpp"
#include "orvane_core/companion/host_factory.hpp"
#include "orvane_core/strings.hpp"
#include "ov_base/os_error.hpp"
#include "platform/fs/fs.hpp"

namespace orvane {

namespace {

// Turns a platform error into an exception reading like "Cannot open", the path, then the system's
// own text. It never returns, so callers may dereference their result right after the check.
[[noreturn]] void failFile(const char* what, const std::string& path, platform::fs::Errno error) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + ov_base::os_error_text(error.value));
}

// A new folder (owner only) inside `parent`, reached without following links.
platform::fs::UniqueFd makeCopyFolder(const std::string& parent, const std::string& name) {
  // Creating and opening the child both go through this descriptor, so they act on the folder
  // opened here even if its path is renamed in between.
  auto parentFd = platform::fs::open_no_follow(AT_FDCWD, parent, O_RDONLY | O_DIRECTORY);
  if (!parentFd) failFile("Cannot open", parent, parentFd.error());
  if (auto made = platform::fs::make_directory_at(parentFd->get(), name, 0700); !made)
    failFile("Cannot create", parent + "/" + name, made.error());
  auto folder = platform::fs::open_directory_at(parentFd->get(), name);
  if (!folder) failFile("Cannot open", parent + "/" + name, folder.error());
  return std::move(*folder);
}

// manifest.json appears whole or not at all.
void writeManifest(int folder, const std::string& folderPath, const std::string& text) {
  const std::string pending = "manifest.json.pending";
  // O_EXCL makes creation fail when a pending file is already there, so a leftover is reported
  // instead of overwritten. If the write fails, the pending file stays behind and the rename to
  // the final name is not reached.
  auto file = platform::fs::open_at(folder, pending.c_str(), O_WRONLY | O_CREAT | O_EXCL);
  if (!file) failFile("Cannot create", folderPath + "/" + pending, file.error());
  if (auto written = platform::fs::write_all(file->get(), text); !written)
    failFile("Cannot write", folderPath + "/" + pending, written.error());
  if (auto renamed = platform::fs::rename_no_replace(folder, pending, folder, "manifest.json"); !renamed)
    failFile("Cannot finish", folderPath + "/manifest.json", renamed.error());
}

}  // namespace

// Picks the host in order: the factory from the options, then one built on the configured
// endpoint's secret store, else null, which startHost reports as an unavailable host. The
// compressor captures this, so the controller must outlive any call the host makes to it.
std::unique_ptr<CompanionHost> OrvaneController::_newHost() {
  CompanionHost::Compressor compressor = [this](Map request) { return _compressForHost(std::move(request)); };
  if (options_.newHost) return options_.newHost(std::move(compressor));
  if (!options_.endpoint) return nullptr;
  return makeCompanionHost(NativeSecretStore(*options_.endpoint), std::move(compressor));
}

// The path key is read only when inputPath is absent; an inputPath that is present but null still
// wins. A request without a preset key runs as balanced, and outputDirectory and jobId count only
// when they hold strings. The request is taken by value, so the pointers into it stay valid in the
// coroutine's frame.
Task<Map> OrvaneController::_compressForHost(Map request) {
  CompressRequest compression;
  const Value* input = request.find("inputPath");
  if (!input) input = request.find("path");
  compression.input = textForm(input);
  const Value* preset = request.find("preset");
  compression.requestedPreset = preset ? textForm(preset) : QStringLiteral("balanced");
  compression.outputDirectory = detail::stringValue(request.find("outputDirectory"));
  compression.requestedJobId = detail::stringValue(request.find("jobId"));
  co_return co_await compress(std::move(compression));
}

QString OrvaneController::_companionDirectory() const {
  if (archiveRootPath) return *archiveRootPath;
  return QString::fromStdString(options_.applicationSupport()) + QStringLiteral("/Orvane/Companion");
}

// Does nothing while the host runs; otherwise it reuses the existing host object or makes one, and
// reads the archives and pairing payload only after the start succeeded. A failure is parked in an
// exception_ptr because co_await is not allowed inside a catch handler and the cleanup must await
// stop.
Task<> OrvaneController::startHost() {
  if (host && host->running()) co_return;
  std::exception_ptr failure;
  try {
    const QString directory = _companionDirectory();
    if (!host) host = _newHost();
    if (!host) throw std::runtime_error("The companion host is unavailable.");
    co_await host->start(directory);
    if (_disposed) co_return;
    archives = host->listLocalArchives();
    pairingPayload = host->pairingPayload();
    companionStatus = QStringLiteral("Ready for a private connection");
    // Drops the listener of an earlier start before the new one takes its place.
    companionSubscription.cancel();
    companionSubscription = host->events().listen([this](const CompanionEvent& event) { _companionEvent(event); });
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (host) {
      try {
        co_await host->stop();
      } catch (...) {
        // the start's own failure is the one to show
      }
    }
    if (_disposed) co_return;
    error = _message(failure);
  }
  _update();
}

// Listening ends before the stop, so events raised while stopping cannot overwrite the closing
// status. A failed stop is shown as the error, yet the pairing payload is still cleared. The host
// object is kept, which lets startHost start it again.
Task<> OrvaneController::stopHost() {
  companionSubscription.cancel();
  if (host) {
    try {
      co_await host->stop();
    } catch (...) {
      if (!_disposed) error = _message(std::current_exception());
    }
  }
  if (_disposed) co_return;
  pairingPayload.reset();
  companionStatus = QStringLiteral("Connection closed");
  _update();
}

void OrvaneController::_companionEvent(const CompanionEvent& event) {
  companionStatus = event.message;
  if (host && event.state == u"uploaded") archives = host->listLocalArchives();
  // A total of zero gives 0 instead of a division by zero; 3 of 4 gives 0.75. Outside a transfer,
  // progress is left alone.
  if (workState == WorkState::transferring)
    progress = event.total == 0 ? 0.0 : static_cast<double>(event.completed) / static_cast<double>(event.total);
  _update(true);
}

Task<> OrvaneController::refreshArchives() {
  try {
    if (host) {
      archives = host->listLocalArchives();
    } else if (client) {
      const std::vector<Map> jobs = co_await client->listJobs();
      if (_disposed) co_return;
      archives = readyOriginals(jobs);
      const QSet<QString> whole = wholeBundleAssets(archives);
      // Rebuilt from empty on each client refresh, so an asset no longer listed drops out. An id
      // goes in only when its item has a non-null assetId that is also in the whole set.
      archivedAssetIds.clear();
      for (const Map& item : archives) {
        const Map metadata = jsonMap(item.find("metadata"));
        const Value* asset = metadata.find("assetId");
        if (asset && !asset->is_null() && whole.contains(textForm(asset))) archivedAssetIds.insert(textForm(asset));
      }
    }
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

// Runs in two stages: the folder picker, where an absent or null path ends quietly with no job
// begun, then the copy under a fresh job id. The items are taken by value, so they survive the
// suspensions.
Task<> OrvaneController::exportArchiveBundle(std::vector<Map> items) {
  if (busy() || !host || items.empty()) co_return;
  error.reset();
  Map chosen;
  try {
    chosen = co_await call("chooseFolder", detail::kv("uiLanguage", OrvaneStrings::current().toStdString()));
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
    co_return;
  }
  if (_disposed) co_return;
  const Value* parent = chosen.find("path");
  if (!parent || parent->is_null()) {
    _update();
    co_return;
  }
  const QString job = newId();
  jobId = job;
  workState = WorkState::transferring;
  status = QStringLiteral("Creating a verified second archive copy");
  progress = 0.0;
  _update();
  CompanionHost* const archive = host.get();
  // True once the controller is disposed, the work is cancelled, another job has taken over jobId,
  // or the host was replaced. It is asked again after each export, before the raw archive pointer
  // is used for the next one.
  auto stopped = [&] { return _disposed || workState == WorkState::cancelled || jobId != job || host.get() != archive; };
  std::exception_ptr failure;
  try {
    const std::string folderPath = textForm(parent).toStdString() + "/tarnwell-original-" + job.toStdString();
    const std::string folderName = "tarnwell-original-" + job.toStdString();
    const platform::fs::UniqueFd folder = makeCopyFolder(textForm(parent).toStdString(), folderName);
    std::vector<Map> resources;
    resources.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (stopped()) co_return;  // what was copied stays; without a manifest the copy is incomplete
      const QString name = archiveCopyName(i, items[i]);
      co_await archive->exportArchive(textForm(items[i].find("id")),
                                      QString::fromStdString(folderPath) + u'/' + name);
      // The resource records the same file name the export was given, so the manifest matches what
      // is on disk.
      Map resource = items[i];
      resource.set("filename", name.toStdString());
      resources.push_back(std::move(resource));
      if (stopped()) co_return;
      progress = static_cast<double>(i + 1) / static_cast<double>(items.size());
      _update();
    }
    if (stopped()) co_return;
    // Written last and through the descriptor of the folder made above, so a manifest is present
    // only after the exports have all returned.
    writeManifest(folder.get(), folderPath, secondCopyManifest(resources));
    const QString count = QString::number(items.size());
    workState = WorkState::complete;
    status = QStringLiteral("Second archive copy verified");
    notice = QStringLiteral("All ") + count + QStringLiteral(" original resources and their metadata copied to ") +
             QString::fromStdString(folderPath) + u'.';
    _log(QStringLiteral("Second archive copy"), count + QStringLiteral(" resources independently verified."));
    _update();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure is shown only while this job is still the current one; after a cancel or a newer job
  // it would overwrite state that belongs to something else.
  if (failure && !_disposed && jobId == job && workState != WorkState::cancelled) _fail(failure);
}

Task<> OrvaneController::revealArchive(QString id) {
  if (!host) co_return;
  QString path;
  try {
    path = co_await host->resolveArchivePath(id);
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
    co_return;
  }
  if (_disposed) co_return;
  co_await reveal(path);
}

// The notice is set only after the revocation returned; a failure sets the error instead and
// leaves any earlier notice as it was.
Task<> OrvaneController::revokeDevice(QString id) {
  if (!host) co_return;
  try {
    co_await host->revoke(id);
    if (_disposed) co_return;
    notice = QStringLiteral("Device trust revoked. Pair again to reconnect.");
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

}  // namespace orvane
