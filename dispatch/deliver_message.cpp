#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>

#include "codec/strutil.h"
#include "dispatch/diagnostics.h"
#include "dispatch/zvr_network.h"
#include "smtp/smtpsend.h"

namespace qvx {

namespace {

// The readable class name of an exception for the report line: "ECorvaneError",
// "std::bad_alloc"; never a mangled name.
std::string ErrorClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  if (status != 0 || !demangled) return "Exception";
  std::string name = demangled.get();
  name = ReplaceAll(name, "[abi:cxx11]", "");
  name = ReplaceAll(name, "__cxx11::", "");
  if (name.rfind("qvx::", 0) == 0) name.erase(0, 5);
  return name;
}

void AppendLine(std::string& report, const std::string& line) {
  report += "\r\n";
  report += line;
}

std::string RemoveQuotes(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '\'' && c != '"') result += c;
  }
  return result;
}

}  // namespace

bool ZVR_Email::DeliverMessage(const std::string& host, const std::string& port,
                               const std::string& userName, const std::string& password,
                               bool autoTls, bool fullSsl, const std::string& sender,
                               const std::string& to, const std::string& cc, const std::string& bcc,
                               const TStringList& messageLines, std::string& resultText,
                               const TDeliveryOptions& options) {
  resultText.clear();
  bool result = false;
  try {
    auto smtp = std::make_unique<TSMTPSend>();
    smtp->UserName = userName;
    smtp->Password = password;
    smtp->TargetHost = host;
    smtp->TargetPort = port;
    smtp->AutoTLS = autoTls;
    smtp->FullSSL = fullSsl;
    if (options.Configure) options.Configure(*smtp);
    // Declared after the client: detaches before the client goes, on every way out.
    TObserverScope observing(options.Observer, *smtp);

    auto fail = [&](const char* stage) {
      AppendLine(resultText, std::string("SMTP ERROR: ") + stage + ":" + smtp->EnhancedStatusText());
    };
    // A reply that broke a limit closed the connection: no later stage can run or fail.
    auto ended = [&] { return !smtp->SessionEnd().empty(); };

    if (!smtp->OpenSession()) {
      fail("Auth");
      return false;
    }
    bool ok = true;

    std::int64_t size = 0;
    for (const std::string& line : messageLines) size += static_cast<std::int64_t>(line.size()) + 2;
    const auto size32 = static_cast<std::int32_t>(
        size > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max() : size);
    if (!smtp->DeclareSender(sender, size32)) {
      fail("MailFrom");
      if (ended()) return false;
      ok = false;
    }

    // Only ";" separates recipients; a refused one ends its list, the next list still runs.
    for (const std::string* list : {&to, &cc, &bcc}) {
      std::string text = RemoveQuotes(*list);
      while (!text.empty()) {
        const std::size_t before = text.size();
        const std::string address = ExtractMailAddress(TrimBlanks(FetchQuoted(text, ";", "\"")));
        if (!address.empty() && !smtp->AddRecipient(address)) {
          fail("MailTo");
          if (ended()) return false;
          ok = false;
          break;
        }
        if (text.size() >= before) break;  // no progress: never loop on the same text
      }
    }

    if (smtp->TransmitData(messageLines)) {
      AppendLine(resultText, "OK");
    } else {
      fail("MailData");
      if (ended()) return false;
      ok = false;
    }

    if (!smtp->CloseSession()) {
      fail("Logout");
      ok = false;
    }
    result = ok;
  } catch (const std::exception& error) {
    AppendLine(resultText, "Chyba - " + ErrorClassName(error) + " - " + error.what());
    result = false;
  } catch (...) {
    AppendLine(resultText, "Chyba - Exception - unknown error");
    result = false;
  }
  return result;
}

}  // namespace qvx
