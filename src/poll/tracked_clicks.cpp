#include "poll/tracked_clicks.h"

#include <bit>

namespace attendance {

TrackedClicks::ClickId TrackedClicks::id_at(Slot slot) const {
  const std::size_t position = slot & kPositionMask;
  return (slot & kAnsweredBit) != 0 ? ring_[position].id : active_[position].id;
}

std::size_t TrackedClicks::find_slot(ClickId id) const {
  if (index_.empty()) return kNone;
  const std::uint64_t h = hash(id);
  const Slot t = tag(h);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = home(h);; i = (i + 1) & mask) {
    const Slot slot = index_[i];
    if (slot == kEmpty) return kNone;
    if ((slot & kTagMask) == t && id_at(slot) == id) return i;
  }
}

void TrackedClicks::put(ClickId id, Slot ref) {
  if (const std::size_t found = find_slot(id); found != kNone) {
    index_[found] = (index_[found] & kTagMask) | ref;
    return;
  }
  // Grown, the index holds every record in the stores, this one included.
  if (size() * 4 > index_.size() * 3) return grow_index();
  const std::uint64_t h = hash(id);
  const std::size_t mask = index_.size() - 1;
  std::size_t i = home(h);
  while (index_[i] != kEmpty) i = (i + 1) & mask;
  index_[i] = tag(h) | ref;
}

void TrackedClicks::remove_slot(std::size_t slot) {
  // Backward shift: each record after the gap in its run moves into it unless that would put it
  // before its home slot. No tombstones, so the probes stay as short as the load allows.
  const std::size_t mask = index_.size() - 1;
  std::size_t gap = slot;
  for (std::size_t i = (slot + 1) & mask; index_[i] != kEmpty; i = (i + 1) & mask) {
    const std::size_t h = home(hash(id_at(index_[i])));
    // Whether h lies cyclically in (gap, i]: then the record is at or after its home already.
    const bool stays = gap <= i ? (gap < h && h <= i) : (gap < h || h <= i);
    if (stays) continue;
    index_[gap] = index_[i];
    gap = i;
  }
  index_[gap] = kEmpty;
}

void TrackedClicks::grow_index() { reindex(index_.empty() ? kFirstCapacity : index_.size() * 2); }

void TrackedClicks::reindex(std::size_t capacity) {
  index_.assign(capacity, kEmpty);
  shift_ = 64 - std::countr_zero(capacity);
  const auto insert = [&](ClickId id, Slot ref) {
    const std::uint64_t h = hash(id);
    std::size_t i = home(h);
    while (index_[i] != kEmpty) i = (i + 1) & (capacity - 1);
    index_[i] = tag(h) | ref;
  };
  for (std::size_t p = 0; p < active_.size(); ++p) insert(active_[p].id, static_cast<Slot>(p));
  for (std::size_t k = 0; k < ring_count_; ++k) {
    const std::size_t p = ring_at(k);
    insert(ring_[p].id, kAnsweredBit | static_cast<Slot>(p));
  }
}

TrackedClicks::Active* TrackedClicks::find_active(ClickId id) {
  const std::size_t slot = find_slot(id);
  if (slot == kNone || (index_[slot] & kAnsweredBit) != 0) return nullptr;
  return &active_[index_[slot] & kPositionMask];
}

bool TrackedClicks::add(const Active& click) {
  if (active_.size() >= kMaxRecords || contains(click.id)) return false;
  active_.push_back(click);
  put(click.id, static_cast<Slot>(active_.size() - 1));
  return true;
}

void TrackedClicks::erase_active(ClickId id) {
  const std::size_t slot = find_slot(id);
  if (slot == kNone || (index_[slot] & kAnsweredBit) != 0) return;
  const std::size_t position = index_[slot] & kPositionMask;
  remove_slot(slot);
  if (position + 1 != active_.size()) {
    active_[position] = active_.back();
    put(active_[position].id, static_cast<Slot>(position));
  }
  active_.pop_back();
}

void TrackedClicks::answered(ClickId id) {
  const Active* click = find_active(id);
  if (click == nullptr) return;
  const Answered record{id, click->deadline};
  erase_active(id);
  if (ring_count_ == kMaxRecords) pop_oldest();
  if (ring_count_ == ring_.size()) grow_ring();
  // Answers come back about in arrival order, and deadlines follow arrival: a record rarely moves
  // more than a few places from the end.
  std::size_t k = ring_count_;
  for (; k > 0 && ring_[ring_at(k - 1)].deadline > record.deadline; --k) {
    const std::size_t to = ring_at(k);
    ring_[to] = ring_[ring_at(k - 1)];
    put(ring_[to].id, kAnsweredBit | static_cast<Slot>(to));
  }
  const std::size_t at = ring_at(k);
  ring_[at] = record;
  ++ring_count_;
  put(id, kAnsweredBit | static_cast<Slot>(at));
}

void TrackedClicks::grow_ring() {
  std::vector<Answered> grown(ring_.empty() ? kFirstCapacity : ring_.size() * 2);
  for (std::size_t k = 0; k < ring_count_; ++k) grown[k] = ring_[ring_at(k)];
  ring_ = std::move(grown);
  ring_head_ = 0;
  reindex(index_.size());
}

void TrackedClicks::pop_oldest() {
  remove_slot(find_slot(ring_[ring_head_].id));
  ring_head_ = ring_at(1);
  --ring_count_;
}

void TrackedClicks::expire(TimePoint now) {
  while (ring_count_ > 0 && ring_[ring_head_].deadline <= now) pop_oldest();
}

}  // namespace attendance
