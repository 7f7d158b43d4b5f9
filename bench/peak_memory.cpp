// bench_peak_memory ENGINE CASE CONNECT-STRING KEY=VALUE...
//
// Measures, in a process of its own, the resident memory one 10,000-row read (100,000 for the
// large- cases) adds: everything
// the read needs is loaded and warmed up first (modules, the pooled connection, the schema
// check) by a read of the same kind on a one-row class, the peak is then reset, and the read
// runs with its result held until the peak is taken. CASE is headers-client, headers-hand,
// items-client, items-hand, large-headers-client or large-headers-hand; KEY=VALUE pairs are the
// native address of the hand-written code. Prints "extra_bytes=N data_bytes=M" (data_bytes: the
// rows' own size in plain structures, from the hand-written cases; 0 for the client cases).
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "bench/bench_database.h"
#include "bench/client_path.h"
#include "bench/handwritten.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "records/records.h"

namespace {

// A "Vm...:" line of /proc/self/status, in bytes.
long long StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Resets the peak resident size (VmHWM) to the current one.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) throw std::runtime_error("cannot reset the peak through /proc/self/clear_refs");
}

// Keeps the reads' results observable, so that no read is optimised away.
volatile long benchmark_sink = 0;

struct Measurement {
  long long extra_bytes = 0;
  long long data_bytes = 0;
};

// Runs `read` after the reset; the peak it reached above the resident size before it.
template <class F>
long long ExtraDuring(F&& read) {
  ResetPeak();
  long long before = StatusBytes("VmRSS");
  read();
  return StatusBytes("VmHWM") - before;
}

Measurement Measure(bench::Engine engine, const std::string& what, const std::string& connect,
                    const std::map<std::string, std::string>& address) {
  Measurement m;
  const bool large = what.starts_with("large-");
  const int headers_class = large ? bench::kLargeReadClass : bench::kReadClass;
  const std::string kind = large ? what.substr(6) : what;
  if (kind == "headers-client" || kind == "items-client") {
    bench::Client client(com::Utf8ToUtf16(connect));
    client.ReadHeadersToEnd(bench::kWarmUpClass);
    client.ItemClassCount(bench::kWarmUpAccount);
    if (kind == "headers-client")
      m.extra_bytes = ExtraDuring([&] { client.ReadHeadersToEnd(headers_class); });
    else
      m.extra_bytes = ExtraDuring([&] {
        auto items = client.GetAllItems();
        benchmark_sink = records::Count(items.Get());
      });
    return m;
  }
  auto hand = bench::HandWritten::Open(engine, address);
  hand->ReadHeaders(bench::kWarmUpClass);
  if (kind == "headers-hand") {
    m.extra_bytes =
        ExtraDuring([&] { m.data_bytes = bench::OwnSize(hand->ReadHeaders(headers_class)); });
  } else if (kind == "items-hand") {
    m.extra_bytes = ExtraDuring([&] { m.data_bytes = bench::OwnSize(hand->ReadItems()); });
  } else {
    throw std::invalid_argument("unknown case " + what);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_peak_memory ENGINE CASE CONNECT-STRING KEY=VALUE...\n";
    return 2;
  }
  try {
    std::string engine_name = argv[1];
    bench::Engine engine =
        engine_name == "sqlite" ? bench::Engine::kSQLite : bench::Engine::kPostgreSQL;
    std::map<std::string, std::string> address;
    for (int i = 4; i < argc; ++i) {
      std::string pair = argv[i];
      std::size_t eq = pair.find('=');
      address[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    com::Apartment apartment;
    Measurement m = Measure(engine, argv[2], argv[3], address);
    std::cout << "extra_bytes=" << m.extra_bytes << " data_bytes=" << m.data_bytes << "\n";
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
