// Throughput of the message model: a DATA stream parsed into a TMsg and
// written back with AsText, for a typical multipart message (all in memory)
// and for one with a 10 MB attachment (spilled to a temporary file), and the
// cost of one message id.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "service/msg/mime_part.h"
#include "service/msg/msg_folders.h"
#include "service/msg/msg_id.h"
#include "service/msg/msg_stream.h"
#include "tests/support/test_support.h"

namespace {

constexpr size_t kNetworkChunk = 16384;  // what one socket read brings

std::string Base64Lines(size_t aLines) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve(aLines * 78);
  uint32_t state = 1;
  for (size_t line = 0; line < aLines; ++line) {
    for (int i = 0; i < 76; ++i) {
      state = state * 1103515245u + 12345u;
      text.push_back(kAlphabet[(state >> 16) & 63]);
    }
    text.append("\r\n");
  }
  return text;
}

std::string Message(size_t aAttachmentLines) {
  std::string text =
      "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n"
      "\tby gw.example.net with ESMTP id 4F2A1C3B9D\r\n"
      "\tfor <b@example.net>; Mon, 15 Jan 2024 09:30:45 +0100\r\n"
      "From: \"Sender\" <a@example.org>\r\nTo: <b@example.net>\r\n"
      "Subject: =?UTF-8?Q?Quarterly_report?=\r\nMessage-ID: <1234@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=_outer\"\r\n\r\n"
      "This is a multi-part message in MIME format.\r\n\r\n"
      "--=_outer\r\nContent-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n"
      "--=_alt\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  for (int i = 0; i < 60; ++i)
    text += "Line of the plain text part, with a few words in it =C3=A9.\r\n";
  text += "--=_alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 60; ++i) text += "<p>Line of the HTML part, with a few words in it.</p>\r\n";
  text +=
      "--=_alt--\r\n\r\n--=_outer\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  text += Base64Lines(aAttachmentLines);
  text += "--=_outer--\r\n";
  return text;
}

void ParseAndWrite(benchmark::State& state, const std::string& aText) {
  TTempDir dir;
  SetMsgFolders({dir.Path(), {}});
  for (auto _ : state) {
    TMsg msg;
    TMsgStream stream(msg);
    for (size_t pos = 0; pos < aText.size(); pos += kNetworkChunk) {
      stream.Write(std::string_view(aText).substr(pos, kNetworkChunk));
    }
    stream.Finish();
    std::string out = msg.AsText();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(aText.size()));
}

void BM_ParseAndAsText_Multipart50KB(benchmark::State& state) {
  static const std::string text = Message(500);  // about 50 KB
  ParseAndWrite(state, text);
}
BENCHMARK(BM_ParseAndAsText_Multipart50KB);

void BM_ParseAndAsText_Attachment10MB(benchmark::State& state) {
  static const std::string text = Message(135000);  // about 10 MB, spilled
  ParseAndWrite(state, text);
}
BENCHMARK(BM_ParseAndAsText_Attachment10MB)->Unit(benchmark::kMillisecond);

void BM_MsgIdNext(benchmark::State& state) {
  // A clock that moves 1 ms per call: the counter never runs out, so this is
  // the cost of making an id, not the 65,536-per-second cap.
  auto now = std::chrono::system_clock::now();
  TMsgIds ids([&now] { return now += std::chrono::milliseconds(1); });
  for (auto _ : state) benchmark::DoNotOptimize(ids.Next());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgIdNext);

}  // namespace
