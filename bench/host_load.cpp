// The host under load: 64 clients at once saving 20-entry templates over loopback HTTP through
// one host and through two hosts (each a parvolin-serve process of its own) on one PostgreSQL
// server, beside the same 64 clients calling the component in process. Every save must answer
// 200 and leave its header with all 20 entries; any failed or half-written save fails the run.
//
//   bench_host_load [SAVES_PER_CLIENT]   (PARVOLIN_PG_CONNECT names the server)
//
// Prints one Markdown table: saves per second for each way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/client_path.h"
#include "bench/template_shape.h"
#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "tools/parvolin/values.h"
#include "tools/serve/accounts.h"

namespace {

using client::Json;

// With two hosts this is divided between them, so it must stay divisible by the number of hosts
// for the clients and workers to split evenly.
constexpr int kClients = 64;
constexpr int kEntries = 20;

// A parvolin-serve process on a free loopback port, ended (SIGTERM, a graceful stop) when it
// goes.
class HostProcess {
 public:
  // Forks the host with its stderr on a pipe and returns once a line there has named the port, so
  // port() is valid as soon as construction succeeds.
  HostProcess(const std::string& connect, int workers) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDERR_FILENO);
      close(pipe_fds[0]);
      std::string w = std::to_string(workers), c = std::to_string(2 * kClients);
      execl(PARVOLIN_SERVE_BINARY, PARVOLIN_SERVE_BINARY, "--connect", connect.c_str(), "--port",
            "0", "--workers", w.c_str(), "--max-connections", c.c_str(), nullptr);
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent, and the closed pipe then ends the parent's fgets loop with no port found.
      _exit(127);
    }
    // The parent must drop its own write end, or the pipe would never reach end of file after the
    // host exits and the join in the destructor would hang.
    close(pipe_fds[1]);
    log_ = fdopen(pipe_fds[0], "r");
    char line[512];
    // The first line names the port; the access log that follows is drained in the background.
    while (fgets(line, sizeof line, log_)) {
      std::string text = line;
      auto at = text.find("\"port\": ");
      if (at != std::string::npos) {
        // The searched text is 8 characters long, so at + 8 is the first digit; stoi stops at the
        // first character after the number.
        port_ = std::stoi(text.substr(at + 8));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("parvolin-serve did not start");
    // Reading on keeps the pipe from filling up, which would block the host on its log writes
    // during the measurement. With BENCH_HOST_LOG set, the log is copied to stderr.
    drain_ = std::thread([this] {
      char buffer[4096];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, log_)) > 0;)
        if (getenv("BENCH_HOST_LOG")) fwrite(buffer, 1, n, stderr);
    });
  }
  // The order matters: the drain thread ends at end of file, which comes once the host has exited,
  // and log_ may be closed only when that thread no longer reads it.
  ~HostProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    drain_.join();
    fclose(log_);
  }
  int port() const { return port_; }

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

// Runs kClients threads, each prepared by `prepare(thread)`, all started together; saves per
// second over the wall time until the last ends. Throws the first failure.
template <class Prepare>
double SavesPerSecond(int saves_per_client, Prepare prepare) {
  // Two latches keep preparation out of the timing: ready counts the clients plus this thread, and
  // start holds the clients back until the clock has been read.
  std::latch ready(kClients + 1), start(1);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed. An empty string means no failure.
  std::vector<std::string> failures(kClients);
  for (int t = 0; t < kClients; ++t)
    threads.emplace_back([&, t] {
      try {
        // Declared before save so that it is destroyed after it: whatever the closure holds is
        // released while the apartment still exists.
        com::Apartment apartment;
        auto save = prepare(t);
        ready.count_down();
        start.wait();
        for (int k = 0; k < saves_per_client; ++k) save(k);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the program, so its text is kept
        // here. This client stops at its first failure while the others run on.
        failures[t] = e.what();
      }
    });
  ready.arrive_and_wait();
  auto begin = std::chrono::steady_clock::now();
  start.count_down();
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (const std::string& f : failures)
    if (!f.empty()) throw std::runtime_error(f);
  return kClients * saves_per_client / seconds;
}

double ThroughHosts(const datatier::testing::TestDatabase& db, int hosts, int round,
                    int saves_per_client) {
  std::vector<std::unique_ptr<HostProcess>> processes;
  // The worker total is the same either way: one host gets 64, two hosts get 32 each, matching the
  // clients that thread % hosts sends to each.
  for (int h = 0; h < hosts; ++h)
    processes.push_back(std::make_unique<HostProcess>(db.ConnectString(), kClients / hosts));
  serve::Accounts accounts(db.ConnectString(), {});
  // One token serves all the clients, whichever host they call, as the hosts are started on the
  // same database.
  std::string token = accounts.CreateApiToken("loader", std::chrono::hours(1), "bench");
  return SavesPerSecond(saves_per_client, [&](int thread) {
    auto client = std::make_shared<httplib::Client>("127.0.0.1", processes[thread % hosts]->port());
    client->set_keep_alive(true);
    client->set_read_timeout(60);
    client->set_default_headers({{"Authorization", "Bearer " + token}});
    std::vector<std::string> bodies;
    // The bodies are built before the clock starts. Serials are round * 100000 + k, so round 2
    // starts at 200000; rounds stay apart while saves_per_client is at most 100000.
    for (int k = 0; k < saves_per_client; ++k)
      bodies.push_back(TemplateBody(bench::MakeTemplate(thread, round * 100000 + k, kEntries)));
    // The captures are copies because the closure outlives this function's locals; the shared
    // pointer lets it hold a client that cannot be copied.
    return [client, bodies](int k) {
      httplib::Result res = client->Post("/api/v1/SaveTemplate", bodies[k], "application/json");
      if (!res) throw std::runtime_error("no answer: " + httplib::to_string(res.error()));
      if (res->status != 200)
        throw std::runtime_error("status " + std::to_string(res->status) + ": " + res->body);
    };
  });
}

double InProcess(const datatier::testing::TestDatabase& db, int round, int saves_per_client) {
  return SavesPerSecond(saves_per_client, [&](int thread) {
    // Made on the client's own thread, inside the apartment SavesPerSecond opened there, and used
    // only on that thread.
    auto client = std::make_shared<bench::Client>(db.ConnectString16());
    std::vector<com::ComPtr<_KeyedRecord>> templates;
    for (int k = 0; k < saves_per_client; ++k)
      templates.push_back(
          bench::Client::Records(bench::MakeTemplate(thread, round * 100000 + k, kEntries)));
    return [client, templates](int k) { client->Save(templates[k].Get()); };
  });
}

}  // namespace

int main(int argc, char** argv) {
  int saves_per_client = argc > 1 ? std::stoi(argv[1]) : 10;
  try {
    if (datatier::testing::ReasonToSkip(datatier::testing::Engine::kPostgreSQL))
      throw std::runtime_error("PARVOLIN_PG_CONNECT names no PostgreSQL server");
    com::Apartment apartment;
    auto db = datatier::testing::TestDatabase::Create(
        datatier::testing::TestDatabase::Contents::kDemoData,
        datatier::testing::Engine::kPostgreSQL);
    serve::Accounts accounts(db->ConnectString(), {});
    // ThroughHosts makes its tokens for this user name, so the account is added before any round
    // runs.
    accounts.AddUser({"loader", bench::kUserId, serve::Role::kClerk}, "load test password");

    // The three ways run one after another on the same database, each with its own round number,
    // so later rounds meet the rows of earlier ones.
    double in_process = InProcess(*db, 1, saves_per_client);
    double one_host = ThroughHosts(*db, 1, 2, saves_per_client);
    double two_hosts = ThroughHosts(*db, 2, 3, saves_per_client);

    // Three ways of 64 clients: at the default of 10 saves each, 1920. This point is reached only
    // if no save threw.
    const std::int64_t saves = 3LL * kClients * saves_per_client;
    std::int64_t headers = db->Count("QXVoucherTpl", "FNumber LIKE 'N%'");
    // Counts headers whose number of entries is anything but 20, including those with none at all.
    std::int64_t half_written = db->Count(
        "QXVoucherTpl",
        "FNumber LIKE 'N%' AND (SELECT COUNT(*) FROM QXVoucherTplEntry e WHERE e.FParentID = "
        "QXVoucherTpl.FID) <> " +
            std::to_string(kEntries));
    std::printf("| way (64 clients, 20-entry saves, PostgreSQL) | saves/s | vs in process |\n");
    std::printf("|---|---|---|\n");
    std::printf("| in process (DataObject late-bound) | %.0f | 1.00 |\n", in_process);
    std::printf("| through 1 host (HTTP, loopback) | %.0f | %.2f |\n", one_host,
                one_host / in_process);
    std::printf("| through 2 hosts on one server | %.0f | %.2f |\n", two_hosts,
                two_hosts / in_process);
    std::printf("\n%lld saves answered, %lld headers stored, %lld half-written\n",
                static_cast<long long>(saves), static_cast<long long>(headers),
                static_cast<long long>(half_written));
    // The table is printed even when this check fails; only the exit code and the last line tell.
    return headers == saves && half_written == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_host_load: " << e.what() << '\n';
    return 1;
  }
}
