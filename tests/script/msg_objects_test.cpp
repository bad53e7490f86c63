// Message objects in event scripts, through real SMTP sessions: $CV_MSG and
// cv_object, their tables and errors, what a script's change does to the
// mail the upstream receives, and scripts that misuse the objects (each
// must end in a logged exception or warning while the session goes on).
#include <gtest/gtest.h>

#include <filesystem>

#include "service/msg/mime_part.h"
#include "service/storage/session_sinks.h"
#include "tests/proxy/gateway_fixture.h"
#include "tests/support/mail_tools.h"

namespace {

// Registers a TPrivateMap environment named "php"; gtest owns it, and the constant makes the call
// run at static initialization.
const auto* const kPrivateMap = ::testing::AddGlobalTestEnvironment(new TPrivateMap("php"));

// Three parts after a preamble: quoted-printable text with a dot-stuffed line, an attachment named
// in RFC 2231 form, and one named in RFC 2047 form. It ends in CRLF, so Send's ".\r\n" ends the
// data directly after it.
const char* const kMultipart =
    "From: a@b.org\r\n"
    "Subject: =?utf-8?Q?caf=C3=A9?=\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9 au lait\r\n"
    "..a line with a dot\r\n"
    "--XX\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename*=utf-8''evil%2Eexe\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "aGVsbG8=\r\n"
    "--XX\r\n"
    "Content-Type: application/octet-stream; name=\"=?utf-8?B?b3RoZXIuZXhl?=\"\r\n"
    "Content-Disposition: attachment\r\n"
    "\r\n"
    "x\r\n"
    "--XX--\r\n";

class MsgObjectsTest : public ::testing::Test {
 protected:
  // Each test owns its own gateway and upstream. The quarantine is switched on in the config
  // before the start.
  uint16_t Start() {
    const uint16_t port = FreePort();
    gateway.Start(
        Listener(port, "mode=\"direct\"", Server(upstream.port)),
        [](pugi::xml_node config) { SetAttr(config.child("quarantine"), "active", "1"); });
    return port;
  }
  // Writes the script straight to the event's file, with no filter list and no rebuild.
  void Script(TScriptEvent event, const std::string& php) {
    WriteText(gateway.DataPath() + EventFileName(event), php);
  }
  TVarRec Global(const std::string& name) {
    TVarsLock lock(gateway.engine->Vars);
    return gateway.engine->Vars.FindRec(name);
  }
  std::string G(const std::string& name) { return Global(name).val_s; }
  std::string PhpLog() const { return ReadText(gateway.install.LogFile("PHP")); }
  // Polls, since a log line can appear after the SMTP reply that ended the run.
  bool PhpLogHas(const std::string& text) const {
    return WaitUntil([&] { return PhpLog().find(text) != std::string::npos; });
  }
  // One message through the gateway; the reply to its end of data.
  std::string Send(TSmtpClient& client, const std::string& message) {
    // Each step returns a short marker if it is refused; otherwise the result is the reply to end
    // of data.
    if (client.Cmd("MAIL FROM:<a@b.org>") != "250 ok") return "MAIL refused";
    if (client.Cmd("RCPT TO:<c@d.org>") != "250 ok") return "RCPT refused";
    if (client.Cmd("DATA").substr(0, 3) != "354") return "DATA refused";
    client.Send(message + ".\r\n");
    return client.Reply();
  }

  TScriptedUpstream upstream;
  TGateway gateway;
};

// The tables as a script sees them: every answer goes into $CV_GLOBAL.
TEST_F(MsgObjectsTest, PartsHeadersAndBodies) {
  const uint16_t port = Start();
  Script(TScriptEvent::Message, R"(<?
function err($f) { try { $f(); return 'no exception'; } catch (Exception $e) { return $e->getMessage() . '|' . $e->getCode(); } }
$m = $CV_MSG;
$CV_GLOBAL['class'] = get_class($m);
$CV_GLOBAL['part_count'] = $m->part_count;
$CV_GLOBAL['size'] = $m->size;
$CV_GLOBAL['subject_raw'] = $m->header->get_field_value('Subject');
$CV_GLOBAL['get_header_none'] = var_export($m->get_header('X-None'), true);
$CV_GLOBAL['plain'] = $m->plain_text();
$CV_GLOBAL['plain_alias'] = $m->text_plain() === $m->plain_text();
$CV_GLOBAL['html'] = $m->html_text();
$CV_GLOBAL['preamble'] = $m->preamble;
$CV_GLOBAL['filename1'] = $m->get_part(1)->filename;
$CV_GLOBAL['filename2'] = $m->get_part(2)->filename;
$CV_GLOBAL['is_attachment'] = $m->get_part(1)->is_attachment;
$CV_GLOBAL['has_attachment'] = $m->has_attachment;
$CV_GLOBAL['body_dots'] = $m->get_part(0)->body->content;
$ct = $m->get_part(0)->header->get_field('content-type');
$CV_GLOBAL['field'] = json_encode($ct);
$CV_GLOBAL['none'] = json_encode($m->header->get_field('X-None'));
$CV_GLOBAL['by_index'] = $m->header->get_field_by_index(0)['name'];
$n = $m->header->field_count;
$m->header->set_field('X-Tag', 'one');
$m->header->set_field('X-Tag', 'two');
$CV_GLOBAL['set_field'] = ($m->header->field_count - $n) . ':' . $m->header->get_field_value('X-Tag');
$m->header->add_field('X-First', "a\r\nX-Evil: b\n\tc\r\n\r\n", 0);
$CV_GLOBAL['folded'] = $m->header->get_field_value('X-First');
$CV_GLOBAL['evil'] = var_export($m->header->get_field_value('X-Evil'), true);
$CV_GLOBAL['ro'] = err(function() use ($m) { $m->size = 5; });
$CV_GLOBAL['unknown_prop'] = err(function() use ($m) { return $m->nothing; });
$CV_GLOBAL['ptr'] = err(function() use ($m) { return $m->_ptr; });
$CV_GLOBAL['unknown_method'] = err(function() use ($m) { $m->Plain_Text(); });
$CV_GLOBAL['missing_file'] = err(function() use ($m) { $m->load_from_file('/nonexistent/x.eml'); });
$CV_GLOBAL['after_catch'] = 'still running';
$b = cv_object('TBody');
$b->content = 'abc';
$b->content .= 'def';
$CV_GLOBAL['body'] = $b->content;
$CV_GLOBAL['body_as_text'] = err(function() use ($b) { return $b->as_text; });
$h = cv_object('THeader');
$h->as_text = "A: 1\r\nB: 2\r\n";
$CV_GLOBAL['header_count'] = $h->field_count;
$CV_GLOBAL['header_class'] = err(function() use ($h) { $h->get_part(0); });
$n = cv_object('TMessage');
$n->as_text = "Subject: new\r\n\r\nline\r\n.\r\nafter\r\n";
$CV_GLOBAL['new_text'] = $n->as_text;
$CV_GLOBAL['isset'] = isset($m->header) && !isset($m->nothing) && !empty($m->size);
$tmp = $m->make_tmp_file('../x/y', 0);
$CV_GLOBAL['tmp'] = basename($tmp);
$CV_GLOBAL['tmp_in_folder'] = dirname($tmp) . '/' === sys_get_temp_dir() . '/' || strpos($tmp, '/../') === false;
$CV_GLOBAL['call_user_func'] = call_user_func([$m, 'get_header'], 'From');
$CV_GLOBAL['too_many'] = var_export(@$m->get_header('From', 1, 2, 3), true);
$CV_GLOBAL['done'] = true;
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  EXPECT_EQ(client.Cmd("EHLO me").substr(0, 3), "250");
  EXPECT_EQ(Send(client, kMultipart), "250 queued as TEST");
  ASSERT_TRUE(Global("done").val_b) << PhpLog();
  EXPECT_EQ(G("class"), "cv_class");
  EXPECT_EQ(Global("part_count").val_i, 3);
  // Size is the byte length of the message text sent before the terminating dot.
  EXPECT_EQ(Global("size").val_i, static_cast<int>(std::string(kMultipart).size()));
  EXPECT_EQ(G("subject_raw"), "=?utf-8?Q?caf=C3=A9?=");
  EXPECT_EQ(G("get_header_none"), "false");
  // Decoded from quoted-printable, with the client's ".." line read as one dot.
  EXPECT_EQ(G("plain"), "caf\xC3\xA9 au lait\r\n.a line with a dot\r\n");
  EXPECT_TRUE(Global("plain_alias").val_b);
  EXPECT_EQ(G("html"), "");
  EXPECT_EQ(G("preamble"), "preamble\r\n");
  EXPECT_EQ(G("filename1"), "evil.exe") << "RFC 2231 form";
  EXPECT_EQ(G("filename2"), "other.exe") << "RFC 2047 form";
  EXPECT_TRUE(Global("is_attachment").val_b);
  EXPECT_TRUE(Global("has_attachment").val_b);
  // The raw body is still quoted-printable; only the dot-stuffing is gone.
  EXPECT_EQ(G("body_dots"), "caf=C3=A9 au lait\r\n.a line with a dot\r\n");
  EXPECT_EQ(
      G("field"),
      R"({"params":[{"name":"charset","value":"utf-8"}],"name":"Content-Type","value":"text\/plain; charset=utf-8","type":"text\/plain"})");
  // A missing field gives an object holding only an empty params list.
  EXPECT_EQ(G("none"), R"({"params":[]})");
  EXPECT_EQ(G("by_index"), "From");
  // Setting a field twice adds it once (count up by 1) and keeps the last value.
  EXPECT_EQ(G("set_field"), "1:two");
  // add_field's CR/LF are turned into folded continuation lines and the trailing blank lines are
  // dropped, so "X-Evil" stays inside X-First and is not a field of its own. Index 0 puts the
  // field before From in the forwarded mail.
  EXPECT_EQ(G("folded"), "a\r\n X-Evil: b\r\n\tc");
  EXPECT_EQ(G("evil"), "false");
  // Errors carry code 0 and name the underlying classes (TMsg, TBody, THeader), not cv_class.
  EXPECT_EQ(G("ro"), "Read-only property 'TMsg->size'|0");
  EXPECT_EQ(G("unknown_prop"), "Unknown property 'TMsg->nothing'|0");
  EXPECT_EQ(G("ptr"), "Unknown property 'TMsg->_ptr'|0");
  EXPECT_EQ(G("unknown_method"), "Unknown method TMsg->Plain_Text|0");
  EXPECT_EQ(G("missing_file"), "File doesn't exist: /nonexistent/x.eml|0");
  EXPECT_EQ(G("after_catch"), "still running");
  EXPECT_EQ(G("body"), "abcdef");
  EXPECT_EQ(G("body_as_text"), "Unknown property 'TBody->as_text'|0");
  EXPECT_EQ(Global("header_count").val_i, 2);
  EXPECT_EQ(G("header_class"), "Unknown method THeader->get_part|0");
  // A message built with cv_object keeps a "." line in as_text unchanged.
  EXPECT_EQ(G("new_text"), "Subject: new\r\n\r\nline\r\n.\r\nafter\r\n");
  EXPECT_TRUE(Global("isset").val_b);
  EXPECT_EQ(G("tmp").find('/'), std::string::npos);
  // make_tmp_file('../x/y') keeps no slash: each '.' and '/' becomes '_', giving "___x_y" inside
  // the name.
  EXPECT_NE(G("tmp").find("___x_y"), std::string::npos) << G("tmp");
  EXPECT_EQ(G("call_user_func"), "a@b.org");
  // Extra arguments give NULL, and @ hides the warning.
  EXPECT_EQ(G("too_many"), "NULL");
  // Exactly one body, since this upstream serves only this test.
  ASSERT_EQ(upstream.Bodies().size(), 1u);
  const std::string body = upstream.Bodies()[0];
  EXPECT_NE(body.find("X-First: a\r\n X-Evil: b\r\n\tc\r\nFrom: a@b.org"), std::string::npos)
      << body;
  EXPECT_NE(body.find("X-Tag: two\r\n"), std::string::npos) << body;
}

// Fatal errors end the script; the session and its mail go on.
TEST_F(MsgObjectsTest, FatalErrors) {
  const uint16_t port = Start();
  // Each case ends the script with an uncaught error before reached_ is set.
  Script(TScriptEvent::Command, R"(<?
switch ($CV_SESSION['command_params']) {
  case 'index': $CV_MSG_X = cv_object('TMsg'); $CV_MSG_X->get_part(0); break;
  case 'args': cv_object('TMsg')->get_part('x'); break;
  case 'field': cv_object('THeader')->get_field_by_index(0); break;
  case 'attach': cv_object('TMsg')->attach_file('/nonexistent/file.bin'); break;
  case 'type': cv_object('tmsg'); break;
}
$CV_GLOBAL['reached_' . $CV_SESSION['command_params']] = true;
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  const std::pair<const char*, const char*> cases[] = {
      {"index", "The index out of bounds: 0"},
      {"args", "Incorrect number of parameters or invalid parameter type"},
      {"field", "The index out of bounds: 0"},
      {"attach", "File doesn't exist: /nonexistent/file.bin"},
      {"type", "Unknown object type 'tmsg'"},
  };
  for (const auto& [name, text] : cases) {
    // The session still gets an answer starting with 250 after the script fails.
    EXPECT_EQ(client.Cmd(std::string("XFATAL ") + name).substr(0, 3), "250") << name;
    EXPECT_TRUE(PhpLogHas(text)) << name << "\n" << PhpLog();
    // reached_ stays unset, which shows that the script stopped at the error.
    EXPECT_FALSE(Global(std::string("reached_") + name).val_b) << name;
  }
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
}

// Scripts that misuse the objects: each logs its exception or warning and
// the session goes on (the AddressSanitizer build runs these too).
TEST_F(MsgObjectsTest, MisuseIsCaught) {
  const uint16_t port = Start();
  // Each run builds a new two-part message; catching Throwable takes both Exception and Error.
  Script(TScriptEvent::Command, R"(<?
$m = cv_object('TMsg');
$m->as_text = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\none\r\n--B\r\n\r\ntwo\r\n--B--\r\n";
$case = $CV_SESSION['command_params'];
try {
  switch ($case) {
    case 'deleted': $p = $m->get_part(0); $b = $p->body; $m->delete_part(0); $b->content = 'x'; break;
    case 'as_text': $p = $m->get_part(1); $m->as_text = "Subject: x\r\n\r\n"; echo $p->size; break;
    case 'load': $p = $m->get_part(0); file_put_contents(sys_get_temp_dir() . '/cv_load.eml', "A: b\r\n\r\nc\r\n"); $m->load_from_file(sys_get_temp_dir() . '/cv_load.eml'); $p->header->field_count; break;
    case 'clone': $c = clone $m; $c->part_count; break;
    case 'new': $n = new cv_class(); $n->plain_text(); break;
    case 'unserialize': $u = unserialize('O:8:"cv_class":1:{s:4:"_ptr";i:4096;}'); $u->part_count; break;
    case 'serialize': serialize($m); break;
    case 'global': $CV_GLOBAL['kept_object'] = $m; $CV_SESSION['kept_object'] = $m->header; break;
    case 'ptr': $m->_ptr = 4096; break;
  }
  $CV_GLOBAL['misuse_' . $case] = 'no exception';
} catch (Throwable $e) {
  $CV_GLOBAL['misuse_' . $case] = $e->getMessage();
  error_log('misuse ' . $case . ': ' . $e->getMessage());
}
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  const std::pair<const char*, const char*> cases[] = {
      {"deleted", "Calling member of non-object"},
      {"as_text", "Calling member of non-object"},
      {"load", "Calling member of non-object"},
      {"clone", "Calling member of non-object"},
      {"new", "Calling member of non-object"},
      {"unserialize", "Unserialization of 'cv_class' is not allowed"},
      {"serialize", "Serialization of 'cv_class' is not allowed"},
      {"ptr", "Unknown property 'TMsg->_ptr'"},
  };
  // Runs the script once with no matching case before the baseline is taken.
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
  // Messages made by cv_object are freed when the run that made them ends.
  const int64_t partsBefore = LiveParts();
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(client.Cmd(std::string("XMISUSE ") + name).substr(0, 3), "250") << name;
    EXPECT_EQ(G(std::string("misuse_") + name), text) << name;
  }
  // Every message made in those runs was freed, so the count of live parts is back where it was.
  EXPECT_EQ(LiveParts(), partsBefore);
  // The "global" case stores an object in $CV_GLOBAL and its header in $CV_SESSION; neither is
  // kept, and each store is logged.
  EXPECT_EQ(client.Cmd("XMISUSE global").substr(0, 3), "250");
  EXPECT_TRUE(PhpLogHas("The object in $CV_GLOBAL['kept_object'] is not kept")) << PhpLog();
  EXPECT_TRUE(PhpLogHas("The object in $CV_SESSION['kept_object'] is not kept")) << PhpLog();
  {
    TVarsLock lock(gateway.engine->Vars);
    EXPECT_FALSE(gateway.engine->Vars.HasVar("kept_object"));
  }
  EXPECT_EQ(client.Cmd("NOOP"), "250 ok");
}

// Takes quarantined messages and frees them at once.
class TFreeingQuarantine : public IQuarantine {
 public:
  // Takes ownership of the message, frees it at once and reports success.
  bool Quarantine(std::unique_ptr<TMsg> msg, const TQuarantineEntry&) override {
    msg.reset();
    return true;
  }
};

// The message a script saw is gone to the quarantine (and freed) by the time
// the session ends: $CV_MSG then stands for nothing.
TEST_F(MsgObjectsTest, MessageAfterQuarantine) {
  // Swaps the engine's quarantine for the freeing one before the gateway starts.
  gateway.beforeStart = [](TCVEngine& engine) {
    engine.Quarantine = std::make_shared<TFreeingQuarantine>();
  };
  const uint16_t port = Start();
  // Setting msg_action to "quarantine" hands the message to TFreeingQuarantine; the disconnect
  // script then touches $CV_MSG.
  Script(TScriptEvent::Message, R"(<?
$CV_SESSION['msg_action'] = 'quarantine';
)");
  Script(TScriptEvent::Disconnect, R"(<?
try {
  $CV_GLOBAL['after'] = 'fields ' . $CV_MSG->header->field_count;
} catch (Exception $e) {
  $CV_GLOBAL['after'] = $e->getMessage();
}
)");
  {
    TSmtpClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Reply();
    Send(client, "Subject: q\r\n\r\nbody\r\n");
    client.Cmd("QUIT");
  }
  // Polled, since the disconnect script runs after QUIT.
  EXPECT_TRUE(WaitUntil([&] { return !G("after").empty(); }));
  // The message has been freed, so any member of $CV_MSG fails as a call on a non-object.
  EXPECT_EQ(G("after"), "Calling member of non-object") << gateway.SessionLog();
}

// Text a script writes is the message as it is: a line "." inside it
// reaches the upstream as that line and does not end the data early.
TEST_F(MsgObjectsTest, DotLinesWrittenByScriptsStayInTheMessage) {
  const uint16_t port = Start();
  // The new body holds a lone "." line, a "QUIT" line and ".hidden", and a "." line is added after
  // the header.
  Script(TScriptEvent::Message, R"(<?
$CV_MSG->body->content = "first\r\n.\r\nQUIT\r\n.hidden\r\n";
$CV_MSG->header->as_text = $CV_MSG->header->as_text . ".\r\n";
)");
  TSmtpClient client;
  ASSERT_TRUE(client.Connect(port));
  client.Reply();
  // Two messages in one session: the second is accepted only if the first's data did not end at
  // the script's "." line.
  EXPECT_EQ(Send(client, "Subject: one\r\n\r\nold\r\n"), "250 queued as TEST");
  EXPECT_EQ(Send(client, "Subject: two\r\n\r\nold\r\n"), "250 queued as TEST");
  EXPECT_EQ(client.Cmd("QUIT").substr(0, 3), "221");
  ASSERT_EQ(upstream.Bodies().size(), 2u);
  for (const std::string& body : upstream.Bodies()) {
    // The upstream gets the script's dot lines stuffed: ".." and "..hidden".
    EXPECT_NE(body.find("\r\n..\r\nQUIT\r\n..hidden\r\n"), std::string::npos) << body;
  }
  // The "QUIT" inside the body never became a command.
  EXPECT_EQ(upstream.LinesStarting("QUIT").size(), 1u) << "only the client's own QUIT";
}

}  // namespace
