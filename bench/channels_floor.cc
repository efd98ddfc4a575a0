// The floor under the memory of a long-lived view over many machines: one
// mutual-TLS channel per target, made by the client's own connection
// factory (this gRPC builds a TLS context per channel), connected and then
// left idle. No call is made, so what remains is what the channels alone
// cost: bench/run sets the dashboard's and the followers' peak resident
// sets against it.
//
// Usage: channels_floor CONFIG TARGETS
//   CONFIG   a client configuration file; its current context's credentials
//   TARGETS  the targets, comma-separated, one channel each
// Prints "CHANNELS PEAK_RSS_MIB THREADS" once every channel is connected,
// or fails (exit status 1) when one does not connect within a minute.
#include <grpcpp/channel.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "bench/bench_factory.h"
#include "src/client/factory.h"

namespace {

using nimb::Error;
using nimb::Expected;
using nimb::Unexpected;

// The value of a "Name:   value kB" line of /proc/self/status, or -1.
long ProcStatus(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == name + ":") {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// Every target's channel, each waited for until connected.
Expected<std::vector<std::shared_ptr<grpc::Channel>>> ConnectAll(
    nimb::client::Factory& factory, const std::vector<std::string>& targets) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (const std::string& target : targets) {
    Expected<std::shared_ptr<grpc::Channel>> channel = factory.Connection(target);
    if (!channel) return Unexpected(channel.error());
    channel.value()->GetState(/*try_to_connect=*/true);
    channels.push_back(*std::move(channel));
  }
  const gpr_timespec deadline =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_seconds(60, GPR_TIMESPAN));
  for (size_t i = 0; i < channels.size(); ++i) {
    if (!channels[i]->WaitForConnected(deadline)) {
      return Unexpected(Error::New(targets[i] + " did not connect within a minute"));
    }
  }
  return channels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: channels_floor CONFIG TARGETS\n");
    return 2;
  }
  const std::vector<std::string> targets = absl::StrSplit(argv[2], ',', absl::SkipEmpty());
  Expected<std::unique_ptr<nimb::client::Factory>> factory =
      nimb::bench::FactoryFor(argv[1], targets);
  if (!factory) {
    std::fprintf(stderr, "channels_floor: %s\n", factory.error().message().c_str());
    return 1;
  }
  Expected<std::vector<std::shared_ptr<grpc::Channel>>> channels = ConnectAll(**factory, targets);
  if (!channels) {
    std::fprintf(stderr, "channels_floor: %s\n", channels.error().message().c_str());
    return 1;
  }
  std::printf("%zu %.1f %ld\n", channels->size(), ProcStatus("VmHWM") / 1024.0,
              ProcStatus("Threads"));
  channels->clear();
  (void)(*factory)->Close();  // the process ends here; nothing is left to release
  return 0;
}
