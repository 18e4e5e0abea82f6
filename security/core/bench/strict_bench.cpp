// Strict decoding of a document near the size limit against
// nlohmann::json::parse of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "security/core/protocol.hpp"

namespace {

using namespace velkoran;

// The object itself, its six fields and the one tag inside tags make up the 8 values an entry
// costs against the value limit.
struct Entry {
  std::string id;
  std::string text;
  double score = 0;
  std::vector<std::string> tags;
  bool done = false;
  std::int64_t at = 0;
  static constexpr auto fields() {
    return json::fields(json::field("id", &Entry::id), json::field("text", &Entry::text),
                        json::field("score", &Entry::score), json::field("tags", &Entry::tags),
                        json::field("done", &Entry::done), json::field("at", &Entry::at));
  }
};

struct Document {
  std::vector<Entry> entries;
  static constexpr auto fields() {
    return json::fields(json::field("entries", &Document::entries));
  }
};

// 256 KiB and under 4,096 values: about 420 entries of 8 values each, mostly text
// with some escapes and non-ASCII, like a transcript or a file listing.
const std::string& sampleText() {
  // Built on the first call and shared after that. Each benchmark calls sampleText() before its
  // timed loop, so building the text is not part of a measurement.
  static const std::string text = [] {
    std::string out = R"({"entries":[)";
    // The size is tested before an entry is added, so 600 bytes are held back for the last one.
    // With a three-digit index an entry takes 589 bytes with its comma: a 500-byte body (ten
    // 50-byte pieces) and 89 bytes around it. The closing two bytes still fit after that.
    for (int i = 0; out.size() < 262144 - 600; ++i) {
      if (i) out += ",";
      std::string body;
      while (body.size() < 500) body += "Line of text \\u00e9 with \\\"quotes\\\" and \xD0\xB6 words. ";
      out += R"({"id":"entry-)" + std::to_string(i) + R"(","text":")" + body + R"(","score":)" +
             std::to_string(i) + R"(.25,"tags":["alpha"],"done":true,"at":1700000000})";
    }
    out += "]}";
    // JSON allows whitespace after the value, so spaces bring the text to exactly 262,144 bytes.
    // The subtraction is unsigned and relies on the margin kept by the loop above.
    out.append(262144 - out.size(), ' ');
    return out;
  }();
  return text;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    // With exceptions turned off, a parse error would give a discarded value and not a throw.
    auto value = json::Value::parse(text, nullptr, false);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

void BM_StrictGeneric(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    json::Value value;
    if (!protocol::strict(text, value)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictGeneric);

// Makes the same call as BM_StrictGeneric but decodes into Document, so the gap between the two
// shows what the target type costs.
void BM_StrictRecord(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) {
    Document doc;
    if (!protocol::strict(text, doc)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRecord);

void BM_WalkOnly(benchmark::State& state) {
  const std::string& text = sampleText();
  for (auto _ : state) benchmark::DoNotOptimize(json::walk(text, json::kStrictLimits));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WalkOnly);

void BM_CanonicalWrite(benchmark::State& state) {
  // The document is decoded once outside the loop, so only the canonical writing is timed.
  Document doc;
  if (!protocol::strict(sampleText(), doc)) state.SkipWithError("refused");
  for (auto _ : state) benchmark::DoNotOptimize(protocol::canonical(doc));
}
BENCHMARK(BM_CanonicalWrite);

}  // namespace
