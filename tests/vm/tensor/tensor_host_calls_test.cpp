// The construction, shape, cast, reshape, transpose and device host calls, called as the
// dispatcher calls them, and what reshape and transpose record on the tape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/hostcall/vm_fixture.hpp"
#include "vm/values/display.hpp"
#include "vm/host/host_dispatch.hpp"
#include "vm/prob/derivation.hpp"
#include "vm/prob/derivation_build.hpp"
#include "vm/values/shared_capability.hpp"
#include "vm/tensor/tape_record.hpp"
#include "vm/tensor/tensor_core.hpp"
#include "vm/tensor/tensor_host_calls.hpp"
#include "vm/tensor/tensor_values.hpp"

namespace tuvo::vm::tensor_host_calls_test {
namespace {

using namespace hostcall_testing;
using Handler = ErrorCode (*)(Vm&, const Slot*, uint64_t, Slot&);
using Shape = std::vector<uint64_t>;

// Cells made by a test; cells hold their capabilities and capabilities their cells, so each
// test breaks the cycles when it ends.
std::vector<Rc<SharedCell>>& made_cells() {
  // The list is a function-local static, so it outlives each fixture and has to be emptied after
  // each test.
  static std::vector<Rc<SharedCell>> cells;
  return cells;
}

// Each test gets its own VM. Arguments are built as slots on its heap, passed to a handler as a
// pointer and a count, and the result is checked through its display text or by looking into the
// tensor.
class TensorCalls : public ::testing::Test {
 protected:
  void TearDown() override {
    // The capabilities are cleared first: dropping only the list's references would leave each
    // cell and its capability keeping the other alive.
    for (auto& c : made_cells()) c->capabilities.clear();
    made_cells().clear();
  }
  std::unique_ptr<Vm> vm = make_vm();

  ErrorCode call(Handler h, std::vector<Slot> args, Slot& out) {
    // The output is reset before the call, so a value seen after a refusal must come from the
    // handler itself.
    out = Slot();
    return h(*vm, args.data(), args.size(), out);
  }
  // A failed expectation is recorded without ending the test, so this helper can still return a
  // slot and be nested inside other calls.
  Slot ok(Handler h, std::vector<Slot> args) {
    Slot out;
    EXPECT_EQ(call(h, std::move(args), out), ErrorCode::Ok);
    return out;
  }
  Slot nums(std::vector<double> values) {
    std::vector<Slot> items;
    for (double v : values) items.push_back(num(v));
    return array_of(*vm, std::move(items));
  }
  // Rows may differ in length or be empty, which lets the refusal tests build ragged input.
  Slot nested(std::vector<std::vector<double>> rows) {
    std::vector<Slot> items;
    for (const auto& r : rows) items.push_back(nums(r));
    return array_of(*vm, std::move(items));
  }
  std::string text(const Slot& s) {
    // When the display is refused, a marker text is returned, so the comparison fails readably
    // instead of dereferencing an empty result.
    auto t = display_value(s, 1 << 20);
    return t ? *t : std::string("<refused>");
  }
  // The slot must hold a tensor and must outlive the returned reference.
  static const Tensor& tensor(const Slot& s) { return *s.value.get<Variant::Tensor>(); }
};

TEST_F(TensorCalls, Constructors) {
  Slot t = ok(host_tensor, {nested({{1, 2}, {3, 4}})});
  EXPECT_EQ(text(t), "[[1, 2], [3, 4]]");
  EXPECT_EQ(text(ok(host_tensor_shape, {t})), "[2, 2]");
  EXPECT_EQ(text(ok(host_tensor_ndim, {t})), "2");
  EXPECT_EQ(text(ok(host_tensor_dtype, {t})), "f64");
  // A tensor built from plain numbers has no derivation to carry.
  EXPECT_FALSE(t.has_links());

  EXPECT_EQ(text(ok(host_tensor_zeros, {nums({})})), "0");
  Slot empty = ok(host_tensor_zeros, {nums({0, 3})});
  // An extent of 0 in front prints as an empty list and hides the 3, so the shape is checked
  // separately.
  EXPECT_EQ(text(empty), "[]");
  EXPECT_EQ(text(ok(host_tensor_shape, {empty})), "[0, 3]");
  // A complex one is 1 with an imaginary part of 0, shown as a pair.
  EXPECT_EQ(text(ok(host_tensor_ones, {nums({2}), str(*vm, "complex")})), "[[1, 0], [1, 0]]");
  EXPECT_EQ(text(ok(host_tensor_ones, {nums({2}), str(*vm, "f16")})), "[1, 1]");
  EXPECT_EQ(text(ok(host_tensor_eye, {num(2)})), "[[1, 0], [0, 1]]");
  EXPECT_EQ(text(ok(host_tensor_shape, {ok(host_tensor_eye, {num(0)})})), "[0, 0]");
  EXPECT_EQ(text(ok(host_tensor_complex, {nums({1, 2}), nums({3, 4})})), "[[1, 3], [2, 4]]");
  EXPECT_EQ(text(ok(host_tensor_dtype, {ok(host_tensor_alloc, {nums({2}), boolean(true)})})),
            "complex");
  EXPECT_EQ(text(ok(host_tensor_dtype, {ok(host_tensor_alloc, {nums({2})})})), "f64");
  // Two empty rows still count as two, so the shape is [2, 0] and not [0].
  EXPECT_EQ(text(ok(host_tensor_shape, {ok(host_tensor, {nested({{}, {}})})})), "[2, 0]");
  EXPECT_EQ(text(ok(host_tensor_ndim, {ok(host_tensor, {num(5)})})), "0");
  EXPECT_EQ(text(ok(host_tensor, {nums({1, 2}), str(*vm, "complex")})), "[[1, 0], [2, 0]]");
}

TEST_F(TensorCalls, ConstructorRefusals) {
  struct Case {
    const char* what;
    Handler h;
    std::vector<Slot> args;
    ErrorCode code;
  };
  // Both 33-level inputs hold a single element, so only the rank can cause their refusal.
  std::vector<Slot> deep_shape;
  for (int i = 0; i < 33; ++i) deep_shape.push_back(num(1));
  Slot deep = num(1);
  for (int i = 0; i < 33; ++i) deep = array_of(*vm, {deep});
  // As a rule a value of the wrong kind gives Type and a value of the right kind but unusable
  // content gives InvalidParameters. The element type argument is the exception here: a number in
  // its place gives InvalidParameters, whereas host_tensor_cast answers Type.
  const Case cases[] = {
      {"type name in capitals", host_tensor_zeros, {nums({2}), str(*vm, "F64")},
       ErrorCode::InvalidParameters},
      {"type given as a number", host_tensor_zeros, {nums({2}), num(5)},
       ErrorCode::InvalidParameters},
      {"fractional extent", host_tensor_zeros, {nums({2.5})}, ErrorCode::InvalidParameters},
      {"negative extent", host_tensor_zeros, {nums({-1})}, ErrorCode::InvalidParameters},
      {"33 extents", host_tensor_zeros, {array_of(*vm, deep_shape)},
       ErrorCode::InvalidParameters},
      {"extent given as text", host_tensor_zeros, {array_of(*vm, {str(*vm, "2")})},
       ErrorCode::Type},
      {"shape not an array", host_tensor_ones, {num(2)}, ErrorCode::Type},
      {"alloc flag not a bool", host_tensor_alloc, {nums({2}), num(1)}, ErrorCode::Type},
      {"mixed leaves", host_tensor, {array_of(*vm, {num(1), str(*vm, "a")})}, ErrorCode::Type},
      {"ragged rows", host_tensor, {nested({{1, 2}, {3}})}, ErrorCode::InvalidParameters},
      {"33 nested arrays", host_tensor, {deep}, ErrorCode::InvalidParameters},
      {"complex with a number", host_tensor_complex, {nums({1}), num(3)}, ErrorCode::Type},
      {"complex of unequal lengths", host_tensor_complex, {nums({1, 2}), nums({3})},
       ErrorCode::InvalidParameters},
      {"eye of -1", host_tensor_eye, {num(-1)}, ErrorCode::InvalidParameters},
      {"eye of text", host_tensor_eye, {str(*vm, "2")}, ErrorCode::Type},
      {"too large", host_tensor_zeros, {nums({4294967296.0, 4294967296.0})}, ErrorCode::Oom},
  };
  for (const Case& c : cases) {
    Slot out;
    // The arguments are copied for each call, and the label names the failing row.
    EXPECT_EQ(call(c.h, c.args, out), c.code) << c.what;
  }
}

TEST_F(TensorCalls, HeapUseReturnsWhenTheValuesAreDropped) {
  Slot rows = nested({{1, 2, 3}, {4, 5, 6}});
  Slot shape = nums({3, 2});
  // The inputs are made before the baseline is taken and stay alive to the end. The sweep keeps
  // leftovers from building them out of the starting figure.
  heap_sweep(*vm->heap);
  const uint64_t start = heap_used(*vm->heap);
  {
    Slot t = ok(host_tensor, {rows});
    // The chain has several tensors sharing storage, so a charge counted or released once too
    // often would show in the final figure.
    Slot r = ok(host_tensor_reshape, {t, shape});
    Slot v = ok(host_tensor_transpose, {r});
    EXPECT_GT(heap_used(*vm->heap), start);
  }
  // The handles are gone by now; the sweep lets the heap settle before the comparison.
  heap_sweep(*vm->heap);
  EXPECT_EQ(heap_used(*vm->heap), start);
}

TEST_F(TensorCalls, CastReshapeTranspose) {
  // The two 16-bit types miss 0.1 on opposite sides: F16 gives 1638 / 16384, just below, and BF16
  // gives 205 / 2048, just above.
  EXPECT_EQ(text(ok(host_tensor_cast, {ok(host_tensor, {nums({0.1})}), str(*vm, "f16")})),
            "[0.0999755859375]");
  EXPECT_EQ(text(ok(host_tensor_cast, {ok(host_tensor, {nums({0.1})}), str(*vm, "bf16")})),
            "[0.10009765625]");
  EXPECT_EQ(text(ok(host_tensor_cast, {ok(host_tensor, {nums({65520})}), str(*vm, "f16")})),
            "[inf]");
  Slot f32 = ok(host_tensor, {nums({1, 2}), str(*vm, "f32")});
  Slot same = ok(host_tensor_cast, {f32, str(*vm, "f32")});
  // A cast to the type the tensor already has shares the buffer and copies nothing.
  EXPECT_EQ(tensor(same).buffer.get(), tensor(f32).buffer.get());

  Slot t = ok(host_tensor, {nested({{1, 2, 3}, {4, 5, 6}})});
  Slot r = ok(host_tensor_reshape, {t, nums({3, 2})});
  EXPECT_EQ(text(r), "[[1, 2], [3, 4], [5, 6]]");
  Slot tr = ok(host_tensor_transpose, {r});
  EXPECT_EQ(text(tr), "[[1, 3, 5], [2, 4, 6]]");
  // The transpose is a view with swapped strides over the same buffer, so reading it follows the
  // original storage.
  EXPECT_EQ(tensor(tr).buffer.get(), tensor(r).buffer.get());
  // Reshaping a strided view copies it in its own row-major order.
  EXPECT_EQ(text(ok(host_tensor_reshape, {tr, nums({6})})), "[1, 3, 5, 2, 4, 6]");
  EXPECT_EQ(text(ok(host_tensor_transpose, {t})), "[[1, 4], [2, 5], [3, 6]]");

  Slot out;
  EXPECT_EQ(call(host_tensor_cast, {t, str(*vm, "complex")}, out), ErrorCode::Type);
  // Even a tensor that is already complex is refused, so the shortcut for an unchanged type does
  // not cover complex.
  EXPECT_EQ(call(host_tensor_cast, {ok(host_tensor_alloc, {nums({1}), boolean(true)}),
                                    str(*vm, "complex")},
                 out),
            ErrorCode::Type);
  EXPECT_EQ(call(host_tensor_cast, {t, num(7)}, out), ErrorCode::Type);
  EXPECT_EQ(call(host_tensor_cast, {t, str(*vm, "f8")}, out), ErrorCode::InvalidParameters);
  EXPECT_EQ(call(host_tensor_reshape, {t, nums({4})}, out), ErrorCode::InvalidParameters);
  // Each extent fits in 64 bits but their product does not. Reshape reports this as
  // InvalidParameters, while host_tensor_zeros reports Oom for a shape that is too large.
  EXPECT_EQ(call(host_tensor_reshape, {t, nums({1e19, 1e19})}, out),
            ErrorCode::InvalidParameters);
  // The host call wants more than one dimension, although tensor_transposed accepts a vector and
  // leaves it unchanged.
  EXPECT_EQ(call(host_tensor_transpose, {ok(host_tensor, {nums({1, 2})})}, out),
            ErrorCode::InvalidParameters);
  EXPECT_EQ(call(host_tensor_transpose, {num(1)}, out), ErrorCode::Type);
}

TEST_F(TensorCalls, ReshapeAndTransposeRecordWhenTheOperandCarriesALink) {
  Slot plain = ok(host_tensor, {nested({{1, 2, 3}, {4, 5, 6}})});
  // Without a link on the operand nothing is recorded, so plain tensor work adds no nodes to the
  // tape.
  EXPECT_FALSE(ok(host_tensor_reshape, {plain, nums({3, 2})}).derivation);
  EXPECT_FALSE(ok(host_tensor_transpose, {plain}).derivation);

  // Copying the slot shares the tensor, so only the derivation tells the linked operand from the
  // plain one.
  Slot linked = plain;
  linked.derivation = new_provenance_value(*vm, kDerivationEvidence, "source", {}, "", 1,
                                           "seed", "none");
  ASSERT_TRUE(linked.derivation);
  const struct {
    Handler h;
    std::vector<Slot> args;
    TapeOp op;
  } cases[] = {{host_tensor_reshape, {linked, nums({3, 2})}, TapeOp::Reshape},
               {host_tensor_transpose, {linked}, TapeOp::Transpose}};
  for (const auto& c : cases) {
    Slot r = ok(c.h, c.args);
    ASSERT_TRUE(r.derivation);
    const Derivation& node = *r.derivation;
    EXPECT_EQ(static_cast<int32_t>(node.tape_op), static_cast<int32_t>(c.op));
    // Neither operation has an extra argument to record, so both store -1.
    EXPECT_EQ(static_cast<int32_t>(node.tape_arg), -1);
    EXPECT_EQ(node.tape_lhs_node, linked.derivation);
    EXPECT_FALSE(node.tape_rhs_node);
    // The tape keeps the operand tensor itself, not a copy of it, and the right-hand fields stay
    // empty because both operations take one tensor.
    EXPECT_EQ(node.tape_lhs.get(), &tensor(linked));
    EXPECT_FALSE(node.tape_rhs);
    EXPECT_EQ(node.operation->view(), "autodiff");
    EXPECT_EQ(node.summary->view(), "autodiff");
    EXPECT_EQ(node.reason->view(), "none");
    EXPECT_EQ(node.label->view(), "");
    EXPECT_EQ(node.function->view(), "<main>");
    EXPECT_EQ(node.kind, kDerivationOperation);
    ASSERT_EQ(node.inputs.size(), 1u);
    EXPECT_EQ(node.inputs[0], linked.derivation);
    // The gradient holder exists as soon as the node is recorded, but it stays empty at this
    // stage.
    ASSERT_TRUE(node.gradient);
    EXPECT_FALSE(node.gradient->gradient);
  }

  // A heap that takes the view but not the node: 16, and nothing is handed out.
  ASSERT_EQ(heap_set_limit(*vm->heap, vm->heap->used + 200), ErrorCode::Ok);
  Slot out;
  // A rank-2 view costs 2 × 16 + 128 = 160 of the 200 bytes, which leaves 40 and too little for
  // the node. The finished view must then be dropped, not returned without its link.
  EXPECT_EQ(call(host_tensor_transpose, {linked}, out), ErrorCode::Oom);
  EXPECT_TRUE(out.value.is_null());
}

TEST_F(TensorCalls, RecordingRefusesOperandsWithoutATensor) {
  Slot t = ok(host_tensor, {nums({1})});
  Rc<Derivation> link;
  // The cast allows taking the address of a temporary, which lives until the end of the full
  // expression and so through the call.
  EXPECT_EQ(record_tape_node(*vm, TapeOp::Add, t, &static_cast<const Slot&>(num(1)), -1, link),
            ErrorCode::Type);
  EXPECT_EQ(record_tape_node(*vm, TapeOp::Add, num(1), &t, -1, link), ErrorCode::Type);
  // After both refusals the output link is still empty.
  EXPECT_FALSE(link);
  // The operand has no derivation, yet a node is made with no inputs. Deciding whether to record
  // is therefore left to the caller, as the reshape test shows. Axis 0 is kept as given and stays
  // distinct from -1.
  ASSERT_EQ(record_tape_node(*vm, TapeOp::Sum, t, nullptr, 0, link), ErrorCode::Ok);
  EXPECT_EQ(static_cast<int32_t>(link->tape_arg), 0);
  EXPECT_TRUE(link->inputs.empty());
}

// A capability on a fresh cell holding `state`.
Slot capability_on(Vm& vm, Slot state, uint32_t rights, bool revoked = false) {
  // The cell is registered at once, so TearDown can break the cycle that forms when the cell
  // stores the capability pointing back at it.
  auto cell = make_rc<SharedCell>();
  made_cells().push_back(cell);
  cell->base_value = std::move(state);
  auto cap = make_rc<SharedCapability>(cell, 2, rights);
  // Revocation is a flag on the capability, so its rights stay as given and must not be trusted
  // without reading the flag.
  if (revoked) cap->revoked.store(1);
  cell->capabilities.push_back(cap);
  (void)vm;
  return Slot(Value::shared<Variant::SharedCapability>(std::move(cap)));
}

TEST_F(TensorCalls, Devices) {
  Slot t = ok(host_tensor, {nums({1, 2})});
  EXPECT_EQ(text(ok(host_tensor_device, {t})), "cpu");
  // A move to the CPU succeeds with a capability whose cell names no device and which lacks the
  // read right.
  Slot any = capability_on(*vm, str(*vm, "nothing"), kRightAdmin);
  Slot copy = ok(host_tensor_to_device, {t, str(*vm, "cpu"), any});
  // Moving to the device the tensor is already on still makes a fresh buffer.
  EXPECT_NE(tensor(copy).buffer.get(), tensor(t).buffer.get());
  EXPECT_EQ(text(copy), "[1, 2]");
  Slot back = ok(host_tensor_to_cpu, {t});
  EXPECT_EQ(text(back), "[1, 2]");
  EXPECT_EQ(tensor(back).device, Device::Cpu);

  Slot out;
  // Only the first row passes the capability check and reaches the device, which is then
  // unsupported. The metal rows below it fail on a missing read right, which the admin right does
  // not stand in for, on revocation, or on a cell holding another device name. The last two rows
  // fail on the device name, which must match exactly.
  const struct {
    const char* what;
    Slot cap;
    const char* device;
    ErrorCode code;
  } cases[] = {
      {"gpu cell with the read right", capability_on(*vm, str(*vm, "gpu"), kRightRead), "metal",
       ErrorCode::UnsupportedOperation},
      {"admin-only root", capability_on(*vm, str(*vm, "gpu"), kRightAdmin), "metal",
       ErrorCode::Capability},
      {"revoked read", capability_on(*vm, str(*vm, "gpu"), kRightRead, true), "metal",
       ErrorCode::Capability},
      {"cell holding cpu", capability_on(*vm, str(*vm, "cpu"), kRightRead), "metal",
       ErrorCode::Capability},
      {"unknown device", any, "gpu", ErrorCode::InvalidParameters},
      {"device in capitals", any, "CPU", ErrorCode::InvalidParameters},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(host_tensor_to_device, {t, str(*vm, c.device), c.cap}, out), c.code) << c.what;
  }
  EXPECT_EQ(call(host_tensor_to_device, {t, str(*vm, "cpu"), num(1)}, out), ErrorCode::Type);
}

TEST_F(TensorCalls, GpuMatmul) {
  // These shapes multiply to 2 × 4, so the first call has no fault in its arguments and fails only
  // for want of a device.
  Slot a = ok(host_tensor_zeros, {nums({2, 3})});
  Slot b = ok(host_tensor_zeros, {nums({3, 4})});
  Slot out;
  EXPECT_EQ(call(host_gpu_matmul, {a, b, str(*vm, "float32")}, out),
            ErrorCode::UnsupportedOperation);
  EXPECT_EQ(call(host_gpu_matmul, {a, b, str(*vm, "float64")}, out), ErrorCode::Type);
  EXPECT_EQ(call(host_gpu_matmul, {a, ok(host_tensor_alloc, {nums({3, 4}), boolean(true)}),
                                   str(*vm, "float32")},
                 out),
            ErrorCode::Type);
  // The inner extents 3 and 2 do not match, and this is reported ahead of the missing device.
  EXPECT_EQ(call(host_gpu_matmul, {a, a, str(*vm, "float32")}, out),
            ErrorCode::InvalidParameters);

  // The precision text is made once, before the baseline, so that building it does not change the
  // figures compared below.
  Slot precision = str(*vm, "float32");
  heap_sweep(*vm->heap);
  const uint64_t before = vm->heap->used;
  EXPECT_EQ(call(host_gpu_matmul, {a, b, precision}, out), ErrorCode::UnsupportedOperation);
  // The refused call gives back all that it charged while preparing.
  EXPECT_EQ(vm->heap->used, before);
  // The work area 4 × (6 + 12 + 8) + 12 bytes is charged before the device is asked.
  ASSERT_EQ(heap_set_limit(*vm->heap, before + 6 * 4 + 12 * 4 + 100), ErrorCode::Ok);
  EXPECT_EQ(call(host_gpu_matmul, {a, b, precision}, out), ErrorCode::Oom);
  // The limit is lifted again because the batch case below has to allocate.
  ASSERT_EQ(heap_set_limit(*vm->heap, kDefaultHeapLimit), ErrorCode::Ok);

  // With no matrices in the batch there is nothing to compute, so the call succeeds without a
  // device. The rank-2 operand is broadcast over the batch, and the result is f64 even though the
  // precision asked for is float32.
  Slot batch = ok(host_tensor_zeros, {nums({0, 2, 3})});
  Slot r = ok(host_gpu_matmul, {batch, b, str(*vm, "float32")});
  EXPECT_EQ(text(ok(host_tensor_shape, {r})), "[0, 2, 4]");
  EXPECT_EQ(text(ok(host_tensor_dtype, {r})), "f64");
}

}  // namespace
}  // namespace tuvo::vm::tensor_host_calls_test

namespace tuvo::vm::tensor_host_calls_test {
namespace {

using namespace hostcall_testing;

TEST(TensorSteps, GpuMatmulWithAnEmptyBatchCarriesItsDerivation) {
  // The program builds the shape {0, 2, 3} in R1 to R3 and then {3, 4} in R1 and R2. The operands
  // and the precision must sit in consecutive registers, because gpu_matmul reads three arguments
  // starting at R10.
  auto vm = make_vm(
      "LOAD_CONST R1 0\nLOAD_CONST R2 2\nLOAD_CONST R3 3\nARRAY_NEW R5 R1 3\n"
      "HOST_CALL tensor_zeros R5 1 R10\n"
      "LOAD_CONST R1 3\nLOAD_CONST R2 4\nARRAY_NEW R5 R1 2\n"
      "HOST_CALL tensor_zeros R5 1 R11\n"
      "LOAD_CONST R12 float32\nHOST_CALL gpu_matmul R10 3 R20\nHALT\n");
  ASSERT_EQ(run_steps(*vm), ErrorCode::Ok);
  // The top frame is still in place after HALT, so its registers can be read directly.
  const Slot& r = vm->top_frame().registers[20];
  ASSERT_TRUE(r.value.is(Variant::Tensor));
  EXPECT_EQ(r.value.get<Variant::Tensor>()->shape, (std::vector<uint64_t>{0, 2, 4}));
  ASSERT_TRUE(r.derivation);
  EXPECT_EQ(r.derivation->operation->view(), "gpu_matmul");
  EXPECT_EQ(r.derivation->summary->view(), "backend=metal precision=float32");
  // The result is marked approximate even though the empty batch involved no arithmetic.
  EXPECT_EQ(r.derivation->kind, kDerivationApproximation);
  EXPECT_EQ(r.derivation->exactness, kApproximate);
  // The gpu_matmul call is the eleventh line of the program text, counting from 1.
  EXPECT_EQ(r.derivation->line, 11u);
}

TEST(TensorSteps, IndexViewsOfStateTensorsStayStateTensors) {
  auto vm = make_vm();
  const uint64_t shape[3] = {2, 2, 2};
  auto t = tensor_new(vm->heap, 3, shape, DType::Complex);
  ASSERT_TRUE(t.has_value());
  // The flag is set before the tensor moves into the slot, so the view taken below can inherit it.
  t->is_state = true;
  Slot state = tensor_slot(std::move(*t));
  Slot args[2] = {state, num(1)};
  Slot out;
  // The call goes through the dispatcher by its id instead of calling a handler directly, with the
  // tensor and the index as its two arguments.
  ASSERT_EQ(dispatch_host_call(*vm, hc(HostCall::index_get), args, 2, out), ErrorCode::Ok);
  ASSERT_TRUE(out.value.is(Variant::Tensor));
  EXPECT_TRUE(out.value.get<Variant::Tensor>()->is_state);
  // Offsets count elements, not bytes or doubles: index 1 on the first dimension skips 2 × 2 = 4
  // complex elements.
  EXPECT_EQ(out.value.get<Variant::Tensor>()->offset, 4u);
}

}  // namespace
}  // namespace tuvo::vm::tensor_host_calls_test
