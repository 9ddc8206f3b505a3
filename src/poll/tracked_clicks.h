// The clicks PollUpdates keeps track of, in flat arrays that a steady click rate reuses: no
// allocation per click once they have grown to the rate, and about 20 bytes per answered click
// (a node-based map costs some 90 once malloc's overhead is counted).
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
// window, so they take 16 bytes each, in a ring sorted by deadline. One open-addressing index
// finds either kind by ID.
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

  // Whether the click is tracked: active, or answered and not expired.
  bool contains(ClickId id) const { return find_slot(id) != kNone; }
  // The active click, or null (unknown, or answered). Valid until the next add or erase.
  Active* find_active(ClickId id);
  // Tracks a new click as active. False, and nothing changes, when it is tracked already or
  // kMaxRecords active clicks are.
  bool add(const Active& click);
  // Stops tracking an active click (dropped unanswered). Unknown or answered IDs are ignored.
  void erase_active(ClickId id);
  // The active click's answer came back: tracked from now on only until its deadline. When
  // kMaxRecords answered clicks are tracked, the one with the soonest deadline is let go early.
  void answered(ClickId id);
  // Lets go of the answered clicks whose deadline is not after `now`.
  void expire(TimePoint now);

  std::size_t size() const { return active_.size() + ring_count_; }
  std::size_t active() const { return active_.size(); }
  // For tests of the bounds: the bytes the arrays hold, in use or not.
  std::size_t capacity_bytes() const {
    return active_.capacity() * sizeof(Active) + ring_.capacity() * sizeof(Answered) + index_.capacity() * sizeof(Slot);
  }

 private:
  struct Answered {
    ClickId id;
    TimePoint deadline;
  };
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
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h >> shift_); }
  ClickId id_at(Slot slot) const;
  // The index slot holding `id`, or kNone.
  std::size_t find_slot(ClickId id) const;
  // The record of `id` is at `ref` (store bit and position) now: points the index there, adding
  // `id` when absent.
  void put(ClickId id, Slot ref);
  void remove_slot(std::size_t slot);
  void grow_index();
  // Indexes every record afresh in `capacity` slots (a power of two).
  void reindex(std::size_t capacity);
  // The ring position `i` places after its oldest record.
  std::size_t ring_at(std::size_t i) const { return (ring_head_ + i) & (ring_.size() - 1); }
  void grow_ring();
  void pop_oldest();

  std::vector<Active> active_;  // unordered: an erasure moves the last record into the gap
  std::vector<Answered> ring_;  // a power of two long; ring_count_ records from ring_head_
  std::size_t ring_head_ = 0;
  std::size_t ring_count_ = 0;
  std::vector<Slot> index_;  // a power of two long, linear probing, at most 3/4 full
  int shift_ = 64;           // 64 - log2(index_.size())
};

}  // namespace attendance
