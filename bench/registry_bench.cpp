// Parse throughput of a large generated registry script, of a script that sets many properties
// into one node, of one that adds many children to one node, and producing the wide node's script
// back, each against a plain line split of the same text, run together so the summary can print the figures and their ratios. Growth that is
// quadratic in a node's properties shows as a ratio that grows with the script.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/orv_bench_times.h"
#include "compat/orv_compat.h"
#include "registry/orv_registry_node.h"
#include "registry/orv_registry_script.h"

namespace {

// Blocks of a few properties for 40000 nodes three levels below "/dev" (at most 50 children a
// node), with comments, blank lines and board and MLB conditions that match the benchmark's board.
std::string const& Script() {
  static std::string const script = [] {
    std::string s = "# generated registry script\n?+0x00130000:0xffff0000\n?+0x00120000:0xffff0000\n";
    char line[160];
    for (int i = 0; i < 40000; ++i) {
      std::snprintf(line, sizeof(line),
                    "\n# device %d\n+/dev/bus%d/chip%d/ch%d\nbus_addr=0x%02x\n  rate = %d\r\n"
                    "name=sensor_%d # label\ncal=%d %d %d\n",
                    i, i / 2000, i / 50 % 40, i % 50, i % 128, 100 + i % 400, i, i % 7, -(i % 5), i % 11);
      s += line;
      if (i % 1000 == 0) {
        s += "&-7 9 0x11\n";
      }
    }
    return s;
  }();
  return script;
}

// `head`, then the lines `line(i, text, size)` writes for i = 0, 1, ... until the text holds
// 300 KB, the size of the largest scripts a board loads.
template <class Line>
std::string Script300K(std::string s, Line line) {
  char text[64];
  for (int i = 0; s.size() < 300 * 1024; ++i) {
    line(i, text, sizeof(text));
    s += text;
  }
  return s;
}

// One node with many properties.
std::string const& WideScript() {
  static std::string const script = Script300K("+/wide\n", [](int i, char* text, size_t size) {
    std::snprintf(text, size, "p%06d=value-%06d-of-a-long-board-script\n", i, i);
  });
  return script;
}

// One node with many children, each with one property.
std::string const& ManyChildrenScript() {
  static std::string const script = Script300K("", [](int i, char* text, size_t size) {
    std::snprintf(text, size, "+/many/c%05d\nx=%d\n", i, i);
  });
  return script;
}

bool Parse(std::string const& script, refcount::reffed_ptr<orv::OrvRegistryNode>* root) {
  return orv::OrvRegistryNode::Create("", root) == orv::kOrvErrNone &&
         orv::OrvRegistryScriptParser::ParseRegScript(root->get(), script.c_str(), 0x00120301, 5) == orv::kOrvErrNone;
}

void ParseBench(benchmark::State& state, std::string const& script) {
  for (auto _ : state) {
    refcount::reffed_ptr<orv::OrvRegistryNode> root;
    if (!Parse(script, &root)) {
      state.SkipWithError("the script did not parse");
      return;
    }
    state.PauseTiming();
    root = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}

void BM_ParseScript(benchmark::State& state) { ParseBench(state, Script()); }
void BM_ParseWideNode(benchmark::State& state) { ParseBench(state, WideScript()); }
void BM_ParseManyChildren(benchmark::State& state) { ParseBench(state, ManyChildrenScript()); }

void BM_ProduceWideNode(benchmark::State& state) {
  std::string const& script = WideScript();
  refcount::reffed_ptr<orv::OrvRegistryNode> root;
  refcount::reffed_ptr<orv::OrvRegistryNode> wide;
  if (!Parse(script, &root) || root->FindNodeByPath("/wide", &wide) != orv::kOrvErrNone) {
    state.SkipWithError("the script did not parse");
    return;
  }
  for (auto _ : state) {
    orv::OrvString produced;
    if (orv::OrvRegistryScriptProducer::ProduceRegScript(wide.get(), &produced) != orv::kOrvErrNone ||
        produced.length() != script.size()) {
      state.SkipWithError("the produced script differs in size");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}

// Splits the text at '\n' and skips each line's leading blanks: the least any reader does.
void LineSplit(benchmark::State& state, std::string const& script) {
  for (auto _ : state) {
    char const* p = script.c_str();
    char const* const end = p + script.size();
    size_t lines = 0;
    size_t text = 0;
    while (p < end) {
      char const* nl = static_cast<char const*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      char const* stop = nl != nullptr ? nl : end;
      while (p < stop && (*p == ' ' || *p == '\t')) {
        ++p;
      }
      text += static_cast<size_t>(stop - p);
      ++lines;
      p = stop + 1;
    }
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}

void BM_LineSplit(benchmark::State& state) { LineSplit(state, Script()); }
void BM_WideLineSplit(benchmark::State& state) { LineSplit(state, WideScript()); }
void BM_ManyChildrenLineSplit(benchmark::State& state) { LineSplit(state, ManyChildrenScript()); }

BENCHMARK(BM_ParseScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProduceWideNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideLineSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyChildren)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyChildrenLineSplit)->Unit(benchmark::kMillisecond);

void DropLog(void*, int, char const*, char const*) {}

// One script's parse and line split, and their ratio.
void PrintParseRatio(orv::bench::TimesReporter const& reporter, char const* label, std::string const& script,
                     char const* parse, char const* split) {
  double parse_s = reporter.Time(parse) / 1e3;
  double split_s = reporter.Time(split) / 1e3;
  if (parse_s > 0 && split_s > 0) {
    double mb = static_cast<double>(script.size()) / 1e6;
    std::printf("%s %.2f MB: parse %.1f MB/s, line split %.1f MB/s, line split/parse ratio %.1f\n", label, mb,
                mb / parse_s, mb / split_s, parse_s / split_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv::compat::SetLogSink(&DropLog, nullptr);
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Every benchmark runs in milliseconds.
  PrintParseRatio(reporter, "script of", Script(), "BM_ParseScript", "BM_LineSplit");
  double wide_parse_s = reporter.Time("BM_ParseWideNode") / 1e3;
  double wide_produce_s = reporter.Time("BM_ProduceWideNode") / 1e3;
  double wide_split_s = reporter.Time("BM_WideLineSplit") / 1e3;
  if (wide_parse_s > 0 && wide_produce_s > 0 && wide_split_s > 0) {
    double mb = static_cast<double>(WideScript().size()) / 1e6;
    std::printf("one node of %.2f MB: parse %.1f MB/s, produce %.1f MB/s, line split %.1f MB/s, "
                "line split/parse ratio %.1f, line split/produce ratio %.1f\n",
                mb, mb / wide_parse_s, mb / wide_produce_s, mb / wide_split_s, wide_parse_s / wide_split_s,
                wide_produce_s / wide_split_s);
  }
  PrintParseRatio(reporter, "one node's children,", ManyChildrenScript(), "BM_ParseManyChildren",
                  "BM_ManyChildrenLineSplit");
  benchmark::Shutdown();
  return 0;
}
