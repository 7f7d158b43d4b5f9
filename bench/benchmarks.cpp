// The benchmark figures, each registered beside the limits it is judged against (see
// handwritten.h: the limit runs the data tier's own statements, the floor the least work),
// under names "<engine>/<figure>/<path>[/<size>]" that scripts/bench.sh reads back:
//   <engine>/save/{client,limit,floor}/<n>     one SaveTemplate of a template with n entries
//   <engine>/read_headers/{client,hand}/<n>    GetTplData of n headers read to the end
//   <engine>/read_items/{client,hand}          GetAllItems of kReadRows items
//   <engine>/peak_memory/<case>                extra resident memory of one such read, in a
//                                              fresh process (counters extra_bytes, data_bytes)
//   <engine>/concurrent_saves/{client,limit,floor}
//                                              kClients threads saving at once, each connected
//                                              before the timed window (saves_per_second)
//   overhead/...                               per-call costs of late binding and MData
// Engines: "sqlite" (Synchronous=FULL, the default), "sqlite_normal" (saves only, with
// Synchronous=NORMAL on both sides), "postgresql" (registered only when PARVOLIN_PG_CONNECT
// names a server). The run's durability settings go into the output's context.
//
// glibc's malloc thresholds are pinned at start: left dynamic, they move with the sizes freed
// earlier in the process, and the same code measured 14.4 or 19.5 ms depending on what ran
// before it.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/bench_database.h"
#include "bench/client_path.h"
#include "bench/handwritten.h"
#include "datatier/db/provider.h"
#include "parvolin/frame/MData.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "records/records.h"

namespace bench {
namespace {

constexpr int kReadRows = 10'000;
constexpr int kLargeReadRows = 100'000;  // SQLite only: filling them on a server takes long
constexpr int kClients = 16;
constexpr int kSavesPerClient = 150;
constexpr int kWarmUpSaves = 2;  // per client, all at once, before the timed window
constexpr int kConcurrentEntries = 20;

using Design = HandWritten::Design;

// PARVOLIN_BENCH_QUICK set (scripts/bench.sh --quick): the largest saves and reads left out.
bool Quick() {
  const char* quick = std::getenv("PARVOLIN_BENCH_QUICK");
  return quick && *quick;
}

// The databases of the run, by benchmark name (or "read/<engine>" for the shared read data):
// one each, made on first use and kept, since Google Benchmark calls a benchmark several times
// while it settles the iteration count. Emptied before the apartment and the pool go.
std::map<std::string, std::unique_ptr<BenchDatabase>>& Databases() {
  static std::map<std::string, std::unique_ptr<BenchDatabase>> databases;
  return databases;
}

BenchDatabase& DatabaseFor(const std::string& name, Engine engine,
                           Durability durability = Durability::kFull) {
  auto& db = Databases()[name];
  if (!db) db = BenchDatabase::Create(engine, durability);
  return *db;
}

BenchDatabase& ReadDatabase(Engine engine) {
  auto& db = Databases()["read/" + std::string(EngineName(engine))];
  if (!db) {
    db = BenchDatabase::Create(engine);
    db->FillReadData(kReadRows, kReadRows,
                     engine == Engine::kSQLite && !Quick() ? kLargeReadRows : 0);
  }
  return *db;
}

// A save benchmark's database: its own, with the durability its engine label asks for.
struct SaveTarget {
  std::string name;
  Engine engine;
  Durability durability;
  BenchDatabase& Database() const { return DatabaseFor(name, engine, durability); }
};

// --- saves ----------------------------------------------------------------------------------

// Fails the benchmark unless `db` holds exactly the templates `saved`, so that no figure stands
// beside a floor that stored other rows (or fewer) than the client path did.
void ExpectStored(benchmark::State& state, const BenchDatabase& db,
                  std::vector<PlainTemplate> saved) {
  if (db.StoredTemplates() != Canonical(std::move(saved)))
    state.SkipWithError("the database does not hold exactly the templates saved");
}

// The templates of serials 1 to `last` of one client.
std::vector<PlainTemplate> Serials(long last, int entries) {
  std::vector<PlainTemplate> saved;
  for (long serial = 1; serial <= last; ++serial) saved.push_back(MakeTemplate(0, serial, entries));
  return saved;
}

void SaveByClient(benchmark::State& state, SaveTarget target, int entries) {
  Client client(target.Database().ConnectString16());
  static std::map<std::string, long> serials;
  long& serial = serials[target.name];
  for (auto _ : state) {
    state.PauseTiming();
    auto datas = Client::Records(MakeTemplate(0, ++serial, entries));
    state.ResumeTiming();
    benchmark::DoNotOptimize(client.Save(datas.Get()));
  }
  state.SetItemsProcessed(state.iterations());
  ExpectStored(state, target.Database(), Serials(serial, entries));
}

void SaveByHand(benchmark::State& state, SaveTarget target, int entries, Design design) {
  auto hand = HandWritten::Open(target.engine, target.Database().NativeAddress(), design);
  static std::map<std::string, long> serials;
  long& serial = serials[target.name];
  for (auto _ : state) {
    state.PauseTiming();
    PlainTemplate t = MakeTemplate(0, ++serial, entries);
    state.ResumeTiming();
    benchmark::DoNotOptimize(hand->Save(t));
  }
  state.SetItemsProcessed(state.iterations());
  ExpectStored(state, target.Database(), Serials(serial, entries));
}

// --- reads ----------------------------------------------------------------------------------

void ReadHeadersByClient(benchmark::State& state, Engine engine, int class_id, int expected) {
  Client client(ReadDatabase(engine).ConnectString16());
  for (auto _ : state) {
    long rows = client.ReadHeadersToEnd(class_id);
    if (rows != expected) state.SkipWithError("GetTplData read the wrong number of rows");
  }
  auto hand = HandWritten::Open(engine, ReadDatabase(engine).NativeAddress());
  if (client.Headers(class_id) != hand->ReadHeaders(class_id))
    state.SkipWithError("GetTplData read other rows than the read loop");
}

void ReadHeadersByHand(benchmark::State& state, Engine engine, int class_id, int expected) {
  auto hand = HandWritten::Open(engine, ReadDatabase(engine).NativeAddress());
  for (auto _ : state) {
    auto rows = hand->ReadHeaders(class_id);
    if (static_cast<int>(rows.size()) != expected)
      state.SkipWithError("the read loop got the wrong number of rows");
  }
}

void ReadItemsByClient(benchmark::State& state, Engine engine) {
  Client client(ReadDatabase(engine).ConnectString16());
  for (auto _ : state) {
    auto items = client.GetAllItems();
    if (records::Count(items.Get()) != kReadRows)
      state.SkipWithError("GetAllItems gave the wrong number of records");
  }
  auto hand = HandWritten::Open(engine, ReadDatabase(engine).NativeAddress());
  if (client.Items() != hand->ReadItems())
    state.SkipWithError("GetAllItems gave other records than the read loop");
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

// Runs kClients threads, each prepared by `prepare(thread)` (whose result saves once per call,
// and has connected by then), which all make kWarmUpSaves saves at once and then start the
// timed saves together; saves per second over the wall time from that start to the end of
// the last. Every connection a client path keeps is open before the timed window.
template <class Prepare>
double SavesPerSecond(Prepare prepare) {
  std::latch warm(kClients), ready(kClients + 1), start(1);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      bool counted = false;
      try {
        com::Apartment apartment;
        auto save = prepare(t);
        warm.arrive_and_wait();
        for (int k = 0; k < kWarmUpSaves; ++k) save(k);
        ready.count_down();
        counted = true;
        start.wait();
        for (int k = kWarmUpSaves; k < kWarmUpSaves + kSavesPerClient; ++k) save(k);
      } catch (const std::exception& e) {
        failures[t] = e.what();
        if (!counted) ready.count_down();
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

constexpr int kSavesPerRound = kWarmUpSaves + kSavesPerClient;

// What rounds 1 to `last` of the concurrent clients saved.
std::vector<PlainTemplate> Rounds(long last) {
  std::vector<PlainTemplate> saved;
  for (long round = 1; round <= last; ++round)
    for (int thread = 0; thread < kClients; ++thread)
      for (int k = 0; k < kSavesPerRound; ++k)
        saved.push_back(MakeTemplate(thread, round * kSavesPerRound + k, kConcurrentEntries));
  return saved;
}

void ConcurrentByClient(benchmark::State& state, std::string name, Engine engine) {
  std::u16string cs = DatabaseFor(name, engine).ConnectString16();
  static long round = 0;
  for (auto _ : state) {
    ++round;
    try {
      state.counters["saves_per_second"] = SavesPerSecond([&](int thread) {
        auto client = std::make_shared<Client>(cs);
        std::vector<com::ComPtr<_KeyedRecord>> templates;
        for (int k = 0; k < kSavesPerRound; ++k)
          templates.push_back(Client::Records(
              MakeTemplate(thread, round * kSavesPerRound + k, kConcurrentEntries)));
        return [client, templates](int k) { client->Save(templates[k].Get()); };
      });
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  ExpectStored(state, DatabaseFor(name, engine), Rounds(round));
}

void ConcurrentByHand(benchmark::State& state, std::string name, Engine engine, Design design) {
  auto address = DatabaseFor(name, engine).NativeAddress();
  static std::map<std::string, long> rounds;
  long& round = rounds[name];
  for (auto _ : state) {
    ++round;
    try {
      state.counters["saves_per_second"] = SavesPerSecond([&](int thread) {
        std::shared_ptr<HandWritten> hand = HandWritten::Open(engine, address, design);
        std::vector<PlainTemplate> templates;
        for (int k = 0; k < kSavesPerRound; ++k)
          templates.push_back(MakeTemplate(thread, round * kSavesPerRound + k, kConcurrentEntries));
        return [hand, templates](int k) { hand->Save(templates[k]); };
      });
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
  ExpectStored(state, DatabaseFor(name, engine), Rounds(round));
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

// The entry counts of the save figures: enough to judge the cost per entry, up to where a
// cost growing with the transaction's size would show.
std::vector<int> SaveSizes(Engine engine) {
  if (Quick()) return {1, 20, 200};
  if (engine == Engine::kSQLite) return {1, 20, 200, 20'000};
  return {1, 20, 200, 30'000};
}

void RegisterSaves(const std::string& e, Engine engine, Durability durability) {
  for (int entries : SaveSizes(engine)) {
    const std::string n = std::to_string(entries);
    auto unit = [&](benchmark::internal::Benchmark* b) {
      b->Unit(entries >= 2000 ? benchmark::kMillisecond : benchmark::kMicrosecond);
    };
    // Each on a database of its own, so that none saves into a table the others grew.
    const std::string client = e + "/save/client/" + n;
    unit(benchmark::RegisterBenchmark(client.c_str(), SaveByClient,
                                      SaveTarget{client, engine, durability}, entries));
    for (auto [path, design] :
         {std::pair{"limit", Design::kLimit}, std::pair{"floor", Design::kFloor}}) {
      const std::string name = e + "/save/" + path + "/" + n;
      unit(benchmark::RegisterBenchmark(name.c_str(), SaveByHand,
                                        SaveTarget{name, engine, durability}, entries, design));
    }
  }
}

void Register(Engine engine) {
  const std::string e(EngineName(engine));
  RegisterSaves(e, engine, Durability::kFull);
  if (engine == Engine::kSQLite) RegisterSaves("sqlite_normal", engine, Durability::kNormal);
  std::vector<std::pair<int, int>> reads{{kReadClass, kReadRows}};
  const bool large = engine == Engine::kSQLite && !Quick();
  if (large) reads.emplace_back(kLargeReadClass, kLargeReadRows);
  for (auto [class_id, rows] : reads) {
    const std::string n = "/" + std::to_string(rows);
    benchmark::RegisterBenchmark((e + "/read_headers/client" + n).c_str(), ReadHeadersByClient,
                                 engine, class_id, rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((e + "/read_headers/hand" + n).c_str(), ReadHeadersByHand, engine,
                                 class_id, rows)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark((e + "/read_items/client").c_str(), ReadItemsByClient, engine)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((e + "/read_items/hand").c_str(), ReadItemsByHand, engine)
      ->Unit(benchmark::kMillisecond);
  std::vector<std::string> cases{"headers-client", "headers-hand", "items-client", "items-hand"};
  if (large) cases.insert(cases.end(), {"large-headers-client", "large-headers-hand"});
  for (const std::string& what : cases)
    benchmark::RegisterBenchmark((e + "/peak_memory/" + what).c_str(), PeakMemory, engine, what)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  if (engine == Engine::kPostgreSQL) {
    const std::string prefix = e + "/concurrent_saves/";
    benchmark::RegisterBenchmark((prefix + "client").c_str(), ConcurrentByClient, prefix + "client",
                                 engine)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (auto [path, design] :
         {std::pair{"limit", Design::kLimit}, std::pair{"floor", Design::kFloor}})
      benchmark::RegisterBenchmark((prefix + path).c_str(), ConcurrentByHand, prefix + path, engine,
                                   design)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
  }
}

// What makes a commit durable in this run, for the table's heading.
void ReportDurability() {
  benchmark::AddCustomContext("sqlite_synchronous", "FULL (sqlite), NORMAL (sqlite_normal)");
  if (!PostgresServer()) return;
  auto c = datatier::db::Open(datatier::db::Resolve(*PostgresServer()));
  datatier::db::Rows rows = c->Query(
      "SELECT current_setting('synchronous_commit'), current_setting('fsync'), "
      "current_setting('server_version')");
  benchmark::AddCustomContext("postgresql_synchronous_commit",
                              std::get<std::string>(rows.At(0, 0)));
  benchmark::AddCustomContext("postgresql_fsync", std::get<std::string>(rows.At(0, 1)));
  benchmark::AddCustomContext("postgresql_version", std::get<std::string>(rows.At(0, 2)));
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::PinMallocThresholds();
  com::Apartment apartment;
  bench::ReportDurability();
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
