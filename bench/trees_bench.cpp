// Tree fitting and prediction. A fixed-seed generator writes 10^6 rows of 16 features (10
// continuous, 2 numeric with 32 levels, 2 boolean, 2 categories of 8) and a binary label from a
// fixed non-linear rule with 10% flipped. Ten disjoint 10,000-row slices are fitted one after
// the other (the fit's cap on training examples); every row is predicted; accuracy counts the
// rows no slice trained on, for the first slice's model and as the mean over the ten slices'
// models (the figure the peer's is compared with: one model moves by tenths of a point with
// its slice). The rows are also written as binary doubles for the peer script
// (bench/trees_peer.py), which fits and predicts the same data, and our figures beside them
// (the data file's name with ".ours" added) for the peer to print the ratios.
// The full `trees_fit` host call on the first slice is timed too: program values in, their
// conversion, the fit and the result made as program values, against the harness fit of the
// same slice, both warm and in alternation (see `compare_host_call`).
// Usage: trees_bench [data file]   (default: /tmp/tuvo_trees_bench.f64)
//        trees_bench [data file] call [family] [repeats]   (only the host call on the first
//                                                 slice, timed by stage, for profiling; no data
//                                                 file written)
//        trees_bench [data file] ratio [family] [rounds] [hold]   (only the harness fit and
//                                                 the host call on the first slice compared,
//                                                 each round printed; "hold" keeps each
//                                                 result through the next call)
//        trees_bench [data file] predict   (one slice fitted, then prediction only)
//        trees_bench [data file] fit [family]   (the ten slice fits only, for profiling)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bytecode/assembler.hpp"
#include "bytecode/host_calls.hpp"
#include "runtime/learned/learned_json.hpp"
#include "runtime/runtime_host.hpp"
#include "runtime/learned/trees_fit.hpp"
#include "runtime/learned/trees_model.hpp"
#include "runtime/learned/trees_predict.hpp"
#include "runtime/learned/trees_task.hpp"
#include "vm/collector/collector.hpp"
#include "vm/exec/vm.hpp"

namespace {

using namespace tuvo;
using namespace tuvo::runtime::learned;

constexpr size_t kRows = 1000000, kColumns = 17, kSlice = 10000, kSlices = 10;
// Timed rounds of the host call against the harness fit in a full run.
constexpr int kCallRounds = 7;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time (user and system), steadier than the wall clock on a
// shared machine.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<double> make_rows() {
  uint64_t state = 0x7475766f;
  auto unit = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  std::vector<double> rows(kRows * kColumns);
  for (size_t r = 0; r < kRows; ++r) {
    double* x = &rows[r * kColumns];
    for (int j = 0; j < 10; ++j) x[j] = unit() * 2 - 1;
    for (int j = 10; j < 12; ++j) x[j] = std::floor(unit() * 32);
    for (int j = 12; j < 14; ++j) x[j] = unit() < 0.5 ? 0 : 1;
    for (int j = 14; j < 16; ++j) x[j] = std::floor(unit() * 8);
    const double s = std::sin(3 * x[0]) + x[1] * x[2] + (x[3] > 0.2 ? 0.8 : -0.3) +
                     (x[10] > 16 ? 0.5 : 0) + (x[12] == 1 ? 0.4 : -0.4) +
                     (x[14] == 3 || x[14] == 5 ? 0.7 : 0) - 0.3;
    bool label = s > 0;
    if (unit() < 0.1) label = !label;
    x[16] = label ? 1 : 0;
  }
  return rows;
}

const char* kCategories[] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};

trees::Task make_task() {
  trees::Task t;
  t.id = "bench";
  t.problem = "classification";
  t.labels = {JsonTree::of_string("n"), JsonTree::of_string("y")};
  for (int j = 0; j < 16; ++j) {
    rules::Feature f;
    f.name = "f" + std::to_string(j);
    f.kind = j < 12 ? "number" : j < 14 ? "boolean" : "category";
    if (j >= 14) f.categories.assign(std::begin(kCategories), std::end(kCategories));
    t.feature_schema.push_back(f);
  }
  return t;
}

FeatureValues record(const double* x) {
  std::vector<std::pair<std::string, JsonTree>> m;
  for (int j = 0; j < 16; ++j) {
    JsonTree v = j < 12   ? JsonTree::of_float(x[j])
                 : j < 14 ? JsonTree::of_bool(x[j] == 1)
                          : JsonTree::of_string(kCategories[static_cast<int>(x[j])]);
    m.emplace_back("f" + std::to_string(j), std::move(v));
  }
  return json_object(std::move(m));
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// The task as the host call takes it.
std::string task_text(const trees::Task& task) {
  std::string out = R"(["bench",[)";
  for (size_t j = 0; j < task.feature_schema.size(); ++j) {
    const rules::Feature& f = task.feature_schema[j];
    out += std::string(j ? "," : "") + R"([")" + f.name + R"(",")" + f.kind + R"(",false,[)";
    for (size_t c = 0; c < f.categories.size(); ++c) {
      out += std::string(c ? "," : "") + "\"" + f.categories[c] + "\"";
    }
    out += "]]";
  }
  return out + R"(],"classification",["n","y"]])";
}

// The host call's program values, made once as a program holds its lists: the task, the
// training list, an empty holdout and the options, on one machine whose heap is capped at
// 512 MiB, with a runtime host.
struct HostCallRig {
  std::unique_ptr<vm::Vm> machine;
  std::unique_ptr<runtime::RuntimeHost> host;
  vm::Slot args[4];
  ErrorCode code = ErrorCode::Ok;

  HostCallRig(const std::string& family, uint64_t depth, const trees::Task& task,
              const std::vector<rules::Example>& train) {
    machine = vm::new_vm(
        std::make_shared<const bytecode::Chunk>(bytecode::assemble("HALT\n").value()));
    machine->instruction_limit = UINT64_MAX;
    (void)vm::heap_set_limit(*machine->heap, uint64_t{512} << 20);
    host = runtime::new_runtime_host();
    vm::JsonArray list;
    for (const rules::Example& e : train) {
      list.push_back(JsonTree::of_array({JsonTree::of_string(e.id), e.features, e.target}));
    }
    const std::string texts[4] = {
        task_text(task), json_tree_to_text(JsonTree::of_array(std::move(list))).value(), "[]",
        R"({"ensemble_size":25,"family":")" + family + R"(","max_depth":)" +
            std::to_string(depth) + R"(,"min_leaf":2})"};
    for (int i = 0; i < 4; ++i) {
      auto v = json_text_to_value(texts[i], *machine);
      if (!v) {
        code = v.error();
        return;
      }
      args[i] = std::move(*v);
    }
  }

  // One `trees_fit` call through the dispatcher: its wall seconds; `cpu` and `faults` get the
  // call's processor time and minor page faults. The result is handed to `out`, so the
  // caller decides how long it lives.
  double call(vm::Slot& out, double* cpu = nullptr, long* faults = nullptr) {
    const long faults_before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    code = runtime::runtime_host_call(*host, *machine,
                                      static_cast<uint32_t>(bytecode::HostCall::trees_fit), args,
                                      4, out);
    const double wall = seconds_since(start);
    if (cpu != nullptr) *cpu = thread_cpu_seconds() - cpu_start;
    if (faults != nullptr) *faults = minor_faults() - faults_before;
    return wall;
  }
};

// The host call on a fresh machine, timed by stage (the training list's conversion and
// decoding apart, then the arguments and the fit, then the result values), for profiling.
double host_call_phases(const std::string& family, uint64_t depth, const trees::Task& task,
                        const std::vector<rules::Example>& train, ErrorCode& code) {
  HostCallRig rig(family, depth, task, train);
  if (rig.code != ErrorCode::Ok) {
    code = rig.code;
    return 0;
  }
  vm::Vm& machine = *rig.machine;
  const vm::Slot* args = rig.args;
  vm::Slot out;
  // The conversion of the training list alone, timed apart (its tree is dropped).
  const auto read_start = std::chrono::steady_clock::now();
  auto list_tree = vm_value_to_json_tree(args[1].value);
  const double read = seconds_since(read_start);
  if (list_tree) {
    const auto decode_start = std::chrono::steady_clock::now();
    auto decoded = decode_examples(std::move(*list_tree));
    std::printf("trees %s: training list to trees %.4f s, decoded %.4f s\n", family.c_str(),
                read, seconds_since(decode_start));
  }
  // The call's two stages one by one: arguments read and the fit, then the result built as
  // the program's values (the dispatcher's exit path included).
  const auto fit_start = std::chrono::steady_clock::now();
  const long fit_faults = minor_faults();
  LearnedListMeasure measures[2];
  auto fit = trees_fit_call(machine, args, measures);
  const double fitted = seconds_since(fit_start);
  std::printf("trees %s: arguments and fit: %ld page faults\n", family.c_str(),
              minor_faults() - fit_faults);
  if (!fit) {
    code = fit.error();
    return 0;
  }
  const auto built_start = std::chrono::steady_clock::now();
  const uint64_t before = machine.instructions;
  const long faults = minor_faults();
  const LearnedListHint lists[] = {{"holdout", &measures[1]}, {"train", &measures[0]}};
  code = learned_captured_result(std::move(*fit), machine, out, lists);
  const double built = seconds_since(built_start);
  if (code != ErrorCode::Ok) return 0;
  std::printf("trees %s: arguments and fit %.4f s, result values %.4f s (%llu values, "
              "heap %llu bytes, %ld page faults)\n",
              family.c_str(), fitted, built,
              static_cast<unsigned long long>(machine.instructions - before),
              static_cast<unsigned long long>(vm::heap_used(*machine.heap)),
              minor_faults() - faults);
  return fitted + built;
}

// The fit's options as every timed fit uses them.
ValidatedTreeOptions bench_options(const std::string& family, uint64_t depth) {
  ValidatedTreeOptions o;
  o.family = family;
  o.ensemble_size = 25;
  o.max_depth = depth;
  o.min_leaf = 2;
  return o;
}

// A machine with no instruction limit, for the host calls and charged fits.
std::unique_ptr<vm::Vm> unlimited_vm() {
  auto machine =
      vm::new_vm(std::make_shared<const bytecode::Chunk>(bytecode::assemble("HALT\n").value()));
  machine->instruction_limit = UINT64_MAX;
  return machine;
}

// The harness fit and the full host call on one slice compared as a user repeating fits sees
// them: both in this process, in alternation, after one untimed round of each that warms the
// allocator's free memory and the caches. Each timed round runs one of each, the order
// switching from round to round so drift falls on both alike; the figures are the medians
// of each side and the ratio of those medians. The harness fit is given a copy of the decoded
// list each time. The host call runs on one machine throughout, with the program values of
// its arguments made once. Each side's result is given up once timed, and that is timed
// apart: the artifact's release, and the drop and collection of the result value (with
// `hold`, the value is kept until the next call has returned, as a program that assigns
// each fit to the same variable keeps it, and the one before it is dropped then).
struct CallComparison {
  double fit_wall = 0, fit_cpu = 0, call_wall = 0, call_cpu = 0;
  double fit_faults = 0, call_faults = 0;
  // The median of each round's own ratio (its two sides ran back to back), for reference.
  double round_ratio = 0;
  // Medians of what giving each result up takes, outside the figures above: the artifact's
  // release, and the collection that frees a dropped result value.
  double fit_release = 0, call_release = 0;
  // The untimed first round (the harness fit, then the call), for reference: the memory
  // either side faults in before the allocator holds enough freed memory to reuse.
  double cold_fit_wall = 0, cold_call_wall = 0;
  long cold_fit_faults = 0, cold_call_faults = 0;
  ErrorCode code = ErrorCode::Ok;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

CallComparison compare_host_call(const std::string& family, uint64_t depth,
                                 const trees::Task& task, const std::vector<rules::Example>& train,
                                 int rounds, bool hold, bool verbose) {
  CallComparison out;
  const ValidatedTreeOptions o = bench_options(family, depth);
  auto machine = unlimited_vm();
  HostCallRig rig(family, depth, task, train);
  if (rig.code != ErrorCode::Ok) {
    out.code = rig.code;
    return out;
  }
  std::vector<double> fit_wall, fit_cpu, fit_faults, call_wall, call_cpu, call_faults, ratios;
  std::vector<double> fit_release, call_release;
  vm::Slot held;
  for (int round = -1; round < rounds; ++round) {
    double fw = 0, fc = 0, cw = 0, cc = 0, fr = 0, cr = 0;
    long ff = 0, cf = 0;
    auto fit = [&] {
      std::vector<rules::Example> copy = train;
      const long faults_before = minor_faults();
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_cpu_seconds();
      auto artifact = trees_fit_model(task, std::move(copy), {}, o, *machine);
      fw = seconds_since(start);
      fc = thread_cpu_seconds() - cpu_start;
      ff = minor_faults() - faults_before;
      if (!artifact) out.code = artifact.error();
      const auto release_start = std::chrono::steady_clock::now();
      if (artifact) JsonTree(std::move(*artifact));  // given up here, as the call's is below
      fr = seconds_since(release_start);
    };
    auto call = [&] {
      vm::Slot result;
      cw = rig.call(result, &cc, &cf);
      if (rig.code != ErrorCode::Ok) out.code = rig.code;
      // A dropped value stays on the heap until a collection, which a running program's
      // machine makes; it is made here and timed apart, as the artifact's release is.
      const auto release_start = std::chrono::steady_clock::now();
      if (hold) held = std::move(result);
      result = vm::Slot();
      if (ErrorCode e = vm::collect_garbage(*rig.machine); e != ErrorCode::Ok) out.code = e;
      cr = seconds_since(release_start);
    };
    if (round % 2 == 0) {
      call();
      fit();
    } else {
      fit();
      call();
    }
    if (out.code != ErrorCode::Ok) return out;
    if (round < 0) {
      out.cold_fit_wall = fw, out.cold_call_wall = cw;
      out.cold_fit_faults = ff, out.cold_call_faults = cf;
      continue;
    }
    if (verbose) {
      std::printf("trees %s: round %d: harness fit %.4f s (cpu %.4f, %ld page faults, "
                  "release %.4f s), host call %.4f s (cpu %.4f, %ld page faults, collection "
                  "%.4f s), heap %llu bytes after\n",
                  family.c_str(), round, fw, fc, ff, fr, cw, cc, cf, cr,
                  static_cast<unsigned long long>(vm::heap_used(*rig.machine->heap)));
    }
    fit_wall.push_back(fw);
    fit_cpu.push_back(fc);
    fit_faults.push_back(static_cast<double>(ff));
    call_wall.push_back(cw);
    call_cpu.push_back(cc);
    call_faults.push_back(static_cast<double>(cf));
    ratios.push_back(cw / fw);
    fit_release.push_back(fr);
    call_release.push_back(cr);
  }
  out.fit_wall = median_of(fit_wall);
  out.fit_cpu = median_of(fit_cpu);
  out.fit_faults = median_of(fit_faults);
  out.call_wall = median_of(call_wall);
  out.call_cpu = median_of(call_cpu);
  out.call_faults = median_of(call_faults);
  out.round_ratio = median_of(ratios);
  out.fit_release = median_of(fit_release);
  out.call_release = median_of(call_release);
  return out;
}

void print_comparison(const std::string& family, const CallComparison& c, int rounds, bool hold) {
  if (c.code != ErrorCode::Ok) {
    std::printf("trees %s: the trees_fit host call failed with %d\n", family.c_str(),
                static_cast<int>(c.code));
    return;
  }
  std::printf("trees %s: trees_fit host call on one slice, warm, median of %d alternating "
              "rounds%s: %.4f s against the harness fit's %.4f s: %.2fx (target <= 1.5; "
              "processor time %.2fx; median of the rounds' own ratios %.2fx; median page faults "
              "%.0f against %.0f)\n",
              family.c_str(), rounds, hold ? " (each result held through the next call)" : "",
              c.call_wall, c.fit_wall, c.call_wall / c.fit_wall, c.call_cpu / c.fit_cpu,
              c.round_ratio, c.call_faults, c.fit_faults);
  std::printf("trees %s: (giving a result up, outside the above: the artifact's release %.4f "
              "s, the collection of the dropped value %.4f s; with them %.2fx)\n",
              family.c_str(), c.fit_release, c.call_release,
              (c.call_wall + c.call_release) / (c.fit_wall + c.fit_release));
  std::printf("trees %s: (the untimed first round, fit then call: host call %.4f s against %.4f s: "
              "%.2fx; page faults %ld against %ld)\n",
              family.c_str(), c.cold_call_wall, c.cold_fit_wall, c.cold_call_wall / c.cold_fit_wall,
              c.cold_call_faults, c.cold_fit_faults);
}

void run_family(const std::string& family, uint64_t depth, const std::vector<double>& rows,
                const trees::Task& task, FILE* ours, bool predict_only = false,
                bool fit_only = false) {
  ValidatedTreeOptions o = bench_options(family, depth);
  auto machine = unlimited_vm();
  std::vector<double> fit_times;
  std::vector<JsonTree> models;
  std::vector<rules::Example> first_slice;
  for (size_t s = 0; s < (predict_only ? 1 : kSlices); ++s) {
    std::vector<rules::Example> train;
    for (size_t r = s * kSlice; r < (s + 1) * kSlice; ++r) {
      const double* x = &rows[r * kColumns];
      train.push_back({"r" + std::to_string(r), record(x), task.labels[x[16] == 1 ? 1 : 0]});
    }
    if (s == 0) first_slice = train;
    // The list is given up to the fit, as the host call gives up its decoded lists.
    const auto start = std::chrono::steady_clock::now();
    auto artifact = trees_fit_model(task, std::move(train), {}, o, *machine);
    fit_times.push_back(seconds_since(start));
    if (!artifact) {
      std::printf("trees %s: fit failed with %d\n", family.c_str(), static_cast<int>(artifact.error()));
      return;
    }
    models.push_back(*json_find(*artifact, "model_or_rule"));
  }
  std::sort(fit_times.begin(), fit_times.end());
  if (fit_only) {
    std::printf("trees %s: fit median %.4f s (min %.4f, max %.4f)\n", family.c_str(),
                fit_times[fit_times.size() / 2], fit_times.front(), fit_times.back());
    return;
  }
  // Predict every row with the first slice's model; accuracy on the rows no slice trained on.
  auto compact = trees_decode_compact(models[0]);
  if (!compact) return;
  // Every slice's model scores the unseen rows too (untimed): one model's accuracy moves by
  // a few tenths of a point with its slice and seed, so the mean over the ten is printed
  // beside the first one's.
  std::vector<CompactTreeModel> others;
  for (size_t s = 1; s < models.size(); ++s) {
    auto c = trees_decode_compact(models[s]);
    if (!c) return;
    others.push_back(std::move(*c));
  }
  std::vector<size_t> others_correct(others.size(), 0);
  // The records are made a block at a time outside the timing; the batch predictor scores
  // each block (labels and probabilities, as the peer's `predict` gives labels).
  double predict_seconds = 0;
  size_t correct = 0, scored = 0;
  constexpr size_t kPredictBlock = 4096;
  std::vector<FeatureValues> block;
  TreeScores scores;
  for (size_t first = 0; first < kRows; first += kPredictBlock) {
    const size_t count = std::min(kPredictBlock, kRows - first);
    block.clear();
    for (size_t r = first; r < first + count; ++r) block.push_back(record(&rows[r * kColumns]));
    const auto start = std::chrono::steady_clock::now();
    if (trees_predict_batch(*compact, block, *machine, scores) != ErrorCode::Ok) return;
    predict_seconds += seconds_since(start);
    for (size_t i = 0; i < count; ++i) {
      const size_t r = first + i;
      if (r < kSlice * kSlices) continue;
      ++scored;
      correct += scores.label[i] == (rows[r * kColumns + 16] == 1 ? 1u : 0u);
    }
    if (first + count <= kSlice * kSlices) continue;
    for (size_t m = 0; m < others.size(); ++m) {
      if (trees_predict_batch(others[m], block, *machine, scores) != ErrorCode::Ok) return;
      for (size_t i = 0; i < count; ++i) {
        const size_t r = first + i;
        if (r < kSlice * kSlices) continue;
        others_correct[m] += scores.label[i] == (rows[r * kColumns + 16] == 1 ? 1u : 0u);
      }
    }
  }
  double mean_accuracy = static_cast<double>(correct) / static_cast<double>(scored);
  for (size_t c : others_correct) mean_accuracy += static_cast<double>(c) / static_cast<double>(scored);
  mean_accuracy /= static_cast<double>(1 + others.size());
  const double fit = fit_times[fit_times.size() / 2];
  const double rate = static_cast<double>(kRows) / predict_seconds;
  const double accuracy = static_cast<double>(correct) / static_cast<double>(scored);
  const long rss = peak_rss_kib();
  std::printf("trees %s: fit median %.4f s, predict %.0f rows/s, accuracy %.4f (mean of the "
              "%zu slice models %.4f), peak RSS %ld KiB\n",
              family.c_str(), fit, rate, accuracy, 1 + others.size(), mean_accuracy, rss);
  if (predict_only) return;
  const CallComparison c = compare_host_call(family, depth, task, first_slice, kCallRounds,
                                             false, false);
  print_comparison(family, c, kCallRounds, false);
  if (ours != nullptr) {
    std::fprintf(ours, "%s %.6f %.1f %.6f %ld %.6f\n", family.c_str(), fit, rate, accuracy, rss,
                 mean_accuracy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/tuvo_trees_bench.f64";
  const std::vector<double> rows = make_rows();
  const bool call_only =
      argc > 2 && (std::string(argv[2]) == "call" || std::string(argv[2]) == "ratio");
  if (FILE* f = call_only ? nullptr : std::fopen(path.c_str(), "wb")) {
    std::fwrite(rows.data(), sizeof(double), rows.size(), f);
    std::fclose(f);
  }
  const trees::Task task = make_task();
  if (argc > 2 && std::string(argv[2]) == "call") {
    std::vector<rules::Example> train;
    for (size_t r = 0; r < kSlice; ++r) {
      const double* x = &rows[r * kColumns];
      train.push_back({"r" + std::to_string(r), record(x), task.labels[x[16] == 1 ? 1 : 0]});
    }
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    for (const char* family : {"forest", "boosted"}) {
      if (argc > 3 && std::string(argv[3]) != family) continue;
      for (int i = 0; i < repeats; ++i) {
        ErrorCode code = ErrorCode::Ok;
        const double call = host_call_phases(family, family[0] == 'f' ? 8 : 4, task, train, code);
        std::printf("trees %s: trees_fit host call %.4f s (code %d)\n", family, call,
                    static_cast<int>(code));
      }
    }
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "ratio") {
    // The harness fit and the host call on the first slice, one after the other, repeated:
    // medians of each and of their ratio, by the wall clock and by processor time.
    const std::string family = argc > 3 ? argv[3] : "forest";
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const uint64_t depth = family == "forest" ? 8 : 4;
    std::vector<rules::Example> train;
    for (size_t r = 0; r < kSlice; ++r) {
      const double* x = &rows[r * kColumns];
      train.push_back({"r" + std::to_string(r), record(x), task.labels[x[16] == 1 ? 1 : 0]});
    }
    const bool hold = argc > 5 && std::string(argv[5]) == "hold";
    const CallComparison c = compare_host_call(family, depth, task, train, repeats, hold, true);
    print_comparison(family, c, repeats, hold);
    if (c.code != ErrorCode::Ok) return 1;
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "fit") {
    const std::string family = argc > 3 ? argv[3] : "forest";
    run_family(family, family == "forest" ? 8 : 4, rows, task, nullptr, false, true);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "predict") {
    run_family("forest", 8, rows, task, nullptr, true);
    run_family("boosted", 4, rows, task, nullptr, true);
    return 0;
  }
  FILE* ours = std::fopen((path + ".ours").c_str(), "w");
  run_family("forest", 8, rows, task, ours);
  run_family("boosted", 4, rows, task, ours);
  if (ours != nullptr) std::fclose(ours);
  return 0;
}
