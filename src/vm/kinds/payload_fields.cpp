// GET_FIELD of the payload records that have fields: a training result and a posterior.
// Defined here, beside the records, so that the step sees neither.
#include "vm/exec/vm_step.hpp"
#include "vm/prob/posterior.hpp"
#include "vm/tensor/tensor.hpp"
#include "vm/tensor/training_result.hpp"
#include "vm/values/managed_objects.hpp"

namespace tuvo::vm {

namespace {

// Reads one numbered field of a training result or a posterior into a slot: payload_field picks
// the record by variant and the member by index, and the two helpers wrap it. A member that is not
// set gives a default slot and still Ok, while an unknown index or another kind gives Type and
// leaves `out` unchanged.
Slot tensor_slot(const Rc<Tensor>& t) {
  if (!t) return Slot();
  return Slot(Value::shared<Variant::Tensor>(t));
}

Slot steps_slot(const Rc<SharedArray>& steps) {
  if (!steps) return Slot();
  return array_slot_from_object(steps);
}

}  // namespace

ErrorCode payload_field(const Slot& source, uint32_t field, Slot& out) {
  const Value& v = source.value;
  switch (v.variant()) {
    case Variant::TrainingResult: {
      // Resolving can yield a slot of another kind, so the variant is tested again. `resolved`
      // must outlive the raw pointer taken from it.
      Slot resolved = resolve_slot(source);
      if (!resolved.value.is(Variant::TrainingResult)) return ErrorCode::Type;
      const TrainingResult* t = resolved.value.get<Variant::TrainingResult>();
      if (field == 0) out = tensor_slot(t->parameters);
      else if (field == 1) out = steps_slot(t->steps);
      else return ErrorCode::Type;
      return ErrorCode::Ok;
    }
    case Variant::Posterior: {
      const Posterior* p = v.get<Variant::Posterior>();
      if (field == 0) out = tensor_slot(p->mean);
      else if (field == 1) out = tensor_slot(p->variance);
      else if (field == 2) out = tensor_slot(p->samples);
      else if (field == 3) out = steps_slot(p->steps);
      else return ErrorCode::Type;
      return ErrorCode::Ok;
    }
    default:
      return ErrorCode::Type;
  }
}

}  // namespace tuvo::vm
