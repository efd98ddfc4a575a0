// A client configuration of many contexts, each with realistic credentials
// (about 3 KB of base64 CA, certificate and key, as a generated file holds
// them): loading it and resolving every context (--context '*'), and
// building a fleet's transport security from them. Each runs for 10, 100
// and 1,000 contexts and reports its complexity, which should stay linear.

#include <benchmark/benchmark.h>

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "src/client/fleet.h"
#include "src/clientconfig/config.h"
#include "src/pki/certificates.h"

namespace nimb {
namespace {

// The file of `count` contexts, all with one cluster's credentials: the
// bytes and the parsing are what a file of distinct clusters costs.
std::string MakeFile(int count) {
  const absl::Time now = absl::Now();
  Expected<pki::CertificateAuthority> ca = pki::GenerateIssuingCA("bench CA", now);
  Expected<pki::IssuedCertificate> client =
      pki::GenerateClientCertificate(ca->cert_pem, ca->key_pem, "admin", {"admins"}, now);
  clientconfig::Config config;
  for (int i = 0; i < count; ++i) {
    std::string name = absl::StrFormat("machine-%04d", i);
    clientconfig::Context& context = config.contexts[name];
    context.endpoints = {absl::StrFormat("10.0.%d.%d", i / 250, i % 250 + 1)};
    context.ca = absl::Base64Escape(ca->cert_pem);
    context.certificate = absl::Base64Escape(client->chain_pem);
    context.key = absl::Base64Escape(client->key_pem);
    context.server_name = name;
  }
  config.context = config.contexts.begin()->first;
  return *clientconfig::Marshal(config);
}

Expected<std::vector<clientconfig::ResolvedContext>> LoadAndResolveAll(const std::string& file) {
  Expected<clientconfig::Config> config = clientconfig::Load(file);
  if (!config) return Unexpected(config.error());
  return clientconfig::ResolveContexts(&*config, {.contexts = {"*"}});
}

void BM_LoadAndResolveAll(benchmark::State& state) {
  const std::string file = MakeFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto contexts = LoadAndResolveAll(file);
    if (!contexts) state.SkipWithError(contexts.error().message().c_str());
    benchmark::DoNotOptimize(contexts);
  }
  state.SetComplexityN(state.range(0));
  state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_LoadAndResolveAll)
    ->RangeMultiplier(10)
    ->Range(10, 1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_NewFleet(benchmark::State& state) {
  const std::vector<clientconfig::ResolvedContext> contexts =
      *LoadAndResolveAll(MakeFile(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Expected<std::unique_ptr<client::Fleet>> fleet = client::NewFleet({.contexts = contexts});
    if (!fleet) state.SkipWithError(fleet.error().message().c_str());
    benchmark::DoNotOptimize(fleet);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NewFleet)
    ->RangeMultiplier(10)
    ->Range(10, 1000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace nimb

BENCHMARK_MAIN();
