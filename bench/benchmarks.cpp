// The benchmark figures, each registered beside the limit it is judged against, under names
// "<engine>/<figure>/<path>[/<size>]" that scripts/bench.sh reads back:
//   <engine>/save/{client,hand}/{1,20,200}     one SaveTemplate of a template with N entries
//   <engine>/read_headers/{client,hand}        GetTplData of kReadRows headers read to the end
//   <engine>/read_items/{client,hand}          GetAllItems of kReadRows items
//   <engine>/peak_memory/<case>                extra resident memory of one such read, in a
//                                              fresh process (counters extra_bytes, data_bytes)
//   <engine>/concurrent_saves/{client,hand}    kClients threads saving at once (saves_per_second)
//   overhead/...                               per-call costs of late binding and MData
// PostgreSQL figures are registered only when PARVOLIN_PG_CONNECT names a server.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/bench_database.h"
#include "bench/client_path.h"
#include "bench/handwritten.h"
#include "parvolin/frame/MData.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "records/records.h"

namespace bench {
namespace {

constexpr int kReadRows = 10'000;
constexpr int kClients = 16;
constexpr int kSavesPerClient = 25;
constexpr int kConcurrentEntries = 20;

// The databases of the run, by benchmark name (or "read/<engine>" for the shared read data):
// one each, made on first use and kept, since Google Benchmark calls a benchmark several times
// while it settles the iteration count. Emptied before the apartment and the pool go.
std::map<std::string, std::unique_ptr<BenchDatabase>>& Databases() {
  static std::map<std::string, std::unique_ptr<BenchDatabase>> databases;
  return databases;
}

BenchDatabase& DatabaseFor(const std::string& name, Engine engine) {
  auto& db = Databases()[name];
  if (!db) db = BenchDatabase::Create(engine);
  return *db;
}

BenchDatabase& ReadDatabase(Engine engine) {
  auto& db = Databases()["read/" + std::string(EngineName(engine))];
  if (!db) {
    db = BenchDatabase::Create(engine);
    db->FillReadData(kReadRows, kReadRows);
  }
  return *db;
}

// --- saves ----------------------------------------------------------------------------------

void SaveByClient(benchmark::State& state, std::string name, Engine engine, int entries) {
  Client client(DatabaseFor(name, engine).ConnectString16());
  static std::map<std::string, long> serials;
  long& serial = serials[name];
  for (auto _ : state) {
    state.PauseTiming();
    auto datas = Client::Records(MakeTemplate(0, ++serial, entries));
    state.ResumeTiming();
    benchmark::DoNotOptimize(client.Save(datas.Get()));
  }
  state.SetItemsProcessed(state.iterations());
}

void SaveByHand(benchmark::State& state, std::string name, Engine engine, int entries) {
  auto hand = HandWritten::Open(engine, DatabaseFor(name, engine).NativeAddress());
  static std::map<std::string, long> serials;
  long& serial = serials[name];
  for (auto _ : state) {
    state.PauseTiming();
    PlainTemplate t = MakeTemplate(0, ++serial, entries);
    state.ResumeTiming();
    benchmark::DoNotOptimize(hand->Save(t));
  }
  state.SetItemsProcessed(state.iterations());
}

// --- reads ----------------------------------------------------------------------------------

void ReadHeadersByClient(benchmark::State& state, Engine engine) {
  Client client(ReadDatabase(engine).ConnectString16());
  for (auto _ : state) {
    long rows = client.ReadHeadersToEnd(kReadClass);
    if (rows != kReadRows) state.SkipWithError("GetTplData read the wrong number of rows");
  }
}

void ReadHeadersByHand(benchmark::State& state, Engine engine) {
  auto hand = HandWritten::Open(engine, ReadDatabase(engine).NativeAddress());
  for (auto _ : state) {
    auto rows = hand->ReadHeaders(kReadClass);
    if (rows.size() != kReadRows) state.SkipWithError("the read loop got the wrong number of rows");
  }
}

void ReadItemsByClient(benchmark::State& state, Engine engine) {
  Client client(ReadDatabase(engine).ConnectString16());
  for (auto _ : state) {
    auto items = client.GetAllItems();
    if (records::Count(items.Get()) != kReadRows)
      state.SkipWithError("GetAllItems gave the wrong number of records");
  }
}

void ReadItemsByHand(benchmark::State& state, Engine engine) {
  auto hand = HandWritten::Open(engine, ReadDatabase(engine).NativeAddress());
  for (auto _ : state) {
    auto rows = hand->ReadItems();
    if (rows.size() != kReadRows) state.SkipWithError("the read loop got the wrong number of rows");
  }
}

// --- peak memory ----------------------------------------------------------------------------

std::string HelperPath() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench_peak_memory")
      .string();
}

// Runs the helper with `args`; its standard output.
std::string RunHelper(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string path = HelperPath();
  std::vector<char*> argv{path.data()};
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("bench_peak_memory failed: " + text);
  return text;
}

// The value of `key=` in the helper's output.
double Field(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key + "=");
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in: " + text);
  return std::stod(text.substr(at + key.size() + 1));
}

void PeakMemory(benchmark::State& state, Engine engine, std::string what) {
  BenchDatabase& db = ReadDatabase(engine);
  std::vector<std::string> args{std::string(EngineName(engine)), what, db.ConnectString()};
  for (const auto& [key, value] : db.NativeAddress()) args.push_back(key + "=" + value);
  for (auto _ : state) {
    try {
      std::string text = RunHelper(args);
      state.counters["extra_bytes"] = Field(text, "extra_bytes");
      state.counters["data_bytes"] = Field(text, "data_bytes");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

// --- concurrent clients ---------------------------------------------------------------------

// Runs kClients threads, each prepared by `prepare(thread)` (whose result saves once per call)
// before they all start together; saves per second over the wall time from start to the end
// of the last.
template <class Prepare>
double SavesPerSecond(Prepare prepare) {
  std::latch ready(kClients + 1), start(1);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      try {
        com::Apartment apartment;
        auto save = prepare(t);
        ready.count_down();
        start.wait();
        for (int k = 0; k < kSavesPerClient; ++k) save(k);
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  ready.arrive_and_wait();
  auto begin = std::chrono::steady_clock::now();
  start.count_down();
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (const std::string& f : failures)
    if (!f.empty()) throw std::runtime_error(f);
  return kClients * kSavesPerClient / seconds;
}

void ConcurrentByClient(benchmark::State& state, std::string name, Engine engine) {
  std::u16string cs = DatabaseFor(name, engine).ConnectString16();
  static long round = 0;
  for (auto _ : state) {
    ++round;
    state.counters["saves_per_second"] = SavesPerSecond([&](int thread) {
      auto client = std::make_shared<Client>(cs);
      std::vector<com::ComPtr<_KeyedRecord>> templates;
      for (int k = 0; k < kSavesPerClient; ++k)
        templates.push_back(
            Client::Records(MakeTemplate(thread, round * kSavesPerClient + k, kConcurrentEntries)));
      return [client, templates](int k) { client->Save(templates[k].Get()); };
    });
  }
}

void ConcurrentByHand(benchmark::State& state, std::string name, Engine engine) {
  auto address = DatabaseFor(name, engine).NativeAddress();
  static long round = 0;
  for (auto _ : state) {
    ++round;
    state.counters["saves_per_second"] = SavesPerSecond([&](int thread) {
      std::shared_ptr<HandWritten> hand = HandWritten::Open(engine, address);
      std::vector<PlainTemplate> templates;
      for (int k = 0; k < kSavesPerClient; ++k)
        templates.push_back(MakeTemplate(thread, round * kSavesPerClient + k, kConcurrentEntries));
      return [hand, templates](int k) { hand->Save(templates[k]); };
    });
  }
}

// --- per-call overheads ---------------------------------------------------------------------

void LateBoundCall(benchmark::State& state) {
  auto record = records::NewKeyedRecord();
  records::SetValue(record.Get(), u"FID", com::Variant(LONG{42}));
  for (auto _ : state) benchmark::DoNotOptimize(com::CallMethod(record.Get(), u"GetValue", u"FID"));
}

void VtableCall(benchmark::State& state) {
  auto record = records::NewKeyedRecord();
  records::SetValue(record.Get(), u"FID", com::Variant(LONG{42}));
  com::Bstr key(u"FID");
  com::Variant value;
  for (auto _ : state) {
    com::Check(record->GetValue(key.Get(), value.put()));
    benchmark::DoNotOptimize(value.Raw().lVal);
  }
}

// A 300-character properties string with "ConnectString" last, so that the lookup reads it
// all.
std::u16string LongProperties() {
  std::u16string text = u"UserID=7;Caption={Voucher templates; all classes};";
  for (int i = 0; text.size() < 240; ++i)
    text += u"Option" + com::Utf8ToUtf16(std::to_string(i)) + u"=Value;";
  text += u"ConnectString={Provider=SQLite;Data Source=accounts.db}";
  text.resize(300, u' ');
  return text;
}

void PropertiesLookup(benchmark::State& state) {
  std::u16string props = LongProperties();
  for (auto _ : state) benchmark::DoNotOptimize(MData::GetConnectString(props));
}

// The plainest lookup of the same value: find the key, copy up to the closing brace.
void PropertiesFind(benchmark::State& state) {
  std::u16string props = LongProperties();
  for (auto _ : state) {
    std::u16string_view view(props);
    std::size_t at = view.find(u"ConnectString={") + 15;
    benchmark::DoNotOptimize(std::u16string(view.substr(at, view.find(u'}', at) - at)));
  }
}

// --- registration ---------------------------------------------------------------------------

void Register(Engine engine) {
  const std::string e(EngineName(engine));
  for (int entries : {1, 20, 200}) {
    const std::string n = std::to_string(entries);
    using Save = void (*)(benchmark::State&, std::string, Engine, int);
    for (auto [path, run] : {std::pair<const char*, Save>{"client", SaveByClient},
                             std::pair<const char*, Save>{"hand", SaveByHand}}) {
      const std::string name = e + "/save/" + path + "/" + n;
      benchmark::RegisterBenchmark(name.c_str(), run, name, engine, entries)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark((e + "/read_headers/client").c_str(), ReadHeadersByClient, engine)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((e + "/read_headers/hand").c_str(), ReadHeadersByHand, engine)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((e + "/read_items/client").c_str(), ReadItemsByClient, engine)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((e + "/read_items/hand").c_str(), ReadItemsByHand, engine)
      ->Unit(benchmark::kMillisecond);
  for (const char* what : {"headers-client", "headers-hand", "items-client", "items-hand"})
    benchmark::RegisterBenchmark((e + "/peak_memory/" + what).c_str(), PeakMemory, engine,
                                 std::string(what))
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  if (engine == Engine::kPostgreSQL) {
    using Concurrent = void (*)(benchmark::State&, std::string, Engine);
    for (auto [path, run] : {std::pair<const char*, Concurrent>{"client", ConcurrentByClient},
                             std::pair<const char*, Concurrent>{"hand", ConcurrentByHand}}) {
      const std::string name = e + "/concurrent_saves/" + path;
      benchmark::RegisterBenchmark(name.c_str(), run, name, engine)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  com::Apartment apartment;
  bench::Register(bench::Engine::kSQLite);
  if (bench::PostgresServer()) bench::Register(bench::Engine::kPostgreSQL);
  benchmark::RegisterBenchmark("overhead/late_bound_call", bench::LateBoundCall);
  benchmark::RegisterBenchmark("overhead/vtable_call", bench::VtableCall);
  benchmark::RegisterBenchmark("overhead/properties_lookup_300", bench::PropertiesLookup);
  benchmark::RegisterBenchmark("overhead/properties_find_300", bench::PropertiesFind);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::Databases().clear();
  return 0;
}
