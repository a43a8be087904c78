// Maps and indexing: construction, key rules, insertion order, in-place change seen through
// every copy, array and map indexing with their codes, and tensor indexing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/collector/collector.hpp"
#include "vm/values/collector_records.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/info/claim_record.hpp"
#include "vm/tensor/tensor.hpp"

namespace tuvo::vm::maps_test {
namespace {

using namespace hostcall_testing;

// Sends one host call by its id and returns the call's own code. The arguments are held by value,
// so they stay alive until the dispatch returns, and an empty list is passed with a count of zero.
ErrorCode call(Vm& vm, HostCall name, std::vector<Slot> args, Slot& out) {
  return dispatch_host_call(vm, hc(name), args.data(), args.size(), out);
}

// Gets the keys by calling map_keys and copies each one into a std::string, so the result can be
// compared in order after the key array is gone. The check is an EXPECT because the ASSERT macros
// need a function that returns void.
std::vector<std::string> keys_of(Vm& vm, const Slot& map) {
  Slot keys;
  EXPECT_EQ(call(vm, HostCall::map_keys, {map}, keys), ErrorCode::Ok);
  std::vector<std::string> out;
  for (const Slot& k : keys.value.get<Variant::Array>()->object.slots()) {
    out.emplace_back(k.value.string_view());
  }
  return out;
}

TEST(Maps, MapNewTakesKeyValuePairs) {
  auto vm = make_vm();
  Slot out;
  // A repeated key makes the construction fail, unlike map_set, which replaces the value.
  EXPECT_EQ(call(*vm, HostCall::map_new, {str(*vm, "a"), num(1), str(*vm, "a"), num(2)}, out),
            ErrorCode::Key);
  EXPECT_TRUE(out.value.is_null());
  // A key without a value answers Type, the same code as a key that is not a string.
  EXPECT_EQ(call(*vm, HostCall::map_new, {str(*vm, "a")}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::map_new, {num(1), num(2)}, out), ErrorCode::Type);
  // Pairs are taken in order: the repeated key is met before the number key.
  EXPECT_EQ(call(*vm, HostCall::map_new,
                 {str(*vm, "a"), num(1), str(*vm, "a"), num(2), num(3), num(4)}, out),
            ErrorCode::Key);
  // Here the number key comes before the repeat of "a", so Type is met first. Together with the
  // case above, this pins the checks to pair order, not to a separate pass for each kind of error.
  EXPECT_EQ(call(*vm, HostCall::map_new,
                 {str(*vm, "a"), num(1), num(3), num(4), str(*vm, "a"), num(2)}, out),
            ErrorCode::Type);
  ASSERT_EQ(call(*vm, HostCall::map_new, {}, out), ErrorCode::Ok);
  EXPECT_TRUE(keys_of(*vm, out).empty());
  // "b" is given before "a" so that a map sorted by key would fail the check.
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "b"), num(1), str(*vm, "a"), num(2)}, out),
            ErrorCode::Ok);
  EXPECT_EQ(keys_of(*vm, out), (std::vector<std::string>{"b", "a"}));
}

TEST(Maps, ChargesFollowCapacity) {
  auto vm = make_vm();
  Slot out;
  const uint64_t before = heap_used(*vm->heap);
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "k"), num(1), str(*vm, "l"), num(2)}, out),
            ErrorCode::Ok);
  // Only a lower bound is checked on the whole heap, because the collector cell and the key
  // strings add to the charge of the entries.
  const uint64_t with_map = heap_used(*vm->heap);
  // Two entries: 88 + 2 * 120 for the entries, the collector cell and the two key strings.
  EXPECT_GE(with_map - before, 88u + 2 * 120u);
  // The charge of the entries alone is exact: 88 + 2 * 120 = 328 bytes for two entries, with 2 * 5
  // = 10 edges reserved.
  EXPECT_EQ(out.value.get<Variant::Map>()->object.entries.charge.bytes, 88u + 2 * 120u);
  EXPECT_EQ(out.value.get<Variant::Map>()->object.entries.charge.reserved_edges, 2u * 5);
}

TEST(Maps, SetKeepsPositionAndChangesEveryHolder) {
  auto vm = make_vm();
  Slot map, out;
  ASSERT_EQ(call(*vm, HostCall::map_new, {}, map), ErrorCode::Ok);
  // Copying the slot copies the handle and not the map, so the stores made through map below must
  // show through alias.
  Slot alias = map;
  ASSERT_EQ(call(*vm, HostCall::map_set, {map, str(*vm, "b"), num(1)}, out), ErrorCode::Ok);
  // map_set hands back the stored value in out.
  EXPECT_EQ(out.value.as_number(), 1);
  ASSERT_EQ(call(*vm, HostCall::map_set, {map, str(*vm, "a"), num(2)}, out), ErrorCode::Ok);
  // Replacing "b" must keep its first place: the keys stay b, a, where removing and appending it
  // would give a, b.
  ASSERT_EQ(call(*vm, HostCall::map_set, {map, str(*vm, "b"), num(3)}, out), ErrorCode::Ok);
  EXPECT_EQ(keys_of(*vm, alias), (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(call(*vm, HostCall::map_get, {alias, str(*vm, "b")}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 3);
  EXPECT_EQ(call(*vm, HostCall::map_set, {map, num(1), num(3)}, out), ErrorCode::Type);
}

TEST(Maps, GetHasAndMissingKeys) {
  auto vm = make_vm();
  Slot map, out;
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "x"), str(*vm, "v")}, map), ErrorCode::Ok);
  // A missing key is an error for map_get, while map_has answers Ok with false for the same key.
  EXPECT_EQ(call(*vm, HostCall::map_get, {map, str(*vm, "y")}, out), ErrorCode::Key);
  EXPECT_TRUE(out.value.is_null());
  ASSERT_EQ(call(*vm, HostCall::map_has, {map, str(*vm, "y")}, out), ErrorCode::Ok);
  EXPECT_FALSE(out.value.as_bool());
  ASSERT_EQ(call(*vm, HostCall::map_has, {map, str(*vm, "x")}, out), ErrorCode::Ok);
  EXPECT_TRUE(out.value.as_bool());
  // Type covers a receiver that is not a map as well as a key that is not a string.
  EXPECT_EQ(call(*vm, HostCall::map_has, {num(1), str(*vm, "x")}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::map_get, {map, num(0)}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::map_keys, {num(0)}, out), ErrorCode::Type);
}

TEST(Maps, GetCopiesTheEntrySideData) {
  auto vm = make_vm();
  Slot linked = num(5);
  // The claim sits in the slot beside the value. It has to pass through both map_new and map_get,
  // and the final check wants the very same record.
  linked.claim = make_rc<ClaimRecord>();
  Slot map, out;
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "c"), linked}, map), ErrorCode::Ok);
  ASSERT_EQ(call(*vm, HostCall::map_get, {map, str(*vm, "c")}, out), ErrorCode::Ok);
  EXPECT_EQ(out.claim, linked.claim);
}

TEST(Maps, FrozenMapRefusesStores) {
  auto vm = make_vm();
  Slot map, out;
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "a"), num(1)}, map), ErrorCode::Ok);
  // The flag is set straight on the shared object. Replacing an existing key and adding a new one
  // are both refused after that, through map_set and index_set alike, while reads still work.
  map.value.get<Variant::Map>()->object.frozen = true;
  EXPECT_EQ(call(*vm, HostCall::map_set, {map, str(*vm, "a"), num(2)}, out), ErrorCode::UnsupportedOperation);
  EXPECT_EQ(call(*vm, HostCall::index_set, {map, str(*vm, "b"), num(2)}, out),
            ErrorCode::UnsupportedOperation);
  ASSERT_EQ(call(*vm, HostCall::map_get, {map, str(*vm, "a")}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 1);
}

// What a construction leaves behind, beside its outcome: every figure a caller can see.
struct BuildFigures {
  ErrorCode code = ErrorCode::Ok;
  // used is read while a successfully built map is still held, so the pair used and
  // used_after_drop shows what dropping it gives back.
  uint64_t used = 0, peak = 0, live_cells = 0, cells_created = 0;
  uint64_t reserved_nodes = 0, reserved_edges = 0, used_after_drop = 0;
  // The defaulted comparison covers each field, so a field added here joins the test without
  // further work.
  bool operator==(const BuildFigures&) const = default;
};

// Builds one map of n entries under a memory limit `headroom` bytes above what the machine
// holds, either as new_map, n pushes and a shared record, or through new_shared_map.
BuildFigures build_map(bool shared_first, uint64_t n, uint64_t headroom) {
  auto vm = make_vm();
  Rc<CollectorOwner> owner = heap_owner(*vm->heap);
  // The values and the key are made before the limit is set, so the headroom is left for the map
  // alone and does not depend on the size of the strings.
  std::vector<Slot> values;
  for (uint64_t i = 0; i < n; ++i) values.push_back(str(*vm, "v" + std::to_string(i)));
  Rc<StringObject> key = *new_string(*vm->heap, "k");
  EXPECT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap) + headroom), ErrorCode::Ok);
  BuildFigures f;
  Slot map;
  // Pushes straight into the entries and stops at the first refusal. The same key serves for all n
  // entries, since push does not look for repeats, and this keeps key strings out of the figures.
  auto fill = [&](AccountedVec<MapEntry>& entries) {
    for (const Slot& v : values) {
      if (ErrorCode e = entries.push(MapEntry{key, v}); e != ErrorCode::Ok) return e;
    }
    return ErrorCode::Ok;
  };
  // In both branches m lives only inside its block. After a refusal, whatever was partly built is
  // therefore released before the figures are read.
  if (shared_first) {
    auto m = new_shared_map(vm->heap, n);
    f.code = m ? fill((*m)->object.entries) : m.error();
    if (f.code == ErrorCode::Ok) map = map_slot_from_object(std::move(*m));
  } else {
    auto m = new_map(vm->heap, n);
    f.code = m ? fill(m->entries) : m.error();
    // The older route: the map is filled first and then moved into its shared record. The other
    // branch has the record from the start, so its entries are never moved.
    if (f.code == ErrorCode::Ok) map = map_slot_from_object(make_rc<SharedMap>(std::move(*m)));
  }
  if (f.code == ErrorCode::Ok) {
    SharedMap& m = *map.value.get<Variant::Map>();
    EXPECT_EQ(m.object.entries.size(), n);
    // The capacity must be exactly n, with no growth during the pushes, and the map and its
    // entries must point to one and the same collector cell.
    EXPECT_EQ(m.object.entries.capacity(), n);
    EXPECT_EQ(m.object.cell.get(), m.object.entries.cell.get());
  }
  f.used = heap_used(*vm->heap);
  f.peak = vm->heap->peak;
  f.live_cells = vm->heap->live_cells;
  f.cells_created = vm->heap->cells_created;
  f.reserved_nodes = owner->reserved_nodes_total.load();
  f.reserved_edges = owner->reserved_edges_total.load();
  // Lets go of the map while values and key still hold their strings, so the next figure shows
  // what the map itself gave back.
  map = Slot();
  f.used_after_drop = heap_used(*vm->heap);
  return f;
}

// A map built in its shared record from the start is charged, reserved, refused and given
// back exactly as one built by new_map and moved into its record, at every memory limit from
// none to enough.
TEST(Maps, SharedRecordFirstKeepsEveryFigure) {
  for (uint64_t n : {0, 1, 4, 9}) {
    // The reference is built through new_map with 1 GiB of headroom, and the last check of the
    // loop compares the shared route with it.
    const BuildFigures enough = build_map(false, n, uint64_t{1} << 30);
    ASSERT_EQ(enough.code, ErrorCode::Ok);
    // Up to a little past the first limit that admits the map (charges are 8-byte multiples).
    bool refused = false;
    int admitted = 0;
    // Steps of 4 also try limits between two 8-byte charges. If the map needs N bytes, the limits
    // N, N + 4 and N + 8 are the three admitted ones that end the loop. The 1 MiB bound stops it
    // if nothing is admitted.
    for (uint64_t headroom = 0; admitted < 3 && headroom < (uint64_t{1} << 20); headroom += 4) {
      const BuildFigures a = build_map(false, n, headroom);
      const BuildFigures b = build_map(true, n, headroom);
      ASSERT_EQ(a, b) << "n " << n << ", headroom " << headroom;
      refused = refused || a.code == ErrorCode::Oom;
      if (a.code == ErrorCode::Ok) ++admitted;
    }
    // At least one limit must have refused the map, even for n = 0, or the comparison would not
    // have covered the failing path.
    EXPECT_TRUE(refused) << n;
    EXPECT_EQ(admitted, 3) << n;
    EXPECT_EQ(build_map(true, n, uint64_t{1} << 30), enough);
  }
}

// What map_new leaves behind: its outcome, its keys and the heap's figures, before and
// after the map and its strings are dropped and swept.
struct MapNewFigures {
  ErrorCode code = ErrorCode::Ok;
  std::vector<std::string> keys;
  // strings is the size of the heap's string table and sweeps counts its string sweeps, so a sweep
  // falling at another moment shows up even when the keys agree.
  uint64_t used = 0, peak = 0, allocations = 0, strings = 0, sweeps = 0, used_after_sweep = 0;
  bool operator==(const MapNewFigures&) const = default;
};

// The pairs in order through map_insert, the way map_new made a map before its keys were
// made in one call.
ErrorCode map_new_by_inserts(Vm& vm, const std::vector<Slot>& args, Slot& out) {
  auto map = new_map(vm.heap, args.size() / 2);
  // Running out of memory earns one collection and one more try. Any other error, or a second
  // refusal, is returned below.
  if (!map && map.error() == ErrorCode::Oom) {
    if (ErrorCode e = collect_garbage(vm); e != ErrorCode::Ok) return e;
    map = new_map(vm.heap, args.size() / 2);
  }
  if (!map) return map.error();
  // Steps over key and value together, so the count of args must be even. map_new_figures ensures
  // this by pushing two slots for each text.
  for (size_t i = 0; i < args.size(); i += 2) {
    // The key's type is checked only when its pair is reached, so a repeat earlier in the list is
    // reported first. On each early return the partly filled map is dropped and out is left as it
    // was.
    if (!args[i].value.is_string()) return ErrorCode::Type;
    ErrorCode e = map_insert(*map, args[i].value.string_view(), clone_slot(args[i + 1]), true);
    if (e != ErrorCode::Ok) return e;
  }
  out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

// Runs map_new (or the inserts) under a memory limit `headroom` bytes above what the
// machine holds, after `earlier` strings were made and dropped (so the periodic sweep falls
// at a different key each time).
MapNewFigures map_new_figures(bool by_inserts, const std::vector<std::string_view>& texts,
                              uint64_t headroom, int earlier) {
  auto vm = make_vm();
  // All arguments exist before the limit is set. Their cost is thus outside the headroom, and the
  // values are plain numbers, so the strings among them are just the keys.
  std::vector<Slot> args;
  for (size_t i = 0; i < texts.size(); ++i) {
    args.push_back(texts[i] == "#" ? num(double(i)) : str(*vm, texts[i]));
    args.push_back(num(double(i)));
  }
  // The results are dropped at once. What matters is that the heap has made this many more strings
  // before the map is built.
  for (int i = 0; i < earlier; ++i) (void)new_string(*vm->heap, "dropped");
  EXPECT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap) + headroom), ErrorCode::Ok);
  MapNewFigures f;
  Slot map;
  f.code = by_inserts ? map_new_by_inserts(*vm, args, map)
                      : call(*vm, HostCall::map_new, args, map);
  if (f.code == ErrorCode::Ok) {
    // Read in place: map_keys would make an array, which a tight limit may refuse.
    for (const MapEntry& e : map.value.get<Variant::Map>()->object.entries) {
      // The text is copied because the map is dropped before the figures are returned.
      f.keys.emplace_back(e.key->view());
    }
  }
  f.used = heap_used(*vm->heap);
  f.peak = vm->heap->peak;
  f.allocations = vm->heap->allocations;
  f.strings = vm->heap->strings.size();
  f.sweeps = vm->heap->string_sweeps;
  // The map must go before the sweep, so that key strings held by it alone can be reclaimed. args
  // still holds its own strings, so the last figure is not expected to be zero.
  map = Slot();
  heap_sweep(*vm->heap);
  f.used_after_sweep = heap_used(*vm->heap);
  return f;
}

// map_new makes a small map's keys in one call; every figure, failure and key order is the
// one the inserts one after the other give, at every memory limit around the map's need and
// wherever the periodic sweep of dead strings falls. "#" stands for a number key.
TEST(Maps, MapNewKeysMadeTogetherKeepEveryFigure) {
  // The cases hold string views, so this string has to outlive them. Its 300 characters make one
  // key far larger than its neighbours.
  const std::string long_key(300, 'q');
  // The failing cases put the error at different places. In a, #, a the number key at the second
  // pair must win with Type over the repeat at the third, and x, y, # fails after two good keys.
  const std::vector<std::vector<std::string_view>> cases = {
      {"a", "b", "c"},
      {"one"},
      {"a", "bb", "a"},
      {"a", "#", "a"},
      {"x", "y", "#"},
      {"#"},
      {"k1", long_key, "k3", "k4", "k5", "k6", "k7", "k8"},
  };
  for (const auto& texts : cases) {
    for (int earlier : {0, 85, 170, 255}) {
      // The inserts give the reference even where the case fails, so the outcome here may be an
      // error and is compared like the other figures.
      const MapNewFigures enough = map_new_figures(true, texts, uint64_t{1} << 30, earlier);
      EXPECT_EQ(map_new_figures(false, texts, uint64_t{1} << 30, earlier), enough)
          << texts.size() << " keys, " << earlier << " earlier";
      // Tries 200 limits, from 0 to 1592. With 7 cases, 4 values of earlier and both ways, that
      // makes 11200 machines, so a new case adds 1600 to the running time.
      for (uint64_t headroom = 0; headroom < 1600; headroom += 8) {
        ASSERT_EQ(map_new_figures(false, texts, headroom, earlier),
                  map_new_figures(true, texts, headroom, earlier))
            << texts.size() << " keys, headroom " << headroom << ", " << earlier << " earlier";
      }
    }
  }
}

TEST(Indexing, ArraysUseWholeIndicesInRange) {
  auto vm = make_vm();
  Slot arr = array_of(*vm, {num(10), num(20), num(30)});
  Slot out;
  ASSERT_EQ(call(*vm, HostCall::index_get, {arr, num(2)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 30);
  // For arrays each unusable index answers Limit, even a string, where maps and tensors answer
  // Type for a wrong kind. Index 3 is the first one past the end, and -1 does not count from the
  // end as it does for tensors.
  for (Slot bad : {num(2.5), num(-1), num(3), num(NAN), num(INFINITY), str(*vm, "1")}) {
    EXPECT_EQ(call(*vm, HostCall::index_get, {arr, bad}, out), ErrorCode::Limit);
    EXPECT_EQ(call(*vm, HostCall::index_set, {arr, bad, num(0)}, out), ErrorCode::Limit);
  }
  // Strings cannot be indexed, so the receiver decides the code here although the index 0 is a
  // valid one.
  EXPECT_EQ(call(*vm, HostCall::index_get, {str(*vm, "abc"), num(0)}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::index_set, {num(1), num(0), num(0)}, out), ErrorCode::Type);
}

TEST(Indexing, SetChangesTheArraySeenByEveryHolder) {
  auto vm = make_vm();
  Slot arr = array_of(*vm, {num(1), num(2)});
  Slot alias = arr;
  Slot out;
  // The new value may have another type than the old one. index_set returns it in out, and the
  // read through alias proves that both slots share one array.
  ASSERT_EQ(call(*vm, HostCall::index_set, {arr, num(1), str(*vm, "new")}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "new");
  ASSERT_EQ(call(*vm, HostCall::index_get, {alias, num(1)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.string_view(), "new");

  // Once the array is frozen the store is refused and element 0 keeps its old value 1, so the
  // refusal comes before any change.
  arr.value.get<Variant::Array>()->object.frozen = true;
  EXPECT_EQ(call(*vm, HostCall::index_set, {arr, num(0), num(9)}, out), ErrorCode::UnsupportedOperation);
  ASSERT_EQ(call(*vm, HostCall::index_get, {arr, num(0)}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 1);
}

TEST(Indexing, MapsByStringKey) {
  auto vm = make_vm();
  Slot map, out;
  ASSERT_EQ(call(*vm, HostCall::map_new, {str(*vm, "k"), num(1)}, map), ErrorCode::Ok);
  ASSERT_EQ(call(*vm, HostCall::index_get, {map, str(*vm, "k")}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 1);
  EXPECT_EQ(call(*vm, HostCall::index_get, {map, str(*vm, "z")}, out), ErrorCode::Key);
  EXPECT_EQ(call(*vm, HostCall::index_get, {map, num(0)}, out), ErrorCode::Type);
  // index_set adds a key that is missing, and it goes to the end of the order. Reading the same
  // missing key just before gave Key and added nothing.
  ASSERT_EQ(call(*vm, HostCall::index_set, {map, str(*vm, "z"), num(2)}, out), ErrorCode::Ok);
  EXPECT_EQ(keys_of(*vm, map), (std::vector<std::string>{"k", "z"}));
  EXPECT_EQ(call(*vm, HostCall::index_set, {map, num(0), num(2)}, out), ErrorCode::Type);
}

// ---- Tensors ---------------------------------------------------------------------------------

// A row-major f64 tensor whose element i holds the value i.
Slot counting_tensor(std::vector<uint64_t> shape, bool complex = false) {
  Tensor t;
  t.shape = shape;
  t.rank = shape.size();
  t.strides.assign(t.rank, 1);
  uint64_t n = 1;
  // Walks from the last dimension to the first; testing before the decrement lets the unsigned d
  // stop at zero. For shape {3, 4} the strides become {4, 1} and n ends at 12. With an empty shape
  // the loop does not run, and n stays 1 for the single element.
  for (uint64_t d = t.rank; d-- > 0;) {
    t.strides[d] = n;
    n *= shape[d];
  }
  t.dtype = complex ? DType::Complex : DType::F64;
  t.is_complex = complex;
  t.buffer = make_rc<TensorBuffer>();
  // A complex element takes two doubles, the real part and then the imaginary part 8 bytes later.
  const uint64_t width = complex ? 16 : 8;
  t.buffer->bytes.resize(n * width);
  for (uint64_t i = 0; i < n; ++i) {
    // The imaginary part is -i, so a test can tell it from the real part for every element but the
    // first.
    double re = static_cast<double>(i), im = -static_cast<double>(i);
    std::memcpy(t.buffer->bytes.data() + i * width, &re, 8);
    if (complex) std::memcpy(t.buffer->bytes.data() + i * width + 8, &im, 8);
  }
  return Slot(Value::shared<Variant::Tensor>(make_rc<Tensor>(std::move(t))));
}

struct View {
  std::vector<uint64_t> shape;
  std::vector<double> elements;  // in row-major order of the view
};

// Reads a tensor through its offset and strides instead of straight from the buffer, so slices
// that share a buffer with a larger tensor come out right.
View view_of(const Slot& s) {
  const Tensor& t = *s.value.get<Variant::Tensor>();
  View v{t.shape, {}};
  uint64_t n = 1;
  // A dimension of size 0 makes n zero, so the loop below does not run and never divides by that
  // size.
  for (uint64_t d : t.shape) n *= d;
  for (uint64_t i = 0; i < n; ++i) {
    // Splits i into coordinates, last dimension first. In shape {3, 4} with strides {4, 1}, i = 6
    // gives 6 % 4 = 2, then 1 % 3 = 1, so the index is 2 * 1 + 1 * 4 = 6. With shape {2}, offset 5
    // and stride 4 the elements read are 5 and 9.
    uint64_t index = t.offset, rest = i;
    for (uint64_t d = t.rank; d-- > 0;) {
      index += (rest % t.shape[d]) * t.strides[d];
      rest /= t.shape[d];
    }
    v.elements.push_back(tensor_get_f64(t, index));
  }
  return v;
}

TEST(Indexing, TensorRowsElementsAndSlices) {
  auto vm = make_vm();
  Slot t = counting_tensor({3, 4});
  // A pair of numbers inside the index array selects a half-open range of one dimension.
  auto pair = [&](double a, double b) { return array_of(*vm, {num(a), num(b)}); };
  Slot out;

  ASSERT_EQ(call(*vm, HostCall::index_get, {t, num(1)}, out), ErrorCode::Ok);
  EXPECT_EQ(view_of(out).shape, (std::vector<uint64_t>{4}));
  EXPECT_EQ(view_of(out).elements, (std::vector<double>{4, 5, 6, 7}));
  // The row is a view: it shares the buffer of t and no elements are copied.
  EXPECT_EQ(out.value.get<Variant::Tensor>()->buffer, t.value.get<Variant::Tensor>()->buffer);

  // A negative index counts from the end, so -1 is row 2 of 3. The valid range is -3 to 2, and one
  // step outside it answers Key, not the Limit used for arrays.
  ASSERT_EQ(call(*vm, HostCall::index_get, {t, num(-1)}, out), ErrorCode::Ok);
  EXPECT_EQ(view_of(out).elements, (std::vector<double>{8, 9, 10, 11}));

  EXPECT_EQ(call(*vm, HostCall::index_get, {t, num(3)}, out), ErrorCode::Key);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, num(-4)}, out), ErrorCode::Key);

  // One number for each dimension picks a single element, and a real one comes back as a plain
  // number: 1 * 4 + 2 = 6.
  ASSERT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {num(1), num(2)})}, out), ErrorCode::Ok);
  ASSERT_TRUE(out.value.is_number());
  EXPECT_EQ(out.value.as_number(), 6);

  // Dimensions that the index array does not mention are kept whole, so two rows of four remain.
  ASSERT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {pair(0, 2)})}, out), ErrorCode::Ok);
  EXPECT_EQ(view_of(out).shape, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(view_of(out).elements, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

  // The range bounds are resolved against 3 rows: -2 becomes 1 and 10 is cut to 3, leaving rows 1
  // and 2. The number 1 then picks a column and removes that dimension, which gives 1 * 4 + 1 = 5
  // and 2 * 4 + 1 = 9.
  ASSERT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {pair(-2, 10), num(1)})}, out),
            ErrorCode::Ok);
  EXPECT_EQ(view_of(out).shape, (std::vector<uint64_t>{2}));
  EXPECT_EQ(view_of(out).elements, (std::vector<double>{5, 9}));

  // A range whose start lies past its end is not an error; it gives a dimension of size 0.
  ASSERT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {num(0), pair(3, 1)})}, out),
            ErrorCode::Ok);
  EXPECT_EQ(view_of(out).shape, (std::vector<uint64_t>{0}));

  // More indices than dimensions is InvalidParameters, while an index of the wrong kind, such as a
  // fraction, a one-element array or an infinite bound, is Type.
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {num(0), num(0), num(0)})}, out),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {str(*vm, "a")})}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {num(0.5)})}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {array_of(*vm, {num(0)})})}, out),
            ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, array_of(*vm, {pair(0, INFINITY)})}, out), ErrorCode::Type);
  EXPECT_EQ(call(*vm, HostCall::index_get, {t, str(*vm, "0")}, out), ErrorCode::Type);
}

TEST(Indexing, RankZeroAndComplexTensors) {
  auto vm = make_vm();
  Slot out;
  Slot scalar = counting_tensor({});
  // A rank 0 tensor has no dimension for a plain number to select. The empty index array names all
  // of its zero dimensions and so yields the element.
  EXPECT_EQ(call(*vm, HostCall::index_get, {scalar, num(0)}, out), ErrorCode::InvalidParameters);
  ASSERT_EQ(call(*vm, HostCall::index_get, {scalar, array_of(*vm, {})}, out), ErrorCode::Ok);
  EXPECT_EQ(out.value.as_number(), 0);

  Slot c = counting_tensor({2, 2}, true);
  ASSERT_EQ(call(*vm, HostCall::index_get, {c, array_of(*vm, {num(1), num(1)})}, out), ErrorCode::Ok);
  // A fully indexed complex element stays a tensor, of rank 0, because a plain number could not
  // hold both parts.
  ASSERT_TRUE(out.value.is(Variant::Tensor));
  const Tensor& element = *out.value.get<Variant::Tensor>();
  EXPECT_EQ(element.rank, 0u);
  EXPECT_TRUE(element.is_complex);
  // The element is read at the view's own offset. Index (1, 1) in shape {2, 2} is element 1 * 2 +
  // 1 = 3, so the parts are 3 and -3.
  EXPECT_EQ(tensor_get_f64(element, element.offset), 3);
  EXPECT_EQ(tensor_get_imag(element, element.offset), -3);
}

}  // namespace
}  // namespace tuvo::vm::maps_test
