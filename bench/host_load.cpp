// The host under load: 1, 16 and 64 clients at once saving 20-entry templates over loopback HTTP
// through one host (a parvolin-serve process of its own), and 64 through two hosts, on one
// PostgreSQL server, beside as many clients calling the component in process on the same server.
// The HTTP clients behave as real ones do: each keeps its connection open (keep-alive) and sets
// TCP_NODELAY. Every save must answer 200 and leave its header with all 20 entries; any failed or
// half-written save fails the run.
//
//   bench_host_load [SAVES_PER_WAY]   (PARVOLIN_PG_CONNECT names the server; default 640, split
//                                      among the clients, at least 10 each)
//
// Prints one Markdown table: saves per second and the 99th percentile of a save's time for each
// way, and each beside the in-process figure for as many clients.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_path.h"
#include "bench/template_shape.h"
#include "datatier/check_login.h"
#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "tools/accounts/accounts.h"
#include "tools/callkit/values.h"

namespace {

using callkit::Json;

constexpr int kEntries = 20;

// A parvolin-serve process on a free loopback port, ended (SIGTERM, a graceful stop) when it
// goes.
class HostProcess {
 public:
  HostProcess(const std::string& connect, int workers, int clients) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      std::string w = std::to_string(workers), c = std::to_string(2 * clients);
      execl(PARVOLIN_SERVE_BINARY, PARVOLIN_SERVE_BINARY, "--connect", connect.c_str(), "--port",
            "0", "--workers", w.c_str(), "--max-connections", c.c_str(), nullptr);
      _exit(127);
    }
    close(pipe_fds[1]);
    log_ = fdopen(pipe_fds[0], "r");
    char line[512];
    // The first line names the port; the access log that follows is drained in the background.
    while (fgets(line, sizeof line, log_)) {
      std::string text = line;
      auto at = text.find("\"port\": ");
      if (at != std::string::npos) {
        port_ = std::stoi(text.substr(at + 8));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("parvolin-serve did not start");
    drain_ = std::thread([this] {
      char buffer[4096];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, log_)) > 0;)
        if (getenv("BENCH_HOST_LOG")) fwrite(buffer, 1, n, stderr);
    });
  }
  ~HostProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    drain_.join();
    fclose(log_);
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  int port_ = 0;
  std::thread drain_;
};

std::string TemplateBody(const bench::PlainTemplate& t) {
  Json entries = Json::array();
  for (const bench::PlainEntry& e : t.entries)
    entries.push_back({{"FID", -1},
                       {"FEntryID", e.line},
                       {"FExplanation", e.explanation},
                       {"FAccountID", e.account},
                       {"FDC", e.dc},
                       {"FAmountExp", e.amount_exp},
                       {"FCurrencyID", e.currency}});
  return Json{{"Datas",
               {{"FID", -1},
                {"FParentID", bench::kSaveClass},
                {"FNumber", t.number},
                {"FName", t.name},
                {"FVoucherID", t.voucher},
                {"FBillerID", -1},
                {"Entry", entries}}}}
      .dump();
}

struct Figures {
  double saves_per_second = 0;
  double p99_ms = 0;
  double cpu_ms_per_save = 0;  // this process's and the hosts', not the database server's
};

// Processor time used so far by this process (every thread) and by `others`, in ms.
double ProcessorMs(const std::vector<pid_t>& others) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  double total = ms(self.ru_utime) + ms(self.ru_stime);
  for (pid_t pid : others) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoll(field);  // utime, stime
    total += ticks * 1e3 / sysconf(_SC_CLK_TCK);
  }
  return total;
}

// Runs `clients` threads, each prepared by `prepare(thread)`, all started together: saves per
// second over the wall time until the last ends, and the 99th percentile of one save's time.
// Throws the first failure.
template <class Prepare>
Figures Measure(int clients, int saves_per_client, Prepare prepare,
                const std::vector<pid_t>& others = {}) {
  std::latch ready(clients + 1), start(1);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(clients);
  std::vector<std::vector<double>> times(clients);
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      try {
        com::Apartment apartment;
        auto save = prepare(t);
        times[t].reserve(saves_per_client);
        ready.count_down();
        start.wait();
        for (int k = 0; k < saves_per_client; ++k) {
          auto begin = std::chrono::steady_clock::now();
          save(k);
          times[t].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
                  .count());
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  ready.arrive_and_wait();
  const double cpu_before = ProcessorMs(others);
  auto begin = std::chrono::steady_clock::now();
  start.count_down();
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double cpu = ProcessorMs(others) - cpu_before;
  for (const std::string& f : failures)
    if (!f.empty()) throw std::runtime_error(f);
  std::vector<double> all;
  for (const std::vector<double>& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  return {clients * saves_per_client / seconds,
          all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))],
          cpu / (clients * saves_per_client)};
}

Figures ThroughHosts(const std::string& connect, int hosts, int clients, int round,
                     int saves_per_client) {
  std::vector<std::unique_ptr<HostProcess>> processes;
  for (int h = 0; h < hosts; ++h)
    processes.push_back(
        std::make_unique<HostProcess>(connect, std::max(1, clients / hosts), clients));
  accounts::Accounts accounts(connect, {});
  std::string token = accounts.CreateApiToken("loader", std::chrono::hours(1), "bench");
  std::vector<pid_t> pids;
  for (const auto& p : processes) pids.push_back(p->pid());
  return Measure(
      clients, saves_per_client,
      [&](int thread) {
        auto client =
            std::make_shared<httplib::Client>("127.0.0.1", processes[thread % hosts]->port());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_read_timeout(60);
        client->set_default_headers({{"Authorization", "Bearer " + token}});
        std::vector<std::string> bodies;
        for (int k = 0; k < saves_per_client; ++k)
          bodies.push_back(TemplateBody(bench::MakeTemplate(thread, round * 100000 + k, kEntries)));
        return [client, bodies](int k) {
          httplib::Result res = client->Post("/api/v1/SaveTemplate", bodies[k], "application/json");
          if (!res) throw std::runtime_error("no answer: " + httplib::to_string(res.error()));
          if (res->status != 200)
            throw std::runtime_error("status " + std::to_string(res->status) + ": " + res->body);
        };
      },
      pids);
}

Figures InProcess(const std::string& connect, int clients, int round, int saves_per_client) {
  return Measure(clients, saves_per_client, [&](int thread) {
    auto client = std::make_shared<bench::Client>(com::Utf8ToUtf16(connect));
    std::vector<com::ComPtr<_KeyedRecord>> templates;
    for (int k = 0; k < saves_per_client; ++k)
      templates.push_back(
          bench::Client::Records(bench::MakeTemplate(thread, round * 100000 + k, kEntries)));
    return [client, templates](int k) { client->Save(templates[k].Get()); };
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int saves_per_way = argc > 1 ? std::stoi(argv[1]) : 640;
  try {
    if (datatier::testing::ReasonToSkip(datatier::testing::Engine::kPostgreSQL))
      throw std::runtime_error("PARVOLIN_PG_CONNECT names no PostgreSQL server");
    com::Apartment apartment;
    auto db = datatier::testing::TestDatabase::Create(
        datatier::testing::TestDatabase::Contents::kDemoData,
        datatier::testing::Engine::kPostgreSQL);
    // A host serves only with a check login of its own (CheckUser), as a deployment gives it; the
    // in-process clients use the same connection string, so that both ways run the checks alike.
    // PARVOLIN_BENCH_CHECK_USER names an existing one instead (a deployment's, whose password
    // its password file holds).
    const char* given_checker = std::getenv("PARVOLIN_BENCH_CHECK_USER");
    const std::string checker =
        given_checker && *given_checker
            ? std::string(given_checker)
            : std::get<std::string>(db->Query("SELECT current_database()").At(0, 0)) + "_checks";
    datatier::CreateCheckLogin(db->ConnectString(), checker);
    const std::string connect = db->ConnectString() + ";CheckUser=" + checker;
    accounts::Accounts accounts(connect, {});
    accounts.AddUser({"loader", bench::kUserId, accounts::Role::kClerk}, "load test password");

    // Printed once every save is known to have stored what it should.
    std::string table =
        "| clients | way (20-entry saves, PostgreSQL) | saves/s | p99 ms | saves/s vs in process "
        "| p99 vs in process | CPU ms per save (clients and hosts) |\n"
        "|---|---|---|---|---|---|---|\n";
    std::int64_t saves = 0;
    int round = 0;
    auto row = [&table](int clients, const char* way, const Figures& f, const Figures& base) {
      char line[256];
      std::snprintf(line, sizeof line, "| %d | %s | %.0f | %.2f | %.2f | %.2f | %.2f |\n", clients,
                    way, f.saves_per_second, f.p99_ms, f.saves_per_second / base.saves_per_second,
                    f.p99_ms / base.p99_ms, f.cpu_ms_per_save);
      table += line;
    };
    for (int clients : {1, 16, 64}) {
      const int each = std::max(10, saves_per_way / clients);
      Figures in_process = InProcess(connect, clients, ++round, each);
      Figures one_host = ThroughHosts(connect, 1, clients, ++round, each);
      saves += 2LL * clients * each;
      row(clients, "in process (DataObject late-bound)", in_process, in_process);
      row(clients, "through 1 host (HTTP, loopback)", one_host, in_process);
      if (clients == 64) {
        Figures two_hosts = ThroughHosts(connect, 2, clients, ++round, each);
        saves += 1LL * clients * each;
        row(clients, "through 2 hosts on one server", two_hosts, in_process);
      }
    }

    std::int64_t headers = db->Count("QXVoucherTpl", "FNumber LIKE 'N%'");
    std::int64_t half_written = db->Count(
        "QXVoucherTpl",
        "FNumber LIKE 'N%' AND (SELECT COUNT(*) FROM QXVoucherTplEntry e WHERE e.FParentID = "
        "QXVoucherTpl.FID) <> " +
            std::to_string(kEntries));
    const bool whole = headers == saves && half_written == 0;
    if (whole) std::fputs(table.c_str(), stdout);
    std::printf("\n%lld saves answered, %lld headers stored, %lld half-written\n",
                static_cast<long long>(saves), static_cast<long long>(headers),
                static_cast<long long>(half_written));
    return whole ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_host_load: " << e.what() << '\n';
    return 1;
  }
}
