// Character-set conversion speed: the own tables against glibc iconv on a Czech body, and the
// per-header costs of choosing a set and writing encoded words.

#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "mime/charset.h"
#include "mime/inline_encoding.h"

namespace {

using namespace qvx;

// Czech in Windows-1250 whose every letter exists in ISO 8859-2.
const char kCzechSentence[] =
    "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 \xFAp\xECl \xEF\xE1"
    "belsk\xE9 \xF3"
    "dy. "
    "Hle, tot\x9E \xE8"
    "erstv\xE9 ko\x9Ai\xE8ky \xF8"
    "e\x9A"
    "en\xE9 v\xE1"
    "zy ve m\xECst\xEC. ";

std::string Repeat(std::size_t size) {
  std::string text;
  text.reserve(size + sizeof kCzechSentence);
  while (text.size() < size) text += kCzechSentence;
  text.resize(size);
  return text;
}

const std::string& Body() {
  static const std::string body = Repeat(16u << 20);
  return body;
}

void OwnPath(benchmark::State& state) {
  const std::string& body = Body();
  IconvDisabled = true;
  for (auto _ : state) {
    std::string out = TranscodeText(body, CP1250, ISO_8859_2);
    benchmark::DoNotOptimize(out.data());
  }
  IconvDisabled = false;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(OwnPath)->Unit(benchmark::kMillisecond);

void IconvPathOfTranscode(benchmark::State& state) {
  const std::string& body = Body();
  IconvDisabled = false;
  for (auto _ : state) {
    std::string out = TranscodeText(body, CP1250, ISO_8859_2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(IconvPathOfTranscode)->Unit(benchmark::kMillisecond);

// The reference: glibc iconv through the same UCS-2BE pivot, two direct calls into buffers
// made once, with the same "//IGNORE" / "//IGNORE//TRANSLIT" targets TranscodeText opens.
void GlibcTwoStep(benchmark::State& state) {
  const std::string& body = Body();
  std::string pivot(body.size() * 2, '\0');
  std::string out(body.size(), '\0');
  for (auto _ : state) {
    iconv_t in = iconv_open("UCS-2BE//IGNORE", "WINDOWS-1250");
    char* ip = const_cast<char*>(body.data());
    std::size_t il = body.size();
    char* op = pivot.data();
    std::size_t ol = pivot.size();
    iconv(in, &ip, &il, &op, &ol);
    iconv_close(in);
    iconv_t back = iconv_open("ISO-8859-2//IGNORE//TRANSLIT", "UCS-2BE");
    ip = pivot.data();
    il = pivot.size() - ol;
    op = out.data();
    ol = out.size();
    iconv(back, &ip, &il, &op, &ol);
    iconv_close(back);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(GlibcTwoStep)->Unit(benchmark::kMillisecond);

// The same two calls writing into buffers made for each run, as a conversion that returns new
// strings has to: the difference to GlibcTwoStep is the cost of touching fresh memory.
void GlibcTwoStepFreshBuffers(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto pivot = std::make_unique_for_overwrite<char[]>(body.size() * 2);
    auto out = std::make_unique_for_overwrite<char[]>(body.size());
    iconv_t in = iconv_open("UCS-2BE//IGNORE", "WINDOWS-1250");
    char* ip = const_cast<char*>(body.data());
    std::size_t il = body.size();
    char* op = pivot.get();
    std::size_t ol = body.size() * 2;
    iconv(in, &ip, &il, &op, &ol);
    iconv_close(in);
    iconv_t back = iconv_open("ISO-8859-2//IGNORE//TRANSLIT", "UCS-2BE");
    ip = pivot.get();
    il = body.size() * 2 - ol;
    op = out.get();
    ol = body.size();
    iconv(back, &ip, &il, &op, &ol);
    iconv_close(back);
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(GlibcTwoStepFreshBuffers)->Unit(benchmark::kMillisecond);

void BestCharsetCzech(benchmark::State& state) {
  const std::string text = Repeat(1024);
  IconvDisabled = state.range(0) == 0;
  for (auto _ : state) benchmark::DoNotOptimize(BestCharset(text, CP1250, PreferredCharsets));
  IconvDisabled = false;
  state.SetLabel(state.range(0) == 0 ? "own path" : "iconv path");
}
BENCHMARK(BestCharsetCzech)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same from UTF-8, as typed on a UTF-8 desktop: range(1) 0 = every letter exists in
// ISO 8859-2 (found at the second candidate), 1 = with typographic quotes and a dash, which no
// candidate holds (all sixteen are tried).
void BestCharsetCzechUtf8(benchmark::State& state) {
  std::string text = TranscodeText(Repeat(1400), CP1250, UTF_8);
  if (state.range(1) == 1) {
    text = "\xE2\x80\x9E" + text;
    for (std::size_t at = text.find(' ', 60); at != std::string::npos && at < 1024;
         at = text.find(' ', at + 200)) {
      text.insert(at, " \xE2\x80\x93");
    }
  }
  // 1 KiB ending on a whole character, so the exact round trip stays possible.
  std::size_t size = 1024;
  while ((static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  IconvDisabled = state.range(0) == 0;
  for (auto _ : state) benchmark::DoNotOptimize(BestCharset(text, UTF_8, PreferredCharsets));
  IconvDisabled = false;
  state.SetLabel(state.range(0) == 0 ? "own path" : "iconv path");
}
BENCHMARK(BestCharsetCzechUtf8)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

void EncodeWordsSubject(benchmark::State& state) {
  const std::string subject = Repeat(1024);
  IconvDisabled = state.range(0) == 0;
  for (auto _ : state) {
    std::string words = EncodeWords(subject, CP1250, ISO_8859_2);
    benchmark::DoNotOptimize(words.data());
  }
  IconvDisabled = false;
  state.SetLabel(state.range(0) == 0 ? "own path" : "iconv path");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.size()));
}
BENCHMARK(EncodeWordsSubject)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
