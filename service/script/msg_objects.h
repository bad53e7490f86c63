/*
 * The message objects of the scripts, as a C interface for the PHP side
 * (php_objects.c): what a wrapper of class cv_class does when a script reads
 * or writes one of its properties or calls one of its methods.
 *
 * A wrapper holds a reference (cvobj_ref) to a native object of the message
 * model: a whole message ("TMsg"), a sub-part ("TPart"), a part's header
 * ("THeader") or body ("TBody"). The reference never gives a script an
 * address: it carries the part's life token, and every access first checks
 * that the part still exists; a reference whose part was destroyed (deleted
 * sub-part, a part re-parsed from text, a message handed on) answers with the
 * exception "Calling member of non-object", like a wrapper without any
 * reference (made by `new`, `clone`).
 *
 * The tables, their argument checks and every C++ exception stay on this
 * side: the functions return a code and a value, and the C side raises the
 * script's exception or fatal error after they returned, so no longjmp of
 * PHP ever crosses a C++ frame.
 *
 * Threads: a reference is used by the script run that made it, on that run's
 * thread. Messages made by cv_object belong to the run (see
 * TScriptObjectsRun below) and are freed when it ends.
 */
#ifndef CORVANE_MSG_OBJECTS_H
#define CORVANE_MSG_OBJECTS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cvobj_ref cvobj_ref;

enum {
  CVOBJ_NULL = 0,
  CVOBJ_BOOL = 1,
  CVOBJ_LONG = 2,
  CVOBJ_DOUBLE = 3,
  CVOBJ_STRING = 4,
  CVOBJ_OBJECT = 5, /* a new reference, owned by the receiver */
  CVOBJ_FIELD = 6,  /* a field record: list = name, value, type, then name and
                       value of each parameter; empty for a missing field */
  CVOBJ_OTHER = 7   /* an argument of a type no method takes (array, object) */
};

typedef struct cvobj_text {
  const char* str;
  size_t len;
} cvobj_text;

typedef struct cvobj_value {
  int type;
  const char* str;
  size_t len;
  long long i; /* CVOBJ_LONG, and CVOBJ_BOOL (0 or 1) */
  double d;
  cvobj_ref* obj;
  const cvobj_text* list;
  size_t list_len;
} cvobj_value;

/* Outcome of an access. */
enum {
  CVOBJ_DONE = 0,  /* `value` holds the result */
  CVOBJ_THROW = 1, /* raise the script exception `error` (code 0) */
  CVOBJ_FATAL = 2  /* raise the fatal error `error` */
};

typedef struct cvobj_result {
  cvobj_value value;
  const char* error; /* NUL-terminated */
  void* owner;       /* keeps the texts; cvobj_result_free gives it back */
} cvobj_result;

/* A reference to a message (a TMsg) for $CV_MSG; NULL for NULL. */
cvobj_ref* cvobj_wrap_msg(void* msg);
/* cv_object(class name). */
int cvobj_create(const char* cls, size_t len, cvobj_result* out);
int cvobj_call(const cvobj_ref* ref, const char* name, size_t len, size_t argc,
               const cvobj_value* argv, cvobj_result* out);
int cvobj_read(const cvobj_ref* ref, const char* name, size_t len, cvobj_result* out);
int cvobj_write(const cvobj_ref* ref, const char* name, size_t len, const cvobj_value* value,
                cvobj_result* out);
/* 1 when the name is a property the object can read. */
int cvobj_has(const cvobj_ref* ref, const char* name, size_t len);
/* The whole message the reference stands for, when it is a live message
 * (not a sub-part, header or body); else NULL. */
void* cvobj_message(const cvobj_ref* ref);
void cvobj_release(cvobj_ref* ref);
void cvobj_result_free(cvobj_result* result);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TMsg;

// The message objects of one script run: the messages cv_object made (freed
// with the run; nothing can reach them later) and what plain_text needs when
// it writes a message it could not read to the "bugs" folder. One per run,
// on the run's thread.
class TScriptObjectsRun {
 public:
  // `bugsFolder` ends with "/"; `textId` names the file written there.
  TScriptObjectsRun(std::string bugsFolder, std::string textId);
  ~TScriptObjectsRun();
  TScriptObjectsRun(const TScriptObjectsRun&) = delete;
  TScriptObjectsRun& operator=(const TScriptObjectsRun&) = delete;

  // Most messages one run may make with cv_object.
  static constexpr size_t kMaxMessages = 1000;

  const std::string BugsFolder;
  const std::string TextId;
  std::vector<std::unique_ptr<TMsg>> Made;

 private:
  TScriptObjectsRun* fOuter;
};

// The text as a script sees it: SMTP transparency dots taken off line
// starts ("..x" -> ".x"), and put back (for text a script gives).
std::string ScriptTextFromStored(std::string_view aStored);
std::string StoredFromScriptText(std::string_view aText);
// A field value a script gives: a line break stays only as folding (a break
// not followed by a space or tab gets one), breaks become CRLF and breaks at
// the end are dropped, so the value cannot start a new field or end the
// header.
std::string FoldedFieldValue(std::string_view aValue);
#endif

#endif
