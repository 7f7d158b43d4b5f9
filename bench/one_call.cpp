// bench_one_call ENGINE MODE CASE ROWS REPS
//
// One call of the client path at a time, for figures the benchmark table does not carry and
// for instruction counts that hold still on a busy machine. ENGINE is sqlite or postgresql
// (PARVOLIN_PG_CONNECT names the server); CASE is headers (GetTplData of ROWS headers read to
// the end), items (GetAllItems of ROWS items) or save20 (SaveTemplate of 20 entries); the
// database holds ROWS headers and ROWS items. After warm-up calls:
//   MODE time   REPS timed calls, then the hand-written read as often: medians and their ratio
//   MODE peak   the resident memory one read adds and the rows' own size, each measured by
//               bench_peak_memory in a fresh process on this database (CASE headers or items)
// Each timed call runs inside the function Measured, so that
//   valgrind --tool=callgrind --toggle-collect='*Measured*' bench_one_call sqlite time items 10000
//   1
// counts the instructions of exactly one call.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/client_path.h"
#include "bench/handwritten.h"
#include "platform/com/activation.h"
#include "records/records.h"

namespace {

// Runs bench_peak_memory (beside this program) for `peak_case` on `db`, which prints its
// figures.
void PeakInFreshProcess(const bench::BenchDatabase& db, const std::string& engine,
                        const std::string& peak_case) {
  std::string helper =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_peak_memory")
          .string();
  std::vector<std::string> args{helper, engine, peak_case, db.ConnectString()};
  for (const auto& [key, value] : db.NativeAddress()) args.push_back(key + "=" + value);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout << peak_case << ": " << std::flush;
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(helper.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

volatile long benchmark_sink = 0;
long serial = 0;

__attribute__((noinline)) void Run(bench::Client& client, const std::string& what) {
  if (what == "headers") {
    benchmark_sink = client.ReadHeadersToEnd(bench::kReadClass);
  } else if (what == "items") {
    auto items = client.GetAllItems();
    benchmark_sink = records::Count(items.Get());
  } else if (what == "save20") {
    auto datas = bench::Client::Records(bench::MakeTemplate(0, ++serial, 20));
    benchmark_sink = client.Save(datas.Get());
  } else {
    throw std::invalid_argument("unknown case " + what);
  }
}

__attribute__((noinline)) void Measured(bench::Client& client, const std::string& what) {
  Run(client, what);
  asm volatile("" ::: "memory");
}

template <class F>
double Milliseconds(F&& f) {
  auto begin = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t HandRead(bench::HandWritten& hand, const std::string& what) {
  return what == "headers" ? bench::OwnSize(hand.ReadHeaders(bench::kReadClass))
                           : bench::OwnSize(hand.ReadItems());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: bench_one_call ENGINE time|peak headers|items|save20 ROWS REPS\n";
    return 2;
  }
  try {
    const std::string engine_name = argv[1], mode = argv[2], what = argv[3];
    const int rows = std::stoi(argv[4]), reps = std::max(1, std::stoi(argv[5]));
    const bench::Engine engine =
        engine_name == "sqlite" ? bench::Engine::kSQLite : bench::Engine::kPostgreSQL;
    if (mode != "peak") bench::PinMallocThresholds();  // as parvolin_bench, for the same figures
    com::Apartment apartment;
    auto db = bench::BenchDatabase::Create(engine);
    db->FillReadData(rows, rows);
    bench::Client client(db->ConnectString16());
    client.ReadHeadersToEnd(bench::kWarmUpClass);
    client.ItemClassCount(bench::kWarmUpAccount);
    if (mode == "peak") {
      PeakInFreshProcess(*db, engine_name, what + "-client");
      PeakInFreshProcess(*db, engine_name, what + "-hand");
      return 0;
    }
    auto hand = bench::HandWritten::Open(engine, db->NativeAddress());
    Run(client, what);
    std::vector<double> client_ms, hand_ms;
    for (int i = 0; i < reps; ++i)
      client_ms.push_back(Milliseconds([&] { Measured(client, what); }));
    std::cout << what << " " << rows << ": median " << Median(client_ms) << " ms of " << reps;
    if (what != "save20") {
      for (int i = 0; i < reps; ++i)
        hand_ms.push_back(Milliseconds([&] { benchmark_sink = HandRead(*hand, what); }));
      std::cout << ", hand-written " << Median(hand_ms) << " ms, ratio "
                << Median(client_ms) / Median(hand_ms);
    }
    std::cout << "\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_one_call: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
