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
void CheckNotEmpty(const TOptionRow& row, std::string& text);
// --to, --cc, --bcc: "," between addresses outside double quotes becomes the fields' ";", so the
// list reads as the settings file's does from here on.
void CheckAddressList(const TOptionRow& row, std::string& text);
// --header: "Name: value" with a field name of printable ASCII, not one the mail sets itself,
// and a line that fits a header (at most 998 bytes).
void CheckHeaderLine(const TOptionRow& row, std::string& text);

// A time option's value: a number ("5", "0.5") and an optional unit, ms, s, m or h (no space
// between). A bare number is in the row's Unit (Milliseconds or Seconds). Returns the time in
// that unit, within the row's range (Milliseconds: Min to Max, whole; Seconds: above Min, at
// most Max); refuses anything else naming the row.
double ParseTime(const TOptionRow& row, const std::string& text);
// ParseTime of a row in seconds, as whole milliseconds (to the nearest; at least 1).
std::int64_t ParseTimeMs(const TOptionRow& row, const std::string& text);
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
// How long the checks after the session wait for the mail (--arrival-timeout, else 120 s).
std::int64_t ArrivalTimeoutMs(const TCliOptions& opts);
// --max-time shorter than that wait, when a mailbox is to be checked.
std::string RefuseMaxTimeUnderArrival(const TCliOptions& opts);
std::string RefuseKeyBesidePkcs12(const TCliOptions& opts);
std::string RefuseCritDaysOverWarn(const TCliOptions& opts);
std::string RefuseCritTimeUnderWarn(const TCliOptions& opts);

}  // namespace qvx
