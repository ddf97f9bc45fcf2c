// The threaded levelization against the serial one: zlev (the levelize pass
// and the collection of level combinations) over a generated data set with
// five classification variables, serially and on 2 x CPUCOUNT workers for
// several CPUCOUNT values; the speed-up over the serial run, per CPUCOUNT
// and per worker thread. Each threaded run's levels and combinations are
// checked against the serial run's. A plain read of the raw values (what
// the reading thread must do alone) bounds the speed-up from above.
//
// threaded_levelize_bench [--threaded-only] [rows] [cpucount...]
//   (default 5000000 rows and CPUCOUNT 1 2 4; --threaded-only skips the
//   serial run and the check, for a profile of the threaded runs)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "design/level_tables.h"
#include "design/levelization.h"
#include "design/observation_record.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "qax/dataset_services.h"
#include "qax/host.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The class variables are a to e, described by d[2] to d[6]; the generated CSV header has to keep
// them in that order.
constexpr int kClasses = 5;

// One run's complete input to zlev. After Build its members point to one another, so a Model must
// stay where it was built and must not be copied. Each run builds a fresh one, so that no levels
// or callbacks carry over from the run before.
struct Model {
  HostVariableDescriptor d[8]{};
  VariableRecord response{}, weight{}, covariate{};
  VariableRecord classVars[kClasses]{};
  // Entry e - 1 belongs to effect e. The single-variable entries use just their first number; the
  // last is a*c.
  int32_t lists[6][2] = {{0}, {1}, {2}, {3}, {4}, {0, 2}};
  ModelEffect effects[8]{};
  EffectRowState state[8]{};
  ModelDescription md{};
  DesignEnvironment environment{};
  DesignContext dc{};

  // y = a b c d e a*c x with an intercept.
  void Build(HostReader* reader, const HostDataSetLibVector* lib) {
    for (int32_t n = 1; n <= 8; ++n) d[n - 1] = *lib->GetVarInfo(reader, n);
    response.descriptor = &d[0];
    weight.descriptor = &d[1];
    for (int k = 0; k < kClasses; ++k) {
      classVars[k].descriptor = &d[2 + k];
      // Numeric variables get a formatted width of 12, text variables their stored length.
      classVars[k].formattedWidth = d[2 + k].type == HostNumeric ? 12u : static_cast<uint32_t>(d[2 + k].length);
      classVars[k].orderLetter = 'U';
      classVars[k].referenceIndex = -2;
    }
    covariate.descriptor = &d[7];
    // Effect 0 is left zeroed as the intercept, 1 to 5 are the single class variables, 6 is a*c
    // and 7, set below, is x.
    for (int e = 1; e <= 6; ++e) {
      ModelEffect& m = effects[e];
      m.crossedCount = m.classVarTotal = e == 6 ? 2 : 1;
      m.classVarList = m.crossedVars = lists[e - 1];
    }
    // Static because the effect keeps the pointer after Build returns. Every Model shares this one
    // array.
    static int32_t x[] = {0};
    effects[7].covariateCount = 1;
    effects[7].covariateCodes = x;
    md.classVarCount = kClasses;
    md.classVars = classVars;
    md.covariateCount = 1;
    md.covariates = &covariate;
    md.orderCode = 'M';
    md.modelFlags = ModelNoStandardize | ModelNoNames;
    md.modelEffectCount = 8;
    md.modelEffects = effects;
    md.effectState = state;
    environment.inputData = reader;
    environment.passAllocator = HostPoolCreate(1024, AllocRealloc);
    dc.environment = &environment;
    dc.modelDescription = &md;
    dc.analysisVarCount = 1;
    dc.analysisVars = &response;
    dc.weightVars = &weight;
  }

  // Levels and combinations, for the comparison with the serial run.
  std::string Fingerprint() const {
    std::string s;
    for (const VariableRecord& v : classVars) {
      const auto* t = static_cast<const LevelTables*>(v.levels);
      // Texts are appended at their full width in table order, so the same levels in another order
      // give a different fingerprint. A variable without a table adds just its separator.
      for (uint32_t i = 0; t != nullptr && i < t->levelCount; ++i) s.append(t->texts[i], t->width);
      s += '|';
    }
    for (const ModelEffect& m : effects) {
      if (m.observedCombinations != nullptr) {
        // Four bytes per code, one code per class variable in each row: 6000 combinations of a and
        // c make 4 * 6000 * 2 = 48000 bytes. The size_t operand keeps the product from being taken
        // in 32 bits.
        s.append(reinterpret_cast<const char*>(m.observedCombinations), 4 * size_t{m.combinationRows} * m.classVarTotal);
      }
      s += std::to_string(m.combinationRows) + '|';
    }
    return s;
  }

  void Release() {
    // Nothing calls this on destruction, so each run calls it itself, and only after Fingerprint
    // and PlainRead, which use the tables and callbacks.
    FreeDesignContext(&dc, FreeEffectTables | FreePassArrays | FreeCallbacks | ClearItemCache | FreeBindings |
                               DestroyPassPool | StopCombinationThreads);
  }
};

// What the reading thread does at the least: the raw values of every row,
// through the callbacks that zlev bound.
double PlainRead(Model& m) {
  std::vector<double> numeric(kClasses), covariates(1);
  std::vector<uint8_t> bytes[kClasses];
  RawBytesEntry entries[kClasses]{};
  // k walks all class variables while c counts the text ones, so the entries are packed without
  // gaps: text variables at 0, 2 and 4 fill entries 0, 1 and 2.
  for (int k = 0, c = 0; k < kClasses; ++k) {
    if (m.classVars[k].descriptor->type == HostNumeric) continue;
    bytes[c].resize(static_cast<size_t>(m.classVars[k].descriptor->length));
    entries[c] = {bytes[c].data(), static_cast<uint32_t>(bytes[c].size())};
    ++c;
  }
  // The clock starts once the buffers exist; each row then overwrites the same ones.
  const auto start = std::chrono::steady_clock::now();
  CallbackFunction<DesignRewindFn>(m.dc.rewindCallback)(&m.dc);
  m.dc.passMode = 0;
  while (CallbackFunction<DesignNextFn>(m.dc.nextCallback)(&m.dc) == 1) {
    CallbackFunction<DesignUnpackFn>(m.dc.unpackCallback)(&m.dc, "zub", covariates.data(), numeric.data(), entries);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool threadedOnly = argc > 1 && std::strcmp(argv[1], "--threaded-only") == 0;
  // Dropping the flag moves the other arguments to their usual places: "--threaded-only 1000 2 4"
  // still gives 1000 rows and CPUCOUNT 2 and 4.
  if (threadedOnly) {
    --argc;
    ++argv;
  }
  const long rows = argc > 1 ? std::atol(argv[1]) : 5000000;
  std::vector<int> cpuCounts;
  for (int i = 2; i < argc; ++i) cpuCounts.push_back(std::atoi(argv[i]));
  if (cpuCounts.empty()) cpuCounts = {1, 2, 4};
  const auto folder = std::filesystem::temp_directory_path() / "talvorn-threaded-bench";
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "bench.csv");
    out << "y,w,a,b,c,d,e,x\n";
    unsigned state = 12345;
    for (long i = 0; i < rows; ++i) {
      state = state * 1103515245u + 12345u;
      const unsigned r = state >> 8;
      // A second draw feeds b, d and e, so they do not simply follow from the value behind y, a, c
      // and x.
      state = state * 1103515245u + 12345u;
      const unsigned q = state >> 8;
      // With r = 1234 and q = 5678 the line is 23.4,1,s34,419.5,k26,678,region0,2.4433.
      out << (r % 1000) / 10.0 << ",1,s" << r % 200 << "," << (q % 2000) / 4.0 << ",k" << (r / 7) % 30 << ","
          << q % 5000 << ",region" << (q / 11) % 12 << "," << (r % 997) / 97.0 << "\n";
    }
  }
  qax::Host host;
  host.setEcho(false);
  host.libraries().setWork(folder.string());
  HostRoot = host.root();
  // Blocks for worker threads are taken through HostKernel (TakeWorkerBlock), so it is set before
  // any run.
  HostKernel = host.root()->kernel;
  std::string error;
  auto start = std::chrono::steady_clock::now();
  auto* reader = static_cast<HostReader*>(qax::OpenDataSetHandle(host, "bench", &error));
  if (reader == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double load = Seconds(start);
  const auto* lib = static_cast<const HostDataSetLibVector*>(host.root()->libraries[HostDataSetLib]);
  std::printf("rows %ld, 5 classification variables (200, 2000, 30, 5000 and 12 levels), a*c; "
              "machine %u hardware threads; CSV read in %.2f s\n",
              rows, std::thread::hardware_concurrency(), load);

  host.setSymbol("_testthread", 0);
  // Without a serial run this 1 stands in as the base, and the speed-up column shows 1 / seconds:
  // 0.25 for a run of 4 s.
  double serialSeconds = 1;
  std::string expected;
  if (!threadedOnly) {
    Model serial;
    serial.Build(reader, lib);
    start = std::chrono::steady_clock::now();
    if (zlev(&serial.dc) != ZlevDone) return 1;
    serialSeconds = Seconds(start);
    // Taken outside the timed part and before Release, as it reads the tables that zlev made.
    expected = serial.Fingerprint();
    std::printf("serial zlev (two passes)                 %7.3f s\n", serialSeconds);
    serial.Release();
  }

  std::printf("%-9s %-8s %10s %9s %13s %12s %s\n", "CPUCOUNT", "workers", "zlev (s)", "speed-up", "per CPUCOUNT",
              "per worker", "same result");
  host.setSymbol("_testthread", 1);
  host.setOption("THREADS", "1");
  for (int cpus : cpuCounts) {
    host.setOption("CPUCOUNT", std::to_string(cpus));
    Model m;
    // Built before the clock starts, so the time is that of zlev alone.
    m.Build(reader, lib);
    start = std::chrono::steady_clock::now();
    if (zlev(&m.dc) != ZlevDone) return 1;
    const double seconds = Seconds(start);
    // A run that did not go threaded prints NO even if its levels agree. With --threaded-only
    // there is nothing to compare, and "yes" says only that the run was threaded.
    const bool same = (threadedOnly || m.Fingerprint() == expected) && m.dc.threadedLevelization == 1;
    // A serial time of 8 s against 2 s at CPUCOUNT 2 gives a speed-up of 4.00, which is 2.00 per
    // CPUCOUNT and 1.00 for each of the 4 workers.
    const double speedUp = serialSeconds / seconds;
    std::printf("%-9d %-8d %10.3f %9.2f %13.2f %12.2f %s\n", cpus, 2 * cpus, seconds, speedUp, speedUp / cpus,
                speedUp / (2 * cpus), same ? "yes" : "NO");
    // The plain read needs a Model whose callbacks are still bound, so it comes before Release.
    // The test is on the value, so counts of 4 1 4 print the line twice.
    if (cpus == cpuCounts.back()) {
      std::printf("plain read of the raw values (one pass)  %7.3f s; the threaded zlev reads twice\n", PlainRead(m));
    }
    m.Release();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory %ld MiB\n", usage.ru_maxrss / 1024);
  // All Models share the one reader, so the data sets are released only after the last run.
  qax::ReleaseStepDataSets();
  std::filesystem::remove_all(folder);
  return 0;
}
