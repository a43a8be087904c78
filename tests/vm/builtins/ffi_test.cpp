/*
 * Checks how C function declarations are parsed, loaded from a shared library and called through
 * ffi_declare, ffi_load and ffi_call. The first tests use the parser and the int conversion
 * directly; the fixture tests go through the host calls of a machine. Declaring returns an index
 * into the machine's list, which a later call uses to find the signature, so declarations may come
 * before the library is loaded. The capability check is a process-wide hook: whoever installs one
 * must reset it before the next test. Expected numbers come from weighted sums that the test
 * library computes.
 */
#include "vm/builtins/ffi.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vm/builtins/builtin_call.hpp"
#include "vm/builtins/capability_check.hpp"

namespace tuvo::vm::builtins::ffi_test {
namespace {

using testing::BuiltinCallTest;

// The signature table: what each text parses to, or that it is refused.
TEST(FfiSignature, ParsesTheTable) {
  // For refused texts the name, parameters and result are only fillers: the loop below stops at
  // the missing signature and does not compare them.
  struct Case {
    const char* text;
    bool ok;
    const char* name;
    std::vector<FfiType> parameters;
    FfiType result;
  } cases[] = {
      {"int add(int, int)", true, "add", {FfiType::Int, FfiType::Int}, FfiType::Int},
      {"double scale ( double , double )", true, "scale", {FfiType::Double, FfiType::Double},
       FfiType::Double},
      {"void reset(void)", true, "reset", {}, FfiType::Void},
      {"int f()", true, "f", {}, FfiType::Int},
      {"int f(int,)", true, "f", {FfiType::Int}, FfiType::Int},  // a trailing comma is accepted
      {"array\tg(const char *, array) trailing text", true, "g",
       {FfiType::ConstCharPtr, FfiType::Array}, FfiType::Array},
      {"void h(void, int)", true, "h", {FfiType::Void, FfiType::Int}, FfiType::Void},
      {"int \xC2\xA0name\xE3\x80\x80 (int)", true, "name", {FfiType::Int}, FfiType::Int},
      {"int add(int a, int b)", false, "", {}, FfiType::Void},
      {"int(int)", false, "", {}, FfiType::Void},
      {"const char *name(int)", false, "", {}, FfiType::Void},
      {"Int f()", false, "", {}, FfiType::Void},
      {"const  char * f()", false, "", {}, FfiType::Void},
      {"int f", false, "", {}, FfiType::Void},
      {"int  (int)", false, "", {}, FfiType::Void},
      {"int f(int", false, "", {}, FfiType::Void},
      {"int ", false, "", {}, FfiType::Void},
      {"", false, "", {}, FfiType::Void},
  };
  for (const Case& c : cases) {
    auto sig = ffi_parse_signature(c.text);
    // A mismatch here ends the whole test, because reading the signature below needs sig to agree
    // with c.ok.
    ASSERT_EQ(sig.has_value(), c.ok) << c.text;
    if (!sig) continue;
    EXPECT_EQ(sig->name, c.name) << c.text;
    EXPECT_EQ(sig->parameters, c.parameters) << c.text;
    EXPECT_EQ(sig->result, c.result) << c.text;
  }
}

TEST(FfiSignature, IntArgumentsTruncateAndSaturate) {
  // Fractions are cut toward zero, so -2.5 gives -2 and not -3. Values outside the int range go to
  // the nearest end of it, infinities included, and NaN becomes 0.
  EXPECT_EQ(ffi_int_argument(3.9), 3);
  EXPECT_EQ(ffi_int_argument(-2.5), -2);
  EXPECT_EQ(ffi_int_argument(1e12), 2147483647);
  // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus sign is applied.
  EXPECT_EQ(ffi_int_argument(-1e12), -2147483647 - 1);
  EXPECT_EQ(ffi_int_argument(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(ffi_int_argument(-std::numeric_limits<double>::infinity()), -2147483647 - 1);
}

bool grant_all(const Vm&, std::string_view) { return true; }
bool grant_none(const Vm&, std::string_view) { return false; }

// Fixture whose machine may use every capability. The check is installed outside the machine, so
// the destructor has to take it out again or it would stay in force for later tests.
class FfiTest : public BuiltinCallTest {
 protected:
  FfiTest() { set_capability_check_for_testing(grant_all); }
  ~FfiTest() override { set_capability_check_for_testing(nullptr); }

  // Returns the index of the new declaration. A refused text is reported without ending the test,
  // and a result that is not a number comes back as -1.
  double declare(std::string_view text) {
    Slot out;
    EXPECT_EQ(call("ffi_declare", {str(text)}, &out), ErrorCode::Ok) << text;
    return out.value.is_number() ? out.value.as_number() : -1;
  }
  ErrorCode load(std::string_view path) { return call("ffi_load", {str(path)}); }
  // ffi_call of the declaration with numbers; the record as display text.
  ErrorCode invoke(double index, std::vector<Slot> args, std::string* record = nullptr) {
    // The first argument of ffi_call has to be a number, and 0 serves in these tests. The record
    // is written only when the status is Ok, so after any other status the caller's string is
    // unchanged.
    Slot out;
    ErrorCode rc = call("ffi_call", {num(0), num(index), array(std::move(args))}, &out);
    if (rc == ErrorCode::Ok && record) *record = *display_value(out, 1 << 16);
    return rc;
  }
  std::string record_of(double index, std::vector<Slot> args) {
    std::string r;
    EXPECT_EQ(invoke(index, std::move(args), &r), ErrorCode::Ok);
    return r;
  }
  // The value of a successful {"ok": x} record.
  double ok_value(double index, std::vector<double> numbers) {
    std::vector<Slot> args;
    for (double x : numbers) args.push_back(num(x));
    Slot out;
    EXPECT_EQ(call("ffi_call", {num(0), num(index), array(std::move(args))}, &out), ErrorCode::Ok);
    const SharedMap* m = out.value.is(Variant::Map) ? out.value.get<Variant::Map>() : nullptr;
    // The record must hold exactly one entry and its key must be ok, so {"error": type} ends up
    // here. The NaN returned equals nothing, which makes the caller's own comparison fail too.
    if (!m || m->object.entries.size() != 1 || m->object.entries[0].key->view() != "ok") {
      ADD_FAILURE() << "not an ok record";
      return std::nan("");
    }
    return m->object.entries[0].value.value.as_number();
  }
};

// Builds each library function name from its shape, declares it, calls it and compares the sum.
// For result i, parameter i and n = 2 the text is "int tuvo_test_i_i2(int, int)".
TEST_F(FfiTest, CallsEveryShape) {
  ASSERT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::Ok);
  const double last_void = declare("double tuvo_test_last_void()");
  const double args[] = {1, 2, 3, 4};
  int shapes = 0;
  for (char result : {'v', 'i', 'd'}) {
    for (char param : {'i', 'd'}) {
      for (int n = 0; n <= 4; ++n) {
        if (n == 0 && param == 'd') continue;  // one shape without parameters per result
        const std::string result_word = result == 'v' ? "void" : result == 'i' ? "int" : "double";
        const std::string param_word = param == 'i' ? "int" : "double";
        std::string name = "tuvo_test_" + std::string(1, result);
        name += n == 0 ? "0" : "_" + std::string(1, param) + std::to_string(n);
        std::string text = result_word + " " + name + "(";
        for (int k = 0; k < n; ++k) text += (k ? ", " : "") + param_word;
        text += ")";
        const double index = declare(text);
        // The weighted sum the library computes, with its mark for the count.
        double weighted = 0, weight = 1;
        // The arguments 1, 2, 3, 4 get the weights 1, 10, 100, 1000, so four of them give 4321. A
        // swapped or lost argument changes a digit.
        for (int k = 0; k < n; ++k, weight *= 10) weighted += weight * args[k];
        // The mark tells the parameter counts apart. With n = 2 an int function returns 300000 +
        // 21 = 300021 and a double function 1.5 + 21 = 22.5.
        const double mark = result == 'i' ? 100000.0 * (n + 1) : result == 'd' ? 0.5 * (n + 1)
                                                                               : n + 1.0;
        const double got = ok_value(index, std::vector<double>(args, args + n));
        // A void call only yields 0, so its sum is fetched by a second call, which must follow
        // before another void function runs. With n = 4 that second call gives 5 + 4321 = 4326.
        if (result == 'v') {
          EXPECT_EQ(got, 0) << text;
          EXPECT_EQ(ok_value(last_void, {}), mark + weighted) << text;
        } else {
          EXPECT_EQ(got, mark + weighted) << text;
        }
        ++shapes;
      }
    }
  }
  // Each result type has five int shapes (0 to 4 parameters) and four double shapes (1 to 4), so 3
  // * 9 = 27. The count guards against a loop that silently skips shapes.
  EXPECT_EQ(shapes, 27);
}

TEST_F(FfiTest, ArgumentsAndResultsConvert) {
  ASSERT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::Ok);
  const double one_int = declare("int tuvo_test_i_i1(int)");
  // The mark for one parameter is 200000, so 3.9 arrives as 3 and gives 200003, while -2.5 arrives
  // as -2 and gives 199998.
  EXPECT_EQ(ok_value(one_int, {3.9}), 200003);
  EXPECT_EQ(ok_value(one_int, {-2.5}), 199998);
  // 1e12 saturates to 2^31 - 1 and NaN passes 0 (seen through a double result).
  const double identity = declare("double tuvo_test_d_i1(int)");
  // The mark here is 0.5 * 2 = 1. An int result could not show the saturated value, since 200000 +
  // 2147483647 is beyond the int range.
  EXPECT_EQ(ok_value(identity, {1e12}), 1.0 + 2147483647.0);
  EXPECT_EQ(ok_value(identity, {std::nan("")}), 1.0);
  // Doubles pass unchanged; an int result comes back as a number.
  const double two_doubles = declare("int tuvo_test_i_d2(double, double)");
  // 0.25 + 10 * 0.5 is 5.25, and the int result drops the quarter: 300005. Had the arguments been
  // cut to whole numbers first, it would be 300000.
  EXPECT_EQ(ok_value(two_doubles, {0.25, 0.5}), 300005);
  EXPECT_EQ(record_of(declare("void tuvo_test_v0(void)"), {}), "{\"ok\": 0}");
}

// Declaring the same text twice is no error and makes two entries, with the indices 0 and 1.
TEST_F(FfiTest, DeclarationsAreKeptInOrderAndCharged) {
  const uint64_t before = heap_used(*vm->heap);
  EXPECT_EQ(declare("int tuvo_test_i0()"), 0);
  EXPECT_EQ(declare("int tuvo_test_i0()"), 1);
  // 18 is the length of the text "int tuvo_test_i0()". The heap may grow by more than the two
  // charged entries, so this is a lower bound.
  EXPECT_GE(heap_used(*vm->heap), before + 2 * (18 + kFfiDeclarationEntryBytes));
  for (const char* bad : {"int add(int a, int b)", "int(int)", "const char *name(int)"}) {
    EXPECT_EQ(call("ffi_declare", {str(bad)}), ErrorCode::External) << bad;
  }
  EXPECT_EQ(vm->ffi_strings.size(), 2u);
  EXPECT_EQ(call("ffi_declare", {num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("ffi_declare", {}), ErrorCode::Type);
  // A refused charge appends nothing.
  Slot long_text = str("int a_rather_long_function_name_here(int, int)");
  // The text is created before the limit drops, so only the declaration can run out. Its 46 bytes
  // are already more than the 40 left after the sweep.
  heap_sweep(*vm->heap);
  ASSERT_EQ(heap_set_limit(*vm->heap, heap_used(*vm->heap) + 40), ErrorCode::Ok);
  EXPECT_EQ(call("ffi_declare", {long_text}), ErrorCode::Oom);
  EXPECT_EQ(vm->ffi_strings.size(), 2u);

  // The normal limit has to return before the load and the calls below. Both entries were declared
  // before a library was loaded and still find their function: 100000 * (0 + 1) = 100000.
  ASSERT_EQ(heap_set_limit(*vm->heap, kDefaultHeapLimit), ErrorCode::Ok);
  ASSERT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::Ok);
  EXPECT_EQ(ok_value(0, {}), 100000);
  EXPECT_EQ(ok_value(1, {}), 100000);
}

TEST_F(FfiTest, RecordsAndStatusesOfFailedCalls) {
  // The six declarations get the indices 0 to 5 in this order, and the index checks below rely on
  // it. All of them parse; what is wrong with the first five shows only when they are called.
  const double five = declare("int tuvo_test_i_i4(int, int, int, int, int)");
  const double text = declare("int tuvo_test_i_i1(const char *)");
  const double mixed = declare("int tuvo_test_i_i2(int, double)");
  const double returns_text = declare("const char * tuvo_test_i0()");
  const double unknown = declare("int no_such_function(int)");
  const double good = declare("int tuvo_test_i_i1(int)");

  // Before any library: the argument check first, then status 1.
  EXPECT_EQ(record_of(good, {str("x")}), "{\"error\": type}");
  EXPECT_EQ(record_of(good, {num(1), num(2)}), "{\"error\": type}");
  // Without a library the call itself fails with a status. The argument mismatches above are
  // different: there the call succeeds and the error is inside the record.
  EXPECT_EQ(invoke(good, {num(1)}), ErrorCode::InvalidState);

  ASSERT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::Ok);
  EXPECT_EQ(record_of(five, {num(1), num(2), num(3), num(4), num(5)}), "{\"error\": type}");
  EXPECT_EQ(record_of(text, {str("abc")}), "{\"error\": type}");
  EXPECT_EQ(record_of(mixed, {num(1), num(2)}), "{\"error\": type}");
  EXPECT_EQ(record_of(returns_text, {}), "{\"error\": type}");
  // A name the library lacks gives an error record with status Ok, while an index past the list,
  // as below, gives the status External.
  EXPECT_EQ(record_of(unknown, {num(1)}), "{\"error\": external}");

  // Indices: past the list 46; the fraction is dropped; negatives and NaN name the first.
  EXPECT_EQ(invoke(6, {}), ErrorCode::External);
  EXPECT_EQ(invoke(1e300, {}), ErrorCode::External);
  // good is 5, so 5.7 is cut to 5 and the call returns 200000 + 5.
  EXPECT_EQ(record_of(good + 0.7, {num(5)}), "{\"ok\": 200005}");
  EXPECT_EQ(record_of(-3, {num(1)}), "{\"error\": type}");  // the five-parameter declaration
  EXPECT_EQ(record_of(std::nan(""), {num(1)}), "{\"error\": type}");

  // Argument kinds and count.
  EXPECT_EQ(call("ffi_call", {num(0), num(good)}), ErrorCode::Type);
  // A wrong kind of argument to ffi_call itself is a Type status, not a record. The text "0" is
  // not converted to an index.
  EXPECT_EQ(call("ffi_call", {num(0), num(good), num(1)}), ErrorCode::Type);
  EXPECT_EQ(call("ffi_call", {str("x"), num(good), array({})}), ErrorCode::Type);
  EXPECT_EQ(call("ffi_call", {num(0), str("0"), array({})}), ErrorCode::Type);
}

TEST_F(FfiTest, FailedLoadKeepsThePreviousLibrary) {
  ASSERT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::Ok);
  const double f = declare("int tuvo_test_i0()");
  EXPECT_EQ(load(at("no-such-library.so")), ErrorCode::External);
  EXPECT_EQ(load(write_file("not-a-library.so", "plain text")), ErrorCode::External);
  EXPECT_EQ(load(""), ErrorCode::External);
  // Everything before the added NUL is the valid library path, so a load that stopped at the NUL
  // would succeed.
  EXPECT_EQ(load(std::string(TUVO_FFI_TEST_LIBRARY) + std::string(1, '\0')), ErrorCode::External);
  // The earlier declaration still reaches its function after four failed loads, so none of them
  // dropped the loaded library.
  EXPECT_EQ(ok_value(f, {}), 100000);
  EXPECT_EQ(call("ffi_load", {num(1)}), ErrorCode::Type);
}

TEST_F(FfiTest, WithoutTheCapabilityOnlyDeclareWorks) {
  // Replaces the check the fixture installed; its destructor resets this one as well.
  set_capability_check_for_testing(grant_none);
  EXPECT_EQ(declare("int tuvo_test_i0()"), 0);
  EXPECT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::External);
  EXPECT_FALSE(vm->ffi_library.loaded());
  EXPECT_EQ(invoke(0, {}), ErrorCode::External);
  // The argument checks come first.
  EXPECT_EQ(call("ffi_load", {}), ErrorCode::Type);
  EXPECT_EQ(call("ffi_call", {num(0), num(0)}), ErrorCode::Type);
}

// With no stand-in installed, no capability is held: no program can make the shared cell
// that grants one yet.
TEST_F(FfiTest, NoCapabilityByDefault) {
  set_capability_check_for_testing(nullptr);
  EXPECT_FALSE(builtin_has_capability(*vm, "ffi"));
  EXPECT_EQ(load(TUVO_FFI_TEST_LIBRARY), ErrorCode::External);
}

TEST_F(FfiTest, PowFromTheSystemMathLibrary) {
  // The absolute path of the library that provides pow in this process.
  void* pow_address = ::dlsym(RTLD_DEFAULT, "pow");
  // dladdr names the shared object that contains the address, which avoids a fixed path that
  // differs between systems.
  Dl_info info{};
  ASSERT_TRUE(pow_address && ::dladdr(pow_address, &info) && info.dli_fname);
  const std::string libm = info.dli_fname;
  ASSERT_EQ(libm.front(), '/') << libm;
  ASSERT_EQ(load(libm), ErrorCode::Ok);
  const double p = declare("double pow(double, double)");
  for (auto [x, y] : {std::pair{2.0, 10.0}, {2.5, -1.5}, {10.0, 0.3}, {-8.0, 3.0}}) {
    // Compared without a tolerance: a double that lost bits on its way in or out would show. The
    // last pair also covers a negative base, -8 cubed = -512.
    EXPECT_EQ(ok_value(p, {x, y}), std::pow(x, y)) << x << " " << y;
  }
}

// Runs without the fixture because it must destroy the machine itself halfway through. It
// therefore also installs and resets the capability check by hand.
TEST(FfiMachine, EveryNewMachineStartsEmptyAndDropsItsLibrary) {
  auto chunk = std::make_shared<const bytecode::Chunk>(std::move(*bytecode::assemble("HALT\n")));
  auto vm = new_vm(chunk);
  EXPECT_TRUE(vm->ffi_strings.empty());
  EXPECT_FALSE(vm->ffi_library.loaded());
  set_capability_check_for_testing(grant_all);
  const uint32_t load = *bytecode::host_call_index("ffi_load");
  Slot path(Value::string(*new_string(*vm->heap, TUVO_FFI_TEST_LIBRARY)));
  Slot out;
  EXPECT_EQ(dispatch_host_call(*vm, load, &path, 1, out), ErrorCode::Ok);
  set_capability_check_for_testing(nullptr);
  EXPECT_TRUE(vm->ffi_library.loaded());
  vm.reset();  // unloads the library
  // RTLD_NOLOAD returns a handle only if the library is still in the process, so null shows that
  // destroying the machine released it. A handle left open by an earlier test in the same process
  // would fail here too.
  void* still = ::dlopen(TUVO_FFI_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr);
  // A handle obtained here counts as one more reference and has to be given back.
  if (still) ::dlclose(still);
}

}  // namespace
}  // namespace tuvo::vm::builtins::ffi_test
