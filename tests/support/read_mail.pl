#!/usr/bin/perl
# Reads mails the way a second, independent receiving program does: Perl's MIME::Parser
# (libmime-tools-perl) with Mail::Address and Encode's MIME-Header decoder. For each file named
# on the command line it prints what tests/support/read_mail.py prints ("message N", then
# "<key> <value as hex of its UTF-8 bytes>"), so tests/support/mail_reader.cpp reads both alike.
use strict;
use warnings;
use Encode qw(decode encode);
use MIME::Parser;
use Mail::Address;

my @out;

sub put {
  my ($key, $text) = @_;
  push @out, "$key " . unpack("H*", encode("UTF-8", $text));
}

sub put_bytes {
  my ($key, $bytes) = @_;
  push @out, "$key " . unpack("H*", $bytes);
}

sub field {
  my ($head, $name) = @_;
  my $value = $head->get($name);
  return "" unless defined $value;
  $value =~ s/\r?\n$//;
  $value =~ s/\r?\n[ \t]+/ /g;  # unfolded
  return $value;
}

# A display name: a quoted string loses its quotes and quoted pairs; encoded words are decoded.
sub phrase_text {
  my ($phrase) = @_;
  return "" unless defined $phrase && length $phrase;
  if ($phrase =~ /^"((?:[^"\\]|\\.)*)"$/s) {
    (my $inner = $1) =~ s/\\(.)/$1/gs;
    return $inner;
  }
  return decode("MIME-Header", $phrase);
}

sub report {
  my ($index, $data) = @_;
  push @out, "message $index";
  my $parser = MIME::Parser->new;
  $parser->output_to_core(1);
  $parser->tmp_to_core(1);
  $parser->ignore_errors(1);
  $parser->decode_headers(0);
  $parser->extract_nested_messages(0);
  my $entity = eval { $parser->parse_data($data) };
  if (!$entity) {
    put("error", "parse: " . ($@ || "no entity"));
    return;
  }
  put("defect", $_) for $parser->results->errors;
  put("defect", $_) for $parser->results->warnings;
  my $head = $entity->head;
  put("subject", decode("MIME-Header", field($head, "Subject")));
  put("x-mailer", decode("MIME-Header", field($head, "X-mailer")));
  put("message-id", field($head, "Message-ID"));
  for my $name ("from", "to", "cc") {
    for my $address (Mail::Address->parse(field($head, $name))) {
      put("$name-name", phrase_text($address->phrase));
      put("$name-address", $address->address);
    }
  }
  for my $part ($entity->parts_DFS) {
    my $body = $part->bodyhandle;
    next unless $body;
    my $bytes = $body->as_string;
    my $part_head = $part->head;
    put_bytes("part", $part_head->as_string . "\n" . $bytes);
    my $name = $part_head->recommended_filename;
    if (defined $name) {
      # An RFC 2231 value comes back as its bytes: the names here are UTF-8.
      my $text = eval { decode("UTF-8", $name, Encode::FB_CROAK) } // $name;
      put("filename", decode("MIME-Header", $text));
      put("description", decode("MIME-Header", field($part_head, "Content-Description")));
      put_bytes("attachment", $bytes);
    } elsif ($part->effective_type eq "text/plain") {
      my $charset = lc($part_head->mime_attr("content-type.charset") // "us-ascii");
      put("charset", $charset);
      put("body", decode($charset, $bytes));
    }
  }
}

my $index = 0;
for my $path (@ARGV) {
  open(my $f, "<:raw", $path) or die "$path: $!";
  local $/;
  my $data = <$f>;
  close $f;
  report($index++, $data);
}
print join("\n", @out), "\n";
