// What the collector asks of the kinds whose records live above it: probabilistic values,
// information, claims and planned effects, training results, posteriors, dataset plans,
// generators and futures.
//
// The collector's own files know only the core records (arrays, maps, sets, ADTs, value
// objects, class instances). For every other kind it asks how to trace its edges and how to
// break a cycle through it (registration asks its bytes and references: see
// values/collector_records.hpp). These are declared here and defined in
// vm/kinds/collector_kinds.cpp, the one file that sees those records, so a change to a
// payload's record rebuilds no file of the collector. The tracing helpers below are what
// both sides share.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/error_code.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/values/managed_ref.hpp"
#include "vm/values/value.hpp"

namespace tuvo::vm {

// Traces an object of a kind the collector's own switch leaves to this one.
CollectorOutcome trace_payload_node(CollectorArrays& g, const ManagedRef& ref,
                                    const CollectorBudget& budget);
// Clears what such an object holds: 0 more to do, 1 done, 2 its lock is held.
int break_payload_cycle(CollectorNode& node, uint64_t budget);

// ---- Shared by the collector and the kinds file ----------------------------------------------

template <class T>
T& payload(const RcAny& object) noexcept {
  return *rc_payload<T>(object.header());
}

// Interns a reference with weight 1 and appends its edge.
[[nodiscard]] ErrorCode intern_edge(CollectorArrays& g, ManagedRef ref,
                                    const CollectorBudget& budget);
// The elements of a packed array hold no references and no links: tracing one is its unit
// of work and nothing more, as for a slot of a number.
[[nodiscard]] ErrorCode trace_packed(CollectorArrays& g, uint64_t count,
                                     const CollectorBudget& budget);

// Interns a link to another record, when set, as an edge.
template <class T>
ErrorCode intern_link(CollectorArrays& g, CollectorNodeKind kind, const Rc<T>& link,
                      const CollectorBudget& budget) {
  if (!link) return ErrorCode::Ok;
  return intern_edge(g, ManagedRef{kind, RcAny(link)}, budget);
}

// Traces every slot of a range.
template <class Range>
ErrorCode trace_slots(CollectorArrays& g, const Range& slots, const CollectorBudget& budget) {
  for (const Slot& s : slots) {
    if (ErrorCode e = trace_slot(g, s, budget); e != ErrorCode::Ok) return e;
  }
  return ErrorCode::Ok;
}

inline CollectorOutcome collector_done(ErrorCode e) {
  if (e != ErrorCode::Ok) return {false, e};
  return {true, ErrorCode::Ok};
}
// Not completed: the object's lock is held; the graph tries it again later.
inline constexpr CollectorOutcome kCollectorBusy{false, ErrorCode::Ok};

// Drops elements from the end of a list of slots until `budget` are gone (all-ones: all),
// in index order; true when the list is empty afterwards.
template <class List, class Drop>
bool shorten(List& list, uint64_t budget, Drop drop) {
  const uint64_t len = list.size();
  const uint64_t keep = budget >= len ? 0 : len - budget;
  for (uint64_t i = keep; i < len; ++i) drop(list[i]);
  if constexpr (requires { list.truncate(keep); }) {
    list.truncate(keep);
  } else {
    list.resize(keep);
  }
  return keep == 0;
}

// Breaks a cycle through a locked record's list of slots: 0 more to do, 1 done, 2 busy.
template <class T>
int break_slot_list(T& obj, std::vector<Slot>& list, uint64_t budget) {
  auto g = obj.lock.try_lock();
  if (!g) return 2;
  return shorten(list, budget, [](Slot& s) { drop_slot(s); }) ? 1 : 0;
}

}  // namespace tuvo::vm
