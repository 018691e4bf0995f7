/*
 * Stands in for the companion side so that page tests run without a network or files. The
 * coroutine bodies have no co_await, so once run they finish in one go. Tests fill the public
 * storage, devices and archives fields before a page asks for them, and read the recorded ids,
 * directory and start count afterwards.
 */
#pragma once
// A scripted companion host for the page tests: it records what the pages
// ask of it and answers with a fixed pairing code.

#include <map>
#include <vector>

#include "orvane_core/companion.hpp"

namespace orvane::testing {

inline const QString kPayload = QStringLiteral(
    "orvane://pair?v=1&host=192.168.1.20&port=52341&key=q2V7dW5Yc1lLbE1wNjRHeHVVR0t0cDhCSm9xV0xzQ0E&token=Zk9uXzN0RmJ2cUVz");

class PageHost final : public CompanionHost {
 public:
  bool running() const override { return running_; }
  std::map<QString, Map> deviceStorage() const override { return storage; }
  // Handed out by reference, so a test can send events through the object the pages listen to.
  platform::ui::Broadcast<CompanionEvent>& events() override { return events_; }
  platform::ui::Task<> exportArchive(QString itemId, QString) override {
    exported.push_back(itemId);
    co_return;
  }
  std::vector<Map> listLocalArchives() override { return archives; }
  platform::ui::Task<> openArchive(QString) override { co_return; }
  QString pairingPayload() const override { return kPayload; }
  void reportProgress(const QString&, const QString&, double) override {}
  // The path is built from the id alone: "a1" gives "/archive/a1".
  platform::ui::Task<QString> resolveArchivePath(QString itemId) override {
    resolved.push_back(itemId);
    co_return QStringLiteral("/archive/") + itemId;
  }
  platform::ui::Task<> revoke(QString deviceId) override {
    revoked.push_back(deviceId);
    co_return;
  }
  platform::ui::Task<> start(QString directory) override {
    startedIn = directory;
    // Counts repeated calls too, even while running_ is already true.
    ++starts;
    running_ = true;
    co_return;
  }
  platform::ui::Task<> stop() override {
    running_ = false;
    co_return;
  }
  QStringList trustedDevices() const override { return devices; }

  std::vector<Map> archives;
  std::map<QString, Map> storage;
  QStringList devices;
  std::vector<QString> exported, resolved, revoked;
  QString startedIn;
  int starts = 0;

 private:
  bool running_ = false;
  platform::ui::Broadcast<CompanionEvent> events_;
};

}  // namespace orvane::testing
