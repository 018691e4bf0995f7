#pragma once

#include <QHash>
#include <QString>

#include <cstddef>
#include <iterator>
#include <vector>

namespace orvane {

// Finding id to reason for the items a cleanup skipped or only partly
// cleaned, in the order they were reported. A second report of an id keeps
// its place and takes the new reason. Removal leaves a gap that later
// compaction closes, so a cleanup of thousands of items stays linear.
class CleanupIssues {
  struct Slot {
    QString id, reason;
    bool live = true;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = QString;
    using difference_type = std::ptrdiff_t;
    using pointer = const QString*;
    using reference = const QString&;

    const_iterator() = default;
    const QString& key() const { return at_->id; }
    const QString& value() const { return at_->reason; }
    const QString& operator*() const { return at_->reason; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class CleanupIssues;
    using Base = std::vector<Slot>::const_iterator;
    const_iterator(Base at, Base end) : at_(at), end_(end) { skip(); }
    void skip() {
      while (at_ != end_ && !at_->live) ++at_;
    }
    Base at_{}, end_{};
  };

  void insert(const QString& id, const QString& reason) {
    if (const auto found = index_.constFind(id); found != index_.cend()) {
      slots_[*found].reason = reason;
      return;
    }
    index_.insert(id, slots_.size());
    slots_.push_back({id, reason});
  }

  bool remove(const QString& id) {
    const auto found = index_.constFind(id);
    if (found == index_.cend()) return false;
    Slot& slot = slots_[*found];
    slot.live = false;
    slot.id.clear();
    slot.reason.clear();
    index_.erase(found);
    if (slots_.size() > 64 && static_cast<std::size_t>(index_.size()) < slots_.size() / 2) compact();
    return true;
  }

  void clear() {
    slots_.clear();
    index_.clear();
  }

  qsizetype size() const { return index_.size(); }
  bool isEmpty() const { return index_.isEmpty(); }
  bool contains(const QString& id) const { return index_.contains(id); }
  QString value(const QString& id) const {
    const auto found = index_.constFind(id);
    return found == index_.cend() ? QString() : slots_[*found].reason;
  }
  // The reason of the first item reported; empty when there is none.
  QString first() const { return isEmpty() ? QString() : begin().value(); }

  const_iterator begin() const { return {slots_.cbegin(), slots_.cend()}; }
  const_iterator end() const { return {slots_.cend(), slots_.cend()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  // Equal when the same ids carry the same reasons in the same order.
  friend bool operator==(const CleanupIssues& a, const CleanupIssues& b) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || x.value() != y.value()) return false;
    return true;
  }

 private:
  void compact() {
    std::erase_if(slots_, [](const Slot& s) { return !s.live; });
    index_.clear();
    for (std::size_t i = 0; i < slots_.size(); ++i) index_.insert(slots_[i].id, i);
  }

  std::vector<Slot> slots_;
  QHash<QString, std::size_t> index_;
};

}  // namespace orvane
