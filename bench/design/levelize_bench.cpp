// Rows per second of the levelization (zlev: the levelize pass and the
// collection of level combinations) and of the design-row build (fetch and
// row), over a generated data set with three classification variables,
// read through the stand-in host's CSV data sets; and the peak memory.
//
// design_bench [rows]   (default 1000000)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "design/design_row.h"
#include "design/levelization.h"
#include "design/observation_fetch.h"
#include "host/module_access.h"
#include "model/model_description.h"
#include "qax/dataset_services.h"
#include "qax/host.h"

namespace {

// Measured on the steady clock, so a change of the system time during a run cannot distort a
// result.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const auto folder = std::filesystem::temp_directory_path() / "talvorn-design-bench";
  std::filesystem::create_directories(folder);
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before the
    // host opens it.
    std::ofstream out(folder / "bench.csv");
    out << "y,w,a,b,c,x\n";
    unsigned state = 12345;
    for (long i = 0; i < rows; ++i) {
      state = state * 1103515245u + 12345u;
      // The low bits of a generator with a power-of-two modulus repeat after short cycles, so the
      // lowest eight are dropped. The fixed seed gives the same rows on every run.
      const unsigned r = state >> 8;
      // With r = 1234 the line is 23.4,1,s14,34,k1,2.4433: a has up to 20 levels, b 50 and c 5,
      // and 1234 / 7 = 176 leaves 1 for c.
      out << (r % 1000) / 10.0 << ",1,s" << r % 20 << "," << r % 50 << ",k" << (r / 7) % 5 << "," << (r % 997) / 97.0
          << "\n";
    }
  }
  qax::Host host;
  host.setEcho(false);
  host.libraries().setWork(folder.string());
  HostRoot = host.root();
  std::string error;
  auto start = std::chrono::steady_clock::now();
  auto* reader = static_cast<HostReader*>(qax::OpenDataSetHandle(host, "bench", &error));
  if (reader == nullptr) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const double load = Seconds(start);
  const auto* lib = static_cast<const HostDataSetLibVector*>(host.root()->libraries[HostDataSetLib]);
  HostVariableDescriptor d[6];
  // GetVarInfo counts variables from 1 and d from 0, so y, w, a, b, c and x land in d[0] to d[5].
  for (int32_t n = 1; n <= 6; ++n) d[n - 1] = *lib->GetVarInfo(reader, n);

  // y = a b a*c x with an intercept.
  VariableRecord response{}, weight{}, covariate{};
  VariableRecord classVars[3]{};
  response.descriptor = &d[0];
  weight.descriptor = &d[1];
  const uint32_t widths[] = {static_cast<uint32_t>(d[2].length), 12, static_cast<uint32_t>(d[4].length)};
  const int descriptorOf[] = {2, 3, 4};
  for (int k = 0; k < 3; ++k) {
    classVars[k].descriptor = &d[descriptorOf[k]];
    classVars[k].formattedWidth = widths[k];
    classVars[k].orderLetter = 'U';
    classVars[k].referenceIndex = -2;
  }
  covariate.descriptor = &d[5];
  // The codes are positions in classVars, so {0, 2} is a with c; x holds a position in the
  // covariates.
  int32_t a[] = {0}, b[] = {1}, ac[] = {0, 2}, x[] = {0};
  // effects[0] stays zeroed, without class variables or covariates: it is the intercept.
  ModelEffect effects[5]{};
  effects[1].crossedCount = effects[1].classVarTotal = 1;
  effects[1].classVarList = effects[1].crossedVars = a;
  effects[2].crossedCount = effects[2].classVarTotal = 1;
  effects[2].classVarList = effects[2].crossedVars = b;
  effects[3].crossedCount = effects[3].classVarTotal = 2;
  effects[3].classVarList = effects[3].crossedVars = ac;
  effects[4].covariateCount = 1;
  effects[4].covariateCodes = x;
  EffectRowState state[5]{};
  ModelDescription md{};
  md.classVarCount = 3;
  md.classVars = classVars;
  md.covariateCount = 1;
  md.covariates = &covariate;
  md.orderCode = 'M';
  md.modelFlags = ModelNoStandardize;
  md.modelEffectCount = 5;
  md.modelEffects = effects;
  md.effectState = state;
  DesignEnvironment environment{};
  environment.inputData = reader;
  environment.passAllocator = HostPoolCreate(1024, AllocRealloc);
  DesignContext dc{};
  dc.environment = &environment;
  dc.modelDescription = &md;
  dc.analysisVarCount = 1;
  dc.analysisVars = &response;
  dc.weightVars = &weight;

  start = std::chrono::steady_clock::now();
  const int32_t result = zlev(&dc);
  const double levelize = Seconds(start);
  if (result != ZlevDone) {
    std::fprintf(stderr, "zlev: %d\n", result);
    return 1;
  }
  // The row can be sized only now, since md starts zeroed and the column count is there once zlev
  // has succeeded. The callbacks used below also come from that call.
  std::vector<double> row(md.designColumnCount);
  double y = 0, w = 0, check = 0;
  long used = 0;
  start = std::chrono::steady_clock::now();
  CallbackFunction<DesignRewindFn>(dc.rewindCallback)(&dc);
  while (CallbackFunction<DesignNextFn>(dc.nextCallback)(&dc) == 1) {
    // A nonzero return skips the observation, so the used count can be below the row count.
    if (FetchDesignObservation(&dc, &y, &w, nullptr) != 0) continue;
    BuildDesignRow(&dc, nullptr, nullptr, row.data());
    // Summing a value of each row built puts the work to use and gives a figure to compare between
    // runs.
    check += row[md.designColumnCount - 1];
    ++used;
  }
  const double build = Seconds(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("rows %ld, design columns %u, used %ld (check %.3f)\n", rows, md.designColumnCount, used, check);
  std::printf("load    %8.3f s\n", load);
  // Rows are counted once although zlev reads them twice: 1000000 rows in 0.5 s print as 2000000
  // rows/s.
  std::printf("zlev    %8.3f s  %12.0f rows/s (two passes)\n", levelize, rows / levelize);
  std::printf("rows    %8.3f s  %12.0f rows/s (fetch and design row)\n", build, rows / build);
  // Linux gives ru_maxrss in KiB. The peak is the whole process's, the CSV load included.
  std::printf("peak memory %ld MiB\n", usage.ru_maxrss / 1024);
  // The context goes before the data sets, because its environment still points to the reader.
  FreeDesignContext(&dc, FreeCallbacks | FreeBindings | DestroyPassPool);
  qax::ReleaseStepDataSets();
  std::filesystem::remove_all(folder);
  return 0;
}
