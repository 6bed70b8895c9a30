// phone_simulator: plays the phone app's side of the phone message protocol for tests and demos.
// Every event is one line on stdout; commands come from stdin or --on-connect. See README.md.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "tools/phone_simulator/announcer.h"
#include "tools/phone_simulator/dnssd_publisher.h"
#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/local_addresses.h"
#include "tools/phone_simulator/phone_server.h"
#include "tools/phone_simulator/sim_config.h"
#include "tools/phone_simulator/sim_wire.h"

namespace {

// Set by the signal handler and polled by the main loop, so that the shutdown work runs outside
// the handler.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads stdin without blocking the loop; returns complete lines one at a time.
class StdinLines {
 public:
  // 1 = a line in *line, 0 = nothing yet, -1 = end of input.
  int Next(std::string* line) {
    // Buffered lines are handed out before stdin is read again. A read may bring half a line or
    // several, so the loop goes round until a line is complete, nothing is waiting or the input
    // has ended.
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return 1;
      }
      if (eof_) {
        // Text after the last newline still counts as a line: "quit" without a newline is returned
        // first, and the next call gives -1.
        if (pending_.empty()) return -1;
        *line = pending_;
        pending_.clear();
        return 1;
      }
      pollfd p{0, POLLIN, 0};
      // The zero timeout makes this a mere check, so the read below does not block the caller.
      if (poll(&p, 1, 0) <= 0) return 0;
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
      } else {
        pending_.append(buf, size_t(n));
        if (pending_.size() > 65536) pending_.clear();  // nobody types that much
      }
    }
  }

 private:
  std::string pending_;
  bool eof_ = false;
};

}  // namespace

// Returns 2 for a bad command line, 1 when a part cannot start and 0 otherwise. The printer and
// the stats are declared before the objects that hold pointers to them, so they also outlive them
// on the early returns.
int main(int argc, char** argv) {
  using namespace sim;
  SimConfig config;
  bool help = false;
  std::string error;
  if (!ParseCommandLine(argc, argv, &config, &help, &error)) {
    std::fprintf(stderr, "phone_simulator: %s\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  av_log_set_level(AV_LOG_ERROR);
  // Writing to a closed socket or pipe then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  LinePrinter printer;
  SimStats stats;
  LocalAddresses local;
  if (!ResolveLocalAddresses(config.iface, config.bind4, config.bind6, &local, &error)) {
    std::fprintf(stderr, "phone_simulator: %s\n", error.c_str());
    return 1;
  }
  auto announcement = Announcement(config.id, config.kind, config.name);
  printer.Print("phone id=%s id_text=%s kind=%u name=\"%s\"", PhoneIdHex(config.id).c_str(),
                PhoneIdText(config.id).c_str(), config.kind, config.name.c_str());

  // The server starts before the announcer and the DNS-SD service, so nothing is advertised until
  // its Start has succeeded.
  auto server = std::make_unique<PhoneServer>(config, local, announcement, &printer, &stats);
  if (!server->Start(&error)) {
    std::fprintf(stderr, "phone_simulator: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<Announcer> announcer;
  if (config.announce && local.index != 0) {
    announcer =
        std::make_unique<Announcer>(local, announcement, config.announce_interval_ms, &printer);
    if (!announcer->Start(&error)) {
      std::fprintf(stderr, "phone_simulator: %s\n", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<DnssdPublisher> dnssd;
  if (config.dnssd) {
    const std::string instance =
        config.dnssd_name.empty() ? DnssdInstanceName(config.id, config.name) : config.dnssd_name;
    dnssd = std::make_unique<DnssdPublisher>(instance, config.stream_port, &printer);
    if (!dnssd->Start(&error)) {
      std::fprintf(stderr, "phone_simulator: %s\n", error.c_str());
      return 1;
    }
  }
  printer.Print("ready");

  const auto start = Clock::now();
  Clock::time_point limit_reached{};
  bool limit_seen = false;
  bool read_stdin = config.read_stdin;
  StdinLines input;
  while (!g_stop) {
    if (config.seconds_limit > 0 && Since(start) >= config.seconds_limit) break;
    if (config.frames_limit > 0 && stats.frames_sent.load() >= config.frames_limit) {
      // Give the engine a moment to report the last frames before leaving.
      if (!limit_seen) limit_reached = Clock::now(), limit_seen = true;
      // With a limit of 100 frames and only 98 feedback reports, the loop goes on, still taking
      // commands, until two seconds after the limit was first seen.
      if (stats.feedback.load() >= config.frames_limit || Since(limit_reached) > 2.0) break;
    }
    std::string line;
    int got = read_stdin ? input.Next(&line) : 0;
    if (got < 0) {
      if (config.quit_on_eof) break;
      // End of input is not the end of the run here: the loop carries on until a limit or a signal
      // stops it.
      read_stdin = false;
    }
    if (got <= 0) {
      // Sleeps only when no line was ready, so queued commands run back to back; the 20 ms bound
      // keeps the limits and g_stop checked.
      poll(nullptr, 0, 20);
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // These comparisons are exact: "quit" with a trailing space matches none of them and goes to
    // the connection as a command.
    if (line == "quit") break;
    if (dnssd && (line == "dnssd-withdraw" || line == "dnssd-publish")) {
      line == "dnssd-withdraw" ? dnssd->Withdraw() : dnssd->Publish();
      continue;
    }
    if (line == "announce") {
      if (announcer) announcer->AnnounceNow();
      continue;
    }
    if (!server->WithCurrent([&](PhoneConnection& c) { c.RunCommand(line); }))
      printer.Print("error command=\"%s\" problem=\"no connection\"", line.c_str());
  }

  // Advertising ends before the server goes away, and the totals are read only after all three are
  // gone.
  dnssd.reset();
  announcer.reset();
  server.reset();
  int64_t fb = stats.feedback.load();
  // The average leaves out feedback with an unknown tag: 10 reports with 1 unknown and a sum of
  // 90000 us give 90 ms over 9, or 10.00 ms. With no known report it prints 0.
  int64_t known = fb - stats.unknown_tags.load();
  printer.Print(
      "summary frames=%lld feedback=%lld unknown_tags=%lld latency_avg_ms=%.2f "
      "latency_max_ms=%.2f audio_packets=%lld seconds=%.2f",
      static_cast<long long>(stats.frames_sent.load()), static_cast<long long>(fb),
      static_cast<long long>(stats.unknown_tags.load()),
      known > 0 ? double(stats.latency_us_sum.load()) / 1000.0 / double(known) : 0.0,
      double(stats.latency_us_max.load()) / 1000.0,
      static_cast<long long>(stats.audio_packets.load()), Since(start));
  return 0;
}
