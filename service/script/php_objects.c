/*
 * cv_class: the scripts' wrappers of message objects.
 *
 * The class is final and uses the standard object handlers with these
 * replaced: method lookup (any name gives a per-call trampoline that carries
 * the name; the dispatch happens when it is called), property read, write,
 * isset and unset, the property pointer (none, so "$o->p .= x" reads and
 * writes through the handlers), and clone (a wrapper without a native
 * object). The class cannot be serialized or unserialized.
 *
 * The native reference lives in the internal object, never in a property;
 * msg_objects.cpp checks it on every access. Its answers come back as codes:
 * exceptions and fatal errors are raised here, after the C++ side returned.
 */
#include "service/script/php_objects.h"

#include <string.h>

#include <zend_exceptions.h>
#include <zend_interfaces.h>

/* The native reference sits before the embedded standard object because a zend_object ends in its
   property slots, so std must stay the last member; wrapper_of and the handlers' offset both
   depend on that layout. */
typedef struct {
  cvobj_ref* ref;
  zend_object std;
} cv_wrapper;

/* Methods take at most this many arguments. */
enum { kMaxArgs = 3 };

static zend_class_entry* cv_class_ce;
static zend_object_handlers cv_handlers;

/* Gets back the whole wrapper from the engine's object pointer by subtracting the offset of std,
   which undoes the layout in cv_wrapper. */
static cv_wrapper* wrapper_of(zend_object* obj) {
  return (cv_wrapper*)((char*)obj - XtOffsetOf(cv_wrapper, std));
}

zend_class_entry* cvphp_object_class(void) {
  return cv_class_ce;
}

/* Every wrapper starts with a NULL reference: cvphp_wrap sets it after object_init_ex, and clones
   and scripts' "new" never get one. */
static zend_object* cv_create(zend_class_entry* ce) {
  cv_wrapper* w = zend_object_alloc(sizeof(cv_wrapper), ce);
  zend_object_std_init(&w->std, ce);
  object_properties_init(&w->std, ce);
  w->std.handlers = &cv_handlers;
  w->ref = NULL;
  return &w->std;
}

static void cv_free(zend_object* obj) {
  cv_wrapper* w = wrapper_of(obj);
  cvobj_release(w->ref);
  w->ref = NULL;
  zend_object_std_dtor(obj);
}

/* A clone stands for nothing: two wrappers never share a reference. */
static zend_object* cv_clone(zend_object* obj) {
  return cv_create(obj->ce);
}

/* Ownership of `ref` ends here in every case: if the object cannot be made, the reference is
   released and `out` becomes null, so the caller never releases it itself. */
void cvphp_wrap(zval* out, cvobj_ref* ref) {
  if (object_init_ex(out, cv_class_ce) != SUCCESS) {
    cvobj_release(ref);
    ZVAL_NULL(out);
    return;
  }
  wrapper_of(Z_OBJ_P(out))->ref = ref;
}

void* cvphp_object_message(zval* obj) {
  /* Any zval may be passed: non-objects and objects of other classes give NULL before the wrapper
     cast is tried. */
  if (Z_TYPE_P(obj) != IS_OBJECT || Z_OBJCE_P(obj) != cv_class_ce) return NULL;
  return cvobj_message(wrapper_of(Z_OBJ_P(obj))->ref);
}

/* ------------------------------------------------------------------------ */
/* Values                                                                    */

static void to_native(zval* zv, cvobj_value* v) {
  /* Zeroing first leaves str, len and obj empty for the types that do not set them; arrays,
     objects and resources all end as CVOBJ_OTHER. */
  memset(v, 0, sizeof *v);
  /* Arguments passed by reference arrive as references, so the target value is read instead. */
  ZVAL_DEREF(zv);
  switch (Z_TYPE_P(zv)) {
    case IS_NULL:
      v->type = CVOBJ_NULL;
      break;
    case IS_FALSE:
    case IS_TRUE:
      v->type = CVOBJ_BOOL;
      v->i = Z_TYPE_P(zv) == IS_TRUE;
      break;
    case IS_LONG:
      v->type = CVOBJ_LONG;
      v->i = Z_LVAL_P(zv);
      break;
    case IS_DOUBLE:
      v->type = CVOBJ_DOUBLE;
      v->d = Z_DVAL_P(zv);
      break;
    case IS_STRING:
      v->type = CVOBJ_STRING;
      /* The text is not copied; it points into the PHP string and is valid only while that zval
         lives, which holds for the duration of the native call. */
      v->str = Z_STRVAL_P(zv);
      v->len = Z_STRLEN_P(zv);
      break;
    default:
      v->type = CVOBJ_OTHER;
      break;
  }
}

/* The list holds name, value and type at indexes 0 to 2, then name/value pairs from index 3. With
   list_len 7 the pairs are (3,4) and (5,6); with list_len 6 the loop stops at i=5 because 6 < 6
   fails, so a lone trailing element is dropped. "params" is always set, but the other three keys
   only when list_len is at least 3. */
static void field_record(zval* out, const cvobj_value* v) {
  zval params;
  size_t i;
  array_init(out);
  array_init(&params);
  for (i = 3; i + 1 < v->list_len; i += 2) {
    zval param;
    array_init(&param);
    add_assoc_stringl(&param, "name", v->list[i].str, v->list[i].len);
    add_assoc_stringl(&param, "value", v->list[i + 1].str, v->list[i + 1].len);
    add_next_index_zval(&params, &param);
  }
  add_assoc_zval(out, "params", &params);
  if (v->list_len >= 3) {
    add_assoc_stringl(out, "name", v->list[0].str, v->list[0].len);
    add_assoc_stringl(out, "value", v->list[1].str, v->list[1].len);
    add_assoc_stringl(out, "type", v->list[2].str, v->list[2].len);
  }
}

static void to_zval(cvobj_value* v, zval* out) {
  switch (v->type) {
    case CVOBJ_BOOL:
      ZVAL_BOOL(out, v->i != 0);
      break;
    case CVOBJ_LONG:
      ZVAL_LONG(out, (zend_long)v->i);
      break;
    case CVOBJ_DOUBLE:
      ZVAL_DOUBLE(out, v->d);
      break;
    case CVOBJ_STRING:
      ZVAL_STRINGL(out, v->str ? v->str : "", v->len);
      break;
    case CVOBJ_OBJECT:
      /* cvphp_wrap takes over the reference; clearing obj keeps take from releasing it a second
         time. */
      cvphp_wrap(out, v->obj);
      v->obj = NULL;
      break;
    case CVOBJ_FIELD:
      field_record(out, v);
      break;
    default:
      ZVAL_NULL(out);
      break;
  }
}

/* Takes the result: the value into `out` (may be NULL), and an error text
 * copied into `error` (NUL-terminated, cut to its size). Returns the code. */
static int take(int code, cvobj_result* res, zval* out, char* error, size_t size) {
  if (code == CVOBJ_DONE) {
    if (out) {
      to_zval(&res->value, out);
    }
  } else {
    /* snprintf cuts the text to size-1 bytes and always ends it with NUL. */
    snprintf(error, size, "%s", res->error ? res->error : "Unknown error");
  }
  /* An object that was not moved into a zval, because `out` was NULL or the code was an error, is
     released here. */
  if (res->value.type == CVOBJ_OBJECT && res->value.obj) {
    cvobj_release(res->value.obj);
  }
  cvobj_result_free(res);
  return code;
}

/* Raises what `take` reported; a fatal error does not return. */
static void raise_error(int code, const char* error) {
  /* The error text is read only for these two codes, so after CVOBJ_DONE the caller's buffer may
     be left unfilled. */
  if (code == CVOBJ_THROW) {
    zend_throw_exception(zend_ce_exception, error, 0);
  } else if (code == CVOBJ_FATAL) {
    zend_error_noreturn(E_ERROR, "%s", error);
  }
}

enum { kErrorSize = 1024 };

/* ------------------------------------------------------------------------ */
/* Methods                                                                   */

static ZEND_NAMED_FUNCTION(cv_method_call) {
  zend_function* func = EX(func);
  zend_string* method = func->common.function_name;
  cv_wrapper* w = wrapper_of(Z_OBJ_P(ZEND_THIS));
  uint32_t argc = ZEND_NUM_ARGS();
  zval args[kMaxArgs];
  cvobj_value values[kMaxArgs];
  cvobj_result res;
  char error[kErrorSize];
  int code = CVOBJ_DONE;
  uint32_t i;

  /* Null is the result on the warning path and whenever take reports an error code. */
  ZVAL_NULL(return_value);
  /* Calls with more than kMaxArgs arguments only warn and never reach the native side. */
  if (argc > kMaxArgs || zend_get_parameters_array_ex(argc, args) == FAILURE) {
    zend_error(E_WARNING, "Wrong parameter count for %s->%s()", ZSTR_VAL(cv_class_ce->name),
               ZSTR_VAL(method));
  } else {
    for (i = 0; i < argc; ++i) {
      to_native(&args[i], &values[i]);
    }
    code = take(cvobj_call(w->ref, ZSTR_VAL(method), ZSTR_LEN(method), argc, values, &res), &res,
                return_value, error, sizeof error);
  }
  /* The exception's trace still names this call. */
  raise_error(code, error);
  /* The trampoline owns its copy of the name and its ecalloc'd function record from cv_get_method;
     both are freed after the call. */
  zend_string_release_ex(method, 0);
  zend_free_trampoline(func);
  EX(func) = NULL;
}

/* Any name resolves, with no check against a list; an unknown method is only answered, as a code,
   by cvobj_call when the trampoline runs. */
static zend_function* cv_get_method(zend_object** obj, zend_string* name, const zval* key) {
  zend_internal_function* f = ecalloc(1, sizeof(zend_internal_function));
  (void)obj;
  (void)key;
  f->type = ZEND_INTERNAL_FUNCTION;
  f->fn_flags = ZEND_ACC_CALL_VIA_HANDLER | ZEND_ACC_PUBLIC;
  f->function_name = zend_string_copy(name);
  f->scope = cv_class_ce;
  f->handler = cv_method_call;
  return (zend_function*)f;
}

/* ------------------------------------------------------------------------ */
/* Properties                                                                */

static zval* cv_read_property(zend_object* obj, zend_string* name, int type, void** cache,
                              zval* rv) {
  cvobj_result res;
  char error[kErrorSize];
  int code;
  (void)type;
  (void)cache;
  /* On success rv carries the value. On an error code null is returned after the exception or
     fatal error is raised. */
  code = take(cvobj_read(wrapper_of(obj)->ref, ZSTR_VAL(name), ZSTR_LEN(name), &res), &res, rv,
              error, sizeof error);
  if (code != CVOBJ_DONE) {
    raise_error(code, error);
    return &EG(uninitialized_zval);
  }
  return rv;
}

static zval* cv_write_property(zend_object* obj, zend_string* name, zval* value, void** cache) {
  cvobj_value v;
  cvobj_result res;
  char error[kErrorSize];
  int code;
  (void)cache;
  /* The converted value may point into `value`'s string, which stays alive until cvobj_write
     returns. */
  to_native(value, &v);
  code = take(cvobj_write(wrapper_of(obj)->ref, ZSTR_VAL(name), ZSTR_LEN(name), &v, &res), &res,
              NULL, error, sizeof error);
  raise_error(code, error);
  return value;
}

/* property_exists is answered by cvobj_has alone. isset and empty() read the value: for "" isset
   gives 1 (not null) and empty() sees false. A read error gives 0, and its text is dropped without
   raising. */
static int cv_has_property(zend_object* obj, zend_string* name, int has_set_exists, void** cache) {
  cv_wrapper* w = wrapper_of(obj);
  cvobj_result res;
  char error[kErrorSize];
  zval value;
  int result;
  (void)cache;
  if (!cvobj_has(w->ref, ZSTR_VAL(name), ZSTR_LEN(name))) return 0;
  if (has_set_exists == ZEND_PROPERTY_EXISTS) return 1;
  ZVAL_NULL(&value);
  if (take(cvobj_read(w->ref, ZSTR_VAL(name), ZSTR_LEN(name), &res), &res, &value, error,
           sizeof error) != CVOBJ_DONE) {
    return 0;
  }
  result =
      has_set_exists == ZEND_PROPERTY_NOT_EMPTY ? zend_is_true(&value) : Z_TYPE(value) != IS_NULL;
  zval_ptr_dtor(&value);
  return result;
}

static void cv_unset_property(zend_object* obj, zend_string* name, void** cache) {
  (void)obj;
  (void)cache;
  /* Every name throws, including names the native side knows. */
  zend_throw_exception_ex(zend_ce_exception, 0, "Cannot unset property '%s'", ZSTR_VAL(name));
}

static zval* cv_property_ptr(zend_object* obj, zend_string* name, int type, void** cache) {
  (void)obj;
  (void)name;
  (void)type;
  (void)cache;
  return NULL;
}

/* Must run before cv_object or cvphp_wrap is used, because cv_class_ce stays NULL until then. The
   handlers start as a copy of the standard ones and the offset tells the engine where the
   allocation begins. */
void cvphp_register_objects(void) {
  zend_class_entry ce;
  INIT_CLASS_ENTRY(ce, "cv_class", NULL);
  cv_class_ce = zend_register_internal_class(&ce);
  cv_class_ce->ce_flags |= ZEND_ACC_FINAL | ZEND_ACC_NOT_SERIALIZABLE;
  cv_class_ce->create_object = cv_create;
  memcpy(&cv_handlers, zend_get_std_object_handlers(), sizeof(zend_object_handlers));
  cv_handlers.offset = XtOffsetOf(cv_wrapper, std);
  cv_handlers.free_obj = cv_free;
  cv_handlers.clone_obj = cv_clone;
  cv_handlers.get_method = cv_get_method;
  cv_handlers.read_property = cv_read_property;
  cv_handlers.write_property = cv_write_property;
  cv_handlers.has_property = cv_has_property;
  cv_handlers.unset_property = cv_unset_property;
  cv_handlers.get_property_ptr_ptr = cv_property_ptr;
}

/* ------------------------------------------------------------------------ */
/* cv_object(class name)                                                     */

PHP_FUNCTION(cv_object) {
  char* name;
  size_t len;
  cvobj_result res;
  char error[kErrorSize];
  int code;
  if (zend_parse_parameters(ZEND_NUM_ARGS(), "s", &name, &len) == FAILURE) {
    RETURN_THROWS();
  }
  /* take fills return_value only on CVOBJ_DONE; otherwise it stays null while raise_error throws
     or ends the script. */
  code = take(cvobj_create(name, len, &res), &res, return_value, error, sizeof error);
  raise_error(code, error);
}
