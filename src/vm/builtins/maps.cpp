// The map host calls (map_new, map_has, map_get, map_set, map_keys).
#include "vm/builtins/maps.hpp"

#include "vm/collector/collector.hpp"
#include "vm/values/heap_strings.hpp"
#include "vm/values/managed_objects.hpp"
#include "vm/exec/vm.hpp"
#include "vm/exec/vm_step.hpp"

namespace tuvo::vm {

namespace {

SharedMap* map_of(const Slot& s) {
  return s.value.is(Variant::Map) ? s.value.get<Variant::Map>() : nullptr;
}

}  // namespace

ErrorCode map_new(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc % 2 != 0) return ErrorCode::Type;
  const uint64_t n = argc / 2;
  auto map = new_map(vm.heap, n);
  if (!map && map.error() == ErrorCode::Oom && vm.construction_records.empty()) {
    if (ErrorCode e = collect_garbage(vm); e != ErrorCode::Ok) return e;
    map = new_map(vm.heap, n);
  }
  if (!map) return map.error();
  if (n <= kMapIndexMinEntries) {
    // A map without a lookup index: its keys are made in one call, as the inserts one after
    // the other would make them (the same charges, sweeps and failure), in one block. The
    // pairs up to the first non-string or repeated key go in, then that key's code.
    std::string_view texts[kMapIndexMinEntries];
    size_t count = 0;
    ErrorCode stop = ErrorCode::Ok;
    for (; count < n; ++count) {
      const Slot& key = args[2 * count];
      if (!key.value.is_string()) {
        stop = ErrorCode::Type;
        break;
      }
      texts[count] = key.value.string_view();
      for (size_t j = 0; j < count; ++j) {
        if (texts[j] == texts[count]) stop = ErrorCode::Key;
      }
      if (stop != ErrorCode::Ok) break;
    }
    Rc<StringObject> keys[kMapIndexMinEntries];
    size_t made = 0;
    if (count != 0) {
      if (ErrorCode e = new_strings(*vm.heap, texts, count, keys, &made); e != ErrorCode::Ok) {
        return e;  // the strings made and the map go with them
      }
    }
    // Within the capacity of n: the pushes cannot fail. They go in while the vector does not
    // name its new cell, so they skip the write barrier; the one barrier after them tells a
    // collection watching the cell the same as one per entry would.
    Rc<CollectorCell> cell = std::move(map->entries.cell);
    for (size_t i = 0; i < count; ++i) {
      (void)map->entries.push(MapEntry{std::move(keys[i]), clone_slot(args[2 * i + 1])});
    }
    map->entries.cell = std::move(cell);
    if (count != 0 && map->entries.cell) collector_write_barrier_of(map->entries.cell);
    if (stop != ErrorCode::Ok) return stop;
    out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
    return ErrorCode::Ok;
  }
  // Pairs go in order, so a non-string key after a repeated one still reports the repeat.
  for (uint64_t i = 0; i < argc; i += 2) {
    if (!args[i].value.is_string()) return ErrorCode::Type;
    ErrorCode e = map_insert(*map, args[i].value.string_view(), clone_slot(args[i + 1]), true);
    if (e != ErrorCode::Ok) return e;  // the map goes with `map`
  }
  out = map_slot_from_object(make_rc<SharedMap>(std::move(*map)));
  return ErrorCode::Ok;
}

ErrorCode map_has(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  SharedMap* map = map_of(args[0]);
  if (!map || !args[1].value.is_string()) return ErrorCode::Type;
  bool found;
  {
    auto guard = map->lock.lock("map lock poisoned");
    found = map_lookup(map->object, args[1].value.string_view()) != nullptr;
  }
  out = Slot(Value::boolean(found));
  return ErrorCode::Ok;
}

ErrorCode map_lookup_into(SharedMap& map, const Slot& key, Slot& out) {
  Slot found;
  {
    auto guard = map.lock.lock("map lock poisoned");
    const Slot* slot = map_lookup(map.object, key.value.string_view());
    if (!slot) return ErrorCode::Key;
    found = clone_slot(*slot);
  }
  out = std::move(found);
  return ErrorCode::Ok;
}

ErrorCode map_get(Vm&, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 2) return ErrorCode::Type;
  SharedMap* map = map_of(args[0]);
  if (!map || !args[1].value.is_string()) return ErrorCode::Type;
  return map_lookup_into(*map, args[1], out);
}

ErrorCode map_store(Vm& vm, const Slot& map_value, const Slot& key, const Slot& value,
                    Slot& out) {
  SharedMap* map = map_of(map_value);
  if (ErrorCode e = check_container_store(vm, map_value.value, value);
      e != ErrorCode::Ok) {
    return e;
  }
  {
    auto guard = map->lock.lock("map lock poisoned");
    ErrorCode e = map_insert(map->object, key.value.string_view(), clone_slot(value), false);
    if (e != ErrorCode::Ok) return e;
  }
  out = clone_slot(value);
  return ErrorCode::Ok;
}

ErrorCode map_set(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 3) return ErrorCode::Type;
  if (!map_of(args[0]) || !args[1].value.is_string()) return ErrorCode::Type;
  return map_store(vm, args[0], args[1], args[2], out);
}

ErrorCode map_keys(Vm& vm, const Slot* args, uint64_t argc, Slot& out) {
  if (argc != 1) return ErrorCode::Type;
  SharedMap* map = map_of(args[0]);
  if (!map) return ErrorCode::Type;
  Expected<ArrayObject, ErrorCode> array = unexpected(ErrorCode::Oom);
  {
    auto guard = map->lock.lock("map lock poisoned");
    const auto& entries = map->object.entries;
    auto keys = new_value_vec(vm.heap, entries.size(), kArrayBaseBytes);
    if (!keys) return keys.error();
    for (const MapEntry& e : entries) {
      // Within the capacity just charged: cannot fail.
      (void)push_value(*keys, Slot(Value::string(e.key)));
    }
    array = new_array_object(std::move(*keys));
  }
  if (!array) return array.error();
  out = array_slot_from_object(make_rc<SharedArray>(std::move(*array)));
  return ErrorCode::Ok;
}

}  // namespace tuvo::vm
