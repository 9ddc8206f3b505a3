#include "poll/tracked_clicks.h"

#include <algorithm>

namespace attendance {

TrackedClicks::ClickId TrackedClicks::id_at(Slot slot) const {
  const std::size_t position = slot & kPositionMask;
  return (slot & kAnsweredBit) != 0 ? ring_ids_[position] : active_[position].id;
}

std::size_t TrackedClicks::find_slot(ClickId id) const {
  if (index_.empty()) return kNone;
  const std::uint64_t h = hash(id);
  const Slot t = tag(h);
  for (std::size_t i = home(h);; i = next(i)) {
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
  std::size_t i = home(h);
  while (index_[i] != kEmpty) i = next(i);
  index_[i] = tag(h) | ref;
}

void TrackedClicks::remove_slot(std::size_t slot) {
  // Backward shift: each record after the gap in its run moves into it unless that would put it
  // before its home slot. No tombstones, so the probes stay as short as the load allows.
  std::size_t gap = slot;
  for (std::size_t i = next(slot); index_[i] != kEmpty; i = next(i)) {
    const std::size_t h = home(hash(id_at(index_[i])));
    // Whether h lies cyclically in (gap, i]: then the record is at or after its home already.
    const bool stays = gap <= i ? (gap < h && h <= i) : (gap < h || h <= i);
    if (stays) continue;
    index_[gap] = index_[i];
    gap = i;
  }
  index_[gap] = kEmpty;
}

void TrackedClicks::grow_index() { reindex(index_.empty() ? kFirstCapacity : index_.size() + index_.size() / 2); }

void TrackedClicks::reindex(std::size_t capacity) {
  index_.assign(capacity, kEmpty);
  const auto insert = [&](ClickId id, Slot ref) {
    const std::uint64_t h = hash(id);
    std::size_t i = home(h);
    while (index_[i] != kEmpty) i = next(i);
    index_[i] = tag(h) | ref;
  };
  for (std::size_t p = 0; p < active_.size(); ++p) insert(active_[p].id, static_cast<Slot>(p));
  for (std::size_t k = 0; k < ring_count_; ++k) {
    const std::size_t p = ring_at(k);
    insert(ring_ids_[p], kAnsweredBit | static_cast<Slot>(p));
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

void TrackedClicks::answered(ClickId id, TimePoint now) {
  const Active* click = find_active(id);
  if (click == nullptr) return;
  // A deadline already past expires at the next call, as it would at its own; one too far ahead
  // would break the serial comparison.
  const Micros deadline = micros(std::clamp(click->deadline, now, now + kFurthestDeadline));
  latest_ = std::max(latest_, now);
  erase_active(id);
  if (ring_count_ == kMaxRecords) pop_oldest();
  if (ring_count_ == ring_ids_.size()) grow_ring();
  // Answers come back about in arrival order, and deadlines follow arrival: a record rarely moves
  // more than a few places from the end.
  std::size_t k = ring_count_;
  for (; k > 0 && before(deadline, ring_deadlines_[ring_at(k - 1)]); --k) {
    const std::size_t from = ring_at(k - 1);
    const std::size_t to = ring_at(k);
    ring_ids_[to] = ring_ids_[from];
    ring_deadlines_[to] = ring_deadlines_[from];
    put(ring_ids_[to], kAnsweredBit | static_cast<Slot>(to));
  }
  const std::size_t at = ring_at(k);
  ring_ids_[at] = id;
  ring_deadlines_[at] = deadline;
  ++ring_count_;
  put(id, kAnsweredBit | static_cast<Slot>(at));
}

void TrackedClicks::grow_ring() {
  const std::size_t capacity = ring_ids_.empty() ? kFirstCapacity : ring_ids_.size() + ring_ids_.size() / 2;
  std::vector<ClickId> ids(capacity);
  std::vector<Micros> deadlines(capacity);
  for (std::size_t k = 0; k < ring_count_; ++k) {
    ids[k] = ring_ids_[ring_at(k)];
    deadlines[k] = ring_deadlines_[ring_at(k)];
  }
  ring_ids_ = std::move(ids);
  ring_deadlines_ = std::move(deadlines);
  ring_head_ = 0;
  reindex(index_.size());
}

void TrackedClicks::pop_oldest() {
  remove_slot(find_slot(ring_ids_[ring_head_]));
  ring_head_ = ring_at(1);
  --ring_count_;
}

void TrackedClicks::expire(TimePoint now) {
  // After a silence longer than any deadline can lie ahead, every deadline has passed, though
  // the serial comparison could no longer tell.
  if (ring_count_ > 0 && now - latest_ > kFurthestDeadline) {
    while (ring_count_ > 0) pop_oldest();
  }
  latest_ = std::max(latest_, now);
  const Micros at = micros(now);
  while (ring_count_ > 0 && !before(at, ring_deadlines_[ring_head_])) pop_oldest();
}

}  // namespace attendance
