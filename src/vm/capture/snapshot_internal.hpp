// What the capture files share among themselves and with the copies into and out of shared
// cells (vm/info/shared_copy.cpp).
#pragma once

#include <utility>

#include "vm/values/managed_objects.hpp"
#include "vm/capture/snapshot.hpp"

namespace tuvo::vm {

// Marks the output as failed with the code.
inline void fail_slot(Slot& out, ErrorCode code) { out = Slot::empty(code); }
// The code carried by a failed output, Ok for a copy (an empty source copies as empty Ok).
inline ErrorCode slot_error(const Slot& s) { return s.is_empty() ? s.empty_code() : ErrorCode::Ok; }

// Counts the nesting of the native copy routines for as long as it lives.
class NativeDepthGuard {
 public:
  explicit NativeDepthGuard(SnapshotContext& ctx) : ctx_(ctx) { ++ctx_.native_depth; }
  ~NativeDepthGuard() { --ctx_.native_depth; }
  NativeDepthGuard(const NativeDepthGuard&) = delete;
  NativeDepthGuard& operator=(const NativeDepthGuard&) = delete;
  bool ok() const { return ctx_.native_depth <= kMaxNativeCopyDepth; }

 private:
  SnapshotContext& ctx_;
};

// Appends an entry to a map being rebuilt (its lock held), keeping the key text as given.
// The keys of a source map are distinct, so no lookup is needed.
[[nodiscard]] inline ErrorCode map_insert_shared_key(MapObject& map, Rc<StringObject> key,
                                                     Slot value) {
  if (map.frozen) return ErrorCode::UnsupportedOperation;
  return map.entries.push(MapEntry{std::move(key), std::move(value)});
}

}  // namespace tuvo::vm
