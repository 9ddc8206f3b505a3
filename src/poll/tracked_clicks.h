// The clicks PollUpdates keeps track of, in flat arrays that a steady click rate reuses: no
// allocation per click once they have grown to the rate, and about 18 bytes per answered click
// (a node-based map and a heap cost some 90 once malloc's overhead is counted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discord/types.h"

namespace attendance {

// Two kinds of click: active ones (waiting for room, or with an answer in flight), which the
// poll's bookkeeping needs, and answered ones, kept only until their deadline so that a second
// delivery is not answered again. Active clicks are few (bounded by the answers that can be in
// flight and the clicks waiting for room); answered ones come to the click rate times Discord's
// window, so they take 12 bytes each, in a ring sorted by deadline: the ID, and the deadline in
// microseconds modulo 2^32, compared as serial numbers. A deadline is taken as at most
// kFurthestDeadline ahead (Discord's windows are 3 s, an interaction token lasts 15 minutes).
// One open-addressing index finds either kind by ID.
//
// Not thread-safe: one thread owns it.
class TrackedClicks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ClickId = std::uint64_t;

  struct Active {
    ClickId id = 0;
    discord::Snowflake message_id = 0;
    TimePoint deadline{};
    std::uint64_t batch = 0;  // the batch it was sent with; 0: answered on its own
    bool in_flight = false;   // false: waiting for room
  };

  // Most records either kind can hold (positions below 2^22 leave a slot's 23 bits of position
  // short of kEmpty's): tens of thousands are in use at the fastest click rates seen, and
  // millions of waiting clicks would be gigabytes of text.
  static constexpr std::size_t kMaxRecords = std::size_t{1} << 22;
  // Half the range of a deadline's 32 bits of microseconds, so that serial comparison holds.
  static constexpr std::chrono::minutes kFurthestDeadline{30};

  // Whether the click is tracked: active, or answered and not expired.
  bool contains(ClickId id) const { return find_slot(id) != kNone; }
  // The active click, or null (unknown, or answered). Valid until the next add or erase.
  Active* find_active(ClickId id);
  // Tracks a new click as active. False, and nothing changes, when it is tracked already or
  // kMaxRecords active clicks are.
  bool add(const Active& click);
  // Stops tracking an active click (dropped unanswered). Unknown or answered IDs are ignored.
  void erase_active(ClickId id);
  // The active click's answer came back at `now`: tracked from now on only until its deadline.
  // When kMaxRecords answered clicks are tracked, the one with the soonest deadline is let go
  // early.
  void answered(ClickId id, TimePoint now);
  // Lets go of the answered clicks whose deadline is not after `now`.
  void expire(TimePoint now);

  std::size_t size() const { return active_.size() + ring_count_; }
  std::size_t active() const { return active_.size(); }
  // For tests of the bounds: the bytes the arrays hold, in use or not.
  std::size_t capacity_bytes() const {
    return active_.capacity() * sizeof(Active) + ring_ids_.capacity() * sizeof(ClickId) +
           ring_deadlines_.capacity() * sizeof(Micros) + index_.capacity() * sizeof(Slot);
  }

 private:
  // A deadline in microseconds of the steady clock, modulo 2^32.
  using Micros = std::uint32_t;
  static Micros micros(TimePoint t) {
    return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
  }
  // Whether `a` is before `b`: both lie within kFurthestDeadline of the clock.
  static bool before(Micros a, Micros b) { return static_cast<std::int32_t>(a - b) < 0; }
  // An index slot: an 8-bit tag from the ID's hash (most probes end without a look at a record),
  // which store the record is in, and its position there.
  using Slot = std::uint32_t;
  static constexpr Slot kEmpty = 0xFFFFFFFFU;
  static constexpr Slot kAnsweredBit = Slot{1} << 23;
  static constexpr Slot kPositionMask = kAnsweredBit - 1;
  static constexpr Slot kTagMask = 0xFF000000U;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kFirstCapacity = 64;

  static std::uint64_t hash(ClickId id) { return id * 0x9E3779B97F4A7C15ULL; }
  static Slot tag(std::uint64_t h) { return static_cast<Slot>(h & 0xFF) << 24; }
  // The hash's top 32 bits scaled to the index's length, which need not be a power of two.
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(((h >> 32) * index_.size()) >> 32); }
  std::size_t next(std::size_t slot) const { return slot + 1 == index_.size() ? 0 : slot + 1; }
  ClickId id_at(Slot slot) const;
  // The index slot holding `id`, or kNone.
  std::size_t find_slot(ClickId id) const;
  // The record of `id` is at `ref` (store bit and position) now: points the index there, adding
  // `id` when absent.
  void put(ClickId id, Slot ref);
  void remove_slot(std::size_t slot);
  void grow_index();
  // Indexes every record afresh in `capacity` slots.
  void reindex(std::size_t capacity);
  // The ring position `i` places after its oldest record.
  std::size_t ring_at(std::size_t i) const {
    const std::size_t at = ring_head_ + i;
    return at >= ring_ids_.size() ? at - ring_ids_.size() : at;
  }
  void grow_ring();
  void pop_oldest();

  std::vector<Active> active_;  // unordered: an erasure moves the last record into the gap
  // The answered clicks, ring_count_ of them from ring_head_ on, by deadline. Each array grows
  // by half when full: a power of two would leave up to half of it unused at any click rate.
  std::vector<ClickId> ring_ids_;
  std::vector<Micros> ring_deadlines_;
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::vector<Slot> index_;  // linear probing, at most 3/4 full
  // The latest `now` given: every deadline in the ring lies at most kFurthestDeadline after it.
  TimePoint latest_{};
};

}  // namespace attendance
