#pragma once

// The checks and refusals rows of the option table name (cli/option_table.cpp): a value check
// throws TUsageError naming the row, a refusal returns the text after the row's name.

#include <string>

#include "cli/option_table.h"

namespace qvx {

// --host: a name or address; an IPv6 address also in brackets (as in a URL), which are dropped.
void CheckHost(const TOptionRow& row, std::string& text);
// --port: a number from 1 to 65535 or a known service name.
void CheckPort(const TOptionRow& row, std::string& text);
void CheckNameNotEmpty(const TOptionRow& row, std::string& text);
// The secret lines: the SMTP password's and the pass phrase's must not be empty, the token must
// fit the login exchange.
void CheckPasswordLine(const TOptionRow& row, std::string& line);
void CheckPassPhraseLine(const TOptionRow& row, std::string& line);
void CheckTokenLine(const TOptionRow& row, std::string& line);

// --arrival, --dsn-arrival: an imap:// or imaps:// URL (ParseMailboxUrl).
void CheckMailboxUrl(const TOptionRow& row, std::string& text);

std::string RefuseSocks4Password(const TCliOptions& opts);
// The options of a mailbox check need one of --arrival and --dsn-arrival.
std::string RefuseWithoutMailbox(const TCliOptions& opts);
std::string RefuseKeyBesidePkcs12(const TCliOptions& opts);
std::string RefuseCritDaysOverWarn(const TCliOptions& opts);
std::string RefuseCritTimeUnderWarn(const TCliOptions& opts);

}  // namespace qvx
