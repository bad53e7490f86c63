// The message phase end to end: messages sent by a real client socket (and
// by swaks) through the running gateway to a recording upstream, and in relay
// mode to a delivery queue that records what it was given.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "common/process.h"
#include "service/msg/mime_part.h"
#include "service/msg/msg_stream.h"
#include "service/storage/session_history.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"
#include "tests/support/sample_mail.h"

namespace {

// Sets an attribute on a config element, appending it first when it is absent, so an edit works
// whether or not the default configuration already has it. A missing element fails the test, but
// ASSERT_TRUE in a void helper returns only from the helper, so the caller runs on.
void SetAttr(pugi::xml_node node, const char* name, const std::string& value) {
  ASSERT_TRUE(node) << "element missing for " << name;
  if (!node.attribute(name)) node.append_attribute(name);
  node.attribute(name).set_value(value.c_str());
}

// Records every session history the gateway queues for storage. Session threads call QueueForStore
// while the test reads, so both sides take the same mutex. Tests that index records directly lock
// it themselves.
class THistoryDouble : public IHistoryStore {
 public:
  void QueueForStore(std::unique_ptr<TSessionHistory> record) override {
    std::lock_guard<std::mutex> guard(lock);
    records.push_back(std::move(record));
  }
  // The "m" elements of every stored session, in order.
  std::vector<pugi::xml_node> Messages() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<pugi::xml_node> found;
    for (const auto& record : records) {
      for (pugi::xml_node m : record->NMsgs.children("m")) found.push_back(m);
    }
    return found;
  }
  std::mutex lock;
  std::vector<std::unique_ptr<TSessionHistory>> records;
};

// Stands in for the relay delivery queue. Send either refuses the whole submission with the preset
// result and records nothing, or records one TEntry per routing group and reports Queued.
class TQueueDouble : public IDeliveryQueue {
 public:
  struct TEntry {
    // qid is the submission's session id. The relay tests read it from index 16 on as the
    // per-message suffix, such as "-001".
    std::string sender, recipients, text, target, qid;
    std::vector<std::pair<std::string, int>> commands;
  };
  TQueueResult Send(const TQueueSubmission& submission) override {
    std::lock_guard<std::mutex> guard(lock);
    // Any preset result other than Queued is returned before a single group is recorded, so a
    // failed submission leaves entries as they were.
    if (result != TQueueResult::Queued) return result;
    for (const TQueueGroup& group : submission.groups) {
      entries.push_back({submission.sender, group.recipients, submission.msg->AsText(),
                         group.target, submission.sessionId, group.commands});
    }
    return TQueueResult::Queued;
  }
  std::vector<TEntry> Entries() {
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy taken under the lock, so the caller can read it while sessions keep queuing.
    return entries;
  }
  std::mutex lock;
  std::vector<TEntry> entries;
  // Tests change this under the lock to make later submissions fail. For example, NoSpace is
  // expected to reach the client as a 452 reply.
  TQueueResult result = TQueueResult::Queued;
};

// Stands in for the quarantine: it keeps each entry's qid and the message text, and it always
// reports success.
class TQuarantineDouble : public IQuarantine {
 public:
  bool Quarantine(std::unique_ptr<TMsg> msg, const TQuarantineEntry& entry) override {
    std::lock_guard<std::mutex> guard(lock);
    qids.push_back(entry.qid);
    texts.push_back(msg->AsText());
    return true;
  }
  std::mutex lock;
  std::vector<std::string> qids, texts;
};

// Collects the per-message summaries that the gateway hands to the session feed, in the order they
// arrive.
class TFeedDouble : public ISessionFeed {
 public:
  void Add(const std::string& summary) override {
    std::lock_guard<std::mutex> guard(lock);
    summaries.push_back(summary);
  }
  std::mutex lock;
  std::vector<std::string> summaries;
};

// The sample message as it travels on the wire: CR LF line ends and one dot-stuffed line starting
// with "..". The first test expects the upstream to record exactly this text.
const std::string kMessage =
    "From: a@b.org\r\nTo: c@d.org\r\nSubject: hello\r\nMessage-ID: <1@b.org>\r\n\r\n"
    "first line\r\n..a stuffed dot\r\nlast line\r\n";

class MessagePhaseTest : public ::testing::Test {
 protected:
  // Starts the gateway with one direct-mode listener on a free port that forwards to the given
  // upstream, and returns the port clients connect to. The hook wires the history, quarantine and
  // feed doubles into the engine before it starts, so the first session already reports to them.
  uint16_t StartDirect(const TScriptedUpstream& upstream, const TGateway::TEdit& edit = {}) {
    const uint16_t port = FreePort();
    gateway.beforeStart = [this](TCVEngine& engine) {
      engine.HistoryStore = history;
      engine.Quarantine = quarantine;
      engine.SessionFeed = feed;
    };
    gateway.Start(Listener(port, "mode=\"direct\"", Server(upstream.port)), edit, scripts);
    return port;
  }

  // (Greeting and EHLO,) an envelope; the next command is DATA.
  static void Envelope(TSmtpClient& client, bool greeting = true) {
    // Only a fresh connection reads the greeting and sends EHLO. Later transactions in the same
    // session pass false. A failed ASSERT here returns only from this helper.
    if (greeting) {
      client.Reply();
      ASSERT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
    }
    ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
    ASSERT_EQ(client.Cmd("RCPT TO:<c@d.org>").substr(0, 3), "250");
  }

  TGateway gateway;
  std::shared_ptr<IScriptHost> scripts;
  std::shared_ptr<THistoryDouble> history = std::make_shared<THistoryDouble>();
  std::shared_ptr<TQuarantineDouble> quarantine = std::make_shared<TQuarantineDouble>();
  std::shared_ptr<TFeedDouble> feed = std::make_shared<TFeedDouble>();
};

TEST_F(MessagePhaseTest, TheUpstreamReceivesTheMessageAsSentWhereverTheEndMarkerIsCut) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  Envelope(client);
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // The end marker in two packets: "...CR LF", then "." CR LF.
  client.Send(kMessage);
  // The pause lets the gateway read the message before the end marker arrives. The CR LF that ends
  // the last line and the "." CR LF then land in separate reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Send(".\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");
  // Lines ended by a bare LF reach the upstream ended by CR LF, and
  // pipelined commands behind the end marker are commands again.
  ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
  ASSERT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
  EXPECT_EQ(client.Cmd("DATA"), "354 go ahead") << "an upstream's 354 text is used from now on";
  // One write carries a message with bare LF line ends, its end marker and a NOOP behind it. The
  // gateway must answer the end of data first and the NOOP second.
  client.Send("Subject: two\n\nbare line ends\r\n.\r\nNOOP\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");
  EXPECT_EQ(client.Reply(), "250 ok");
  const std::vector<std::string> bodies = upstream.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], kMessage);
  EXPECT_EQ(bodies[1], "Subject: two\r\n\r\nbare line ends\r\n");
  // Each transaction issued its own DATA upstream.
  EXPECT_EQ(upstream.LinesStarting("DATA").size(), 2u);
}

TEST_F(MessagePhaseTest, AnOversizedMessageIsRefusedAndTheSessionGoesOn) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    // A limit of 1 MB is what the refusal below quotes as 1048576 bytes.
    SetAttr(config.child("proxy").child("security").child("msg"), "max_size_mb", "1");
  });
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  Envelope(client);
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // Each 998-character line plus CR LF is 1000 bytes. After the 16-byte header part, 2098 lines
  // give 2,098,016 bytes, the first size at or over 2 x 1048576, so the message is about twice the
  // limit.
  const std::string line(998, 'x');
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 2 * 1048576) big += line + "\r\n";
  client.Send(big + ".\r\n");
  EXPECT_EQ(client.Reply(), "552 Message size exceeds maximum allowed size (1048576)");
  EXPECT_EQ(upstream.LinesStarting("RSET").size(), 1u) << "the upstream transaction is reset";
  // The same session starts a new transaction without a greeting or EHLO.
  Envelope(client, false);
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kMessage + ".\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");
  EXPECT_EQ(client.Cmd("QUIT"), "221 bye");
  // History records are queued after the session ends, so the test waits for both: the refused
  // message and the delivered one.
  ASSERT_TRUE(WaitUntil([&] { return history->Messages().size() == 2; }));
  const std::vector<pugi::xml_node> messages = history->Messages();
  // The refused message is the first "m" element and carries exceed="1". The delivered one has
  // exceed="0" and keeps its subject and recipient.
  EXPECT_STREQ(messages[0].attribute("exceed").value(), "1");
  EXPECT_STREQ(messages[1].attribute("exceed").value(), "0");
  EXPECT_STREQ(messages[1].child("subject").text().get(), "hello");
  EXPECT_STREQ(messages[1].child("envelope").child("to").text().get(), "c@d.org");
  {
    // records is read directly, so the double's lock is held meanwhile. The first record's NInfo
    // describes the session: listener mode, client address and a 16-character session id.
    std::lock_guard<std::mutex> guard(history->lock);
    const pugi::xml_node info = history->records[0]->NInfo;
    EXPECT_STREQ(info.attribute("mode").value(), "direct");
    EXPECT_STREQ(info.attribute("cip").value(), "127.0.0.1");
    EXPECT_EQ(std::string(info.attribute("sid").value()).size(), 16u);
  }
  // Only the second message reached the upstream.
  EXPECT_EQ(upstream.Bodies().size(), 1u);
}

// A message this gateway signed: the header field carries the message's hash.
std::string SignedMessage(bool valid) {
  // The hash is taken over kMessage alone, after the stream is finished. Only then is the
  // X-CV-Sign field put in front of it. valid=false puts a fixed 32-character string in the field
  // instead.
  TMsg msg;
  TMsgStream stream(msg);
  stream.Write(kMessage);
  stream.Finish();
  const std::string sign = valid ? msg.GetHash() : "0123456789abcdef0123456789abcdef";
  return "X-CV-Sign: " + sign + "\r\n" + kMessage;
}

TEST_F(MessagePhaseTest, AMessageWithAHugeHeaderIsRefusedAndTheSessionGoesOn) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  Envelope(client);
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  // 2,000,000 short fields (12 MB, under the factory size limit).
  const long before = PeakRssKb();
  std::string batch;
  // Fields go out in batches of at least 65536 bytes: 10,923 six-byte fields make 65,538 bytes.
  // That is one write per batch rather than one per field.
  for (int i = 0; i < 2000000; ++i) {
    batch += "X: y\r\n";
    if (batch.size() >= 65536) {
      client.Send(batch);
      batch.clear();
    }
  }
  // The remainder goes with the blank line that ends the header, one body line and the end marker.
  client.Send(batch + "\r\nbody\r\n.\r\n");
  // The 30 s wait covers reading 12 MB before the gateway can answer.
  EXPECT_EQ(client.Reply(30000), "552 5.3.4 Message header too large");
  const long growth = PeakRssKb() - before;
  std::printf("peak RSS growth for a message of 2,000,000 header fields: %ld KB\n", growth);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth, 20 * 1024);
#endif
  // Nothing of the refused message reached the upstream, and the session then takes a new message.
  EXPECT_TRUE(upstream.Bodies().empty());
  Envelope(client, false);
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kMessage + ".\r\n");
  EXPECT_EQ(client.Reply(), "250 queued as TEST");
}

TEST_F(MessagePhaseTest, AMessageThisGatewaySignedIsALoop) {
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  TSmtpClient forged;
  ASSERT_TRUE(forged.Connect(port));
  Envelope(forged);
  ASSERT_EQ(forged.Cmd("DATA").substr(0, 3), "354");
  // A sign field whose value is not this message's hash is no loop: the message is accepted and
  // forwarded.
  forged.Send(SignedMessage(false) + ".\r\n");
  EXPECT_EQ(forged.Reply(), "250 queued as TEST");

  TSmtpClient looped;
  ASSERT_TRUE(looped.Connect(port));
  Envelope(looped);
  ASSERT_EQ(looped.Cmd("DATA").substr(0, 3), "354");
  // With the correct hash, the gateway refuses with 550, closes the session and logs the reason as
  // an error line.
  looped.Send(SignedMessage(true) + ".\r\n");
  EXPECT_EQ(looped.Reply(), "550 Loop detected, this message was processed before");
  EXPECT_TRUE(looped.Closed());
  EXPECT_TRUE(gateway.LogHas("!Loop detected, this message was processed before"));
  EXPECT_EQ(upstream.Bodies().size(), 1u);
}

TEST_F(MessagePhaseTest, AnUpstreamThatRefusesDataLeavesTheMessageUnsent) {
  TScriptedUpstream upstream("220 up", [](const std::string& line) -> std::string {
    return SameText(line, "DATA") ? "554 5.5.1 No thanks\r\n" : "";
  });
  const uint16_t port = StartDirect(upstream);
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  Envelope(client);
  // The client still gets the gateway's own 354. The upstream's refusal of DATA comes back only
  // after the whole message is sent, as the answer to its end.
  ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kMessage + ".\r\n");
  EXPECT_EQ(client.Reply(), "554 5.5.1 No thanks");
  EXPECT_TRUE(gateway.LogHas("Unexpected reply: 554 5.5.1 No thanks"));
  EXPECT_EQ(client.Cmd("QUIT"), "221 bye");
  ASSERT_TRUE(WaitUntil([&] { return history->Messages().size() == 1; }));
  std::lock_guard<std::mutex> guard(history->lock);
  // The history record's Attr lists BLOCKED for the message the upstream refused.
  EXPECT_NE(std::string(history->records[0]->Attr).find("BLOCKED"), std::string::npos);
}

TEST_F(MessagePhaseTest, TheClientsAnswerAndTheMessagesFateAgree) {
  // The message script answers with the text after "reply:" in the Subject.
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    const std::string subject = session.Msg->Header.FieldByName("Subject");
    if (event == TScriptEvent::Message && subject.starts_with("reply:")) {
      session.Vars.SetStr("reply", subject.substr(6));
    }
  });
  // Shared between the loop and the upstream's callback thread, which reads atEnd when it sees the
  // end-marker line ".".
  std::mutex lock;
  std::string atEnd;  // the upstream's answer to the end of the next message
  TScriptedUpstream upstream("220 up", [&](const std::string& line) -> std::string {
    std::lock_guard<std::mutex> guard(lock);
    return line == "." ? atEnd : "";
  });
  const uint16_t port = StartDirect(upstream, [](pugi::xml_node config) {
    // A 2 s server timeout keeps the silent-upstream case short. The client waits up to 10 s for
    // its reply.
    config.child("proxy").child("timeout").attribute("server_sec").set_value("2");
  });
  // The fake script is installed in the gateway's data folder for the Message event only.
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  const struct {
    const char* what;
    std::string scriptReply;
    std::string upstreamAtEnd;
    std::string clientGets;
    size_t delivered;  // bodies the upstream received so far
    bool sessionEnds;
  } cases[] = {
      {"accepted", "", "", "250 queued as TEST", 1, false},
      {"the script's text for an acceptance", "250 Thanks", "", "250 Thanks", 2, false},
      {"an upstream refusal is not hidden", "250 Thanks", "550 5.7.1 Rejected\r\n",
       "550 5.7.1 Rejected", 3, false},
      {"a script's refusal keeps the message back", "550 5.7.1 Spam", "", "550 5.7.1 Spam", 3,
       false},
      {"a script's deferral too", "451 4.7.1 Later", "", "451 4.7.1 Later", 3, false},
      {"no answer to the end", "", "silent", "451 4.4.2 Upstream did not confirm the message", 4,
       true},
      {"the connection breaks at the end", "", "close",
       "451 4.4.2 Upstream did not confirm the message", 5, true},
  };
  // delivered counts bodies cumulatively. Cases 1 and 2 are accepted. Case 3 reached the upstream
  // before it refused. The count stays at 3 when the script refuses or defers, since nothing is
  // sent. Cases 4 and 5 arrived, but the upstream gave no answer or closed, so the gateway answers
  // 451 and ends the session.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> guard(lock);
      // Set before the client connects, so the upstream's answer to this case's end marker is the
      // case's own.
      atEnd = c.upstreamAtEnd;
    }
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    Envelope(client);
    ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354") << c.what;
    client.Send("Subject: reply:" + c.scriptReply + "\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(client.Reply(10000), c.clientGets) << c.what;
    EXPECT_EQ(upstream.Bodies().size(), c.delivered) << c.what;
    if (c.sessionEnds) {
      EXPECT_TRUE(client.Closed()) << c.what;
    } else {
      // A session that goes on still answers commands after a refusal or deferral.
      EXPECT_EQ(client.Cmd("NOOP"), "250 ok") << c.what;
    }
  }
  // A refused message is reset upstream, so the next transaction starts clean.
  EXPECT_GE(upstream.LinesStarting("RSET").size(), 2u);
}

TEST_F(MessagePhaseTest, AnUpstreamThatClosedWhileTheMessageCameInIsConnectedAgain) {
  // The upstream drops connections idle for 1 s; the message takes longer.
  const struct {
    const char* what;
    bool refuseSenderLater;
    std::string clientGets;
    size_t delivered;
  } cases[] = {
      {"reconnected, envelope replayed, delivered", false, "250 queued as TEST", 1},
      {"the new connection refuses the envelope", true,
       "451 4.4.2 Upstream did not confirm the message", 0},
  };
  // Each case builds its own upstream and a fresh engine. engine.reset() destroys the previous
  // case's engine before StartDirect starts the next one.
  for (const auto& c : cases) {
    // mails counts MAIL commands across the upstream's connections. It is declared before the
    // upstream, so it outlives the callback that refers to it. Only the refusing case turns down
    // the second and later MAIL.
    std::atomic<int> mails{0};
    const bool refuse = c.refuseSenderLater;
    TScriptedUpstream upstream("220 up", [&mails, refuse](const std::string& line) -> std::string {
      if (StartsText(line, "MAIL") && ++mails > 1 && refuse) return "451 4.3.0 Busy\r\n";
      return "";
    });
    // The 2 s pause mid-message below outlasts the 1 s idle limit, so the upstream connection
    // opened for this session is gone when the end marker arrives.
    upstream.idleCloseMs = 1000;
    gateway.engine.reset();
    const uint16_t port = StartDirect(upstream);
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    ASSERT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
    ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
    ASSERT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
    // Two recipients make a replayed envelope show up as two more RCPT lines upstream.
    ASSERT_EQ(client.Cmd("RCPT TO:<e@d.org>"), "250 ok");
    ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    client.Send("Subject: slow\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    client.Send("body\r\n.\r\n");
    EXPECT_EQ(client.Reply(10000), c.clientGets) << c.what;
    // Both cases open a second upstream connection. Only when its MAIL is accepted does the body
    // get through.
    EXPECT_EQ(upstream.Connections(), 2) << c.what;
    EXPECT_EQ(upstream.Bodies().size(), c.delivered) << c.what;
    if (c.delivered == 1) {
      EXPECT_EQ(upstream.Bodies()[0], "Subject: slow\r\n\r\nbody\r\n");
      // The four RCPT lines are two on the first connection and two replayed on the second.
      EXPECT_EQ(upstream.LinesStarting("RCPT").size(), 4u) << "both recipients again";
    }
  }
}

TEST_F(MessagePhaseTest, TheScriptsVerdictDecidesTheMessagesFate) {
  // The message script reads the verdict from the message's Subject.
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    if (event != TScriptEvent::Message) return;
    // Whatever the Subject holds becomes msg_action, so each message picks its own verdict.
    session.Vars.SetStr("msg_action", session.Msg->Header.FieldByName("Subject"));
  });
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(
      upstream, [](pugi::xml_node config) { SetAttr(config.child("quarantine"), "active", "1"); });
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // Each call runs one transaction on the same connection and returns the gateway's answer to the
  // end of data.
  const auto send = [&client](const std::string& subject) {
    EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 ok");
    EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>"), "250 ok");
    EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    client.Send("Subject: " + subject + "\r\n\r\nbody\r\n.\r\n");
    return client.Reply();
  };
  // A deleted message and a quarantined one both get the gateway's own acceptance. Neither is
  // forwarded, as the single upstream body shows.
  EXPECT_EQ(send("delete"), "250 Message queued");
  EXPECT_EQ(send("Quarantine"), "250 Message queued");
  EXPECT_EQ(send("Delete"), "250 queued as TEST") << "only \"delete\" itself deletes";
  ASSERT_EQ(upstream.Bodies().size(), 1u);
  EXPECT_EQ(upstream.Bodies()[0], "Subject: Delete\r\n\r\nbody\r\n");
  std::lock_guard<std::mutex> guard(quarantine->lock);
  ASSERT_EQ(quarantine->qids.size(), 1u);
  // The quarantined message was the session's second, so the qid after the 16-character session id
  // ends in "-002".
  EXPECT_EQ(quarantine->qids[0].substr(16), "-002");
  EXPECT_EQ(quarantine->texts[0], "Subject: Quarantine\r\n\r\nbody\r\n");
  EXPECT_TRUE(gateway.LogHas("The message is deleted"));
  // The control panel's feed: one summary per message; deleted and
  // unsent messages count as deleted, "quarantine" only as written.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> feedLock(feed->lock);
    return feed->summaries.size() == 3;
  }));
  std::lock_guard<std::mutex> feedGuard(feed->lock);
  const std::string& first = feed->summaries[0];
  // rfind with position 0 tests for a prefix: the summary starts with the sid field.
  EXPECT_EQ(first.rfind("{sid:\"", 0), 0u) << first;
  EXPECT_NE(first.find("\",ip:\"127.0.0.1\",ccode:\"N/A\",country:\"N/A\",serverIp:\"127.0.0.1\","
                       "serverPort:" +
                       std::to_string(upstream.port) + ",id:"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(",from:\"a@b.org\",to:\"c@d.org\",lf:\"\",del:1,quar:0,attr:[\"BLOCKED\"]}"),
            std::string::npos)
      << first;
  EXPECT_NE(feed->summaries[1].find("del:1,quar:0,attr:[\"BLOCKED\",\"QUARANTINED\"]}"),
            std::string::npos)
      << feed->summaries[1];
  EXPECT_NE(feed->summaries[2].find("del:0,quar:0,attr:[\"BLOCKED\",\"QUARANTINED\"]}"),
            std::string::npos)
      << feed->summaries[2];
}

TEST_F(MessagePhaseTest, RelayModeQueuesEachMessageWithItsOwnIdAndCommands) {
  auto queue = std::make_shared<TQueueDouble>();
  const uint16_t port = FreePort();
  // The queue double replaces the engine's delivery before start, so relay-mode messages go to it.
  gateway.beforeStart = [queue](TCVEngine& engine) { engine.Delivery = queue; };
  gateway.Start(
      Listener(port, "mode=\"relay\" open=\"0\"", Server(2525)), [](pugi::xml_node config) {
        // A session limit of two messages. The domain names the gateway in the Received field.
        SetAttr(config.child("proxy").child("security").child("msg"), "max_per_session", "2");
        SetAttr(config.child("proxy"), "domain", "gw.example");
      });
  // A folder named after the recipients' domain is created under AccPath. The test then expects
  // this closed listener (open="0") to accept both d.org recipients.
  std::filesystem::create_directories(gateway.engine->Config->AccPath + "d.org");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  ASSERT_EQ(client.Cmd("EHLO client.example").substr(0, 3), "250");
  // Two transactions in one session, one recipient each, give two submissions.
  for (const char* rcpt : {"c@d.org", "e@d.org"}) {
    EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>"), "250 <a@b.org>, sender ok");
    EXPECT_EQ(client.Cmd(std::string("RCPT TO:<") + rcpt + ">"),
              std::string("250 <") + rcpt + ">, recipient ok");
    EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    client.Send(kMessage + ".\r\n");
    EXPECT_EQ(client.Reply(), "250 Message queued");
  }
  const std::vector<TQueueDouble::TEntry> entries = queue->Entries();
  ASSERT_EQ(entries.size(), 2u);
  // The qid's part after the 16-character session id numbers the messages within the session.
  EXPECT_EQ(entries[0].qid.substr(16), "-001");
  EXPECT_EQ(entries[1].qid.substr(16), "-002");
  EXPECT_EQ(entries[1].recipients, "e@d.org");
  // The target is the listener's configured server.
  EXPECT_EQ(entries[0].target, "127.0.0.1:2525");
  // After the first message its transaction's commands are gone; the
  // greeting and EHLO stay for the second.
  std::vector<std::string> second;
  // Only the command texts are compared. The empty first command stands for the greeting.
  for (const auto& [command, code] : entries[1].commands) second.push_back(command);
  EXPECT_EQ(second, (std::vector<std::string>{"", "EHLO client.example", "MAIL FROM:<a@b.org>",
                                              "RCPT TO:<e@d.org>", "DATA"}));
  // Each queued message carries the gateway's Received field on top.
  EXPECT_TRUE(
      entries[0].text.starts_with("Received: from client.example by gw.example with ESMTP\r\n"
                                  "\t(Corvane v"))
      << entries[0].text;
  // The session has taken its two messages.
  EXPECT_EQ(client.Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
  // The third transaction gets through MAIL and RCPT. The per-session limit is applied at DATA
  // with a 554, and the connection is then closed.
  EXPECT_EQ(client.Cmd("RCPT TO:<c@d.org>").substr(0, 3), "250");
  const std::string refused = client.Cmd("DATA");
  EXPECT_EQ(refused.rfind("554 The max number of emails is exceeded (", 0), 0u) << refused;
  EXPECT_TRUE(client.Closed());
}

TEST_F(MessagePhaseTest, SwaksSendsThroughTheGatewayToSmtpSink) {
  // An SMTP sink on a free port. The test stops at once if the sink did not start.
  TSmtpSink sink(FreePort());
  ASSERT_TRUE(sink.started);
  const uint16_t port = FreePort();
  gateway.Start(Listener(port, "mode=\"direct\"", Server(sink.port)));
  const std::string args =
      "--from a@example.org --to b@example.net --header 'Subject: through' --body 'hello'";
  // The same swaks arguments run once straight to the sink and once through the gateway. This
  // gives a reference dialogue and the one under check.
  const TSwaksRun direct = RunSwaks(sink.port, args);
  const TSwaksRun through = RunSwaks(port, args);
  EXPECT_EQ(through.status, 0) << through.output;
  // Same server dialogue apart from the gateway's own answer to DATA.
  std::vector<std::string> expected = AsSeenThroughTheGateway(direct.ServerLines());
  std::vector<std::string> got = through.ServerLines();
  ASSERT_EQ(got.size(), expected.size()) << through.output;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].rfind("354", 0) == 0) continue;
    EXPECT_EQ(got[i], expected[i]);
  }
}

TEST_F(MessagePhaseTest, TheFeedEscapesEveryTextItPlacesInThePageCall) {
  // A virus name and a country name (from the country database) with quotes,
  // a line end and a tag, as a scanner or the database may well give them.
  scripts = std::make_shared<TFakeScripts>([](TScriptEvent event, TSession& session) {
    // The virus name holds a single quote, a double quote, a closing script tag and a line end.
    if (event == TScriptEvent::Message) session.Vars.SetStr("virus", "Eicar'Test\"</script>\n");
  });
  TScriptedUpstream upstream;
  const uint16_t port = StartDirect(upstream);
  TFakeScripts::Install(gateway.DataPath(), {TScriptEvent::Message});
  TSmtpClient client;
  // The client connects from the given source address so the country lookup has an address to look
  // up. An N/A result skips the country check below.
  ASSERT_TRUE(client.Connect(port, "175.45.176.1"));
  Envelope(client);
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kMessage + ".\r\n");
  client.Reply();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> feedLock(feed->lock);
    return !feed->summaries.empty();
  }));
  std::lock_guard<std::mutex> feedLock(feed->lock);
  const std::string& summary = feed->summaries[0];
  // Quotes get a backslash, and <, > and the line end become \x3C, \x3E and \x0A. The text
  // therefore stays inside the page call's string literal.
  EXPECT_NE(summary.find("virus:\"Eicar\\'Test\\\"\\x3C/script\\x3E\\x0A\","), std::string::npos)
      << summary;
  const size_t country = summary.find("country:\"");
  ASSERT_NE(country, std::string::npos);
  // country + 9 skips the nine characters of country:" and the name runs to the closing quote
  // before serverIp.
  const std::string name =
      summary.substr(country + 9, summary.find("\",serverIp:", country) - country - 9);
  if (name == "N/A") GTEST_SKIP() << "the country database does not know the address";
  EXPECT_NE(name.find("\\'"), std::string::npos) << summary;
  // No quote in any text is left unescaped: outside the texts only the
  // literal's own quotes remain.
  for (size_t at = summary.find('\''); at != std::string::npos; at = summary.find('\'', at + 1)) {
    EXPECT_EQ(summary[at - 1], '\\') << summary;
  }
}

// Builds a locale whose day and month names are not English, where a test
// can use it (LOCPATH), or says why it cannot.
std::string BuildGermanLocale(const std::string& folder) {
  // localedef compiles the de_DE definition with UTF-8 into folder. A failed spawn, or a non-zero
  // exit or timeout within 60 s, returns the reason; success returns an empty string.
  TProcessInfo info;
  TSpawnOptions options;
  if (!SpawnProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", folder + "/de_DE.UTF-8"},
                    options, info) ||
      WaitChild(info.pid, 60000) != 0) {
    return "localedef could not build de_DE.UTF-8";
  }
  return {};
}

TEST_F(MessagePhaseTest, TheReceivedDateUsesEnglishNamesWhateverTheLocale) {
  TTempDir locales;
  const std::string why = BuildGermanLocale(locales.Path());
  // Systems without localedef or the de_DE source skip the test instead of failing it.
  if (!why.empty()) GTEST_SKIP() << why;
  ::setenv("LOCPATH", locales.Path().c_str(), 1);
  // What a script's setlocale does to the whole process.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // LOCPATH points the C library at the compiled locale, and LC_ALL switches the whole process to
  // it. The gateway thus writes its Received date while German names are in force.
  auto queue = std::make_shared<TQueueDouble>();
  const uint16_t port = FreePort();
  gateway.beforeStart = [queue](TCVEngine& engine) { engine.Delivery = queue; };
  gateway.Start(Listener(port, "mode=\"relay\" open=\"1\"", Server(2525)));
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  Envelope(client);
  EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
  client.Send(kMessage + ".\r\n");
  EXPECT_EQ(client.Reply(), "250 Message queued");
  // The locale and LOCPATH are restored before the queued text is checked, so a failing check
  // below cannot leave them set.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  ASSERT_EQ(queue->Entries().size(), 1u);
  const std::string text = queue->Entries()[0].text;
  // After the version comment, the date must use English day and month abbreviations, a two-digit
  // day, a four-digit year, hh:mm:ss and a numeric zone offset, then CR LF.
  const std::regex date(
      R"(\(Corvane v[^)]*\); (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
  EXPECT_TRUE(std::regex_search(text, date)) << text;
}

}  // namespace

namespace {

// Relay mode places each recipient by the routing table: a routed domain
// goes to its route, an address without a domain to "[Default]", anything
// else to the mail exchangers on an open listener; recipients of one target
// share one entry with their own RCPT lines.
TEST_F(MessagePhaseTest, RelayModeGroupsRecipientsByRoute) {
  auto queue = std::make_shared<TQueueDouble>();
  const uint16_t port = FreePort();
  // routing.xml is written before start. Its domain is spelled in a different case from the
  // recipients, so the expectations below show that matching ignores case.
  WriteText(
      gateway.install.home + "routing.xml",
      "<routing scheme=\"1\"><path domain=\"Routed.Example\" host=\"10.0.0.5\" port=\"2600\"/>"
      "<path domain=\"[Default]\" host=\"10.0.0.9\" port=\"25\"/></routing>");
  gateway.beforeStart = [queue](TCVEngine& engine) { engine.Delivery = queue; };
  gateway.Start(Listener(port, "mode=\"relay\" open=\"1\"", Server(2525)));
  // Each call is one session sending one message to all the given recipients. A failed ASSERT
  // returns only from the lambda.
  const auto send = [&](const std::vector<std::string>& recipients) {
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    ASSERT_EQ(client.Cmd("EHLO client.example").substr(0, 3), "250");
    ASSERT_EQ(client.Cmd("MAIL FROM:<a@b.org>").substr(0, 3), "250");
    for (const std::string& rcpt : recipients) {
      ASSERT_EQ(client.Cmd("RCPT TO:<" + rcpt + ">").substr(0, 3), "250") << rcpt;
    }
    ASSERT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    client.Send(kMessage + ".\r\n");
    EXPECT_EQ(client.Reply(), "250 Message queued");
  };
  send({"x@routed.example", "y@other.example", "z@routed.example"});
  // Entries accumulate over sends. The first message makes two: both routed recipients, in order,
  // in one entry, and the recipient left to the mail exchangers, whose target reads "undefined".
  std::vector<TQueueDouble::TEntry> entries = queue->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].target, "10.0.0.5:2600");
  EXPECT_EQ(entries[0].recipients, "x@routed.example,z@routed.example");
  EXPECT_EQ(entries[1].target, "undefined");
  EXPECT_EQ(entries[1].recipients, "y@other.example");
  const auto rcptLines = [](const TQueueDouble::TEntry& entry) {
    std::vector<std::string> lines;
    for (const auto& [command, code] : entry.commands) {
      if (StartsText(command, "RCPT")) lines.push_back(command);
    }
    return lines;
  };
  // The RCPT lines in an entry are the gateway's own, with a space after the colon, not the
  // client's text.
  EXPECT_EQ(rcptLines(entries[0]), (std::vector<std::string>{"RCPT TO: <x@routed.example>",
                                                             "RCPT TO: <z@routed.example>"}));
  EXPECT_EQ(rcptLines(entries[1]), (std::vector<std::string>{"RCPT TO: <y@other.example>"}));
  // One target on an open listener: one entry per recipient; no domain: the
  // "[Default]" route.
  send({"postmaster", "q@other.example"});
  entries = queue->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].target, "10.0.0.9:25");
  EXPECT_EQ(entries[2].recipients, "postmaster");
  EXPECT_EQ(entries[3].target, "undefined");
}

// A full queue file system is a temporary condition of its own, told apart
// from other failures; either way the message is not accepted.
TEST_F(MessagePhaseTest, RelayModeTellsAFullQueueFromOtherFailures) {
  auto queue = std::make_shared<TQueueDouble>();
  const uint16_t port = FreePort();
  gateway.beforeStart = [queue](TCVEngine& engine) { engine.Delivery = queue; };
  gateway.Start(Listener(port, "mode=\"relay\" open=\"1\"", Server(2525)));
  // Each failure result is set before its own session. NoSpace and Failed must give different
  // replies, both temporary.
  for (const auto& [result, reply] :
       {std::pair{TQueueResult::NoSpace, "452 4.3.1 Insufficient system storage"},
        std::pair{TQueueResult::Failed, "451 4.3.0 Message not queued, please try again later"}}) {
    {
      // Send reads result on a session thread, so it is set under the double's lock.
      std::lock_guard<std::mutex> guard(queue->lock);
      queue->result = result;
    }
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    Envelope(client);
    EXPECT_EQ(client.Cmd("DATA").substr(0, 3), "354");
    client.Send(kMessage + ".\r\n");
    EXPECT_EQ(client.Reply(), reply);
  }
}

}  // namespace
