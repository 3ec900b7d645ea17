// What the receiving side wrote into a delivered copy, read back: the Received: chain oldest
// first with its times, the Authentication-Results verdicts (comments, reason=, properties,
// several fields), the spam filters' fields; RFC 5322 dates; a delivery status notification.

#include "diag/arrival_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "diag/delivery_report.h"

namespace qvx::test {
namespace {

TEST(ArrivalHeaders, ReceivedChainVerdictsAndSpam) {
  const std::string header =
      "Return-Path: <jana@example.test>\r\n"
      "X-Spam-Status: No, score=-0.1 required=5.0 tests=NONE\r\n"
      "Authentication-Results: mx.example.test;\r\n"
      "\tspf=softfail (domain of transitioning jana@example.test does not designate\r\n"
      "\t 192.0.2.1 as permitted sender) smtp.mailfrom=jana@example.test;\r\n"
      "\tdkim=fail reason=\"signature verification failed\" header.d=example.test;\r\n"
      "\tdmarc=fail (p=REJECT sp=REJECT dis=NONE) header.from=example.test\r\n"
      "Authentication-Results: relay.example.test; spf=pass smtp.mailfrom=example.test\r\n"
      "Received: from relay.example.test (relay.example.test [192.0.2.1])\r\n"
      "\tby mx.example.test (Postfix) with ESMTPS id 4VxY; Tue, 7 May 2024 12:00:05 +0200 "
      "(CEST)\r\n"
      "Received: from client (unknown [198.51.100.7]; a comment; with a semicolon)\r\n"
      "\tby relay.example.test with ESMTPSA id 77 for <alice@example.test>;\r\n"
      "\t7 May 2024 10:00:01 -0000\r\n"
      "Received: by localhost; no date here\r\n"
      "Subject: x\r\n"
      "\r\n"
      "Received: from body (not a header)\r\n";
  const TArrivalHeaders h = ReadArrivalHeaders(header);
  ASSERT_EQ(h.Hops.size(), 3u);
  EXPECT_EQ(h.Hops[0].By, "localhost");
  EXPECT_FALSE(h.Hops[0].Time);
  EXPECT_EQ(h.Hops[1].From, "client (unknown [198.51.100.7]; a comment; with a semicolon)");
  EXPECT_EQ(h.Hops[1].By, "relay.example.test");
  EXPECT_EQ(h.Hops[1].With, "ESMTPSA");
  EXPECT_EQ(h.Hops[1].Id, "77");
  EXPECT_EQ(h.Hops[1].For, "<alice@example.test>");
  ASSERT_TRUE(h.Hops[1].Time);
  ASSERT_TRUE(h.Hops[2].Time);
  EXPECT_EQ(*h.Hops[2].Time - *h.Hops[1].Time, 4) << "12:00:05 +0200 is 4 s after 10:00:01 UTC";
  EXPECT_EQ(h.Hops[2].By, "mx.example.test (Postfix)");
  EXPECT_EQ(h.Hops[2].DateText, "Tue, 7 May 2024 12:00:05 +0200 (CEST)");

  ASSERT_EQ(h.Verdicts.size(), 4u);
  const TAuthVerdict* spf = FindVerdict(h, "spf");
  ASSERT_NE(spf, nullptr);
  EXPECT_EQ(spf->AuthservId, "mx.example.test") << "the receiving side's own field comes first";
  EXPECT_EQ(spf->Result, "softfail");
  EXPECT_EQ(spf->Reason,
            "domain of transitioning jana@example.test does not designate 192.0.2.1 as permitted "
            "sender");
  EXPECT_EQ(spf->Properties, "smtp.mailfrom=jana@example.test");
  EXPECT_TRUE(VerdictFailed(*spf));
  EXPECT_EQ(FindVerdict(h, "dkim")->Reason, "signature verification failed");
  EXPECT_EQ(FindVerdict(h, "dmarc")->Reason, "p=REJECT sp=REJECT dis=NONE");
  EXPECT_EQ(h.Verdicts[3].AuthservId, "relay.example.test");

  EXPECT_EQ(h.Spam.Flag, false);
  EXPECT_EQ(h.Spam.Score, "-0.1");
  EXPECT_EQ(h.Spam.Required, "5.0");
}

TEST(ArrivalHeaders, SpamFilters) {
  struct TCase {
    const char* header;
    std::optional<bool> flag;
    const char* score;
    const char* required;
  };
  const TCase cases[] = {
      {"X-Spam-Flag: YES\r\nX-Spam-Score: 7.5\r\nX-Spam-Level: *******\r\n", true, "7.5", ""},
      {"X-Spam-Status: Yes, hits=6.2 required=5.0\r\n", true, "6.2", "5.0"},
      {"X-Spamd-Result: default: False [1.20 / 15.00];\r\n\tR_SPF_ALLOW(-0.20)\r\n"
       "X-Rspamd-Score: 1.20\r\n",
       false, "1.20", "15.00"},
      {"X-Spam: Yes\r\n", true, "", ""},
      {"X-Spam-Score: +++\r\n", std::nullopt, "", ""},
      {"Subject: no filter\r\n", std::nullopt, "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.header);
    const TSpamVerdict spam = ReadArrivalHeaders(c.header).Spam;
    EXPECT_EQ(spam.Flag, c.flag);
    EXPECT_EQ(spam.Score, c.score);
    EXPECT_EQ(spam.Required, c.required);
  }
}

TEST(ArrivalHeaders, Rfc5322Dates) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"1 Jan 1970 01:00 +0100", 0},
      {"Tue, 7 May 2024 10:00:01 GMT", 1715076001},
      {"Tue , 7 May 2024 06:00:01 EDT (comment)", 1715076001},
      {"7 may 24 10:00:01 UT", 1715076001},
      {"29 Feb 2024 23:59:60 +0000", 1709251200},
      {"7 Mai 2024 10:00:01 +0000", std::nullopt},
      {"7 May 2024 10:00:01 +2400", std::nullopt},
      {"7 May 2024 25:00:01 +0000", std::nullopt},
      {"7 May 2024", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, time] : cases) EXPECT_EQ(ParseRfc5322Date(text), time) << text;
}

TEST(DeliveryReport, RecipientsOfAReport) {
  const std::string report =
      "From: MAILER-DAEMON@mx.example.test (Mail Delivery System)\r\n"
      "Subject: Successful Mail Delivery Report\r\n"
      "Content-Type: multipart/report; report-type=delivery-status;\r\n"
      "\tboundary=\"A1.B2/mx.example.test\"\r\n"
      "\r\n"
      "--A1.B2/mx.example.test\r\n"
      "Content-Description: Notification\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n"
      "Action: failed (said in the text part, not a field)\r\n"
      "\r\n"
      "--A1.B2/mx.example.test\r\n"
      "Content-Description: Delivery report\r\n"
      "Content-Type: message/delivery-status\r\n"
      "\r\n"
      "Reporting-MTA: dns; mx.example.test\r\n"
      "Original-Envelope-Id: 1a.2b@example.test\r\n"
      "Arrival-Date: Tue,  7 May 2024 10:00:01 +0000 (UTC)\r\n"
      "\r\n"
      "Final-Recipient: rfc822; alice@example.test\r\n"
      "Original-Recipient: rfc822;alice@example.test\r\n"
      "Action: delivered\r\n"
      "Status: 2.0.0\r\n"
      "Remote-MTA: dns; lmtp.example.test\r\n"
      "Diagnostic-Code: smtp; 250 2.0.0 <alice@example.test> Saved\r\n"
      "\r\n"
      "Final-Recipient: rfc822; bob@example.test\r\n"
      "Action: Failed\r\n"
      "Status: 5.1.1\r\n"
      "Diagnostic-Code: smtp; 550 5.1.1 <bob@example.test>: Recipient address\r\n"
      "    rejected: User unknown\r\n"
      "\r\n"
      "--A1.B2/mx.example.test\r\n"
      "Content-Type: text/rfc822-headers\r\n"
      "\r\n"
      "Final-Recipient: rfc822; not@a.recipient\r\n"
      "--A1.B2/mx.example.test--\r\n";
  const TDeliveryStatus r = ReadDeliveryStatus(report);
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Subject, "Successful Mail Delivery Report");
  EXPECT_EQ(r.EnvelopeId, "1a.2b@example.test");
  EXPECT_EQ(r.ReportingMta, "mx.example.test");
  ASSERT_EQ(r.Recipients.size(), 2u);
  EXPECT_EQ(r.Recipients[0].FinalRecipient, "alice@example.test");
  EXPECT_EQ(r.Recipients[0].OriginalRecipient, "alice@example.test");
  EXPECT_EQ(r.Recipients[0].Action, "delivered");
  EXPECT_EQ(r.Recipients[0].Status, "2.0.0");
  EXPECT_EQ(r.Recipients[0].RemoteMta, "lmtp.example.test");
  EXPECT_EQ(r.Recipients[0].DiagnosticCode, "smtp; 250 2.0.0 <alice@example.test> Saved");
  EXPECT_EQ(r.Recipients[1].Action, "failed");
  EXPECT_EQ(r.Recipients[1].DiagnosticCode,
            "smtp; 550 5.1.1 <bob@example.test>: Recipient address rejected: User unknown");

  EXPECT_FALSE(ReadDeliveryStatus("Subject: hi\r\n\r\nAction: delivered\r\n").Found);
}

}  // namespace
}  // namespace qvx::test
