// Instructions per input byte, for runs under callgrind where wall-clock timing is too noisy:
//
//   valgrind --tool=callgrind --toggle-collect=measured_case codec_ipb encode-lines
//
// then divide the event count by the byte count this program prints. Cases: encode-lines,
// decode-crlf-text, decode-crlf-lines, md5, and evp-encode-lines, evp-decode-lines, evp-md5.

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "codec/md5.h"
#include "codec/transfer.h"

namespace {

constexpr std::size_t kSize = 16u << 20;
std::string gData, gText, gLines;
unsigned gSink = 0;

}  // namespace

extern "C" __attribute__((noinline)) std::size_t measured_case(const char* name) {
  const std::string_view mode = name;
  std::size_t bytes = 0;
  if (mode == "none") {
    bytes = 1;  // set-up only: subtract from the other cases when counting cycles with perf
  } else if (mode == "encode-lines") {
    for (std::size_t i = 0; i + 54 <= gData.size(); i += 54, bytes += 54) {
      gSink +=
          static_cast<unsigned char>(qvx::Base64Encode(std::string_view(gData).substr(i, 54))[7]);
    }
  } else if (mode == "evp-encode-lines") {
    unsigned char out[80];
    for (std::size_t i = 0; i + 54 <= gData.size(); i += 54, bytes += 54) {
      EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(gData.data()) + i, 54);
      gSink += out[7];
    }
  } else if (mode == "decode-crlf-text") {
    gSink += static_cast<unsigned char>(qvx::Base64Decode(gLines)[7]);
    bytes = gLines.size();
  } else if (mode == "decode-crlf-lines") {
    for (std::size_t i = 0; i + 74 <= gLines.size(); i += 74, bytes += 74) {
      gSink +=
          static_cast<unsigned char>(qvx::Base64Decode(std::string_view(gLines).substr(i, 74))[7]);
    }
  } else if (mode == "evp-decode-lines") {
    unsigned char out[64];
    for (std::size_t i = 0; i + 72 <= gText.size(); i += 72, bytes += 74) {  // per CR LF line
      EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(gText.data()) + i, 72);
      gSink += out[7];
    }
  } else if (mode == "md5") {
    gSink += static_cast<unsigned char>(qvx::Md5Digest(gData)[0]);
    bytes = gData.size();
  } else if (mode == "evp-md5") {
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_Digest(gData.data(), gData.size(), digest, &length, EVP_md5(), nullptr);
    gSink += digest[0];
    bytes = gData.size();
  }
  return bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASE\n", argv[0]);
    return 2;
  }
  std::mt19937_64 random(16);
  gData.resize(kSize);
  for (std::size_t i = 0; i < kSize; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(gData.data() + i, &v, 8);
  }
  gText = qvx::Base64Encode(gData);
  for (std::size_t i = 0; i < gText.size(); i += 72) gLines += gText.substr(i, 72) + "\r\n";
  const std::size_t bytes = measured_case(argv[1]);
  if (bytes == 0) {
    std::fprintf(stderr, "unknown case %s\n", argv[1]);
    return 2;
  }
  std::printf("%s: %zu input bytes (sink %u)\n", argv[1], bytes, gSink);
  return 0;
}
