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
// Why `text` is no such port ("expected a port number ..., got ..."); empty when it is one. The
// settings file's port is held to it too.
std::string PortRefusal(const std::string& text);
void CheckNameNotEmpty(const TOptionRow& row, std::string& text);
// The secret lines: the SMTP password's and the pass phrase's must not be empty, the token must
// fit the login exchange.
void CheckPasswordLine(const TOptionRow& row, std::string& line);
void CheckPassPhraseLine(const TOptionRow& row, std::string& line);
void CheckTokenLine(const TOptionRow& row, std::string& line);

std::string RefuseSocks4Password(const TCliOptions& opts);
std::string RefuseKeyBesidePkcs12(const TCliOptions& opts);
std::string RefuseCritDaysOverWarn(const TCliOptions& opts);
std::string RefuseCritTimeUnderWarn(const TCliOptions& opts);

}  // namespace qvx
