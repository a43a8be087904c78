// Value and Slot: what a register, a container element, a map entry and a host-call argument
// hold.
//
// A `Value` is a 40-byte record: a one-byte variant tag, a 32-bit side word and a 32-byte
// payload area. Everything small is held inline and copied as plain bits: numbers, booleans,
// the two-level `state` (p, d_re, d_im), the two-outcome `distribution`, samples, function
// indices and lazy sequences. Everything else is one pointer to a shared payload block whose
// header carries an intrusive atomic strong count (see managed_ref.hpp). Copying a value is
// therefore a 40-byte copy plus at most one atomic increment, never an allocation, and
// dropping it at most one atomic decrement; numbers and booleans touch no count at all. The
// collector reads the same counts it compares with the references it finds in its graph.
//
// We chose a hand-made tagged union over `std::variant` of owning types: the copy and drop
// paths are one table lookup on the tag instead of a visit, the record stays small enough
// that a slot (four side-data links and a value) is 72 bytes, and the payload types need not
// be complete where values are only moved around (the instruction loop sees none of them).
//
// The optional metadata of a state (timestamp, source, weight, confidence) is rare; it lives
// in a small immutable shared record that the state points to, so plain states stay inline
// and metadata-carrying copies share one record. Byte accounting charges the fixed sizes the
// heap rules name (72 bytes per value, 104 per slot), which are larger than the inline sizes.
//
// A `Slot` is a register: the value's derivation, its information record, its claim record
// and its planned effect (each an optional shared link), then the value. The empty slot, a
// distinct tag that may carry an `ErrorCode`, stands for "no slot" (an unwritten field, the
// end of an enumeration, a failed `SlotResult`).
//
// Arrays, maps, sets and class instances are changed in place under their own locks, so a
// write through one copy of such a value is seen through every copy.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/error_code.hpp"
#include "vm/values/managed_ref.hpp"

namespace tuvo::vm {

// The 36 variants, in their fixed order (the order is the variant index).
enum class Variant : uint8_t {
  Null = 0,
  Number = 1,
  Bool = 2,
  String = 3,
  State = 4,
  Distribution = 5,
  Sample = 6,
  JointState = 7,
  Kernel = 8,
  Network = 9,
  Array = 10,
  Function = 11,
  Task = 12,
  StateDist = 13,
  Map = 14,
  Possibility = 15,
  Paths = 16,
  SharedCapability = 17,
  Adt = 18,
  Tensor = 19,
  NqubitState = 20,
  Povm = 21,
  Channel = 22,
  Observable = 23,
  Lazy = 24,
  Generator = 25,
  Future = 26,
  Set = 27,
  Regex = 28,
  Optimizer = 29,
  TrainingResult = 30,
  InferenceAlgorithm = 31,
  Posterior = 32,
  Dataset = 33,
  ValueObject = 34,
  Class = 35,
};
inline constexpr uint32_t kVariantCount = 36;

// What the machine's operations ask of a kind, in one table instead of a switch per use.
struct VariantTraits {
  // Shown element by element, with cycle detection (arrays, maps, sets, joint states,
  // possibilities, paths, ADTs); every other kind has a display of its own.
  bool shown_by_element = false;
  // Holds values that the isolation check before a value leaves the machine must visit:
  // the kinds shown by element, plus value objects and class instances.
  bool holds_checked_values = false;
  // Refers to objects the collector traces, so a callback result of this kind is
  // registered with the machine's collector.
  bool collector_traced = false;
  // Refused (22) by strict equality.
  bool refused_by_strict_equality = false;
};

namespace variant_traits_detail {
constexpr std::array<VariantTraits, kVariantCount> build() {
  std::array<VariantTraits, kVariantCount> t{};
  auto at = [&](Variant v) -> VariantTraits& { return t[static_cast<uint8_t>(v)]; };
  for (Variant v : {Variant::Array, Variant::Map, Variant::Set, Variant::JointState,
                    Variant::Possibility, Variant::Paths, Variant::Adt}) {
    at(v).shown_by_element = true;
    at(v).holds_checked_values = true;
  }
  at(Variant::ValueObject).holds_checked_values = true;
  at(Variant::Class).holds_checked_values = true;
  for (Variant v : {Variant::JointState, Variant::Kernel, Variant::Network, Variant::Array,
                    Variant::Task, Variant::StateDist, Variant::Map, Variant::Possibility,
                    Variant::Paths, Variant::Adt, Variant::Generator, Variant::Future,
                    Variant::Set, Variant::TrainingResult, Variant::Posterior, Variant::Dataset,
                    Variant::ValueObject, Variant::Class}) {
    at(v).collector_traced = true;
  }
  for (Variant v : {Variant::Map, Variant::SharedCapability, Variant::JointState,
                    Variant::StateDist, Variant::Possibility, Variant::Paths, Variant::Kernel,
                    Variant::Network}) {
    at(v).refused_by_strict_equality = true;
  }
  return t;
}
inline constexpr std::array<VariantTraits, kVariantCount> kTable = build();
}  // namespace variant_traits_detail

constexpr const VariantTraits& variant_traits(Variant v) {
  return variant_traits_detail::kTable[static_cast<uint8_t>(v)];
}

// The kind index used by the probabilistic and information code; it has an order of its own.
enum class ValueKind : uint8_t {
  Null = 0,
  Number = 1,
  Bool = 2,
  String = 3,
  State = 4,
  Distribution = 5,  // also a possibility with weights
  Sample = 6,
  JointState = 7,
  Array = 8,
  Function = 9,
  Task = 10,
  StateDist = 11,
  Map = 12,
  Possibility = 13,  // a possibility without weights
  Paths = 14,
  SharedCapability = 15,
  Adt = 16,
  Tensor = 17,
  NqubitState = 18,
  Povm = 19,
  Channel = 20,
  Observable = 21,
  Lazy = 22,
  Generator = 23,
  Set = 24,
  Regex = 25,
  Optimizer = 26,
  TrainingResult = 27,
  InferenceAlgorithm = 28,
  Posterior = 29,
  Future = 30,
  Dataset = 31,
  Kernel = 32,
  Network = 33,
  ValueObject = 34,
  Class = 35,
};

// The collector's code for each kind of managed object a slot can reach.
enum class CollectorNodeKind : uint64_t {
  ClassInstance = 1,
  ArenaEntry = 2,  // held only by a machine's class arena, never by a slot
  Array = 3,
  Map = 4,
  Set = 5,
  JointState = 6,
  Kernel = 7,
  Network = 8,
  Possibility = 9,
  Paths = 10,
  Adt = 11,
  ValueObject = 12,
  Generator = 13,
  Future = 14,
  TrainingResult = 15,
  Posterior = 16,
  Dataset = 17,
  InformationRecord = 18,
  ClaimRecord = 19,
  PlannedEffect = 20,
  Task = 21,
  StateDist = 22,
  Derivation = 23,
  None = ~uint64_t{0},
};

// Shared payloads. Each is defined by the subsystem that owns the kind; values only hold
// references to them.
struct StringObject;
struct JointState;
struct Kernel;
struct Network;
struct SharedArray;
struct TaskHandle;
struct StateDist;
struct SharedMap;
struct Possibility;
struct PathSet;
struct SharedCapability;
struct AdtObject;
struct Tensor;
struct NqubitState;
struct Povm;
struct Channel;
struct Observable;
struct GeneratorObject;
struct FutureRecord;
struct SharedSet;
struct RegexProgram;
struct Optimizer;
struct TrainingResult;
struct InferenceAlgorithm;
struct Posterior;
struct DatasetPlan;
struct ValueObject;
struct ClassHandle;
// Side-data records of a slot.
struct Derivation;
struct InformationRecord;
struct ClaimRecord;
struct PlannedEffect;

// Immutable text with its byte length. The bytes follow the record in the same block and are
// followed by a NUL (not counted in `length`).
struct StringObject {
  uint64_t length;
  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const noexcept { return {data(), static_cast<size_t>(length)}; }
};
// A shared string that is charged to no heap (fixed texts such as names of element types).
Rc<StringObject> arc_str_from(std::string_view bytes);

template <Variant V>
struct VariantPayload;
#define TUVO_VARIANT_PAYLOAD(V, T) \
  template <>                      \
  struct VariantPayload<Variant::V> { using type = T; };
TUVO_VARIANT_PAYLOAD(String, StringObject)
TUVO_VARIANT_PAYLOAD(JointState, JointState)
TUVO_VARIANT_PAYLOAD(Kernel, Kernel)
TUVO_VARIANT_PAYLOAD(Network, Network)
TUVO_VARIANT_PAYLOAD(Array, SharedArray)
TUVO_VARIANT_PAYLOAD(Task, TaskHandle)
TUVO_VARIANT_PAYLOAD(StateDist, StateDist)
TUVO_VARIANT_PAYLOAD(Map, SharedMap)
TUVO_VARIANT_PAYLOAD(Possibility, Possibility)
TUVO_VARIANT_PAYLOAD(Paths, PathSet)
TUVO_VARIANT_PAYLOAD(SharedCapability, SharedCapability)
TUVO_VARIANT_PAYLOAD(Adt, AdtObject)
TUVO_VARIANT_PAYLOAD(Tensor, Tensor)
TUVO_VARIANT_PAYLOAD(NqubitState, NqubitState)
TUVO_VARIANT_PAYLOAD(Povm, Povm)
TUVO_VARIANT_PAYLOAD(Channel, Channel)
TUVO_VARIANT_PAYLOAD(Observable, Observable)
TUVO_VARIANT_PAYLOAD(Generator, GeneratorObject)
TUVO_VARIANT_PAYLOAD(Future, FutureRecord)
TUVO_VARIANT_PAYLOAD(Set, SharedSet)
TUVO_VARIANT_PAYLOAD(Regex, RegexProgram)
TUVO_VARIANT_PAYLOAD(Optimizer, Optimizer)
TUVO_VARIANT_PAYLOAD(TrainingResult, TrainingResult)
TUVO_VARIANT_PAYLOAD(InferenceAlgorithm, InferenceAlgorithm)
TUVO_VARIANT_PAYLOAD(Posterior, Posterior)
TUVO_VARIANT_PAYLOAD(Dataset, DatasetPlan)
TUVO_VARIANT_PAYLOAD(ValueObject, ValueObject)
TUVO_VARIANT_PAYLOAD(Class, ClassHandle)
#undef TUVO_VARIANT_PAYLOAD
template <Variant V>
using payload_t = typename VariantPayload<V>::type;

// The payload of `state`: probability of outcome 1 and the coherence.
struct BinaryState {
  double p = 0;
  double d_re = 0;
  double d_im = 0;
};

// The optional metadata components of a state, numbered 0 to 3. Shared and never changed:
// setting a component makes a new record.
struct StateMetadata {
  enum : uint8_t { kTimestamp = 1, kSource = 2, kWeight = 4, kConfidence = 8 };
  uint8_t present = 0;  // bit i set: component i is present
  double timestamp = 0;
  Rc<StringObject> source;
  double weight = 0;
  double confidence = 0;
};

// The inline payload of `lazy`.
struct LazySpec {
  uint64_t bound = 0;
  uint32_t function = 0;
};

namespace detail {
// Per raw tag: 1 = the payload area holds a shared header pointer, 2 = a state (whose
// metadata pointer may be set), 0 = plain bits (and the empty-slot tag).
constexpr std::array<uint8_t, 256> make_tag_flags() {
  std::array<uint8_t, 256> f{};
  for (uint32_t t = 0; t < kVariantCount; ++t) {
    switch (static_cast<Variant>(t)) {
      case Variant::Null:
      case Variant::Number:
      case Variant::Bool:
      case Variant::Distribution:
      case Variant::Sample:
      case Variant::Function:
      case Variant::Lazy:
        break;
      case Variant::State:
        f[t] = 2;
        break;
      default:
        f[t] = 1;
        break;
    }
  }
  return f;
}
inline constexpr std::array<uint8_t, 256> kTagFlags = make_tag_flags();
}  // namespace detail

inline constexpr uint8_t kEmptySlotTag = 255;

class Value {
 public:
  Value() noexcept { u_.bits[0] = u_.bits[1] = u_.bits[2] = u_.bits[3] = 0; }
  Value(const Value& o) noexcept : tag_(o.tag_), aux_(o.aux_), u_(o.u_) { retain(); }
  Value(Value&& o) noexcept : tag_(o.tag_), aux_(o.aux_), u_(o.u_) { o.set_null_bits(); }
  Value& operator=(const Value& o) noexcept {
    Value tmp(o);
    swap(tmp);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  void swap(Value& o) noexcept {
    std::swap(tag_, o.tag_);
    std::swap(aux_, o.aux_);
    std::swap(u_, o.u_);
  }
  ~Value() { release(); }

  // Inline constructors.
  static Value null() noexcept { return Value(); }
  static Value number(double d) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Number);
    v.u_.num = d;
    return v;
  }
  static Value boolean(bool b) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Bool);
    v.u_.boolean = b;
    return v;
  }
  static Value state(BinaryState s, Rc<StateMetadata> meta = {}) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::State);
    v.u_.state.p = s.p;
    v.u_.state.d_re = s.d_re;
    v.u_.state.d_im = s.d_im;
    v.u_.state.meta = meta.release();
    return v;
  }
  static Value distribution(double p0, double p1) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Distribution);
    v.u_.dist.p0 = p0;
    v.u_.dist.p1 = p1;
    return v;
  }
  static Value sample(int32_t outcome) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Sample);
    v.aux_ = static_cast<uint32_t>(outcome);
    return v;
  }
  static Value function(uint32_t index) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Function);
    v.aux_ = index;
    return v;
  }
  static Value lazy(uint64_t bound, uint32_t function) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(Variant::Lazy);
    v.aux_ = function;
    v.u_.bound = bound;
    return v;
  }
  static Value string(Rc<StringObject> s) noexcept { return shared<Variant::String>(std::move(s)); }

  // A shared variant over its payload; the reference moves in (it must not be null).
  template <Variant V>
  static Value shared(Rc<payload_t<V>> obj) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(V);
    v.u_.ptr = obj.release();
    return v;
  }
  // Type-erased form of `shared`, for code that already knows the payload matches.
  static Value shared_raw(Variant variant, RcAny obj) noexcept {
    Value v;
    v.tag_ = static_cast<uint8_t>(variant);
    v.u_.ptr = obj.release();
    return v;
  }

  Variant variant() const noexcept { return static_cast<Variant>(tag_); }
  uint8_t raw_tag() const noexcept { return tag_; }
  bool is(Variant v) const noexcept { return tag_ == static_cast<uint8_t>(v); }
  bool is_null() const noexcept { return is(Variant::Null); }
  bool is_number() const noexcept { return is(Variant::Number); }
  bool is_bool() const noexcept { return is(Variant::Bool); }
  bool is_string() const noexcept { return is(Variant::String); }
  // Whether the value holds a shared payload (string and every shared variant).
  bool is_shared() const noexcept { return (detail::kTagFlags[tag_] & 1) != 0; }

  // Inline payloads; each is valid only for its variant.
  double as_number() const noexcept { return u_.num; }
  bool as_bool() const noexcept { return u_.boolean; }
  BinaryState as_state() const noexcept { return {u_.state.p, u_.state.d_re, u_.state.d_im}; }
  const StateMetadata* state_metadata() const noexcept {
    return u_.state.meta ? rc_payload<StateMetadata>(u_.state.meta) : nullptr;
  }
  Rc<StateMetadata> share_state_metadata() const noexcept {
    return Rc<StateMetadata>::share(u_.state.meta);
  }
  double distribution_p0() const noexcept { return u_.dist.p0; }
  double distribution_p1() const noexcept { return u_.dist.p1; }
  int32_t as_sample() const noexcept { return static_cast<int32_t>(aux_); }
  uint32_t as_function() const noexcept { return aux_; }
  LazySpec as_lazy() const noexcept { return {u_.bound, aux_}; }

  // Shared payloads.
  const StringObject* as_string() const noexcept { return rc_payload<StringObject>(u_.ptr); }
  std::string_view string_view() const noexcept { return as_string()->view(); }
  template <Variant V>
  payload_t<V>* get() const noexcept {
    return rc_payload<payload_t<V>>(u_.ptr);
  }
  // A new strong reference to the payload of a shared variant.
  template <Variant V>
  Rc<payload_t<V>> share() const noexcept {
    return Rc<payload_t<V>>::share(u_.ptr);
  }
  RcAny share_any() const noexcept { return is_shared() ? RcAny::share(u_.ptr) : RcAny(); }
  // The shared payload's header, or null for inline variants.
  RcHeader* shared_header() const noexcept { return is_shared() ? u_.ptr : nullptr; }
  // Identity of the shared payload (its address), or null for inline variants.
  const void* identity() const noexcept {
    return is_shared() ? static_cast<const void*>(rc_payload<std::byte>(u_.ptr)) : nullptr;
  }

  // Makes a value that holds no reference (null, a number or a boolean: its payload words past
  // the first are zero) the number or boolean, as the constructors would build it, without
  // rebuilding the words that stay zero.
  void overwrite_inline_number(double d) noexcept {
    tag_ = static_cast<uint8_t>(Variant::Number);
    aux_ = 0;
    u_.num = d;
  }
  void overwrite_inline_bool(bool b) noexcept {
    tag_ = static_cast<uint8_t>(Variant::Bool);
    aux_ = 0;
    u_.bits[0] = b ? 1 : 0;
  }

  // The marker value of the empty slot; only `Slot` uses it.
  static Value empty_marker(ErrorCode code) noexcept {
    Value v;
    v.tag_ = kEmptySlotTag;
    v.aux_ = static_cast<uint32_t>(code);
    return v;
  }
  uint32_t aux_word() const noexcept { return aux_; }

 private:
  void retain() const noexcept {
    uint8_t f = detail::kTagFlags[tag_];
    if (f & 1) {
      rc_retain(u_.ptr);
    } else if ((f & 2) && u_.state.meta) {
      rc_retain(u_.state.meta);
    }
  }
  void release() noexcept {
    uint8_t f = detail::kTagFlags[tag_];
    if (f & 1) {
      rc_release(u_.ptr);
    } else if ((f & 2) && u_.state.meta) {
      rc_release(u_.state.meta);
    }
  }
  void set_null_bits() noexcept {
    tag_ = 0;
    aux_ = 0;
    u_.bits[0] = u_.bits[1] = u_.bits[2] = u_.bits[3] = 0;
  }

  uint8_t tag_ = 0;
  uint32_t aux_ = 0;  // sample outcome, function index, lazy function, empty-slot code
  union Payload {
    uint64_t bits[4];
    double num;
    bool boolean;
    RcHeader* ptr;
    struct {
      double p, d_re, d_im;
      RcHeader* meta;
    } state;
    struct {
      double p0;
      double p1;
    } dist;
    uint64_t bound;
  } u_;
};
static_assert(sizeof(Value) == 40);

class Slot {
 public:
  static constexpr uint64_t kAccountedBytes = 104;  // what the heap charges per slot

  Rc<Derivation> derivation;
  Rc<InformationRecord> information;
  Rc<ClaimRecord> claim;
  Rc<PlannedEffect> planned_effect;
  Value value;

  Slot() noexcept = default;  // a fresh register: null, no links
  explicit Slot(Value v) noexcept : value(std::move(v)) {}
  Slot(const Slot&) noexcept = default;
  Slot(Slot&&) noexcept = default;
  Slot& operator=(const Slot&) noexcept = default;
  Slot& operator=(Slot&&) noexcept = default;
  // Value first, then the links in the order derivation, information, claim, planned effect.
  // A slot without links (nearly every one) leaves its value to the members' own destructors,
  // which release it first, the null links after it.
  ~Slot() {
    if (has_links()) [[unlikely]] release_in_order();
  }

  // The empty slot: no value, no links; it may carry the code of a failed operation.
  static Slot empty(ErrorCode code = ErrorCode::Ok) noexcept {
    return Slot(Value::empty_marker(code));
  }
  bool is_empty() const noexcept { return value.raw_tag() == kEmptySlotTag; }
  ErrorCode empty_code() const noexcept {
    return is_empty() ? static_cast<ErrorCode>(value.aux_word()) : ErrorCode::Ok;
  }
  bool has_links() const noexcept {
    return derivation || information || claim || planned_effect;
  }

 private:
  [[gnu::noinline]] void release_in_order() noexcept {
    value = Value();
    derivation.reset();
    information.reset();
    claim.reset();
    planned_effect.reset();
  }
};
static_assert(sizeof(Slot) == 72);

// A slot or, in its place, an ErrorCode: the result of every operation that builds a value.
// The empty slot with code Ok stands for "no slot" (the end of an enumeration).
struct SlotResult {
  Slot slot;
  SlotResult(Slot s) noexcept : slot(std::move(s)) {}
  SlotResult(ErrorCode code) noexcept : slot(Slot::empty(code)) {}
  bool ok() const noexcept { return !slot.is_empty(); }
  ErrorCode error() const noexcept { return slot.empty_code(); }
};

// Bytes charged for values and slots wherever the heap pays for them.
inline constexpr uint64_t kSlotChargeBytes = 104;
inline constexpr uint64_t kValueChargeBytes = 72;

// A managed reference as the collector sees it: a node kind and a strong reference.
struct ManagedRef {
  CollectorNodeKind kind = CollectorNodeKind::None;
  RcAny object;
  bool present() const noexcept { return kind != CollectorNodeKind::None; }
};

inline Value clone_value(const Value& v) noexcept { return v; }
inline void drop_value(Value& v) noexcept { v = Value(); }
inline Slot clone_slot(const Slot& s) noexcept { return s; }
// Releases the value and the links; the slot is left a fresh null register.
inline void drop_slot(Slot& s) noexcept {
  Slot old(std::move(s));
}

// The kind name: "null", "number", ..., with a possibility that carries weights named
// "distribution".
std::string_view type_of_value(const Value& v) noexcept;
// The name list of the `type_of` host call: by variant alone, `paths` named "path_set" and a
// possibility always "possibility".
std::string_view type_of_host_name(const Value& v) noexcept;
// The name of a variant index (the variant table's name).
std::string_view variant_name(Variant v) noexcept;
ValueKind value_kind(const Value& v) noexcept;
// Whether a possibility value carries weights (false for every other variant).
bool possibility_has_weights(const Value& v) noexcept;

namespace detail {
constexpr std::array<CollectorNodeKind, 256> make_collector_kinds() {
  std::array<CollectorNodeKind, 256> k{};
  for (auto& e : k) e = CollectorNodeKind::None;
  auto at = [&](Variant v) -> CollectorNodeKind& { return k[static_cast<uint8_t>(v)]; };
  at(Variant::Class) = CollectorNodeKind::ClassInstance;
  at(Variant::Array) = CollectorNodeKind::Array;
  at(Variant::Map) = CollectorNodeKind::Map;
  at(Variant::Set) = CollectorNodeKind::Set;
  at(Variant::JointState) = CollectorNodeKind::JointState;
  at(Variant::Kernel) = CollectorNodeKind::Kernel;
  at(Variant::Network) = CollectorNodeKind::Network;
  at(Variant::Possibility) = CollectorNodeKind::Possibility;
  at(Variant::Paths) = CollectorNodeKind::Paths;
  at(Variant::Adt) = CollectorNodeKind::Adt;
  at(Variant::ValueObject) = CollectorNodeKind::ValueObject;
  at(Variant::Generator) = CollectorNodeKind::Generator;
  at(Variant::Future) = CollectorNodeKind::Future;
  at(Variant::TrainingResult) = CollectorNodeKind::TrainingResult;
  at(Variant::Posterior) = CollectorNodeKind::Posterior;
  at(Variant::Dataset) = CollectorNodeKind::Dataset;
  at(Variant::Task) = CollectorNodeKind::Task;
  at(Variant::StateDist) = CollectorNodeKind::StateDist;
  return k;
}
// By raw tag; the empty-slot tag and tags past the variants map to None.
inline constexpr std::array<CollectorNodeKind, 256> kCollectorKinds = make_collector_kinds();
}  // namespace detail

// The collector kind of a variant's payload, or None for untraced variants.
constexpr CollectorNodeKind collector_kind_of(Variant v) noexcept {
  return detail::kCollectorKinds[static_cast<uint8_t>(v)];
}

// Selector 0: the information link, 1 the claim, 2 the planned effect, 3 the derivation;
// any other: the value's payload when its variant is traced by the collector. Inline: the
// collector asks this five times for every slot it traces, and a slot of a number needs
// only its null tests.
inline ManagedRef slot_managed_ref(const Slot& slot, uint32_t selector) {
  RcHeader* h;
  CollectorNodeKind k;
  switch (selector) {
    case 0: k = CollectorNodeKind::InformationRecord; h = slot.information.header(); break;
    case 1: k = CollectorNodeKind::ClaimRecord; h = slot.claim.header(); break;
    case 2: k = CollectorNodeKind::PlannedEffect; h = slot.planned_effect.header(); break;
    case 3: k = CollectorNodeKind::Derivation; h = slot.derivation.header(); break;
    default:
      // The empty-slot tag has no collector kind.
      k = collector_kind_of(slot.value.variant());
      if (k == CollectorNodeKind::None) return {};
      h = slot.value.shared_header();
      break;
  }
  ManagedRef r;
  if (h) {
    r.kind = k;
    r.object = RcAny::share(h);
  }
  return r;
}

}  // namespace tuvo::vm
