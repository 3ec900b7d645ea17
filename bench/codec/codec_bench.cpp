// Codec throughput next to its anchors in the same run: memcpy of the same buffer and
// libcrypto's EVP_EncodeBlock / EVP_DecodeBlock / EVP_Digest(MD5).
//
//   codec_bench [--benchmark_format=json] [--benchmark_filter=...]
//
// Per-line cases process the same 16 MiB as 54-byte pieces (one 72-character Base64 line each),
// which is how MIME bodies are encoded.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/md5.h"
#include "codec/transfer.h"

namespace {

// Must stay a multiple of 8, because RandomData fills whole 8-byte words, and small enough that it
// and its Base64 text, a third longer, fit the int lengths of the EVP calls.
constexpr std::size_t kSize = 16u << 20;
// A multiple of 3, so a full piece encodes without padding: 54 / 3 * 4 = 72. The buffer holds
// 310689 such pieces and 10 bytes more.
constexpr std::size_t kPiece = 54;  // bytes per 72-character Base64 line

// Built on the first call and kept until the program ends, so the cases share one buffer and may
// hold references to it. The fixed seed gives the same bytes in every run, which keeps results
// comparable.
const std::string& RandomData() {
  static const std::string data = [] {
    std::mt19937_64 random(16);
    std::string bytes(kSize, '\0');
    for (std::size_t i = 0; i < kSize; i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    return bytes;
  }();
  return data;
}

const std::string& EncodedText() {
  static const std::string text = qvx::Base64Encode(RandomData());
  return text;
}

const std::string& EncodedCrlfLines() {
  static const std::string text = [] {
    const std::string& one = EncodedText();
    std::string lines;
    // Room for the full lines plus one more, as the text does not divide by 72: 22369624
    // characters make 310689 full lines and a last one of 16. For that one append takes just what
    // is left.
    lines.reserve(one.size() / 72 * 74 + 74);
    for (std::size_t i = 0; i < one.size(); i += 72) {
      lines.append(one, i, 72);
      lines += "\r\n";
    }
    return lines;
  }();
  return text;
}

// Text made of words; `accented` is the share of letters that are 8-bit (CP1250-like),
// without line ends: quoted-printable callers encode one line at a time.
std::string MakeText(double accented, std::uint32_t seed) {
  static const char kAscii[] = "etaoinshrdlucmfwypvbgkjqxz";
  static const unsigned char kCzech[] = {0xEC, 0x9A, 0xE8, 0xF8, 0x9E, 0xFD, 0xE1, 0xED,
                                         0xE9, 0xF9, 0xFA, 0xC8, 0x8A, 0x8E, 0xD8};
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string text;
  text.reserve(kSize);
  while (text.size() < kSize) {
    // Words have 2 to 9 letters, 5.5 on average; with the separators about 84 % of the bytes are
    // letters. A share of 0.18 among letters thus comes to about 15 % of the text.
    const int length = 2 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) {
      if (unit(random) < accented) {
        text += static_cast<char>(kCzech[random() % sizeof kCzech]);
      } else {
        // The smaller of two draws favours the front of the table, where the frequent letters
        // stand: index 0 comes up in 51 of 676 cases, index 25 in 1 of 676. The 26 is written out
        // because sizeof would count the string's closing zero.
        text += kAscii[std::min<std::size_t>(random() % 26, random() % 26)];
      }
    }
    text += random() % 12 == 0 ? ", " : " ";
  }
  // The last word and its separator may run past the end, so the text is cut to the exact size.
  text.resize(kSize);
  return text;
}

double EightBitShare(const std::string& text) {
  std::size_t n = 0;
  // The cast matters where char is signed: there an 8-bit byte would be negative and never reach
  // 128.
  for (char c : text) n += static_cast<unsigned char>(c) >= 128;
  return static_cast<double>(n) / static_cast<double>(text.size());
}

const std::string& EnglishText() {
  static const std::string text = MakeText(0.0013, 1);  // ~0.1 % of all bytes, spaces included
  return text;
}

const std::string& CzechText() {
  static const std::string text = MakeText(0.18, 2);  // ~15 % of all bytes
  return text;
}

// Call it after the timing loop, when the iteration count is final. bytesPerIteration must be what
// the loop really handled, so the per-line cases leave out the tail they skip.
void Finish(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
}

// --- anchors --------------------------------------------------------------------------------

void BM_Memcpy(benchmark::State& state) {
  // Fetched before the loop, here and in the other cases, so that building the shared data on
  // first use is not timed.
  const std::string& in = RandomData();
  std::vector<char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read; without it the repeated copy into an
    // unread buffer could be dropped.
    benchmark::ClobberMemory();
  }
  Finish(state, in.size());
}
BENCHMARK(BM_Memcpy);

void BM_EvpEncodeBlock_Whole(benchmark::State& state) {
  const std::string& in = RandomData();
  // Four characters for each started group of three bytes, and one byte for the zero that
  // EVP_EncodeBlock writes behind them.
  std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(in.data()),
                                             static_cast<int>(in.size())));
  }
  Finish(state, in.size());
}
BENCHMARK(BM_EvpEncodeBlock_Whole);

void BM_EvpEncodeBlock_Lines(benchmark::State& state) {
  const std::string& in = RandomData();
  unsigned char out[80];
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  for (auto _ : state) {
    // Whole pieces only: the last 10 bytes are skipped, which is why Finish gets 16777206 instead
    // of the full size.
    for (std::size_t i = 0; i + kPiece <= in.size(); i += kPiece) {
      benchmark::DoNotOptimize(EVP_EncodeBlock(out, bytes + i, static_cast<int>(kPiece)));
      benchmark::ClobberMemory();
    }
  }
  Finish(state, in.size() / kPiece * kPiece);
  // The count covers all iterations; kIsRate divides it by the elapsed time, so the report shows
  // lines per second.
  state.counters["lines"] = benchmark::Counter(
      static_cast<double>(in.size() / kPiece * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvpEncodeBlock_Lines);

// What a caller needs to turn EVP's output into the same list of line strings, and the bare
// cost of one fresh 72-character string: the floor of any encoder that returns a new string.
void BM_EvpEncodeBlock_LinesToString(benchmark::State& state) {
  const std::string& in = RandomData();
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  for (auto _ : state) {
    for (std::size_t i = 0; i + kPiece <= in.size(); i += kPiece) {
      // One character more than the line needs, for the closing zero of EVP_EncodeBlock; the
      // resize then cuts the string to the returned 72.
      std::string line(73, '\0');
      line.resize(static_cast<std::size_t>(EVP_EncodeBlock(
          reinterpret_cast<unsigned char*>(line.data()), bytes + i, static_cast<int>(kPiece))));
      benchmark::DoNotOptimize(line.data());
    }
  }
  Finish(state, in.size() / kPiece * kPiece);
  state.counters["lines"] = benchmark::Counter(
      static_cast<double>(in.size() / kPiece * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvpEncodeBlock_LinesToString);

// Reports lines per second without a byte rate, since no input is read. Set it against the other
// "lines" counters to see how much of their time goes into making the string.
void BM_StringAlloc72_Lines(benchmark::State& state) {
  const std::size_t lines = RandomData().size() / kPiece;
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines; ++i) {
      std::string line(72, '\0');
      benchmark::DoNotOptimize(line.data());
    }
  }
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines * state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StringAlloc72_Lines);

void BM_EvpDecodeBlock_Whole(benchmark::State& state) {
  const std::string& text = EncodedText();
  // EVP_DecodeBlock writes three bytes for every four characters, padding included: the 22369624
  // characters give 16777218 bytes, two more than were encoded.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
  }
  // Decoding rates count the encoded characters read, not the bytes produced. For the same data
  // that is a third more than the encoding cases count, so compare decoders with decoders.
  Finish(state, text.size());
}
BENCHMARK(BM_EvpDecodeBlock_Whole);

// EVP_DecodeBlock takes no line ends, so it gets the 72-character lines one by one.
void BM_EvpDecodeBlock_Lines(benchmark::State& state) {
  const std::string& text = EncodedText();
  unsigned char out[64];
  const auto* chars = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t lines = 0;
  for (auto _ : state) {
    // Starts again in each iteration, so after the loop it holds the lines of one pass, 310689,
    // and can be multiplied by the iterations.
    lines = 0;
    for (std::size_t i = 0; i + 72 <= text.size(); i += 72, ++lines) {
      benchmark::DoNotOptimize(EVP_DecodeBlock(out, chars + i, 72));
      benchmark::ClobberMemory();
    }
  }
  Finish(state, lines * 72);
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines * state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvpDecodeBlock_Lines);

// The anchor for BM_Md5Digest, which hashes the same buffer.
void BM_EvpDigestMd5(benchmark::State& state) {
  const std::string& in = RandomData();
  unsigned char digest[16];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(in.data(), in.size(), digest, &length, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  Finish(state, in.size());
}
BENCHMARK(BM_EvpDigestMd5);

// --- our codecs -----------------------------------------------------------------------------

void BM_Base64Encode_Whole(benchmark::State& state) {
  const std::string& in = RandomData();
  // The result string is made anew in each iteration, so its allocation is part of the time,
  // whereas BM_EvpEncodeBlock_Whole writes into one buffer made beforehand.
  for (auto _ : state) benchmark::DoNotOptimize(qvx::Base64Encode(in));
  Finish(state, in.size());
}
BENCHMARK(BM_Base64Encode_Whole);

void BM_Base64Encode_Lines(benchmark::State& state) {
  // A view, so that substr below copies nothing; on a std::string it would build a new 54-byte
  // string per piece and distort the time. The fair counterpart is
  // BM_EvpEncodeBlock_LinesToString, which also makes a string per line.
  const std::string_view in = RandomData();
  for (auto _ : state) {
    for (std::size_t i = 0; i + kPiece <= in.size(); i += kPiece) {
      std::string line = qvx::Base64Encode(in.substr(i, kPiece));
      benchmark::DoNotOptimize(line.data());
    }
  }
  Finish(state, in.size() / kPiece * kPiece);
  state.counters["lines"] = benchmark::Counter(
      static_cast<double>(in.size() / kPiece * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Base64Encode_Lines);

void BM_Base64Decode_Whole(benchmark::State& state) {
  const std::string& text = EncodedText();
  for (auto _ : state) benchmark::DoNotOptimize(qvx::Base64Decode(text));
  Finish(state, text.size());
}
BENCHMARK(BM_Base64Decode_Whole);

// The CR LF separated text of 72-character lines in one call (a whole MIME body).
void BM_Base64Decode_CrlfText(benchmark::State& state) {
  const std::string& text = EncodedCrlfLines();
  // Counts full lines of 72 characters and CR LF. The short last line, 18 bytes with its line end,
  // is decoded and is in the byte rate, but not in this count.
  const std::size_t lines = text.size() / 74;
  for (auto _ : state) benchmark::DoNotOptimize(qvx::Base64Decode(text));
  Finish(state, text.size());
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines * state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Base64Decode_CrlfText);

// The same lines, one call per line with its CR LF (a reader decoding line by line).
void BM_Base64Decode_CrlfLines(benchmark::State& state) {
  const std::string_view text = EncodedCrlfLines();
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    // Steps over whole 74-byte lines and leaves the short last one out, so the byte rate is taken
    // from the line count and not from the text size.
    for (std::size_t i = 0; i + 74 <= text.size(); i += 74, ++lines) {
      std::string bytes = qvx::Base64Decode(text.substr(i, 74));
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  Finish(state, lines * 74);
  state.counters["lines"] = benchmark::Counter(static_cast<double>(lines * state.iterations()),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Base64Decode_CrlfLines);

void QPWhole(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(qvx::QPEncode(text));
  Finish(state, text.size());
  // An 8-bit byte grows to three characters in quoted-printable, so the speed depends on this
  // share; it is reported beside the rate and computed outside the timed loop.
  state.counters["8bit_share"] = EightBitShare(text);
}

// One call per 76-byte line, as the MIME writer feeds it.
void QPLines(benchmark::State& state, const std::string& text) {
  const std::string_view view = text;
  for (auto _ : state) {
    // The 16 MiB give 220752 full lines; the 64 bytes left over are neither encoded nor counted.
    // The share below is still that of the whole text.
    for (std::size_t i = 0; i + 76 <= view.size(); i += 76) {
      std::string line = qvx::QPEncode(view.substr(i, 76));
      benchmark::DoNotOptimize(line.data());
    }
  }
  Finish(state, text.size() / 76 * 76);
  state.counters["8bit_share"] = EightBitShare(text);
}

void BM_QPEncode_English(benchmark::State& state) {
  QPWhole(state, EnglishText());
}
BENCHMARK(BM_QPEncode_English);
// Differs from the English case in the text alone, so the gap between the two shows what the
// additional 8-bit bytes cost.
void BM_QPEncode_Czech(benchmark::State& state) {
  QPWhole(state, CzechText());
}
BENCHMARK(BM_QPEncode_Czech);
void BM_QPEncode_EnglishLines(benchmark::State& state) {
  QPLines(state, EnglishText());
}
BENCHMARK(BM_QPEncode_EnglishLines);
void BM_QPEncode_CzechLines(benchmark::State& state) {
  QPLines(state, CzechText());
}
BENCHMARK(BM_QPEncode_CzechLines);

void BM_Md5Digest(benchmark::State& state) {
  const std::string& in = RandomData();
  for (auto _ : state) benchmark::DoNotOptimize(qvx::Md5Digest(in));
  Finish(state, in.size());
}
BENCHMARK(BM_Md5Digest);

}  // namespace
