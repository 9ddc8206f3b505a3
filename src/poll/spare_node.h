// The node of an unordered map's last erased entry, kept for its next insertion.
#pragma once

#include <utility>

namespace attendance {

// A map whose entries come and go once per click would otherwise allocate and free a node on
// every click. Use it for every insertion and erasure of the map it serves; the map's own find,
// size and iteration are unchanged. Not thread-safe, like the maps it serves.
template <class Map>
class SpareNode {
 public:
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;

  // As map.emplace(key, value): nothing changes when the key is there.
  std::pair<typename Map::iterator, bool> emplace(Map& map, const Key& key, Value value) {
    if (const auto it = map.find(key); it != map.end()) return {it, false};
    if (node_.empty()) return map.emplace(key, std::move(value));
    node_.key() = key;
    node_.mapped() = std::move(value);
    const auto inserted = map.insert(std::move(node_));
    return {inserted.position, inserted.inserted};
  }
  // As map[key] = value.
  void assign(Map& map, const Key& key, Value value) {
    auto [it, inserted] = emplace(map, key, Value{});
    it->second = std::move(value);
  }
  // As map.erase(it); the value is destroyed now, only the node is kept.
  void erase(Map& map, typename Map::iterator it) {
    node_ = map.extract(it);
    node_.mapped() = Value{};
  }
  // As map.erase(key).
  void erase(Map& map, const Key& key) {
    if (const auto it = map.find(key); it != map.end()) erase(map, it);
  }

 private:
  typename Map::node_type node_;
};

}  // namespace attendance
