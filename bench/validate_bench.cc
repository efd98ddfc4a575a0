// Loading and validating the largest machine configuration accepted (4 MiB),
// beside a bare libyaml event parse of the same bytes: Load should stay
// within about twice the bare parse.
//
// Three shapes of a 4 MiB document: one huge single-line token, one huge
// PEM-like literal block, and a quarter of a million short k3s arguments.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml.h>

#include <string>

#include "src/machineconfig/config.h"
#include "src/machineconfig/validate.h"

namespace nimb::machineconfig {
namespace {

enum class Shape { kToken, kPem, kExtraArgs };

constexpr std::string_view kHead = R"(apiVersion: config.nimb.dev/v1alpha1
kind: MachineConfig
metadata:
    name: node-a
    cluster: alpha
machine:
    hostname: node-a
    network:
        interfaces:
            - name: eth0
              dhcp: true
security:
    api:
        issuingCA:
            certificate: |
                -----BEGIN CERTIFICATE-----
                MIIBszCCAVmgAwIBAgIQK3ZpbXh5ZW5jb2RlZGRhdGFhYmNkZWZnaGlqa2xtbm9w
                -----END CERTIFICATE-----
            privateKey: |
                -----BEGIN EC PRIVATE KEY-----
                MHcCAQEEIBkZGVmYXVsdGtleWRhdGFmb3JiZW5jaG1hcmtpbmdvbmx5b2s=
                -----END EC PRIVATE KEY-----
)";

// A document of the given shape, filled up to just under the size limit.
std::string MakeDocument(Shape shape) {
  std::string doc(kHead);
  doc.reserve(kMaxMachineConfigSize);
  const size_t budget = kMaxMachineConfigSize - 1024;
  switch (shape) {
    case Shape::kToken:
      doc +=
          "        acceptedCAs: []\n        clusterToken: token\nk3s:\n    enabled: true\n"
          "    token: ";
      doc.append(budget - doc.size(), 'T');
      doc += "\n";
      break;
    case Shape::kPem:
      doc +=
          "        acceptedCAs:\n            - certificate: |\n"
          "                -----BEGIN CERTIFICATE-----\n";
      while (doc.size() < budget) {
        doc += "                MIIBszCCAVmgAwIBAgIQK3ZpbXh5ZW5jb2RlZGRhdGFhYmNkZWZnaGlqa2xtbm9w\n";
      }
      doc +=
          "                -----END CERTIFICATE-----\n        clusterToken: token\n"
          "k3s:\n    enabled: false\n";
      break;
    case Shape::kExtraArgs:
      doc +=
          "        acceptedCAs: []\n        clusterToken: token\nk3s:\n    enabled: true\n"
          "    extraArgs:\n";
      while (doc.size() < budget) doc += "        - --node-label=x\n";
      break;
  }
  return doc;
}

// In a warm heap every iteration reuses the pages that the previous one
// freed; a cold heap returns them to the system first, as a fresh process
// that loads one document would find it.
enum class Heap { kWarm, kCold };

void PrepareHeap(benchmark::State& state, Heap heap) {
  if (heap == Heap::kWarm) return;
  state.PauseTiming();
  malloc_trim(0);
  state.ResumeTiming();
}

const std::string& Document(Shape shape) {
  static const std::string* const docs[] = {new std::string(MakeDocument(Shape::kToken)),
                                            new std::string(MakeDocument(Shape::kPem)),
                                            new std::string(MakeDocument(Shape::kExtraArgs))};
  return *docs[static_cast<int>(shape)];
}

void BM_LibyamlEventParse(benchmark::State& state, Shape shape, Heap heap) {
  const std::string& doc = Document(shape);
  for (auto _ : state) {
    PrepareHeap(state, heap);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(doc.data()),
                                 doc.size());
    size_t events = 0;
    yaml_event_t event;
    while (yaml_parser_parse(&parser, &event)) {
      bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
      if (end) break;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Load(benchmark::State& state, Shape shape, Heap heap) {
  const std::string& doc = Document(shape);
  for (auto _ : state) {
    PrepareHeap(state, heap);
    Expected<MachineConfig> config = Load(doc);
    if (!config) state.SkipWithError(config.error().message().c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_LoadAndValidate(benchmark::State& state, Shape shape, Heap heap) {
  const std::string& doc = Document(shape);
  for (auto _ : state) {
    PrepareHeap(state, heap);
    Expected<MachineConfig> config = Load(doc);
    if (!config) state.SkipWithError(config.error().message().c_str());
    std::vector<Violation> violations = Validate(&*config);
    benchmark::DoNotOptimize(violations);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

BENCHMARK_CAPTURE(BM_LibyamlEventParse, token_warm, Shape::kToken, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, token_warm, Shape::kToken, Heap::kWarm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, token_warm, Shape::kToken, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEventParse, token_cold, Shape::kToken, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, token_cold, Shape::kToken, Heap::kCold)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, token_cold, Shape::kToken, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEventParse, pem_warm, Shape::kPem, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, pem_warm, Shape::kPem, Heap::kWarm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, pem_warm, Shape::kPem, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEventParse, pem_cold, Shape::kPem, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, pem_cold, Shape::kPem, Heap::kCold)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, pem_cold, Shape::kPem, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEventParse, extra_args_warm, Shape::kExtraArgs, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, extra_args_warm, Shape::kExtraArgs, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, extra_args_warm, Shape::kExtraArgs, Heap::kWarm)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibyamlEventParse, extra_args_cold, Shape::kExtraArgs, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, extra_args_cold, Shape::kExtraArgs, Heap::kCold)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadAndValidate, extra_args_cold, Shape::kExtraArgs, Heap::kCold)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimb::machineconfig

BENCHMARK_MAIN();
