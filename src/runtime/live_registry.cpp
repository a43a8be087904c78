// Reads of a machine's live registry. Each read of a registration's information record is
// taken under the record's lock, one record at a time.
#include "runtime/live_registry.hpp"

#include "vm/host/host_dispatch.hpp"
#include "vm/info/information_record.hpp"

namespace tuvo::runtime {
namespace {

const vm::LiveRegistration* find_registration(const LiveRegistry& registry, std::string_view name) {
  auto it = registry.find(std::string(name));
  return it == registry.end() ? nullptr : &it->second;
}

}  // namespace

Expected<bool, ErrorCode> live_registration_flag(const LiveRegistry& registry, std::string_view name) {
  const vm::LiveRegistration* entry = find_registration(registry, name);
  if (!entry) return unexpected(ErrorCode::NotFound);
  const vm::Rc<vm::InformationRecord>& record = entry->value.information;
  if (!record) return false;
  auto guard = record->lock.lock();
  return record->state.recompute_mode == 0;
}

Expected<uint64_t, ErrorCode> live_registration_revision(const LiveRegistry& registry,
                                                         std::string_view name) {
  const vm::LiveRegistration* entry = find_registration(registry, name);
  if (!entry) return unexpected(ErrorCode::NotFound);
  const vm::Rc<vm::InformationRecord>& record = entry->value.information;
  if (!record) return unexpected(ErrorCode::Type);
  auto guard = record->lock.lock();
  return record->state.revision;
}

std::vector<std::string> live_registration_names(const LiveRegistry& registry) {
  std::vector<std::string> names;
  names.reserve(registry.size());
  for (const auto& [name, entry] : registry) names.push_back(name);
  return names;
}

vm::SlotResult inspect_live_registration(vm::Vm& vm, std::string_view name) {
  const vm::LiveRegistration* entry = find_registration(vm.live_registry, name);
  if (!entry) return ErrorCode::NotFound;
  // The inspection is the program's own host call, run on a copy of the registered slot.
  const vm::Slot copy = vm::clone_slot(entry->value);
  vm::Slot out;
  const ErrorCode e = vm::dispatch_host_call(
      vm, vm::host_call_number(vm::HostCall::information_inspect), &copy, 1, out);
  if (e != ErrorCode::Ok) return e;
  return out;
}

}  // namespace tuvo::runtime
