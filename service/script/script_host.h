// The session's side of the event scripts: which event runs which file, and
// the host that runs one script for one session.
//
// A session runs an event through its RunEvent, which calls the host only
// when the event's file exists in the data folder and the session's
// "skip_all" is not set. The host copies the session's variables into the
// script and back, and ends every run with TakeBackScriptKeys, so the
// session picks up "tarpit", "reply", "disconnect" and "command". The host
// sees the session only through IScriptSession (script_session.h).
//
// Threads: RunScript is called by many pool threads at once, each for its
// own session; a host must be safe for that. It must not throw.
#pragma once

#include <string>

class IScriptSession;

enum class TScriptEvent { Connect, Command, Sender, Recipient, Reply, Message, Disconnect };

// "on_connect.php", "on_command.php", ...
constexpr const char* EventFileName(TScriptEvent event) {
  switch (event) {
    case TScriptEvent::Connect:
      return "on_connect.php";
    case TScriptEvent::Command:
      return "on_command.php";
    case TScriptEvent::Sender:
      return "on_sender.php";
    case TScriptEvent::Recipient:
      return "on_recipient.php";
    case TScriptEvent::Reply:
      return "on_reply.php";
    case TScriptEvent::Message:
      return "on_message.php";
    case TScriptEvent::Disconnect:
      return "on_disconnect.php";
  }
  return "";
}

class IScriptHost {
 public:
  virtual ~IScriptHost() = default;
  // `path` is the data folder + the event's file name; `reset` is true only
  // for the message event (the command keys start empty).
  virtual void RunScript(const std::string& path, IScriptSession& session, bool reset) = 0;
};
