// Value and slot basics: the shared-block helpers, kind names and kind indices, and the
// collector's view of a slot.
#include "vm/values/value.hpp"

#include <array>
#include <cstdlib>
#include <vector>


namespace tuvo::vm {

namespace {
// Objects whose last reference went while another object was being destroyed on this thread.
// Destroying them after the outer one, instead of from inside it, keeps the thread's stack
// flat however deeply values nest (an array in an array in an array ...).
// `t_pending_count` mirrors the list's length in plain data, so that the common case (nothing
// deferred) reads no object whose construction the thread must check first.
thread_local bool t_destroying = false;
thread_local std::size_t t_pending_count = 0;
thread_local std::vector<RcHeader*> t_pending;

// The payload ends first, then the weak reference that the strong handles held jointly is given
// back. The reverse order could free the block while the destructor is still running in it.
// Outstanding weak handles keep the block allocated after this returns.
void destroy_now(RcHeader* h) noexcept {
  h->destroy(h);
  rc_weak_release(h);
}

// Being noexcept, this ends the process if the list cannot grow.
[[gnu::noinline]] void defer_destroy(RcHeader* h) noexcept {
  t_pending.push_back(h);
  t_pending_count = t_pending.size();
}

[[gnu::noinline]] void destroy_deferred() noexcept {
  // Each entry leaves the list before it is destroyed, because its destructor may append to the
  // same list. With A holding B holding C, ending A queues B, and ending B here queues C for the
  // next turn, so the destructors never nest.
  while (!t_pending.empty()) {
    RcHeader* next = t_pending.back();
    t_pending.pop_back();
    t_pending_count = t_pending.size();
    destroy_now(next);
  }
}
}  // namespace

void rc_destroy_slow(RcHeader* h) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);
  if (t_destroying) {
    defer_destroy(h);
    return;
  }
  // The flag stays set until the list is drained; clearing it earlier would let releases made by
  // deferred objects recurse again.
  t_destroying = true;
  destroy_now(h);
  if (t_pending_count != 0) destroy_deferred();
  t_destroying = false;
}

void rc_deallocate_slow(RcHeader* h) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);
  h->deallocate(h);
}

bool rc_try_upgrade(RcHeader* h) noexcept {
  uint64_t n = h->strong.load(std::memory_order_relaxed);
  // A plain increment could turn 0 into 1 and revive a destroyed payload. A failed exchange
  // reloads `n`, so zero is tested again before every attempt.
  while (n != 0) {
    if (n > static_cast<uint64_t>(INT64_MAX)) __builtin_trap();
    if (h->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Success only moves the count from 1 to 0: neither `destroy` nor the release of the joint weak
// reference runs here, so both remain for the caller.
bool rc_try_take_unique(RcHeader* h) noexcept {
  uint64_t one = 1;
  return h->strong.compare_exchange_strong(one, 0, std::memory_order_acquire,
                                           std::memory_order_relaxed);
}

namespace {

// The record is a length followed by plain bytes, so nothing needs ending, but `destroy_now` calls
// this pointer unconditionally and it must not be null.
void string_destroy(RcHeader*) noexcept {}
// The aligned delete has to match the aligned new in `arc_str_from`.
void string_free(RcHeader* h) noexcept {
  ::operator delete(static_cast<void*>(h), std::align_val_t(16));
}

// Indexed by variant number, so the order must follow `Variant`; a missing entry would compile as
// an empty name.
constexpr std::string_view kVariantNames[kVariantCount] = {
    "null",         "number",
    "bool",         "string",
    "state",        "distribution",
    "sample",       "joint_state",
    "kernel",       "network",
    "array",        "function",
    "task",         "state_dist",
    "map",          "possibility",
    "paths",        "shared_capability",
    "adt",          "tensor",
    "nqubit_state", "povm",
    "channel",      "observable",
    "lazy",         "generator",
    "future",       "set",
    "regex",        "optimizer",
    "training_result", "inference_algorithm",
    "posterior",    "dataset",
    "value",        "class",
};

// Also indexed by variant number, but the kinds are numbered differently: `Array` is variant 10
// and kind 8, `Future` variant 26 and kind 30.
constexpr ValueKind kVariantKinds[kVariantCount] = {
    ValueKind::Null,         ValueKind::Number,
    ValueKind::Bool,         ValueKind::String,
    ValueKind::State,        ValueKind::Distribution,
    ValueKind::Sample,       ValueKind::JointState,
    ValueKind::Kernel,       ValueKind::Network,
    ValueKind::Array,        ValueKind::Function,
    ValueKind::Task,         ValueKind::StateDist,
    ValueKind::Map,          ValueKind::Possibility,
    ValueKind::Paths,        ValueKind::SharedCapability,
    ValueKind::Adt,          ValueKind::Tensor,
    ValueKind::NqubitState,  ValueKind::Povm,
    ValueKind::Channel,      ValueKind::Observable,
    ValueKind::Lazy,         ValueKind::Generator,
    ValueKind::Future,       ValueKind::Set,
    ValueKind::Regex,        ValueKind::Optimizer,
    ValueKind::TrainingResult, ValueKind::InferenceAlgorithm,
    ValueKind::Posterior,    ValueKind::Dataset,
    ValueKind::ValueObject,  ValueKind::Class,
};

}  // namespace

Rc<StringObject> arc_str_from(std::string_view bytes) {
  // For "abc" this is 32 + 8 + 3 + 1 = 44 bytes, with the text starting at offset 40.
  const size_t size = kRcPayloadOffset + sizeof(StringObject) + bytes.size() + 1;
  void* mem = ::operator new(size, std::align_val_t(16));
  auto* h = static_cast<RcHeader*>(mem);
  ::new (static_cast<void*>(h)) RcHeader{{1}, {1}, &string_destroy, &string_free};
  auto* s = ::new (static_cast<void*>(rc_payload<std::byte>(h))) StringObject{bytes.size()};
  char* out = const_cast<char*>(s->data());
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return Rc<StringObject>::adopt(h);
}

std::string_view variant_name(Variant v) noexcept {
  auto i = static_cast<uint32_t>(v);
  // The empty-slot tag 255 lies past the table and gets its own name.
  return i < kVariantCount ? kVariantNames[i] : std::string_view("empty");
}

std::string_view type_of_value(const Value& v) noexcept {
  if (possibility_has_weights(v)) return "distribution";
  return variant_name(v.variant());
}

std::string_view type_of_host_name(const Value& v) noexcept {
  if (v.is(Variant::Paths)) return "path_set";
  return variant_name(v.variant());
}

ValueKind value_kind(const Value& v) noexcept {
  // Weights are tested first because the table knows only the variant and would answer
  // `Possibility`.
  if (possibility_has_weights(v)) return ValueKind::Distribution;
  auto i = static_cast<uint32_t>(v.variant());
  // An empty-slot marker yields `Null` too, so this result cannot tell it from a real null.
  return i < kVariantCount ? kVariantKinds[i] : ValueKind::Null;
}

}  // namespace tuvo::vm
