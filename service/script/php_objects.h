/*
 * The class cv_class of the scripts: wrappers of the message objects (see
 * msg_objects.h for what they do). Used by php_engine.c only.
 */
#ifndef CORVANE_PHP_OBJECTS_H
#define CORVANE_PHP_OBJECTS_H

#include <php.h>

#include "service/script/msg_objects.h"

/* Registers cv_class; at module start. */
void cvphp_register_objects(void);
zend_class_entry* cvphp_object_class(void);
/* A new wrapper in `out` that takes over `ref` (may be NULL: a wrapper
 * without a native object). */
void cvphp_wrap(zval* out, cvobj_ref* ref);
/* The live message a wrapper stands for, or NULL. */
void* cvphp_object_message(zval* obj);

ZEND_BEGIN_ARG_INFO_EX(arginfo_cv_object, 0, 0, 1)
ZEND_ARG_INFO(0, class_name)
ZEND_END_ARG_INFO()

PHP_FUNCTION(cv_object);

#endif
